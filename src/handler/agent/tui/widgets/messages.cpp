/*
 * Builds the transcript's entry widgets. The text entries derive from ThemedText and return their
 * lines from build for the current theme colours, while AssistantMessage and DiffMessage are
 * columns of mounted child widgets. Long prompts and long replies are folded: only a head is laid
 * out, followed by a dim line giving the size and line count of the rest. Most entries show a
 * toast with their record's time when clicked, looked up by widget id in the message store of the
 * hosting TranscriptHost. Each class adds default style rules for its own name and for the
 * modifier classes it sets, such as -ascii and -mode-<mode>.
 */
#include "handler/agent/tui/widgets/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include "common/io/fork_safe.hpp"
#include "common/tool/file_util.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/display/markdown_console.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/input_parsing.hpp"
#include "handler/agent/tui/widgets/diff.hpp"

namespace vxdiag::agent {

using termui::BorderKind;
using termui::Style;
using termui::StyleRules;

namespace {

// Warnings about modes without a colour go to this logger.
AgentLogger& logger() { return agent_logger("zorvane_cli.widgets.messages"); }

Style fg(const std::string& color, uint16_t attrs = 0) {
    Style s;
    s.fg = hex(color);
    s.attrs = attrs;
    return s;
}

Style attrs(uint16_t a) {
    Style s;
    s.attrs = a;
    return s;
}

// The rules every entry shares: automatic height, one column of padding on
// each side, a row below, no background of its own.
StyleRules entry_rules() {
    return StyleRules().height(termui::kAuto).padding({0, 1}).margin({0, 0, 1, 0}).background("transparent");
}

// The lead of a prompt: the mode's glyph or ">", then a space; and the text
// after the mode's prefix character.
struct PromptLead {
    std::optional<std::string> mode;
    std::string glyph;
    std::string_view rest;
};

// Content without a mode prefix keeps ">" and all of its text. A known mode without a display
// glyph shows its prefix character instead.
PromptLead prompt_lead(std::string_view content) {
    PromptLead lead{input_mode_of(content), ">", content};
    if (lead.mode) {
        auto glyph = MODE_DISPLAY_GLYPHS.find(*lead.mode);
        lead.glyph = glyph != MODE_DISPLAY_GLYPHS.end() ? glyph->second : std::string(content.substr(0, 1));
        lead.rest = content.substr(1);
    }
    return lead;
}

// The part of a long prompt that is laid out, and what is left out: a
// pasted log of megabytes is shown by its head and its size, so drawing
// and every resize cost the same as for a short prompt.
struct Folded {
    std::string_view head;
    size_t more_bytes = 0, more_lines = 0;
};

// The head stops at USER_MESSAGE_FOLD_BYTES or before the line feed that ends line
// USER_MESSAGE_FOLD_LINES, whichever comes first. E.g. if the line limit were 3, "a\nb\nc\nd"
// gives the head "a\nb\nc" and a rest "\nd" of 2 bytes and 1 line.
Folded fold_prompt(std::string_view text) {
    size_t end = std::min(text.size(), USER_MESSAGE_FOLD_BYTES);
    size_t lines = 0;
    for (size_t pos = 0; pos < end;) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos || nl >= end) break;
        if (++lines == USER_MESSAGE_FOLD_LINES) {
            end = nl;
            break;
        }
        pos = nl + 1;
    }
    // Never inside a character.
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    Folded f{text.substr(0, end)};
    if (end == text.size()) return f;
    const std::string_view rest = text.substr(end);
    f.more_bytes = rest.size();
    // The rest's lines are its line feeds plus an unterminated last line.
    f.more_lines = static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')) + (rest.back() != '\n' ? 1 : 0);
    if (rest.front() == '\n') --f.more_lines;  // the head's own line ends there
    return f;
}

termui::Line fold_line(size_t more_bytes, size_t more_lines) {
    return termui::Line{{get_glyphs().ellipsis + " " + FileUtil::size_format(static_cast<double>(more_bytes)) +
                             " more (" + std::to_string(more_lines) + " more lines)",
                         attrs(termui::kDim | termui::kItalic)}};
}

termui::Line fold_line(const Folded& f) { return fold_line(f.more_bytes, f.more_lines); }

void add_ascii_class(termui::Widget& w) {
    // The -ascii class selects the ASCII border rules in default_styles.
    if (is_ascii_mode()) w.add_class("-ascii");
}

void show_time_on_click(termui::Widget& w) {
    w.on<termui::Click>([&w](termui::Click&) { show_timestamp_toast(w); });
}

}  // namespace

TranscriptHost* transcript_host(const termui::Widget& widget) {
    // Null when the widget is not in an app or the app is not a TranscriptHost.
    return dynamic_cast<TranscriptHost*>(widget.app());
}

// Gives local time on a 12-hour clock, with fractional seconds dropped. E.g. 13:05:09 on 3 March
// gives "Mar 3, 1:05:09 PM", and hour 0 shows as 12 AM.
std::string format_message_time(double unix_seconds) {
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto t = static_cast<time_t>(std::floor(unix_seconds));
    const struct tm tm = fork_safe_localtime(t);
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    // The modulo keeps the month index inside the table.
    return fmt::format("{} {}, {}:{:02}:{:02} {}", kMonths.at(static_cast<size_t>(tm.tm_mon) % 12), tm.tm_mday, hour12,
                       tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
}

void show_timestamp_toast(const termui::Widget& widget) {
    termui::App* app = widget.app();
    TranscriptHost* host = transcript_host(widget);
    // Without an app, a host, an id or a stored record, nothing is shown.
    if (!app || !host || widget.id().empty()) return;
    const transcript::MessageData* record = host->message_store().get_message(widget.id());
    if (!record) return;
    app->notify(format_message_time(record->timestamp), termui::Severity::Information, TIMESTAMP_TOAST_SECONDS);
}

std::string mode_color(std::optional<std::string_view> mode, const ThemeColors& colors) {
    // No mode, or an empty one, uses the primary colour. A mode with no colour logs a warning at
    // each call and falls back to primary.
    if (!mode || mode->empty()) return colors.primary();
    if (*mode == "shell") return colors.mode_bash();
    if (*mode == "command") return colors.mode_command();
    logger().warning(fmt::format("Missing color for mode '{}'; falling back to primary.", *mode));
    return colors.primary();
}

std::string mode_color(std::optional<std::string_view> mode, const termui::Widget& widget) {
    return mode_color(mode, get_theme_colors(widget));
}

std::string mode_color(std::optional<std::string_view> mode, const termui::App& app) {
    return mode_color(mode, get_theme_colors(app));
}

std::optional<std::string> input_mode_of(std::string_view content) {
    if (content.empty()) return std::nullopt;
    // Only the first byte is looked up, so a multi-byte prefix never matches.
    auto it = PREFIX_TO_MODE.find(std::string(content.substr(0, 1)));
    if (it == PREFIX_TO_MODE.end()) return std::nullopt;
    return it->second;
}

// ---- UserMessage ----

UserMessage::UserMessage(std::string content, Props props) : ThemedText({}, std::move(props)), content_(std::move(content)) {
    show_time_on_click(*this);
}

void UserMessage::default_styles(termui::StyleSheet& sheet) const {
    ThemedText::default_styles(sheet);
    // The application's own rules for these classes win over these.
    sheet.add_default("UserMessage", entry_rules().border_left(BorderKind::Wide, "$primary"));
    sheet.add_default("UserMessage.-mode-shell", StyleRules().border_left(BorderKind::Wide, "$mode-bash"));
    sheet.add_default("UserMessage.-mode-command", StyleRules().border_left(BorderKind::Wide, "$mode-command"));
    sheet.add_default("UserMessage.-ascii", StyleRules().border_left(BorderKind::Ascii, "$primary"));
    sheet.add_default("UserMessage.-ascii.-mode-shell", StyleRules().border_left(BorderKind::Ascii, "$mode-bash"));
    sheet.add_default("UserMessage.-ascii.-mode-command", StyleRules().border_left(BorderKind::Ascii, "$mode-command"));
}

void UserMessage::on_mount() {
    // The classes pick the left border's kind and colour from the rules in default_styles; they
    // are added before ThemedText::on_mount runs.
    if (auto mode = input_mode_of(content_)) add_class("-mode-" + *mode);
    add_ascii_class(*this);
    ThemedText::on_mount();
}

std::vector<termui::Line> UserMessage::build(const ThemeColors& colors, bool) {
    PromptLead lead = prompt_lead(content_);
    // Highlights are searched for in the folded head only.
    const Folded folded = fold_prompt(lead.rest);
    lead.rest = folded.head;
    // The lead takes the mode's colour, or primary when there is no mode.
    termui::Line line{{lead.glyph + " ", fg(mode_color(lead.mode ? std::optional<std::string_view>(*lead.mode) : std::nullopt, colors),
                                    termui::kBold)}};
    size_t at = 0;
    // Text between highlights stays plain. Highlights are expected in order of their start, since
    // `at` only moves forward. Commands use the warning colour and everything else uses primary.
    for (const InputHighlight& h : find_input_highlights(lead.rest)) {
        if (h.start > at) line.push_back({std::string(lead.rest.substr(at, h.start - at)), {}});
        const std::string& color = h.kind == HighlightKind::command ? colors.warning() : colors.primary();
        line.push_back({std::string(lead.rest.substr(h.start, h.end - h.start)), fg(color, termui::kBold)});
        at = h.end;
    }
    if (at < lead.rest.size()) line.push_back({std::string(lead.rest.substr(at)), {}});
    // The fold line follows only when something was left out.
    if (!folded.more_bytes) return {line};
    return {line, fold_line(folded)};
}

// ---- QueuedUserMessage ----

QueuedUserMessage::QueuedUserMessage(std::string content, Props props)
    : ThemedText({}, std::move(props)), content_(std::move(content)) {}

void QueuedUserMessage::default_styles(termui::StyleSheet& sheet) const {
    ThemedText::default_styles(sheet);
    sheet.add_default("QueuedUserMessage", entry_rules().border_left(BorderKind::Wide, "$panel").opacity(0.6));
    sheet.add_default("QueuedUserMessage.-ascii", StyleRules().border_left(BorderKind::Ascii, "$panel"));
}

void QueuedUserMessage::on_mount() {
    add_ascii_class(*this);
    ThemedText::on_mount();
}

std::vector<termui::Line> QueuedUserMessage::build(const ThemeColors& colors, bool) {
    const PromptLead lead = prompt_lead(content_);
    const Folded folded = fold_prompt(lead.rest);
    // A queued prompt is all muted and has no highlights; it folds the same way as a sent one.
    termui::Line line{{lead.glyph + " ", fg(colors.muted(), termui::kBold)}, {std::string(folded.head), fg(colors.muted())}};
    if (!folded.more_bytes) return {line};
    return {line, fold_line(folded)};
}

// ---- AssistantMessage ----

AssistantMessage::AssistantMessage(std::string content, Props props)
    : termui::Vertical(std::move(props)), content_(std::move(content)) {
    // The text is held until the caller shows it (write_initial_content or
    // set_content), so a rebuilt reply renders once.
    markdown_ = mount(std::make_unique<termui::MarkdownView>(std::string{}, Props{.id = "assistant-content"}));
    markdown_->set_glyphs(markdown_glyphs());
    show_time_on_click(*this);
}

void AssistantMessage::default_styles(termui::StyleSheet& sheet) const {
    termui::Vertical::default_styles(sheet);
    sheet.add_default("AssistantMessage", entry_rules());
    sheet.add_default("AssistantMessage #assistant-content", StyleRules().padding(0).margin(0));
}

void AssistantMessage::append_content(std::string_view text) {
    if (text.empty()) return;
    // The content grows first, and show(true) then streams only the bytes past what is already
    // shown.
    content_ += text;
    show(true);
}

void AssistantMessage::write_initial_content() {
    if (content_.empty()) return;
    // The view holds nothing of the text yet: all of it goes to the stream.
    markdown_->update(std::string{});
    // reset_fold sets the shown count to zero, so show streams the head from the start.
    reset_fold();
    show(true);
}

void AssistantMessage::stop_stream() {
    // The reply is complete: a head whose end was still open is all of it.
    if (cut_ == std::string::npos && shown_ < content_.size()) {
        markdown_->append(std::string_view(content_).substr(shown_));
        shown_ = content_.size();
    }
    // The view stops only while streaming, so a second call does nothing more.
    if (markdown_->streaming()) markdown_->stop();
}

void AssistantMessage::set_content(std::string content) {
    // Any stream is finished before the content is replaced.
    stop_stream();
    content_ = std::move(content);
    reset_fold();
    markdown_->update(std::string{});
    // show(false) sets the view to the head in one update instead of streaming it.
    show(false);
    // Complete: an open head end closes at the text's end.
    if (cut_ == std::string::npos && shown_ < content_.size()) {
        // Bytes held back near the hard end while the head's end was still open are shown here.
        markdown_->update(content_);
        shown_ = content_.size();
    }
}

void AssistantMessage::reset_fold() {
    // Also removes the fold line, so a new text starts with no rest counted.
    shown_ = counted_ = more_lines_ = 0;
    cut_ = std::string::npos;
    more_ends_line_ = true;
    if (fold_) {
        fold_->remove();
        fold_ = nullptr;
    }
}

void AssistantMessage::show(bool stream) {
    constexpr size_t kLimit = ASSISTANT_MESSAGE_FOLD_BYTES, kHard = kLimit + ASSISTANT_MESSAGE_FOLD_SLACK;
    const std::string_view all = content_;
    if (cut_ == std::string::npos) {
        // The head ends after the first line feed from the limit's last byte
        // on; without one before the hard end, at the character boundary at
        // or before it. Bytes past the limit stay unshown until that is
        // known only when they could fall after the end (the last few
        // before the hard end).
        size_t upto = all.size();
        if (all.size() > kLimit) {
            // The line feed search starts at the limit's last byte, or past what is already shown,
            // so a stream is not scanned again. With a limit of 100 and a slack of 20: a line feed
            // at 105 cuts at 106; 130 bytes with none cut at 120 or the character start before it;
            // 118 bytes with none show 116 and wait.
            const size_t from = std::max(shown_, kLimit - 1);
            const size_t nl = all.substr(0, std::min(all.size(), kHard)).find('\n', from);
            if (nl != std::string_view::npos) {
                cut_ = nl + 1;
            } else if (all.size() > kHard) {
                size_t cut = kHard;
                while (cut > kLimit && (static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) --cut;
                cut_ = cut;
            } else {
                upto = std::min(all.size(), kHard - 4);
            }
        }
        if (cut_ != std::string::npos) upto = cut_;
        if (upto > shown_) {
            // Streaming appends only the new bytes; otherwise the view is replaced with the whole
            // head.
            if (stream) markdown_->append(all.substr(shown_, upto - shown_));
            else markdown_->update(std::string(all.substr(0, upto)));
            shown_ = upto;
        }
        // Once cut_ is set, this branch is skipped and later calls only count.
        if (cut_ == std::string::npos) return;
        counted_ = cut_;
    }
    if (counted_ >= all.size()) return;
    // The rest is only counted: its lines, the last one even without a line
    // feed.
    const std::string_view text = all.substr(counted_);
    const size_t feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // Counting is incremental. A chunk adds its line feeds, plus one if it begins a new line,
    // minus one if it ends with a feed, since that line was already counted by its feed. E.g. a
    // rest of "ab" gives 1 line, and appending "c\nd" adds 1, giving 2.
    more_lines_ += feeds + (more_ends_line_ ? 1 : 0) - (text.back() == '\n' ? 1 : 0);
    more_ends_line_ = text.back() == '\n';
    counted_ = all.size();
    // The fold line is mounted once, below the view, and on each call it is rewritten with the
    // byte count past the cut.
    if (!fold_) fold_ = mount(std::make_unique<termui::Static>(std::vector<termui::Line>{}, Props{.classes = "assistant-fold"}));
    fold_->update(std::vector<termui::Line>{fold_line(all.size() - cut_, more_lines_)});
}

// ---- DiffMessage ----

DiffMessage::DiffMessage(std::string diff_content, std::string file_path, Props props)
    : termui::Vertical(std::move(props)), diff_content_(std::move(diff_content)), file_path_(std::move(file_path)) {
    if (is_ascii_mode()) set_styles(StyleRules().border(BorderKind::Ascii, "$primary"));
    if (!file_path_.empty())
        mount(std::make_unique<termui::Static>(std::vector<termui::Line>{termui::Line{{"File: " + file_path_, attrs(termui::kBold)}}},
                                               Props{.classes = "diff-header"}));
    // The diff is cut after 100 shown lines.
    for (auto& line : compose_diff_lines(diff_content_, 100)) mount(std::move(line));
    show_time_on_click(*this);
}

void DiffMessage::default_styles(termui::StyleSheet& sheet) const {
    termui::Vertical::default_styles(sheet);
    sheet.add_default("DiffMessage",
                      entry_rules().padding(1).background("$surface").border(BorderKind::Solid, "$primary"));
    sheet.add_default("DiffMessage .diff-header", StyleRules().margin({0, 0, 1, 0}));
}

// ---- ErrorMessage ----

ErrorMessage::ErrorMessage(std::string error, Props props) : ThemedText({}, std::move(props)), content_(std::move(error)) {
    if (is_ascii_mode()) set_styles(StyleRules().border_left(BorderKind::Ascii, "$error"));
    show_time_on_click(*this);
}

void ErrorMessage::default_styles(termui::StyleSheet& sheet) const {
    ThemedText::default_styles(sheet);
    sheet.add_default("ErrorMessage", entry_rules()
                                          .padding(1)
                                          .background("$error-muted")
                                          .color("$text")
                                          .border_left(BorderKind::Wide, "$error"));
}

std::vector<termui::Line> ErrorMessage::build(const ThemeColors& colors, bool) {
    return {termui::Line{{"Error: ", fg(colors.error(), termui::kBold)}, {content_, {}}}};
}

// ---- AppMessage ----

AppMessage::AppMessage(std::string note, Props props) : ThemedText({}, std::move(props)), note_(std::move(note)) {
    // A link opens only when the host provides open_link and the click carries a link; the
    // timestamp toast follows on every click.
    on<termui::Click>([this](termui::Click& click) {
        if (TranscriptHost* host = transcript_host(*this); host && host->open_link && !click.link.empty())
            host->open_link(click);
        show_timestamp_toast(*this);
    });
}

AppMessage::AppMessage(std::vector<termui::Line> styled_note, Props props) : AppMessage(std::string{}, std::move(props)) {
    // A styled note leaves note_ empty, and build and plain_text use the styled lines instead.
    styled_ = std::move(styled_note);
}

std::string AppMessage::plain_text() const {
    if (!styled_) return note_;
    std::string out;
    // Lines are joined with line feeds and lose their styles; e.g. two styled lines "a" and "b"
    // give "a\nb".
    for (size_t i = 0; i < styled_->size(); ++i) out += (i ? "\n" : "") + termui::plain((*styled_)[i]);
    return out;
}

void AppMessage::default_styles(termui::StyleSheet& sheet) const {
    ThemedText::default_styles(sheet);
    sheet.add_default("AppMessage", entry_rules().color("$text-muted").italic());
}

std::vector<termui::Line> AppMessage::build(const ThemeColors&, bool) {
    // Styled lines are returned as given; a plain note is shown dim and italic.
    if (styled_) return *styled_;
    return {termui::Line{{note_, attrs(termui::kDim | termui::kItalic)}}};
}

// ---- SummarizationMessage ----

SummarizationMessage::SummarizationMessage(Props props)
    : AppMessage(get_glyphs().checkmark + " Conversation offloaded", std::move(props)) {}

// The given text is kept as raw_message_ and is also shown as the note.
SummarizationMessage::SummarizationMessage(std::string note, Props props)
    : AppMessage(note, std::move(props)), raw_message_(std::move(note)) {}

SummarizationMessage::SummarizationMessage(std::vector<termui::Line> styled_note, Props props)
    : AppMessage(std::move(styled_note), std::move(props)) {
    // raw_message_ takes the plain text of the styled lines.
    raw_message_ = plain_text();
}

void SummarizationMessage::default_styles(termui::StyleSheet& sheet) const {
    AppMessage::default_styles(sheet);
    sheet.add_default("SummarizationMessage", StyleRules()
                                                  .background("$surface")
                                                  .color("$primary")
                                                  .text_style(termui::kBold)
                                                  .border_left(BorderKind::Wide, "$primary"));
}

std::vector<termui::Line> SummarizationMessage::build(const ThemeColors& colors, bool) {
    // Styled lines are returned unchanged; a plain note shows bold in the primary colour.
    if (styled_) return *styled_;
    return {termui::Line{{note_, fg(colors.primary(), termui::kBold)}}};
}

}  // namespace vxdiag::agent
