/*
 * Drives the working indicator. The constructor mounts a row of three texts, and on_mount reads
 * the start time from the application loop and sets a repeating timer. Each tick writes the next
 * spinner frame and the elapsed time unless the widget is paused. pause and resume only flip the
 * flag and rewrite texts, while stop and on_unmount drop the timer id that running() reports.
 */
#include "handler/agent/tui/widgets/loading.hpp"

#include <chrono>

#include "common/termui/app.hpp"
#include "handler/agent/display/tool_display.hpp"

namespace vxdiag::agent {

using termui::Line;
using termui::Static;
using termui::StyleRules;

// Taking the position modulo the frame count first keeps it in range if the set changes. E.g. with
// 4 frames and position 9, frame 1 shows and the position becomes 2.
std::string Spinner::next_frame() {
    const auto& frames = glyphs().spinner_frames;
    if (frames.empty()) return {};
    std::string frame = frames[position_ % frames.size()];
    position_ = (position_ % frames.size() + 1) % frames.size();
    return frame;
}

std::string Spinner::current_frame() const {
    const auto& frames = glyphs().spinner_frames;
    return frames.empty() ? std::string() : frames[position_ % frames.size()];
}

namespace {

// E.g. "Thinking" gives " Thinking... ".
std::string status_line(const std::string& status) { return " " + status + "... "; }

}  // namespace

LoadingWidget::LoadingWidget(std::string status, const Glyphs* glyphs, Props props)
    : termui::Container(std::move(props)), glyphs_(glyphs), status_(std::move(status)), spinner_(glyphs) {
    auto* row = mount(std::make_unique<termui::Horizontal>(Props{.id = "loading-row"}));
    // The three texts belong to the row; these pointers are used for every later update.
    spinner_text_ = row->mount(std::make_unique<Static>(spinner_.current_frame(), Props{.id = "loading-spinner"}));
    status_text_ = row->mount(std::make_unique<Static>(status_line(status_), Props{.id = "loading-status"}));
    hint_text_ = row->mount(std::make_unique<Static>("(0s, esc to interrupt)", Props{.id = "loading-hint"}));
}

void LoadingWidget::default_styles(termui::StyleSheet& sheet) const {
    termui::Container::default_styles(sheet);
    sheet.add_default("LoadingWidget", StyleRules().height(termui::kAuto).padding({0, 1}).margin({1, 0, 0, 0}));
    sheet.add_default("LoadingWidget #loading-row", StyleRules().height(termui::kAuto));
    sheet.add_default("LoadingWidget #loading-spinner", StyleRules().width(termui::kAuto).color("$primary"));
    sheet.add_default("LoadingWidget #loading-status", StyleRules().width(termui::kAuto).color("$primary"));
    sheet.add_default("LoadingWidget #loading-hint",
                      StyleRules().width(termui::kAuto).margin({0, 0, 0, 1}).color("$text-muted"));
}

void LoadingWidget::on_mount() {
    // Elapsed time counts from here, and this relies on the widget being mounted in an app.
    start_ = app()->loop().now();
    timer_ = set_interval(TICK_SECONDS, [this] { tick(); });
}

void LoadingWidget::on_unmount() {
    // The node's timers end with it; forget ours so running() tells the truth.
    timer_.reset();
}

long long LoadingWidget::elapsed_seconds() const {
    // Zero before mounting or once detached from the app; otherwise whole seconds, truncated.
    if (!start_ || !app()) return 0;
    auto d = app()->loop().now() - *start_;
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void LoadingWidget::tick() {
    // While paused nothing moves, but the clock keeps running, so the pause is counted after
    // resume.
    if (paused_) return;
    spinner_text_->update(spinner_.next_frame());
    hint_text_->update("(" + format_duration(static_cast<double>(elapsed_seconds())) + ", esc to interrupt)");
}

void LoadingWidget::set_status(const std::string& status) {
    status_ = status;
    status_text_->update(status_line(status_));
}

void LoadingWidget::pause(const std::string& status) {
    paused_ = true;
    // paused_at_ is used only for the frozen hint text.
    paused_at_ = elapsed_seconds();
    set_status(status);
    hint_text_->update("(paused at " + format_duration(static_cast<double>(paused_at_)) + ")");
    termui::Style dim;
    dim.attrs = termui::kDim;
    spinner_text_->update(std::vector<Line>{Line{{glyphs().pause, dim}}});
}

void LoadingWidget::resume() {
    // The pause glyph and hint stay until the next tick, at most TICK_SECONDS later.
    paused_ = false;
    set_status("Thinking");
}

void LoadingWidget::stop() {
    // A second call finds no timer and does nothing.
    if (timer_) cancel_timer(*timer_);
    timer_.reset();
}

void LoadingWidget::remove() {
    stop();
    termui::Widget::remove();
}

}  // namespace vxdiag::agent
