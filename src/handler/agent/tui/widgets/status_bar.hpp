#pragma once
// The one-row bar at the bottom of the application: the input mode, whether
// tool calls are approved automatically, a transient status message, the
// working directory, the git branch, the context size in tokens and the
// active model. It decides nothing: the application pushes values in.
#include <cstdint>
#include <optional>
#include <string>

#include "common/termui/widgets.hpp"

namespace vxdiag::agent {

// "12.3K tokens", "950 tokens", "12.3K+ tokens" (approximate); empty for a
// count of 0 or less.
std::string format_status_tokens(int64_t count, bool approximate);
// `path` as the bar shows it: under `home` as "~/" and the path relative to
// home ("~/." for home itself), else unchanged; unchanged when `home` is empty.
std::string display_cwd(const std::string& path, const std::string& home);

// The active model, shortened to its width: the provider is dropped first,
// then the model's tail is kept behind "…".
class ModelLabel : public termui::Widget {
    TERMUI_WIDGET_TYPE(ModelLabel, Widget)

public:
    explicit ModelLabel(Props props = {});

    termui::Reactive<std::string> provider{this, {}, true};
    termui::Reactive<std::string> model{this, {}, true};

    // "provider:model", or the model alone without a provider.
    std::string full_text() const;
    // The text shown in `width` cells.
    static std::string fit(const std::string& provider, const std::string& model, int width);

protected:
    int content_width() override;
    int content_height(int width) override { return (void)width, 1; }
    void render(termui::Canvas& canvas) override;
};

class StatusBar : public termui::Horizontal {
    TERMUI_WIDGET_TYPE(StatusBar, Horizontal)

public:
    static constexpr int BRANCH_WIDTH_THRESHOLD = 100;
    static constexpr int CWD_WIDTH_THRESHOLD = 70;

    // `cwd`: the initial working directory (the process's when none).
    explicit StatusBar(std::optional<std::string> cwd = std::nullopt, Props props = {});

    // Observed fields: a different value shows at once, an equal one does
    // nothing, and nothing shows before the bar is mounted.
    termui::Reactive<std::string> mode{this, "normal"};
    termui::Reactive<std::string> status_message{this, {}};
    termui::Reactive<bool> auto_approve{this, false};
    termui::Reactive<std::string> cwd{this, {}};
    termui::Reactive<std::string> branch{this, {}};
    termui::Reactive<int64_t> tokens{this, 0};

    // "normal", "shell" or "command"; anything else shows as normal.
    void set_mode(const std::string& value) { mode = value; }
    void set_auto_approve(bool enabled) { auto_approve = enabled; }
    void set_status_message(const std::string& message) { status_message = message; }
    // Shows the count again even when it did not change (after hide_tokens).
    void set_tokens(int64_t count, bool approximate = false);
    // Blanks the count (while a reply streams); `tokens` keeps its value.
    void hide_tokens();
    void set_model(const std::string& provider, const std::string& model);

    ModelLabel& model_label() { return *model_label_; }
    const std::string& initial_cwd() const { return initial_cwd_; }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;

private:
    void show_mode();
    void show_auto_approve();
    void show_status_message();
    void show_cwd();
    void show_branch();
    void show_tokens();
    void fit_model_label();
    void apply_width(int width);

    std::string initial_cwd_;
    bool approximate_ = false;
    int width_ = -1;
    termui::Static* mode_ = nullptr;
    termui::Static* auto_approve_ = nullptr;
    termui::Static* status_ = nullptr;
    termui::Static* cwd_ = nullptr;
    termui::Static* branch_ = nullptr;
    termui::Static* tokens_ = nullptr;
    ModelLabel* model_label_ = nullptr;
};

}  // namespace vxdiag::agent
