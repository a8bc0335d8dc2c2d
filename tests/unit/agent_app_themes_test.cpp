// The application's themes headless: every registry theme registered with
// the toolkit from a real agent.toml (custom ones with their colours and
// "footer-key-foreground", a refused name logged and skipped), the
// application's six variables per theme, and get_theme_colors following the
// application's active theme and the running application.
#include "handler/agent/tui/app_themes.hpp"

#include <gtest/gtest.h>

#include "agent_log_capture.hpp"
#include "env_guard.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/tui/widgets/themed_text.hpp"
#include "temp_dir.hpp"
#include "termui/pilot.hpp"

namespace agent_app_themes_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;

// A home whose agent.toml holds `toml`, with the registry loaded from it.
class AppThemes : public ::testing::Test {
protected:
    // The order matters: the config is written, HOME is pointed at the temporary home, and the
    // cached home directory is dropped before the registry reloads, so the reload reads this
    // agent.toml.
    void use_toml(const std::string& toml) {
        home.write(".vxdiag/config/agent.toml", toml);
        EnvGuard::set("HOME", home.path());
        reset_user_home_dir_for_tests();
        reload_registry();
    }
    // Restores HOME first, then repeats the reset and reload so the next test's registry comes
    // from the restored home and not from this test's file.
    void TearDown() override {
        guard.reset();  // HOME back
        reset_user_home_dir_for_tests();
        reload_registry();
    }
    TempDir home;
    // Built with the fixture and told to watch HOME; resetting it in TearDown is what puts HOME
    // back.
    std::unique_ptr<EnvGuard> guard = std::make_unique<EnvGuard>(std::vector<std::string>{"HOME"});
};

// Sets only the start theme and passes the options through the pilot, whose returned options the
// app is built with.
termui::AppOptions with_theme(Pilot& pilot, const std::string& theme) {
    termui::AppOptions o;
    o.theme = theme;
    return pilot.options(o);
}

// The TOML adds a custom theme, a name containing a space that registration refuses, and overrides
// of the built-in brindle and of the toolkit theme nord.
TEST_F(AppThemes, EveryRegistryThemeIsRegisteredAndARefusedOneSkipped) {
    use_toml(R"(
[themes.ocean]
label = "Ocean"
dark = true
primary = "#268bd2"

[themes."bad name"]
label = "Bad"

[themes.brindle]
primary = "#FF5500"

[themes.nord]
primary = "#000000"
)");
    AgentLogCapture log;
    Pilot pilot;
    ThemedApp app(with_theme(pilot, "ocean"));
    EXPECT_TRUE(log.contains("Failed to register theme 'bad name'; skipping")) << log.text();
    EXPECT_EQ(app.theme().name, "ocean") << "a custom theme can be the start theme";

    auto registry = theme_registry();
    // The 24 entries include the refused one, so the registry keeps it even though the app cannot
    // switch to it.
    ASSERT_EQ(registry->size(), 24u);
    auto names = app.theme_names();
    for (const auto& [name, entry] : *registry) {
        SCOPED_TRACE(name);
        if (name == "bad name") {
            EXPECT_FALSE(app.set_theme(name));
            continue;
        }
        ASSERT_TRUE(app.set_theme(name));
        const termui::Theme& t = app.theme();
        EXPECT_EQ(t.dark, entry.dark());
        EXPECT_EQ(t.label, entry.label());
        // Custom entries are registered with their own colours plus a footer-key-foreground
        // variable equal to primary; every other entry has no such variable.
        if (entry.custom()) {
            EXPECT_EQ(t.primary, hex(entry.colors().primary()));
            EXPECT_EQ(t.surface, hex(entry.colors().surface()));
            EXPECT_EQ(t.variables.at("footer-key-foreground"), t.primary);
        } else {
            EXPECT_EQ(t.variables.count("footer-key-foreground"), 0u);
        }
    }
    ASSERT_TRUE(app.set_theme("brindle"));
    EXPECT_EQ(app.theme().primary, hex("#FF5500")) << "a built-in override is registered";
    // The override replaces only the colour it names, so secondary still comes from the dark
    // palette.
    EXPECT_EQ(app.theme().secondary, hex(DARK_COLORS.secondary()));
    ASSERT_TRUE(app.set_theme("nord"));
    EXPECT_EQ(app.theme().primary, hex("#88C0D0")) << "an override of a toolkit theme does not change it";
    // The seventeen named toolkit themes, in the registry's order after the toolkit's own three.
    std::vector<std::string> order(names.begin(), names.begin() + 20);
    std::vector<std::string> expected = {"default-dark", "default-light", "ansi"};
    for (const auto& t : toolkit_theme_table()) expected.emplace_back(t.name);
    EXPECT_EQ(order, expected);
}

TEST_F(AppThemes, TheSixApplicationVariablesFollowTheActiveTheme) {
    use_toml("[themes.ocean]\nlabel = \"Ocean\"\ndark = true\nmode_bash = \"#010203\"\n");
    Pilot pilot;
    ThemedApp app(with_theme(pilot, "brindle"));
    pilot.attach(app);
    // Reads the six variables in a fixed order. A variable the theme lacks becomes a default
    // Color, so the comparison fails instead of throwing.
    auto six = [&] {
        std::vector<termui::Color> out;
        for (const char* v : {"mode-bash", "mode-command", "skill", "skill-hover", "tool", "tool-hover"})
            out.push_back(app.variable(v).value_or(termui::Color{}));
        return out;
    };
    // The same six in the same order, converted from a palette's hex strings, so whole vectors can
    // be compared.
    auto of = [](const ThemeColors& c) {
        return std::vector<termui::Color>{hex(c.mode_bash()), hex(c.mode_command()), hex(c.skill()),
                                          hex(c.skill_hover()), hex(c.tool()), hex(c.tool_hover())};
    };
    EXPECT_EQ(six(), of(DARK_COLORS));
    app.set_theme("brindle-light");
    EXPECT_EQ(six(), of(LIGHT_COLORS));
    app.set_theme("ocean");
    // Ocean sets only mode_bash, so only the first of the six is checked.
    EXPECT_EQ(six()[0], hex("#010203"));
    // A toolkit theme: error, secondary and warning from it, the rest from the palette of its kind.
    app.set_theme("nord");
    EXPECT_EQ(six(), (std::vector<termui::Color>{hex("#BF616A"), hex("#81A1C1"), hex(DARK_COLORS.skill()),
                                                 hex(DARK_COLORS.skill_hover()), hex("#EBCB8B"),
                                                 hex(DARK_COLORS.tool_hover())}));
    // The plain-ANSI theme names palette colours: the light palette's hex values stand in.
    app.set_theme("ansi");
    EXPECT_EQ(six(), of(LIGHT_COLORS));
}

TEST_F(AppThemes, ColoursOfAWidgetFollowItsApplicationAndAThemeSwitchRestyles) {
    use_toml("[themes.ocean]\nlabel = \"Ocean\"\ndark = true\nprimary = \"#268bd2\"\n");
    // Never mounted and declared outside the block, so it outlives the app and shows which colours
    // a widget with no application gets.
    termui::Widget loose;
    {
        Pilot pilot(20, 2);
        ThemedApp app(with_theme(pilot, "ocean"));
        // The render callback receives the palette and the ANSI flag and writes themed or ansi in
        // the palette's primary colour. The row text therefore shows the flag, and cell (0,0)
        // shows the colour.
        auto* text = app.mount(std::make_unique<ThemedText>([](const ThemeColors& c, bool ansi) {
            termui::Style s;
            s.fg = hex(c.primary());
            return std::vector<termui::Line>{termui::Line{{ansi ? "ansi" : "themed", s}}};
        }));
        pilot.attach(app);
        EXPECT_EQ(get_theme_colors(*text).primary(), "#268bd2");
        EXPECT_EQ(get_theme_colors(loose).primary(), "#268bd2") << "a widget not mounted: the running application";
        EXPECT_EQ(get_theme_colors().primary(), "#268bd2");
        EXPECT_EQ(pilot.snapshot().cell(0, 0).style.fg, hex("#268bd2"));

        app.set_theme("dracula");
        pilot.settle();
        EXPECT_EQ(get_theme_colors(*text).primary(), "#BD93F9");
        EXPECT_EQ(pilot.snapshot().cell(0, 0).style.fg, hex("#BD93F9")) << "restyled at the next frame";
        EXPECT_EQ(pilot.snapshot().row(0).substr(0, 6), "themed");

        app.set_theme("ansi");
        pilot.settle();
        EXPECT_EQ(pilot.snapshot().row(0).substr(0, 4), "ansi");
        // Under ansi, the widget's colours equal the light palette merged with no overrides.
        EXPECT_EQ(get_theme_colors(*text), LIGHT_COLORS.merged({}));
    }
    // No application runs any more.
    EXPECT_EQ(get_theme_colors(loose), DARK_COLORS);
}

}  // namespace agent_app_themes_test
