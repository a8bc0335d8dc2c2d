// Records to transcript widgets and back (MessageData::to_widget and
// MessageData::from_widget).
#include <fmt/format.h>

#include "common/tool/quoted_literal.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/tui/message_store.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/skill_message.hpp"
#include "handler/agent/tui/widgets/tool_call_conversion.hpp"

namespace vxdiag::agent::transcript {

namespace {

// Warnings from both directions of the conversion go to this logger.
AgentLogger& logger() { return agent_logger("zorvane_cli.widgets.message_store"); }

std::string or_empty(const std::optional<std::string>& v) { return v.value_or(std::string{}); }

}  // namespace

// The widget takes the record's id, so show_timestamp_toast and from_widget can find the record
// again.
std::unique_ptr<termui::Widget> MessageData::to_widget() const {
    const termui::Widget::Props props{.id = id};
    switch (type) {
        case MessageType::User:
            return std::make_unique<UserMessage>(content, props);
        case MessageType::Assistant:
            // The caller shows the text with set_content once mounted.
            return std::make_unique<AssistantMessage>(content, props);
        case MessageType::Tool: {
            ToolCallState state;
            // A missing name becomes "unknown", a missing status leaves the state's default, and a
            // missing output becomes an empty string.
            state.tool_name = tool_name.value_or("unknown");
            if (tool_args) state.args = *tool_args;
            if (tool_status) state.status = std::string(tool_status_value(*tool_status));
            state.output = or_empty(tool_output);
            state.expanded = tool_expanded;
            return make_tool_call_widget(state, props);
        }
        case MessageType::Skill: {
            auto w = std::make_unique<SkillMessage>(skill_name.value_or("unknown"), or_empty(skill_description),
                                                    or_empty(skill_source), or_empty(skill_body), or_empty(skill_args),
                                                    props);
            // The expanded state goes through set_deferred_expanded rather than into the
            // constructor.
            w->set_deferred_expanded(skill_expanded);
            return w;
        }
        case MessageType::Error:
            return std::make_unique<ErrorMessage>(content, props);
        case MessageType::App:
            return std::make_unique<AppMessage>(content, props);
        case MessageType::Summarization:
            return std::make_unique<SummarizationMessage>(content, props);
        case MessageType::Diff:
            // An empty path makes DiffMessage show no "File:" header.
            return std::make_unique<DiffMessage>(content, or_empty(diff_file_path), props);
    }
    // Reached only for a value outside the enumerators, such as a cast integer. It is logged by
    // number and shown as an app note.
    logger().warning(fmt::format("Unknown MessageType {} for message {}, falling back to AppMessage",
                                 quoted_literal(std::to_string(static_cast<int>(type))), id));
    return std::make_unique<AppMessage>(content, props);
}

MessageData MessageData::from_widget(const termui::Widget& widget) {
    MessageFields f;
    // A widget with no id leaves the record's id unset.
    if (!widget.id().empty()) f.id = widget.id();

    // A summarization note is tested before the app note it specialises.
    if (const auto* w = dynamic_cast<const SkillMessage*>(&widget)) {
        // Each test is a dynamic_cast, so the first class in this order that the widget is, or
        // derives from, decides the type.
        f.type = MessageType::Skill;
        // The record needs a name; a nameless widget is still recorded.
        f.skill_name = w->skill_name().empty() ? "unknown" : w->skill_name();
        f.skill_description = w->description();
        f.skill_source = w->source();
        f.skill_body = w->body();
        f.skill_args = w->args();
        f.skill_expanded = w->expanded();
    } else if (const auto* w = dynamic_cast<const UserMessage*>(&widget)) {
        f.type = MessageType::User;
        f.content = w->content();
    } else if (const auto* w = dynamic_cast<const AssistantMessage*>(&widget)) {
        f.type = MessageType::Assistant;
        f.content = w->content();
        // A reply that is still streaming is recorded as such.
        f.is_streaming = w->has_stream();
    } else if (auto tool = tool_call_state(widget)) {
        f.type = MessageType::Tool;
        f.tool_name = tool->tool_name.empty() ? "unknown" : tool->tool_name;
        f.tool_args = tool->args;
        // An empty status is left unset. One that is not recognised is logged and also left unset,
        // so the record keeps no status.
        if (!tool->status.empty()) {
            f.tool_status = tool_status_from_value(tool->status);
            if (!f.tool_status)
                logger().warning(fmt::format("Unknown tool status {} for widget {}", quoted_literal(tool->status),
                                             widget.id()));
        }
        f.tool_output = tool->output;
        f.tool_expanded = tool->expanded;
    } else if (const auto* w = dynamic_cast<const ErrorMessage*>(&widget)) {
        f.type = MessageType::Error;
        f.content = w->content();
    } else if (const auto* w = dynamic_cast<const DiffMessage*>(&widget)) {
        f.type = MessageType::Diff;
        // The raw diff text is stored, so to_widget rebuilds the same lines from it.
        f.content = w->diff_content();
        f.diff_file_path = w->file_path();
    } else if (const auto* w = dynamic_cast<const SummarizationMessage*>(&widget)) {
        f.type = MessageType::Summarization;
        // Styled notes are stored as plain text, one line per styled line, and their styles are
        // lost.
        f.content = w->plain_text();
    } else if (const auto* w = dynamic_cast<const AppMessage*>(&widget)) {
        f.type = MessageType::App;
        f.content = w->plain_text();
    } else {
        // Any other widget is still stored, as an app note naming its type.
        f.type = MessageType::App;
        f.content = "[Unknown widget: " + std::string(widget.type_name()) + "]";
        logger().warning(fmt::format("Unknown widget type {} (id={}), storing as APP message", widget.type_name(),
                                     widget.id().empty() ? "None" : widget.id()));
    }
    return MessageData(std::move(f));
}

}  // namespace vxdiag::agent::transcript
