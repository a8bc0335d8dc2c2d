/*
 * Drives the one-row status bar. The constructor mounts the mode, auto-approve, status, cwd,
 * branch, token and model widgets. It also watches each public reactive field so that a changed
 * value redraws its widget, but only once the bar is attached. on_mount draws every widget once
 * from the current values and loads the model from settings. Resize events feed apply_width, which
 * hides the cwd and branch on narrow bars, and any change to the model label's provider or model
 * recomputes its width cap. The free helpers format token counts and shorten paths under the home
 * directory.
 */
#include "handler/agent/tui/widgets/status_bar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/termui/app.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/settings.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;
using termui::StyleRules;

namespace {

// Lower-cases byte by byte through unsigned char; bytes outside ASCII pass through unchanged.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The path without "." and ".." steps and trailing slashes.
fs::path normal(const std::string& p) {
    // lexically_normal keeps a trailing separator ("a/b/" stays "a/b/"), so the loop removes it;
    // size() > 1 keeps the root "/" intact.
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// If current_path reports an error, the bar shows "." rather than failing.
std::string process_cwd() {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    return ec ? std::string(".") : p.string();
}

// The constructor uses these by index 0 to 5, so their order must match the mounts there.
constexpr const char* kElementIds[] = {"mode-indicator", "auto-approve-indicator", "status-message",
                                       "cwd-display",    "branch-display",         "tokens-display"};

}  // namespace

// For example, 12345 approximate gives "12.3K+ tokens", 1000 gives "1.0K tokens" and 999 gives
// "999 tokens"; zero or a negative count gives an empty string, which hides the widget.
std::string format_status_tokens(int64_t count, bool approximate) {
    if (count <= 0) return {};
    const char* suffix = approximate ? "+" : "";
    if (count >= 1000) return fmt::format("{:.1f}K{} tokens", static_cast<double>(count) / 1000.0, suffix);
    return fmt::format("{}{} tokens", count, suffix);
}

std::string display_cwd(const std::string& path, const std::string& home) {
    if (home.empty() || path.empty()) return path;
    fs::path p = normal(path), h = normal(home);
    // Relative paths on either side are returned unchanged, because relating them to home would be
    // meaningless.
    if (!p.is_absolute() || !h.is_absolute()) return path;
    // lexically_relative returns "." for home itself, which yields "~/."; it returns an empty path
    // when the roots cannot be related, and that case falls back to the input.
    fs::path rel = p.lexically_relative(h);
    if (rel.empty()) return path;
    std::string r = rel.generic_string();
    // A path outside home relates with a leading "..", for example "/home/other" against "/home/u"
    // gives "../other", so it is shown as given.
    if (r == ".." || r.rfind("../", 0) == 0) return path;
    return "~/" + r;
}

// ---- ModelLabel ----

ModelLabel::ModelLabel(Props props) : termui::Widget(std::move(props)) {}

std::string ModelLabel::full_text() const {
    const std::string& m = model.get();
    const std::string& p = provider.get();
    // With no provider the label is the bare model name.
    return p.empty() ? m : p + ":" + m;
}

// The fallbacks run in order: the full "provider:model", then the model alone, then a lone
// ellipsis for one cell, then the model's tail. For "alpha-beta-gamma" in 6 cells, the tail is
// collected from the end while it fits in 5 cells, giving "…gamma".
std::string ModelLabel::fit(const std::string& provider, const std::string& model, int width) {
    if (model.empty() || width <= 0) return {};
    const std::string full = provider.empty() ? model : provider + ":" + model;
    if (static_cast<int>(termui::cell_width(full)) <= width) return full;
    if (static_cast<int>(termui::cell_width(model)) <= width) return model;
    if (width <= 1) return "\u2026";
    // The model's tail: the distinctive part of most names.
    std::vector<std::pair<std::string_view, int>> clusters;
    // Splits into grapheme clusters with their cell widths, so wide or combined characters are
    // kept or dropped whole.
    termui::for_each_grapheme(model, [&](const termui::Grapheme& g) { clusters.emplace_back(g.source, g.width); });
    size_t begin = clusters.size();
    int used = 0;
    while (begin > 0 && used + clusters[begin - 1].second <= width - 1) used += clusters[--begin].second;
    std::string tail;
    for (size_t i = begin; i < clusters.size(); ++i) tail += clusters[i].first;
    return "\u2026" + tail;
}

int ModelLabel::content_width() {
    // Reports zero without a model even if a provider is set, matching fit, which draws nothing in
    // that case.
    return model.get().empty() ? 0 : static_cast<int>(termui::cell_width(full_text()));
}

void ModelLabel::render(termui::Canvas& canvas) {
    std::string text = fit(provider.get(), model.get(), canvas.width());
    int x = 0;
    if (canvas.style().text_align == termui::TextAlign::Right)
        x = std::max(0, canvas.width() - static_cast<int>(termui::cell_width(text)));
    canvas.put(x, 0, text);
}

// ---- StatusBar ----

StatusBar::StatusBar(std::optional<std::string> initial, Props props)
    : termui::Horizontal(std::move(props)), initial_cwd_(initial ? *initial : process_cwd()) {
    auto text = [](const char* id) {
        auto s = std::make_unique<termui::Static>(std::string{}, Props{.id = id});
        // Wrapping is off so each element stays on the bar's single row.
        s->set_wrap(false);
        return s;
    };
    mode_ = mount(text(kElementIds[0]));
    // The mode badge appears only for the shell and command modes (see show_mode).
    mode_->set_visible(false);
    auto_approve_ = mount(text(kElementIds[1]));
    // The status message, cwd and branch share a middle group that can shrink to nothing.
    auto* middle = mount(std::make_unique<termui::Horizontal>(Props{.id = "status-middle"}));
    status_ = middle->mount(text(kElementIds[2]));
    cwd_ = middle->mount(text(kElementIds[3]));
    branch_ = middle->mount(text(kElementIds[4]));
    tokens_ = mount(text(kElementIds[5]));
    // The token count is hidden until a positive count arrives.
    tokens_->set_visible(false);
    model_label_ = mount(std::make_unique<ModelLabel>(Props{.id = "model-display"}));

    // Wraps a show_* member in a watcher that does nothing before attachment; values set earlier
    // are only stored and are drawn by on_mount.
    auto when_mounted = [this](void (StatusBar::*show)()) {
        return [this, show](const auto&, const auto&) {
            if (is_attached()) (this->*show)();
        };
    };
    mode.watch(when_mounted(&StatusBar::show_mode));
    auto_approve.watch(when_mounted(&StatusBar::show_auto_approve));
    status_message.watch(when_mounted(&StatusBar::show_status_message));
    cwd.watch(when_mounted(&StatusBar::show_cwd));
    branch.watch(when_mounted(&StatusBar::show_branch));
    tokens.watch(when_mounted(&StatusBar::show_tokens));
    // The label's watchers are not gated on attachment, so the width cap follows the model even
    // before mounting.
    model_label_->provider.watch([this](const auto&, const auto&) { fit_model_label(); });
    model_label_->model.watch([this](const auto&, const auto&) { fit_model_label(); });
    fit_model_label();

    // Each resize re-applies the width thresholds using the bar's current region.
    on<termui::Resized>([this](termui::Resized&) { apply_width(region().width); });
    // Drawn at once, unlike the other fields, so the indicator has text even before on_mount.
    show_auto_approve();  // "manual" from the start
}

void StatusBar::default_styles(termui::StyleSheet& sheet) const {
    termui::Horizontal::default_styles(sheet);
    const auto muted = "$text-muted";
    sheet.add_default("StatusBar", StyleRules().height(termui::cells(1)).padding({0, 1}).background("$surface"));
    sheet.add_default("StatusBar #mode-indicator", StyleRules().width(termui::kAuto).padding({0, 1}));
    sheet.add_default("StatusBar #mode-indicator.-shell",
                      StyleRules().bold().color("#FFFFFF").background("$mode-bash"));
    sheet.add_default("StatusBar #mode-indicator.-command", StyleRules().color("#FFFFFF").background("$mode-command"));
    sheet.add_default("StatusBar #auto-approve-indicator",
                      StyleRules().width(termui::kAuto).padding({0, 1}).color("$background").background("$warning"));
    sheet.add_default("StatusBar #auto-approve-indicator.-on", StyleRules().background("$success"));
    // The middle takes what is left and may shrink to nothing; its texts are
    // cut where they do not fit.
    sheet.add_default("StatusBar #status-middle", StyleRules().width(termui::fr(1)).min_width(termui::cells(0)));
    sheet.add_default("StatusBar #status-message", StyleRules().width(termui::fr(1)).padding({0, 1}).color(muted));
    sheet.add_default("StatusBar #status-message.-busy", StyleRules().color("$warning"));
    sheet.add_default("StatusBar #cwd-display",
                      StyleRules().width(termui::kAuto).padding({0, 0, 0, 1}).color(muted).text_align(termui::TextAlign::Right));
    sheet.add_default("StatusBar #branch-display", StyleRules().width(termui::kAuto).padding({0, 0, 0, 1}).color(muted));
    sheet.add_default("StatusBar #tokens-display", StyleRules().width(termui::kAuto).padding({0, 1}).color(muted));
    // The label takes all it needs before the middle gets anything (its
    // weight), but no more than its natural width (fit_model_label), and
    // shortens itself when even that is too much.
    sheet.add_default("StatusBar #model-display", StyleRules()
                                                      .width(termui::fr(1000))
                                                      .padding({0, 2})
                                                      .color(muted)
                                                      .text_align(termui::TextAlign::Right));
}

void StatusBar::on_mount() {
    termui::Horizontal::on_mount();
    show_mode();
    show_auto_approve();
    show_status_message();
    show_branch();
    show_tokens();
    // The watcher fires only on a changed value. When cwd already equals initial_cwd_ the
    // assignment would do nothing, so the cwd is drawn directly.
    if (cwd.get() == initial_cwd_) show_cwd();
    else cwd = initial_cwd_;
    std::string provider, model;
    // settings() may throw; in that case provider and model stay empty and the label draws
    // nothing.
    try {
        const Settings& s = settings();
        provider = s.model_provider.value_or("");
        model = s.model_name.value_or("");
    } catch (const std::exception&) {
        // No settings object: the label stays empty.
    }
    // Assigning both reactives triggers fit_model_label through the label's watchers.
    set_model(provider, model);
}

void StatusBar::set_tokens(int64_t count, bool approximate) {
    approximate_ = approximate;
    // An equal count would not fire the watcher, so the display is redrawn here. This is how a
    // count hidden by hide_tokens comes back.
    if (count == tokens.get()) {
        // A hidden count shows again, and the "+" follows the flag.
        if (is_attached()) show_tokens();
    } else {
        tokens = count;
    }
}

void StatusBar::hide_tokens() {
    // Only the widget is blanked; tokens keeps its value, so the next set_tokens with the same
    // count takes the equal branch above.
    tokens_->update(std::string{});
    tokens_->set_visible(false);
}

void StatusBar::set_model(const std::string& provider, const std::string& model) {
    model_label_->provider = provider;
    model_label_->model = model;
}

void StatusBar::show_mode() {
    const std::string& m = mode.get();
    const bool shell = m == "shell", command = m == "command";
    mode_->set_class(shell, "-shell");
    mode_->set_class(command, "-command");
    // Any other mode value clears and hides the badge and removes both classes.
    mode_->update(shell ? "SHELL" : command ? "CMD" : "");
    mode_->set_visible(shell || command);
}

void StatusBar::show_auto_approve() {
    const bool on = auto_approve.get();
    auto_approve_->update(on ? "auto | shift+tab to cycle" : "manual | shift+tab to cycle");
    auto_approve_->set_class(on, "-on");
}

void StatusBar::show_status_message() {
    const std::string& message = status_message.get();
    const std::string l = lower(message);
    // Marks the message busy when it contains "thinking" or "executing" in any case; for example
    // "Thinking..." switches to the warning colour.
    status_->set_class(l.find("thinking") != std::string::npos || l.find("executing") != std::string::npos, "-busy");
    status_->update(message);
}

void StatusBar::show_cwd() {
    // An empty cwd field falls back to the directory captured at construction.
    const std::string& path = cwd.get().empty() ? initial_cwd_ : cwd.get();
    cwd_->update(display_cwd(path, user_home_dir()));
}

void StatusBar::show_branch() {
    const std::string& b = branch.get();
    branch_->update(b.empty() ? std::string() : get_glyphs().git_branch + " " + b);
    // width_ is -1 until the first resize, so the branch shows from the start; after that it needs
    // at least BRANCH_WIDTH_THRESHOLD columns.
    branch_->set_visible(!b.empty() && (width_ < 0 || width_ >= BRANCH_WIDTH_THRESHOLD));
}

void StatusBar::show_tokens() {
    std::string text = format_status_tokens(tokens.get(), approximate_);
    tokens_->set_visible(!text.empty());
    tokens_->update(std::move(text));
}

void StatusBar::fit_model_label() {
    // Its natural width with the two columns of space on each side; nothing
    // without a model.
    int natural = model_label_->model.get().empty() ? 0 : static_cast<int>(termui::cell_width(model_label_->full_text())) + 4;
    model_label_->set_styles(StyleRules().max_width(termui::cells(natural)));
}

void StatusBar::apply_width(int width) {
    width_ = width;
    // Below CWD_WIDTH_THRESHOLD (70) columns the cwd is hidden; the branch follows its own
    // threshold of 100 through show_branch.
    cwd_->set_visible(width_ >= CWD_WIDTH_THRESHOLD);
    show_branch();
}

}  // namespace vxdiag::agent
