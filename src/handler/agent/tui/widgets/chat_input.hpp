#pragma once
// The prompt box at the bottom of the application: a prompt cell, a
// multi-line text area and the completion popup under them. It turns
// keystrokes into submitted entries in three input modes (an ordinary
// prompt, a "!" shell command, a "/" slash command), keeps the input
// history, completes slash commands and "@" file mentions, and turns dropped
// or pasted image and video paths into numbered placeholders attached
// through the media tracker. The application gets three messages:
// Submitted (value with its mode prefix, mode), ModeChanged and Typing.
//
// The mode prefix never stays in the text: typing it as the first
// character switches the mode and removes it; submission puts it back.
//
// Text changes are handled as they happen (the text area calls the input
// back from its change notice, after the cursor of a programmatic edit has
// been placed), so each change is seen with its own text and cursor.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/termui/scroll_view.hpp"
#include "common/termui/text_area.hpp"
#include "common/termui/widgets.hpp"
#include "handler/agent/tui/command_registry.hpp"
#include "handler/agent/tui/completion.hpp"
#include "handler/agent/tui/history.hpp"
#include "handler/agent/tui/input_parsing.hpp"

namespace vxdiag::agent {

// ---------------------------------------------------------------- popup

// One suggestion: the label without a leading "/" in bold, then two blanks
// and the description dim. The selected row has the class
// "completion-option-selected".
class CompletionOption : public termui::Widget {
    TERMUI_WIDGET_TYPE(CompletionOption, Widget)

public:
    struct Clicked : termui::Message {
        explicit Clicked(size_t i) : index(i) {}
        size_t index;
    };

    CompletionOption(std::string label, std::string description, size_t index, bool selected = false,
                     Props props = {});
    const std::string& label() const { return label_; }
    const std::string& description() const { return description_; }
    size_t index() const { return index_; }
    bool selected() const { return selected_; }
    void update(std::string label, std::string description);
    void set_selected(bool selected);

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void render(termui::Canvas& canvas) override;
    int content_width() override;
    int content_height(int width) override { return (void)width, 1; }

private:
    std::string label_, description_;
    size_t index_;
    bool selected_;
};

// The suggestions under the input: hidden until needed, at most 12 rows,
// never focused. A request is rebuilt after the next refresh, and only the
// newest request (or a hide) counts; rows are reused, not rebuilt.
class CompletionPopup : public termui::ScrollView {
    TERMUI_WIDGET_TYPE(CompletionPopup, ScrollView)

public:
    struct OptionClicked : termui::Message {
        explicit OptionClicked(size_t i) : index(i) {}
        size_t index;
    };

    explicit CompletionPopup(Props props = {});

    void update_suggestions(const std::vector<Suggestion>& suggestions, size_t selected_index);
    void update_selection(size_t selected_index);
    void hide();
    void show();

    const std::vector<CompletionOption*>& options() const { return options_; }
    std::optional<size_t> selected_index() const { return selected_; }
    uint64_t generation() const { return generation_; }
    // Rebuilds carried out (for tests and diagnostics).
    size_t rebuild_count() const { return rebuilds_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;

private:
    void rebuild(uint64_t generation);

    std::vector<CompletionOption*> options_;
    std::optional<size_t> selected_;
    std::optional<std::vector<Suggestion>> pending_;
    size_t pending_selection_ = 0;
    uint64_t generation_ = 0;
    size_t rebuilds_ = 0;
};

// ---------------------------------------------------------------- text area

class ChatTextArea : public termui::TextArea {
    TERMUI_WIDGET_TYPE(ChatTextArea, TextArea)

public:
    static constexpr std::string_view PASTE_BURST_START_CHARS = "'\"";
    static constexpr double PASTE_BURST_CHAR_GAP_SECONDS = 0.03;
    static constexpr double PASTE_BURST_FLUSH_DELAY_SECONDS = 0.08;
    static constexpr double BACKSLASH_ENTER_GAP_SECONDS = 0.15;
    // How far from the cursor Backspace and Delete look for a placeholder.
    static constexpr size_t PLACEHOLDER_REACH = 64;

    struct Submitted : termui::Message {
        explicit Submitted(std::string v) : value(std::move(v)) {}
        std::string value;
    };
    // Enter on a text of megabytes: its lines leave the area as they are,
    // and the input joins them on a worker thread (see RECALL_ON_WORKER_BYTES).
    struct SubmittedLines : termui::Message {
        explicit SubmittedLines(Prepared l) : lines(std::move(l)) {}
        Prepared lines;
    };
    struct HistoryPrevious : termui::Message {
        explicit HistoryPrevious(std::string t) : current_text(std::move(t)) {}
        std::string current_text;
    };
    struct HistoryNext : termui::Message {};
    struct PastedPaths : termui::Message {
        PastedPaths(std::string raw, std::vector<std::string> p) : raw_text(std::move(raw)), paths(std::move(p)) {}
        std::string raw_text;
        std::vector<std::string> paths;
    };
    struct Typing : termui::Message {};

    // A placeholder text is not shown (the argument is discarded).
    explicit ChatTextArea(std::string_view placeholder = {}, Props props = {});

    // Changes caused by history recall or clearing that are not typing.
    int skip_history_change_events = 0;
    // An entry recalled from the history is shown.
    bool in_history = false;
    // Suggestions are shown: Up, Down, Tab and Enter are the input's.
    bool completion_active = false;

    // Called on every change of the text, once the change is complete.
    void set_change_handler(std::function<void()> handler) { on_change_ = std::move(handler); }
    // Takes Submitted, HistoryPrevious, HistoryNext and PastedPaths as they
    // happen, so that keys typed ahead meet the text they leave (without a
    // handler they are posted).
    void set_message_handler(std::function<void(termui::Message&)> handler) { deliver_ = std::move(handler); }

    // Forgets a pending backslash; when active and not focused, takes the
    // focus after the next refresh.
    void set_app_focus(bool on) override;
    void insert_newline();
    // A history entry: burst and backslash state cleared, the change marked
    // as not typing, the cursor at the end.
    void set_text_from_history(std::string_view text);
    // The same for an entry of megabytes, from byte `from` on: split and
    // wrapped on a worker thread while keys wait (as for a paste), so that
    // the loop only swaps it in.
    static constexpr size_t RECALL_ON_WORKER_BYTES = 1024 * 1024;
    void set_large_text_from_history(HistoryManager::Entry entry, size_t from);
    // Empties the text after a submission (marked as not typing).
    void clear_text();
    // Replaces the whole text and then places the cursor; one change notice.
    void set_text_and_cursor(std::string_view text, std::optional<size_t> cursor_offset = std::nullopt);
    // Replaces a range (flat offsets) and places the cursor; one change notice.
    void replace_range(size_t start, size_t end, std::string_view text, std::optional<size_t> cursor_offset = std::nullopt,
                       bool programmatic = true);

    bool burst_pending() const { return !burst_.empty(); }
    const std::string& burst_text() const { return burst_; }
    std::optional<termui::TimePoint> backslash_pending_time() const { return backslash_time_; }
    // A paste or burst is being parsed; keys wait until it is done.
    bool parse_pending() const { return parsing_ > 0; }

protected:
    bool on_key(const termui::Key& key) override;
    bool handle_paste(const std::string& text) override;
    void post_changed(bool programmatic) override;

private:
    friend class ChatInput;
    bool handle_key(const termui::Key& key);
    void schedule_flush();
    void flush_burst();
    void clear_burst();
    termui::Task<void> parse_payload(std::string text, bool from_paste);
    termui::Task<void> prepare_recalled(HistoryManager::Entry entry, size_t from);
    // Frees what an area held on a worker thread.
    void free_off_loop(Prepared text);
    void release_held();
    bool delete_placeholder(bool backspace);
    double since(termui::TimePoint t) const;
    termui::TimePoint now() const;

    template <class M, class... A>
    void deliver(A&&... args) {
        if (!deliver_) return post<M>(std::forward<A>(args)...);
        M message(std::forward<A>(args)...);
        deliver_(message);
    }

    std::function<void()> on_change_;
    std::function<void(termui::Message&)> deliver_;
    int hold_ = 0;
    bool changed_while_held_ = false, changed_programmatic_ = true;
    std::string burst_;
    termui::TimePoint burst_last_{};
    std::optional<termui::TimerId> burst_timer_;
    std::optional<termui::TimePoint> backslash_time_;
    int parsing_ = 0;
    // Keys and pastes that came while a paste or burst was parsed.
    struct Held {
        std::optional<termui::Key> key;
        std::string paste;
    };
    std::deque<Held> held_;
};

// ---------------------------------------------------------------- input

class ChatInput : public termui::Vertical {
    TERMUI_WIDGET_TYPE(ChatInput, Vertical)

public:
    // A text longer than this is never taken for dropped paths, and the
    // completion sees only COMPLETION_WINDOW bytes on each side of the
    // cursor: a keystroke in a huge text costs what it touches.
    static constexpr size_t LARGE_TEXT_BYTES = 64 * 1024;
    static constexpr size_t COMPLETION_WINDOW = 4096;

    struct Submitted : termui::Message {
        Submitted(std::string v, std::string m = "normal") : value(std::move(v)), mode(std::move(m)) {}
        std::string value;
        std::string mode;
    };
    struct ModeChanged : termui::Message {
        explicit ModeChanged(std::string m) : mode(std::move(m)) {}
        std::string mode;
    };
    struct Typing : termui::Message {};

    // `cwd`: the directory of file completion (the process's when absent);
    // `history_file`: `~/.vxdiag/config/history.jsonl` when absent;
    // `image_tracker`: the application's media tracker (none: dropped paths
    // stay text). The tracker must outlive the input.
    explicit ChatInput(std::optional<std::string> cwd = std::nullopt,
                       std::optional<std::string> history_file = std::nullopt, MediaTracker* image_tracker = nullptr,
                       Props props = {});
    ~ChatInput() override;

    const std::string& mode() const { return mode_; }
    // Posts ModeChanged when the mode changes; the prompt and the classes
    // follow after the next refresh.
    void set_mode(const std::string& mode);

    // The static commands followed by the skill commands.
    void update_slash_commands(std::vector<CompletionEntry> commands);
    void focus_input();
    std::string value() const;
    // Whether Enter would send something (text other than blanks); stops at
    // the first such character.
    bool holds_text() const;
    // Handled like typed text (mode detection included).
    void set_value(std::string_view text);
    ChatTextArea* input_widget() const { return text_area_; }
    void set_cursor_active(bool active);
    void set_disabled(bool disabled);
    bool exit_mode();
    bool dismiss_completion();
    // A paste that arrived while the input had no focus; false when the
    // input is not mounted yet. `focus`: the input takes the focus after it
    // (not while a prompt keeps it).
    bool handle_external_paste(const std::string& text, bool focus = true);
    // Sends the text as Enter would (nothing when it is blank).
    void submit_value();

    HistoryManager& history() { return *history_; }
    const std::string& cwd() const { return cwd_; }
    const std::vector<Suggestion>& current_suggestions() const { return suggestions_; }
    size_t selected_index() const { return selected_index_; }
    CompletionPopup* popup() const { return popup_; }
    SlashCommandController* slash_controller() const { return slash_.get(); }
    FuzzyFileController* file_controller() const { return files_.get(); }

    // The completion view (positions in the text area's text).
    void render_completion_suggestions(const std::vector<Suggestion>& suggestions, size_t selected_index);
    void clear_completion_suggestions();
    void replace_completion_range(size_t start, size_t end, const std::string& replacement);

    // The placeholders (or path texts) that stand for `paths` in `raw`; the
    // raw text when nothing was attached. Warns with a toast about images and
    // videos that cannot be attached.
    struct PathReplacement {
        std::string text;
        bool attached = false;
    };
    PathReplacement build_path_replacement(const std::string& raw, const std::vector<std::string>& paths,
                                           bool trailing_space);

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;
    void on_unmount() override;
    bool on_key(const termui::Key& key) override;

private:
    class ViewAdapter;
    void handle_text_change();
    bool try_inline_path_replacement(const std::string& text);
    bool is_dropped_path_payload(const std::string& text) const;
    void strip_prefix();
    // The text and cursor the controllers see: the mode prefix put back (its
    // length is remembered for the positions that come back). Of a large
    // text they see only the part around the cursor.
    struct CompletionInput {
        std::string text;
        size_t cursor = 0;
    };
    CompletionInput completion_input();
    size_t completion_cursor() { return completion_input().cursor; }
    void reset_completion();
    void submit(std::string text);
    // Posts a submission stored in the history, and empties the input.
    void post_submitted(std::string text);
    // The same for the lines of a text of megabytes: joined, stripped and
    // copied for the history on a worker thread while keys wait.
    void submit_lines(termui::TextArea::Prepared lines);
    termui::Task<void> finish_submit_lines(termui::TextArea::Prepared lines, std::string prefix);
    void recall(HistoryManager::Entry entry);
    termui::Task<void> load_history();
    // Says once that an entry was too large for the history file.
    void remember(HistoryManager::Added added);
    void apply_mode_display();
    void insert_paths(const std::string& raw, const std::vector<std::string>& paths);
    void warn(const std::string& message);

    std::string mode_ = "normal";
    std::string cwd_;
    std::unique_ptr<HistoryManager> history_;
    MediaTracker* tracker_;
    std::unique_ptr<ViewAdapter> view_;
    std::shared_ptr<FuzzyFileController> files_;
    std::unique_ptr<SlashCommandController> slash_;
    std::unique_ptr<MultiCompletionManager> manager_;
    std::vector<Suggestion> suggestions_;
    size_t selected_index_ = 0;
    size_t completion_prefix_len_ = 0;
    size_t completion_window_start_ = 0;  // bytes of the text left out before the window
    bool stripping_prefix_ = false;
    bool applying_inline_path_replacement_ = false;
    int skip_media_sync_events_ = 0;
    bool recall_when_loaded_ = false;
    bool told_memory_only_ = false;

    termui::Static* prompt_ = nullptr;
    ChatTextArea* text_area_ = nullptr;
    CompletionPopup* popup_ = nullptr;
};

}  // namespace vxdiag::agent
