// The theme picker, the notification switches and the MCP viewer headless:
// live preview and the starting theme put back, the switches saved once per
// change (two quick changes from two worker threads both kept) and the
// failure notice, the MCP texts, rows cut to their width and cut again on
// resize, expand and collapse, wrap-around moves, box sizes and help lines.
#include "handler/agent/tui/widgets/selection_screens.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "agent_log_capture.hpp"
#include "common/termui/checkbox.hpp"
#include "common/termui/thread_pool.hpp"
#include "env_guard.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "temp_dir.hpp"
#include "termui/pilot.hpp"

namespace agent_selection_screens_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A temporary home (agent.yml, agent.toml with one user theme) and an
// application whose registry was read from it.
class Screens : public ::testing::Test {
protected:
    // Writes one user theme, ocean, into agent.toml, then points HOME at the temporary home before
    // resetting the cached home directory and reloading the registry; in any other order the
    // registry would be read from the real home and ocean would be missing.
    void SetUp() override {
        home.write(".vxdiag/config/agent.toml", "[themes.ocean]\nlabel = \"Ocean\"\ndark = true\nprimary = \"#268bd2\"\n");
        EnvGuard::set("HOME", home.path());
        reset_user_home_dir_for_tests();
        reload_registry();
    }
    // After the pilot and application go, destroying the guard puts HOME back, and the home cache
    // and theme registry are reset again so the next test starts from the real home's registry
    // rather than this temporary one.
    void TearDown() override {
        pilot.reset();  // stops the application, which must still be there
        app.reset();
        env.reset();
        reset_user_home_dir_for_tests();
        reload_registry();
    }
    // The application takes its options from the pilot, so it draws into the pilot's virtual
    // terminal of the given size; a non-null executor replaces the default one, so background
    // saves run on that pool instead.
    void start(int width = 100, int height = 30, termui::Executor* executor = nullptr) {
        pilot = std::make_unique<Pilot>(width, height);
        termui::AppOptions options = pilot->options();
        if (executor) options.executor = executor;
        app = std::make_unique<ThemedApp>(options);
        pilot->attach(*app);
    }
    template <class S>
    S* open(std::unique_ptr<S> screen) {
        // The raw pointer is taken before ownership moves into the application, so the test can
        // still reach the screen after the push.
        S* raw = screen.get();
        // The dismiss callback sorts by result type: screens whose Result is a string (the theme
        // selector) append their optional choice, with nullopt on cancel, and every other screen
        // only bumps the close counter.
        app->push_screen(std::move(screen), [this](std::optional<typename S::Result> r) {
            if constexpr (std::is_same_v<typename S::Result, std::string>) theme_results.push_back(r);
            else closed++;
        });
        // Settling lets the pushed screen mount and lay out before the test looks at its widgets.
        pilot->settle();
        return raw;
    }
    std::string text() { return pilot->snapshot().text(); }
    // Reads the config at default_config_path and returns the warnings.suppress list in stored
    // order; the result is empty when that path is absent.
    std::vector<std::string> suppressed_in_file() {
        auto read = read_agent_config(default_config_path());
        std::vector<std::string> out;
        if (const Value* list = find_path(read.doc, {"warnings", "suppress"}))
            for (const auto& item : *list) out.push_back(item.get<std::string>());
        return out;
    }

    TempDir home;
    // The guard records HOME when the fixture is built and restores it when TearDown resets it.
    std::unique_ptr<EnvGuard> env = std::make_unique<EnvGuard>(std::vector<std::string>{"HOME"});
    std::unique_ptr<Pilot> pilot;
    std::unique_ptr<ThemedApp> app;
    // One entry per closed theme selector, in close order.
    std::vector<std::optional<std::string>> theme_results;
    int closed = 0;
};

// ---------------------------------------------------------------- themes

TEST_F(Screens, ThemePreviewsLiveAndEscapeRestoresTheUserThemeItStartedWith) {
    start();
    // Ocean is applied before the picker opens, so Escape has a non-default theme to restore.
    ASSERT_TRUE(app->set_theme("ocean"));
    auto* screen = open(std::make_unique<ThemeSelectorScreen>("ocean", nullptr, nullptr, &ASCII_GLYPHS));
    auto& list = screen->options();
    const auto registry = theme_registry();
    ASSERT_EQ(list.option_count(), registry->size());
    EXPECT_EQ(list.option(0).id, registry->names().front()) << "registry order";
    // The picker opens with the current theme highlighted, and only that option's prompt carries
    // the " (current)" suffix.
    const size_t ocean = *list.index_of("ocean");
    EXPECT_EQ(list.highlighted(), ocean);
    EXPECT_EQ(termui::plain(list.option(ocean).prompt), "Ocean (current)");
    EXPECT_EQ(termui::plain(list.option(0).prompt), registry->begin()->second.label());
    EXPECT_TRUE(contains(text(), "Select Theme"));
    EXPECT_TRUE(contains(text(), "^/v preview - Enter select - Esc cancel"));

    // Each Up applies the newly highlighted theme at once. The expression ocean - i needs ocean at
    // row 3 or lower in registry order; an earlier row would make the size_t index wrap around.
    for (int i = 1; i <= 3; ++i) {
        pilot->press("up");
        EXPECT_EQ(app->theme().name, list.option(ocean - i).id) << "the highlighted theme is applied at once";
    }
    // Cancelling restores ocean and reports one nullopt result.
    pilot->press("escape");
    EXPECT_EQ(app->theme().name, "ocean");
    EXPECT_EQ(theme_results, std::vector<std::optional<std::string>>{std::nullopt});
}

TEST_F(Screens, ThemeEnterKeepsTheChoiceAndAnUnknownCurrentHighlightsTheFirst) {
    start();
    // A current name missing from the registry highlights row 0, so Down then Enter picks the
    // registry's second name, and that theme stays applied after the picker closes.
    auto* screen = open(std::make_unique<ThemeSelectorScreen>("no-such-theme", nullptr, nullptr, &ASCII_GLYPHS));
    EXPECT_EQ(screen->options().highlighted(), 0u);
    pilot->press({"down", "enter"});
    const std::string chosen = theme_registry()->names()[1];
    EXPECT_EQ(theme_results, std::vector<std::optional<std::string>>{chosen});
    EXPECT_EQ(app->theme().name, chosen);
}

TEST_F(Screens, AThemeThatFailsToApplyIsLoggedAndTheStartingOneComesBack) {
    start();
    AgentLogCapture log;
    ASSERT_TRUE(app->set_theme("ocean"));
    const std::string broken = theme_registry()->names()[0];
    std::vector<std::string> applied;
    // The applier records every name it is asked to apply, in order, and throws for the registry's
    // first theme.
    auto applier = [&](const std::string& name) {
        applied.push_back(name);
        if (name == broken) throw std::runtime_error("cannot paint");
        return app->set_theme(name);
    };
    open(std::make_unique<ThemeSelectorScreen>("ocean", nullptr, applier, &ASCII_GLYPHS));
    // Home jumps to row 0, the throwing theme. The exception is logged rather than passed on, and
    // the picker then applies ocean again, so ocean is the last name recorded.
    pilot->press("home");
    EXPECT_TRUE(log.contains("cannot paint"));
    EXPECT_EQ(app->theme().name, "ocean");
    EXPECT_EQ(applied.back(), "ocean") << "the starting theme put back";
}

TEST_F(Screens, BoxesKeepTheirWidthWithinTheWindowAndDrawAsciiBorders) {
    start(100, 40);
    open(std::make_unique<ThemeSelectorScreen>("ocean", nullptr, nullptr, &ASCII_GLYPHS));
    auto* box = app->find("theme-selector-box");
    // In a 100-column window the picker is 50 wide and shows at most 16 option rows. ASCII glyphs
    // draw '+' at the top-left corner, and the border takes the theme's "success" colour.
    EXPECT_EQ(box->region().width, 50);
    EXPECT_LE(app->find("theme-options")->region().height, 16) << "at most 16 option rows";
    EXPECT_EQ(pilot->snapshot().cell(box->region().x, box->region().y).glyph, "+");
    EXPECT_EQ(box->style().border_color[0].color, *app->variable("success"));
    pilot->resize(40, 40);
    // At 40 columns a 50-wide box no longer fits, so it shrinks to 90% of the window: 0.9 * 40 =
    // 36.
    EXPECT_EQ(box->region().width, 36) << "90% of a narrow window";
    pilot->press("escape");

    open(std::make_unique<NotificationSettingsScreen>(std::set<std::string>{}, nullptr, &UNICODE_GLYPHS));
    // The notification box is opened in the 40-column window and then widened to 100, so its 65
    // columns are checked after a resize. With Unicode glyphs its corner is not '+'.
    pilot->resize(100, 40);
    box = app->find("notification-settings-box");
    EXPECT_EQ(box->region().width, 65);
    EXPECT_NE(pilot->snapshot().cell(box->region().x, box->region().y).glyph, "+");
    pilot->press("escape");

    open(std::make_unique<MCPViewerScreen>(std::vector<MCPServerInfo>{}, &ASCII_GLYPHS));
    box = app->find("mcp-viewer-box");
    // The MCP viewer takes 80% of each dimension: 0.8 * 100 = 80 wide and 0.8 * 40 = 32 high.
    EXPECT_EQ(box->region().width, 80);
    EXPECT_EQ(box->region().height, 32) << "80% of the height";
}

// ---------------------------------------------------------------- notifications

TEST_F(Screens, NotificationSwitchesShowTheirKeysAndSaveEachChangeOnce) {
    start();
    std::atomic<int> saves{0};
    // Saves run on worker threads, so the counter is atomic. Turning a switch on removes its key
    // from the suppress list, and turning it off adds it.
    auto counting = [&](const std::string& key, bool enabled) {
        ++saves;
        return enabled ? unsuppress_warning(key) : suppress_warning(key);
    };
    open(std::make_unique<NotificationSettingsScreen>(std::set<std::string>{"ripgrep"}, counting, &ASCII_GLYPHS));
    auto* ripgrep = app->find_as<termui::Checkbox>("ns-ripgrep");
    auto* tavily = app->find_as<termui::Checkbox>("ns-tavily");
    ASSERT_TRUE(ripgrep && tavily);
    EXPECT_EQ(ripgrep->label(), "Warn when ripgrep is not installed");
    EXPECT_EQ(tavily->label(), "Warn when TAVILY_API_KEY is not set (web search)");
    // The initial set holds the suppressed keys, so ripgrep starts off and tavily starts on.
    EXPECT_FALSE(ripgrep->value()) << "suppressed: off";
    EXPECT_TRUE(tavily->value());
    EXPECT_TRUE(contains(text(), "Notification Settings"));
    EXPECT_TRUE(contains(text(), "Tab navigate - Esc close"));

    // Tavily off, then on again: nothing of it is left in the file.
    pilot->press({"tab", "space"});
    // Tab moves focus to the tavily switch and Space turns it off. Exactly one queued worker runs,
    // which means one save per change.
    EXPECT_FALSE(tavily->value());
    EXPECT_EQ(pilot->release_threads(), 1u);
    pilot->settle();
    EXPECT_EQ(suppressed_in_file(), std::vector<std::string>{"tavily"});
    // Enter on the focused switch turns it back on. The second save leaves the suppress list
    // empty, and two saves are counted in total.
    pilot->press("enter");
    pilot->release_threads();
    pilot->settle();
    EXPECT_TRUE(suppressed_in_file().empty());
    EXPECT_EQ(saves.load(), 2);
    pilot->press("escape");
    pilot->release_threads();
    EXPECT_EQ(saves.load(), 2) << "closing saves nothing";
    EXPECT_EQ(closed, 1);
}

TEST_F(Screens, TwoQuickSwitchesFromTwoWorkerThreadsAreBothSaved) {
    // A real four-thread pool stands in for the pilot's held threads, so the two saves can
    // overlap.
    termui::ThreadPool pool(4);
    start(100, 30, &pool);
    open(std::make_unique<NotificationSettingsScreen>(std::set<std::string>{}, nullptr, &ASCII_GLYPHS));
    // Space toggles ripgrep, which has focus first. After 10 ms, Tab and Space toggle tavily while
    // the first save may still be running.
    pilot->press("space");
    pilot->advance(0.01);
    pilot->press({"tab", "space"});
    ASSERT_TRUE(pilot->run_until([&] { return app->running_workers().empty(); }));
    auto saved = suppressed_in_file();
    // The saves may finish in either order, so the list is sorted before comparing; both keys must
    // be present and no failure notice shown.
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"ripgrep", "tavily"}));
    EXPECT_FALSE(contains(text(), "Could not save"));
    pilot.reset();  // both before the pool they work on
    app.reset();
}

TEST_F(Screens, ASwitchThatCannotBeSavedShowsTheNoticeAndKeepsItsPosition) {
    start();
    // A regular file is put where the config directory should be, so writing agent.toml fails.
    fs::remove_all(default_config_dir());
    std::ofstream(default_config_dir()) << "not a directory";
    open(std::make_unique<NotificationSettingsScreen>(std::set<std::string>{}, nullptr, &ASCII_GLYPHS));
    pilot->press("space");
    pilot->release_threads();
    pilot->settle();
    EXPECT_TRUE(contains(text(), "Could not save notification preference."));
    // The switch stays off, where the key press left it, even though its save failed.
    EXPECT_FALSE(app->find_as<termui::Checkbox>("ns-ripgrep")->value());
    // The notice is still shown at 5.9 s and gone by 6.1 s.
    pilot->advance(5.9);
    EXPECT_TRUE(contains(text(), "Could not save notification"));
    pilot->advance(0.2);
    EXPECT_FALSE(contains(text(), "Could not save notification")) << "the notice lasts 6 s";
}

// ---------------------------------------------------------------- MCP

TEST(MCPToolItemText, CutsTheDescriptionToTheRow) {
    // The description is 30 characters long.
    const MCPToolInfo tool{"read", std::string(30, 'd')};
    // A missing width means no limit, so the whole description is shown.
    struct Case {
        std::optional<int> width;
        std::string expected;
    };
    // Room at width W: W - (2 + 4 + 1) - 1.
    for (const Case& c : {Case{std::nullopt, "  read " + std::string(30, 'd')},
                          Case{38, "  read " + std::string(30, 'd')},
                          Case{37, "  read " + std::string(23, 'd') + " (...)"},
                          Case{30, "  read " + std::string(16, 'd') + " (...)"},
                          Case{10, "  read  (...)"}})
        EXPECT_EQ(MCPToolItem::collapsed_text(tool, c.width), c.expected) << c.width.value_or(-1);
    // An empty description gives the indent and name only, with no trailing space and no marker.
    EXPECT_EQ(MCPToolItem::collapsed_text({"bare", ""}, 20), "  bare");
}

TEST_F(Screens, McpViewerWithoutServersShowsHowToLoadThem) {
    start();
    auto* screen = open(std::make_unique<MCPViewerScreen>(std::vector<MCPServerInfo>{}, &ASCII_GLYPHS));
    EXPECT_EQ(screen->title_text(), "MCP Servers");
    EXPECT_TRUE(contains(text(), "No MCP servers configured."));
    EXPECT_TRUE(contains(text(), "Use `--mcp-config` to load servers."));
    EXPECT_TRUE(contains(text(), "^/v navigate - Enter expand/collapse - Esc close"));
    // With no servers, these navigation keys do nothing and none of them closes the viewer; only
    // Escape does.
    pilot->press({"down", "k", "enter", "pagedown"});
    EXPECT_EQ(closed, 0);
    pilot->press("escape");
    EXPECT_EQ(closed, 1);
}

TEST_F(Screens, McpViewerTitlesHeadersAndWrappingMoves) {
    start();
    {
        auto* one = open(std::make_unique<MCPViewerScreen>(
            std::vector<MCPServerInfo>{{"docs", "stdio", {{"search", "Searches the docs"}}}}, &ASCII_GLYPHS));
        // Singular counts are written "1 server, 1 tool". Each server gets a header of its name,
        // transport and tool count.
        EXPECT_EQ(one->title_text(), "MCP Servers (1 server, 1 tool)");
        EXPECT_TRUE(contains(text(), "docs stdio - 1 tool"));
        pilot->press("escape");
    }
    auto* screen = open(std::make_unique<MCPViewerScreen>(
        std::vector<MCPServerInfo>{{"docs", "stdio", {{"search", "Searches"}, {"fetch", ""}}},
                                   {"web", "http", {{"get", "Gets a page"}}}},
        &ASCII_GLYPHS));
    EXPECT_EQ(screen->title_text(), "MCP Servers (2 servers, 3 tools)");
    EXPECT_TRUE(contains(text(), "web http - 1 tool"));
    // Tool rows run across all servers in order (search, fetch, get), and row 0 starts
    // highlighted.
    const auto& rows = screen->tool_rows();
    EXPECT_TRUE(rows[0]->has_class("-highlighted"));
    EXPECT_EQ(rows[1]->text(), "  fetch") << "no description: the name alone";
    // Down and j both move down one row. Down from the last row wraps to row 0, and k from row 0
    // wraps to the last row; the "-highlighted" class moves with the highlight.
    pilot->press({"down", "j"});
    EXPECT_EQ(screen->highlighted(), 2u);
    pilot->press("down");
    EXPECT_EQ(screen->highlighted(), 0u) << "down on the last row highlights the first";
    pilot->press("k");
    EXPECT_EQ(screen->highlighted(), 2u);
    EXPECT_TRUE(rows[2]->has_class("-highlighted"));
    EXPECT_FALSE(rows[0]->has_class("-highlighted"));

    // A click highlights a row and opens it.
    auto r = rows[0]->region();
    // A click two cells into row 0 both highlights it and expands it.
    pilot->click(r.x + 2, r.y);
    EXPECT_EQ(screen->highlighted(), 0u);
    EXPECT_TRUE(rows[0]->expanded());
}

TEST_F(Screens, LongToolDescriptionsAreCutAgainOnResizeAndShownWholeWhenExpanded) {
    start(60, 30);
    const std::string description =
        "Fetches a web page over HTTP and returns its readable text, with links listed at the end of the answer";
    auto* screen = open(std::make_unique<MCPViewerScreen>(
        std::vector<MCPServerInfo>{{"web", "http", {{"fetch", description}}}}, &ASCII_GLYPHS));
    auto* row = screen->tool_rows()[0];
    // The row's content width in a 60-column window sets how much of the description shows. The
    // text is collapsed_text at exactly that width, ends in the marker and is no longer than the
    // width.
    const int narrow = row->content_region().width;
    ASSERT_GT(narrow, 0);
    EXPECT_EQ(row->text(), MCPToolItem::collapsed_text(row->tool(), narrow));
    EXPECT_TRUE(row->text().ends_with(" (...)"));
    EXPECT_LE(static_cast<int>(row->text().size()), narrow);

    // Widening the window cuts the row again at its new width, so more of the description shows.
    pilot->resize(120, 30);
    const int wide = row->content_region().width;
    ASSERT_GT(wide, narrow);
    EXPECT_EQ(row->text(), MCPToolItem::collapsed_text(row->tool(), wide));
    EXPECT_GT(row->text().size(), MCPToolItem::collapsed_text(row->tool(), narrow).size()) << "more of it shows";

    // Enter expands the highlighted row, the only one here. It becomes the bold name followed by
    // the whole description on a second line indented four spaces, and it grows past one line.
    pilot->press("enter");
    EXPECT_TRUE(row->expanded());
    EXPECT_EQ(row->text(), "  fetch\n    " + description);
    EXPECT_EQ(row->lines()[0][0].style.attrs & termui::kBold, termui::kBold);
    EXPECT_GT(row->region().height, 1) << "it grows to its height";
    // A second Enter collapses the row back to one line, cut again with the marker.
    pilot->press("enter");
    EXPECT_EQ(row->region().height, 1);
    EXPECT_TRUE(row->text().ends_with(" (...)"));
}

}  // namespace agent_selection_screens_test
