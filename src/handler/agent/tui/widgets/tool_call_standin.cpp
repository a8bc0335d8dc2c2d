// A stand-in for the tool-call entry until the real widget is built: it
// keeps the call's state so records convert both ways, and shows the tool's
// name. Remove this file when tool_call_message.cpp defines the two
// functions of tool_call_conversion.hpp.
#include "common/termui/widgets.hpp"
#include "handler/agent/tui/widgets/tool_call_conversion.hpp"

namespace vxdiag::agent {

namespace {

class ToolCallStandIn : public termui::Static {
    TERMUI_WIDGET_TYPE(ToolCallStandIn, Static)

public:
    ToolCallStandIn(ToolCallState state, Props props) : termui::Static(state.tool_name, std::move(props)), state_(std::move(state)) {}
    const ToolCallState& state() const { return state_; }

private:
    ToolCallState state_;
};

}  // namespace

std::unique_ptr<termui::Widget> make_tool_call_widget(const ToolCallState& state, termui::Widget::Props props) {
    return std::make_unique<ToolCallStandIn>(state, std::move(props));
}

std::optional<ToolCallState> tool_call_state(const termui::Widget& widget) {
    if (const auto* w = dynamic_cast<const ToolCallStandIn*>(&widget)) return w->state();
    return std::nullopt;
}

}  // namespace vxdiag::agent
