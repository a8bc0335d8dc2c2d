// The span tree: rendering 10,000 and 100,000 spans in trees at most 10
// levels deep (the time per span should stay flat), and parsing trace-log
// files with 1 and 4 threads as the analysis does. Then building a chain
// 20,000 and 200,000 spans deep (each span the child of the one before),
// logged parents first and children first, against the same spans in a tree
// at most 10 levels deep: the ratio should stay flat from one size to the
// next. Figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "handler/analyzer/analyze_flt_trace_handler.hpp"
#include "handler/analyzer/log_parser/tree.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
using namespace vxdiag::analyzer;
namespace fs = std::filesystem;

namespace {

const std::string ID = "0005d1a2-3b4c-5d6e-7f80-91a2b3c4d5e6";
const std::string ROOT = "00000000-0000-0000-0000-000000000000";

// One span id logged `count` times, each time with other tags (a new item
// in its tags array, a new key in its logs map), as a server in a retry loop
// logs it; with `distinct_ids` the same records each under an id of its own.
std::vector<SpanRecord> repeated_span(int count, bool distinct_ids) {
    std::vector<SpanRecord> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Value d = {{"trace_id", ID},
                   {"name", "retry"},
                   {"id", distinct_ids ? "r" + std::to_string(i) : std::string("r")},
                   {"start_ts", 1714528800000000LL + i},
                   {"end_ts", 1714528800000100LL + i},
                   {"parent_id", ROOT},
                   {"tags", Value::array({{{"sql_id", "AB" + std::to_string(i)}, {"attempt", i}}})},
                   {"logs", {{"k" + std::to_string(i), "v" + std::to_string(i)}}}};
        out.push_back(SpanRecord::from_span("10.0.0.1", "VXSERVER ", d));
    }
    return out;
}

// Span i hangs below span (i - 1) / 8, cut to 10 levels: the span objects as logged.
std::vector<Value> span_objects(int count) {
    std::vector<Value> out;
    std::vector<int> depth(count, 0);
    for (int i = 0; i < count; ++i) {
        int parent = i == 0 ? -1 : (i - 1) / 8;
        while (parent >= 0 && depth[parent] >= 9) parent = parent == 0 ? 0 : (parent - 1) / 8;
        depth[i] = parent < 0 ? 0 : depth[parent] + 1;
        Value d = {{"trace_id", ID},
                   {"name", "span_" + std::to_string(i % 50)},
                   {"id", "s" + std::to_string(i)},
                   {"start_ts", 1714528800000000LL + i},
                   {"end_ts", 1714528800000000LL + i + 100 + i % 7},
                   {"parent_id", parent < 0 ? ROOT : "s" + std::to_string(parent)},
                   {"tags", Value::array({{{"sql_id", "AB" + std::to_string(i % 13)}}})}};
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<SpanRecord> spans(int count) {
    std::vector<SpanRecord> out;
    auto objects = span_objects(count);
    for (size_t i = 0; i < objects.size(); ++i)
        out.push_back(SpanRecord::from_span("10.0.0." + std::to_string(i % 5), "VXSERVER ", objects[i]));
    return out;
}

void BM_Render(benchmark::State& state) {
    auto records = spans(static_cast<int>(state.range(0)));
    Tree tree;
    tree.build(records);
    size_t bytes = 0;
    for (auto _ : state) {
        tree.traverse(-1, 5, [&](std::string_view s) { bytes += s.size(); });
    }
    state.counters["us_per_span"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_Render)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& trace_files() {
    static const std::vector<std::string> files = [] {
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-bench-flt-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        static std::string dir = tmpl;
        std::atexit([] { fs::remove_all(dir); });
        std::vector<std::string> out;
        auto records = span_objects(200000);
        for (int f = 0; f < 8; ++f) {
            std::string path = dir + "/trace.log." + std::to_string(f);
            std::ofstream o(path);
            for (size_t i = f; i < records.size(); i += 8)
                o << "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 " << records[i].dump() << "\n";  // compact, as the server logs it
            out.push_back(path);
        }
        return out;
    }();
    return files;
}

void BM_Parse(benchmark::State& state) {
    const auto& files = trace_files();
    int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::atomic<size_t> next{0}, total{0};
        auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();)
                total += AnalyzeFltTraceHandler::parse_log_file(files[i], ID, "127.0.0.1", "VXSERVER").spans.size();
        };
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
        benchmark::DoNotOptimize(total.load());
    }
}
BENCHMARK(BM_Parse)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same records as span_objects(count), each the child of the one before.
std::vector<SpanRecord> chain_of(std::vector<SpanRecord> records) {
    for (size_t i = 1; i < records.size(); ++i) records[i].parent_id = records[i - 1].id;
    return records;
}

void BM_DeepChainBuild(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const bool parents_first = state.range(1) != 0;
    std::vector<SpanRecord> shallow = spans(depth);
    std::vector<SpanRecord> deep = chain_of(shallow);
    if (!parents_first) {
        std::reverse(shallow.begin(), shallow.end());
        std::reverse(deep.begin(), deep.end());
    }
    vxbench::PairedRatio paired;
    auto build = [](const std::vector<SpanRecord>& records) {
        return [&records] {
            Tree tree;
            tree.build(records);
            benchmark::DoNotOptimize(tree.size());
        };
    };
    for (auto _ : state) paired.run(build(deep), build(shallow));
    state.counters["ratio_to_shallow"] = paired.median_ratio();
    paired.print(fmt::format("span tree {} deep, {}: chain / shallow", depth,
                             parents_first ? "parents first" : "children first"));
}
BENCHMARK(BM_DeepChainBuild)
    ->Args({20000, 1})
    ->Args({200000, 1})
    ->Args({20000, 0})
    ->Args({200000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vxbench::pairs(15));

// Building and rendering one span id logged 5,000 and 50,000 times with
// other tags each time, against the same records under distinct ids, run
// alternately: the ratio should stay flat from one size to the next (the
// merge costs each record its own size); the bytes the tree keeps are shown
// per record.
void BM_RepeatedSpan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<SpanRecord> repeated = repeated_span(count, false);
    const std::vector<SpanRecord> distinct = repeated_span(count, true);
    size_t kept = 0;
    auto run = [&](const std::vector<SpanRecord>& records, bool measure) {
        return [&records, &kept, measure] {
            Tree tree;
            tree.build(records);
            size_t bytes = 0;
            tree.traverse(-1, 5, [&](std::string_view s) { bytes += s.size(); });
            if (measure) kept = tree.kept_bytes();
            benchmark::DoNotOptimize(bytes);
        };
    };
    vxbench::PairedRatio paired;
    for (auto _ : state) paired.run(run(repeated, true), run(distinct, false));
    state.counters["ratio_to_distinct_ids"] = paired.median_ratio();
    state.counters["kept_bytes_per_record"] = static_cast<double>(kept) / count;
    paired.print(fmt::format("span tree, one id logged {} times / {} distinct ids", count, count));
}
BENCHMARK(BM_RepeatedSpan)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

}  // namespace

BENCHMARK_MAIN();
