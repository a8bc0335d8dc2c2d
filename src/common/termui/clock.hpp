#pragma once
// The steady clock under every timer of the loop; tests put a fake one in
// its place and move time by hand.
#include <chrono>

namespace vxdiag::termui {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

inline Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // True when time only moves by hand: the loop never sleeps for it.
    virtual bool manual() const { return false; }
};

class SteadyClock : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

class FakeClock : public Clock {
public:
    TimePoint now() const override { return now_; }
    bool manual() const override { return true; }
    void set(TimePoint t) { now_ = t; }
    void advance(Duration d) { now_ += d; }

private:
    TimePoint now_{std::chrono::hours(1)};
};

}  // namespace vxdiag::termui
