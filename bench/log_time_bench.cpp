// Log-line time extraction. With VXDIAG_LOG_FILE set, one pass over that
// file (bench/log_time_extraction.sh compares it with grep); otherwise over
// lines generated in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tool/time_utils.hpp"

using namespace vxdiag;

namespace {
// Builds `n` synthetic lines in two shapes. Nine in ten use the bracketed form with six-digit
// microseconds. Every tenth line (i % 10 == 9) uses the comma form with three-digit milliseconds.
// For i = 9 that gives "2024-05-01 13:00:09,009 INFO migration task 9 finished".
std::vector<std::string> make_lines(size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    char buf[256];
    for (size_t i = 0; i < n; ++i) {
        int us = static_cast<int>(i % 1000000);
        if (i % 10 == 9)
            snprintf(buf, sizeof buf, "2024-05-01 13:%02zu:%02zu,%03d INFO migration task %zu finished", i / 60 % 60,
                     i % 60, us % 1000, i);
        else
            snprintf(buf, sizeof buf,
                     "[2024-05-01 13:%02zu:%02zu.%06d] INFO  [SQL.RESV] handle_request (vx_req.cpp:%zu) "
                     "[%zu][Y0-00000000000000%zu-0-0] [lt=12] req done(ret=0)",
                     i / 60 % 60, i % 60, us, i % 900, i % 64, i);
        out.emplace_back(buf);
    }
    return out;
}

void BM_LogLineTimesInMemory(benchmark::State& state) {
    // The lines are static, so the 200,000 of them are generated once and shared across benchmark
    // runs.
    static const auto lines = make_lines(200000);
    size_t found = 0, bytes = 0;
    for (auto _ : state) {
        for (const auto& l : lines) {
            found += !TimeUtils::extract_time_from_log_file_text(l).empty();
            // The +1 counts the newline each line would have in a file, so the byte rate matches
            // the file pass.
            bytes += l.size() + 1;
        }
    }
    benchmark::DoNotOptimize(found);
    // Items are lines extracted across all iterations.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LogLineTimesInMemory)->Unit(benchmark::kMillisecond);

void BM_LogLineTimesFile(benchmark::State& state) {
    const char* path = getenv("VXDIAG_LOG_FILE");
    if (!path) {
        state.SkipWithError("VXDIAG_LOG_FILE not set");
        return;
    }
    size_t lines = 0, found = 0, bytes = 0;
    for (auto _ : state) {
        FILE* f = fopen(path, "rb");
        if (!f) {
            state.SkipWithError("cannot open VXDIAG_LOG_FILE");
            return;
        }
        // The 1 MiB read buffer and the carry are set up afresh for each pass over the file.
        std::vector<char> buf(1 << 20);
        std::string carry;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
            bytes += n;
            size_t start = 0;
            for (;;) {
                // Finds the next newline among the `n` bytes just read, starting after the
                // previous line.
                const char* nl = static_cast<const char*>(memchr(buf.data() + start, '\n', n - start));
                if (!nl) break;
                size_t end = nl - buf.data();
                std::string_view line;
                // A line split across two reads: its head sits in `carry` from the previous read,
                // so the rest is appended and the joined text is used.
                if (!carry.empty()) {
                    carry.append(buf.data() + start, end - start);
                    line = carry;
                } else {
                    line = std::string_view(buf.data() + start, end - start);
                }
                found += !TimeUtils::extract_time_from_log_file_text(line).empty();
                ++lines;
                carry.clear();
                start = end + 1;
            }
            // Bytes after the last newline are kept in `carry` to begin the first line of the next
            // read.
            carry.append(buf.data() + start, n - start);
        }
        fclose(f);
    }
    benchmark::DoNotOptimize(found);
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["with_time"] = static_cast<double>(found);
    state.SetItemsProcessed(static_cast<int64_t>(lines));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// A single iteration, so the `lines` and `with_time` counters describe one pass over the file.
BENCHMARK(BM_LogLineTimesFile)->Unit(benchmark::kMillisecond)->Iterations(1);
}  // namespace

BENCHMARK_MAIN();
