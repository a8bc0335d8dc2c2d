// The status bar and the welcome banner headless, on the fake clock: the
// bar's token text and home-relative directory, its observed fields and
// their colours, the responsive hiding at 100 and 70 columns and the model
// label shortening itself; the banner's lines in its three footer states, the
// tip kept across theme and thread changes, the MCP count, and the tracing
// project's address looked up on a worker with a 2-second limit.
#include <gtest/gtest.h>

#include <algorithm>

#include "env_guard.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/status_bar.hpp"
#include "handler/agent/tui/widgets/welcome_banner.hpp"
#include "temp_dir.hpp"
#include "termui/pilot.hpp"

namespace agent_status_banner_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;

// Drops trailing spaces so row comparisons ignore the padding after the last drawn cell; on an
// all-space row find_last_not_of gives npos, npos + 1 wraps to 0, and the whole row is erased.
std::string trimmed(std::string row) {
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

// The first column of `needle` in row `y`, counted in cells.
int column_of(const Pilot& pilot, int y, const std::string& needle) {
    // Finds the needle by bytes, then turns the byte offset into cells, because a glyph such as
    // the ellipsis takes several bytes but one cell; a missing needle gives -1.
    std::string row = pilot.snapshot().row(y);
    size_t at = row.find(needle);
    if (at == std::string::npos) return -1;
    return static_cast<int>(termui::cell_width(row.substr(0, at)));
}

// Counts of zero or below show nothing, and counts below 1000 show as they are. From 1000 up a
// count is divided by 1000 and shown with one decimal and a K, with no larger unit, so 1500000
// becomes 1500.0K. The approximate flag puts a plus after the number, so 12345 becomes 12.3K+.
TEST(StatusBarText, TokenCounts) {
    struct Case {
        int64_t count;
        bool approximate;
        const char* shown;
    } cases[] = {
        {0, false, ""},          {-3, true, ""},           {1, false, "1 tokens"},
        {999, false, "999 tokens"}, {950, true, "950+ tokens"}, {1000, false, "1.0K tokens"},
        {12345, true, "12.3K+ tokens"}, {1500000, false, "1500.0K tokens"},
    };
    // The count is streamed after a failure so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(format_status_tokens(c.count, c.approximate), c.shown) << c.count;
}

// A prefix only counts when it ends at a path component, so /home/annex is not under /home/ann. A
// trailing slash on either side is ignored, so home itself becomes ~/. either way, and ".." is
// resolved before comparing. An empty home or a relative path leaves the text unchanged.
TEST(StatusBarText, DirectoriesUnderHomeAreShortened) {
    struct Case {
        const char* path;
        const char* home;
        const char* shown;
    } cases[] = {
        {"/home/ann", "/home/ann", "~/."},
        {"/home/ann/", "/home/ann", "~/."},
        {"/home/ann/src/vx", "/home/ann/", "~/src/vx"},
        {"/home/ann/src/../vx", "/home/ann", "~/vx"},
        {"/home/annex/src", "/home/ann", "/home/annex/src"},  // a sibling sharing the prefix
        {"/home", "/home/ann", "/home"},
        {"/tmp/x", "/home/ann", "/tmp/x"},
        {"/home/ann/src", "", "/home/ann/src"},  // no home known
        {"relative/dir", "/home/ann", "relative/dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_cwd(c.path, c.home), c.shown) << c.path << " in " << c.home;
}

// The full label openai:gpt-4o-mini is 18 columns, so it fits at 18; at 17 the provider goes,
// leaving the 11-column model. At 10 the ellipsis is followed by the last 9 columns. Width 1
// leaves only the ellipsis, and width 0 or an empty model gives nothing. In the wide case the two
// wide characters take two columns each, so at width 4 the tail after the ellipsis may take 3
// columns. Adding the wide character to -x would make 4 columns, so the result is only 3 wide.
TEST(StatusBarText, ModelLabelDropsTheProviderThenKeepsTheTail) {
    struct Case {
        const char* provider;
        const char* model;
        int width;
        const char* shown;
    } cases[] = {
        {"openai", "gpt-4o-mini", 40, "openai:gpt-4o-mini"},
        {"openai", "gpt-4o-mini", 18, "openai:gpt-4o-mini"},
        {"openai", "gpt-4o-mini", 17, "gpt-4o-mini"},
        {"openai", "gpt-4o-mini", 11, "gpt-4o-mini"},
        {"openai", "gpt-4o-mini", 10, "\u2026t-4o-mini"},
        {"", "gpt-4o-mini", 2, "\u2026i"},
        {"openai", "gpt-4o-mini", 1, "\u2026"},
        {"openai", "gpt-4o-mini", 0, ""},
        {"openai", "", 30, ""},
        {"", "\u6a21\u578b-x", 4, "\u2026-x"},  // wide characters are cut whole
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelLabel::fit(c.provider, c.model, c.width), c.shown) << c.model << " in " << c.width;
}

// A bar in an application under a temporary home, with the settings' model.
class StatusBarTest : public ::testing::Test {
protected:
    // Points HOME at the temporary directory and resets the home and settings state, so the bar's
    // home-relative text and the settings' model come from this test alone.
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
        // mount's default directory is home/proj, so that directory has to exist.
        std::filesystem::create_directories(home.path() + "/proj");
    }
    // The HOME guard is released first, and then the settings and home state are reset again, so
    // the next test starts only from its own SetUp.
    void TearDown() override {
        guard.reset();
        reset_settings_for_tests();
        reset_user_home_dir_for_tests();
    }
    // Each call replaces the pilot and the application, dropping any earlier bar. The pilot is 3
    // rows high and as wide as asked. The bar is mounted with the id status-bar before the pilot
    // attaches, and uses home/proj as its directory unless one is given.
    StatusBar* mount(int width, std::optional<std::string> cwd = std::nullopt) {
        pilot = std::make_unique<Pilot>(width, 3);
        app = std::make_unique<ThemedApp>(pilot->options());
        bar = app->mount(std::make_unique<StatusBar>(cwd ? cwd : home.path() + "/proj", termui::Widget::Props{.id = "status-bar"}));
        pilot->attach(*app);
        return bar;
    }
    // Settles pending work first so the row reflects every change made since the last call.
    std::string row() {
        pilot->settle();
        return trimmed(pilot->snapshot().row(0));
    }
    // A copy: the snapshot it comes from ends with this call.
    termui::Cell cell_at(const std::string& needle) {
        pilot->settle();
        // Looks only at row 0, where the bar is drawn. A missing needle records a failure and is
        // clamped to column 0, so the lookup below stays in range.
        int x = column_of(*pilot, 0, needle);
        EXPECT_GE(x, 0) << needle << " not in: " << row();
        return pilot->snapshot().screen.at(std::max(x, 0), 0);
    }
    // Dereferences the theme variable without a check, so the name must exist in the active theme.
    termui::Color var(const char* name) { return *app->variable(name); }

    TempDir home;
    std::unique_ptr<EnvGuard> guard = std::make_unique<EnvGuard>(std::vector<std::string>{"HOME"});
    std::unique_ptr<Pilot> pilot;
    std::unique_ptr<ThemedApp> app;
    StatusBar* bar = nullptr;
};

// The settings are filled in before mount, and the bar's label then shows that provider and model.
TEST_F(StatusBarTest, StartsWithManualTheDirectoryAndTheSettingsModel) {
    settings().model_provider = "openai";
    settings().model_name = "gpt-4o-mini";
    mount(120);
    EXPECT_EQ(bar->cwd.get(), home.path() + "/proj") << "the initial directory is copied in on mount";
    std::string r = row();
    // With the default manual approval, the row opens with two spaces, the manual badge and its
    // cycling hint.
    EXPECT_EQ(r.rfind("  manual | shift+tab to cycle ", 0), 0u) << r;
    EXPECT_NE(r.find("~/proj"), std::string::npos) << r;
    EXPECT_EQ(r.find("tokens"), std::string::npos) << "no count at 0";
    // The model label sits at the very end of the row, against the right edge.
    EXPECT_EQ(r.substr(r.size() - std::string("openai:gpt-4o-mini").size()), "openai:gpt-4o-mini") << r;
    EXPECT_EQ(trimmed(pilot->snapshot().row(0)).size(), 120u - 3) << "two columns of space, then the bar's one";
    // Column 0 has the plain surface background. The manual badge uses an inverted pair: warning
    // as its background and the background colour as its text.
    EXPECT_EQ(pilot->snapshot().screen.at(0, 0).style.bg, var("surface"));
    EXPECT_EQ(cell_at("manual").style.bg, var("warning"));
    EXPECT_EQ(cell_at("manual").style.fg, var("background"));

    // Turning auto-approve on changes the badge text to auto and its background to the success
    // colour.
    bar->set_auto_approve(true);
    EXPECT_NE(row().find(" auto | shift+tab to cycle "), std::string::npos);
    EXPECT_EQ(cell_at("auto |").style.bg, var("success"));

    // A directory outside home shows in full; the process's is the default.
    bar->cwd = "/var/tmp";
    EXPECT_NE(row().find("/var/tmp"), std::string::npos);
    // With cwd equal to home the bar shows ~/., just as display_cwd does for home itself.
    bar->cwd = home.path();
    EXPECT_NE(row().find("~/."), std::string::npos);
    // A bar built without a directory and never mounted takes the process's working directory.
    StatusBar plain;
    EXPECT_EQ(plain.initial_cwd(), std::filesystem::current_path().string());
}

// The shell mode shows SHELL on mode-bash in bold, and command shows CMD on mode-command without
// bold, both with white text. The badge is drawn before the approval badge.
TEST_F(StatusBarTest, ModeBadgeAndStatusColours) {
    mount(120);
    struct Mode {
        const char* value;
        const char* badge;
        const char* background;
        bool bold;
    } modes[] = {{"shell", "SHELL", "mode-bash", true}, {"command", "CMD", "mode-command", false}};
    for (const auto& m : modes) {
        bar->set_mode(m.value);
        EXPECT_EQ(row().rfind(std::string("  ") + m.badge + "  manual", 0), 0u) << row();
        const termui::Cell& c = cell_at(m.badge);
        EXPECT_EQ(c.style.bg, var(m.background)) << m.value;
        EXPECT_EQ(c.style.fg, termui::Color::rgb(255, 255, 255)) << m.value;
        EXPECT_EQ((c.style.attrs & termui::kBold) != 0, m.bold) << m.value;
    }
    // The mode is set to shell first each time, so the check shows the badge being removed rather
    // than simply absent. Uppercase SHELL clears it like the unknown values do, so mode matching
    // is case-sensitive.
    for (const char* other : {"normal", "SHELL", "vim"}) {
        bar->set_mode("shell");
        row();
        bar->set_mode(other);
        EXPECT_EQ(row().rfind("  manual", 0), 0u) << other << ": " << row();
    }

    // These cases get the warning colour when thinking or executing appears in any letter case and
    // any position. A message with only Think stays muted like any other.
    struct Status {
        const char* message;
        const char* colour;
    } statuses[] = {{"Thinking", "warning"},
                    {"EXECUTING shell", "warning"},
                    {"Agent is eXecuting tools", "warning"},
                    {"Offloading history", "text-muted"},
                    {"Think about it", "text-muted"}};
    for (const auto& s : statuses) {
        bar->set_status_message(s.message);
        EXPECT_EQ(cell_at(s.message).style.fg, var(s.colour)) << s.message;
    }
    // An empty message removes the middle text entirely.
    bar->set_status_message("");
    EXPECT_EQ(row().find("Think"), std::string::npos);
}

TEST_F(StatusBarTest, HiddenTokensComeBackWithTheirFlag) {
    mount(120);
    // 12345 shows as 12.3K, in the muted text colour.
    bar->set_tokens(12345);
    EXPECT_NE(row().find(" 12.3K tokens"), std::string::npos) << row();
    EXPECT_EQ(cell_at("12.3K").style.fg, var("text-muted"));
    bar->hide_tokens();
    EXPECT_EQ(row().find("tokens"), std::string::npos);
    EXPECT_EQ(bar->tokens.get(), 12345) << "hiding keeps the value";
    // Setting the same count again must still show it, so showing the count does not depend on the
    // value changing.
    bar->set_tokens(12345);
    EXPECT_NE(row().find(" 12.3K tokens"), std::string::npos) << "the same count shows again";
    // Only the approximate flag changes here, and that alone redraws the text with a plus.
    bar->set_tokens(12345, /*approximate=*/true);
    EXPECT_NE(row().find(" 12.3K+ tokens"), std::string::npos) << "the flag counts even for the same count";
    bar->set_tokens(999, true);
    EXPECT_NE(row().find(" 999+ tokens"), std::string::npos);
    // A count of 0 hides the text, just as format_status_tokens gives an empty string for it.
    bar->set_tokens(0);
    EXPECT_EQ(row().find("tokens"), std::string::npos);
}

// Every field is set while the bar is unmounted, and the check is that mounting draws them all.
// The directory lies outside home, so it shows in full, and 2048 shows as 2.0K+ (2048 / 1000 =
// 2.048, one decimal).
TEST_F(StatusBarTest, FieldsSetBeforeMountShowOnMount) {
    pilot = std::make_unique<Pilot>(120, 3);
    app = std::make_unique<ThemedApp>(pilot->options());
    auto owned = std::make_unique<StatusBar>(std::string("/srv/data"));
    owned->set_mode("command");
    owned->set_tokens(2048, true);
    owned->branch = "main";
    owned->set_status_message("Thinking");
    bar = app->mount(std::move(owned));
    pilot->attach(*app);
    std::string r = row();
    for (const char* part : {"CMD", "Thinking", "/srv/data", "main", "2.0K+ tokens"})
        EXPECT_NE(r.find(part), std::string::npos) << part << " in " << r;
}

// Each threshold is checked on both sides. The branch shows at 100 columns and is gone at 99. The
// directory shows at 70 and is gone at 69. At 69 the model label still has its full text.
TEST_F(StatusBarTest, NarrowBarsHideBranchThenDirectoryAndShortenTheModel) {
    settings().model_provider = "openai";
    settings().model_name = "gpt-4o-mini";
    mount(120);
    bar->branch = "feature/x";
    // The branch text is the branch glyph from the active glyph set, a space and the branch name.
    const std::string branch = get_glyphs().git_branch + " feature/x";
    EXPECT_NE(row().find(branch), std::string::npos) << row();

    pilot->resize(100, 3);
    EXPECT_NE(row().find(branch), std::string::npos) << "100 columns keep the branch";
    pilot->resize(99, 3);
    EXPECT_EQ(row().find("feature/x"), std::string::npos) << row();
    EXPECT_NE(row().find("~/proj"), std::string::npos) << row();
    pilot->resize(70, 3);
    EXPECT_NE(row().find("~/proj"), std::string::npos) << row();
    pilot->resize(69, 3);
    EXPECT_EQ(row().find("~/proj"), std::string::npos) << row();
    EXPECT_NE(row().find("openai:gpt-4o-mini"), std::string::npos) << "the label stays";

    // Less room than the label needs: the provider goes first, then the head
    // of the model; the badge keeps its width.
    bar->set_auto_approve(true);
    // 1234 shows as 1.2K tokens, and that text must stay visible at every width the loop tries.
    bar->set_tokens(1234);
    std::vector<std::string> seen;
    // From 69 columns down to 47, the badge and the token count never shrink, so only the label
    // gives way. Each distinct label is recorded once, in the order it appears.
    for (int width = 69; width >= 47; --width) {
        pilot->resize(width, 3);
        std::string r = row();
        ASSERT_EQ(r.rfind("  auto | shift+tab to cycle ", 0), 0u) << width << ": " << r;
        ASSERT_NE(r.find("1.2K tokens"), std::string::npos) << width << ": " << r;
        // The label is whatever follows the six-letter word tokens, once its leading spaces are
        // dropped.
        std::string label = r.substr(r.find("tokens") + 6);
        label.erase(0, label.find_first_not_of(' '));
        if (seen.empty() || seen.back() != label) seen.push_back(label);
    }
    // The labels must run from the full text, to the model alone, to an ellipsis-led tail, and at
    // 47 columns to a bare ellipsis.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "openai:gpt-4o-mini");
    EXPECT_EQ(seen[1], "gpt-4o-mini");
    EXPECT_EQ(seen[2].rfind("\u2026", 0), 0u) << seen[2];
    EXPECT_EQ(seen.back(), "\u2026") << "at the smallest width the label is one column";

    // The status message's middle region gave way first and stays empty.
    bar->set_status_message("Thinking");
    pilot->resize(60, 3);
    EXPECT_EQ(row().find("Think"), std::string::npos) << row();
    // Back at 120 columns the message, the branch and the full label all return, so hiding depends
    // only on the current width.
    pilot->resize(120, 3);
    EXPECT_NE(row().find("Thinking"), std::string::npos);
    EXPECT_NE(row().find(branch), std::string::npos) << "wide again: the branch is back";
    EXPECT_NE(row().find("openai:gpt-4o-mini"), std::string::npos);
}

// Without a model the label takes no width, so the row ends with the directory. set_model then
// changes the label at run time: an empty provider shows the model alone, and the full dashscope
// label is 18 columns.
TEST_F(StatusBarTest, ModelLabelOneColumnWideAndChangedAtRunTime) {
    mount(120);
    EXPECT_EQ(row().substr(row().size() - 6), "~/proj") << "no model: the label takes no width";
    bar->set_model("", "qwen-max");
    EXPECT_EQ(row().substr(row().size() - 8), "qwen-max");
    bar->set_model("dashscope", "qwen-max");
    EXPECT_EQ(row().substr(row().size() - 18), "dashscope:qwen-max");

    // A second label, mounted straight into the application one cell wide, lands on row 1. Its
    // single column holds only the ellipsis and the next column is blank, as fit gives at width 1.
    auto* one = app->mount(std::make_unique<ModelLabel>(termui::Widget::Props{.id = "one"}));
    one->set_styles(termui::StyleRules().width(termui::cells(1)).height(termui::cells(1)));
    one->provider = "openai";
    one->model = "gpt-4o";
    pilot->settle();
    EXPECT_EQ(pilot->snapshot().row(1).substr(0, std::string("\u2026 ").size()), "\u2026 ");
}

TEST_F(StatusBarTest, ThemeSwitchRecolours) {
    mount(120);
    bar->set_mode("shell");
    // The dark colours are saved first so the last check can prove the light theme differs;
    // otherwise the recolouring checks could pass with colours that never changed.
    termui::Color dark_warning = var("warning"), dark_shell = var("mode-bash");
    ASSERT_TRUE(app->set_theme("default-light"));
    row();
    EXPECT_EQ(cell_at("manual").style.bg, var("warning"));
    EXPECT_EQ(cell_at("SHELL").style.bg, var("mode-bash"));
    EXPECT_TRUE(var("warning") != dark_warning || var("mode-bash") != dark_shell) << "the themes differ";
}

// ---- WelcomeBanner ----

// A banner without tracing unless one is given, mounted alone.
struct BannerFixture {
    // 100 columns by 40 rows leaves room for the whole banner art and footer.
    Pilot pilot{100, 40};
    ThemedApp app;
    WelcomeBanner* banner;
    // When a test gives no tracing, a default BannerTracing is filled in, which produces no
    // tracing line.
    explicit BannerFixture(WelcomeBanner::Options options = {}, termui::AppOptions app_options = {})
        : app(pilot.options(app_options)) {
        if (!options.tracing) options.tracing = BannerTracing{};
        banner = app.mount(std::make_unique<WelcomeBanner>(std::move(options), termui::Widget::Props{.id = "welcome-banner"}));
        pilot.attach(app);
    }
    std::string text() {
        pilot.settle();
        return banner->text();
    }
    // The style of the span holding `needle`.
    termui::Style style_of(const std::string& needle) {
        // Looks span by span through every line and returns the first span containing the needle,
        // so the needle must be specific enough to reach the intended span. When nothing matches,
        // a failure is recorded and a default style returned.
        pilot.settle();
        for (const auto& line : banner->lines())
            for (const auto& span : line)
                if (span.text.find(needle) != std::string::npos) return span.style;
        ADD_FAILURE() << needle << " not in:\n" << banner->text();
        return {};
    }
};

TEST(WelcomeBanner, ReadyBannerWithTipKeptAcrossThemeAndThreadChanges) {
    // Only a thread id is given; tracing, tools, a local server and an install source are not, so
    // their lines are absent.
    BannerFixture f({.thread_id = "th-1"});
    std::string t = f.text();
    EXPECT_EQ(t.rfind(get_banner() + "\n", 0), 0u) << "the art comes first";
    EXPECT_NE(t.find("\nThread: th-1\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("tracing"), std::string::npos) << "no tracing line without a project";
    // A tip may name MCP tools; the tool line is the one that starts "Loaded".
    EXPECT_EQ(t.find("Loaded "), std::string::npos) << "no tool line for zero tools";
    EXPECT_EQ(t.find(" (local)"), std::string::npos);
    EXPECT_EQ(t.find("Installed from:"), std::string::npos);
    // The tip is picked from TIPS once and must survive every rebuild below.
    const std::string tip = f.banner->tip();
    EXPECT_NE(std::find(TIPS.begin(), TIPS.end(), tip), TIPS.end());
    EXPECT_NE(t.find("\n\nReady! Describe your Vexora issue or ask for diagnostics.\n"
                     "Use /threads to resume a previous session. Tip: " + tip),
              std::string::npos)
        << t;
    EXPECT_EQ(TIPS.size(), 13u);

    // Without a tracing address the thread line is dim and carries no link.
    termui::Style thread = f.style_of("Thread: ");
    EXPECT_TRUE(thread.attrs & termui::kDim);
    EXPECT_TRUE(thread.link.empty());
    EXPECT_EQ(f.style_of("Ready!").fg, *f.app.variable("primary"));
    // The mask keeps both dim and italic, so the tip span must have both set.
    EXPECT_EQ(f.style_of("Tip: ").attrs & (termui::kDim | termui::kItalic), termui::kDim | termui::kItalic);
    termui::Style art = f.style_of(get_banner());
    EXPECT_EQ(art.fg, *f.app.variable("primary"));
    EXPECT_TRUE(art.attrs & termui::kBold);

    // After the theme switch the ready line takes the new theme's primary colour. A thread change
    // then rebuilds the text with the same tip instead of picking another.
    ASSERT_TRUE(f.app.set_theme("default-light"));
    f.pilot.settle();
    EXPECT_EQ(f.style_of("Ready!").fg, *f.app.variable("primary")) << "rebuilt in the new theme";
    f.banner->update_thread_id("th-2");
    EXPECT_NE(f.text().find("Thread: th-2"), std::string::npos);
    EXPECT_EQ(f.banner->tip(), tip);
    EXPECT_NE(f.text().find("Tip: " + tip), std::string::npos);

    // The plain-ANSI theme: bold instead of theme colours.
    ASSERT_TRUE(f.app.set_theme("ansi"));
    f.pilot.settle();
    art = f.style_of(get_banner());
    EXPECT_EQ(art.fg, termui::Color{});
    EXPECT_TRUE(art.attrs & termui::kBold);
    EXPECT_EQ(f.style_of("Ready!").attrs & termui::kBold, termui::kBold);
}

TEST(WelcomeBanner, FooterStatesAndToolCounts) {
    struct Case {
        bool resuming, local_server;
        const char* shown;
    } cases[] = {{false, false, "\nConnecting to server...\n"},
                 {false, true, "\nConnecting to local server...\n"},
                 {true, true, "\nResuming...\n"}};
    for (const auto& c : cases) {
        // The third case sets both resuming and local_server, and resuming wins.
        BannerFixture f({.connecting = true, .resuming = c.resuming, .local_server = c.local_server});
        std::string t = f.text();
        EXPECT_NE(t.find(c.shown), std::string::npos) << t;
        EXPECT_EQ(t.find("Ready!"), std::string::npos);
        // substr(1, 8) skips the leading newline and takes eight characters, such as Connecti or
        // Resuming, to find the footer span and check that it is dim.
        EXPECT_TRUE(f.style_of(std::string(c.shown).substr(1, 8)).attrs & termui::kDim);
    }

    BannerFixture f({.connecting = true});
    // A failure ends the connecting state and replaces that footer. The heading is bold and
    // error-coloured; the detail has the error colour without bold.
    f.banner->set_failed("port 2024 in use");
    EXPECT_FALSE(f.banner->connecting());
    std::string t = f.text();
    EXPECT_NE(t.find("\n\nServer failed to start: port 2024 in use\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("Connecting"), std::string::npos);
    termui::Style head = f.style_of("Server failed"), detail = f.style_of("port 2024");
    EXPECT_EQ(head.fg, *f.app.variable("error"));
    EXPECT_TRUE(head.attrs & termui::kBold);
    EXPECT_EQ(detail.fg, *f.app.variable("error"));
    EXPECT_FALSE(detail.attrs & termui::kBold);
    // Changing the thread rebuilds the banner, yet the failure text remains.
    f.banner->update_thread_id("th-9");
    EXPECT_NE(f.text().find("Server failed to start"), std::string::npos) << "the failure stays";

    struct Tools {
        int count;
        const char* line;
    } tools[] = {{1, "Loaded 1 MCP tool\n"}, {12, "Loaded 12 MCP tools\n"}, {0, nullptr}};
    // The same failed banner is reused, so the first set_connected also shows that connecting
    // clears the failure. One tool is singular, 12 are plural, and 0 leaves the line out; Ready!
    // shows each time.
    for (const auto& tc : tools) {
        f.banner->set_connected(tc.count);
        t = f.text();
        EXPECT_FALSE(f.banner->failed());
        EXPECT_NE(t.find("Ready!"), std::string::npos);
        if (tc.line) {
            EXPECT_NE(t.find(get_glyphs().checkmark + " " + tc.line), std::string::npos) << t;
            // The checkmark on the tool line uses the success colour.
            EXPECT_EQ(f.style_of(get_glyphs().checkmark).fg, *f.app.variable("success"));
        } else {
            EXPECT_EQ(t.find("Loaded "), std::string::npos) << t;
        }
    }
}

TEST(WelcomeBanner, FreeFooters) {
    // The footer can be built without a banner. With no arguments it carries a random tip from
    // TIPS, and its first span uses indexed colour 4. Given a style and a tip, the style goes on
    // the first span and the last span is Tip: followed by the tip.
    termui::Line welcome = build_welcome_footer();
    std::string text;
    for (const auto& span : welcome) text += span.text;
    const std::string prefix = "\nReady! Describe your Vexora issue or ask for diagnostics.\n"
                               "Use /threads to resume a previous session. Tip: ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(std::find(TIPS.begin(), TIPS.end(), text.substr(prefix.size())), TIPS.end()) << "a random tip";
    EXPECT_EQ(welcome.front().style.fg, termui::Color::indexed(4)) << "the console's blue without a colour";

    termui::Style red;
    red.fg = termui::Color::rgb(200, 0, 0);
    welcome = build_welcome_footer(red, "my tip");
    EXPECT_EQ(welcome.front().style, red);
    EXPECT_EQ(welcome.back().text, "Tip: my tip");
}

// The tracing project's address: looked up on a worker once mounted, waited
// for at most 2 seconds, then the name and the thread link to it.
TEST(WelcomeBanner, ProjectAddressTurnsNameAndThreadIntoLinks) {
    // The lookup runs on a worker thread, so the call count is atomic.
    std::atomic<int> calls{0};
    BannerTracing tracing{.project_name = "diag-prod", .fetch_project_url = [&](const std::string& name) {
                              ++calls;
                              EXPECT_EQ(name, "diag-prod");
                              return std::optional<std::string>("https://trace.test/o/p/");
                          }};
    BannerFixture f({.thread_id = "th-1", .tracing = tracing});
    std::string t = f.text();
    // The tracing line is drawn at once, with the quoted project name in the primary colour,
    // before any address is known.
    EXPECT_NE(t.find(get_glyphs().checkmark + " LangSmith tracing: 'diag-prod'\n"), std::string::npos) << t;
    EXPECT_TRUE(f.style_of("'diag-prod'").link.empty()) << "no address yet";
    EXPECT_EQ(f.style_of("'diag-prod'").fg, *f.app.variable("primary"));

    // One worker thread was started for the lookup. Releasing it and settling delivers its answer
    // to the banner.
    EXPECT_EQ(f.pilot.release_threads(), 1u);
    f.pilot.settle();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(f.banner->project_url(), "https://trace.test/o/p/");
    // The project link is the returned address with the fixed source query appended. The thread
    // link puts t/ and the thread id straight after the address's own trailing slash, without a
    // second slash, and then the same query. Only the id span is linked, not the Thread: label.
    EXPECT_EQ(f.style_of("'diag-prod'").link, "https://trace.test/o/p/?utm_source=vxdiag-agent");
    EXPECT_EQ(f.style_of("th-1").link, "https://trace.test/o/p/t/th-1?utm_source=vxdiag-agent");
    EXPECT_TRUE(f.style_of("th-1").attrs & termui::kDim);
    EXPECT_TRUE(f.style_of("Thread: ").link.empty());

    // The thread change and the theme switch rebuild the lines with the stored address, and no
    // second lookup is queued.
    f.banner->update_thread_id("th-2");
    ASSERT_TRUE(f.app.set_theme("default-light"));
    EXPECT_EQ(f.style_of("th-2").link, "https://trace.test/o/p/t/th-2?utm_source=vxdiag-agent")
        << "the address is kept across changes";
    EXPECT_EQ(f.pilot.executor().pending(), 0u) << "looked up once";
}

TEST(WelcomeBanner, SlowOrFailedLookupLeavesNoLinks) {
    // This lookup would succeed, so in the first and last blocks only the timing or the banner's
    // removal decides the outcome.
    auto url = [](const std::string&) { return std::optional<std::string>("https://trace.test/p"); };
    {
        // Not answered within 2 seconds: a later answer is dropped.
        BannerFixture f({.thread_id = "th-1", .tracing = BannerTracing{.project_name = "p", .fetch_project_url = url}});
        // 1.9 seconds is still inside the limit; another 0.2 makes 2.1, past it, and only then is
        // the worker let go.
        f.pilot.advance(1.9);
        EXPECT_FALSE(f.banner->project_url());
        f.pilot.advance(0.2);
        EXPECT_EQ(f.pilot.release_threads(), 1u);
        f.pilot.settle();
        EXPECT_FALSE(f.banner->project_url());
        EXPECT_TRUE(f.style_of("'p'").link.empty());
        EXPECT_NE(f.text().find("Thread: th-1"), std::string::npos);
    }
    // A lookup that throws and one that returns no address both end the same way: no link, and no
    // limit timer left pending once the answer has come in.
    auto failing = [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("no route"); };
    for (auto fetch : std::vector<std::function<std::optional<std::string>(const std::string&)>>{failing, [](const std::string&) {
             return std::optional<std::string>();
         }}) {
        BannerFixture f({.thread_id = "th-1", .tracing = BannerTracing{.project_name = "p", .fetch_project_url = fetch}});
        f.pilot.release_threads();
        f.pilot.settle();
        EXPECT_FALSE(f.banner->project_url());
        EXPECT_TRUE(f.style_of("th-1").link.empty());
        EXPECT_FALSE(f.app.loop().next_timer()) << "the 2-second limit ends with the answer";
    }
    {
        // Removed while waiting: nothing is left running.
        BannerFixture f({.tracing = BannerTracing{.project_name = "p", .fetch_project_url = url}});
        // The timer check comes right after removal. The worker is then released and settled with
        // the banner already gone.
        f.banner->remove();
        f.pilot.settle();
        EXPECT_FALSE(f.app.loop().next_timer());
        f.pilot.release_threads();
        f.pilot.settle();
    }
}

}  // namespace agent_status_banner_test
