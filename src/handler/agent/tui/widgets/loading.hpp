#pragma once
// The animated line below the last message while the agent works: a spinner
// frame, the status ("Thinking", "Offloading", ...) and the elapsed time with
// the hint that Escape interrupts, advanced every 0.1 s on the application's
// clock. It can pause in place (a decision is awaited) and resume; its timer
// ends with stop() and with every way of removing it.
#include <optional>
#include <string>

#include "common/termui/widgets.hpp"
#include "handler/agent/display/glyphs.hpp"

namespace vxdiag::agent {

// Frames of the glyph set's spinner, read from the set at each call (ten in
// the Unicode set, four in the ASCII one).
class Spinner {
public:
    // The glyph set of the charset rule when none is given.
    explicit Spinner(const Glyphs* glyphs = nullptr) : glyphs_(glyphs) {}
    // The frame at the position, then the position moves on (after the last
    // frame back to the first).
    std::string next_frame();
    std::string current_frame() const;
    size_t position() const { return position_; }

private:
    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }
    const Glyphs* glyphs_;
    size_t position_ = 0;
};

class LoadingWidget : public termui::Container {
    TERMUI_WIDGET_TYPE(LoadingWidget, Container)

public:
    static constexpr double TICK_SECONDS = 0.1;

    explicit LoadingWidget(std::string status = "Thinking", const Glyphs* glyphs = nullptr, Props props = {});

    // Shows a new status at once.
    void set_status(const std::string& status);
    // Stops the animation in place: the status given, "(paused at <time>)"
    // and the pause glyph dim in the spinner's place.
    void pause(const std::string& status = "Awaiting decision");
    // Goes on animating with the status "Thinking"; the elapsed time counts
    // from the first start, the pause included.
    void resume();
    // Stops the timer; the widget stays for the caller to remove.
    void stop();
    // Stops the timer and removes the widget (done when this returns).
    void remove();

    bool paused() const { return paused_; }
    bool running() const { return timer_.has_value(); }
    // The texts of the spinner, the status and the hint as they show.
    std::string spinner_text() const { return spinner_text_->text(); }
    std::string status_text() const { return status_text_->text(); }
    std::string hint_text() const { return hint_text_->text(); }

protected:
    void default_styles(termui::StyleSheet& sheet) const override;
    void on_mount() override;
    void on_unmount() override;

private:
    void tick();
    long long elapsed_seconds() const;

    const Glyphs& glyphs() const { return glyphs_ ? *glyphs_ : get_glyphs(); }
    const Glyphs* glyphs_;
    std::string status_;
    Spinner spinner_;
    std::optional<termui::TimePoint> start_;
    std::optional<termui::TimerId> timer_;
    bool paused_ = false;
    long long paused_at_ = 0;
    termui::Static* spinner_text_ = nullptr;
    termui::Static* status_text_ = nullptr;
    termui::Static* hint_text_ = nullptr;
};

}  // namespace vxdiag::agent
