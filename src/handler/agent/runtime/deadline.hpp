#pragma once
// One time limit for a whole job (a tool call, a loading phase) that every
// wait inside it takes its own limit from, so a job of many requests ends
// on time however its time is spread over them.
#include <algorithm>
#include <chrono>

namespace vxdiag::agent {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(std::chrono::milliseconds limit) : at_(Clock::now() + limit) {}

    bool passed() const { return Clock::now() >= at_; }
    // Milliseconds left, never below 0.
    long left_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
        return static_cast<long>(std::max<long long>(left, 0));
    }
    // A step's own limit cut to what is left, at least 1 ms (0 means "no
    // limit" to the HTTP client).
    long step_ms(long own_ms) const { return std::max(1L, std::min(own_ms, left_ms())); }
    Clock::time_point at() const { return at_; }

private:
    Clock::time_point at_;
};

}  // namespace vxdiag::agent
