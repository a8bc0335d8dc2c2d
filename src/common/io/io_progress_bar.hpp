#pragma once
// The console progress bar. Widget kinds, each line starting with the label:
//   "download"         label: pct [####   ] ETA: h:mm:ss speed
//   "timer"            label: pct [####   ] ETA: h:mm:ss
//   "simple_progress"  label: (done/max) [####   ]
//   anything else      label: pct [####   ]
// Off a terminal the line is the label alone, written once when the bar is
// first drawn; finishing or interrupting the bar ends its line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace vxdiag {

class IOProgressBar {
public:
    IOProgressBar(FILE* stream, int64_t max_value, std::string label, std::string widget = "download",
                  int term_width = 0);
    IOProgressBar(const IOProgressBar&) = delete;
    IOProgressBar& operator=(const IOProgressBar&) = delete;

    void start();
    // Throws std::out_of_range for a value outside 0..maximum.
    void update(int64_t value);
    void finish();
    void interrupt();
    // A question on the same terminal: pause() clears the bar's line (off a
    // terminal it ends the label's line, when `end_line`) and updates draw
    // nothing until resume() draws the bar again.
    void pause(bool end_line = false);
    void resume();
    // What finishing under a question would have drawn, for after the answer.
    std::string take_deferred();

    bool finished() const { return finished_; }
    int64_t value() const { return value_; }
    int64_t max_value() const { return max_; }
    bool is_terminal() const { return tty_; }
    // The line for the current value, at the bar's width.
    std::string line() const;

private:
    void draw_locked(bool force);
    void end_locked();
    int width() const;

    FILE* stream_;
    int64_t max_;
    std::string label_;
    std::string widget_;
    int fixed_width_;
    bool tty_;
    int64_t value_ = 0;
    bool started_ = false;
    bool finished_ = false;
    std::string last_line_;
    int64_t drawn_ = -1;     // off a terminal: the value at which the label was written (-1: not yet)
    bool line_open_ = false; // off a terminal: a label waits for its line feed
    bool paused_ = false;
    std::string deferred_;
    std::chrono::steady_clock::time_point start_time_;
    mutable std::mutex mu_;
};

}  // namespace vxdiag
