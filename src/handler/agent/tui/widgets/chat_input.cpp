/*
 * Implements the chat prompt box: a text area, a prompt glyph showing the input mode, and a popup
 * listing completion suggestions. ChatTextArea turns keys and pastes into text. It buffers fast
 * bursts, parses pasted payloads for file paths on worker threads, and queues keys and pastes
 * while a parse runs so they replay in order. It then delivers Submitted, SubmittedLines, history
 * and PastedPaths messages to ChatInput. ChatInput watches every change: it keeps media
 * attachments in step with placeholders, turns a typed prefix character into a mode, and feeds the
 * completion controllers through an adapter that counts the prefix. On submit it turns dropped
 * paths into placeholders, restores the prefix, records history and posts the text. Texts above
 * LARGE_TEXT_BYTES or RECALL_ON_WORKER_BYTES are read through windows or handled on workers rather
 * than copied per keystroke.
 */
#include "handler/agent/tui/widgets/chat_input.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "common/termui/app.hpp"
#include "common/tool/unicode_text.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/media/media_utils.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;
using termui::Key;
using termui::StyleRules;

namespace {

// Looked up on each call from agent_logger under this widget's channel name.
AgentLogger& logger() { return agent_logger("zorvane_cli.chat_input"); }

std::string stripped(std::string_view text) { return std::string(unicode_strip(text)); }

// The same in place: a text of megabytes is not copied again.
void strip_in_place(std::string& text) {
    const std::string_view kept = unicode_strip(text);
    // Nothing to strip: the string is left untouched.
    if (kept.size() == text.size()) return;
    if (kept.empty()) return text.clear();
    // kept views into text, so its offset is the pointer difference; the tail is erased first so
    // that from still indexes the same bytes. Example: "  ab " gives from 2 and size 2, erase(4)
    // leaves "  ab", erase(0, 2) leaves "ab".
    const size_t from = static_cast<size_t>(kept.data() - text.data()), size = kept.size();
    text.erase(from + size);
    text.erase(0, from);
}

// ASCII whitespace only; used to spot the separator after a media placeholder.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The extension with its dot, lowercased: "/a/B.PNG" gives ".png", a name without an extension
// gives an empty string.
std::string lower_suffix(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool listed(const std::vector<std::string>& list, const std::string& ext) {
    // An empty extension never matches, even if the list held an empty entry.
    return !ext.empty() && std::find(list.begin(), list.end(), ext) != list.end();
}

// The text with its leading slashes replaced by one: the absolute path a
// command-mode text may have been.
std::string with_root_slash(std::string_view text) {
    while (text.starts_with('/')) text.remove_prefix(1);
    // Example: "//tmp/x" and "tmp/x" both give "/tmp/x".
    return "/" + std::string(text);
}

// The files a pasted payload names (all paths or one path); none when it
// names none or the parse fails.
std::vector<std::string> pasted_paths(const std::string& text) {
    // Any exception from the parser is logged at debug level and counts as no paths, so the caller
    // falls back to treating the payload as plain text.
    try {
        if (auto parsed = parse_pasted_path_payload(text)) return std::move(parsed->paths);
    } catch (const std::exception& e) {
        logger().debug(fmt::format("Pasted text not parsed as paths: {}", e.what()));
    }
    return {};
}

// Keeps a programmatic edit and the cursor placed after it as one change.
class HoldChanges {
public:
    // A counter, not a flag, so nested holds work: post_changed defers while it is above zero.
    HoldChanges(int& hold) : hold_(hold) { ++hold_; }
    ~HoldChanges() { --hold_; }
    HoldChanges(const HoldChanges&) = delete;
    HoldChanges& operator=(const HoldChanges&) = delete;

private:
    // Refers to ChatTextArea::hold_, which must outlive every holder.
    int& hold_;
};

}  // namespace

// ---------------------------------------------------------------- option row

CompletionOption::CompletionOption(std::string label, std::string description, size_t index, bool selected,
                                   Props props)
    : Widget(std::move(props)), label_(std::move(label)), description_(std::move(description)), index_(index),
      selected_(selected) {
    // The class is set at construction too, so a row mounted as selected is styled as such from
    // its first frame.
    set_class(selected_, "completion-option-selected");
    // The click stops here and becomes a Clicked carrying this row's index; the popup re-posts it
    // as OptionClicked.
    on<termui::Click>([this](termui::Click& c) {
        c.stop();
        post<Clicked>(index_);
    });
}

void CompletionOption::default_styles(termui::StyleSheet& sheet) const {
    Widget::default_styles(sheet);
    // One row per option; the selected row inverts to the primary color, with its own hover shade.
    sheet.add_default("CompletionOption", StyleRules().height(termui::cells(1)).padding({0, 1}).color("$text"));
    sheet.add_default("CompletionOption:hover", StyleRules().background("$surface-lighten-1"));
    sheet.add_default("CompletionOption.completion-option-selected",
                      StyleRules().background("$primary").color("$background").bold());
    sheet.add_default("CompletionOption.completion-option-selected:hover", StyleRules().background("$primary-lighten-1"));
}

void CompletionOption::update(std::string label, std::string description) {
    // Same label and description: no repaint.
    if (label == label_ && description == description_) return;
    label_ = std::move(label);
    description_ = std::move(description);
    refresh(true);
}

void CompletionOption::set_selected(bool selected) {
    // Toggles the class only on a real change, so repeated selection updates cost nothing.
    if (selected == selected_) return;
    selected_ = selected;
    set_class(selected_, "completion-option-selected");
    refresh();
}

// Measures exactly what render draws: the label without a leading slash, plus a two-cell gap and
// the description. Example: "/help" with "Show help" gives 4 + 2 + 9 = 15.
int CompletionOption::content_width() {
    std::string_view label = label_;
    if (label.starts_with('/')) label.remove_prefix(1);
    size_t w = termui::cell_width(label);
    if (!description_.empty()) w += 2 + termui::cell_width(description_);
    return static_cast<int>(w);
}

void CompletionOption::render(termui::Canvas& canvas) {
    std::string_view label = label_;
    if (label.starts_with('/')) label.remove_prefix(1);
    termui::Style bold;
    bold.attrs = termui::kBold;
    // put returns the column after what it drew, so the gap and description follow the bold label.
    int x = canvas.put(0, 0, label, bold);
    if (description_.empty()) return;
    x = canvas.put(x, 0, "  ");
    termui::Style dim;
    dim.attrs = termui::kDim;
    canvas.put(x, 0, description_, dim);
}

// ---------------------------------------------------------------- popup

CompletionPopup::CompletionPopup(Props props) : ScrollView(std::move(props)) {
    // The popup never takes focus, so keys keep going to the text area; it stays hidden until
    // suggestions arrive.
    set_can_focus(false);
    set_visible(false);
    on<CompletionOption::Clicked>([this](CompletionOption::Clicked& c) {
        c.stop();
        // Hands the row's index on to ChatInput, which maps it back into suggestions_.
        post<OptionClicked>(c.index);
    });
}

void CompletionPopup::default_styles(termui::StyleSheet& sheet) const {
    ScrollView::default_styles(sheet);
    // Grows with its rows up to 12, then scrolls.
    sheet.add_default("CompletionPopup", StyleRules().height(termui::kAuto).max_height(termui::cells(12)));
}

// An empty list hides at once. Otherwise the request is stored and rebuilt after the next refresh;
// each request takes a new generation, so of two requests in one frame (generations 5 and 6)
// rebuild(5) returns early and only the last is built.
void CompletionPopup::update_suggestions(const std::vector<Suggestion>& suggestions, size_t selected_index) {
    if (suggestions.empty()) return hide();
    pending_ = suggestions;
    pending_selection_ = selected_index;
    const uint64_t generation = ++generation_;
    call_after_refresh([this, generation] { rebuild(generation); });
}

void CompletionPopup::rebuild(uint64_t generation) {
    if (generation != generation_) return;  // a newer request or a hide came in between
    // A request with nothing left to show hides instead of leaving stale rows.
    if (!pending_ || pending_->empty()) return hide();
    ++rebuilds_;
    const auto& wanted = *pending_;
    const size_t selection = pending_selection_;
    try {
        // Rows are reused in place, surplus rows removed from the back and missing ones mounted at
        // the end, so a row's position always equals the index it was built with and posts on
        // click.
        const size_t keep = std::min(options_.size(), wanted.size());
        for (size_t i = 0; i < keep; ++i) {
            options_[i]->update(wanted[i].first, wanted[i].second);
            options_[i]->set_selected(i == selection);
        }
        while (options_.size() > wanted.size()) {
            options_.back()->remove();
            options_.pop_back();
        }
        for (size_t i = options_.size(); i < wanted.size(); ++i)
            options_.push_back(mount(std::make_unique<CompletionOption>(wanted[i].first, wanted[i].second, i, i == selection)));
        selected_ = selection;
    } catch (const std::exception& e) {
        // On any failure the rows are dropped and the popup hidden without show, so the next
        // request starts from no rows; a failure while removing children is ignored.
        logger().warning(fmt::format("Failed to rebuild completion popup; hiding to recover ({})", e.what()));
        options_.clear();
        selected_.reset();
        try {
            remove_children();
        } catch (const std::exception&) {
        }
        set_visible(false);
        return;
    }
    show();
    // Keeps the selected row in view inside the 12-row limit.
    if (selection < options_.size()) scroll_to_widget(options_[selection]);
}

void CompletionPopup::update_selection(size_t selected_index) {
    // Recorded even when unchanged, so a rebuild still pending uses the newest selection.
    pending_selection_ = selected_index;
    if (selected_ == selected_index) return;
    // The old row is unselected only if it still exists; an index past the rows is recorded but
    // selects no row.
    if (selected_ && *selected_ < options_.size()) options_[*selected_]->set_selected(false);
    if (selected_index < options_.size()) {
        options_[selected_index]->set_selected(true);
        scroll_to_widget(options_[selected_index]);
    }
    selected_ = selected_index;
}

void CompletionPopup::hide() {
    // Bumping the generation makes any queued rebuild return early, so a late rebuild cannot
    // reopen the popup.
    pending_.reset();
    ++generation_;
    set_visible(false);
}

void CompletionPopup::show() { set_visible(true); }

// ---------------------------------------------------------------- text area

ChatTextArea::ChatTextArea(std::string_view placeholder, Props props) : TextArea({}, std::move(props)) {
    (void)placeholder;
    // These chords insert a newline ahead of other bindings; insert_newline keeps them in order
    // with a paste still being parsed.
    bind("shift+enter,alt+enter,ctrl+enter,ctrl+j", [this] { insert_newline(); },
         {.description = "New Line", .priority = true, .show = false});
}

// The loop's clock, or a default time point when no app is attached.
termui::TimePoint ChatTextArea::now() const { return app() ? app()->loop().now() : termui::TimePoint{}; }

double ChatTextArea::since(termui::TimePoint t) const {
    // Seconds elapsed as a double, compared against the burst and backslash gaps.
    return std::chrono::duration<double>(now() - t).count();
}

void ChatTextArea::post_changed(bool programmatic) {
    // While held, only the fact of a change and its programmatic flag (the last one wins) are
    // kept; the notice goes out once the hold ends.
    if (hold_ > 0) {
        changed_while_held_ = true;
        changed_programmatic_ = programmatic;
        return;
    }
    TextArea::post_changed(programmatic);
    // on_change_ is ChatInput::handle_text_change, so each notice drives the whole change
    // pipeline.
    if (on_change_) on_change_();
}

void ChatTextArea::replace_range(size_t start, size_t end, std::string_view text, std::optional<size_t> cursor_offset,
                                 bool programmatic) {
    {
        // The edit and the cursor move share one hold, so handle_text_change sees the text with
        // its final cursor, not the cursor left by replace.
        HoldChanges hold(hold_);
        replace(position_of(start), position_of(end), text, programmatic);
        if (cursor_offset) set_cursor_offset(*cursor_offset);
    }
    // Only the outermost call sends the deferred notice; a nested call leaves it pending for the
    // outer one.
    if (hold_ == 0 && changed_while_held_) {
        changed_while_held_ = false;
        post_changed(changed_programmatic_);
    }
}

void ChatTextArea::set_text_and_cursor(std::string_view text, std::optional<size_t> cursor_offset) {
    {
        // Same single notice as replace_range, for a whole new text.
        HoldChanges hold(hold_);
        set_text(text);
        if (cursor_offset) set_cursor_offset(*cursor_offset);
    }
    if (hold_ == 0 && changed_while_held_) {
        changed_while_held_ = false;
        post_changed(changed_programmatic_);
    }
}

void ChatTextArea::set_app_focus(bool on) {
    // A backslash typed before focus moved cannot pair with a later Enter.
    backslash_time_.reset();
    TextArea::set_app_focus(on);
    // When app focus comes back to a mounted area that lost widget focus, focus is taken after the
    // next refresh.
    if (on && is_attached() && !has_focus()) focus_after_refresh();
}

void ChatTextArea::insert_newline() {
    // While a parse runs the newline is queued as ctrl+j, which handle_key turns back into a
    // newline once the parsed text is in.
    if (parse_pending()) {
        held_.push_back(Held{termui::key_from_name("ctrl+j"), {}});
        return;
    }
    flush_burst();
    // flush_burst may have just started a parse of the burst, which must land before this newline.
    if (parse_pending()) {
        held_.push_back(Held{termui::key_from_name("ctrl+j"), {}});
        return;
    }
    backslash_time_.reset();
    insert("\n", false);
}

void ChatTextArea::clear_burst() {
    burst_.clear();
    // The timer is cancelled too, so an emptied burst is not flushed later.
    if (burst_timer_) cancel_timer(*burst_timer_);
    burst_timer_.reset();
}

void ChatTextArea::set_text_from_history(std::string_view text) {
    clear_burst();
    backslash_time_.reset();
    // The raised counter makes handle_text_change treat the coming change as a recall, not typing.
    ++skip_history_change_events;
    set_text_and_cursor(text);
}

void ChatTextArea::set_large_text_from_history(HistoryManager::Entry entry, size_t from) {
    clear_burst();
    backslash_time_.reset();
    // Raised before the worker starts, so keys and pastes queue until the prepared text is in
    // place.
    ++parsing_;
    run_worker(prepare_recalled(std::move(entry), from), "history-recall");
}

termui::Task<void> ChatTextArea::prepare_recalled(HistoryManager::Entry entry, size_t from) {
    // The width is read on the loop; the thread lambda holds its own Entry handle, so the text
    // stays alive while it is prepared.
    const int width = wrap_width();
    auto job = termui::to_thread(
        [entry, from, width] { return TextArea::prepare(std::string_view(*entry).substr(from), width); });
    Prepared text = co_await job;
    // Lowered before the swap, so release_held below may replay queued input.
    --parsing_;
    ++skip_history_change_events;
    // set_prepared hands back what the area held before, which is then freed on a thread.
    Prepared old = set_prepared(std::move(text));
    release_held();
    // What the area held may be another large entry.
    free_off_loop(std::move(old));
}

void ChatTextArea::free_off_loop(Prepared text) {
    run_worker(
        [](Prepared held) -> termui::Task<void> {
            // The coroutine owns the text and moves it into the thread lambda, where gone is
            // destroyed, so the deallocation never runs on the loop.
            auto job = termui::to_thread([held = std::move(held)]() mutable { Prepared gone = std::move(held); });
            co_await job;
        }(std::move(text)),
        "free-text");
}

void ChatTextArea::clear_text() {
    in_history = false;
    clear_burst();
    backslash_time_.reset();
    ++skip_history_change_events;
    // A small text is emptied in place with the cursor at 0; in both cases the counter keeps the
    // emptying out of the typing path.
    if (text_size() <= RECALL_ON_WORKER_BYTES) return set_text_and_cursor("", 0);
    // A text of megabytes is freed off the loop.
    free_off_loop(set_prepared(Prepared{}));
}

void ChatTextArea::schedule_flush() {
    // Each burst character restarts the timer, so the flush comes once no character arrives for
    // PASTE_BURST_FLUSH_DELAY_SECONDS.
    if (burst_timer_) cancel_timer(*burst_timer_);
    burst_timer_ = set_timer(PASTE_BURST_FLUSH_DELAY_SECONDS, [this] {
        burst_timer_.reset();
        flush_burst();
    });
}

void ChatTextArea::flush_burst() {
    if (burst_.empty()) return;
    // Moved out before clear_burst, which would otherwise empty it.
    std::string text = std::move(burst_);
    clear_burst();
    ++parsing_;
    // from_paste false: a burst that names no paths is inserted as typed text, not passed to the
    // base paste handler.
    run_worker(parse_payload(std::move(text), false), "paste-parse");
}

termui::Task<void> ChatTextArea::parse_payload(std::string text, bool from_paste) {
    // A named awaitable outside any try block: the compiler destroys a
    // temporary awaited there twice.
    auto job = termui::to_thread([text] { return pasted_paths(text); });
    std::vector<std::string> paths = co_await job;
    // Lowered before delivery, so the insert's own change and the replayed input are not held
    // again.
    --parsing_;
    // PastedPaths goes to ChatInput::insert_paths, which may turn media paths into placeholders.
    if (!paths.empty()) deliver<PastedPaths>(std::move(text), std::move(paths));
    else if (from_paste) TextArea::handle_paste(text);
    else insert(text, false);
    release_held();
}

void ChatTextArea::release_held() {
    // Replays queued keys and pastes in arrival order; it stops as soon as a replayed paste starts
    // a new parse, leaving the rest for that parse's end, and stops without an app.
    while (!held_.empty() && !parse_pending() && app()) {
        Held held = std::move(held_.front());
        held_.pop_front();
        if (held.key) app()->dispatch(*held.key);
        else handle_paste(held.paste);
    }
}

bool ChatTextArea::handle_paste(const std::string& text) {
    backslash_time_.reset();
    // A burst still buffered is flushed first so its text precedes this paste.
    if (!parse_pending()) flush_burst();
    if (parse_pending()) {
        // After what is being parsed, in order.
        held_.push_back(Held{std::nullopt, text});
        // Always reports the paste as consumed, whether queued or parsing.
        return true;
    }
    ++parsing_;
    run_worker(parse_payload(text, true), "paste-parse");
    return true;
}

bool ChatTextArea::on_key(const Key& key) {
    // Every key waits while a parse is pending; the queue keeps its order behind the parsed text.
    if (parse_pending()) {
        // A paste or burst is being parsed: its text goes in first.
        held_.push_back(Held{key, {}});
        return true;
    }
    return handle_key(key);
}

bool ChatTextArea::delete_placeholder(bool backspace) {
    // An empty text or a selection leaves the key to its normal handling.
    if (empty() || has_selection()) return false;
    // Only a placeholder next to the cursor can be hit: the text around it
    // is searched, however long the whole text is.
    const size_t at = cursor_offset();
    // The window spans PLACEHOLDER_REACH bytes each side of the cursor; cur is the cursor's offset
    // inside it.
    const size_t base = at > PLACEHOLDER_REACH ? at - PLACEHOLDER_REACH : 0;
    const std::string t = text_range(base, at + PLACEHOLDER_REACH);
    const size_t cur = at - base;
    auto all = find_media_placeholders(t);
    // A placeholder cut by the window's start is no placeholder there.
    std::erase_if(all, [&](const MediaPlaceholder& ph) { return base > 0 && ph.start == 0; });
    // Image placeholders are checked before video ones.
    for (MediaKind kind : {MediaKind::image, MediaKind::video}) {
        for (const auto& ph : all) {
            if (ph.kind != kind) continue;
            size_t from = 0, to = 0;
            // Backspace removes a placeholder when the cursor is inside or at its end, or one past
            // its end when a blank follows it; then the blank goes too. Example: placeholder
            // 4..14, cursor 15, t[14] a space: bytes 4..15 are removed.
            if (backspace) {
                if (ph.start < cur && cur <= ph.end) {
                    from = ph.start, to = ph.end;
                } else if (cur == ph.end + 1 && ph.end < t.size() && is_blank(t[ph.end])) {
                    from = ph.start, to = ph.end + 1;
                } else {
                    continue;
                }
            } else if (ph.start <= cur && cur < ph.end) {
                from = ph.start, to = ph.end;
            } else {
                continue;
            }
            // Offsets go back to whole-text terms by adding base; the cursor lands where the
            // placeholder began.
            replace_range(base + from, base + to, "", base + from, false);
            return true;
        }
    }
    return false;
}

bool ChatTextArea::handle_key(const Key& key) {
    const std::string& n = key.name;
    // Printable means a character with no ctrl, alt or super, so chords never join a burst.
    const bool printable = key.is_printable() && !(key.modifiers & (termui::kCtrl | termui::kAlt | termui::kSuper));
    const termui::TimePoint t = now();

    // A burst in progress takes what arrives at machine speed.
    if (!burst_.empty()) {
        // Enter joins a running burst as a newline, and a printable key joins it if it came within
        // PASTE_BURST_CHAR_GAP_SECONDS; any other key ends the burst, and its parse may queue that
        // key.
        if (n == "enter" || (printable && since(burst_last_) <= PASTE_BURST_CHAR_GAP_SECONDS)) {
            if (printable) post<Typing>();
            burst_ += printable ? key.character : "\n";
            burst_last_ = t;
            schedule_flush();
            return true;
        }
        flush_burst();
        if (parse_pending()) {
            held_.push_back(Held{key, {}});
            return true;
        }
    }

    // Every key consumes the backslash time, so only the key right after a backslash can pair with
    // it.
    const auto backslash = backslash_time_;
    backslash_time_.reset();
    if (n == "backslash" && key.character == "\\") backslash_time_ = t;

    // A space that carries no character is still inserted as one.
    if (n == "space" && key.character.empty()) {
        post<Typing>();
        insert(" ", false);
        return true;
    }
    if (printable || n == "backspace") post<Typing>();

    // A burst starts only on an empty area with the cursor at the origin and no selection, and
    // only with a character from PASTE_BURST_START_CHARS; the character is buffered, not inserted,
    // until the flush.
    if (printable && key.character.size() == 1 && PASTE_BURST_START_CHARS.find(key.character[0]) != std::string_view::npos &&
        empty() && !has_selection() && cursor() == termui::TextPosition{}) {
        burst_ = key.character;
        burst_last_ = t;
        schedule_flush();
        return true;
    }

    // Enter within BACKSLASH_ENTER_GAP_SECONDS of a backslash, and with no completion shown, turns
    // the backslash into a newline.
    if (n == "enter" && !completion_active && backslash && since(*backslash) <= BACKSLASH_ENTER_GAP_SECONDS) {
        const termui::TextPosition c = cursor();
        const size_t off = cursor_offset();
        // Backslash just before the cursor: "ab\" with the cursor at offset 3 replaces bytes 2..3
        // with a newline, giving "ab" and a new line.
        if (c.column > 0 && lines()[c.row][c.column - 1] == '\\') {
            replace_range(off - 1, off, "\n", std::nullopt, false);
            return true;
        }
        // Cursor at a line start after a line ending in a backslash: that backslash and the
        // newline before the cursor (2 bytes) become one newline.
        if (c.column == 0 && c.row > 0 && lines()[c.row - 1].ends_with('\\')) {
            replace_range(off - 2, off, "\n", std::nullopt, false);
            return true;
        }
    }

    // The newline chords, when they reach here rather than through the binding.
    if (n == "shift+enter" || n == "alt+enter" || n == "ctrl+enter" || n == "ctrl+j") {
        insert("\n", false);
        return true;
    }
    if ((n == "backspace" || n == "delete") && delete_placeholder(n == "backspace")) return true;

    // With suggestions shown, these keys are left unhandled for the completion keys rather than
    // moving the cursor or submitting.
    if (completion_active && (n == "up" || n == "down" || n == "tab" || n == "enter")) return false;

    if (n == "enter") {
        // A large text is taken whole and delivered as lines, to be joined and stripped on a
        // worker; this needs deliver_ to be set.
        if (deliver_ && text_size() > RECALL_ON_WORKER_BYTES) {
            deliver<SubmittedLines>(take_text());
            return true;
        }
        std::string value = text();
        strip_in_place(value);
        // A blank text submits nothing, yet Enter is still consumed.
        if (!value.empty()) deliver<Submitted>(std::move(value));
        return true;
    }
    if (n == "up" || n == "down") {
        const termui::TextPosition c = cursor();
        const bool at_start = c == termui::TextPosition{};
        const bool at_end = c == end_position();
        // Up goes back in history from the origin, or from the end once walking; Down goes forward
        // from the end, or from the origin once walking. Elsewhere the keys move the cursor.
        if (n == "up" && (at_start || (in_history && at_end))) {
            // Once walking, the history ignores the text: not copied.
            deliver<HistoryPrevious>(in_history ? std::string() : text());
            return true;
        }
        if (n == "down" && (at_end || (in_history && at_start))) {
            deliver<HistoryNext>();
            return true;
        }
    }
    // Nothing to delete: the input may leave its mode.
    if (n == "backspace" && !has_selection() && cursor() == termui::TextPosition{}) return false;
    return TextArea::on_key(key);
}

// ---------------------------------------------------------------- input

// The controllers' view: their positions count the mode prefix.
class ChatInput::ViewAdapter : public CompletionView {
public:
    // Holds a reference: the adapter must not outlive its ChatInput.
    explicit ViewAdapter(ChatInput& input) : input_(input) {}
    void render_completion_suggestions(const std::vector<Suggestion>& suggestions, size_t selected_index) override {
        input_.render_completion_suggestions(suggestions, selected_index);
    }
    void clear_completion_suggestions() override { input_.clear_completion_suggestions(); }
    void replace_completion_range(size_t start, size_t end, const std::string& replacement) override {
        // The controllers speak in positions that include the mode prefix; they are turned back
        // into text offsets first.
        input_.replace_completion_range(to_text(start), to_text(end), replacement);
    }

private:
    // Positions inside the prefix map to the window's start; others shift by the window's start
    // minus the prefix and are clamped to the text length. Example: prefix of 1 byte, window start
    // 0, position 5 gives offset 4.
    size_t to_text(size_t position) const {
        const size_t prefix = input_.completion_prefix_len_;
        const size_t start = input_.completion_window_start_;
        const size_t length = input_.text_area_->text_size();
        return position < prefix ? start : std::min(position - prefix + start, length);
    }
    ChatInput& input_;
};

ChatInput::ChatInput(std::optional<std::string> cwd, std::optional<std::string> history_file,
                     MediaTracker* image_tracker, Props props)
    : Vertical(std::move(props)), tracker_(image_tracker) {
    std::error_code ec;
    // An empty or absent cwd falls back to the process's directory; the error code keeps a failure
    // from throwing.
    cwd_ = cwd && !cwd->empty() ? *cwd : fs::current_path(ec).string();
    // The file is read once the first frame is drawn (on_mount), off the loop.
    history_ = std::make_unique<HistoryManager>(history_file ? *history_file : default_history_path(), 100,
                                                HistoryManager::Load::Later);
    // The prompt and the text area share one row; the popup is mounted below it.
    auto* row = mount(std::make_unique<termui::Horizontal>(Props{.id = "input-row"}));
    prompt_ = row->mount(std::make_unique<termui::Static>(">", Props{.id = "prompt"}));
    text_area_ = row->mount(std::make_unique<ChatTextArea>(std::string_view{}, Props{.id = "chat-input"}));
    popup_ = mount(std::make_unique<CompletionPopup>(Props{.id = "completion-popup"}));
    text_area_->set_change_handler([this] { handle_text_change(); });

    // The area's Typing notice is re-posted as ChatInput's own.
    on<ChatTextArea::Typing>([this](ChatTextArea::Typing& m) {
        m.stop();
        post<Typing>();
    });
    // Messages the area delivers are routed by their type.
    text_area_->set_message_handler([this](termui::Message& m) {
        if (auto* s = dynamic_cast<ChatTextArea::Submitted*>(&m)) {
            submit(std::move(s->value));
        } else if (auto* p = dynamic_cast<ChatTextArea::HistoryPrevious*>(&m)) {
            HistoryManager::Entry entry = history_->get_previous(p->current_text, p->current_text);
            // Up before the file was read: done again once it is, unless
            // the text changed meanwhile.
            if (!entry && history_->loading()) recall_when_loaded_ = true;
            // A null entry still reaches recall, which then updates only the history flag.
            recall(std::move(entry));
        } else if (auto* l = dynamic_cast<ChatTextArea::SubmittedLines*>(&m)) {
            submit_lines(std::move(l->lines));
        } else if (dynamic_cast<ChatTextArea::HistoryNext*>(&m)) {
            recall(history_->get_next());
        } else if (auto* d = dynamic_cast<ChatTextArea::PastedPaths*>(&m)) {
            insert_paths(d->raw_text, d->paths);
        }
    });
    on<CompletionPopup::OptionClicked>([this](CompletionPopup::OptionClicked& m) {
        m.stop();
        // A stale index, from a list replaced since the row was drawn, is ignored.
        if (m.index >= suggestions_.size()) return;
        const std::string label = suggestions_[m.index].first;
        if (label.starts_with('/')) {
            if (!view_) {
                logger().warning(
                    "Slash completion clicked but _completion_view is not initialized; this indicates a widget "
                    "lifecycle issue.");
                return;
            }
            // A slash label replaces from the text's start to the cursor, in controller positions
            // that count the prefix.
            view_->replace_completion_range(0, completion_cursor(), label);
        } else if (label.starts_with('@')) {
            const std::string text = value();
            const size_t cur = std::min(text_area_->cursor_offset(), text.size());
            // An "@" label replaces from the last "@" before the cursor, in plain text offsets.
            // Example: "see @sr" with the cursor at 7 finds "@" at 4 and replaces 4..7.
            const size_t at = text.rfind('@', cur == 0 ? std::string::npos : cur - 1);
            if (cur == 0 || at == std::string::npos) return;
            replace_completion_range(at, cur, label);
        }
        // The completion state is reset and focus returned to the text area after the click.
        reset_completion();
        text_area_->focus();
    });
}

ChatInput::~ChatInput() = default;

void ChatInput::default_styles(termui::StyleSheet& sheet) const {
    Vertical::default_styles(sheet);
    // The box grows with its text between 3 and 25 rows; mode classes recolor its border and the
    // prompt.
    sheet.add_default("ChatInput", StyleRules()
                                       .height(termui::kAuto)
                                       .min_height(termui::cells(3))
                                       .max_height(termui::cells(25))
                                       .background("$surface")
                                       .border(termui::BorderKind::Solid, "$primary"));
    sheet.add_default("ChatInput.mode-shell", StyleRules().border(termui::BorderKind::Solid, "$mode-bash"));
    sheet.add_default("ChatInput.mode-command", StyleRules().border(termui::BorderKind::Solid, "$mode-command"));
    sheet.add_default("ChatInput #input-row", StyleRules().height(termui::kAuto));
    sheet.add_default("ChatInput #prompt", StyleRules().width(termui::cells(3)).bold().color("$primary"));
    sheet.add_default("ChatInput.mode-shell #prompt", StyleRules().color("$mode-bash"));
    sheet.add_default("ChatInput.mode-command #prompt", StyleRules().color("$mode-command"));
    // The text area takes the row's remaining width and scrolls beyond 8 rows.
    sheet.add_default("ChatInput #chat-input", StyleRules()
                                                   .width(termui::fr(1))
                                                   .height(termui::kAuto)
                                                   .min_height(termui::cells(1))
                                                   .max_height(termui::cells(8))
                                                   .background("transparent"));
}

void ChatInput::on_mount() {
    if (is_ascii_mode()) set_styles(StyleRules().border(termui::BorderKind::Ascii, "$primary"));
    // The controllers need the adapter, so they are built here in mount order: adapter, then
    // controllers, then the manager, which tries slash commands before files.
    view_ = std::make_unique<ViewAdapter>(*this);
    files_ = std::make_shared<FuzzyFileController>(view_.get(), cwd_);
    slash_ = std::make_unique<SlashCommandController>(SLASH_COMMANDS, view_.get());
    manager_ = std::make_unique<MultiCompletionManager>(
        std::vector<CompletionController*>{slash_.get(), files_.get()});
    run_worker(
        [](std::shared_ptr<FuzzyFileController> files) -> termui::Task<void> {
            auto job = termui::to_thread([files] { files->warm_cache(); });  // never throws
            co_await job;
        }(files_),
        "file-cache");
    run_worker(load_history(), "history-load");
    text_area_->focus();
}

termui::Task<void> ChatInput::load_history() {
    // After the first frame, and on the history's own thread: however large
    // the file, the start does not wait for it.
    auto drawn = termui::after_refresh();
    co_await drawn;
    termui::OnceFuture<void> ready;
    // The callback resolves the future on the history's thread; finish_loading then runs back on
    // the loop.
    history_->start_loading([ready]() mutable { ready.resolve(); });
    co_await ready;
    history_->finish_loading();
    // An Up pressed meanwhile, the text unchanged since.
    if (recall_when_loaded_) {
        recall_when_loaded_ = false;
        const std::string current = text_area_->text();
        recall(history_->get_previous(current, current));
    }
}

void ChatInput::remember(HistoryManager::Added added) {
    // Only the first memory-only entry in this input's life produces a warning.
    if (added != HistoryManager::Added::MemoryOnly || told_memory_only_) return;
    told_memory_only_ = true;
    warn(fmt::format("Prompts over {} KiB are not saved in the input history file; Up recalls them in this session "
                     "only.",
                     HistoryManager::MAX_FILE_ENTRY_BYTES / 1024));
}

void ChatInput::on_unmount() {
    // A listing still running on a worker thread ends with the input.
    if (files_) files_->cancel();
}

void ChatInput::set_mode(const std::string& mode) {
    // The same mode again posts nothing.
    if (mode == mode_) return;
    mode_ = mode;
    post<ModeChanged>(mode_);
    // ModeChanged goes out at once; the border, prompt and classes change after the refresh.
    call_after_refresh([this] { apply_mode_display(); });
}

void ChatInput::apply_mode_display() {
    // Both mode classes are dropped first, so only the current mode's class can remain.
    remove_class("mode-shell mode-command");
    auto glyph = MODE_DISPLAY_GLYPHS.find(mode_);
    if (glyph != MODE_DISPLAY_GLYPHS.end()) {
        add_class("mode-" + mode_);
        prompt_->update(glyph->second);
        return;
    }
    // A mode without a glyph gets the plain prompt and no mode class; only a mode other than
    // normal is logged.
    if (mode_ != "normal") logger().warning(fmt::format("No display glyph for mode '{}'; falling back to '>'", mode_));
    prompt_->update(">");
}

void ChatInput::update_slash_commands(std::vector<CompletionEntry> commands) {
    // Before mount there is no controller, and the commands are dropped with a warning.
    if (!slash_) {
        logger().warning("Cannot update slash commands: controller not initialized (widget not yet mounted)");
        return;
    }
    slash_->update_commands(std::move(commands));
}

void ChatInput::focus_input() { text_area_->focus(); }

std::string ChatInput::value() const { return text_area_->text(); }

bool ChatInput::holds_text() const {
    // Checks line by line, so a large text is never joined into a copy to answer this.
    for (const std::string& line : text_area_->lines())
        if (!unicode_lstrip(line).empty()) return true;
    return false;
}

void ChatInput::set_value(std::string_view text) { text_area_->set_text_and_cursor(text); }

void ChatInput::set_cursor_active(bool active) { text_area_->set_app_focus(active); }

void ChatInput::set_disabled(bool disabled) {
    // Disabling also blurs the area and resets completion; enabling only lets the area take focus
    // again.
    text_area_->set_can_focus(!disabled);
    if (disabled) {
        text_area_->blur();
        reset_completion();
    }
}

bool ChatInput::exit_mode() {
    // Reports whether a mode was left, so a caller can fall back to another Escape action.
    if (mode_ == "normal") return false;
    set_mode("normal");
    reset_completion();
    clear_completion_suggestions();
    return true;
}

bool ChatInput::dismiss_completion() {
    // Reports false when nothing was shown, leaving the key to others.
    if (suggestions_.empty()) return false;
    reset_completion();
    clear_completion_suggestions();
    return true;
}

void ChatInput::reset_completion() {
    // Safe to call before mount: without a manager it does nothing.
    if (manager_) manager_->reset();
}

// Small texts are passed whole; larger ones as a window of COMPLETION_WINDOW bytes each side of
// the cursor. The cursor comes back relative to the window, plus the prefix length. Example: a
// one-byte prefix and text "ls" with the cursor at 2 gives the prefix plus "ls" and cursor 3.
ChatInput::CompletionInput ChatInput::completion_input() {
    auto prefix = MODE_PREFIXES.find(mode_);
    const std::string p = prefix == MODE_PREFIXES.end() ? std::string() : prefix->second;
    const size_t size = text_area_->text_size();
    const size_t cursor = std::min(text_area_->cursor_offset(), size);
    size_t from = 0;
    std::string text;
    if (size <= LARGE_TEXT_BYTES) {
        text = value();
    } else {
        from = cursor > COMPLETION_WINDOW ? cursor - COMPLETION_WINDOW : 0;
        text = text_area_->text_range(from, std::min(size, cursor + COMPLETION_WINDOW));
        // From a character's start.
        size_t skip = 0;
        while (from > 0 && skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
        text.erase(0, skip);
        from += skip;
    }
    completion_window_start_ = from;
    // Only a window from the text's start carries the mode's prefix.
    completion_prefix_len_ = from == 0 ? p.size() : 0;
    if (from == 0) text.insert(0, p);
    return {std::move(text), cursor - from + completion_prefix_len_};
}

bool ChatInput::is_dropped_path_payload(const std::string& text) const {
    // A text above LARGE_TEXT_BYTES is never taken for a dropped path.
    if (text.size() > LARGE_TEXT_BYTES) return false;
    if (text.size() >= 2 && parse_pasted_path_payload(text, true)) return true;
    // In command mode the slash taken as the mode prefix is put back, since the text may have been
    // an absolute path.
    return mode_ == "command" && parse_pasted_path_payload(with_root_slash(text), true).has_value();
}

void ChatInput::warn(const std::string& message) {
    // Shown to the user for five seconds when an app exists, otherwise only logged.
    if (app()) app()->notify(message, termui::Severity::Warning, 5.0);
    else logger().warning(message);
}

ChatInput::PathReplacement ChatInput::build_path_replacement(const std::string& raw,
                                                             const std::vector<std::string>& paths,
                                                             bool trailing_space) {
    // Without a tracker nothing can be attached, so the text stays as given.
    if (!tracker_) return {raw, false};
    std::vector<std::string> parts;
    bool attached = false;
    for (const auto& path : paths) {
        // Each path that yields media becomes the tracker's placeholder; any other path stays as
        // written.
        if (auto media = get_media_from_path(path)) {
            parts.push_back(tracker_->add_media(std::move(*media)));
            attached = true;
            continue;
        }
        const std::string ext = lower_suffix(path);
        const bool video = listed(VIDEO_EXTENSIONS, ext);
        // A path that looks like an image or video but did not attach explains why: over
        // MAX_MEDIA_BYTES, or any other failure, including a failed stat.
        if (video || listed(IMAGE_EXTENSIONS, ext)) {
            const std::string label = video ? "Video" : "Image";
            const std::string name = fs::path(path).filename().string();
            struct stat st{};
            if (::stat(path.c_str(), &st) == 0 && st.st_size > MAX_MEDIA_BYTES) {
                warn(fmt::format("{} too large: {} ({} MB, max {} MB)", label, name, st.st_size / 1048576,
                                 MAX_MEDIA_BYTES / 1048576));
            } else {
                warn(fmt::format("Could not attach {}: {}", video ? "video" : "image", name));
            }
        }
        parts.push_back(path);
    }
    // With nothing attached the original text returns unchanged, not a rejoined one.
    if (!attached) return {raw, false};
    // The parts are joined as the payload was: one per line if it had newlines, else by spaces
    // with an optional trailing space. Example: "/a.png /b.txt" with a attached gives the
    // placeholder, a space, "/b.txt" and, if asked, a trailing space.
    const bool lines = raw.find('\n') != std::string::npos;
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += lines ? "\n" : " ";
        out += parts[i];
    }
    if (trailing_space && !lines) out += " ";
    return {out, true};
}

bool ChatInput::try_inline_path_replacement(const std::string& text) {
    if (!tracker_ || text.empty() || text.size() > LARGE_TEXT_BYTES) return false;
    auto parsed = parse_pasted_path_payload(text);
    // Only a payload made wholly of paths (no token_end) is replaced here.
    if (!parsed || parsed->token_end || parsed->paths.empty()) return false;
    PathReplacement r = build_path_replacement(text, parsed->paths, true);
    if (!r.attached || r.text == text) return false;
    // The replacement's own change must not be tried again; handle_text_change clears the flag on
    // that change.
    applying_inline_path_replacement_ = true;
    text_area_->set_text_and_cursor(r.text);
    return true;
}

// Removes the first character, the one-byte mode prefix, keeping the cursor on the same character.
void ChatInput::strip_prefix() {
    if (stripping_prefix_)
        logger().warning(
            "Previous _stripping_prefix guard was never cleared; resetting. This may indicate a missed text-change "
            "event.");
    // Marks the removal's change so mode detection does not run on it; the removal calls
    // handle_text_change again before returning.
    stripping_prefix_ = true;
    size_t cursor = text_area_->cursor_offset();
    if (cursor > 0) --cursor;  // the removed character stood before it
    text_area_->replace_range(0, 1, "", cursor);
}

void ChatInput::handle_text_change() {
    // An Up pressed before the history was read is not done over a changed text.
    recall_when_loaded_ = false;
    // A large text is not copied for each keystroke: the checks that need
    // the whole of it cannot apply to it (see LARGE_TEXT_BYTES).
    const bool large = text_area_->text_size() > LARGE_TEXT_BYTES;
    const std::string text = large ? std::string() : value();
    // 1. The attachments follow the placeholders still in the text.
    if (tracker_) {
        // After a submit one sync is skipped, so the cleared text does not drop the attachments of
        // what was just submitted.
        if (skip_media_sync_events_ > 0) {
            --skip_media_sync_events_;
        } else {
            if (skip_media_sync_events_ < 0) {
                logger().warning(fmt::format("_skip_media_sync_events is negative ({}); resetting to 0", skip_media_sync_events_));
                skip_media_sync_events_ = 0;
            }
            // Numbering starts again at 1 once nothing is attached.
            const bool attached = tracker_->next_image_id() > 1 || tracker_->next_video_id() > 1;
            if (!large) tracker_->sync_to_text(text);
            else if (attached) tracker_->sync_to_text(value());
        }
    }
    // 2. History recall and clearing are not typing.
    int& skip = text_area_->skip_history_change_events;
    // Recalls and clears raised this counter: the change resets completion and skips the steps
    // meant for typing.
    if (skip > 0) {
        --skip;
        reset_completion();
        text_area_->scroll_cursor_visible();
        return;
    }
    if (skip < 0) {
        logger().warning(fmt::format("_skip_history_change_events is negative ({}); resetting to 0", skip));
        skip = 0;
    }
    // 3. A dropped path typed into the text.
    if (applying_inline_path_replacement_) applying_inline_path_replacement_ = false;
    else if (try_inline_path_replacement(text)) return;  // its own change did the rest
    // 4.
    const bool payload = is_dropped_path_payload(text);
    // 5. Mode detection.
    if (stripping_prefix_) {
        stripping_prefix_ = false;
    } else if (const std::string& first_line = text_area_->lines().front(); !first_line.empty()) {
        auto mode = PREFIX_TO_MODE.find(first_line.substr(0, 1));
        if (mode != PREFIX_TO_MODE.end()) {
            if (first_line[0] == '/' && payload) {
                set_mode("normal");
            } else {
                set_mode(mode->second);
                // The mode is set before the prefix goes, so the removal's change already runs
                // completion in the new mode.
                strip_prefix();
                return;  // the removal's own change did the rest
            }
        }
    }
    // 6. Completion.
    if (payload) reset_completion();
    else if (manager_) {
        CompletionInput in = completion_input();
        manager_->on_text_changed(in.text, in.cursor);
    }
    // 7.
    text_area_->scroll_cursor_visible();
}

void ChatInput::render_completion_suggestions(const std::vector<Suggestion>& suggestions, size_t selected_index) {
    // The same non-empty list only moves the selection, so the popup rows are not rebuilt.
    if (suggestions == suggestions_ && !suggestions.empty()) {
        selected_index_ = selected_index;
        popup_->update_selection(selected_index);
    } else {
        suggestions_ = suggestions;
        selected_index_ = selected_index;
        popup_->update_suggestions(suggestions_, selected_index);
    }
    // Makes the text area leave Up, Down, Tab and Enter to completion while suggestions show.
    text_area_->completion_active = !suggestions.empty();
}

void ChatInput::clear_completion_suggestions() {
    suggestions_.clear();
    selected_index_ = 0;
    popup_->hide();
    text_area_->completion_active = false;
}

void ChatInput::replace_completion_range(size_t start, size_t end, const std::string& replacement) {
    const std::string text = value();
    // Bounds are clamped so that start is at most end, and end at most the text length.
    start = std::min(start, text.size());
    end = std::clamp(end, start, text.size());
    std::string insertion = replacement;
    // A space follows the insertion unless the replacement ends in "/" or a space already follows.
    // Example: "/he" with 0..3 replaced by "/help" gives "/help " with the cursor at 6.
    if (!replacement.ends_with('/') && !std::string_view(text).substr(end).starts_with(' ')) insertion += ' ';
    text_area_->set_text_and_cursor(text.substr(0, start) + insertion + text.substr(end), start + insertion.size());
}

bool ChatInput::on_key(const Key& key) {
    // Backspace at the very start of a text in a mode leaves the mode instead of deleting;
    // completion resets after the refresh.
    if (key.name == "backspace" && mode_ != "normal" && text_area_->cursor_offset() == 0 &&
        !text_area_->has_selection()) {
        set_mode("normal");
        call_after_refresh([this] { reset_completion(); });
        return true;
    }
    if (!manager_) return false;
    CompletionInput in = completion_input();
    // The manager sees the key with the same prefixed window as text changes.
    switch (manager_->on_key(key.name, in.text, in.cursor)) {
        case CompletionResult::HANDLED:
            return true;
        case CompletionResult::SUBMIT:
            submit(stripped(value()));
            return true;
        case CompletionResult::IGNORED:
            break;
    }
    // Enter the manager ignored submits the stripped text.
    if (key.name == "enter") {
        submit(stripped(value()));
        return true;
    }
    return false;
}

void ChatInput::submit_value() {
    // A large draft goes to a worker, as Enter in the box sends it.
    if (text_area_->text_size() > ChatTextArea::RECALL_ON_WORKER_BYTES) {
        termui::Key enter;
        enter.name = "enter";
        text_area_->handle_key(enter);
        return;
    }
    submit(stripped(value()));
}

void ChatInput::submit(std::string text) {
    // Blank text submits nothing and leaves the input as it is.
    if (text.empty()) return;
    reset_completion();

    // Dropped paths become placeholders; in command mode the slash may have
    // belonged to an absolute path.
    auto restored = [&](auto parse) -> bool {
        if (mode_ != "command") return false;
        std::string candidate = with_root_slash(text);
        if (!parse(candidate)) return false;
        set_mode("normal");
        text = std::move(candidate);
        return true;
    };
    // Replaces the first end bytes with the placeholder of the one path there and keeps the rest
    // after one space; an unattached path leaves the text as it was.
    auto leading_path = [&](const std::string& path, size_t end) {
        PathReplacement r = build_path_replacement(text.substr(0, end), {path}, false);
        if (!r.attached) return;
        std::string rest(unicode_lstrip(std::string_view(text).substr(end)));
        std::string placeholder = stripped(r.text);
        text = rest.empty() ? placeholder : placeholder + " " + rest;
    };
    // A large text names no dropped files (see LARGE_TEXT_BYTES).
    std::optional<ParsedPastedPathPayload> parsed;
    if (text.size() <= LARGE_TEXT_BYTES) parsed = parse_pasted_path_payload(text, true);
    if (!parsed && text.size() <= LARGE_TEXT_BYTES) restored([&](const std::string& candidate) { return (parsed = parse_pasted_path_payload(candidate, true)).has_value(); });
    // A payload made wholly of paths becomes placeholders; if nothing attached, a single leading
    // path is still tried.
    if (parsed && !parsed->token_end) {
        PathReplacement r = build_path_replacement(text, parsed->paths, false);
        if (r.attached) {
            text = stripped(r.text);
        } else {
            auto lead = extract_leading_pasted_file_path(text);
            if (!lead) restored([&](const std::string& candidate) { return (lead = extract_leading_pasted_file_path(candidate)).has_value(); });
            if (lead) leading_path(lead->first, lead->second);
        }
    } else if (parsed && !parsed->paths.empty()) {
        // A payload where paths stop before the end: only its first path is replaced.
        leading_path(parsed->paths.front(), *parsed->token_end);
    }

    auto prefix = MODE_PREFIXES.find(mode_);
    // The mode's prefix is restored unless already present, so history keeps it and a recall can
    // bring the mode back.
    if (prefix != MODE_PREFIXES.end() && !text.starts_with(prefix->second)) text.insert(0, prefix->second);
    remember(history_->add(text));
    post_submitted(std::move(text));
}

void ChatInput::post_submitted(std::string text) {
    // Posted before the input is cleared, with the mode still set.
    post<Submitted>(std::move(text), mode_);
    // The application still needs the attachments of what was submitted.
    ++skip_media_sync_events_;
    text_area_->clear_text();
    set_mode("normal");
}

void ChatInput::submit_lines(termui::TextArea::Prepared lines) {
    reset_completion();
    // Keys wait for the text, as for a paste. A text this large names no
    // dropped files (see LARGE_TEXT_BYTES): only the mode's prefix is added.
    ++text_area_->parsing_;
    auto prefix = MODE_PREFIXES.find(mode_);
    run_worker(finish_submit_lines(std::move(lines), prefix != MODE_PREFIXES.end() ? prefix->second : std::string()),
               "submit");
}

termui::Task<void> ChatInput::finish_submit_lines(termui::TextArea::Prepared lines, std::string prefix) {
    // Shared so the thread only reads the lines while the loop keeps them to give back if the text
    // is blank.
    auto taken = std::make_shared<termui::TextArea::Prepared>(std::move(lines));
    struct Joined {
        std::string text;
        HistoryManager::Entry entry;  // the history's own copy
    };
    auto job = termui::to_thread([taken, prefix] {
        // Joining, stripping, prefixing and the history copy all run on the thread, so a text of
        // megabytes never stops the loop.
        Joined j{termui::TextArea::join_lines(taken->lines), nullptr};
        strip_in_place(j.text);
        if (!j.text.empty() && !prefix.empty() && !j.text.starts_with(prefix)) j.text.insert(0, prefix);
        if (!j.text.empty()) j.entry = std::make_shared<const std::string>(j.text);
        return j;
    });
    Joined j = co_await job;
    --text_area_->parsing_;
    if (j.text.empty()) {
        // Blank: nothing is submitted, and the text comes back.
        text_area_->set_prepared(std::move(*taken));
    } else {
        remember(history_->add(std::move(j.entry)));
        post_submitted(std::move(j.text));  // the input's emptying: already empty, its change notice
        // The lines are freed on a thread once submitted.
        text_area_->free_off_loop(std::move(*taken));
    }
    // Input queued during the join replays now.
    text_area_->release_held();
}

void ChatInput::recall(HistoryManager::Entry entry) {
    if (entry) {
        // An entry may be megabytes: read in place, never copied here.
        std::string mode = "normal";
        std::string_view text = *entry;
        if (!text.empty()) {
            // A first character that is a mode prefix selects that mode and is skipped in the
            // view.
            auto m = PREFIX_TO_MODE.find(std::string(text.substr(0, 1)));
            if (m != PREFIX_TO_MODE.end()) {
                mode = m->second;
                text.remove_prefix(1);
            }
        }
        set_mode(mode);
        // from counts the skipped prefix bytes: 1 for a prefixed entry, 0 otherwise.
        const size_t from = entry->size() - text.size();
        if (text.size() > ChatTextArea::RECALL_ON_WORKER_BYTES) text_area_->set_large_text_from_history(std::move(entry), from);
        else text_area_->set_text_from_history(text);
    }
    // Updated for a null entry too, so the area knows when the walk has ended.
    text_area_->in_history = history_->in_history();
}

void ChatInput::insert_paths(const std::string& raw, const std::vector<std::string>& paths) {
    PathReplacement r = build_path_replacement(raw, paths, true);
    // Without an attachment the raw text is inserted as pasted.
    const std::string& text = r.attached ? r.text : raw;
    if (text.empty()) return;
    // The pasted files were just tried: the change is no typed drop to try again.
    applying_inline_path_replacement_ = true;
    text_area_->insert(text, false);
}

bool ChatInput::handle_external_paste(const std::string& text, bool focus) {
    // Returns false before mount, when the controllers do not yet exist.
    if (!is_attached() || !manager_) return false;
    run_worker(
        [](ChatInput* self, std::string raw, bool focus) -> termui::Task<void> {
            // The path parse runs on a thread with its own copy of the text; the result is
            // inserted on the loop, as plain text or through insert_paths.
            auto job = termui::to_thread([raw] { return pasted_paths(raw); });
            std::vector<std::string> paths = co_await job;
            if (paths.empty()) self->text_area_->insert(raw, false);
            else self->insert_paths(raw, paths);
            if (focus) self->text_area_->focus();
        }(this, text, focus),
        "external-paste");
    return true;
}

}  // namespace vxdiag::agent
