/*
 * Builds three modal screens: a theme picker that previews each highlighted theme, a set of
 * switches for start-up warnings that saves each change on a worker thread, and a viewer listing
 * MCP servers with tool rows that expand and collapse. Each constructor mounts a box through
 * mount_box, fills it with a title, body and help line, and registers message handlers or key
 * bindings. Each screen's default_styles adds the shared box rules through add_box_styles, scoped
 * by the screen's type name. Each screen's result comes back through dismiss.
 */
#include "handler/agent/tui/widgets/selection_screens.hpp"

#include <fmt/format.h>

#include "common/termui/app.hpp"
#include "common/termui/checkbox.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

using termui::Line;
using termui::Span;
using termui::Static;
using termui::Style;
using termui::StyleRules;

namespace {

// Fetches the logger by name on each call rather than holding it, so every screen in this file
// writes under the same name.
AgentLogger& logger() { return agent_logger("zorvane_cli.selection_screens"); }

// The centred box of a screen: `width` columns (at most 90% of the window);
// its height fits the content (at most 80%) unless `height` is given.
termui::Vertical* mount_box(termui::Widget& screen, const std::string& id, bool ascii) {
    // The box gets no inline size here; add_box_styles sizes it through the "selection-box" class
    // scoped by the screen's type name, and the id only tells the boxes apart.
    auto* box = screen.mount(std::make_unique<termui::Vertical>(termui::Widget::Props{.id = id, .classes = "selection-box"}));
    // Replaces the round "$primary" border from the sheet with an ASCII one coloured "$success",
    // but only on this box.
    if (ascii) box->set_styles(StyleRules().border(termui::BorderKind::Ascii, "$success"));
    return box;
}

// Rules are keyed by a selector prefix such as "ThemeSelectorScreen .selection-box", so each
// screen's width and height apply only inside that screen.
void add_box_styles(termui::StyleSheet& sheet, const std::string& screen, int width, std::optional<termui::Length> height) {
    StyleRules box = StyleRules()
                         .width(termui::cells(width))
                         .max_width(termui::percent(90))
                         .max_height(termui::percent(80))
                         .border(termui::BorderKind::Round, "$primary")
                         .background("$surface")
                         .padding({0, 1});
    // With no height the box fits its content, still capped at 80% by max_height; the MCP viewer
    // passes percent(80) to fix its height.
    box.height(height ? *height : termui::kAuto);
    sheet.add_default(screen + " .selection-box", box);
    sheet.add_default(screen + " .selection-title",
                      StyleRules().bold().color("$primary").text_align(termui::TextAlign::Center).margin({0, 0, 1, 0}));
    sheet.add_default(screen + " .selection-help", StyleRules()
                                                      .height(termui::cells(1))
                                                      .color("$text-muted")
                                                      .italic()
                                                      .text_align(termui::TextAlign::Center)
                                                      .margin({1, 0, 0, 0}));
}

// Only appends "s", so it suits regular nouns: plural(1, "tool") gives "1 tool" and plural(0,
// "tool") gives "0 tools".
std::string plural(size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

}  // namespace

std::string help_line(const std::vector<std::string>& parts, const Glyphs& glyphs) {
    std::string out;
    // Puts the separator only between parts: {"Tab navigate", "Esc close"} gives "Tab navigate",
    // blank, bullet, blank, "Esc close". An empty list gives an empty string.
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " + glyphs.bullet + " " : "") + parts[i];
    return out;
}

// ---------------------------------------------------------------- themes

ThemeSelectorScreen::ThemeSelectorScreen(std::string current_theme, std::shared_ptr<const ThemeRegistry> registry,
                                         ThemeApplier apply, const Glyphs* glyphs, Props props)
    : ModalScreen(std::move(props)),
      current_(current_theme),
      starting_(std::move(current_theme)),
      registry_(registry ? std::move(registry) : theme_registry()),
      apply_(std::move(apply)),
      glyphs_(glyphs) {
    // Compares addresses, so only the ASCII_GLYPHS object itself counts as ASCII; a copy with the
    // same glyphs does not.
    auto* box = mount_box(*this, "theme-selector-box", &this->glyphs() == &ASCII_GLYPHS);
    box->mount(std::make_unique<Static>("Select Theme", Props{.classes = "selection-title"}));
    std::vector<termui::OptionList::Option> options;
    // Option ids are the theme names in registry order, and only the label of current_ carries "
    // (current)". The handlers below look names up by these ids.
    for (const auto& [name, entry] : *registry_)
        options.push_back({name, {Span{entry.label() + (name == current_ ? " (current)" : ""), {}}}});
    options_ = box->mount(std::make_unique<termui::OptionList>(std::move(options), Props{.id = "theme-options"}));
    box->mount(std::make_unique<Static>(help_text(), Props{.classes = "selection-help"}));

    // Both messages are stopped here so they go no further once the screen has acted on them.
    on<termui::OptionList::Highlighted>([this](termui::OptionList::Highlighted& h) {
        h.stop();
        preview(h.id);
    });
    on<termui::OptionList::Selected>([this](termui::OptionList::Selected& s) {
        s.stop();
        choose(s.id);
    });
}

void ThemeSelectorScreen::default_styles(termui::StyleSheet& sheet) const {
    ModalScreen::default_styles(sheet);
    // Fixes the width at 50 cells with content height and caps the option list at 16 rows.
    add_box_styles(sheet, "ThemeSelectorScreen", 50, std::nullopt);
    sheet.add_default("ThemeSelectorScreen #theme-options", StyleRules().max_height(termui::cells(16)));
}

std::string ThemeSelectorScreen::help_text() const {
    const auto& g = glyphs();
    return help_line({g.arrow_up + "/" + g.arrow_down + " preview", "Enter select", "Esc cancel"}, g);
}

void ThemeSelectorScreen::on_mount() {
    ModalScreen::on_mount();
    // Falls back to the first option when the current theme is not in the list, because index_of
    // then gives no value.
    options_->highlight(options_->index_of(current_).value_or(0));
    options_->focus();
}

bool ThemeSelectorScreen::apply(const std::string& name) {
    // An injected applier fully replaces the default path, including the refresh.
    if (apply_) return apply_(name);
    termui::App* a = app();
    // Fails when the screen is not attached to an application or set_theme rejects the name.
    if (!a || !a->set_theme(name)) return false;
    a->refresh(true);
    return true;
}

void ThemeSelectorScreen::preview(const std::string& name) {
    // Ignores names the registry no longer holds, leaving the shown theme unchanged.
    if (!registry_->contains(name)) return;
    try {
        // On success the preview stays applied; only a false result or an exception falls through
        // to restoring starting_, so a failed preview does not leave a partly applied theme.
        if (apply(name)) return;
        logger().warning(fmt::format("Failed to preview theme '{}'", name));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Failed to preview theme '{}': {}", name, e.what()));
    }
    try {
        if (!apply(starting_)) logger().warning(fmt::format("Failed to restore theme '{}'", starting_));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Failed to restore theme '{}': {}", starting_, e.what()));
    }
}

void ThemeSelectorScreen::choose(const std::string& name) {
    // An unknown name keeps the screen open instead of dismissing with a theme the caller could
    // not use.
    if (!registry_->contains(name)) {
        logger().warning(fmt::format("Theme '{}' is no longer registered", name));
        return;
    }
    dismiss(name);
}

void ThemeSelectorScreen::action_cancel() {
    // Guards against Escape arriving after Enter has dismissed the screen, which would otherwise
    // undo the chosen theme.
    if (dismissed()) return;
    try {
        if (!apply(starting_)) logger().warning(fmt::format("Failed to restore theme '{}'", starting_));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Failed to restore theme '{}': {}", starting_, e.what()));
    }
    // Dismisses with no result even when restoring failed, so the caller sees a cancel either way.
    dismiss();
}

// ---------------------------------------------------------------- notifications

const std::vector<WarningToggle> WARNING_TOGGLES = {
    {"ripgrep", "Warn when ripgrep is not installed"},
    {"tavily", "Warn when TAVILY_API_KEY is not set (web search)"},
};

namespace {

// Runs on the application, not the screen: a change made just before the
// screen closes is still saved, and its failure still told.
termui::Task<void> save_toggle(termui::App* app, NotificationSettingsScreen::Saver save, std::string key, bool enabled) {
    // Stays false when save throws, so an exception and a false return both end in the same
    // notice.
    bool ok = false;
    // A named job: the compiler mishandles a capturing lambda built inside a co_await.
    auto job = [save, key, enabled] { return save(key, enabled); };
    try {
        // Runs the save off the UI thread; the job holds copies of save and key, so they stay
        // valid after the screen is gone.
        ok = co_await termui::to_thread(std::move(job));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Could not save notification preference '{}': {}", key, e.what()));
    }
    // The notice uses SAVE_FAILED and lasts SAVE_FAILED_SECONDS, which is 6. It goes through the
    // app pointer, so the application must outlive this task.
    if (!ok)
        app->notify(NotificationSettingsScreen::SAVE_FAILED, termui::Severity::Warning,
                    NotificationSettingsScreen::SAVE_FAILED_SECONDS);
}

}  // namespace

NotificationSettingsScreen::NotificationSettingsScreen(std::set<std::string> suppressed, Saver save,
                                                       const Glyphs* glyphs, Props props)
    : ModalScreen(std::move(props)), suppressed_(std::move(suppressed)), save_(std::move(save)), glyphs_(glyphs) {
    if (!save_)
        save_ = [](const std::string& key, bool enabled) {
            // A checked box means the warning shows, so true removes the key from the suppressed
            // set and false adds it.
            return enabled ? unsuppress_warning(key) : suppress_warning(key);
        };
    auto* box = mount_box(*this, "notification-settings-box", &this->glyphs() == &ASCII_GLYPHS);
    box->mount(std::make_unique<Static>("Notification Settings", Props{.classes = "selection-title"}));
    // A box starts checked when its key is not suppressed; its id "ns-" plus the key lets the
    // handler recover the key.
    for (const auto& toggle : WARNING_TOGGLES)
        box->mount(std::make_unique<termui::Checkbox>(toggle.label, suppressed_.count(toggle.key) == 0,
                                                      Props{.id = "ns-" + toggle.key}));
    box->mount(std::make_unique<Static>(help_text(), Props{.classes = "selection-help"}));

    on<termui::Checkbox::Changed>([this](termui::Checkbox::Changed& changed) {
        changed.stop();
        termui::Widget* box = changed.sender();
        // The rfind at position 0 is a prefix test. Checkboxes without the "ns-" prefix, or
        // changes while no application is attached, are dropped.
        if (!box || box->id().rfind("ns-", 0) != 0 || !app()) return;
        // Strips the three-character prefix: "ns-tavily" gives "tavily".
        const std::string key = box->id().substr(3);
        if (changed.value) suppressed_.erase(key);
        else suppressed_.insert(key);
        // The task runs on the application rather than the screen, as the note on save_toggle
        // explains.
        app()->run_worker(save_toggle(app(), save_, key, changed.value));
    });
}

void NotificationSettingsScreen::default_styles(termui::StyleSheet& sheet) const {
    ModalScreen::default_styles(sheet);
    add_box_styles(sheet, "NotificationSettingsScreen", 65, std::nullopt);
}

std::string NotificationSettingsScreen::help_text() const { return help_line({"Tab navigate", "Esc close"}, glyphs()); }

// ---------------------------------------------------------------- MCP viewer

MCPToolItem::MCPToolItem(MCPToolInfo tool, size_t index, Props props)
    : Static(std::string{}, std::move(props)), tool_(std::move(tool)), index_(index) {
    // Width is still unknown here, so the first label shows the whole description uncut.
    relabel();
    on<termui::Resized>([this](termui::Resized& r) {
        // Only a real width change relabels, and only when collapsed; an expanded item wraps on
        // its own.
        if (width_ == r.size.width) return;
        width_ = r.size.width;
        if (!expanded_) relabel();
    });
    on<termui::Click>([this](termui::Click& c) {
        // Only button 1 is handled; other buttons are not stopped and pass on.
        if (c.button != 1) return;
        c.stop();
        // Reports its index instead of changing itself, so the screen can move the highlight and
        // toggle in one place.
        post<Clicked>(index_);
    });
}

void MCPToolItem::default_styles(termui::StyleSheet& sheet) const {
    Static::default_styles(sheet);
    // Auto height lets an expanded, wrapped description grow the row.
    sheet.add_default("MCPToolItem", StyleRules().height(termui::kAuto));
    sheet.add_default("MCPToolItem:hover", StyleRules().background("$surface-lighten-1"));
    sheet.add_default("MCPToolItem.-highlighted", StyleRules().background("$primary").bold());
}

std::string MCPToolItem::collapsed_text(const MCPToolInfo& tool, std::optional<int> width) {
    std::string text = "  " + tool.name;
    if (tool.description.empty()) return text;
    std::string description = tool.description;
    if (width) {
        // Room is the width minus the two-space indent, the name, the separating space and one
        // spare cell. Width 40 with name "read" gives 40 - 7 - 1 = 32.
        const long room = static_cast<long>(*width) - (2 + static_cast<long>(termui::cell_width(tool.name)) + 1) - 1;
        if (static_cast<long>(termui::cell_width(description)) > room) {
            // Leaves six cells for " (...)": room 32 keeps 26 cells, so the result fills exactly
            // 32. A room of 6 or less keeps nothing.
            const long keep = std::max(0L, room - 6);
            std::string cut;
            long used = 0;
            termui::for_each_grapheme(description, [&](const termui::Grapheme& g) {
                // The callback cannot break out of the loop, so used = -1 marks the cut and drops
                // every later grapheme, even narrower ones. Whole graphemes are kept, so no
                // multi-byte character is split.
                if (used < 0 || used + g.width > keep) {
                    used = -1;
                    return;
                }
                used += g.width;
                cut.append(g.source);
            });
            description = cut + " (...)";
        }
    }
    return text + " " + description;
}

void MCPToolItem::relabel() {
    const Style dim = Style{}.with_attrs(termui::kDim);
    if (expanded_) {
        // Expanded, the name goes bold on its own line and the dimmed description sits below,
        // indented four spaces and wrapped.
        set_wrap(true);
        std::vector<Line> lines{{Span{"  " + tool_.name, Style{}.with_attrs(termui::kBold)}}};
        if (!tool_.description.empty()) lines.push_back({Span{"    " + tool_.description, dim}});
        update(std::move(lines));
        return;
    }
    set_wrap(false);
    const std::string text = collapsed_text(tool_, width_);
    // Counts bytes, not cells, because substr works on bytes; text begins with the same indent and
    // name, so the split falls exactly after the name.
    const size_t name_end = 2 + tool_.name.size();
    Line line{Span{text.substr(0, name_end), {}}};
    // Everything after the name, the space and the possibly cut description, is dimmed.
    if (text.size() > name_end) line.push_back({text.substr(name_end), dim});
    update(std::vector<Line>{line});
}

void MCPToolItem::set_expanded(bool expanded) {
    // Skips the relabel and refresh when the state is unchanged.
    if (expanded_ == expanded) return;
    expanded_ = expanded;
    relabel();
    // Refreshes so the row's auto height is recomputed for the new line count.
    refresh(true);
}

MCPViewerScreen::MCPViewerScreen(std::vector<MCPServerInfo> servers, const Glyphs* glyphs, Props props)
    : ModalScreen(std::move(props)), servers_(std::move(servers)), glyphs_(glyphs) {
    auto* box = mount_box(*this, "mcp-viewer-box", &this->glyphs() == &ASCII_GLYPHS);
    box->mount(std::make_unique<Static>(title_text(), Props{.classes = "selection-title"}));
    list_ = box->mount(std::make_unique<termui::ScrollView>(Props{.id = "mcp-list"}));
    if (servers_.empty()) {
        list_->mount(std::make_unique<Static>("No MCP servers configured.\nUse `--mcp-config` to load servers.",
                                              Props{.classes = "mcp-empty"}));
    }
    for (size_t s = 0; s < servers_.size(); ++s) {
        const auto& server = servers_[s];
        const Style dim = Style{}.with_attrs(termui::kDim);
        Line header{Span{server.name, Style{}.with_attrs(termui::kBold)},
                    Span{" " + server.transport + " " + this->glyphs().bullet + " " + plural(server.tools.size(), "tool"), dim}};
        list_->mount(std::make_unique<Static>(std::vector<Line>{header},
                                              Props{.classes = s == 0 ? "mcp-server" : "mcp-server -spaced"}));
        for (const auto& tool : server.tools)
            rows_.push_back(list_->mount(std::make_unique<MCPToolItem>(tool, rows_.size())));
    }
    // Matches index_ starting at 0.
    if (!rows_.empty()) rows_.front()->set_highlighted(true);
    box->mount(std::make_unique<Static>(help_text(), Props{.classes = "selection-help"}));

    // Bindings are marked priority and not shown in key displays; every handler checks rows_
    // first, so an empty list ignores the keys.
    const termui::BindingOptions first{.priority = true, .show = false};
    bind("up,k", [this] {
        // Wraps around: up from row 0 goes to the last row.
        if (!rows_.empty()) move_to(index_ == 0 ? rows_.size() - 1 : index_ - 1);
    }, first);
    bind("down,j", [this] {
        // Down from the last row wraps to row 0.
        if (!rows_.empty()) move_to(index_ + 1 >= rows_.size() ? 0 : index_ + 1);
    }, first);
    bind("enter", [this] {
        if (!rows_.empty()) rows_[index_]->toggle();
    }, first);
    bind("pageup", [this] { list_->page_up(); }, first);
    bind("pagedown", [this] { list_->page_down(); }, first);
    on<MCPToolItem::Clicked>([this](MCPToolItem::Clicked& c) {
        c.stop();
        // An index beyond rows_ is ignored.
        if (c.index >= rows_.size()) return;
        move_to(c.index);
        rows_[c.index]->toggle();
    });
}

void MCPViewerScreen::default_styles(termui::StyleSheet& sheet) const {
    ModalScreen::default_styles(sheet);
    // Unlike the other screens the height is fixed at 80%, and the list takes the space between
    // the title and help line through fr(1).
    add_box_styles(sheet, "MCPViewerScreen", 80, termui::percent(80));
    sheet.add_default("MCPViewerScreen #mcp-list", StyleRules().height(termui::fr(1)));
    sheet.add_default("MCPViewerScreen .mcp-empty", StyleRules().color("$text-muted").italic());
    sheet.add_default("MCPViewerScreen .mcp-server", StyleRules().color("$primary"));
    sheet.add_default("MCPViewerScreen .mcp-server.-spaced", StyleRules().margin({1, 0, 0, 0}));
}

std::string MCPViewerScreen::title_text() const {
    if (servers_.empty()) return "MCP Servers";
    size_t tools = 0;
    for (const auto& s : servers_) tools += s.tools.size();
    // Two servers with 3 and 1 tools give "MCP Servers (2 servers, 4 tools)".
    return "MCP Servers (" + plural(servers_.size(), "server") + ", " + plural(tools, "tool") + ")";
}

std::string MCPViewerScreen::help_text() const {
    const auto& g = glyphs();
    return help_line({g.arrow_up + "/" + g.arrow_down + " navigate", "Enter expand/collapse", "Esc close"}, g);
}

void MCPViewerScreen::move_to(size_t index) {
    // Out-of-range indexes are ignored, which also protects rows_[index_] below when the list is
    // empty.
    if (index >= rows_.size()) return;
    rows_[index_]->set_highlighted(false);
    index_ = index;
    rows_[index_]->set_highlighted(true);
    // Scrolls the list so the newly highlighted row is visible.
    list_->scroll_to_widget(rows_[index_]);
}

}  // namespace vxdiag::agent
