#pragma once
// Three small modal screens over the chat: the theme picker (each
// highlighted theme applied at once as a live preview, the starting one put
// back on Escape), the switches of the start-up warnings (each change saved
// to agent.yml at once) and the read-only list of MCP servers and their
// tools. Each is a centred box with a bold title and a one-row help line;
// with the ASCII glyph set the box has an ASCII border.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/termui/option_list.hpp"
#include "common/termui/screens.hpp"
#include "common/termui/scroll_view.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/mcp/mcp_info.hpp"
#include "handler/agent/tui/themes.hpp"

namespace vxdiag::agent {

// Parts of a help line joined by a blank, the bullet glyph and a blank.
std::string help_line(const std::vector<std::string>& parts, const Glyphs& glyphs);

class ThemeSelectorScreen : public termui::ModalScreen<std::string> {
    TERMUI_WIDGET_TYPE(ThemeSelectorScreen, ModalScreen)

public:
    // Makes a theme the application's and lays the screen out again; false
    // (or an exception) when it could not. By default the toolkit
    // application's set_theme.
    using ThemeApplier = std::function<bool(const std::string& name)>;

    explicit ThemeSelectorScreen(std::string current_theme, std::shared_ptr<const ThemeRegistry> registry = nullptr,
                                 ThemeApplier apply = {}, const Glyphs* glyphs = nullptr, Props props = {});

    // Puts the starting theme back and returns nothing.
    void action_cancel();
    void cancel() override { action_cancel(); }

    termui::OptionList& options() const { return *options_; }
    std::string help_text() const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;

private:
    bool apply(const std::string& name);
    void preview(const std::string& name);
    void choose(const std::string& name);
    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }

    std::string current_, starting_;
    std::shared_ptr<const ThemeRegistry> registry_;
    ThemeApplier apply_;
    const Glyphs* glyphs_;
    termui::OptionList* options_ = nullptr;
};

struct WarningToggle {
    std::string key, label;
};
// The start-up warnings that can be switched off, in display order.
extern const std::vector<WarningToggle> WARNING_TOGGLES;

class NotificationSettingsScreen : public termui::ModalScreen<std::monostate> {
    TERMUI_WIDGET_TYPE(NotificationSettingsScreen, ModalScreen)

public:
    static constexpr const char* SAVE_FAILED =
        "Could not save notification preference. Check file permissions for ~/.vxdiag/config/agent.yml.";
    static constexpr double SAVE_FAILED_SECONDS = 6;

    // Writes one key's switch (true: the warning shows, so the key leaves
    // `warnings.suppress`); true when saved. On a worker thread.
    using Saver = std::function<bool(const std::string& key, bool enabled)>;

    // `suppressed`: the keys switched off when the screen opens.
    explicit NotificationSettingsScreen(std::set<std::string> suppressed, Saver save = {},
                                        const Glyphs* glyphs = nullptr, Props props = {});

    void action_cancel() { dismiss(); }
    void cancel() override { action_cancel(); }
    std::string help_text() const;

protected:
    void default_styles(termui::StyleSheet& sheet) const override;

private:
    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }
    std::set<std::string> suppressed_;
    Saver save_;
    const Glyphs* glyphs_;
};

// One tool of the MCP viewer: collapsed, its name and the description cut
// to the row; expanded, the name and the whole description below it.
class MCPToolItem : public termui::Static {
    TERMUI_WIDGET_TYPE(MCPToolItem, Static)

public:
    struct Clicked : termui::Message {
        explicit Clicked(size_t i) : index(i) {}
        size_t index;
    };

    MCPToolItem(MCPToolInfo tool, size_t index, Props props = {});
    const MCPToolInfo& tool() const { return tool_; }
    size_t index() const { return index_; }
    bool expanded() const { return expanded_; }
    void set_expanded(bool expanded);
    void toggle() { set_expanded(!expanded_); }
    void set_highlighted(bool on) { set_class(on, "-highlighted"); }

    // The collapsed line's text for a row of `width` cells (none: unknown).
    static std::string collapsed_text(const MCPToolInfo& tool, std::optional<int> width);

protected:
    void default_styles(termui::StyleSheet& sheet) const override;

private:
    void relabel();
    MCPToolInfo tool_;
    size_t index_;
    bool expanded_ = false;
    std::optional<int> width_;
};

class MCPViewerScreen : public termui::ModalScreen<std::monostate> {
    TERMUI_WIDGET_TYPE(MCPViewerScreen, ModalScreen)

public:
    explicit MCPViewerScreen(std::vector<MCPServerInfo> servers, const Glyphs* glyphs = nullptr, Props props = {});

    void action_cancel() { dismiss(); }
    void cancel() override { action_cancel(); }

    std::string title_text() const;
    std::string help_text() const;
    const std::vector<MCPToolItem*>& tool_rows() const { return rows_; }
    size_t highlighted() const { return index_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;

private:
    void move_to(size_t index);
    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }

    std::vector<MCPServerInfo> servers_;
    const Glyphs* glyphs_;
    termui::ScrollView* list_ = nullptr;
    std::vector<MCPToolItem*> rows_;
    size_t index_ = 0;
};

}  // namespace vxdiag::agent
