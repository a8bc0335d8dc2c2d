#pragma once
// One tool call in the transcript: a header naming the call, an optional
// line of arguments, a status line (animated while the call runs) and the
// call's output shaped per tool, shown as a short preview that a click or
// Ctrl+O expands to the full text.
//
//   auto* w = messages->mount(std::make_unique<ToolCallMessage>("execute", args));
//   w->set_running();            // spinner and elapsed time every 0.1 s
//   w->set_success(result);      // the output, folded when long
//
// An entry rebuilt from a transcript record (`from_record`) takes the
// record's status, output and expanded flag as deferred state, applied when
// it mounts.
//
// Argument values pass through mask_sensitive_args (any depth) before any
// text is made of them, so no secret-looking value reaches the screen.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/widgets.hpp"
#include "common/value.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/tui/message_store.hpp"
#include "handler/agent/tui/themes.hpp"
#include "handler/agent/tui/widgets/loading.hpp"
#include "handler/agent/tui/widgets/themed_text.hpp"

namespace vxdiag::agent {

// ---- Reading the text forms of lists and maps ------------------------------

// Reads `text` as JSON or as the bracketed literal form in which the agent's
// tools print their lists and maps: [..] and (..) lists, {key: value} maps,
// single- or double-quoted texts with backslash escapes, integers and
// decimals, True/False/None (and true/false/null); trailing commas allowed.
// Map keys that are not texts become their literal form. Nullopt when the
// whole text (blanks around it aside) is not one such value, or nests deeper
// than 200 levels.
std::optional<Value> read_literal(std::string_view text);

// ---- Shaping a tool's output -------------------------------------------------

// A formatter's result: the styled lines and, in preview mode, what was left
// out ("3 more lines"), when anything was.
struct FormattedOutput {
    std::vector<termui::Line> content;
    std::optional<std::string> truncation;
};

// Colours and symbols the formatters draw with.
struct OutputPalette {
    ThemeColors colors = DARK_COLORS;
    bool ansi = false;  // the plain-ANSI theme: named palette colours
    const Glyphs* glyphs = nullptr;
    const Glyphs& g() const { return glyphs ? *glyphs : get_glyphs(); }
};

// The output of `tool_name` (trimmed first) in preview or full mode, by the
// formatter the tool name picks (to-do list, directory listing, file text,
// search results, shell output, web result, task output or generic).
FormattedOutput format_tool_output(std::string_view tool_name, std::string_view output, bool preview,
                                   const OutputPalette& palette);

// The to-do items of a write_todos output; nullopt when unreadable.
std::optional<Value> read_todo_items(std::string_view output);

// Where the output display puts an output: the area shown, its lines (with
// the output prefix) and the hint line (none: hidden).
struct OutputView {
    enum class Area { None, Preview, Full };
    Area area = Area::None;
    std::vector<termui::Line> lines;
    std::optional<termui::Line> hint;
};
// The output display's decision for a non-empty output: expanded, folded
// (more than 6 lines or 400 characters), short, or blank.
OutputView build_output_view(std::string_view tool_name, std::string_view output, bool expanded,
                             const OutputPalette& palette);

// ---- The widget ----------------------------------------------------------------

class ToolCallMessage : public termui::Vertical {
    TERMUI_WIDGET_TYPE(ToolCallMessage, Vertical)

public:
    static constexpr int PREVIEW_LINES = 6;
    static constexpr size_t PREVIEW_CHARS = 400;
    static constexpr size_t MAX_INLINE_ARGS = 3;
    // Longest literal of one value on the argument line.
    static constexpr size_t MAX_INLINE_ARG_CHARS = 100;
    static constexpr size_t MAX_TODO_CONTENT_LEN = 70;
    static constexpr size_t MAX_WEB_CONTENT_LEN = 100;
    static constexpr double TICK_SECONDS = 0.1;
    // Tools whose header already says enough: no argument line.
    static const std::vector<std::string_view>& tools_with_header_info();

    // `glyphs`: the charset rule's set when none is given.
    explicit ToolCallMessage(std::string tool_name, Value args = Value::object(), const Glyphs* glyphs = nullptr,
                             Props props = {});

    // An entry rebuilt from a TOOL record: the record's id, tool name
    // ("unknown" when absent) and arguments, and its status, output and
    // expanded flag as deferred state.
    static std::unique_ptr<ToolCallMessage> from_record(const transcript::MessageData& record,
                                                        const Glyphs* glyphs = nullptr);
    // State handed over before mounting, applied on mount by status.
    void set_deferred_state(std::optional<std::string> status, std::optional<std::string> output, bool expanded);

    void set_running();
    void set_success(std::string result = {});
    void set_error(const std::string& error);
    void set_rejected();
    void set_cancelled();
    void set_skipped();
    // Flips between preview and full output; nothing without output.
    void toggle_output();
    bool has_output() const { return !output_.empty(); }

    const std::string& tool_name() const { return tool_name_; }
    const Value& args() const { return args_; }
    const std::string& status() const { return status_; }
    const std::string& output() const { return output_; }
    bool expanded() const { return expanded_; }
    // The texts of the status line and the hint as they show ("" when hidden).
    std::string status_text() const;
    std::string hint_text() const;
    // The shown output area's text (preview or full; "" when none shows).
    std::string output_text() const;

    // What a click on an entry without output shows: the transcript's
    // timestamp toast, wired by the application (nothing until then).
    static void set_timestamp_toast(std::function<void(termui::Widget&)> show);

    // The success trailer "[Command succeeded with exit code 0]" at the end
    // of a result, with the line break before it and blanks after it.
    static std::string strip_success_trailer(std::string result);
    // The same as the part of `result` that is kept.
    static std::string_view without_success_trailer(std::string_view result);

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;
    void on_unmount() override;

private:
    class OutputArea;
    void stop_animation();
    void sync_record();
    void tick();
    void show_status_line(const termui::Line& line, std::string_view cls);
    void hide_status_line();
    void show_error_line();
    void show_rejected_line();
    void show_cancelled_line();
    void show_skipped_line();
    void update_output_display();
    void apply_deferred();
    void show_live_state();
    OutputPalette palette() const;
    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }

    std::string tool_name_;
    Value args_;
    const Glyphs* glyphs_;
    std::string status_ = "pending";
    std::string output_;
    bool expanded_ = false;
    Spinner spinner_;
    std::optional<termui::TimePoint> start_;
    std::optional<termui::TimerId> timer_;
    // Restored "running": a still line, no timer.
    bool still_running_ = false;
    std::optional<std::string> deferred_status_, deferred_output_;
    bool deferred_expanded_ = false;

    termui::Static* status_line_ = nullptr;
    OutputArea* preview_ = nullptr;
    OutputArea* full_ = nullptr;
    termui::Static* hint_ = nullptr;
};

}  // namespace vxdiag::agent
