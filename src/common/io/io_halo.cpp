/*
 * Shows a spinner line for a long step. On a terminal, start hides the cursor, draws frame 0 and
 * runs a thread that redraws the line every kFrameMs until halt sets stop_requested_ and joins it.
 * Off a terminal, the text is written once and the stop appends the mark. pause and resume lend
 * the terminal to a question: pause stops the thread and clears the line, a stop made while paused
 * is held in deferred_, and take_deferred hands it out after the answer. mu_ guards text_ and
 * every flag the animation thread reads.
 */
#include "common/io/io_halo.hpp"

#include <unistd.h>

#include <chrono>
#include <utility>

namespace vxdiag {

namespace {
constexpr const char* kFrames[] = {"-", "\\", "|", "/"};
constexpr const char* kHideCursor = "\033[?25l";
constexpr const char* kShowCursor = "\033[?25h";
constexpr const char* kClearLine = "\r\033[K";
}  // namespace

IOHalo::IOHalo(FILE* stream, std::string text)
    : stream_(stream), text_(std::move(text)), enabled_(stream && ::isatty(fileno(stream))) {}

IOHalo::~IOHalo() {
    // Stopping joins the animation thread before the members it uses are destroyed; a std::thread
    // still joinable at destruction ends the program.
    if (running_) stop();
}

void IOHalo::start(std::optional<std::string> text) {
    std::unique_lock<std::mutex> lock(mu_);
    if (text) text_ = *text;
    // A second start only replaces the text; it never launches a second thread.
    if (running_) return;
    running_ = true;
    started_ = true;
    if (paused_) {
        // A question is on the terminal: the spinner shows once it is answered.
        line_ended_ = true;
        return;
    }
    if (!enabled_) {
        fputs(text_.c_str(), stream_);
        fflush(stream_);
        return;
    }
    fputs(kHideCursor, stream_);
    draw_locked(0);
    // The flag is cleared before the thread starts, so a request left by an earlier halt does not
    // end the new thread at once.
    stop_requested_ = false;
    thread_ = std::thread([this] { animate(); });
}

void IOHalo::set_text(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ = std::move(text);
}

void IOHalo::draw_locked(size_t frame) {
    // The frame index wraps over the four frames, so frame 5 draws kFrames[1]; kClearLine returns
    // to column 0 and erases, so a shorter text leaves no leftover characters.
    std::string line = kClearLine + text_ + " " + FormtatText(kFrames[frame % 4], FormtatText::CYAN).colored();
    fputs(line.c_str(), stream_);
    fflush(stream_);
}

void IOHalo::animate() {
    std::unique_lock<std::mutex> lock(mu_);
    size_t frame = 0;
    // wait_for releases mu_ while waiting, so set_text and halt can take it. It returns true once
    // stop_requested_ is set, which ends the loop; a timeout draws the next frame, about every 130
    // ms.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(kFrameMs), [this] { return stop_requested_; })) {
        draw_locked(++frame);
    }
}

void IOHalo::halt() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_requested_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void IOHalo::write_locked(const std::string& out) {
    if (paused_) {
        // A question holds the terminal: the last line waits for its answer.
        deferred_ += out;
        return;
    }
    fputs(out.c_str(), stream_);
    fflush(stream_);
}

void IOHalo::stop_and_persist(const FormtatText& mark, std::optional<std::string> text) {
    if (!running_) return;
    // halt runs before the lock is taken, for the reason given in halt.
    halt();
    std::lock_guard<std::mutex> lock(mu_);
    if (text) text_ = *text;
    std::string out;
    if (enabled_) {
        out = std::string(kClearLine) + text_ + " " + mark.colored() + "\n" + kShowCursor;
    } else {
        // A question ended the text's line: the mark gets a line with the text again.
        out = (line_ended_ ? text_ : std::string()) + " " + mark.plain() + "\n";
    }
    write_locked(out);
    running_ = false;
}

void IOHalo::stop() {
    if (!running_) return;
    halt();
    std::lock_guard<std::mutex> lock(mu_);
    // Off a terminal the text was written without a line end: end the line so
    // later output starts on its own line.
    if (enabled_) write_locked(std::string(kClearLine) + kShowCursor);
    else if (!line_ended_) write_locked("\n");
    running_ = false;
}

void IOHalo::pause(bool end_line) {
    std::unique_lock<std::mutex> lock(mu_);
    if (paused_) return;
    paused_ = true;
    if (!running_) return;
    if (enabled_) {
        // The lock is dropped around halt because the animation thread must take mu_ to see the
        // stop and exit.
        lock.unlock();
        halt();
        lock.lock();
        fputs((std::string(kClearLine) + kShowCursor).c_str(), stream_);
        fflush(stream_);
    } else if (end_line && !line_ended_) {
        fputs("\n", stream_);
        fflush(stream_);
        line_ended_ = true;
    }
}

void IOHalo::resume() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!paused_) return;
    paused_ = false;
    if (!running_) return;
    if (enabled_) {
        fputs(kHideCursor, stream_);
        draw_locked(0);
        stop_requested_ = false;
        thread_ = std::thread([this] { animate(); });
    } else if (line_ended_) {
        fputs(text_.c_str(), stream_);
        fflush(stream_);
        line_ended_ = false;
    }
}

std::string IOHalo::take_deferred() {
    std::lock_guard<std::mutex> lock(mu_);
    // The buffer is handed out once and left empty.
    return std::exchange(deferred_, {});
}

void IOHalo::stop_by_name(std::string_view kind) {
    // Any name not matched here falls back to stop, which writes no mark.
    if (kind == "succeed") succeed();
    else if (kind == "fail") fail();
    else if (kind == "warn") warn();
    else if (kind == "info") info();
    else stop();
}

}  // namespace vxdiag
