#pragma once
// The transcript's entries: one widget per user prompt, queued prompt,
// assistant reply, file diff, error and application note (the skill entry is
// in skill_message.hpp, the tool call in tool_call_message.hpp). Colours come
// from the active theme, symbols from the glyph set; text from the user, the
// model or a tool is drawn as text (the toolkit shows control characters as
// glyphs).
//
// Most entries show the creation time of their record as a toast when
// clicked; they find the record through the application's `TranscriptHost`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/app.hpp"
#include "common/termui/markdown_view.hpp"
#include "common/termui/widgets.hpp"
#include "handler/agent/tui/message_store.hpp"
#include "handler/agent/tui/themes.hpp"
#include "handler/agent/tui/widgets/themed_text.hpp"

namespace vxdiag::agent {

// What the entries need of the application they are mounted in: its record
// store, and the opening of a link under the pointer (a safe link is opened
// and the click stopped; anything else leaves the click alone). The
// application derives from this beside its toolkit application class.
class TranscriptHost {
public:
    virtual ~TranscriptHost() = default;
    virtual transcript::MessageStore& message_store() = 0;
    // Empty: links in notes are not opened.
    std::function<void(termui::Click&)> open_link;
};

// The host of the application `widget` is mounted in; none when it is not
// mounted or the application is no host.
TranscriptHost* transcript_host(const termui::Widget& widget);

// "Mar 5, 3:07:09 PM": the time in the local time zone, English month names
// whatever the locale, the hour on the 12-hour clock.
std::string format_message_time(double unix_seconds);

// Seconds the creation-time toast stays.
inline constexpr double TIMESTAMP_TOAST_SECONDS = 3.0;

// Shows the creation time of `widget`'s record as a toast; nothing when the
// widget is not mounted, has no id, or the store holds no record with it.
void show_timestamp_toast(const termui::Widget& widget);

// The colour of an input mode: none or empty -> primary, "shell" ->
// mode_bash, "command" -> mode_command; any other mode is logged ("Missing
// color for mode '%s'; falling back to primary.") and gives primary.
std::string mode_color(std::optional<std::string_view> mode, const ThemeColors& colors);
std::string mode_color(std::optional<std::string_view> mode, const termui::Widget& widget);
std::string mode_color(std::optional<std::string_view> mode, const termui::App& app);

// The input mode a text starts with ("shell" for "!", "command" for "/").
std::optional<std::string> input_mode_of(std::string_view content);

// A prompt as submitted, mode prefix included. The mode's glyph (or ">")
// leads, a leading slash command and file mentions are highlighted.
// A prompt longer than this many bytes or lines is shown by its head and a
// line with the size of the rest (the record keeps all of it).
inline constexpr size_t USER_MESSAGE_FOLD_BYTES = 8 * 1024;
inline constexpr size_t USER_MESSAGE_FOLD_LINES = 100;

class UserMessage : public ThemedText {
    TERMUI_WIDGET_TYPE(UserMessage, ThemedText)

public:
    explicit UserMessage(std::string content, Props props = {});
    const std::string& content() const { return content_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;
    std::vector<termui::Line> build(const ThemeColors& colors, bool ansi) override;

private:
    std::string content_;
};

// A prompt waiting in the queue: muted and faded, no highlighting. The
// store keeps no record of it.
class QueuedUserMessage : public ThemedText {
    TERMUI_WIDGET_TYPE(QueuedUserMessage, ThemedText)

public:
    explicit QueuedUserMessage(std::string content, Props props = {});
    const std::string& content() const { return content_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;
    std::vector<termui::Line> build(const ThemeColors& colors, bool ansi) override;

private:
    std::string content_;
};

// The assistant's reply as Markdown. Streamed text goes to the Markdown
// view's incremental rendering; the text given at construction is held and
// shown only once write_initial_content() or set_content() is called.
// A reply longer than ASSISTANT_MESSAGE_FOLD_BYTES is laid out to the end of
// the line that crosses that size (at most ASSISTANT_MESSAGE_FOLD_SLACK bytes
// further, never inside a character), followed by a line with the size of the
// rest (content() keeps all of it): a reply of megabytes costs a frame, a
// resize or the end of its stream what a long reply does. Where the head ends
// depends on the text only, not on the pieces it streamed in.
inline constexpr size_t ASSISTANT_MESSAGE_FOLD_BYTES = 128 * 1024;
inline constexpr size_t ASSISTANT_MESSAGE_FOLD_SLACK = 4 * 1024;

class AssistantMessage : public termui::Vertical {
    TERMUI_WIDGET_TYPE(AssistantMessage, Vertical)

public:
    explicit AssistantMessage(std::string content = {}, Props props = {});

    // Adds a chunk to the text and streams it (empty text does nothing).
    void append_content(std::string_view text);
    // Streams the whole text held so far, when there is any.
    void write_initial_content();
    // Ends the stream (its text is rendered as a whole); harmless without one.
    void stop_stream();
    // Ends any stream and shows exactly `content`.
    void set_content(std::string content);

    const std::string& content() const { return content_; }
    bool has_stream() const { return markdown_->streaming(); }
    termui::MarkdownView& markdown() const { return *markdown_; }
    // The line that stands for the text left out; none while all is shown.
    const termui::Static* fold_note() const { return fold_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;

private:
    // Shows what content_ holds beyond what is shown, as far as the fold
    // allows (streamed, or as the view's whole text), and counts the rest.
    void show(bool stream);
    void reset_fold();

    std::string content_;
    termui::MarkdownView* markdown_;
    termui::Static* fold_ = nullptr;
    // Bytes given to the view; where the head ends, once known; bytes and
    // lines of the rest counted so far.
    size_t shown_ = 0, cut_ = std::string::npos, counted_ = 0, more_lines_ = 0;
    bool more_ends_line_ = true;
};

// A unified diff: "File: <path>" when a path is known, then the numbered
// diff lines (at most 100).
class DiffMessage : public termui::Vertical {
    TERMUI_WIDGET_TYPE(DiffMessage, Vertical)

public:
    explicit DiffMessage(std::string diff_content, std::string file_path = {}, Props props = {});
    const std::string& diff_content() const { return diff_content_; }
    const std::string& file_path() const { return file_path_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;

private:
    std::string diff_content_, file_path_;
};

// "Error: " and the error text.
class ErrorMessage : public ThemedText {
    TERMUI_WIDGET_TYPE(ErrorMessage, ThemedText)

public:
    explicit ErrorMessage(std::string error, Props props = {});
    const std::string& content() const { return content_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    std::vector<termui::Line> build(const ThemeColors& colors, bool ansi) override;

private:
    std::string content_;
};

// A note of the application: plain text (dim italic) or styled lines shown
// with their own styles. A click opens the link under the pointer (through
// the host), then shows the creation time.
class AppMessage : public ThemedText {
    TERMUI_WIDGET_TYPE(AppMessage, ThemedText)

public:
    explicit AppMessage(std::string note, Props props = {});
    explicit AppMessage(std::vector<termui::Line> styled_note, Props props = {});

    // The note's plain text (styling dropped).
    std::string plain_text() const;
    bool styled() const { return styled_.has_value(); }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    std::vector<termui::Line> build(const ThemeColors& colors, bool ansi) override;

    std::string note_;
    std::optional<std::vector<termui::Line>> styled_;
};

// The note that the conversation was offloaded: bold in the primary colour,
// "✓ Conversation offloaded" when made without a note.
class SummarizationMessage : public AppMessage {
    TERMUI_WIDGET_TYPE(SummarizationMessage, AppMessage)

public:
    explicit SummarizationMessage(Props props = {});
    explicit SummarizationMessage(std::string note, Props props = {});
    explicit SummarizationMessage(std::vector<termui::Line> styled_note, Props props = {});

    // The note given; none when made without one.
    const std::optional<std::string>& raw_message() const { return raw_message_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    std::vector<termui::Line> build(const ThemeColors& colors, bool ansi) override;

private:
    std::optional<std::string> raw_message_;
};

}  // namespace vxdiag::agent
