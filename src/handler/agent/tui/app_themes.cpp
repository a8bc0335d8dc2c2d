/*
 * Connects the theme registry to the terminal toolkit. Named toolkit colour tables and custom
 * registry entries become toolkit themes and are registered. The active toolkit theme is then read
 * back through the ThemeHost interface, so get_theme_colors and the style variables share one
 * source. ThemedApp registers the themes on construction, applies the requested theme and installs
 * its host as the running one. The get_theme_colors overloads go from a widget to its application,
 * using a ThemedApp's own host or wrapping any other application in a temporary AppThemeHost.
 */
#include "handler/agent/tui/app_themes.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& logger() { return agent_logger("zorvane_cli.app"); }

}  // namespace

// Text that parse_hex_color rejects becomes the default Color{} instead of throwing, so a
// malformed colour shows as the terminal's default.
termui::Color hex(std::string_view color) { return termui::parse_hex_color(color).value_or(termui::Color{}); }

// ---- AppThemeHost ----

std::string AppThemeHost::theme_name() const { return app_.theme().name; }

bool AppThemeHost::theme_dark() const { return app_.theme().dark; }

std::optional<std::string> AppThemeHost::theme_property(std::string_view name) const {
    const termui::Theme& t = app_.theme();
    const termui::Color* c = nullptr;
    // Only the ten base colour names are mapped; any other name returns nullopt.
    if (name == "primary") c = &t.primary;
    else if (name == "secondary") c = &t.secondary;
    else if (name == "accent") c = &t.accent;
    else if (name == "foreground") c = &t.foreground;
    else if (name == "background") c = &t.background;
    else if (name == "surface") c = &t.surface;
    else if (name == "panel") c = &t.panel;
    else if (name == "warning") c = &t.warning;
    else if (name == "error") c = &t.error;
    else if (name == "success") c = &t.success;
    if (!c) return std::nullopt;
    // Empty for palette and default colours: the caller takes the palette's.
    return termui::hex_color(*c);
}

// ---- registration ----

termui::Theme toolkit_theme(const ToolkitThemeColors& c) {
    termui::Theme t;
    t.name = std::string(c.name);
    t.label = std::string(c.label);
    t.dark = c.dark;
    t.primary = hex(c.primary);
    t.secondary = hex(c.secondary);
    t.accent = hex(c.accent);
    t.foreground = hex(c.foreground);
    t.background = hex(c.background);
    t.surface = hex(c.surface);
    t.panel = hex(c.panel);
    t.warning = hex(c.warning);
    t.error = hex(c.error);
    t.success = hex(c.success);
    return t;
}

termui::Theme custom_theme(const std::string& name, const ThemeEntry& entry) {
    const ThemeColors& c = entry.colors();
    termui::Theme t;
    t.name = name;
    t.label = entry.label();
    t.dark = entry.dark();
    t.primary = hex(c.primary());
    t.secondary = hex(c.secondary());
    t.accent = hex(c.accent());
    t.foreground = hex(c.foreground());
    t.background = hex(c.background());
    t.surface = hex(c.surface());
    t.panel = hex(c.panel());
    t.warning = hex(c.warning());
    t.error = hex(c.error());
    t.success = hex(c.success());
    // Only custom themes get this variable; themes built by toolkit_theme do not set it.
    t.variables["footer-key-foreground"] = hex(c.primary());
    return t;
}

void register_app_themes(termui::App& app, const ThemeRegistry& registry) {
    for (const auto& named : toolkit_theme_table()) app.register_theme(toolkit_theme(named));
    for (const auto& [name, entry] : registry) {
        // Non-custom entries are skipped here because the toolkit or the named table already
        // supplies them.
        if (!entry.custom()) continue;
        // Each custom entry has its own try, so one refused theme does not stop the ones after it.
        try {
            app.register_theme(custom_theme(name, entry));
        } catch (const std::exception&) {
            logger().warning(fmt::format("Failed to register theme '{}'; skipping", name));
        }
    }
}

termui::Variables get_theme_variable_defaults(const ThemeHost& host) {
    ThemeColors colors = get_theme_colors(&host);
    termui::Variables out;
    // Every value passes through hex, so a default that does not parse becomes the terminal
    // default colour.
    for (const auto& [name, value] : get_css_variable_defaults(true, &colors)) out[name] = hex(value);
    return out;
}

// ---- ThemedApp ----

ThemedApp::ThemedApp(termui::AppOptions options) : termui::App(options) {
    // Themes are registered before set_theme so that options.theme can name a custom registry
    // theme.
    register_themes();
    if (!options.theme.empty()) set_theme(options.theme);
    set_running_theme_host(&host_);
}

ThemedApp::~ThemedApp() {
    // The host is cleared only while it is still the running one, so destroying an older ThemedApp
    // does not unset a newer one's host.
    if (running_theme_host() == &host_) set_running_theme_host(nullptr);
}

void ThemedApp::register_themes() { register_app_themes(*this, *theme_registry()); }

termui::Variables ThemedApp::theme_variable_defaults(const termui::Theme& theme) const {
    (void)theme;  // the active one, which the host reads
    return get_theme_variable_defaults(host_);
}

// ---- colours of a widget's application ----

ThemeColors get_theme_colors(const termui::App& app) {
    // A ThemedApp supplies its member host. Any other application gets a temporary AppThemeHost
    // that lives only for this call.
    if (const auto* themed = dynamic_cast<const ThemedApp*>(&app)) return get_theme_colors(&themed->theme_host());
    AppThemeHost host(app);
    return get_theme_colors(&host);
}

ThemeColors get_theme_colors(const termui::Widget& widget) {
    if (const termui::App* app = widget.app()) return get_theme_colors(*app);
    // A widget that is not mounted has no application, so the colours come from the running host.
    return get_theme_colors();
}

// A null application counts as not using the ANSI theme.
bool is_ansi_theme(const termui::App* app) { return app && app->theme().name == TOOLKIT_ANSI; }

}  // namespace vxdiag::agent
