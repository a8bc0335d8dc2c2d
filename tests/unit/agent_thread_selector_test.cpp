// The thread browser: cell texts, cuts and widths, the time texts, the
// matcher and the search, the page size; then the screen headless over a real
// sessions.db written by the checkpoint store, with its preferences read back
// from agent.yml.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "agent_log_capture.hpp"
#include "common/termui/screens.hpp"
#include "common/tool/fuzzy_match.hpp"
#include "env_guard.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/thread_selector.hpp"
#include "termui/pilot.hpp"

namespace agent_thread_selector_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
namespace fs = std::filesystem;
using namespace std::chrono;

// ---- pure pieces ----

struct UtcZone {
    // Restores TZ when the struct is destroyed.
    EnvGuard guard{{"TZ"}};
    UtcZone() {
        // With TZ set to UTC and tzset called, times are rendered in UTC while this object lives.
        EnvGuard::set("TZ", "UTC");
        tzset();
    }
    ~UtcZone() { tzset(); }
};

// now is 2026-03-01 12:00 UTC. at(age) stores an updated_at that is `age` earlier and renders it
// in relative form against that fixed now.
TEST(ThreadSelectorTexts, TimesWithAFixedNow) {
    UtcZone utc;
    const auto now = sys_days{year{2026} / 3 / 1} + hours{12};
    auto at = [&](system_clock::duration age) {
        ThreadInfo r;
        std::time_t t = system_clock::to_time_t(floor<seconds>(now - age));
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[40];
        // Writes the UTC time with an explicit +00:00 offset, the form the parser reads.
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
        r.updated_at = buf;
        return thread_cell_text(r, "updated_at", true, UNICODE_GLYPHS, now);
    };
    // 359 days still reads as months. 360 days is the first age shown as one year.
    EXPECT_EQ(at(days{359}), "11mo ago");
    EXPECT_EQ(at(days{360}), "1y ago");
    EXPECT_EQ(at(days{365}), "1y ago");
    EXPECT_EQ(at(minutes{59}), "59m ago");
    // A time 2 seconds in the future reads "just now".
    EXPECT_EQ(at(-seconds{2}), "just now");

    ThreadInfo r;
    r.created_at = "2025-12-05T18:10:00+00:00";
    // Absolute form: lower-case month, two-digit day, 12-hour clock with a lower-case am/pm. 18:10
    // becomes "6:10pm".
    EXPECT_EQ(thread_cell_text(r, "created_at", false, UNICODE_GLYPHS), "dec 05, 6:10pm");
    r.created_at = "not a time";
    // An unparseable time gives an empty cell, and so does a missing one.
    EXPECT_EQ(thread_cell_text(r, "created_at", false, UNICODE_GLYPHS), "");
    EXPECT_EQ(thread_cell_text(r, "updated_at", true, UNICODE_GLYPHS), "") << "missing time";
}

TEST(ThreadSelectorTexts, CutsInBothCharsetModes) {
    ThreadInfo r;
    // The id loses its hyphens before it is cut. Both glyph sets give a 10-character cell: 9
    // characters plus "…", or 7 characters plus "...".
    r.thread_id = "019a3b4c-5d6e-7f80-9a1b-2c3d4e5f6a7b";
    r.message_count = 12345;
    r.git_branch = "feature/very-long\n\tbranch-name";
    // Runs of newlines, tabs and spaces in the prompt collapse to single spaces.
    r.initial_prompt = std::optional<std::string>("first\n\n  line\tand more");
    struct Case {
        const char* column;
        const char* unicode;
        const char* ascii;
    } cases[] = {
        {"thread_id", "019a3b4c5\u2026", "019a3b4..."},
        {"messages", "123\u2026", "1..."},
        {"agent_name", "unknown", "unknown"},
        {"git_branch", "feature/very-lo\u2026", "feature/very-..."},
        {"initial_prompt", "first line and more", "first line and more"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thread_cell_text(r, c.column, true, UNICODE_GLYPHS), c.unicode) << c.column;
        EXPECT_EQ(thread_cell_text(r, c.column, true, ASCII_GLYPHS), c.ascii) << c.column;
    }
    r.message_count.reset();
    // A count that has not been loaded yet shows "..." even with Unicode glyphs.
    EXPECT_EQ(thread_cell_text(r, "messages", true, UNICODE_GLYPHS), "...") << "not loaded yet";
    // A limit of 3 is no longer than "...", so the text is cut plainly with no ellipsis.
    EXPECT_EQ(cut_text("abcdef", 3, "..."), "abc") << "a limit no longer than the ellipsis cuts plainly";
    // Five é with a limit of 4 keep three and add "…". Limits count characters, not UTF-8 bytes.
    EXPECT_EQ(cut_text("\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u2026"), "\u00e9\u00e9\u00e9\u2026") << "characters, not bytes";
}

// Each fixed column is as wide as its longest cell plus one space. For example,
// "/srv/projects/alpha" has 19 characters, so cwd is 20, and the agent name is cut to 12 and gets
// 13.
TEST(ThreadSelectorTexts, WidthsFitTheLongestCellAndAreRemembered) {
    std::vector<ThreadInfo> rows(2);
    rows[0].thread_id = "a";
    rows[0].agent_name = "reviewer-agent-x";  // cut to 12
    rows[0].cwd = "/srv/projects/alpha";
    rows[1].thread_id = "b";
    rows[1].latest_checkpoint_id = "c1";
    const std::vector<std::string> cols{"thread_id", "agent_name", "messages", "cwd", "initial_prompt"};
    auto t = compute_thread_table(rows, cols, false, UNICODE_GLYPHS, false);
    EXPECT_EQ(t->widths.at("thread_id"), 11) << "fixed width and its column of space";
    EXPECT_EQ(t->widths.at("agent_name"), 13);
    EXPECT_EQ(t->widths.at("messages"), 5);
    EXPECT_EQ(t->widths.at("cwd"), 20);
    EXPECT_FALSE(t->widths.count("initial_prompt")) << "the prompt takes what is left";
    // Row "b" has no agent name, so the cached cell text is "unknown".
    EXPECT_EQ(t->cell("b", "agent_name"), "unknown");

    // Counter read after the first build. The two later builds with a new state add 2, so the
    // same-state call computes nothing.
    const size_t computed = thread_table_computations();
    EXPECT_EQ(compute_thread_table(rows, cols, false, UNICODE_GLYPHS).get(), t.get()) << "same state: remembered";
    rows[1].message_count = 3;
    auto after = compute_thread_table(rows, cols, false, UNICODE_GLYPHS);
    // Setting a message count changes the state, so a new table is built.
    EXPECT_NE(after.get(), t.get()) << "a loaded count is a new state";
    EXPECT_EQ(after->cell("b", "messages"), "3");
    // Changing the third argument is also a new state.
    EXPECT_NE(compute_thread_table(rows, cols, true, UNICODE_GLYPHS).get(), after.get());
    EXPECT_EQ(thread_table_computations(), computed + 2);
}

TEST(ThreadSelectorTexts, PageSize) {
    // With no viewport height, or a height of 0, the page is 10 rows. Otherwise it is the height.
    EXPECT_EQ(thread_page_size(std::nullopt), 10);
    EXPECT_EQ(thread_page_size(0), 10);
    EXPECT_EQ(thread_page_size(7), 7);
}

TEST(FuzzyMatch, OrderingProperties) {
    // A score of 0 means no match: a missing character, the wrong order, or a pattern longer than
    // the text.
    EXPECT_EQ(fuzzy_match_score("xyz", "abc"), 0);
    EXPECT_EQ(fuzzy_match_score("ba", "ab"), 0) << "characters in order";
    EXPECT_EQ(fuzzy_match_score("abcd", "abc"), 0);
    EXPECT_GT(fuzzy_match_score("ABC", "xabcx"), 0) << "case is ignored";
    EXPECT_GT(fuzzy_match_score("\u00c9t\u00e9", "l'\u00e9t\u00e9"), 0) << "beyond ASCII too";
    // Closer-packed characters score higher, and so does an earlier position.
    EXPECT_GT(fuzzy_match_score("abc", "abc---"), fuzzy_match_score("abc", "a-b-c-")) << "tighter wins";
    EXPECT_GT(fuzzy_match_score("abc", "abc-----"), fuzzy_match_score("abc", "-----abc")) << "earlier wins";
    // The later, adjacent "ab" beats the spread-out first one, so every window is considered.
    EXPECT_GT(fuzzy_match_score("ab", "a----x ab"), fuzzy_match_score("ab", "a----x-b"))
        << "the tightest window is found, not the first";
    // An empty pattern matches anything with a score of 1.
    EXPECT_EQ(fuzzy_match_score("", "anything"), 1);
}

// Test row whose created and updated times are the same date string.
ThreadInfo row(std::string id, std::string updated, std::optional<std::string> prompt = std::nullopt) {
    ThreadInfo r;
    r.thread_id = std::move(id);
    r.updated_at = updated;
    r.created_at = updated;
    r.initial_prompt = std::optional<std::string>(std::move(prompt));
    return r;
}

std::vector<std::string> ids_of(const std::vector<ThreadInfo>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.thread_id);
    return out;
}

// Search over prompts, whose text is cut to the first MAX_SEARCH_TEXT_LEN characters.
TEST(ThreadSearch, TokensCapAndOrder) {
    std::vector<ThreadInfo> rows{
        row("t1", "2026-01-01", "deploy the cluster"),
        row("t2", "2026-01-03", "deploy only"),
        row("t3", "2026-01-02", "cluster deploy notes"),
        row("t4", "2026-01-04", std::string(250, 'x') + " needle"),
    };
    // A blank query keeps every row, newest first by date: t4 (01-04), t2, t3, t1.
    EXPECT_EQ(ids_of(filter_threads(rows, "  ", true)), (std::vector<std::string>{"t4", "t2", "t3", "t1"}));
    // Both words, in any order; a row ranks by its weakest word, and t3's
    // "deploy" sits further in than either word of t1.
    EXPECT_EQ(ids_of(filter_threads(rows, "deploy cluster", true)), (std::vector<std::string>{"t1", "t3"}));
    // "needle" starts after 250 'x', past the cut, so it cannot match.
    EXPECT_TRUE(filter_threads(rows, "needle", true).empty()) << "beyond the first 200 characters";
    EXPECT_EQ(thread_search_text(rows[3]).size(), MAX_SEARCH_TEXT_LEN);
    // A tighter match ranks above a newer, looser one.
    EXPECT_EQ(ids_of(filter_threads(rows, "only", true)), (std::vector<std::string>{"t2"}));
    // "dpl" matches t1, t2 and t3 equally. Ties go newest first, so t2 leads.
    EXPECT_EQ(ids_of(filter_threads(rows, "dpl", true)).front(), "t2") << "equal scores: newest first";

    AgentLogCapture logs;
    // A matcher that throws makes filter_threads log the error and return every row in the plain
    // order.
    auto broken = [](std::string_view, std::string_view) -> double { throw std::runtime_error("matcher broke"); };
    EXPECT_EQ(ids_of(filter_threads(rows, "deploy", false, broken)), (std::vector<std::string>{"t4", "t2", "t3", "t1"}));
    EXPECT_TRUE(logs.contains("matcher broke"));
}

// ---- the screen over a real database ----

struct TempHome {
    std::string dir;
    TempHome() {
        // mkdtemp replaces the XXXXXX in place and creates the directory.
        char tmpl[] = "/tmp/vx_thread_selector_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~TempHome() {
        // Errors from removal are ignored so the destructor does not throw.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// One message object with the given type and content.
Value message(const char* type, std::string content) { return Value{{"type", type}, {"content", std::move(content)}}; }

// Threads written through the checkpoint store: thread i was last updated i
// minutes after the base time, so the last one written is the newest.
void write_threads(const std::string& db, int n, const std::string& prefix = "thread-") {
    // Thread i gets id prefix + two digits and one human message, which mentions "cluster" only
    // for odd i. It also gets i % 3 answers, so it has 1 + i % 3 messages (thread 2 has 3).
    // updated_at is i seconds after 10:00:00, so higher i is newer.
    SqliteCheckpointStore cps(db);
    for (int i = 0; i < n; ++i) {
        Checkpoint cp;
        cp.id = fmt::format("cp{:04d}", i);
        cp.ts = fmt::format("2026-02-01T10:{:02d}:00.000000+00:00", i % 60);
        Value messages = Value::array();
        messages.push_back(message("human", fmt::format("question number {} about deploy{}", i, i % 2 ? " cluster" : "")));
        for (int m = 0; m < i % 3; ++m) messages.push_back(message("ai", "answer"));
        cp.channel_values = Value{{"messages", std::move(messages)}};
        cp.metadata = Value{{"agent_name", "diag"},
                            {"updated_at", fmt::format("2026-02-01T10:{:02d}:{:02d}+00:00", i / 60, i % 60)},
                            {"git_branch", "main"},
                            {"cwd", "/srv/app"}};
        cps.put(fmt::format("{}{:02d}", prefix, i), cp);
    }
}

class Host : public ThreadSelectorHost {
public:
    // Counts calls, so tests can check that Ctrl+D without rows asks to exit.
    void exit_application() override { ++exits; }
    int exits = 0;
};

// Members are initialised in declaration order: db and settings need home.dir, store needs db, and
// app needs pilot. Reordering them would break construction.
struct Browser {
    TempHome home;
    std::string db = home.dir + "/sessions.db";
    std::string settings = home.dir + "/agent.yml";
    ThreadStore store{db};
    Pilot pilot{140, 30};
    ThemedApp app{pilot.options()};
    Host host;
    ThreadSelectorScreen* screen = nullptr;
    // Outer value set once the screen is dismissed. Inner value is the chosen thread id, or
    // nullopt when cancelled.
    std::optional<std::optional<std::string>> result;  // set once dismissed
    // Default lookup that returns no tracing link for any thread.
    std::function<std::optional<std::string>(const std::string&)> tracing = [](const std::string&) {
        return std::optional<std::string>();
    };

    // Threads are written before the screen opens, then the app is attached to the pilot.
    explicit Browser(int threads = 0, const Glyphs* glyphs = &UNICODE_GLYPHS) {
        if (threads > 0) write_threads(db, threads);
        glyphs_ = glyphs;
        pilot.attach(app);
    }

    // Opens the browser; `cached` rows stand for the store's cache.
    void open(std::optional<std::string> current = std::nullopt, std::optional<int> limit = 20,
              std::optional<std::vector<ThreadInfo>> cached = std::nullopt) {
        ThreadSelectorOptions o;
        o.store = &store;
        o.settings_path = settings;
        o.glyphs = glyphs_;
        o.tracing_url = tracing;
        o.host = &host;
        auto s = std::make_unique<ThreadSelectorScreen>(std::move(current), limit, std::move(cached), std::move(o));
        screen = s.get();
        // The dismiss callback stores the result and clears `screen`. Helpers that use `screen`
        // must not run after dismissal.
        app.push_screen(std::move(s), [this](std::optional<std::string> r) {
            result = r;
            screen = nullptr;
        });
        pilot.settle();
    }
    // Lets the worker threads' jobs run until none are left.
    void drain() {
        for (int i = 0; i < 50; ++i) {
            pilot.settle();
            if (pilot.release_threads() == 0) {
                pilot.settle();
                if (pilot.executor().pending() == 0) return;
            }
        }
        FAIL() << "work kept coming";
    }
    std::vector<std::string> shown() const { return ids_of(screen->shown_threads()); }
    std::string highlighted() const { return screen->highlighted_thread().value_or("<none>"); }
    termui::Widget* focused() { return app.focused(); }
    // Collects the text of every Toast widget now in the tree.
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (auto* w : app.walk_widgets())
            if (auto* t = dynamic_cast<termui::Toast*>(w)) out.push_back(t->text());
        return out;
    }
    Value yaml() {
        // Reads agent.yml back and returns its parsed document.
        auto read = read_agent_config(settings);
        return read.doc;
    }

private:
    const Glyphs* glyphs_;
};

TEST(ThreadSelector, EmptyStore) {
    Browser b;
    b.open();
    // Before any work has run, a loading message is shown.
    EXPECT_EQ(b.screen->row_area_message(), "Loading threads...");
    b.drain();
    EXPECT_EQ(b.screen->row_area_message(), "No threads found");
    EXPECT_EQ(b.screen->title_text(), "Select Thread");
    b.pilot.press("enter");
    EXPECT_FALSE(b.result) << "Enter does nothing without rows";
    b.pilot.press("ctrl+d");
    // With no rows, Ctrl+D exits the application instead of asking to delete.
    EXPECT_EQ(b.host.exits, 1) << "Ctrl+D with no row exits the application";
    EXPECT_FALSE(b.screen->is_delete_confirmation_open());
}

TEST(ThreadSelector, LoadsDetailsOfVisibleColumnsAndShowsTheTable) {
    Browser b(3);
    b.open();
    b.drain();
    // Newest first: thread-02 has the latest updated_at.
    EXPECT_EQ(b.shown(), (std::vector<std::string>{"thread-02", "thread-01", "thread-00"}));
    const auto& rows = b.screen->row_widgets();
    ASSERT_EQ(rows.size(), 3u);
    // thread-02 has one question and two answers.
    EXPECT_EQ(rows[0]->row().message_count, 3);
    EXPECT_EQ(rows[0]->row().initial_prompt, std::optional<std::string>("question number 2 about deploy"));
    // Default columns: messages, created, updated, prompt.
    std::string screen_text = b.pilot.snapshot().text();
    EXPECT_NE(screen_text.find("Msgs"), std::string::npos);
    EXPECT_NE(screen_text.find("question number 2 about deploy"), std::string::npos);
    const std::string header = b.app.find_as<ThreadTableHeader>("thread-header")->text(100);
    // The header has two leading spaces, then the default columns in order.
    EXPECT_TRUE(header.starts_with("  Msgs Created ")) << header;
    EXPECT_NE(header.find(" Updated "), std::string::npos) << header;
    EXPECT_NE(header.find(" Prompt"), std::string::npos) << header;
    EXPECT_EQ(header.find("Branch"), std::string::npos) << "hidden columns have no header";
    EXPECT_NE(screen_text.find("\u203a"), std::string::npos) << "the cursor glyph marks the highlighted row";
    EXPECT_NE(screen_text.find("\u2191/\u2193 navigate \u2022 Enter select \u2022 Tab/Shift+Tab focus options \u2022 "
                               "Space toggle option \u2022 Ctrl+D delete \u2022 Esc cancel"),
              std::string::npos);
}

TEST(ThreadSelector, OpensFromCachedRowsAndRefreshesThemInPlace) {
    Browser b(3);
    // Counts are warmed first so the cached rows already carry them.
    b.store.prewarm_thread_message_counts(20);
    auto cached = b.store.get_cached_threads(std::nullopt, 20);
    ASSERT_TRUE(cached);
    b.open("thread-01", 20, cached);
    // Shown before any database work has run.
    EXPECT_GT(b.pilot.executor().pending() + b.screen->running_workers().size(), 0u);
    EXPECT_EQ(b.shown(), (std::vector<std::string>{"thread-02", "thread-01", "thread-00"}));
    EXPECT_EQ(b.highlighted(), "thread-01") << "the current thread is highlighted";
    EXPECT_TRUE(b.screen->row_widgets()[1]->has_class("-current"));
    const auto* first_widget = b.screen->row_widgets()[0];
    const size_t rebuilds = b.screen->row_rebuilds();
    b.drain();
    // The refreshed rows are the same threads, so the widgets are updated, not rebuilt.
    EXPECT_EQ(b.screen->row_rebuilds(), rebuilds) << "the same threads are updated in place";
    EXPECT_EQ(b.screen->row_widgets()[0], first_widget);
    EXPECT_EQ(b.screen->title_text(), "Select Thread (current: thread-01)");
}

TEST(ThreadSelector, LoadFailureIsShownInRed) {
    Browser b;
    { std::ofstream(b.db) << std::string(4096, 'x'); }
    b.open();
    b.drain();
    auto msg = b.screen->row_area_message();
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->starts_with("Failed to load threads: ")) << *msg;
    // The SQLite error text sits between the fixed prefix and suffix.
    EXPECT_NE(msg->find("file is not a database"), std::string::npos) << *msg;
    EXPECT_TRUE(msg->ends_with(". Press Esc to close.")) << *msg;
    EXPECT_EQ(b.focused(), nullptr) << "the focus goes to the screen";
    b.pilot.press("escape");
    ASSERT_TRUE(b.result);
    // Escape dismisses the screen with no thread chosen.
    EXPECT_FALSE(*b.result);
}

TEST(ThreadSelector, KeysMoveWrapPageAndChoose) {
    Browser b(25);
    b.open();
    b.drain();
    // 25 threads with a limit of 20: only the newest 20 are shown, and the first is highlighted.
    ASSERT_EQ(b.shown().size(), 20u);
    EXPECT_EQ(b.highlighted(), "thread-24");
    b.pilot.press("pageup");
    EXPECT_EQ(b.screen->highlighted_index(), 0) << "Page Up on the first row does nothing";
    b.pilot.press("up");
    EXPECT_EQ(b.screen->highlighted_index(), 19) << "Up on the first row wraps to the last";
    b.pilot.press("down");
    EXPECT_EQ(b.screen->highlighted_index(), 0) << "Down on the last row wraps to the first";

    // j and k move even while the search box has the focus.
    ASSERT_TRUE(b.focused() && b.focused()->id() == "thread-search");
    const size_t rebuilds = b.screen->row_rebuilds();
    // j and k move the highlight and are not typed into the search box.
    b.pilot.press({"j", "j", "k"});
    EXPECT_EQ(b.screen->highlighted_index(), 1);
    EXPECT_EQ(b.app.find_as<termui::Input>("thread-search")->value(), "");
    EXPECT_EQ(b.screen->row_rebuilds(), rebuilds) << "moves never rebuild rows";
    int highlighted = 0;
    // Exactly one row widget is highlighted after the moves.
    for (auto* r : b.screen->row_widgets()) highlighted += r->highlighted();
    EXPECT_EQ(highlighted, 1);

    b.pilot.press("pagedown");
    const int page = thread_page_size(b.app.find_as<termui::ScrollView>("thread-rows")->viewport_height());
    EXPECT_GT(page, 1);
    // Page Down moves by one page from index 1, clamped at 19.
    EXPECT_EQ(b.screen->highlighted_index(), std::min(19, 1 + page));
    b.pilot.press({"pagedown", "pagedown", "pagedown"});
    EXPECT_EQ(b.screen->highlighted_index(), 19) << "Page Down stops at the last row";

    // Enter chooses, also from a check box.
    b.pilot.press("tab");
    // The first Tab from the search box lands on the sort box.
    ASSERT_EQ(b.focused()->id(), "thread-sort");
    b.pilot.press("enter");
    ASSERT_TRUE(b.result);
    // Enter chooses index 19. Rows run thread-24 down to thread-05, so that row is thread-05.
    EXPECT_EQ(*b.result, "thread-05");
}

TEST(ThreadSelector, TabCyclesElevenControlsAndLettersGoToTheSearch) {
    Browser b(2);
    b.open();
    b.drain();
    std::vector<std::string> seen;
    // Eleven Tabs go all the way round from the search box and back to it.
    for (int i = 0; i < 11; ++i) {
        b.pilot.press("tab");
        seen.push_back(b.focused()->id());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"thread-sort", "thread-relative", "thread-column-thread_id",
                                              "thread-column-agent_name", "thread-column-messages",
                                              "thread-column-created_at", "thread-column-updated_at",
                                              "thread-column-git_branch", "thread-column-cwd",
                                              "thread-column-initial_prompt", "thread-search"}));
    b.pilot.press("shift+tab");
    EXPECT_EQ(b.focused()->id(), "thread-column-initial_prompt");
    // Moves to the previous column box.
    b.screen->action_focus_previous_filter();
    EXPECT_EQ(b.focused()->id(), "thread-column-cwd");
    b.focused()->blur();
    // With nothing focused, the previous-filter action goes to the last column box.
    b.screen->action_focus_previous_filter();
    EXPECT_EQ(b.focused()->id(), "thread-column-initial_prompt") << "from elsewhere: the last column box";

    // A letter typed on a check box moves into the search box.
    auto* search = b.app.find_as<termui::Input>("thread-search");
    search->set_value("ab");
    // Puts the cursor after "a", at offset 1.
    search->move_cursor({0, 1});
    b.app.find_as<termui::Checkbox>("thread-relative")->focus();
    b.pilot.type("Q");
    EXPECT_EQ(b.focused(), search);
    EXPECT_EQ(search->value(), "aQb") << "inserted at the cursor";
    // After a short delay, the cursor moves to the end of the text with no selection.
    b.pilot.advance(0.011);
    EXPECT_EQ(search->cursor_offset(), 3u) << "then the cursor goes to the end";
    EXPECT_FALSE(search->has_selection());
    b.pilot.press("tab");
    b.pilot.type("5");
    // A digit does not move the focus to the search.
    EXPECT_NE(b.focused(), search) << "only letters";
}

TEST(ThreadSelector, SearchFiltersOnAWorkerAndTheNewestRequestWins) {
    Browser b(6);
    b.open();
    b.drain();
    b.pilot.type("deploy cluste");
    // The first request is queued by this settle, and the "r" below queues a second.
    b.pilot.settle();
    b.pilot.type("r");
    // The older request's filtering still runs, but its result is dropped.
    ASSERT_EQ(b.pilot.executor().pending(), 2u);
    const auto before = b.shown();
    // Releases only the older job. Its result must not replace the rows.
    b.pilot.executor().release(1);
    b.pilot.settle();
    EXPECT_EQ(b.shown(), before) << "the result of an older request is dropped";
    b.drain();
    // Threads 5, 3 and 1 are the odd ones, whose prompts contain both words.
    EXPECT_EQ(b.shown(), (std::vector<std::string>{"thread-05", "thread-03", "thread-01"}));
    // A new result puts the highlight back on the first row.
    EXPECT_EQ(b.screen->highlighted_index(), 0);
    b.pilot.type(" nothing-like-this");
    b.drain();
    EXPECT_EQ(b.screen->row_area_message(), "No threads found");
}

TEST(ThreadSelector, TurningOnThePromptColumnLoadsPromptsAndFiltersAgain) {
    Browser b(4);
    // Hides the prompt and message columns before opening, so neither is loaded.
    ASSERT_TRUE(save_thread_columns({{"initial_prompt", false}, {"messages", false}}, b.settings));
    b.open();
    b.drain();
    EXPECT_FALSE(b.screen->threads()[0].initial_prompt) << "hidden columns load nothing";
    b.pilot.type("cluster");
    b.drain();
    // Prompts were never loaded, so the search has no text to match.
    EXPECT_EQ(b.screen->row_area_message(), "No threads found") << "no prompts to search yet";
    auto* box = b.app.find_as<termui::Checkbox>("thread-column-initial_prompt");
    box->focus();
    // Turning the prompt column on loads prompts and runs the current search again.
    b.pilot.press("space");
    b.drain();
    // Among threads 0 to 3, the odd ones mention "cluster".
    EXPECT_EQ(b.shown(), (std::vector<std::string>{"thread-03", "thread-01"}));
    EXPECT_TRUE(b.screen->threads()[0].initial_prompt);
}

TEST(ThreadSelector, OptionsAreSavedToAgentYml) {
    Browser b(3);
    b.open();
    b.drain();
    auto* sort = b.app.find_as<termui::Checkbox>("thread-sort");
    sort->focus();
    b.pilot.press("space");
    // Toggling the sort switches to created time and relabels the box.
    EXPECT_EQ(sort->label(), "Sort by Created At");
    EXPECT_FALSE(b.screen->sort_by_updated());
    b.pilot.press({"tab", "space"});  // relative times off
    b.pilot.press({"tab", "space"});  // thread id column on
    b.drain();
    // Saved under "threads": sort_order, relative_time, and a columns map that also holds the
    // unchanged default for the prompt column.
    Value doc = b.yaml();
    EXPECT_EQ(doc["threads"]["sort_order"].get<std::string>(), "created_at");
    EXPECT_FALSE(doc["threads"]["relative_time"].get<bool>());
    EXPECT_TRUE(doc["threads"]["columns"]["thread_id"].get<bool>());
    EXPECT_TRUE(doc["threads"]["columns"]["initial_prompt"].get<bool>());
    EXPECT_TRUE(b.pilot.snapshot().text().find("Thread ID") != std::string::npos);

    // load_thread_config reads the same choices back.
    ThreadConfig read = load_thread_config(b.settings);
    EXPECT_EQ(read.sort_order, "created_at");
    EXPECT_FALSE(read.relative_time);
    EXPECT_TRUE(read.column("thread_id"));
}

TEST(ThreadSelector, QuickTogglesSaveTheLastChangeWhateverOrderTheSavesFinishIn) {
    Browser b(3);
    b.open();
    b.drain();
    auto* column = b.app.find_as<termui::Checkbox>("thread-column-thread_id");
    auto* relative = b.app.find_as<termui::Checkbox>("thread-relative");
    auto* sort = b.app.find_as<termui::Checkbox>("thread-sort");
    // Options toggled quickly, before any save has run; the saves then
    // finish newest first.
    for (auto [box, times] : {std::pair{column, 2}, std::pair{relative, 2}, std::pair{sort, 1}}) {
        box->focus();
        for (int i = 0; i < times; ++i) b.pilot.press("space");
    }
    ASSERT_GE(b.pilot.executor().pending(), 5u);
    // The oldest save finishes last, yet the file must end with the final state.
    b.pilot.executor().release_newest_first();
    b.drain();
    ThreadConfig on_screen;
    on_screen.sort_order = b.screen->sort_by_updated() ? "updated_at" : "created_at";
    Value doc = b.yaml();
    EXPECT_FALSE(doc["threads"]["columns"]["thread_id"].get<bool>()) << "on and off again";
    EXPECT_TRUE(doc["threads"]["relative_time"].get<bool>()) << "two toggles: back on";
    EXPECT_EQ(doc["threads"]["sort_order"].get<std::string>(), on_screen.sort_order);
    // One sort toggle leaves the screen sorting by created time.
    EXPECT_EQ(on_screen.sort_order, "created_at");
    EXPECT_FALSE(column->value());
    EXPECT_TRUE(relative->value());
}

TEST(ThreadSelector, SortSaveFailureIsNotified) {
    Browser b(1);
    { std::ofstream(b.settings) << "threads: [unclosed\n"; }
    b.open();
    b.drain();
    b.app.find_as<termui::Checkbox>("thread-sort")->focus();
    b.pilot.press("space");
    b.drain();
    EXPECT_EQ(b.toasts(), (std::vector<std::string>{"Could not save sort preference"}));
}

TEST(ThreadSelector, HelpLineNamesTheLimitWhenReached) {
    for (int n : {19, 20}) {
        Browser b(n);
        b.open(std::nullopt, 20);
        b.drain();
        // The limit note appears only when the row count reaches the limit: 20 rows yes, 19 no.
        const bool shown = b.screen->help_text().find(
                               "\nShowing last 20 threads. Set ZV_CLI_RECENT_THREADS to override.") != std::string::npos;
        EXPECT_EQ(shown, n == 20) << n << " rows";
    }
}

TEST(ThreadSelector, DeletionMovesTheHighlightAndKeepsRowsOnFailure) {
    Browser b(3);
    b.open();
    b.drain();
    // Cancelled: nothing goes, the search box has the focus again.
    b.pilot.press("ctrl+d");
    EXPECT_TRUE(b.screen->is_delete_confirmation_open());
    EXPECT_NE(b.pilot.snapshot().text().find("Delete thread thread-02?"), std::string::npos);
    // Escape closes only the dialog and gives focus back to the search box.
    b.pilot.press("escape");
    EXPECT_FALSE(b.screen->is_delete_confirmation_open());
    EXPECT_EQ(b.focused()->id(), "thread-search");
    EXPECT_EQ(b.shown().size(), 3u);
    EXPECT_FALSE(b.result) << "Escape over the dialog does not close the browser";

    // The middle row: the next one is highlighted.
    b.pilot.press({"down", "ctrl+d", "enter"});
    b.drain();
    EXPECT_EQ(b.shown(), (std::vector<std::string>{"thread-02", "thread-00"}));
    EXPECT_EQ(b.highlighted(), "thread-00");
    EXPECT_FALSE(b.store.thread_exists("thread-01"));
    // The last row: the new last one.
    b.pilot.press({"ctrl+d", "enter"});
    b.drain();
    EXPECT_EQ(b.highlighted(), "thread-02");
    // The only row: the empty message.
    b.pilot.press({"ctrl+d", "enter"});
    b.drain();
    EXPECT_EQ(b.screen->row_area_message(), "No threads found");
    EXPECT_EQ(b.focused()->id(), "thread-search");
}

TEST(ThreadSelector, DeleteFailsWhenTheDatabaseWasReplaced) {
    Browser b(2);
    b.open();
    b.drain();
    {
        std::ofstream(b.db + ".new") << std::string(4096, 'x');
        // The rename swaps in a non-database file at the same path while the screen is open.
        fs::rename(b.db + ".new", b.db);
    }
    b.pilot.press({"ctrl+d", "enter"});
    b.drain();
    EXPECT_EQ(b.toasts(), (std::vector<std::string>{"Failed to delete thread thread-0"}));
    // After the failed delete, both rows stay on screen.
    EXPECT_EQ(b.shown(), (std::vector<std::string>{"thread-01", "thread-00"}));
    EXPECT_EQ(b.focused()->id(), "thread-search");
    // Past the 3 seconds, the toast is gone.
    b.pilot.advance(3.1);
    EXPECT_TRUE(b.toasts().empty()) << "shown for 3 seconds";
}

TEST(ThreadSelector, RowClickChoosesAndTheTitleLinksTheTracingPage) {
    Browser b(2);
    // Set before open() so the screen's options pick it up.
    b.tracing = [](const std::string& id) { return std::optional<std::string>("https://tracing.example/t/" + id); };
    b.open("thread-00");
    b.drain();
    // The link is looked up for the current thread.
    EXPECT_EQ(b.screen->tracing_link(), "https://tracing.example/t/thread-00");
    // The id in the title carries the link.
    auto snap = b.pilot.snapshot();
    bool linked = false;
    // Searches every cell of the 140x30 screen for one whose style carries the link.
    for (int y = 0; y < 30 && !linked; ++y)
        for (int x = 0; x < 140; ++x)
            if (snap.cell(x, y).style.link == "https://tracing.example/t/thread-00") linked = true;
    EXPECT_TRUE(linked);

    auto* second = b.screen->row_widgets()[1];
    const auto region = second->region();
    // A click inside the second row, thread-00, chooses it at once.
    b.pilot.click(region.x + 3, region.y);
    ASSERT_TRUE(b.result);
    EXPECT_EQ(*b.result, "thread-00");
}

TEST(ThreadSelector, SlowTracingLookupLeavesThePlainTitle) {
    Browser b(1);
    b.tracing = [](const std::string&) { return std::optional<std::string>("https://tracing.example/late"); };
    // Opening with cached rows starts the lookup first.
    b.open("thread-00", 20, b.store.list_threads());
    // With cached rows the lookup starts first; it has not answered when
    // its 2 seconds are up.
    ASSERT_GE(b.pilot.executor().pending(), 1u);
    // The lookup has a 2-second limit. Past it, the title stays plain.
    b.pilot.advance(2.1);
    EXPECT_EQ(b.screen->title_text(), "Select Thread (current: thread-00)");
    // The late answer is released now and must not set the link.
    b.pilot.release_threads(1);
    b.pilot.settle();
    EXPECT_FALSE(b.screen->tracing_link()) << "a late answer is dropped";
}

TEST(ThreadSelector, AsciiModeCutsAndBorders) {
    // No threads at construction. One is written below with a different prefix.
    Browser b(0, &ASCII_GLYPHS);
    write_threads(b.db, 1, "conversation-");
    // Turns the thread-id column on so the cut id is drawn.
    ASSERT_TRUE(save_thread_columns({{"thread_id", true}}, b.settings));
    b.open();
    b.drain();
    const std::string text = b.pilot.snapshot().text();
    // The hyphen-free id "conversation00" is cut to 10 characters: 7 plus "...".
    EXPECT_NE(text.find("convers..."), std::string::npos) << "conversation00 cut to 10 with '...'";
    EXPECT_NE(text.find("+-"), std::string::npos) << "ASCII borders";
    // The help line uses ASCII arrows and separators.
    EXPECT_NE(text.find("^/v navigate - Enter select"), std::string::npos);
}

}  // namespace agent_thread_selector_test
