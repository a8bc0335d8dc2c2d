/*
 * Implements the test executor's job queue and the Pilot's driving methods: each input method
 * hands an event or bytes to the attached app and then calls settle(), which turns the app's loop
 * until nothing is ready at the fake clock's time. advance() moves that clock from timer to timer,
 * and release_threads() runs queued executor jobs before settling.
 */
#include "termui/pilot.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vxdiag::termui::testing {

void ManualExecutor::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
}

size_t ManualExecutor::pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return jobs_.size();
}

size_t ManualExecutor::release_newest_first() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Swapping takes every queued job under the lock, so the jobs run without it and any job
        // they submit lands in the emptied queue for a later release.
        batch.swap(jobs_);
    }
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) (*it)();
    return batch.size();
}

size_t ManualExecutor::release(size_t max) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Only jobs queued before this point are taken; jobs that the running batch submits wait
        // for the next call.
        while (!jobs_.empty() && batch.size() < max) {
            batch.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        }
    }
    for (auto& job : batch) job();
    return batch.size();
}

Pilot::Pilot(int width, int height, ColorDepth depth) : terminal_({width, height}, depth) {}

Pilot::~Pilot() {
    // An expired token means the app was already destroyed, so stop() is called only on a live
    // app.
    if (app_ && !app_life_.expired()) app_->stop();
}

AppOptions Pilot::options(AppOptions base) {
    base.clock = &clock_;
    base.executor = &executor_;
    return base;
}

void Pilot::attach(App& app) {
    // The app's loop clock must be this pilot's fake clock, which options() installs.
    if (&app.loop().clock() != &clock_) throw std::logic_error("the app was not made with Pilot::options()");
    app_ = &app;
    app_life_ = app.life_token();
    app.start(terminal_);
    settle();
}

void Pilot::settle() {
    // Capped at 10000 turns, so a loop that never goes idle returns here instead of hanging the
    // test.
    for (int i = 0; i < 10000; ++i) {
        app_->loop().run_once(0.0);
        auto next = app_->loop().next_timer();
        if (app_->loop().idle() && !(next && *next <= clock_.now())) return;
    }
}

void Pilot::press(std::initializer_list<std::string_view> keys) {
    for (auto k : keys) {
        app_->dispatch(key_from_name(k));
        settle();
    }
}

void Pilot::type(std::string_view text) {
    std::string bytes(text);
    // A typed line break reaches the app as Enter's carriage return.
    for (char& c : bytes)
        if (c == '\n') c = '\r';
    feed(bytes);
}

void Pilot::feed(std::string_view bytes) {
    app_->feed(bytes);
    settle();
}

void Pilot::paste(std::string_view text) {
    app_->dispatch(Paste{std::string(text)});
    settle();
}

void Pilot::mouse(const Mouse& m) {
    app_->dispatch(m);
    settle();
}

void Pilot::click(int x, int y, int button) {
    mouse(Mouse{Mouse::Action::Press, button, x, y, 0});
    mouse(Mouse{Mouse::Action::Release, button, x, y, 0});
}

void Pilot::hover(int x, int y) { mouse(Mouse{Mouse::Action::Move, 0, x, y, 0}); }

void Pilot::wheel(int x, int y, int steps) {
    // Zero steps send nothing; steps = -3 sends three WheelUp events.
    for (int i = 0; i < std::abs(steps); ++i)
        mouse(Mouse{steps < 0 ? Mouse::Action::WheelUp : Mouse::Action::WheelDown, 0, x, y, 0});
}

void Pilot::focus(bool gained) {
    app_->dispatch(Focus{gained});
    settle();
}

void Pilot::resize(int width, int height) {
    terminal_.set_size({width, height});
    app_->dispatch(Resize{width, height});
    settle();
}

void Pilot::advance(double secs) {
    // Example: now 0, timers at 1 and 2.5, advance(2): the clock stops at 1 and settles; 2.5 is
    // past the target, so the clock is set to 2.
    const TimePoint target = clock_.now() + seconds(secs);
    settle();
    for (;;) {
        auto next = app_->loop().next_timer();
        if (!next || *next > target) break;
        // A timer already due at the current time never moves the clock backwards.
        if (*next > clock_.now()) clock_.set(*next);
        settle();
    }
    clock_.set(target);
    settle();
}

size_t Pilot::release_threads(size_t max) {
    size_t n = executor_.release(max);
    settle();
    return n;
}

bool Pilot::run_until(const std::function<bool()>& done, double max_seconds) {
    auto deadline = std::chrono::steady_clock::now() + seconds(max_seconds);
    settle();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Waits up to 10 ms of real time, so work finished on other threads can arrive.
        app_->loop().run_once(0.01);
        settle();
    }
    return true;
}

Snapshot Pilot::snapshot() const { return Snapshot{app_->screen(), terminal_.title()}; }

}  // namespace vxdiag::termui::testing
