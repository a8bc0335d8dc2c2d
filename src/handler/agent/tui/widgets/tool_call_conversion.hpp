#pragma once
// The tool-call entry's half of the conversion between transcript records
// and widgets: the record side (defaults, status values, warnings) is in
// message_conversion.cpp, the widget side is these two functions, defined
// beside the tool-call widget.
#include <memory>
#include <optional>
#include <string>

#include "common/termui/widget.hpp"
#include "common/value.hpp"

namespace vxdiag::agent {

// What a tool-call entry shows: the call and its state.
struct ToolCallState {
    std::string tool_name;
    Value args = Value::object();  // argument name -> value
    std::string status;            // a tool status text; empty: none
    std::string output;
    bool expanded = false;
};

// A new tool-call entry for `state.tool_name` and `state.args`; the status,
// output and expanded flag are handed over deferred (applied when it
// mounts), and only when a status is given.
std::unique_ptr<termui::Widget> make_tool_call_widget(const ToolCallState& state, termui::Widget::Props props);
// The state of `widget` when it is a tool-call entry; none otherwise.
std::optional<ToolCallState> tool_call_state(const termui::Widget& widget);

}  // namespace vxdiag::agent
