#pragma once
// Headless harness of the terminal UI toolkit: an application runs against a
// virtual W x H terminal on a fake clock, with an executor whose jobs wait
// until the test releases them; a Pilot presses keys, types, pastes, moves
// the mouse, resizes, advances time and reads the screen back cell by cell.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/termui/app.hpp"

namespace vxdiag::termui::testing {

// Jobs wait until release(), which runs them on the calling thread in order.
class ManualExecutor : public Executor {
public:
    void submit(std::function<void()> job) override;
    size_t pending() const;
    // Runs up to `max` queued jobs (jobs they submit wait for the next call);
    // returns how many ran.
    size_t release(size_t max = static_cast<size_t>(-1));
    // Runs the queued jobs newest first, as threads of a pool may happen to
    // finish them; returns how many ran.
    size_t release_newest_first();

private:
    mutable std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
};

// The terminal a headless application draws on: records what it was sent.
class VirtualTerminal : public Driver {
public:
    VirtualTerminal(Size size, ColorDepth depth) : size_(size), depth_(depth) {}
    Size size() const override { return size_; }
    ColorDepth color_depth() const override { return depth_; }
    void write(std::string_view bytes) override { output_.append(bytes); }
    void set_title(std::string_view title) override { title_ = title; }
    void suspend() override { suspended_ = true; }
    void resume() override { suspended_ = false; }
    std::string take_typed_ahead() override { return std::exchange(typed_ahead_, {}); }

    void set_size(Size s) { size_ = s; }
    // Bytes the application finds typed ahead when it starts (raw form).
    void set_typed_ahead(std::string keys) { typed_ahead_ = std::move(keys); }
    const std::string& output() const { return output_; }
    void clear_output() { output_.clear(); }
    const std::string& title() const { return title_; }
    bool suspended() const { return suspended_; }

private:
    Size size_;
    ColorDepth depth_;
    std::string output_, title_, typed_ahead_;
    bool suspended_ = false;
};

struct Snapshot {
    Screen screen;
    std::string title;
    std::string text() const { return screen.text(); }
    std::string row(int y) const { return screen.row_text(y); }
    const Cell& cell(int x, int y) const { return screen.at(x, y); }
};

class Pilot {
public:
    explicit Pilot(int width = 80, int height = 24, ColorDepth depth = ColorDepth::TrueColor);
    ~Pilot();
    Pilot(const Pilot&) = delete;
    Pilot& operator=(const Pilot&) = delete;

    // Options that put the fake clock and the manual executor under an app.
    AppOptions options(AppOptions base = {});
    // Starts `app` (made with options()) and draws its first frame.
    void attach(App& app);

    // Keys by name ("ctrl+x", "enter", "a"), one after the other.
    void press(std::initializer_list<std::string_view> keys);
    void press(std::string_view key) { press({key}); }
    // Text as the terminal would send it when typed (a line break is Enter).
    void type(std::string_view text);
    // Raw bytes through the application's decoder.
    void feed(std::string_view bytes);
    void paste(std::string_view text);
    void mouse(const Mouse& m);
    void click(int x, int y, int button = 1);
    // The pointer moved to a cell (hover).
    void hover(int x, int y);
    // Wheel steps at a cell: negative up, positive down.
    void wheel(int x, int y, int steps);
    void focus(bool gained);
    void resize(int width, int height);

    // Moves the fake clock by `seconds`, stopping at each timer on the way
    // and running the due ones in order.
    void advance(double seconds);
    // Runs the jobs given to the executor so far; returns how many ran.
    size_t release_threads(size_t max = static_cast<size_t>(-1));
    // Turns the loop (real time, without moving the fake clock) until `done`
    // holds or `max_seconds` have passed; false on the time-out.
    bool run_until(const std::function<bool()>& done, double max_seconds = 30);
    // Runs the work that is ready now, the first frame included.
    void settle();

    Snapshot snapshot() const;
    FakeClock& clock() { return clock_; }
    ManualExecutor& executor() { return executor_; }
    VirtualTerminal& terminal() { return terminal_; }

private:
    FakeClock clock_;
    ManualExecutor executor_;
    VirtualTerminal terminal_;
    App* app_ = nullptr;
    // Expires with the application: a fixture may destroy it before the pilot.
    std::weak_ptr<int> app_life_;
};

}  // namespace vxdiag::termui::testing
