/*
 * Implements the thread browser. Free functions build a memoised table of cell texts and column
 * widths from thread rows, filter rows by fuzzy search tokens, and sort them newest first;
 * ThreadOption and ThreadTableHeader each draw one line from a shared ThreadTable.
 * ThreadSelectorScreen owns the full list threads_, the filtered view filtered_ and the highlight
 * index selected_, and keeps the row widgets rows_ in step with filtered_ through rebuild_rows.
 * Loading, detail enrichment, searching, deletion and the tracing-link lookup run as workers that
 * push blocking calls to other threads and apply their results back on the loop, with a generation
 * counter discarding stale searches. Option check boxes change the sort, timestamp style and
 * columns, and their saves go through OrderedSaves.
 */
#include "handler/agent/tui/widgets/thread_selector.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "common/termui/app.hpp"
#include "common/termui/text.hpp"
#include "common/termui/widgets.hpp"
#include "common/tool/fuzzy_match.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/unicode_text.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/links.hpp"
#include "handler/agent/tui/widgets/themed_text.hpp"

namespace vxdiag::agent {

using termui::Checkbox;
using termui::Line;
using termui::Span;
using termui::Static;
using termui::StyleRules;
using termui::Task;

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.widgets.thread_selector"); }

// The saves of one preference, in the order the user changed it. Each save
// runs on a thread of the executor with the number of its change; a save
// that finds a later change of the same preference written already writes
// nothing, so the file ends with the last change however the threads
// interleave (two quick toggles, or a screen closed and opened again).
class OrderedSaves {
public:
    // On the loop: the number of a new change.
    uint64_t next() { return ++issued_; }
    // On a worker thread: `save()` unless a later change was written.
    template <class Save>
    bool run(uint64_t change, Save&& save) {
        std::lock_guard<std::mutex> lock(mu_);
        // A stale change reports success without writing. For example, if changes 1 and 2 are
        // issued and change 2's save runs first, written_ becomes 2 and change 1 then returns
        // true.
        if (change <= written_) return true;
        // Even a failed save ends the turn of every earlier change.
        written_ = change;
        // The mutex is held through the save itself, so two saves of the same preference never
        // write the file at once.
        return save();
    }

private:
    std::atomic<uint64_t> issued_{0};
    std::mutex mu_;
    uint64_t written_ = 0;
};

// Each preference has its own sequence, held in a function-local static shared by every screen, so
// numbering continues across a closed and reopened browser.
OrderedSaves& column_saves() {
    static OrderedSaves saves;
    return saves;
}
OrderedSaves& sort_saves() {
    static OrderedSaves saves;
    return saves;
}
OrderedSaves& relative_time_saves() {
    static OrderedSaves saves;
    return saves;
}

// The one column with a negative width; it takes whatever the row has left (column_width).
constexpr const char* kPromptColumn = "initial_prompt";
// Column check box ids are this prefix plus the column key; on_option_changed strips the prefix to
// recover the key.
constexpr const char* kColumnBoxPrefix = "thread-column-";

// Code points of `text` (an invalid byte counts as one).
size_t char_count(std::string_view text) {
    size_t n = 0;
    // Advancing by at least one byte makes an invalid or truncated sequence count as one character
    // instead of stalling the loop.
    for (size_t pos = 0; pos < text.size(); ++n) pos += std::max<size_t>(1, decode_code_point(text, pos).length);
    return n;
}

// The first `n` characters of `text`.
std::string_view first_chars(std::string_view text, size_t n) {
    size_t pos = 0;
    // Stops at the byte after the n-th character (an invalid byte counting as one), or at the end
    // of the text.
    for (size_t i = 0; i < n && pos < text.size(); ++i) pos += std::max<size_t>(1, decode_code_point(text, pos).length);
    return text.substr(0, pos);
}

const std::string& active_time(const ThreadInfo& row, bool by_updated) {
    static const std::string empty;
    const auto& t = by_updated ? row.updated_at : row.created_at;
    // A missing timestamp yields an empty string, which sorts after every non-empty one in the
    // descending comparisons; the comparisons are between strings.
    return t ? *t : empty;
}

std::string_view trimmed(std::string_view s) { return unicode_strip(s); }

// True only when the text is exactly one valid code point in a Unicode letter category; "a" and
// "é" pass, while "1", "ab" and "" do not.
bool is_letter(std::string_view character) {
    if (character.empty()) return false;
    CodePoint cp = decode_code_point(character, 0);
    if (!cp.valid || cp.length != character.size()) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp.value))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

// Draws `text` in a cell of `width` columns: the last column stays blank, and
// a text too wide for the rest is cut with the ellipsis.
std::string fit_cell(const std::string& text, int width, std::string_view ellipsis) {
    // A non-positive width draws nothing.
    if (width <= 0) return {};
    const size_t room = static_cast<size_t>(width - 1);
    std::string shown = termui::plain(termui::truncate(Line{Span{text, {}}}, room, ellipsis));
    size_t w = termui::cell_width(shown);
    // Pads with spaces up to width cells; for example "ab" in a cell of 5 becomes "ab   ".
    shown.append(static_cast<size_t>(width) - std::min<size_t>(w, static_cast<size_t>(width)), ' ');
    return shown;
}

int column_width(const ThreadTable& table, const std::string& column, int x, int total) {
    // The prompt column spans from x to the row's total width, with a minimum of 1; a column with
    // no recorded width gets 1 cell.
    if (column == kPromptColumn) return std::max(1, total - x);
    auto it = table.widths.find(column);
    return it == table.widths.end() ? 1 : it->second;
}

// The memo of the last table computed.
std::mutex g_memo_mu;
// The key, table and counter are read and written only under g_memo_mu and are shared by every
// caller in the process.
std::string g_memo_key;
std::shared_ptr<const ThreadTable> g_memo;
size_t g_computations = 0;

}  // namespace

// ---- the table ----

const std::vector<ThreadColumn> THREAD_COLUMN_ORDER = {
    {"thread_id", "Thread ID", "Thread ID", 10, 10},
    {"agent_name", "Agent", "Agent Name", 12, 0},
    {"messages", "Msgs", "# Messages", 4, 4},
    {"created_at", "Created", "Created At", 0, 0},
    {"updated_at", "Updated", "Updated At", 0, 0},
    {"git_branch", "Branch", "Git Branch", 16, 16},
    {"cwd", "Location", "Working Directory", 0, 0},
    {"initial_prompt", "Prompt", "Initial Prompt", 0, -1},
};

// A linear search over the fixed column list; it returns nullptr for an unknown key.
const ThreadColumn* find_thread_column(std::string_view key) {
    for (const auto& c : THREAD_COLUMN_ORDER)
        if (key == c.key) return &c;
    return nullptr;
}

// Each run of Unicode whitespace, newlines included, becomes a single space, while leading and
// trailing runs stay as one space. For example, "a \n\t b" becomes "a b". Undecodable bytes are
// copied one at a time.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_space = false;
    for (size_t pos = 0; pos < text.size();) {
        CodePoint cp = decode_code_point(text, pos);
        const size_t len = std::max<size_t>(1, cp.length);
        if (cp.valid && is_unicode_space(cp.value)) {
            if (!in_space) out += ' ';
            in_space = true;
        } else {
            out.append(text.substr(pos, len));
            in_space = false;
        }
        pos += len;
    }
    return out;
}

// Whitespace is collapsed before measuring. With a limit of 10 and a one-character ellipsis, a
// 15-character text becomes its first 9 characters plus the ellipsis; when the limit is no longer
// than the ellipsis, the text is cut without one.
std::string cut_text(std::string_view text, size_t limit, std::string_view ellipsis) {
    std::string collapsed = collapse_whitespace(text);
    if (char_count(collapsed) <= limit) return collapsed;
    const size_t l = char_count(ellipsis);
    if (limit <= l) return std::string(first_chars(collapsed, limit));
    return std::string(first_chars(collapsed, limit - l)) + std::string(ellipsis);
}

std::string thread_cell_text(const ThreadInfo& row, std::string_view column, bool relative_time, const Glyphs& glyphs,
                             std::optional<std::chrono::system_clock::time_point> now) {
    std::string text;
    if (column == "thread_id") {
        // The id is shown with its hyphens removed.
        for (char c : row.thread_id)
            if (c != '-') text += c;
    } else if (column == "agent_name") {
        text = row.agent_name ? *row.agent_name : "unknown";
    } else if (column == "messages") {
        // "..." stands for a count that has not been loaded yet.
        text = row.message_count ? std::to_string(*row.message_count) : "...";
    } else if (column == "created_at" || column == "updated_at") {
        const auto& t = column == "created_at" ? row.created_at : row.updated_at;
        // The single now passed in keeps every relative time in one table measured from the same
        // instant.
        text = relative_time ? format_relative_timestamp(t, now) : format_timestamp(t);
    } else if (column == "git_branch") {
        text = row.git_branch.value_or("");
    } else if (column == "cwd") {
        text = format_path(row.cwd);
    } else if (column == kPromptColumn) {
        // initial_prompt distinguishes "not loaded" (outer empty) from "loaded", and both an
        // unloaded prompt and a loaded empty one show as an empty cell.
        text = row.initial_prompt && *row.initial_prompt ? collapse_whitespace(**row.initial_prompt) : "";
    }
    const ThreadColumn* spec = find_thread_column(column);
    // The per-column character cut is applied after the cell text is built; a column whose cut is
    // not positive is left whole.
    if (spec && spec->cut > 0) return cut_text(text, static_cast<size_t>(spec->cut), glyphs.ellipsis);
    return text;
}

// Unknown rows or columns yield a reference to a static empty string, so the result is always a
// valid reference.
const std::string& ThreadTable::cell(const std::string& thread_id, const std::string& column) const {
    static const std::string empty;
    auto row = cells.find(thread_id);
    if (row == cells.end()) return empty;
    auto it = row->second.find(column);
    return it == row->second.end() ? empty : it->second;
}

std::shared_ptr<const ThreadTable> compute_thread_table(const std::vector<ThreadInfo>& rows,
                                                        const std::vector<std::string>& visible_columns,
                                                        bool relative_time, const Glyphs& glyphs, bool reuse) {
    // The key encodes each row's id, checkpoint, loaded message count and whether the prompt has
    // loaded, then the visible columns, the time mode and the ellipsis, with control characters as
    // separators. Any of these changing forces a recompute.
    std::string key;
    key.reserve(rows.size() * 48);
    for (const auto& r : rows) {
        key += r.thread_id;
        key += '\x1f';
        key += r.latest_checkpoint_id.value_or("");
        key += '\x1f';
        // What has loaded changes the cells, so it belongs to the key.
        key += r.message_count ? std::to_string(*r.message_count) : "-";
        key += r.initial_prompt ? "p" : "-";
        key += '\x1e';
    }
    key += '\x1d';
    for (const auto& c : visible_columns) key += c + ",";
    key += relative_time ? "R" : "A";
    key += glyphs.ellipsis;

    // The lock is held for the whole computation, so concurrent callers compute one at a time and
    // the memo is replaced atomically.
    std::lock_guard<std::mutex> lock(g_memo_mu);
    // With reuse false the table is always recomputed, even when the key matches.
    if (reuse && g_memo && key == g_memo_key) return g_memo;

    auto table = std::make_shared<ThreadTable>();
    table->columns = visible_columns;
    const auto now = std::chrono::system_clock::now();
    for (const auto& r : rows) {
        auto& cells = table->cells[r.thread_id];
        for (const auto& c : visible_columns) cells[c] = thread_cell_text(r, c, relative_time, glyphs, now);
    }
    for (const auto& c : visible_columns) {
        const ThreadColumn* spec = find_thread_column(c);
        // Unknown columns and the prompt column (negative width) get no entry; column_width sizes
        // the prompt from the space left.
        if (!spec || spec->width < 0) continue;
        if (spec->width > 0) {
            // A fixed width gets one extra column of gap, so a width of 10 is stored as 11.
            table->widths[c] = spec->width + 1;
            continue;
        }
        // An auto-width column is as wide as its widest cell or its (cut) header, plus one; for
        // example a 7-cell header over 16-cell dates gives 17.
        size_t widest = termui::cell_width(spec->cut > 0 ? cut_text(spec->header, spec->cut, glyphs.ellipsis) : spec->header);
        for (const auto& r : rows) widest = std::max(widest, termui::cell_width(table->cells[r.thread_id][c]));
        table->widths[c] = static_cast<int>(widest) + 1;
    }
    // Counts only real computations, not memo hits; thread_table_computations reads it.
    ++g_computations;
    g_memo_key = std::move(key);
    g_memo = table;
    return table;
}

size_t thread_table_computations() {
    std::lock_guard<std::mutex> lock(g_memo_mu);
    return g_computations;
}

int thread_page_size(std::optional<int> visible_height) {
    // Without a positive viewport height, paging moves 10 rows.
    if (!visible_height || *visible_height <= 0) return 10;
    return std::max(1, *visible_height);
}

// ---- search ----

std::string thread_search_text(const ThreadInfo& row) {
    // Joins the id, agent, branch and loaded prompt with spaces, missing parts becoming empty, and
    // keeps at most MAX_SEARCH_TEXT_LEN code points.
    std::string text = row.thread_id;
    text += ' ';
    text += row.agent_name.value_or("");
    text += ' ';
    text += row.git_branch.value_or("");
    text += ' ';
    if (row.initial_prompt && *row.initial_prompt) text += **row.initial_prompt;
    return std::string(first_chars(text, MAX_SEARCH_TEXT_LEN));
}

void sort_threads_newest_first(std::vector<ThreadInfo>& rows, bool by_updated) {
    // A stable sort, so rows with equal times keep their incoming order.
    std::stable_sort(rows.begin(), rows.end(), [by_updated](const ThreadInfo& a, const ThreadInfo& b) {
        return active_time(a, by_updated) > active_time(b, by_updated);
    });
}

std::vector<ThreadInfo> filter_threads(std::vector<ThreadInfo> rows, std::string_view query, bool by_updated,
                                       const FuzzyMatcher& matcher) {
    const std::string_view text = trimmed(query);
    // An empty or all-whitespace query keeps every row, just sorted.
    if (text.empty()) {
        sort_threads_newest_first(rows, by_updated);
        return rows;
    }
    // Splits the query on Unicode whitespace; for example "fix  bug" gives the tokens "fix" and
    // "bug".
    std::vector<std::string> tokens;
    for (size_t pos = 0; pos < text.size();) {
        CodePoint cp = decode_code_point(text, pos);
        const size_t len = std::max<size_t>(1, cp.length);
        if (cp.valid && is_unicode_space(cp.value)) {
            pos += len;
            continue;
        }
        size_t end = pos;
        while (end < text.size()) {
            CodePoint c = decode_code_point(text, end);
            if (c.valid && is_unicode_space(c.value)) break;
            end += std::max<size_t>(1, c.length);
        }
        tokens.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
    try {
        std::vector<std::pair<double, size_t>> scored;
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::string searched = thread_search_text(rows[i]);
            double lowest = 0;
            bool all = true;
            for (size_t t = 0; t < tokens.size(); ++t) {
                // Uses the injected matcher when one is set, and the default fuzzy scorer
                // otherwise.
                const double s = matcher ? matcher(tokens[t], searched) : fuzzy_match_score(tokens[t], searched);
                // A row survives only if every token scores above zero (!(s > 0) also rejects
                // NaN). Its rank is its weakest token's score.
                if (!(s > 0)) {
                    all = false;
                    break;
                }
                lowest = t == 0 ? s : std::min(lowest, s);
            }
            if (all) scored.emplace_back(lowest, i);
        }
        // Ties are broken by the active sort time, then by the update time, then by thread id, all
        // descending.
        std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first > b.first;
            const ThreadInfo& ra = rows[a.second];
            const ThreadInfo& rb = rows[b.second];
            const auto& ta = active_time(ra, by_updated);
            const auto& tb = active_time(rb, by_updated);
            if (ta != tb) return ta > tb;
            const auto& ua = active_time(ra, true);
            const auto& ub = active_time(rb, true);
            if (ua != ub) return ua > ub;
            return ra.thread_id > rb.thread_id;
        });
        std::vector<ThreadInfo> out;
        out.reserve(scored.size());
        for (const auto& [score, i] : scored) out.push_back(std::move(rows[i]));
        return out;
    } catch (const std::exception& e) {
        log().warning(fmt::format("Fuzzy search failed, showing all threads: {}", e.what()));
        sort_threads_newest_first(rows, by_updated);
        return rows;
    }
}

// ---- ThreadOption ----

ThreadOption::ThreadOption(ThreadInfo row, int index, std::shared_ptr<const ThreadTable> table, const Glyphs& glyphs,
                           bool highlighted, bool current, Props props)
    : Widget(std::move(props)), row_(std::move(row)), index_(index), table_(std::move(table)), glyphs_(glyphs),
      highlighted_(highlighted) {
    set_class(highlighted, "-highlighted");
    set_class(current, "-current");
    on<termui::Click>([this](termui::Click& c) {
        // Only button 1 selects; other buttons fall through without being stopped.
        if (c.button != 1) return;
        c.stop();
        // The row is posted by id and index, and the screen's handler dismisses with that id.
        post<Clicked>(row_.thread_id, index_);
    });
}

void ThreadOption::set_highlighted(bool on) {
    // An unchanged state returns early, so only rows whose highlight really changes repaint.
    if (on == highlighted_) return;
    highlighted_ = on;
    set_class(on, "-highlighted");
    refresh();
}

void ThreadOption::update(ThreadInfo row, std::shared_ptr<const ThreadTable> table) {
    row_ = std::move(row);
    set_table(std::move(table));
}

void ThreadOption::set_table(std::shared_ptr<const ThreadTable> table) {
    table_ = std::move(table);
    refresh();
}

std::string ThreadOption::text(int width) const {
    // Every row starts with a 2-cell cursor column, holding the cursor glyph only on the
    // highlighted row.
    std::string out = fit_cell(highlighted_ ? glyphs_.cursor : std::string(), 2, glyphs_.ellipsis);
    int x = 2;
    if (!table_) return out;
    for (const auto& c : table_->columns) {
        // With a width of 80, an 11-cell id column and a 13-cell agent column, x reaches 26 and a
        // final prompt column gets 54 cells.
        const int w = column_width(*table_, c, x, width);
        out += fit_cell(table_->cell(row_.thread_id, c), w, glyphs_.ellipsis);
        x += w;
    }
    return out;
}

void ThreadOption::render(termui::Canvas& canvas) { canvas.put(0, 0, text(canvas.width())); }

void ThreadOption::default_styles(termui::StyleSheet& sheet) const {
    Widget::default_styles(sheet);
    sheet.add_default("ThreadOption", StyleRules().height(termui::cells(1)));
    sheet.add_default("ThreadOption:hover", StyleRules().background("$surface-lighten-1"));
    sheet.add_default("ThreadOption.-current", StyleRules().italic());
    sheet.add_default("ThreadOption.-highlighted", StyleRules().background("$primary").color("$background").bold());
}

// ---- ThreadTableHeader ----

ThreadTableHeader::ThreadTableHeader(const Glyphs& glyphs, Props props) : Widget(std::move(props)), glyphs_(glyphs) {}

void ThreadTableHeader::set_table(std::shared_ptr<const ThreadTable> table, std::string sort_column) {
    table_ = std::move(table);
    sort_column_ = std::move(sort_column);
    refresh();
}

std::string ThreadTableHeader::text(int width) const {
    // Two spaces stand in for the rows' cursor column, so the header lines up with the cells
    // below.
    std::string out = "  ";
    int x = 2;
    if (!table_) return out;
    for (const auto& c : table_->columns) {
        const ThreadColumn* spec = find_thread_column(c);
        const int w = column_width(*table_, c, x, width);
        const std::string label = spec->cut > 0 ? cut_text(spec->header, spec->cut, glyphs_.ellipsis) : spec->header;
        out += fit_cell(label, w, glyphs_.ellipsis);
        x += w;
    }
    return out;
}

void ThreadTableHeader::render(termui::Canvas& canvas) {
    if (!table_) return;
    // The sort column's header is drawn in the theme's primary colour and the others in muted
    // text, all bold.
    const termui::Style muted = termui::Style{}.with_fg(canvas.color("text-muted")).with_attrs(termui::kBold);
    const termui::Style active = termui::Style{}.with_fg(canvas.color("primary")).with_attrs(termui::kBold);
    int x = 2;
    for (const auto& c : table_->columns) {
        const ThreadColumn* spec = find_thread_column(c);
        const int w = column_width(*table_, c, x, canvas.width());
        const std::string label = spec->cut > 0 ? cut_text(spec->header, spec->cut, glyphs_.ellipsis) : spec->header;
        canvas.put(x, 0, fit_cell(label, w, glyphs_.ellipsis), c == sort_column_ ? active : muted);
        x += w;
    }
}

void ThreadTableHeader::default_styles(termui::StyleSheet& sheet) const {
    Widget::default_styles(sheet);
    sheet.add_default("ThreadTableHeader", StyleRules().height(termui::cells(1)));
}

// ---- DeleteThreadConfirmScreen ----

DeleteThreadConfirmScreen::DeleteThreadConfirmScreen(std::string thread_id, const Glyphs* glyphs, Props props)
    : ModalScreen<bool>(std::move(props)), thread_id_(std::move(thread_id)) {
    // Uses the glyphs passed in, or the global set when the pointer is null.
    const Glyphs& g = glyphs ? *glyphs : get_glyphs();
    // Compared by identity, so only the ASCII_GLYPHS object itself switches the box to its ASCII
    // border.
    if (&g == &ASCII_GLYPHS) add_class("-ascii");
    auto* box = mount(std::make_unique<termui::Vertical>(Props{.id = "delete-confirm-box"}));
    auto question = std::make_unique<Static>(std::vector<Line>{
        Line{Span{"Delete thread ", {}}, Span{thread_id_, termui::Style{}.with_attrs(termui::kBold)}, Span{"?", {}}}});
    question->set_id("delete-confirm-question");
    box->mount(std::move(question));
    box->mount(std::make_unique<Static>("Enter to confirm, Esc to cancel", Props{.id = "delete-confirm-hint"}));
    // Both keys are priority bindings that close the dialog with true or false; the caller's
    // callback decides what follows.
    bind("enter", [this] { dismiss(true); }, {.description = "Confirm", .priority = true});
    bind("escape", [this] { dismiss(false); }, {.description = "Cancel", .priority = true});
}

void DeleteThreadConfirmScreen::default_styles(termui::StyleSheet& sheet) const {
    ModalScreen<bool>::default_styles(sheet);
    sheet.add_default("DeleteThreadConfirmScreen #delete-confirm-box", StyleRules()
                                                                          .width(termui::cells(50))
                                                                          .height(termui::kAuto)
                                                                          .border(termui::BorderKind::Round, "$error")
                                                                          .background("$surface")
                                                                          .padding({0, 1}));
    sheet.add_default("DeleteThreadConfirmScreen.-ascii #delete-confirm-box",
                      StyleRules().border(termui::BorderKind::Ascii, "$error"));
    sheet.add_default("DeleteThreadConfirmScreen #delete-confirm-hint", StyleRules().color("$text-muted").italic());
}

// ---- ThreadSelectorScreen ----

ThreadSelectorScreen::ThreadSelectorScreen(std::optional<std::string> current_thread, std::optional<int> thread_limit,
                                           std::optional<std::vector<ThreadInfo>> initial_threads,
                                           ThreadSelectorOptions options, Props props)
    : ModalScreen<std::string>(std::move(props)), current_thread_(std::move(current_thread)),
      thread_limit_(thread_limit ? thread_limit : std::optional<int>(get_thread_limit())), options_(std::move(options)),
      has_initial_threads_(initial_threads.has_value()) {
    const ThreadConfig config = load_thread_config(options_.settings_path);
    columns_ = config.columns;
    relative_time_ = config.relative_time;
    // Any stored order other than "created_at", including an empty one, sorts by update time.
    sort_by_updated_ = config.sort_order != "created_at";
    if (&glyphs() == &ASCII_GLYPHS) add_class("-ascii");

    if (initial_threads) {
        threads_ = std::move(*initial_threads);
        // The cached rows come newest update first already.
        if (!sort_by_updated_) sort_threads_newest_first(threads_, false);
    }
    // The filtered view starts as all rows, since no query has been typed yet.
    filtered_ = threads_;
    highlight_default();
    // Computed before compose, because compose may draw the rows straight away from table_.
    recompute_table(false);
    compose();

    // Up from the first row wraps to the last. With an empty list the target is -1, which
    // move_highlight ignores.
    bind("up,k", [this] { move_highlight(selected_ <= 0 ? static_cast<int>(filtered_.size()) - 1 : selected_ - 1); },
         {.description = "Previous", .priority = true, .show = false});
    // Down from the last row wraps to the first.
    bind("down,j", [this] { move_highlight(selected_ + 1 >= static_cast<int>(filtered_.size()) ? 0 : selected_ + 1); },
         {.description = "Next", .priority = true, .show = false});
    // Paging moves by the viewport height and stops at the ends instead of wrapping.
    bind("pageup", [this] { move_highlight(std::max(0, selected_ - page_size())); },
         {.description = "Page up", .priority = true, .show = false});
    bind("pagedown",
         [this] { move_highlight(std::min(static_cast<int>(filtered_.size()) - 1, selected_ + page_size())); },
         {.description = "Page down", .priority = true, .show = false});
    bind("enter",
         [this] {
             if (confirming_ || filtered_.empty() || load_failed_) return;
             // Enter closes the screen with the highlighted thread's id; the guards rule out an
             // open dialog, an empty list and a failed load.
             dismiss(filtered_[static_cast<size_t>(selected_)].thread_id);
         },
         {.description = "Select", .priority = true});
    bind("escape", [this] { action_cancel(); }, {.description = "Cancel", .priority = true});
    bind("ctrl+d", [this] { action_delete_thread(); }, {.description = "Delete", .priority = true});
    bind("tab", [this] { action_focus_next_filter(); }, {.description = "Next option", .priority = true, .show = false});
    bind("shift+tab", [this] { action_focus_previous_filter(); },
         {.description = "Previous option", .priority = true, .show = false});

    on<termui::Input::Changed>([this](termui::Input::Changed& m) {
        // Only the search box's changes are handled here; changes from other inputs pass on.
        if (m.sender() != search_) return;
        m.stop();
        search_text_ = m.value;
        if (load_failed_) return;
        // Each change takes a new generation number, so a slower search started earlier discards
        // its own result.
        run_worker(search_task(search_text_, ++search_generation_), "render", true);
    });
    // Submitted events are swallowed; Enter is handled by the priority binding above.
    on<termui::Input::Submitted>([](termui::Input::Submitted& m) { m.stop(); });
    on<Checkbox::Changed>([this](Checkbox::Changed& m) {
        // Messages whose sender is not a Checkbox are ignored and left unstopped.
        auto* box = dynamic_cast<Checkbox*>(m.sender());
        if (!box) return;
        m.stop();
        on_option_changed(box, m.value);
    });
    on<ThreadOption::Clicked>([this](ThreadOption::Clicked& m) {
        m.stop();
        // While the delete dialog is open, clicks on rows are ignored.
        if (confirming_) return;
        dismiss(m.thread_id);
    });
    on<termui::Click>([this](termui::Click& c) { open_style_link(c, *this); });
}

ThreadSelectorScreen::~ThreadSelectorScreen() = default;

const Glyphs& ThreadSelectorScreen::glyphs() const { return options_.glyphs ? *options_.glyphs : get_glyphs(); }

ThreadStore& ThreadSelectorScreen::store() const { return options_.store ? *options_.store : thread_store(); }

// Columns follow THREAD_COLUMN_ORDER, whatever order the saved config lists them in.
std::vector<std::string> ThreadSelectorScreen::visible_columns() const {
    std::vector<std::string> out;
    for (const auto& c : THREAD_COLUMN_ORDER)
        if (column_visible(c.key)) out.push_back(c.key);
    return out;
}

bool ThreadSelectorScreen::column_visible(const std::string& key) const {
    // A column absent from the saved config counts as hidden.
    for (const auto& [name, on] : columns_)
        if (name == key) return on;
    return false;
}

std::optional<std::string> ThreadSelectorScreen::highlighted_thread() const {
    // No id while the list is empty or failed to load, so selected_ is never used to index an
    // empty list.
    if (filtered_.empty() || load_failed_) return std::nullopt;
    return filtered_[static_cast<size_t>(selected_)].thread_id;
}

void ThreadSelectorScreen::compose() {
    auto* frame = mount(std::make_unique<termui::Vertical>(Props{.id = "thread-selector-frame"}));
    title_ = frame->mount(std::make_unique<ThemedText>(
        [this](const ThemeColors& colors, bool) {
            if (!current_thread_) return std::vector<Line>{Line{Span{"Select Thread", {}}}};
            if (!tracing_link_) return std::vector<Line>{Line{Span{"Select Thread (current: " + *current_thread_ + ")", {}}}};
            termui::Style link = termui::Style{}.with_fg(hex(colors.primary())).with_link(*tracing_link_);
            return std::vector<Line>{
                Line{Span{"Select Thread (current: ", {}}, Span{*current_thread_, link}, Span{")", {}}}};
        },
        Props{.id = "thread-title"}));
    search_ = frame->mount(std::make_unique<termui::Input>("", "Type to search threads...", Props{.id = "thread-search"}));
    auto* body = frame->mount(std::make_unique<termui::Horizontal>(Props{.id = "thread-body"}));
    auto* table = body->mount(std::make_unique<termui::Vertical>(Props{.id = "thread-table"}));
    header_ = table->mount(std::make_unique<ThreadTableHeader>(glyphs(), Props{.id = "thread-header"}));
    rows_view_ = table->mount(std::make_unique<termui::ScrollView>(Props{.id = "thread-rows"}));
    auto* side = body->mount(std::make_unique<termui::Vertical>(Props{.id = "thread-options"}));
    side->mount(std::make_unique<Static>("Options", Props{.id = "thread-options-title"}));
    side->mount(std::make_unique<Static>(
        "Tab through sort and column toggles. Column visibility persists between sessions.",
        Props{.id = "thread-options-help"}));
    sort_box_ = side->mount(std::make_unique<Checkbox>(
        std::string("Sort by ") + (sort_by_updated_ ? "Updated At" : "Created At"), sort_by_updated_,
        Props{.id = "thread-sort"}));
    relative_box_ =
        side->mount(std::make_unique<Checkbox>("Relative Timestamps", relative_time_, Props{.id = "thread-relative"}));
    for (const auto& c : THREAD_COLUMN_ORDER) {
        // Each box's id is kColumnBoxPrefix plus the column key, which on_option_changed parses
        // back.
        column_boxes_.push_back(side->mount(std::make_unique<Checkbox>(
            c.toggle_label, column_visible(c.key), Props{.id = std::string(kColumnBoxPrefix) + c.key})));
    }
    help_ = frame->mount(std::make_unique<Static>(std::string(), Props{.id = "thread-help"}));

    // Rows passed in are drawn at once; otherwise the list area shows a loading note until
    // load_task finishes.
    if (has_initial_threads_) {
        rebuild_rows(false);
    } else {
        refresh_header();
        refresh_help();
        show_row_message("Loading threads...", "-dim");
    }
}

void ThreadSelectorScreen::default_styles(termui::StyleSheet& sheet) const {
    ModalScreen<std::string>::default_styles(sheet);
    using termui::BorderKind;
    using termui::cells;
    using termui::fr;
    using termui::percent;
    sheet.add_default("ThreadSelectorScreen #thread-selector-frame", StyleRules()
                                                                         .width(percent(100))
                                                                         .max_width(percent(98))
                                                                         .height(percent(90))
                                                                         .border(BorderKind::Round, "$primary")
                                                                         .background("$surface")
                                                                         .padding({0, 1}));
    sheet.add_default("ThreadSelectorScreen.-ascii #thread-selector-frame",
                      StyleRules().border(BorderKind::Ascii, "$success"));
    sheet.add_default("ThreadSelectorScreen #thread-title", StyleRules().bold());
    sheet.add_default("ThreadSelectorScreen #thread-body", StyleRules().height(fr(1)));
    sheet.add_default("ThreadSelectorScreen #thread-table", StyleRules().width(fr(1)).min_width(cells(40)).height(fr(1)));
    sheet.add_default("ThreadSelectorScreen #thread-rows", StyleRules().height(fr(1)));
    sheet.add_default("ThreadSelectorScreen #thread-options", StyleRules()
                                                                  .width(cells(28))
                                                                  .min_width(cells(24))
                                                                  .height(fr(1))
                                                                  .border_left(BorderKind::Solid, "$border")
                                                                  .padding({0, 1}));
    sheet.add_default("ThreadSelectorScreen.-ascii #thread-options", StyleRules().border_left(BorderKind::Ascii, "$border"));
    sheet.add_default("ThreadSelectorScreen #thread-options-title", StyleRules().bold().color("$primary"));
    sheet.add_default("ThreadSelectorScreen #thread-options-help", StyleRules().color("$text-muted").margin({0, 0, 1, 0}));
    sheet.add_default("ThreadSelectorScreen #thread-help", StyleRules().text_align(termui::TextAlign::Center).color("$text-muted"));
    sheet.add_default("ThreadSelectorScreen .thread-row-message", StyleRules().padding({0, 2}));
    sheet.add_default("ThreadSelectorScreen .thread-row-message.-dim", StyleRules().dim());
    sheet.add_default("ThreadSelectorScreen .thread-row-message.-error", StyleRules().color("$error"));
}

void ThreadSelectorScreen::on_mount() {
    ModalScreen<std::string>::on_mount();
    focus_search();
    if (has_initial_threads_) {
        // Waits for the first refresh so the rows are laid out before scrolling to the highlighted
        // one.
        call_after_refresh([this] {
            scroll_to_highlight();
            if (current_thread_) start_tracing_lookup();
            // Only if the browser is still open by then.
            if (is_attached() && !dismissed()) start_load();
        });
    } else {
        // Without initial rows, the load starts at once; load_task itself starts the tracing
        // lookup when it finishes.
        start_load();
    }
}

void ThreadSelectorScreen::focus_search() {
    if (search_ && search_->is_attached()) search_->focus();
}

std::string ThreadSelectorScreen::title_text() const { return title_ ? title_->text() : std::string(); }

std::string ThreadSelectorScreen::help_text() const { return help_ ? help_->text() : std::string(); }

std::optional<std::string> ThreadSelectorScreen::row_area_message() const {
    if (!row_message_) return std::nullopt;
    return row_message_->text();
}

void ThreadSelectorScreen::refresh_help() {
    const Glyphs& g = glyphs();
    const std::string sep = " " + g.bullet + " ";
    std::string text = g.arrow_up + "/" + g.arrow_down + " navigate" + sep + "Enter select" + sep +
                       "Tab/Shift+Tab focus options" + sep + "Space toggle option" + sep + "Ctrl+D delete" + sep +
                       "Esc cancel";
    // The note appears when the loaded count reaches the limit; for example, a limit of 20 with 20
    // rows loaded.
    if (thread_limit_ && static_cast<int>(threads_.size()) >= *thread_limit_) {
        text += fmt::format("\nShowing last {} threads. Set ZV_CLI_RECENT_THREADS to override.", *thread_limit_);
    }
    help_->update(text);
}

void ThreadSelectorScreen::refresh_header() { header_->set_table(table_, sort_column()); }

void ThreadSelectorScreen::recompute_table(bool reuse) {
    // Reuse is allowed only when a table already exists.
    table_ = compute_thread_table(filtered_, visible_columns(), relative_time_, glyphs(), reuse && table_ != nullptr);
}

void ThreadSelectorScreen::show_row_message(const std::string& text, const std::string& cls) {
    rows_view_->remove_children();
    // Emptying rows_ makes move_highlight refuse to move until rows are rebuilt, because rows_ no
    // longer matches filtered_.
    rows_.clear();
    row_message_ = rows_view_->mount(std::make_unique<Static>(text, Props{.classes = "thread-row-message " + cls}));
}

void ThreadSelectorScreen::rebuild_rows(bool recompute_widths) {
    // Every step from the removals to the last mount runs here without
    // yielding to the loop, so two rebuilds can never interleave.
    if (rendering_) return;
    rendering_ = true;
    ++rebuilds_;
    // Widths are recomputed when asked, or when there is no table yet.
    if (recompute_widths || !table_) recompute_table();
    rows_view_->remove_children();
    rows_.clear();
    row_message_ = nullptr;
    refresh_header();
    refresh_help();
    if (filtered_.empty()) {
        row_message_ = rows_view_->mount(
            std::make_unique<Static>("No threads found", Props{.classes = "thread-row-message -dim"}));
    } else {
        // Keeps the highlight inside the new list, for example after a search shrinks it from 30
        // rows to 5.
        selected_ = std::clamp(selected_, 0, static_cast<int>(filtered_.size()) - 1);
        rows_.reserve(filtered_.size());
        for (size_t i = 0; i < filtered_.size(); ++i) {
            const bool current = current_thread_ && filtered_[i].thread_id == *current_thread_;
            rows_.push_back(rows_view_->mount(std::make_unique<ThreadOption>(
                filtered_[i], static_cast<int>(i), table_, glyphs(), static_cast<int>(i) == selected_, current)));
        }
    }
    rendering_ = false;
    // Scrolling waits until after the next refresh, once the new rows have been laid out.
    call_after_refresh([this] { scroll_to_highlight(); });
}

void ThreadSelectorScreen::scroll_to_highlight() {
    if (rows_.empty() || selected_ < 0 || selected_ >= static_cast<int>(rows_.size())) return;
    // Highlighting the first row scrolls fully home rather than just bringing that row into view.
    if (selected_ == 0) rows_view_->scroll_home();
    else rows_view_->scroll_to_widget(rows_[static_cast<size_t>(selected_)]);
}

void ThreadSelectorScreen::highlight_default() {
    selected_ = 0;
    // The current thread is highlighted when it is in the filtered view; otherwise the first row
    // is.
    if (!current_thread_) return;
    for (size_t i = 0; i < filtered_.size(); ++i) {
        if (filtered_[i].thread_id == *current_thread_) {
            selected_ = static_cast<int>(i);
            return;
        }
    }
}

void ThreadSelectorScreen::move_highlight(int index) {
    // Refuses while the dialog is open, after a failed load, on an empty list, or while rows_ is
    // out of step with filtered_ (for example during loading).
    if (confirming_ || load_failed_ || filtered_.empty() || rows_.size() != filtered_.size()) return;
    index = std::clamp(index, 0, static_cast<int>(rows_.size()) - 1);
    if (index == selected_) return;
    // Only the old and new rows change state, so a move repaints two rows instead of rebuilding
    // the list.
    rows_[static_cast<size_t>(selected_)]->set_highlighted(false);
    rows_[static_cast<size_t>(index)]->set_highlighted(true);
    selected_ = index;
    scroll_to_highlight();
}

int ThreadSelectorScreen::page_size() const {
    return thread_page_size(rows_view_ ? std::optional<int>(rows_view_->viewport_height()) : std::nullopt);
}

void ThreadSelectorScreen::action_focus_next_filter() {
    if (confirming_ || !app()) return;
    // The cycle runs search box, sort box, relative-time box, then one box per column.
    std::vector<termui::Widget*> cycle{search_, sort_box_, relative_box_};
    cycle.insert(cycle.end(), column_boxes_.begin(), column_boxes_.end());
    auto it = std::find(cycle.begin(), cycle.end(), app()->focused());
    // Focus outside the cycle jumps to the search box; from the last column box, the modulo wraps
    // back to it.
    if (it == cycle.end()) search_->focus();
    else cycle[static_cast<size_t>(it - cycle.begin() + 1) % cycle.size()]->focus();
}

void ThreadSelectorScreen::action_focus_previous_filter() {
    if (confirming_ || !app()) return;
    std::vector<termui::Widget*> cycle{search_, sort_box_, relative_box_};
    cycle.insert(cycle.end(), column_boxes_.begin(), column_boxes_.end());
    auto it = std::find(cycle.begin(), cycle.end(), app()->focused());
    if (it == cycle.end()) cycle.back()->focus();
    else cycle[static_cast<size_t>(it - cycle.begin() + static_cast<long>(cycle.size()) - 1) % cycle.size()]->focus();
}

bool ThreadSelectorScreen::on_key(const termui::Key& key) {
    // A letter typed while a check box (or nothing) has the focus goes to
    // the search box.
    if (confirming_ || !search_ || search_->has_focus()) return false;
    if (key.modifiers & (termui::kCtrl | termui::kAlt | termui::kSuper)) return false;
    // j and k stay navigation keys, and characters that are not letters are not taken.
    if (key.character == "j" || key.character == "k" || !is_letter(key.character)) return false;
    // If the search box cannot take focus, the key is left for other handlers.
    if (!search_->focus()) return false;
    search_->insert(key.character, false);
    // After a short timer, the cursor moves to the end of the search text.
    set_timer(0.01, [this] {
        if (search_) search_->move_cursor(search_->end_position());
    });
    return true;
}

void ThreadSelectorScreen::action_delete_thread() {
    if (confirming_ || !app()) return;
    // With nothing that could be deleted, Ctrl+D closes the whole application, through the host
    // when one is given.
    if (filtered_.empty() || load_failed_) {
        if (options_.host) options_.host->exit_application();
        else app()->exit();
        return;
    }
    const std::string id = filtered_[static_cast<size_t>(selected_)].thread_id;
    // Blocks navigation, selection, other options and another delete until the dialog's callback
    // runs.
    confirming_ = true;
    // The weak reference makes the callback do nothing if the screen is gone by the time the
    // dialog closes.
    termui::Ref<ThreadSelectorScreen> self(this);
    app()->push_screen(std::make_unique<DeleteThreadConfirmScreen>(id, &glyphs()), [self, id](std::optional<bool> confirmed) {
        ThreadSelectorScreen* screen = self.get();
        if (!screen) return;
        screen->confirming_ = false;
        if (!confirmed || !*confirmed) {
            screen->focus_search();
            return;
        }
        screen->run_worker(screen->delete_task(id), "delete");
    });
}

void ThreadSelectorScreen::start_load() { run_worker(load_task(), "load", true); }

void ThreadSelectorScreen::start_enrichment() {
    // Starts only when a visible messages or prompt column still lacks data on some row.
    if (!wants_counts(threads_) && !wants_prompts(threads_)) return;
    run_worker(enrich_task(), "enrich", true);
}

void ThreadSelectorScreen::start_tracing_lookup() {
    if (current_thread_) run_worker(tracing_task(*current_thread_), "tracing", true);
}

bool ThreadSelectorScreen::wants_counts(const std::vector<ThreadInfo>& rows) const {
    if (!column_visible("messages")) return false;
    return std::any_of(rows.begin(), rows.end(), [](const ThreadInfo& r) { return !r.message_count; });
}

bool ThreadSelectorScreen::wants_prompts(const std::vector<ThreadInfo>& rows) const {
    if (!column_visible(kPromptColumn)) return false;
    return std::any_of(rows.begin(), rows.end(), [](const ThreadInfo& r) { return !r.initial_prompt; });
}

void ThreadSelectorScreen::apply_search_in_place() {
    // Filters synchronously on the loop, for callers that change threads_ and need filtered_ in
    // step at once.
    filtered_ = filter_threads(threads_, search_text_, sort_by_updated_, options_.matcher);
    // A search still on its way was made over older rows.
    ++search_generation_;
}

Task<void> ThreadSelectorScreen::load_task() {
    ListThreadsOptions query;
    // Uses the limit fixed at construction, or the current configured limit when there is none.
    query.limit = thread_limit_ ? *thread_limit_ : get_thread_limit();
    query.sort_by = sort_by_updated_ ? "updated" : "created";
    // Taken as a pointer so the worker's closure copies it, not the screen.
    ThreadStore* st = &store();
    std::vector<ThreadInfo> rows;
    std::optional<std::string> failure;
    try {
        // Awaitables that hold a closure are named: a closure temporary inside
        // a co_await expression is destroyed twice by the compiler we build with.
        auto listing = termui::to_thread([st, query] { return st->list_threads(query); });
        rows = co_await listing;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // The failed state turns off search, selection, navigation and enrichment until the screen
        // closes; Esc still works.
        load_failed_ = true;
        threads_.clear();
        filtered_.clear();
        show_row_message("Failed to load threads: " + *failure + ". Press Esc to close.", "-error");
        if (app()) {
            // Drops focus from this screen's widgets, so letters typed afterwards no longer reach
            // the search box.
            if (termui::Widget* f = app()->focused(); f && f->screen() == this) f->blur();
        }
        co_return;
    }
    // Fills counts and prompts known from earlier loads before deciding what still needs fetching.
    st->apply_cached_thread_message_counts(rows);
    st->apply_cached_thread_initial_prompts(rows);
    // On a first load with no cached rows, details are fetched before anything is shown. With
    // initial rows, that work is left to start_enrichment so the list stays visible.
    if (!has_initial_threads_) {
        const bool counts = wants_counts(rows), prompts = wants_prompts(rows);
        if (counts || prompts) {
            try {
                auto details = termui::to_thread([st, rows, counts, prompts]() mutable {
                    st->populate_thread_checkpoint_details(rows, counts, prompts);
                    return rows;
                });
                rows = co_await details;
            } catch (const std::exception& e) {
                log().warning(fmt::format("Could not load thread details: {}", e.what()));
            }
        }
    }

    threads_ = std::move(rows);
    apply_search_in_place();
    highlight_default();
    // When the reloaded rows match the drawn ones in order, by id and checkpoint, the widgets are
    // updated in place instead of rebuilt, so the list does not flicker.
    bool same = has_initial_threads_ && rows_.size() == filtered_.size() && !rows_.empty();
    for (size_t i = 0; same && i < rows_.size(); ++i) {
        const ThreadInfo& before = rows_[i]->row();
        same = before.thread_id == filtered_[i].thread_id && before.latest_checkpoint_id == filtered_[i].latest_checkpoint_id;
    }
    if (same) {
        recompute_table(false);
        for (size_t i = 0; i < rows_.size(); ++i) {
            rows_[i]->update(filtered_[i], table_);
            rows_[i]->set_highlighted(static_cast<int>(i) == selected_);
        }
        refresh_header();
        refresh_help();
        scroll_to_highlight();
    } else {
        rebuild_rows();
    }
    // Runs after the rows are in place; rows still missing counts or prompts are filled in the
    // background.
    start_enrichment();
    start_tracing_lookup();
}

Task<void> ThreadSelectorScreen::enrich_task() {
    // Checked again because the rows may have changed since the task was queued.
    const bool counts = wants_counts(threads_), prompts = wants_prompts(threads_);
    if (!counts && !prompts) co_return;
    ThreadStore* st = &store();
    // The worker gets a copy, so threads_ can change on the loop while details load.
    std::vector<ThreadInfo> rows = threads_;
    try {
        auto details = termui::to_thread([st, rows = std::move(rows), counts, prompts]() mutable {
            st->populate_thread_checkpoint_details(rows, counts, prompts);
            return rows;
        });
        rows = co_await details;
    } catch (const std::exception& e) {
        log().warning(fmt::format("Could not load thread details: {}", e.what()));
        co_return;
    }
    std::unordered_map<std::string, const ThreadInfo*> by_id;
    for (const auto& r : rows) by_id.emplace(r.thread_id, &r);
    // Merges by id and only fills fields that are still missing. Rows deleted meanwhile are
    // skipped, and values that arrived meanwhile are kept.
    auto merge = [&](std::vector<ThreadInfo>& target) {
        for (auto& r : target) {
            auto it = by_id.find(r.thread_id);
            if (it == by_id.end()) continue;
            if (!r.message_count) r.message_count = it->second->message_count;
            if (!r.initial_prompt) r.initial_prompt = it->second->initial_prompt;
        }
    };
    merge(threads_);
    merge(filtered_);

    if (prompts && !trimmed(search_text_).empty()) {
        // Prompts are searchable: the filter may now find more.
        const std::optional<std::string> keep = highlighted_thread();
        apply_search_in_place();
        selected_ = 0;
        for (size_t i = 0; keep && i < filtered_.size(); ++i)
            if (filtered_[i].thread_id == *keep) selected_ = static_cast<int>(i);
        rebuild_rows();
        co_return;
    }
    recompute_table(false);
    // If the row count still matches, the widgets take the new cells in place; otherwise the list
    // is rebuilt.
    if (rows_.size() == filtered_.size()) {
        for (size_t i = 0; i < rows_.size(); ++i) rows_[i]->update(filtered_[i], table_);
        refresh_header();
    } else {
        rebuild_rows(false);
    }
}

Task<void> ThreadSelectorScreen::search_task(std::string text, uint64_t generation) {
    std::vector<ThreadInfo> rows = threads_;
    const bool by_updated = sort_by_updated_;
    FuzzyMatcher matcher = options_.matcher;
    // Filters a snapshot of threads_ on another thread, with the options captured by value.
    auto filtering = termui::to_thread([rows = std::move(rows), text, by_updated, matcher]() mutable {
        return filter_threads(std::move(rows), text, by_updated, matcher);
    });
    std::vector<ThreadInfo> result = co_await filtering;
    // The result is dropped if another search, a reload or a delete bumped the generation
    // meanwhile, or if loading failed.
    if (generation != search_generation_ || load_failed_) co_return;
    filtered_ = std::move(result);
    // A typed query highlights the best match; an emptied query returns to the current thread.
    if (!trimmed(text).empty()) selected_ = 0;
    else highlight_default();
    rebuild_rows();
}

Task<void> ThreadSelectorScreen::tracing_task(std::string thread_id) {
    termui::OnceFuture<std::optional<std::string>> found;
    auto lookup = options_.tracing_url;
    // The lookup runs on the executor and resolves the future with a URL, or with nothing if it
    // throws.
    app()->loop().executor().submit([found, lookup, thread_id]() mutable {
        try {
            // Uses the injected lookup when one is set, and the default URL builder otherwise.
            found.resolve(lookup ? lookup(thread_id) : build_langsmith_thread_url(thread_id));
        } catch (const std::exception& e) {
            log().debug(fmt::format("Tracing link lookup failed: {}", e.what()));
            found.resolve(std::nullopt);
        }
    });
    // After options_.tracing_timeout, the timer resolves the same future with no URL, so the title
    // never waits on a slow lookup.
    const termui::TimerId timer = set_timer(options_.tracing_timeout, [found]() mutable { found.resolve(std::nullopt); });
    std::optional<std::string> url = co_await found;
    cancel_timer(timer);
    // Without a non-empty URL, the title keeps its plain form.
    if (!url || url->empty()) co_return;
    tracing_link_ = *url;
    // Rebuilding the title makes the builder emit the linked form now that tracing_link_ is set.
    title_->rebuild();
}

Task<void> ThreadSelectorScreen::delete_task(std::string thread_id) {
    std::optional<std::string> next;
    const size_t sel = static_cast<size_t>(selected_);
    // The neighbour to highlight afterwards is chosen before deleting, preferring the row below;
    // deleting row 2 of 5 later highlights what was row 3.
    if (sel + 1 < filtered_.size()) next = filtered_[sel + 1].thread_id;
    else if (sel > 0 && sel - 1 < filtered_.size()) next = filtered_[sel - 1].thread_id;

    ThreadStore* st = &store();
    std::optional<std::string> failure;
    try {
        auto deletion = termui::to_thread([st, thread_id] { return st->delete_thread(thread_id); });
        co_await deletion;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log().warning(fmt::format("Failed to delete thread {}: {}", thread_id, *failure));
        // The notice shows the first 8 characters of the id for 3 seconds; the lists stay
        // unchanged.
        if (app()) app()->notify("Failed to delete thread " + thread_id.substr(0, 8), termui::Severity::Error, 3.0);
        focus_search();
        co_return;
    }
    // Removes the row from the full list and re-runs the filter, which also invalidates any search
    // in flight.
    std::erase_if(threads_, [&](const ThreadInfo& r) { return r.thread_id == thread_id; });
    apply_search_in_place();
    // Clamped first as a fallback, then moved to the chosen neighbour if it is still visible.
    selected_ = std::max(0, std::min(selected_, static_cast<int>(filtered_.size()) - 1));
    for (size_t i = 0; next && i < filtered_.size(); ++i)
        if (filtered_[i].thread_id == *next) selected_ = static_cast<int>(i);
    rebuild_rows();
    focus_search();
}

void ThreadSelectorScreen::on_option_changed(Checkbox* box, bool value) {
    if (confirming_) return;
    if (box == sort_box_) {
        // Ignores a change event that only repeats the current state.
        if (value == sort_by_updated_) return;
        sort_by_updated_ = value;
        // Only the filtered view is re-sorted here; a later search sorts again from threads_ with
        // the new order.
        sort_threads_newest_first(filtered_, sort_by_updated_);
        highlight_default();
        sort_box_->set_label(std::string("Sort by ") + (value ? "Updated At" : "Created At"));
        rebuild_rows();
        const std::string order = sort_column();
        auto path = options_.settings_path;
        termui::Ref<ThreadSelectorScreen> self(this);
        // The change number is taken on the loop, in the order the user toggled, before the save
        // is queued.
        const uint64_t change = sort_saves().next();
        // The coroutine takes its data as parameters rather than captures. Parameters are copied
        // into the coroutine frame, while a capturing lambda's closure would be destroyed before
        // the coroutine resumes.
        run_worker([](std::string order, std::optional<std::string> path, termui::Ref<ThreadSelectorScreen> self,
                      uint64_t change) -> Task<void> {
            auto saving = termui::to_thread([order, path, change] {
                try {
                    return sort_saves().run(change, [&] { return save_thread_sort_order(order, path); });
                } catch (const std::exception& e) {
                    log().warning(fmt::format("Could not save thread sort_order preference: {}", e.what()));
                    return false;
                }
            });
            const bool saved = co_await saving;
            // Only a failed save that was actually attempted warns, and only if the screen still
            // has an application.
            if (!saved && self && self->app())
                self->app()->notify("Could not save sort preference", termui::Severity::Warning);
        }(order, path, self, change), "save");
        return;
    }
    if (box == relative_box_) {
        if (value == relative_time_) return;
        relative_time_ = value;
        auto path = options_.settings_path;
        const uint64_t change = relative_time_saves().next();
        run_worker([](bool value, std::optional<std::string> path, uint64_t change) -> Task<void> {
            auto saving = termui::to_thread([value, path, change] {
                // The save result is ignored here, so a failed save is not reported to the user.
                return relative_time_saves().run(change, [&] { return save_thread_relative_time(value, path); });
            });
            co_await saving;
        }(value, path, change), "save");
        // Rebuilt so every timestamp cell switches between relative and absolute form.
        rebuild_rows();
        return;
    }
    const std::string& id = box->id();
    if (!id.starts_with(kColumnBoxPrefix)) return;
    const std::string key = id.substr(std::char_traits<char>::length(kColumnBoxPrefix));
    auto it = std::find_if(columns_.begin(), columns_.end(), [&](const auto& c) { return c.first == key; });
    // Unknown keys and unchanged states are ignored.
    if (it == columns_.end() || it->second == value) return;
    it->second = value;
    sort_threads_newest_first(filtered_, sort_by_updated_);
    highlight_default();
    // Showing the messages or prompt column may need data not yet loaded, so enrichment is
    // started.
    if (value && (key == "messages" || key == kPromptColumn)) start_enrichment();
    save_columns();
    rebuild_rows();
}

void ThreadSelectorScreen::save_columns() {
    // The worker gets a snapshot of the column settings, so later toggles cannot change what this
    // save writes.
    auto columns = columns_;
    auto path = options_.settings_path;
    const uint64_t change = column_saves().next();
    run_worker([](std::vector<std::pair<std::string, bool>> columns, std::optional<std::string> path,
                  uint64_t change) -> Task<void> {
        auto saving = termui::to_thread([columns, path, change] {
            return column_saves().run(change, [&] { return save_thread_columns(columns, path); });
        });
        co_await saving;
    }(std::move(columns), std::move(path), change), "save");
}

}  // namespace vxdiag::agent
