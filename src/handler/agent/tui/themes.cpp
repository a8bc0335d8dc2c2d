/*
 * Validates and stores theme colour sets, builds the registry of built-in themes, layers the
 * user's themes from a TOML file over it, and resolves the colours of the theme in use. A single
 * field table maps each colour name to a member of ThemeColors::Values, and it drives validation,
 * lookup by name, merging and equality. builtin_theme_registry fills the registry;
 * load_theme_registry parses the file and hands each [themes.*] table to apply_user_theme, which
 * either re-colours a built-in or adds a custom entry, logging warnings instead of throwing.
 * theme_registry caches the result in a shared_ptr behind a mutex that reload_registry swaps as a
 * whole, and get_theme_colors reads it together with the host published by set_running_theme_host.
 */
#include "handler/agent/tui/themes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>

// toml++ compiled into this file alone (its header-only form), so the program
// maps no further shared library.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "common/tool/file_util.hpp"
#include "common/tool/quoted_literal.hpp"
#include "common/tool/unicode_text.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

// Every warning in this file goes to the "agent.themes" channel.
AgentLogger& logger() { return agent_logger("agent.themes"); }

using Field = std::string ThemeColors::Values::*;

// Pairs a field's name with a pointer to member, so code can read or write any Values field by
// name as v.*member.
struct FieldDef {
    std::string_view name;
    Field member;
};

// The seventeen fields in their order.
const std::vector<FieldDef>& field_defs() {
    using V = ThemeColors::Values;
    // Built once on first use; C++ makes this initialisation thread-safe. Its order is the order
    // of validation, so when several fields are bad, the constructor reports the earliest one in
    // this list.
    static const std::vector<FieldDef> defs = {
        {"primary", &V::primary},         {"secondary", &V::secondary},
        {"accent", &V::accent},           {"panel", &V::panel},
        {"success", &V::success},         {"warning", &V::warning},
        {"error", &V::error},             {"muted", &V::muted},
        {"mode_bash", &V::mode_bash},     {"mode_command", &V::mode_command},
        {"skill", &V::skill},             {"skill_hover", &V::skill_hover},
        {"tool", &V::tool},               {"tool_hover", &V::tool_hover},
        {"foreground", &V::foreground},   {"background", &V::background},
        {"surface", &V::surface},
    };
    return defs;
}

// Linear search over the seventeen entries. The nullptr for an unknown name is what lets is_field
// answer false and merged skip unknown keys.
const FieldDef* field_def(std::string_view name) {
    for (const auto& d : field_defs())
        if (d.name == name) return &d;
    return nullptr;
}

std::string s(std::string_view v) { return std::string(v); }

}  // namespace

// Example: "#1a2B3c" passes, while "#1a2b3" (six characters), "1a2b3c4" (no '#') and "#12345g"
// fail; neither the three-digit shorthand nor an alpha channel is accepted.
bool is_hex_color(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// ---- ThemeColors ----

ThemeColors::ThemeColors(Values values) : v_(std::move(values)) {
    // Runs on every construction, including the one inside merged, so no ThemeColors with a
    // malformed value can exist.
    for (const auto& d : field_defs()) {
        const std::string& value = v_.*d.member;
        if (!is_hex_color(value))
            throw ThemeError(fmt::format("ThemeColors.{} must be a 7-char hex color (#RRGGBB), got {}", d.name,
                                         quoted_literal(value)));
    }
}

const std::vector<std::string_view>& ThemeColors::field_names() {
    // Derived from field_defs, so the listed names and the validation order cannot drift apart.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& d : field_defs()) out.push_back(d.name);
        return out;
    }();
    return names;
}

bool ThemeColors::is_field(std::string_view name) { return field_def(name) != nullptr; }

const std::string& ThemeColors::get(std::string_view field) const {
    const FieldDef* d = field_def(field);
    // Unlike merged, which skips unknown names silently, a lookup by an unknown name throws.
    if (!d) throw std::out_of_range("ThemeColors has no field " + quoted_literal(field));
    return v_.*d->member;
}

ThemeColors ThemeColors::merged(const std::map<std::string, std::string>& overrides) const {
    // Works on a copy, so this set stays unchanged. Example: {"primary": "#000000", "foo": "x"}
    // replaces only primary, while {"primary": "red"} makes the constructor below throw
    // ThemeError.
    Values v = v_;
    for (const auto& [key, value] : overrides)
        if (const FieldDef* d = field_def(key)) v.*d->member = value;
    return ThemeColors(std::move(v));
}

// Compares all seventeen fields through the table.
bool operator==(const ThemeColors& a, const ThemeColors& b) {
    for (const auto& d : field_defs())
        if (a.v_.*d.member != b.v_.*d.member) return false;
    return true;
}

// Built during static initialisation, so each brand constant is validated before main runs; a
// non-hex constant would throw there.
const ThemeColors DARK_COLORS(ThemeColors::Values{
    .primary = s(BR_BLUE),
    .secondary = s(BR_PURPLE),
    .accent = s(BR_GREEN),
    .panel = s(BR_PANEL),
    .success = s(BR_GREEN),
    .warning = s(BR_AMBER),
    .error = s(BR_PINK),
    .muted = s(BR_MUTED),
    .mode_bash = s(BR_PINK),
    .mode_command = s(BR_PURPLE),
    .skill = s(BR_SKILL),
    .skill_hover = s(BR_SKILL_HOVER),
    .tool = s(BR_TOOL),
    .tool_hover = s(BR_TOOL_HOVER),
    .foreground = s(BR_BODY),
    .background = s(BR_DARK),
    .surface = s(BR_CARD),
});

const ThemeColors LIGHT_COLORS(ThemeColors::Values{
    .primary = s(BR_LIGHT_BLUE),
    .secondary = s(BR_LIGHT_PURPLE),
    .accent = s(BR_LIGHT_GREEN),
    .panel = s(BR_LIGHT_PANEL),
    .success = s(BR_LIGHT_GREEN),
    .warning = s(BR_LIGHT_AMBER),
    .error = s(BR_LIGHT_PINK),
    .muted = s(BR_LIGHT_MUTED),
    .mode_bash = s(BR_LIGHT_PINK),
    .mode_command = s(BR_LIGHT_PURPLE),
    .skill = s(BR_LIGHT_SKILL),
    .skill_hover = s(BR_LIGHT_SKILL_HOVER),
    .tool = s(BR_LIGHT_TOOL),
    .tool_hover = s(BR_LIGHT_TOOL_HOVER),
    .foreground = s(BR_LIGHT_BODY),
    .background = s(BR_LIGHT_BG),
    .surface = s(BR_LIGHT_SURFACE),
});

// ---- ThemeEntry ----

ThemeEntry::ThemeEntry(std::string label, bool dark, ThemeColors colors, bool custom)
    : label_(std::move(label)), dark_(dark), colors_(std::move(colors)), custom_(custom) {
    // unicode_strip makes a label of only white space, such as "   ", count as empty. The check
    // uses the member, because the parameter has already been moved from.
    if (unicode_strip(label_).empty()) throw ThemeError("ThemeEntry.label must be a non-empty string");
}

// ---- ThemeRegistry ----

const ThemeEntry* ThemeRegistry::find(std::string_view name) const {
    // Returns the first match; put keeps names unique, so it is also the only one.
    for (const auto& [n, e] : items_)
        if (n == name) return &e;
    return nullptr;
}

std::vector<std::string> ThemeRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.first);
    return out;
}

// Replacing in place keeps the position, so overriding a built-in does not move it to the end. New
// names append, which gives built-ins first and then user themes in file order.
void ThemeRegistry::put(std::string name, ThemeEntry entry) {
    for (auto& item : items_)
        if (item.first == name) {
            item.second = std::move(entry);
            return;
        }
    items_.emplace_back(std::move(name), std::move(entry));
}

// ---- the toolkit's named themes ----

const std::vector<ToolkitThemeColors>& toolkit_theme_table() {
    // name, label, dark; primary, secondary, accent, foreground, background, surface, panel, warning, error, success
    static const std::vector<ToolkitThemeColors> table = {
        {"atom-one-dark", "Atom One Dark", true,
         "#61AFEF", "#C678DD", "#56B6C2", "#ABB2BF", "#282C34", "#21252B", "#2C313A", "#E5C07B", "#E06C75", "#98C379"},
        {"atom-one-light", "Atom One Light", false,
         "#4078F2", "#A626A4", "#0184BC", "#383A42", "#FAFAFA", "#F0F0F1", "#E5E5E6", "#C18401", "#E45649", "#50A14F"},
        {"catppuccin-frappe", "Catppuccin Frapp\u00e9", true,
         "#8CAAEE", "#CA9EE6", "#81C8BE", "#C6D0F5", "#303446", "#292C3C", "#414559", "#E5C890", "#E78284", "#A6D189"},
        {"catppuccin-latte", "Catppuccin Latte", false,
         "#1E66F5", "#8839EF", "#179299", "#4C4F69", "#EFF1F5", "#E6E9EF", "#CCD0DA", "#DF8E1D", "#D20F39", "#40A02B"},
        {"catppuccin-macchiato", "Catppuccin Macchiato", true,
         "#8AADF4", "#C6A0F6", "#8BD5CA", "#CAD3F5", "#24273A", "#1E2030", "#363A4F", "#EED49F", "#ED8796", "#A6DA95"},
        {"catppuccin-mocha", "Catppuccin Mocha", true,
         "#89B4FA", "#CBA6F7", "#94E2D5", "#CDD6F4", "#1E1E2E", "#181825", "#313244", "#F9E2AF", "#F38BA8", "#A6E3A1"},
        {"dracula", "Dracula", true,
         "#BD93F9", "#6272A4", "#FF79C6", "#F8F8F2", "#282A36", "#2B2E3B", "#313442", "#FFB86C", "#FF5555", "#50FA7B"},
        {"flexoki", "Flexoki", true,
         "#4385BE", "#8B7EC8", "#3AA99F", "#CECDC3", "#100F0F", "#1C1B1A", "#282726", "#DA702C", "#D14D41", "#879A39"},
        {"gruvbox", "Gruvbox", true,
         "#83A598", "#D3869B", "#FE8019", "#EBDBB2", "#282828", "#3C3836", "#504945", "#FABD2F", "#FB4934", "#B8BB26"},
        {"monokai", "Monokai", true,
         "#AE81FF", "#F92672", "#66D9EF", "#D6D6D6", "#272822", "#2E2E2E", "#3E3D32", "#FD971F", "#F92672", "#A6E22E"},
        {"nord", "Nord", true,
         "#88C0D0", "#81A1C1", "#B48EAD", "#D8DEE9", "#2E3440", "#3B4252", "#434C5E", "#EBCB8B", "#BF616A", "#A3BE8C"},
        {"rose-pine", "Ros\u00e9 Pine", true,
         "#C4A7E7", "#31748F", "#EBBCBA", "#E0DEF4", "#191724", "#1F1D2E", "#26233A", "#F6C177", "#EB6F92", "#9CCFD8"},
        {"rose-pine-dawn", "Ros\u00e9 Pine Dawn", false,
         "#907AA9", "#286983", "#D7827E", "#575279", "#FAF4ED", "#FFFAF3", "#F2E9E1", "#EA9D34", "#B4637A", "#56949F"},
        {"rose-pine-moon", "Ros\u00e9 Pine Moon", true,
         "#C4A7E7", "#3E8FB0", "#EA9A97", "#E0DEF4", "#232136", "#2A273F", "#393552", "#F6C177", "#EB6F92", "#9CCFD8"},
        {"solarized-dark", "Solarized Dark", true,
         "#268BD2", "#6C71C4", "#2AA198", "#93A1A1", "#002B36", "#073642", "#0E4050", "#B58900", "#DC322F", "#859900"},
        {"solarized-light", "Solarized Light", false,
         "#268BD2", "#6C71C4", "#2AA198", "#586E75", "#FDF6E3", "#EEE8D5", "#E4DDC8", "#B58900", "#DC322F", "#859900"},
        {"tokyo-night", "Tokyo Night", true,
         "#7AA2F7", "#BB9AF7", "#FF9E64", "#C0CAF5", "#1A1B26", "#24283B", "#414868", "#E0AF68", "#F7768E", "#9ECE6A"},
    };
    return table;
}

// ---- the registry ----

ThemeRegistry builtin_theme_registry() {
    // The order of these calls is the registry's order: two brindle entries (custom by default, so
    // their colours are used as they stand), three role themes, then the seventeen table themes,
    // 22 in all.
    ThemeRegistry r;
    r.put("brindle", ThemeEntry("Brindle Dark", true, DARK_COLORS));
    r.put("brindle-light", ThemeEntry("Brindle Light", false, LIGHT_COLORS));
    r.put(s(TOOLKIT_DEFAULT_DARK), ThemeEntry("Default Dark", true, DARK_COLORS, false));
    r.put(s(TOOLKIT_DEFAULT_LIGHT), ThemeEntry("Default Light", false, LIGHT_COLORS, false));
    // The ANSI entry is marked light and falls back to the light palette.
    r.put(s(TOOLKIT_ANSI), ThemeEntry("Terminal (ANSI)", false, LIGHT_COLORS, false));
    for (const auto& t : toolkit_theme_table())
        r.put(s(t.name), ThemeEntry(s(t.label), t.dark, t.dark ? DARK_COLORS : LIGHT_COLORS, false));
    return r;
}

namespace {

// Type names for warnings; any other node type reads "none".
std::string toml_type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "none";
    }
}

// The value as the warnings show it: texts as quoted literals, other values
// in their TOML form.
std::string toml_value_text(const toml::node& n) {
    // Strings are quoted; other values are streamed in their TOML form, so 1 gives "1" and true
    // gives "true".
    if (const auto* str = n.as_string()) return quoted_literal(str->get());
    std::ostringstream out;
    n.visit([&](const auto& v) { out << v; });
    return out.str();
}

// Entries of a table in the order the file gives them (toml++ keeps keys
// sorted; the source positions restore the file's order).
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& t) {
    std::vector<std::pair<std::string, const toml::node*>> out;
    for (const auto& [k, v] : t) out.emplace_back(std::string(k.str()), &v);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    return out;
}

// Collects valid colour overrides first, then either re-colours an existing entry or adds a new
// custom one.
void apply_user_theme(ThemeRegistry& reg, const std::string& name, const toml::node& node) {
    const toml::table* t = node.as_table();
    if (!t) {
        logger().warning(fmt::format("Ignoring non-table [themes.{}]", name));
        return;
    }
    std::map<std::string, std::string> overrides;
    for (const auto& [key, value] : in_file_order(*t)) {
        // These two keys are read further down, and only for new themes; for an existing name they
        // are ignored, so its label and dark flag cannot be changed.
        if (key == "label" || key == "dark") continue;
        // Example: primary = 123 logs "must be a string, got integer" and skips only that key.
        if (!value->is_string()) {
            logger().warning(fmt::format("User theme '{}' field '{}' must be a string, got {}; ignoring", name, key,
                                         toml_type_name(*value)));
            continue;
        }
        if (ThemeColors::is_field(key))
            overrides[key] = value->as_string()->get();
        else
            logger().warning(fmt::format("User theme '{}' has unknown color field '{}'; ignoring", name, key));
    }

    // TOML forbids duplicate keys within [themes], so any name already present here is a built-in.
    if (const ThemeEntry* builtin = reg.find(name)) {
        // With no usable overrides, the built-in stays exactly as it was.
        if (overrides.empty()) return;
        try {
            // Keeps label, dark and custom. For a non-custom toolkit entry this changes only its
            // fallback colours, because get_theme_colors derives those from the host.
            ThemeEntry replaced(builtin->label(), builtin->dark(), builtin->colors().merged(overrides), builtin->custom());
            reg.put(name, std::move(replaced));
        } catch (const ThemeError& e) {
            // One invalid value, such as primary = "blue", drops the whole override set; the
            // built-in stays unchanged.
            logger().warning(fmt::format("Built-in theme '{}' color override invalid: {}; skipping", name, e.what()));
        }
        return;
    }

    const toml::node* label = t->get("label");
    // A new theme needs a string label with visible text; without one the whole table is skipped.
    if (!label || !label->is_string() || unicode_strip(label->as_string()->get()).empty()) {
        logger().warning(fmt::format("User theme '{}' missing required 'label' (str); skipping", name));
        return;
    }
    // Missing or mistyped, dark means light. Example: dark = "yes" logs 'got string ("yes")' and
    // the theme uses the light base.
    bool dark = false;
    if (const toml::node* d = t->get("dark")) {
        if (const auto* b = d->as_boolean())
            dark = b->get();
        else
            logger().warning(fmt::format("User theme '{}': 'dark' must be true or false, got {} ({}); defaulting to light",
                                         name, toml_type_name(*d), toml_value_text(*d)));
    }
    try {
        // Fields the file leaves out come from the base. Example: dark = true with only primary
        // set takes the other sixteen fields from DARK_COLORS.
        const ThemeColors& base = dark ? DARK_COLORS : LIGHT_COLORS;
        // Marked custom, so get_theme_colors returns these colours directly instead of deriving
        // them from the host.
        reg.put(name, ThemeEntry(label->as_string()->get(), dark, base.merged(overrides), true));
    } catch (const ThemeError& e) {
        logger().warning(fmt::format("User theme '{}' has invalid colors: {}; skipping", name, e.what()));
    }
}

}  // namespace

ThemeRegistry load_theme_registry(const std::string& path) {
    ThemeRegistry reg = builtin_theme_registry();
    std::error_code ec;
    // An empty path or a missing file yields only the built-ins. The error_code overload keeps
    // exists from throwing; a filesystem error simply reads as false.
    if (path.empty() || !std::filesystem::exists(path, ec)) return reg;
    toml::table doc;
    try {
        std::string text = FileUtil::read_file(path);
        // The path is passed as the source name, so parse errors carry it along with their
        // positions.
        doc = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        logger().warning(fmt::format("Could not read {} for user themes: {} (line {}, column {})", path, e.description(),
                                     at.line, at.column));
        return reg;
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Could not read {} for user themes: {}", path, e.what()));
        return reg;
    }
    // as_table gives null when "themes" is absent or is not a table; both cases add nothing and
    // log nothing.
    const toml::table* themes = doc["themes"].as_table();
    if (!themes || themes->empty()) return reg;
    // File order here makes new themes append in the order the user wrote them.
    for (const auto& [name, node] : in_file_order(*themes)) {
        try {
            // Some warnings above only skip a key, others the whole theme; any other exception
            // skips just this theme and the loop continues.
            apply_user_theme(reg, name, *node);
        } catch (const std::exception& e) {
            // No entry stops the others.
            logger().warning(fmt::format("Could not load user theme '{}': {}", name, e.what()));
        }
    }
    return reg;
}

std::string user_themes_path() { return default_config_dir() + "/agent.toml"; }

namespace {

// Guards g_registry; the shared_ptr readers hold is never modified, only replaced.
std::mutex g_registry_mu;
std::shared_ptr<const ThemeRegistry> g_registry;

}  // namespace

std::shared_ptr<const ThemeRegistry> theme_registry() {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    // The first caller loads the file while holding the lock, so concurrent first callers wait and
    // the file is read once.
    if (!g_registry) g_registry = std::make_shared<const ThemeRegistry>(load_theme_registry(user_themes_path()));
    return g_registry;
}

std::shared_ptr<const ThemeRegistry> reload_registry() {
    // Loads outside the lock so callers of theme_registry are not held up by disk I/O. Holders of
    // the old pointer keep the old registry alive. With two concurrent reloads, the one that takes
    // the lock last wins.
    auto fresh = std::make_shared<const ThemeRegistry>(load_theme_registry(user_themes_path()));
    std::lock_guard<std::mutex> lock(g_registry_mu);
    g_registry = fresh;
    return fresh;
}

std::map<std::string, std::string> get_css_variable_defaults(bool dark, const ThemeColors* colors) {
    // A given colour set takes precedence over the dark flag.
    const ThemeColors& c = colors ? *colors : (dark ? DARK_COLORS : LIGHT_COLORS);
    return {
        {"mode-bash", c.mode_bash()}, {"mode-command", c.mode_command()}, {"skill", c.skill()},
        {"skill-hover", c.skill_hover()}, {"tool", c.tool()}, {"tool-hover", c.tool_hover()},
    };
}

// ---- the active colours ----

namespace {

// Does not own the host. The release store in set_running_theme_host pairs with the acquire load
// in running_theme_host.
std::atomic<const ThemeHost*> g_running_host{nullptr};

ThemeColors derive_colors(const ThemeHost& host) {
    const ThemeColors& base = host.theme_dark() ? DARK_COLORS : LIGHT_COLORS;
    ThemeColors::Values v = base.values();
    // Only a #RRGGBB value replaces the base. Example: if the toolkit reports primary as an ANSI
    // colour name, the palette's primary stays.
    auto take = [&](std::string ThemeColors::Values::*member, std::string_view property) {
        std::optional<std::string> value = host.theme_property(property);
        if (value && is_hex_color(*value)) v.*member = *value;
    };
    using V = ThemeColors::Values;
    // These ten properties map one to one onto fields of the same name; field_def cannot return
    // null for them. muted, skill, skill_hover and tool_hover always keep the base values.
    for (std::string_view p : {"primary", "secondary", "accent", "panel", "success", "warning", "error", "foreground",
                               "background", "surface"})
        take(field_def(p)->member, p);
    // Role colours follow the toolkit: bash mode uses its error colour, command mode its secondary
    // colour, and tool its warning colour.
    take(&V::mode_bash, "error");
    take(&V::mode_command, "secondary");
    take(&V::tool, "warning");
    // The base is valid and only hex values replace its fields, so this construction cannot fail
    // validation.
    return ThemeColors(std::move(v));
}

}  // namespace

void set_running_theme_host(const ThemeHost* host) { g_running_host.store(host, std::memory_order_release); }

const ThemeHost* running_theme_host() { return g_running_host.load(std::memory_order_acquire); }

ThemeColors get_theme_colors(const ThemeHost* host) {
    if (!host) host = running_theme_host();
    if (!host) return DARK_COLORS;
    // Holding the shared_ptr keeps the entries alive if another thread reloads while this runs;
    // the colours returned are copied out.
    auto registry = theme_registry();
    std::optional<std::string> name;
    try {
        name = host->theme_name();
        // A custom entry's colours win. A non-custom entry, or a name missing from the registry,
        // falls through to derivation from the host.
        if (const ThemeEntry* e = registry->find(*name); e && e->custom()) return e->colors();
        return derive_colors(*host);
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Could not resolve theme colors dynamically: {}", e.what()));
    }
    // name is set only if theme_name returned before the failure; then the entry's colours, even a
    // non-custom fallback palette, are used.
    if (name)
        if (const ThemeEntry* e = registry->find(*name)) return e->colors();
    return DARK_COLORS;
}

}  // namespace vxdiag::agent
