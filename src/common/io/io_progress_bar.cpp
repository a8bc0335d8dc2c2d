/*
 * Shows a progress bar for a count from 0 to max_. update and finish store value_ under mu_ and
 * call draw_locked. On a terminal, draw_locked writes "\r" plus the line from line() only when
 * that line changed. Off a terminal, it writes the label once. end_locked closes the line and
 * shows the cursor again, or holds that output in deferred_ while a question has paused the bar.
 * start is optional, because the first update starts the clock; after finish or interrupt, further
 * updates are ignored.
 */
#include "common/io/io_progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "common/tool/text_table.hpp"

namespace vxdiag {

namespace {

std::string clock_text(double seconds) {
    // Negative durations show as zero; rounding is to the nearest second, so 3725.4 gives 3725 and
    // "1:02:05".
    if (seconds < 0) seconds = 0;
    auto s = static_cast<int64_t>(seconds + 0.5);
    char buf[32];
    snprintf(buf, sizeof buf, "%d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
             static_cast<int>(s % 60));
    return buf;
}

std::string speed_text(double per_second) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // Divides by 1024 until the value is below 1024 or the unit is TiB; 1536000 B/s becomes about
    // 1.46 and prints "  1.46 MiB/s".
    while (per_second >= 1024 && u < 4) {
        per_second /= 1024;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%6.2f %s/s", per_second, units[u]);
    return buf;
}

}  // namespace

IOProgressBar::IOProgressBar(FILE* stream, int64_t max_value, std::string label, std::string widget, int term_width)
    : stream_(stream),
      max_(max_value),
      label_(std::move(label)),
      widget_(std::move(widget)),
      fixed_width_(term_width),
      tty_(stream && ::isatty(fileno(stream))) {
    // A maximum of 0 is allowed; line() then shows the bar as full.
    if (max_ < 0) throw std::out_of_range("max_value must be 0 or more");
}

int IOProgressBar::width() const {
    // A width given at construction wins; otherwise the terminal's column count is used, then 80
    // when that cannot be read.
    if (fixed_width_ > 0) return fixed_width_;
    struct winsize ws {};
    if (stream_ && ioctl(fileno(stream_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::string IOProgressBar::line() const {
    if (!tty_) return label_;
    double fraction = max_ > 0 ? static_cast<double>(value_) / static_cast<double>(max_) : 1.0;
    char pct[8];
    // The percentage is truncated, so a fraction of 0.999 shows " 99%".
    snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time_).count();
    std::string head, tail;
    if (widget_ == "simple_progress") {
        head = label_ + ": (" + std::to_string(value_) + "/" + std::to_string(max_) + ") ";
    } else {
        head = label_ + ": " + pct + " ";
        if (widget_ == "download" || widget_ == "timer") {
            std::string eta = "ETA:  --:--:--";
            if (finished_ || value_ >= max_) eta = "Time: " + clock_text(elapsed);
            else if (value_ > 0) eta = "ETA:  " + clock_text(elapsed * (1 - fraction) / fraction);
            tail = " " + eta;
            if (widget_ == "download") tail += " " + speed_text(elapsed > 0 ? value_ / elapsed : 0);
        }
    }
    // Three columns are held back from the bar: two for the brackets and one left unused. For
    // example, width 80, a 12-column head and a 30-column tail give room 35, and half done fills
    // 17.
    int room = width() - static_cast<int>(TextTable::display_width(head) + TextTable::display_width(tail)) - 3;
    // A very narrow terminal still gets a one-column bar.
    if (room < 1) room = 1;
    int filled = static_cast<int>(room * fraction);
    return head + "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(room - filled), ' ') + "]" + tail;
}

void IOProgressBar::draw_locked(bool force) {
    if (!stream_ || paused_) return;
    if (!tty_) {
        // A file gets the label once, on a line of its own that the end of
        // the bar closes: no carriage returns in redirected output, and no
        // second label that would read like a second bar.
        if (drawn_ >= 0) return;
        fputs(label_.c_str(), stream_);
        line_open_ = true;
        drawn_ = value_;
    } else {
        std::string l = line();
        // An unforced draw of an unchanged line writes nothing, so many updates per second do not
        // flood the terminal.
        if (!force && l == last_line_) return;
        last_line_ = l;
        fputs(("\r" + l).c_str(), stream_);
    }
    fflush(stream_);
}

void IOProgressBar::start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
    start_time_ = std::chrono::steady_clock::now();
    value_ = 0;
    if (tty_ && !paused_) fputs("\033[?25l", stream_);
    draw_locked(true);
}

void IOProgressBar::update(int64_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    // The range check comes before the finished check, so a bad value throws even after finish.
    if (value < 0 || value > max_) {
        throw std::out_of_range("Value out of range: " + std::to_string(value) + " not in 0.." + std::to_string(max_));
    }
    if (finished_) return;
    if (!started_) {
        started_ = true;
        start_time_ = std::chrono::steady_clock::now();
        if (tty_ && !paused_) fputs("\033[?25l", stream_);
    }
    bool changed = value != value_;
    value_ = value;
    // Value 0 is drawn although value_ starts at 0, so a first update(0) shows the bar.
    if (changed || value == 0) draw_locked(false);
}

void IOProgressBar::end_locked() {
    finished_ = true;
    if (paused_ && tty_) {
        // A question holds the terminal: the last line waits for its answer.
        deferred_ += "\r" + line() + "\n\033[?25h";
        return;
    }
    // Off a terminal, a line end is written only if a label is waiting for one.
    if (tty_ || line_open_) fputs("\n", stream_);
    line_open_ = false;
    if (tty_) fputs("\033[?25h", stream_);
    fflush(stream_);
}

void IOProgressBar::finish() {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    bool was_max = value_ == max_ && started_;
    value_ = max_;
    // On a terminal the forced redraw always runs, turning the ETA into the elapsed "Time:". Off a
    // terminal, a bar already drawn at its maximum is not drawn again.
    if (!was_max || tty_) draw_locked(true);
    end_locked();
}

void IOProgressBar::pause(bool end_line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (paused_ || finished_) return;
    paused_ = true;
    // A bar not yet started has nothing on screen to clear, but paused_ stays set, so its first
    // draw waits for resume.
    if (!stream_ || !started_) return;
    if (tty_) {
        fputs("\r\033[K\033[?25h", stream_);
    } else if (end_line && line_open_) {
        fputs("\n", stream_);
        line_open_ = false;
    } else {
        return;
    }
    fflush(stream_);
}

void IOProgressBar::resume() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!paused_) return;
    paused_ = false;
    // Off a terminal, resume writes nothing; the label already written stays as it is.
    if (!stream_ || !started_ || finished_ || !tty_) return;
    fputs("\033[?25l", stream_);
    draw_locked(true);
}

std::string IOProgressBar::take_deferred() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(deferred_, {});
}

void IOProgressBar::interrupt() {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    // Ends the line without moving the value to the maximum, unlike finish.
    end_locked();
}

}  // namespace vxdiag
