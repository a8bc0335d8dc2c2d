#pragma once
// Every colour of the interactive application comes from here: the seventeen
// semantic colours of a theme (`ThemeColors`), the brand palettes behind the
// two default themes, the registry of selectable themes (22 built-in entries,
// then the user's own from `~/.vxdiag/config/agent.toml`), the application's
// own style-sheet variables and `get_theme_colors`, which widgets call for the
// colours of the theme that is active right now. The plain console colour
// names of output outside the full-screen interface are in
// display/theme.hpp.
//
// Non-custom registry entries stand for themes of the terminal toolkit: their
// real colours are the toolkit's (`toolkit_theme_table` gives the base
// colours of the seventeen named ones; the three told by role are the
// toolkit's own), the entry's colours are only a fallback.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxdiag::agent {

// Brand palette of the dark default theme.
inline constexpr std::string_view BR_BLUE = "#7AA2F7";
inline constexpr std::string_view BR_PURPLE = "#BB9AF7";
inline constexpr std::string_view BR_GREEN = "#9ECE6A";
inline constexpr std::string_view BR_PANEL = "#25283B";
inline constexpr std::string_view BR_AMBER = "#EB8B46";
inline constexpr std::string_view BR_PINK = "#F7768E";
inline constexpr std::string_view BR_MUTED = "#545C7E";
inline constexpr std::string_view BR_SKILL = "#A78BFA";
inline constexpr std::string_view BR_SKILL_HOVER = "#C4B5FD";
inline constexpr std::string_view BR_TOOL = BR_AMBER;
inline constexpr std::string_view BR_TOOL_HOVER = "#FFCB91";
inline constexpr std::string_view BR_BODY = "#C0CAF5";
inline constexpr std::string_view BR_DARK = "#11121D";
inline constexpr std::string_view BR_CARD = "#1A1B2E";
// Brand palette of the light default theme.
inline constexpr std::string_view BR_LIGHT_BLUE = "#2E5EAA";
inline constexpr std::string_view BR_LIGHT_PURPLE = "#7C3AED";
inline constexpr std::string_view BR_LIGHT_GREEN = "#3A7D0A";
inline constexpr std::string_view BR_LIGHT_PANEL = "#E0E1E6";
inline constexpr std::string_view BR_LIGHT_AMBER = "#B45309";
inline constexpr std::string_view BR_LIGHT_PINK = "#BE185D";
inline constexpr std::string_view BR_LIGHT_MUTED = "#6B7280";
inline constexpr std::string_view BR_LIGHT_SKILL = "#7C3AED";
inline constexpr std::string_view BR_LIGHT_SKILL_HOVER = "#6D28D9";
inline constexpr std::string_view BR_LIGHT_TOOL = BR_LIGHT_AMBER;
inline constexpr std::string_view BR_LIGHT_TOOL_HOVER = "#78350F";
inline constexpr std::string_view BR_LIGHT_BODY = "#24283B";
inline constexpr std::string_view BR_LIGHT_BG = "#F5F5F7";
inline constexpr std::string_view BR_LIGHT_SURFACE = "#EAEAEE";

inline constexpr std::string_view DEFAULT_THEME = "brindle";

// Construction of a colour set or entry with a bad value.
class ThemeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "#" and six hexadecimal digits of either case.
bool is_hex_color(std::string_view text);

// The seventeen semantic colours of a theme, each "#RRGGBB". Immutable.
class ThemeColors {
public:
    struct Values {
        std::string primary, secondary, accent, panel, success, warning, error, muted, mode_bash, mode_command,
            skill, skill_hover, tool, tool_hover, foreground, background, surface;
    };

    // Checks every field in order; the first bad one throws ThemeError
    // "ThemeColors.<field> must be a 7-char hex color (#RRGGBB), got <value
    // as a quoted literal>".
    explicit ThemeColors(Values values);

    // The field names in order.
    static const std::vector<std::string_view>& field_names();
    static bool is_field(std::string_view name);

    // A field by name; std::out_of_range for a name that is no field.
    const std::string& get(std::string_view field) const;
    // A new set: keys that are field names replace this set's values, other
    // keys are ignored; validated like any new set.
    ThemeColors merged(const std::map<std::string, std::string>& overrides) const;

    const Values& values() const { return v_; }
    const std::string& primary() const { return v_.primary; }
    const std::string& secondary() const { return v_.secondary; }
    const std::string& accent() const { return v_.accent; }
    const std::string& panel() const { return v_.panel; }
    const std::string& success() const { return v_.success; }
    const std::string& warning() const { return v_.warning; }
    const std::string& error() const { return v_.error; }
    const std::string& muted() const { return v_.muted; }
    const std::string& mode_bash() const { return v_.mode_bash; }
    const std::string& mode_command() const { return v_.mode_command; }
    const std::string& skill() const { return v_.skill; }
    const std::string& skill_hover() const { return v_.skill_hover; }
    const std::string& tool() const { return v_.tool; }
    const std::string& tool_hover() const { return v_.tool_hover; }
    const std::string& foreground() const { return v_.foreground; }
    const std::string& background() const { return v_.background; }
    const std::string& surface() const { return v_.surface; }

    friend bool operator==(const ThemeColors& a, const ThemeColors& b);

private:
    Values v_;
};

// The palettes of the two default themes. Defined at namespace scope: not for
// use by other files' static initialisers.
extern const ThemeColors DARK_COLORS;
extern const ThemeColors LIGHT_COLORS;

// One selectable theme. Immutable.
class ThemeEntry {
public:
    // ThemeError "ThemeEntry.label must be a non-empty string" for a label
    // that is empty or white space only.
    ThemeEntry(std::string label, bool dark, ThemeColors colors, bool custom = true);

    const std::string& label() const { return label_; }
    bool dark() const { return dark_; }
    const ThemeColors& colors() const { return colors_; }
    // Custom: the colours are the truth. Otherwise the entry stands for one
    // of the toolkit's themes and the colours are only a fallback.
    bool custom() const { return custom_; }

private:
    std::string label_;
    bool dark_;
    ThemeColors colors_;
    bool custom_;
};

// Theme names to entries, in order: built-ins, then the user's new themes in
// file order.
class ThemeRegistry {
public:
    using Item = std::pair<std::string, ThemeEntry>;

    const ThemeEntry* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    size_t size() const { return items_.size(); }
    std::vector<std::string> names() const;
    std::vector<Item>::const_iterator begin() const { return items_.begin(); }
    std::vector<Item>::const_iterator end() const { return items_.end(); }

    // Adds at the end, or replaces an entry of the same name in its place.
    void put(std::string name, ThemeEntry entry);

private:
    std::vector<Item> items_;
};

// The 22 built-in entries.
ThemeRegistry builtin_theme_registry();
// The built-ins with the user themes of the TOML file at `path` applied (a
// missing file adds nothing). Never throws for the file's content: every
// problem is a warning in the log ("agent.themes") and the rest loads.
ThemeRegistry load_theme_registry(const std::string& path);
// `~/.vxdiag/config/agent.toml`.
std::string user_themes_path();

// The registry, built from the built-ins and `user_themes_path()` on first
// use. Safe from any thread; a reload replaces it as a whole, so a registry
// once taken stays unchanged.
std::shared_ptr<const ThemeRegistry> theme_registry();
// Rebuilds the registry from disk, replaces it and returns the new one.
std::shared_ptr<const ThemeRegistry> reload_registry();

// The application's own style-sheet variables: "mode-bash", "mode-command",
// "skill", "skill-hover", "tool" and "tool-hover", from `colors` when given,
// else from the dark or the light palette.
std::map<std::string, std::string> get_css_variable_defaults(bool dark = true, const ThemeColors* colors = nullptr);

// What `get_theme_colors` needs of the running application.
class ThemeHost {
public:
    virtual ~ThemeHost() = default;
    // The application's current theme name.
    virtual std::string theme_name() const = 0;
    // Whether the toolkit's active theme is dark.
    virtual bool theme_dark() const = 0;
    // A colour property of the toolkit's active theme ("primary", "secondary",
    // "accent", "panel", "success", "warning", "error", "foreground",
    // "background", "surface") as text: "#RRGGBB", or anything else (an ANSI
    // colour name, say), which then counts as missing. None when the theme has
    // no such property.
    virtual std::optional<std::string> theme_property(std::string_view name) const = 0;
};

// The application whose theme `get_theme_colors()` follows: set when it starts
// running, cleared (nullptr) when it stops. Called on the event loop's thread.
void set_running_theme_host(const ThemeHost* host);
const ThemeHost* running_theme_host();

// The colours of the active theme of `host`, or of the running application
// when `host` is null; the dark palette when no application runs. A custom
// registry entry gives its own colours; otherwise they are derived from the
// toolkit's active theme, field by field falling back to the dark or light
// palette (by the theme's dark flag) where a value is missing or no #RRGGBB.
// When the derivation fails, "Could not resolve theme colors dynamically" is
// logged and the registry entry's colours (or the dark palette) returned.
ThemeColors get_theme_colors(const ThemeHost* host = nullptr);

// Ids and labels of the toolkit's three themes told by role.
inline constexpr std::string_view TOOLKIT_DEFAULT_DARK = "default-dark";
inline constexpr std::string_view TOOLKIT_DEFAULT_LIGHT = "default-light";
inline constexpr std::string_view TOOLKIT_ANSI = "ansi";

// Ten base colours and the dark flag of one of the toolkit's named themes, as
// the toolkit registers them.
struct ToolkitThemeColors {
    std::string_view name, label;
    bool dark;
    std::string_view primary, secondary, accent, foreground, background, surface, panel, warning, error, success;
};
// The seventeen named non-custom registry entries from "atom-one-dark" to
// "tokyo-night", in registry order.
const std::vector<ToolkitThemeColors>& toolkit_theme_table();

}  // namespace vxdiag::agent
