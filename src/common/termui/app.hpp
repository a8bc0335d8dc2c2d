#pragma once
// The application frame that a program on this toolkit runs in: a loop, a
// screen drawn at the end of each turn, events from the terminal (or from a
// test's pilot), exit with a result. The minimal application shows styled
// lines and hands keys to a handler; richer applications override draw()
// and on_event().
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/termui/event_loop.hpp"
#include "common/termui/input.hpp"
#include "common/termui/renderer.hpp"
#include "common/termui/screen.hpp"
#include "common/termui/worker.hpp"

namespace vxdiag::termui {

// Where frames go and what size they are: the process's terminal, or the
// virtual terminal of a test.
class Driver {
public:
    virtual ~Driver() = default;
    virtual Size size() const = 0;
    virtual ColorDepth color_depth() const = 0;
    virtual void write(std::string_view bytes) = 0;
    virtual void set_title(std::string_view title) = 0;
    virtual void suspend() = 0;
    virtual void resume() = 0;
};

struct AppOptions {
    Clock* clock = nullptr;        // the steady clock when absent
    Executor* executor = nullptr;  // a pool of the loop's own when absent
    std::string title;
    bool mouse = true;
    // How long a lone ESC waits for the rest of a sequence.
    double escape_delay = 0.05;
};

class App {
public:
    explicit App(AppOptions options = {});
    virtual ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    EventLoop& loop() { return loop_; }
    Size size() const { return screen_.size(); }
    // The frame drawn last.
    const Screen& screen() const { return screen_; }

    // The minimal application's content and key handler.
    void set_lines(std::vector<Line> lines);
    void set_key_handler(std::function<void(const Key&)> handler) { key_handler_ = std::move(handler); }

    // Draws again at the end of this turn.
    void refresh() { loop_.request_render(); }
    void set_title(std::string title);
    Worker run_worker(Task<void> task, const std::string& group = "default", bool exclusive = false) {
        return termui::run_worker(loop_, std::move(task), group, exclusive);
    }

    // Ends the run: `result` for the caller, `return_code` for the process,
    // `message` printed on standard error once the terminal is back.
    void exit(std::any result = {}, int return_code = 0, std::string message = {});
    bool exiting() const { return exiting_; }
    const std::any& result() const { return result_; }
    int return_code() const { return return_code_; }
    const std::string& exit_message() const { return message_; }

    // Runs on the process's terminal (standard input and output) until
    // exit(); returns the return code. Throws TerminalError, with the
    // terminal untouched, when either is no terminal.
    int run();
    // Hands the terminal to `child` (an editor, a pager) and takes it back.
    void suspend(const std::function<void()>& child);

    // For drivers and harnesses: attaches to a driver (the first frame is
    // requested), feeds it events, detaches (workers cancelled).
    void start(Driver& driver);
    void dispatch(const Event& event);
    void feed(std::string_view bytes);
    void stop();

protected:
    // Called once attached, before the first frame.
    virtual void on_mount() {}
    virtual void on_event(const Event& event);
    virtual void on_key(const Key& key);
    virtual void draw(Screen& screen);
    // SIGTERM, SIGINT and SIGHUP: exit with 128 + the signal number. Also
    // called with SIGHUP when the terminal hangs up.
    virtual void on_signal(int signo);

private:
    void render();

    AppOptions options_;
    EventLoop loop_;
    Driver* driver_ = nullptr;
    Screen screen_;
    Renderer renderer_;
    InputDecoder decoder_;
    std::optional<TimerId> escape_timer_;
    std::vector<Line> lines_;
    std::function<void(const Key&)> key_handler_;
    std::string title_;
    std::string out_;
    bool exiting_ = false;
    std::any result_;
    int return_code_ = 0;
    std::string message_;
};

}  // namespace vxdiag::termui
