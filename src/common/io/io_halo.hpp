#pragma once
// The console spinner: on a terminal a thread redraws "text frame" until it is
// stopped; elsewhere the text is written once and the stop mark appended.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/io/format_text.hpp"

namespace vxdiag {

class IOHalo {
public:
    explicit IOHalo(FILE* stream, std::string text = "");
    ~IOHalo();
    IOHalo(const IOHalo&) = delete;
    IOHalo& operator=(const IOHalo&) = delete;

    void start(std::optional<std::string> text = std::nullopt);
    void set_text(std::string text);
    void stop_and_persist(const FormtatText& mark, std::optional<std::string> text = std::nullopt);
    void succeed(std::optional<std::string> text = std::nullopt) { stop_and_persist(LogSymbols::SUCCESS(), text); }
    void fail(std::optional<std::string> text = std::nullopt) { stop_and_persist(LogSymbols::ERROR(), text); }
    void warn(std::optional<std::string> text = std::nullopt) { stop_and_persist(LogSymbols::WARNING(), text); }
    void info(std::optional<std::string> text = std::nullopt) { stop_and_persist(LogSymbols::INFO(), text); }
    // Ends the spinner without a mark.
    void stop();
    // Runs the stop operation of that name ("succeed", "fail", "warn", "info",
    // "stop"); any other name stops without a mark.
    void stop_by_name(std::string_view kind);
    // A question on the same terminal: pause() stops the animation and clears
    // the line (off a terminal it ends the line the text began, when
    // `end_line`); resume() draws it again and goes on. A spinner started
    // while paused shows only at resume(). Both may be repeated.
    void pause(bool end_line = false);
    void resume();
    // What a stop under a question would have written, for after the answer.
    std::string take_deferred();

    bool enabled() const { return enabled_; }
    bool running() const { return running_; }
    static constexpr int kFrameMs = 130;

private:
    void animate();
    void halt();  // ends the animation thread; the line is left as drawn
    void draw_locked(size_t frame);
    void write_locked(const std::string& out);

    FILE* stream_;
    std::string text_;
    bool enabled_;
    bool running_ = false;
    bool started_ = false;
    bool paused_ = false;
    bool line_ended_ = false;  // off a terminal: pause() ended the text's line
    std::string deferred_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_requested_ = false;
    std::thread thread_;
};

}  // namespace vxdiag
