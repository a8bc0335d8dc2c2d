#pragma once
// Paired comparisons inside the benchmark programs, printed as the scripts'
// `paired` (bench/lib/common.sh) prints them: the two sides run alternately
// (A then B, then B then A, ...), so both see the same machine load, and the
// figure is the median of the per-pair ratios A/B with their min and max.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vxbench {

inline double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class PairedRatio {
public:
    // Runs one pair: `a` and `b` in the order the pair's number gives.
    void run(const std::function<void()>& a, const std::function<void()>& b) {
        double ta = 0, tb = 0;
        if (a_.size() % 2 == 0) {
            ta = seconds_of(a);
            tb = seconds_of(b);
        } else {
            tb = seconds_of(b);
            ta = seconds_of(a);
        }
        add(ta, tb);
    }
    // A pair measured by the caller (costs in seconds).
    void add(double a, double b) {
        a_.push_back(a);
        b_.push_back(b);
    }
    size_t pairs() const { return a_.size(); }
    double median_ratio() const {
        std::vector<double> r;
        for (size_t i = 0; i < a_.size(); ++i) r.push_back(b_[i] > 0 ? a_[i] / b_[i] : 0);
        return median(r);
    }
    // "<label> ratio 1.23x (min 1.01, max 1.50 over 9 pairs)  A 0.0123 s  B 0.0100 s"
    std::string line(const std::string& label) const {
        if (a_.empty()) return label + ": no pairs";
        std::vector<double> r;
        for (size_t i = 0; i < a_.size(); ++i) r.push_back(b_[i] > 0 ? a_[i] / b_[i] : 0);
        char buf[512];
        std::snprintf(buf, sizeof buf, "%-44s ratio %6.2fx (min %.2f, max %.2f over %zu pairs)  A %.4f s  B %.4f s",
                      label.c_str(), median(r), *std::min_element(r.begin(), r.end()),
                      *std::max_element(r.begin(), r.end()), a_.size(), median(a_), median(b_));
        return buf;
    }
    void print(const std::string& label) const { std::printf("%s\n", line(label).c_str()); std::fflush(stdout); }

private:
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::vector<double> a_, b_;
};

}  // namespace vxbench
