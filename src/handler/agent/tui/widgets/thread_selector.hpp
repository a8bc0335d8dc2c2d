#pragma once
// The thread browser behind "/threads": a modal table of the saved
// conversation threads with a search box, a side panel of options (sort
// order, relative or absolute times, which columns show) and deletion after a
// confirmation dialog. It returns the chosen thread id.
//
// It opens at once from the thread store's cached rows when there are some,
// then refreshes them from the database and fills message counts and first
// prompts (only for the columns that show) in the background. Searching
// filters on a worker thread over copies of the rows, so typing never waits
// for it, and only the newest request's result is applied. The column, time
// and sort choices are saved in agent.yml through its one serialised writer.
//
// Pure pieces (cell texts, cuts, the table's widths, the search) are free
// functions so they can be tested and measured without a screen.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/termui/checkbox.hpp"
#include "common/termui/screens.hpp"
#include "common/termui/scroll_view.hpp"
#include "common/termui/text_area.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/session/sessions.hpp"

namespace vxdiag::agent {

class ThemedText;

// ---- the table ----

struct ThreadColumn {
    const char* key;
    const char* header;
    const char* toggle_label;
    int cut;    // the cell text's length limit; 0: none
    int width;  // >0 fixed; 0 fitted to the header and cells; -1 what is left
};
// The columns in their fixed display order.
extern const std::vector<ThreadColumn> THREAD_COLUMN_ORDER;
const ThreadColumn* find_thread_column(std::string_view key);

// The searched text of a row is cut to this many characters.
inline constexpr size_t MAX_SEARCH_TEXT_LEN = 200;

// Every run of white space (line breaks included) as one blank.
std::string collapse_whitespace(std::string_view text);
// White space collapsed, then a text longer than `limit` characters becomes
// its first limit-L characters and `ellipsis` (L its length), or, when limit
// is not greater than L, simply its first `limit` characters.
std::string cut_text(std::string_view text, size_t limit, std::string_view ellipsis);

// The text of one cell: the id without "-", the agent ("unknown" when
// absent), the count ("..." until loaded), the times (relative or absolute,
// local time), the branch, the directory with "~" for the home directory and
// the first prompt with its white space collapsed; cut where the column says.
std::string thread_cell_text(const ThreadInfo& row, std::string_view column, bool relative_time, const Glyphs& glyphs,
                             std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// Widths and cell texts of one table state. A fitted width is the longer of
// the header and the longest cell (in terminal cells) plus one; a fixed width
// also holds the one column of space every cell keeps on its right. The
// prompt column's width depends on the space left and is not in `widths`.
struct ThreadTable {
    std::vector<std::string> columns;               // the visible columns, in order
    std::map<std::string, int, std::less<>> widths;  // every visible column but the prompt
    std::unordered_map<std::string, std::map<std::string, std::string, std::less<>>> cells;  // id -> column -> text
    const std::string& cell(const std::string& thread_id, const std::string& column) const;
};

// Computes the table for `rows` and the visible columns. The last result is
// remembered for the whole process and handed back when the key (ids and
// newest checkpoints of the rows in order, what of their details has loaded,
// the visible columns, the time style and the glyph set) is the same and
// `reuse` allows it.
std::shared_ptr<const ThreadTable> compute_thread_table(const std::vector<ThreadInfo>& rows,
                                                        const std::vector<std::string>& visible_columns,
                                                        bool relative_time, const Glyphs& glyphs, bool reuse = true);
// How many tables were computed rather than reused (tests).
size_t thread_table_computations();

// Rows of one page: the row area's visible height, or 10 when that is
// unknown or 0.
int thread_page_size(std::optional<int> visible_height);

// ---- search ----

using FuzzyMatcher = std::function<double(std::string_view query, std::string_view text)>;

// Id, agent, branch and first prompt joined by blanks, cut to 200 characters.
std::string thread_search_text(const ThreadInfo& row);
// Newest first by `created_at` or `updated_at`; missing times last.
void sort_threads_newest_first(std::vector<ThreadInfo>& rows, bool by_updated);
// The rows that match every blank-separated token of `query` (trimmed),
// ordered by their lowest token score, then the active time, `updated_at` and
// the id, each descending; all rows newest first for an empty query, and
// also (with a logged warning) when the matcher fails.
std::vector<ThreadInfo> filter_threads(std::vector<ThreadInfo> rows, std::string_view query, bool by_updated,
                                       const FuzzyMatcher& matcher = {});

// ---- widgets ----

// What the browser needs of the running application.
class ThreadSelectorHost {
public:
    virtual ~ThreadSelectorHost() = default;
    // Ctrl+D in an empty browser quits the application.
    virtual void exit_application() = 0;
};

// One row of the table: a two-column cursor cell and one cell per visible
// column. A click posts Clicked with the row's id and index.
class ThreadOption : public termui::Widget {
    TERMUI_WIDGET_TYPE(ThreadOption, Widget)

public:
    struct Clicked : termui::Message {
        Clicked(std::string id, int i) : thread_id(std::move(id)), index(i) {}
        std::string thread_id;
        int index;
    };

    ThreadOption(ThreadInfo row, int index, std::shared_ptr<const ThreadTable> table, const Glyphs& glyphs,
                 bool highlighted, bool current, Props props = {});

    const ThreadInfo& row() const { return row_; }
    int index() const { return index_; }
    bool highlighted() const { return highlighted_; }
    void set_highlighted(bool on);
    // New data for the same place (a refresh that brought the same threads).
    void update(ThreadInfo row, std::shared_ptr<const ThreadTable> table);
    void set_table(std::shared_ptr<const ThreadTable> table);
    // The row as drawn at `width` cells (tests and measurements).
    std::string text(int width) const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void render(termui::Canvas& canvas) override;
    int content_height(int width) override { return (void)width, 1; }

private:
    ThreadInfo row_;
    int index_;
    std::shared_ptr<const ThreadTable> table_;
    const Glyphs& glyphs_;
    bool highlighted_;
};

// The column titles over the rows, the active sort column's in the primary
// colour.
class ThreadTableHeader : public termui::Widget {
    TERMUI_WIDGET_TYPE(ThreadTableHeader, Widget)

public:
    explicit ThreadTableHeader(const Glyphs& glyphs, Props props = {});
    void set_table(std::shared_ptr<const ThreadTable> table, std::string sort_column);
    std::string text(int width) const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void render(termui::Canvas& canvas) override;
    int content_height(int width) override { return (void)width, 1; }

private:
    const Glyphs& glyphs_;
    std::shared_ptr<const ThreadTable> table_;
    std::string sort_column_;
};

// "Delete thread {id}?" with Enter to confirm (true) and Escape to cancel
// (false).
class DeleteThreadConfirmScreen : public termui::ModalScreen<bool> {
    TERMUI_WIDGET_TYPE(DeleteThreadConfirmScreen, ModalScreen)

public:
    explicit DeleteThreadConfirmScreen(std::string thread_id, const Glyphs* glyphs = nullptr, Props props = {});
    const std::string& thread_id() const { return thread_id_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;

private:
    std::string thread_id_;
};

struct ThreadSelectorOptions {
    // The store to list and delete from; the process's (thread_store()) when none.
    ThreadStore* store = nullptr;
    // agent.yml to read and save the preferences; the default file when none.
    std::optional<std::string> settings_path;
    // The glyph set of the charset rule when none.
    const Glyphs* glyphs = nullptr;
    // The tracing page of a thread (build_langsmith_thread_url when none),
    // asked on a worker thread and waited for at most `tracing_timeout` s.
    std::function<std::optional<std::string>(const std::string& thread_id)> tracing_url;
    double tracing_timeout = 2.0;
    // Quits the application for Ctrl+D in an empty browser; without one the
    // toolkit application exits.
    ThreadSelectorHost* host = nullptr;
    // The search's matcher (the toolbox's fuzzy matcher when none).
    FuzzyMatcher matcher;
};

class ThreadSelectorScreen : public termui::ModalScreen<std::string> {
    TERMUI_WIDGET_TYPE(ThreadSelectorScreen, ModalScreen)

public:
    // `current_thread` is marked and highlighted; `thread_limit` rows are
    // loaded (get_thread_limit() when none); `initial_threads` are shown at
    // once (the store's cached rows, newest update first), none when the
    // cache had nothing.
    ThreadSelectorScreen(std::optional<std::string> current_thread, std::optional<int> thread_limit = std::nullopt,
                         std::optional<std::vector<ThreadInfo>> initial_threads = std::nullopt,
                         ThreadSelectorOptions options = {}, Props props = {});
    ~ThreadSelectorScreen() override;

    bool is_delete_confirmation_open() const { return confirming_; }
    // Also called by the application, which routes its own Ctrl+D, Shift+Tab
    // and Escape here while the browser is the active screen.
    void action_delete_thread();
    void action_focus_next_filter();
    void action_focus_previous_filter();
    void action_cancel() { dismiss(); }
    void cancel() override { action_cancel(); }

    // State, for the application and tests.
    const std::vector<ThreadInfo>& threads() const { return threads_; }
    const std::vector<ThreadInfo>& shown_threads() const { return filtered_; }
    int highlighted_index() const { return selected_; }
    std::optional<std::string> highlighted_thread() const;
    bool relative_time() const { return relative_time_; }
    bool sort_by_updated() const { return sort_by_updated_; }
    bool column_visible(const std::string& key) const;
    const std::vector<ThreadOption*>& row_widgets() const { return rows_; }
    // The message shown in the row area instead of rows, if any.
    std::optional<std::string> row_area_message() const;
    std::string title_text() const;
    std::string help_text() const;
    const std::optional<std::string>& tracing_link() const { return tracing_link_; }
    // Rebuilds of the row widgets so far (moves and in-place updates do not count).
    size_t row_rebuilds() const { return rebuilds_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;
    bool on_key(const termui::Key& key) override;

private:
    const Glyphs& glyphs() const;
    ThreadStore& store() const;
    std::vector<std::string> visible_columns() const;
    std::string sort_column() const { return sort_by_updated_ ? "updated_at" : "created_at"; }

    void compose();
    void build_title();
    void refresh_help();
    void refresh_header();
    void recompute_table(bool reuse = true);
    // Removes every row widget and mounts the shown rows (or the empty
    // message) again, in one synchronous step on the loop.
    void rebuild_rows(bool recompute_widths = true);
    void show_row_message(const std::string& text, const std::string& cls);
    void scroll_to_highlight();
    void highlight_default();
    void move_highlight(int index);
    int page_size() const;
    void focus_search();

    void start_load();
    void start_enrichment();
    void start_tracing_lookup();
    termui::Task<void> load_task();
    termui::Task<void> enrich_task();
    termui::Task<void> search_task(std::string text, uint64_t generation);
    termui::Task<void> tracing_task(std::string thread_id);
    termui::Task<void> delete_task(std::string thread_id);
    // Copies of the rows with the missing details of the visible columns
    // filled on a worker thread; none when nothing is wanted.
    bool wants_counts(const std::vector<ThreadInfo>& rows) const;
    bool wants_prompts(const std::vector<ThreadInfo>& rows) const;
    void apply_search_in_place();
    void on_option_changed(termui::Checkbox* box, bool value);
    void save_columns();

    std::optional<std::string> current_thread_;
    std::optional<int> thread_limit_;
    ThreadSelectorOptions options_;
    bool has_initial_threads_;
    std::vector<ThreadInfo> threads_;
    std::vector<ThreadInfo> filtered_;
    int selected_ = 0;
    std::string search_text_;
    bool confirming_ = false;
    bool rendering_ = false;  // the render lock: a rebuild in progress
    std::vector<std::pair<std::string, bool>> columns_;
    bool relative_time_ = true;
    bool sort_by_updated_ = true;
    std::shared_ptr<const ThreadTable> table_;
    uint64_t search_generation_ = 0;
    bool load_failed_ = false;
    size_t rebuilds_ = 0;
    std::optional<std::string> tracing_link_;

    ThemedText* title_ = nullptr;
    termui::Input* search_ = nullptr;
    ThreadTableHeader* header_ = nullptr;
    termui::ScrollView* rows_view_ = nullptr;
    termui::Static* row_message_ = nullptr;
    termui::Static* help_ = nullptr;
    termui::Checkbox* sort_box_ = nullptr;
    termui::Checkbox* relative_box_ = nullptr;
    std::vector<termui::Checkbox*> column_boxes_;
    std::vector<ThreadOption*> rows_;
};

}  // namespace vxdiag::agent
