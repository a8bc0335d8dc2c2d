#pragma once
// Paired comparisons inside the benchmark programs, printed as the scripts'
// `paired` (bench/lib/common.sh) prints them: the two sides run alternately
// (A then B, then B then A, ...), so both see the same machine load, and the
// figure is the median of the per-pair ratios A/B with their min and max.
// Every comparison runs at least `pairs(…)` pairs, and its figure also goes
// to bench/run's summary table as the scripts' figures do.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace vxbench {

// The pairs to run when `asked` are wanted: at least 15 (fewer give a median
// that one noisy pair moves); VXDIAG_BENCH_MIN_PAIRS lowers the floor for a
// quick look.
inline int pairs(int asked) {
    int floor = 15;
    if (const char* v = std::getenv("VXDIAG_BENCH_MIN_PAIRS"); v && *v) floor = std::max(1, std::atoi(v));
    return std::max(asked, floor);
}

// Appends one line to the file VXDIAG_BENCH_RESULTS names, in the format of
// bench/lib/common.sh's _paired_record (tab-separated; tabs and line breaks
// in the texts become spaces). `fields` follow the label.
inline void record(const std::string& label, const std::vector<std::string>& fields) {
    const char* path = std::getenv("VXDIAG_BENCH_RESULTS");
    if (!path || !*path) return;
    auto clean = [](std::string s) {
        for (char& c : s)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        return s;
    };
    const char* script = std::getenv("VXDIAG_BENCH_SCRIPT");
    std::string out = "vxbench1\t" + clean(script && *script ? script : "bench") + "\t" + clean(label);
    for (const auto& f : fields) out += "\t" + clean(f);
    out += "\n";
    if (FILE* f = std::fopen(path, "a")) {
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    }
}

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
    void print(const std::string& label) const {
        std::printf("%s\n", line(label).c_str());
        std::fflush(stdout);
        if (a_.empty()) {
            record(label, {"failed", "no pairs"});
            return;
        }
        std::vector<double> r;
        for (size_t i = 0; i < a_.size(); ++i) r.push_back(b_[i] > 0 ? a_[i] / b_[i] : 0);
        auto num = [](double v) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.6f", v);
            return std::string(buf);
        };
        record(label, {"ok", std::to_string(a_.size()), num(median(r)), num(*std::min_element(r.begin(), r.end())),
                       num(*std::max_element(r.begin(), r.end())), num(median(a_)), num(median(b_)), "-", "-"});
    }
    // A comparison that has no figure (a side did not do its work): says why,
    // on the output and in the summary table.
    static void refuse(const std::string& label, const std::string& why) {
        std::printf("%s: no ratio: %s\n", label.c_str(), why.c_str());
        std::fflush(stdout);
        record(label, {"failed", why});
    }

private:
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::vector<double> a_, b_;
};

}  // namespace vxbench
