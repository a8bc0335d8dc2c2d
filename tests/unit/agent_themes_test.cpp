// Themes: the colour sets and their checks, the 22 built-in registry entries,
// user themes from real agent.toml files with every warning, the reload,
// the style-sheet variables and the active colours under a running
// application (custom, derived, plain-ANSI, failing) and without one.
#include "handler/agent/tui/themes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "agent_log_capture.hpp"
#include "env_guard.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "temp_dir.hpp"

namespace agent_themes_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;

namespace {

// Expected registry order: four brindle and default entries, "ansi" at index 4, then seventeen
// toolkit names from index 5 to 21 that match toolkit_theme_table row by row.
const std::vector<std::string> kBuiltinNames = {
    "brindle",          "brindle-light",  "default-dark",         "default-light",    "ansi",
    "atom-one-dark",    "atom-one-light", "catppuccin-frappe",    "catppuccin-latte", "catppuccin-macchiato",
    "catppuccin-mocha", "dracula",        "flexoki",              "gruvbox",          "monokai",
    "nord",             "rose-pine",      "rose-pine-dawn",       "rose-pine-moon",   "solarized-dark",
    "solarized-light",  "tokyo-night",
};

// A registry loaded from `toml` written to a real file, with the warnings.
struct Loaded {
    // Registry built from the file; the tests compare its names, entries and size.
    ThemeRegistry reg;
    std::vector<std::string> warnings;
};
// Writes `toml` as agent.toml in a fresh temporary directory and loads it. The log capture starts
// just before loading, so `warnings` holds only the lines logged by this load.
Loaded load(const std::string& toml) {
    TempDir dir;
    std::string path = dir.write("agent.toml", toml);
    AgentLogCapture log;
    ThemeRegistry reg = load_theme_registry(path);
    // The lines are read while the capture is still alive, before `log` is destroyed at return.
    return {std::move(reg), log.lines()};
}

// Field count, a few fixed palette values, and the constructor's #RRGGBB check, whose message
// names the field and quotes the value.
TEST(Themes, ColorSetsCheckEveryFieldInOrder) {
    EXPECT_EQ(ThemeColors::field_names().size(), 17u);
    EXPECT_EQ(DARK_COLORS.primary(), "#7AA2F7");
    EXPECT_EQ(DARK_COLORS.tool(), std::string(BR_AMBER));
    EXPECT_EQ(LIGHT_COLORS.background(), "#F5F5F7");
    EXPECT_EQ(LIGHT_COLORS.tool(), std::string(BR_LIGHT_AMBER));

    ThemeColors::Values v = DARK_COLORS.values();
    // Lower-case hex digits pass the check and are stored as given, not upper-cased.
    v.primary = "#abcdef";  // lower case is fine
    EXPECT_EQ(ThemeColors(v).primary(), "#abcdef");
    // Two fields are bad at once, but the message names only `warning`. Fields are checked in a
    // fixed order and the first failure throws.
    v.warning = "#FFF";
    v.surface = "blue";
    try {
        ThemeColors bad(v);
        FAIL() << "accepted #FFF";
    } catch (const ThemeError& e) {
        EXPECT_STREQ(e.what(), "ThemeColors.warning must be a 7-char hex color (#RRGGBB), got '#FFF'");
    }
    // Each value breaks one rule: empty, a non-hex digit, eight characters, the hash not first,
    // and an inner space.
    for (std::string bad : {"", "#12345G", "#1234567", "123456#", "#12 456"}) {
        v = DARK_COLORS.values();
        v.muted = bad;
        EXPECT_THROW(ThemeColors{v}, ThemeError) << bad;
    }
    // The value is shown as a quoted literal.
    v = DARK_COLORS.values();
    // A quote and a newline make the message show a double-quoted, escaped literal instead of the
    // single-quoted form above.
    v.error = "it's\n";
    EXPECT_THROW(
        {
            try {
                ThemeColors{v};
            } catch (const ThemeError& e) {
                EXPECT_STREQ(e.what(), "ThemeColors.error must be a 7-char hex color (#RRGGBB), got \"it's\\n\"");
                // Rethrown so the outer EXPECT_THROW still sees a ThemeError after the inner check
                // has compared the text.
                throw;
            }
        },
        ThemeError);

    // merged drops keys that are not field names without an error, keeps the unnamed fields, and
    // still validates the named fields it applies (see the "#12" case below).
    ThemeColors m = DARK_COLORS.merged({{"primary", "#010203"}, {"not_a_field", "x"}});
    EXPECT_EQ(m.primary(), "#010203");
    EXPECT_EQ(m.get("secondary"), DARK_COLORS.secondary());
    EXPECT_THROW(DARK_COLORS.merged({{"tool", "#12"}}), ThemeError);
    // get throws std::out_of_range for a name that is not a field, not ThemeError.
    EXPECT_THROW((void)DARK_COLORS.get("nope"), std::out_of_range);

    // A label of only whitespace is rejected like an empty one.
    EXPECT_THROW(ThemeEntry("  \t", true, DARK_COLORS), ThemeError);
    try {
        ThemeEntry("", true, DARK_COLORS);
    } catch (const ThemeError& e) {
        EXPECT_STREQ(e.what(), "ThemeEntry.label must be a non-empty string");
    }
    // With true as the second argument, the entry reports custom().
    EXPECT_TRUE(ThemeEntry("x", true, DARK_COLORS).custom());
}

// The built-in registry: names in kBuiltinNames order, only the brindle pair custom, and the plain
// entries holding a base palette chosen by their dark flag.
TEST(Themes, TwentyTwoBuiltInEntriesInOrder) {
    ThemeRegistry reg = builtin_theme_registry();
    EXPECT_EQ(reg.names(), kBuiltinNames);
    EXPECT_EQ(DEFAULT_THEME, "brindle");
    EXPECT_EQ(reg.find("brindle")->label(), "Brindle Dark");
    EXPECT_TRUE(reg.find("brindle")->custom());
    EXPECT_EQ(reg.find("brindle")->colors(), DARK_COLORS);
    EXPECT_EQ(reg.find("brindle-light")->colors(), LIGHT_COLORS);
    // brindle-light is the light custom entry and carries LIGHT_COLORS.
    EXPECT_FALSE(reg.find("brindle-light")->dark());
    EXPECT_EQ(reg.find("default-dark")->label(), "Default Dark");
    EXPECT_EQ(reg.find("default-light")->label(), "Default Light");
    EXPECT_EQ(reg.find("ansi")->label(), "Terminal (ANSI)");
    EXPECT_FALSE(reg.find("ansi")->dark());
    // "ansi" is light and falls back to the light palette.
    EXPECT_EQ(reg.find("ansi")->colors(), LIGHT_COLORS);
    EXPECT_EQ(reg.find("catppuccin-frappe")->label(), "Catppuccin Frapp\u00e9");
    EXPECT_EQ(reg.find("rose-pine-dawn")->label(), "Ros\u00e9 Pine Dawn");

    const std::set<std::string> light = {"brindle-light", "default-light", "ansi", "atom-one-light",
                                         "catppuccin-latte", "rose-pine-dawn", "solarized-light"};
    // For every entry: dark unless it is one of the seven light names, custom exactly when the
    // name starts with "brindle", and a non-custom entry holds DARK_COLORS or LIGHT_COLORS by its
    // dark flag. The real colours of those entries come from the running application (see
    // ActiveColoursFollowTheRunningApplication).
    for (const auto& [name, entry] : reg) {
        EXPECT_EQ(entry.dark(), !light.count(name)) << name;
        EXPECT_EQ(entry.custom(), name.starts_with("brindle")) << name;
        if (!entry.custom()) EXPECT_EQ(entry.colors(), entry.dark() ? DARK_COLORS : LIGHT_COLORS) << name;
    }

    // The toolkit's named themes: the seventeen from atom-one-dark on, same
    // names, labels and dark flags, ten valid base colours each.
    const auto& table = toolkit_theme_table();
    // Row i pairs with kBuiltinNames[i + 5]. For example, row 0 is "atom-one-dark" and row 16 is
    // "tokyo-night".
    ASSERT_EQ(table.size(), 17u);
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& t = table[i];
        EXPECT_EQ(t.name, kBuiltinNames[i + 5]);
        EXPECT_EQ(t.label, reg.find(t.name)->label());
        EXPECT_EQ(t.dark, reg.find(t.name)->dark());
        // Ten of the seventeen colour fields are in the table. Each one must pass is_hex_color.
        for (std::string_view c : {t.primary, t.secondary, t.accent, t.foreground, t.background, t.surface, t.panel,
                                   t.warning, t.error, t.success})
            EXPECT_TRUE(is_hex_color(c)) << t.name << " " << c;
    }
}

// Two user themes are appended after the 22 built-ins, in file order. Each gets the base palette
// of its dark flag, merged with the fields it gives.
TEST(Themes, UserThemeAddsACustomEntryOverItsPalette) {
    auto [reg, warnings] = load(
        "[themes.ocean]\n"
        "label = \"Ocean\"\n"
        "dark = true\n"
        "primary = \"#268bd2\"\n"
        "\n"
        "[themes.paper]\n"
        "label = \"Paper\"\n"
        "surface = \"#FFFFFF\"\n");
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    // 22 built-ins plus ocean and paper.
    ASSERT_EQ(reg.size(), 24u);
    const ThemeEntry* ocean = reg.find("ocean");
    ASSERT_TRUE(ocean);
    EXPECT_EQ(ocean->label(), "Ocean");
    EXPECT_TRUE(ocean->dark());
    EXPECT_TRUE(ocean->custom());
    EXPECT_EQ(ocean->colors(), DARK_COLORS.merged({{"primary", "#268bd2"}}));
    const ThemeEntry* paper = reg.find("paper");
    ASSERT_TRUE(paper);
    // paper has no `dark` key, so it is light and its base is LIGHT_COLORS.
    EXPECT_FALSE(paper->dark());  // dark defaults to light
    EXPECT_EQ(paper->colors(), LIGHT_COLORS.merged({{"surface", "#FFFFFF"}}));
    EXPECT_EQ(reg.names()[22], "ocean");
    EXPECT_EQ(reg.names()[23], "paper");
}

// One top-level key and six themes, each with a different problem. Missing or blank labels and
// invalid colours skip the whole theme. A non-boolean `dark` falls back to light but the theme
// loads. Unknown or non-string fields are dropped one by one. The unrelated top-level key gives no
// warning.
TEST(Themes, UserThemeProblemsAreWarningsAndTheRestLoads) {
    auto [reg, warnings] = load(
        "title = \"other settings are not ours\"\n"
        "[themes.zeta]\n"
        "label = \"Zeta\"\n"
        "warning = \"#FFF\"\n"
        "[themes.nolabel]\n"
        "primary = \"#111111\"\n"
        "[themes.blank]\n"
        "label = \"   \"\n"
        "[themes.yes]\n"
        "label = \"Yes\"\n"
        "dark = \"yes\"\n"
        "[themes.typo]\n"
        "label = \"Typo\"\n"
        "primray = \"#222222\"\n"
        "accent = 0x333333\n"
        "secondary = \"#444444\"\n"
        "[themes.alpha]\n"
        "label = \"Alpha\"\n"
        "dark = 1\n");
    // The warnings come in file order. "typo" gives two, for the misspelt field and the integer
    // value, and its valid `secondary` is still kept (checked below).
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "User theme 'zeta' has invalid colors: ThemeColors.warning must be a 7-char hex color "
                            "(#RRGGBB), got '#FFF'; skipping",
                            "User theme 'nolabel' missing required 'label' (str); skipping",
                            "User theme 'blank' missing required 'label' (str); skipping",
                            "User theme 'yes': 'dark' must be true or false, got string ('yes'); defaulting to light",
                            "User theme 'typo' has unknown color field 'primray'; ignoring",
                            "User theme 'typo' field 'accent' must be a string, got integer; ignoring",
                            "User theme 'alpha': 'dark' must be true or false, got integer (1); defaulting to light",
                        }));
    // These three themes are skipped completely, not added with defaults.
    EXPECT_FALSE(reg.contains("zeta"));
    EXPECT_FALSE(reg.contains("nolabel"));
    EXPECT_FALSE(reg.contains("blank"));
    ASSERT_TRUE(reg.contains("yes"));
    // dark = "yes" gives a light theme with the plain light palette.
    EXPECT_FALSE(reg.find("yes")->dark());
    EXPECT_EQ(reg.find("yes")->colors(), LIGHT_COLORS);
    ASSERT_TRUE(reg.contains("typo"));
    EXPECT_EQ(reg.find("typo")->colors(), LIGHT_COLORS.merged({{"secondary", "#444444"}}));
    // New themes follow the built-ins in file order, not in name order.
    auto names = reg.names();
    // 22 built-ins plus the three themes that survived.
    ASSERT_EQ(names.size(), 25u);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 22, names.end()),
              (std::vector<std::string>{"yes", "typo", "alpha"}));
}

// A table named after a built-in changes only that entry's colours. Its label and dark flag stay,
// and no name is added. An invalid override leaves the palette as it was.
TEST(Themes, BuiltInOverridesChangeColoursOnly) {
    auto [reg, warnings] = load(
        "[themes.brindle]\n"
        "label = \"Mine\"\n"
        "dark = false\n"
        "primary = \"#FF5500\"\n"
        "[themes.nord]\n"
        "error = \"#AA0000\"\n"
        "[themes.dracula]\n"
        "label = \"Only a label\"\n"
        "[themes.gruvbox]\n"
        "primary = \"orange\"\n"
        "[themes.monokai]\n"
        "x = 5\n");
    // A bad colour on a built-in uses the "Built-in theme" wording. A non-string field uses the
    // "User theme" wording even for a built-in name. A label-only override gives no warning at
    // all.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Built-in theme 'gruvbox' color override invalid: ThemeColors.primary must be a 7-char hex "
                            "color (#RRGGBB), got 'orange'; skipping",
                            "User theme 'monokai' field 'x' must be a string, got integer; ignoring",
                        }));
    EXPECT_EQ(reg.names(), kBuiltinNames);
    const ThemeEntry* brindle = reg.find("brindle");
    EXPECT_EQ(brindle->label(), "Brindle Dark");
    // dark = false in the file did not turn brindle light.
    EXPECT_TRUE(brindle->dark());
    EXPECT_TRUE(brindle->custom());
    EXPECT_EQ(brindle->colors(), DARK_COLORS.merged({{"primary", "#FF5500"}}));
    const ThemeEntry* nord = reg.find("nord");
    EXPECT_FALSE(nord->custom());  // the toolkit's Nord still gives the colours
    EXPECT_EQ(nord->label(), "Nord");
    EXPECT_EQ(nord->colors().error(), "#AA0000");
    EXPECT_EQ(reg.find("dracula")->label(), "Dracula");
    // The invalid primary skipped the whole gruvbox override, so the palette is the unchanged
    // base.
    EXPECT_EQ(reg.find("gruvbox")->colors(), DARK_COLORS);
}

// Files that fail to parse, or hold no usable themes, still give exactly the 22 built-ins, with at
// most one warning.
TEST(Themes, UnreadableOrOddFilesLeaveTheBuiltIns) {
    struct Case {
        std::string toml;
        // Prefix of the only expected warning. Empty means no warning at all.
        std::string warning;  // beginning of the one warning, or empty for none
    };
    // In order: a syntax error, a non-table `themes`, an empty [themes], an unrelated table, a
    // dotted key that makes themes.ocean a string, and an empty file.
    const Case cases[] = {
        {"[themes.ocean\nlabel = \"Ocean\"\n", "Could not read "},
        {"themes = 5\n", ""},
        {"[themes]\n", ""},
        {"[other]\nx = 1\n", ""},
        {"themes.ocean = \"blue\"\n", "Ignoring non-table [themes.ocean]"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto [reg, warnings] = load(c.toml);
        EXPECT_EQ(reg.names(), kBuiltinNames) << c.toml;
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << c.toml << ": " << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u) << c.toml;
            EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
        }
    }
    // The syntax error names the file, the reason and the place.
    TempDir dir;
    std::string path = dir.write("agent.toml", "[themes.ocean]\nlabel = \"Ocean\n");
    AgentLogCapture log;
    load_theme_registry(path);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("Could not read " + path + " for user themes: ")) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("line 2"), std::string::npos) << log.lines()[0];
    // A directory in the file's place cannot be read.
    std::filesystem::create_directories(dir.file("dir.toml"));
    AgentLogCapture log2;
    EXPECT_EQ(load_theme_registry(dir.file("dir.toml")).size(), 22u);
    ASSERT_EQ(log2.lines().size(), 1u);
    EXPECT_TRUE(log2.lines()[0].starts_with("Could not read " + dir.file("dir.toml") + " for user themes: "));
    // A missing file is no problem.
    AgentLogCapture log3;
    // A path that does not exist gives the built-ins and logs nothing.
    EXPECT_EQ(load_theme_registry(dir.file("missing.toml")).size(), 22u);
    EXPECT_TRUE(log3.lines().empty());
}

// The process-wide registry under a temporary HOME.
class ThemeRegistryOnDisk : public ::testing::Test {
protected:
    // Points HOME at the temporary directory and clears the remembered home directory, so
    // user_themes_path follows it, then rebuilds the process-wide registry from the empty home.
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        reset_user_home_dir_for_tests();
        reload_registry();
    }
    // Runs before the members are destroyed, so this reload still reads the temporary HOME.
    void TearDown() override {
        reset_user_home_dir_for_tests();
        reload_registry();
    }
    EnvGuard env{{"HOME"}};
    TempDir home;
};

// theme_registry hands out a shared handle that stays the same until reload_registry builds a new
// one. Handles taken earlier keep their old contents.
TEST_F(ThemeRegistryOnDisk, ReloadAddsThemesOfAFileCreatedLater) {
    EXPECT_EQ(user_themes_path(), home.path() + "/.vxdiag/config/agent.toml");
    auto before = theme_registry();
    EXPECT_EQ(before->size(), 22u);
    home.write(".vxdiag/config/agent.toml", "[themes.ocean]\nlabel = \"Ocean\"\ndark = true\n");
    // The file now exists, but the registry stays as built until reloaded.
    EXPECT_EQ(theme_registry()->size(), 22u);  // built once, until reloaded
    auto after = reload_registry();
    EXPECT_EQ(after->size(), 23u);
    // After the reload, theme_registry returns the very object the reload gave back.
    EXPECT_EQ(theme_registry(), after);
    EXPECT_EQ(before->size(), 22u);  // a registry once taken stays as it was
    EXPECT_TRUE(after->find("ocean")->custom());
}

// A running application as get_theme_colors sees it.
class FakeApp : public ThemeHost {
public:
    // Theme name that get_theme_colors looks up in the registry.
    std::string name = "brindle";
    bool dark = true;
    std::map<std::string, std::string> props;
    // When set, theme_dark throws, which makes colour derivation fail.
    bool fail = false;
    std::string theme_name() const override { return name; }
    bool theme_dark() const override {
        if (fail) throw std::runtime_error("no theme");
        return dark;
    }
    // Returns the toolkit value for a colour name, or nullopt when `props` has none.
    std::optional<std::string> theme_property(std::string_view p) const override {
        auto it = props.find(std::string(p));
        if (it == props.end()) return std::nullopt;
        return it->second;
    }
};

// Uses the fixture, so a user theme can be written and reloaded part-way through.
TEST_F(ThemeRegistryOnDisk, ActiveColoursFollowTheRunningApplication) {
    // No application: the dark palette.
    set_running_theme_host(nullptr);
    // With no host registered, the result is the dark palette.
    EXPECT_EQ(get_theme_colors(), DARK_COLORS);

    FakeApp app;
    set_running_theme_host(&app);
    // brindle is custom, so its own colours are returned whatever the host reports.
    EXPECT_EQ(get_theme_colors(), DARK_COLORS);
    app.name = "brindle-light";
    EXPECT_EQ(get_theme_colors(), LIGHT_COLORS);

    // The plain-ANSI theme names colours: every field falls back to the
    // palette of its dark flag, never an ANSI name.
    app.name = "ansi";
    app.dark = false;
    // ANSI colour names are not hex, so each field falls back. With dark = false, the whole result
    // equals LIGHT_COLORS.
    app.props = {{"primary", "ansi_blue"}, {"secondary", "ansi_magenta"}, {"error", "ansi_red"},
                 {"foreground", "ansi_default"}, {"background", "ansi_default"}};
    // Passing the host explicitly gives the same result as the registered one.
    EXPECT_EQ(get_theme_colors(&app), LIGHT_COLORS);
    for (std::string_view f : ThemeColors::field_names()) EXPECT_TRUE(is_hex_color(get_theme_colors().get(f)));

    // A toolkit theme with hex colours: ten fields and three derived ones
    // from it, the rest from the base palette.
    app.name = "nord";
    app.dark = true;
    // Ten hex properties. The lower-case secondary is kept as given.
    app.props = {{"primary", "#88C0D0"}, {"secondary", "#81a1c1"}, {"accent", "#B48EAD"}, {"panel", "#434C5E"},
                 {"success", "#A3BE8C"}, {"warning", "#EBCB8B"}, {"error", "#BF616A"}, {"foreground", "#D8DEE9"},
                 {"background", "#2E3440"}, {"surface", "#3B4252"}};
    ThemeColors c = get_theme_colors();
    EXPECT_EQ(c.primary(), "#88C0D0");
    EXPECT_EQ(c.secondary(), "#81a1c1");
    // The derived fields: mode_bash comes from error, mode_command from secondary, and tool from
    // warning. The remaining fields come from DARK_COLORS because the host is dark.
    EXPECT_EQ(c.mode_bash(), "#BF616A");
    EXPECT_EQ(c.mode_command(), "#81a1c1");
    EXPECT_EQ(c.tool(), "#EBCB8B");
    EXPECT_EQ(c.muted(), DARK_COLORS.muted());
    EXPECT_EQ(c.skill(), DARK_COLORS.skill());
    EXPECT_EQ(c.skill_hover(), DARK_COLORS.skill_hover());
    EXPECT_EQ(c.tool_hover(), DARK_COLORS.tool_hover());

    // A user theme is custom: its own colours, whatever the toolkit says.
    home.write(".vxdiag/config/agent.toml", "[themes.ocean]\nlabel = \"Ocean\"\ndark = true\nprimary = \"#268bd2\"\n");
    reload_registry();
    app.name = "ocean";
    // ocean is custom, so the nord properties still set on the host are ignored.
    EXPECT_EQ(get_theme_colors().primary(), "#268bd2");

    // A derivation that fails: the registry entry's colours, with a warning.
    app.name = "dracula";
    // theme_dark now throws during derivation.
    app.fail = true;
    {
        AgentLogCapture log;
        // dracula's registry colours are DARK_COLORS, and one warning is logged.
        EXPECT_EQ(get_theme_colors(), DARK_COLORS);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("Could not resolve theme colors dynamically"));
    }
    app.name = "unregistered";
    // A name missing from the registry gives the dark palette.
    EXPECT_EQ(get_theme_colors(), DARK_COLORS);
    // Clears the registered pointer before `app`, a local, is destroyed.
    set_running_theme_host(nullptr);
}

TEST(Themes, StyleSheetVariableDefaults) {
    using M = std::map<std::string, std::string>;
    // Six style-sheet variables taken from the matching colour fields. With no arguments, the dark
    // palette is used.
    EXPECT_EQ(get_css_variable_defaults(), (M{{"mode-bash", "#F7768E"}, {"mode-command", "#BB9AF7"},
                                              {"skill", "#A78BFA"}, {"skill-hover", "#C4B5FD"},
                                              {"tool", "#EB8B46"}, {"tool-hover", "#FFCB91"}}));
    // false selects the light palette's values.
    EXPECT_EQ(get_css_variable_defaults(false).at("tool-hover"), "#78350F");
    ThemeColors mine = DARK_COLORS.merged({{"skill", "#000001"}});
    // Given colours replace the palette outright. `mine` is dark-based, so with false its `tool`
    // is still the dark value.
    EXPECT_EQ(get_css_variable_defaults(false, &mine).at("skill"), "#000001");
    EXPECT_EQ(get_css_variable_defaults(false, &mine).at("tool"), DARK_COLORS.tool());
}

}  // namespace

}  // namespace agent_themes_test
