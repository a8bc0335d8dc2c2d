#pragma once
// One deadline for a whole job (a run, a login, a loading phase), beside the
// limits of each request inside it: every wait of the job asks the deadline
// how long it may still wait, so a job made of many requests that each make
// a little progress still ends on time. A default-made deadline never
// expires.
//
//   Deadline login(std::chrono::seconds(120), "login to 10.0.0.1");
//   while (!done) { poll(fd, login.wait_ms(20)); if (login.expired()) throw ...(login.message()); }
#include <algorithm>
#include <chrono>
#include <string>

namespace vxdiag {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline() = default;
    explicit Deadline(std::chrono::milliseconds total, std::string what = "the job")
        : limited_(true), total_(total), end_(Clock::now() + total), what_(std::move(what)) {}

    bool limited() const { return limited_; }
    bool expired() const { return limited_ && Clock::now() >= end_; }
    // Time left, never negative; a large figure when there is no limit.
    std::chrono::milliseconds remaining() const {
        if (!limited_) return std::chrono::hours(24 * 365);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }
    // A slice of a wait: at most `cap_ms`, at most what is left.
    int wait_ms(int cap_ms) const {
        return static_cast<int>(std::min<long long>(cap_ms, remaining().count()));
    }
    // Milliseconds left, never below 0.
    long left_ms() const { return static_cast<long>(remaining().count()); }
    // A step's own limit cut to what is left, at least 1 ms (0 means "no
    // limit" to the HTTP client).
    long step_ms(long own_ms) const { return std::max(1L, std::min(own_ms, left_ms())); }
    bool passed() const { return expired(); }
    std::chrono::milliseconds total() const { return total_; }
    const std::string& what() const { return what_; }
    // "<what> did not end within <n> s".
    std::string message() const {
        return what_ + " did not end within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(total_).count()) + " s";
    }

private:
    bool limited_ = false;
    std::chrono::milliseconds total_{0};
    Clock::time_point end_{};
    std::string what_;
};

}  // namespace vxdiag
