// The transcript's record store: `bulk_load` of 100,000 records (a long
// resumed conversation) and the memory those records take, per record,
// against the size of the same messages as JSON on disk (target: within
// 3x). The JSON is measured in two forms: every one of the record's 18
// fields (absent ones as null), and only the fields that are set.
// Resuming such a thread also mounts the window: each visible record's
// widget (`to_widget`, replies given their text) mounted in a headless
// application and the first frame drawn. The mounting is timed against the
// same for a thread of only 50 records, alternately, and the median of the
// paired ratios reported (target: about 1, the archive costs nothing on
// screen); the whole resume (load and mount) is reported beside it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/paired.hpp"
#include "common/termui/app.hpp"
#include "common/termui/scroll_view.hpp"
#include "common/value.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/message_store.hpp"
#include "handler/agent/tui/widgets/messages.hpp"

using namespace vxdiag;
using namespace vxdiag::agent::transcript;

namespace {

constexpr size_t kRecords = 100000;

// A conversation of the usual mix: per ten entries three prompts, three
// replies, three tool calls and one note or diff.
std::vector<MessageData> conversation(size_t n) {
    const std::string prompt = "why is tenant 1004 slow since the upgrade? check the plan cache and the merge";
    std::string reply = "## Findings\n\nThe plan cache of tenant `1004` was flushed at 10:02; since then ";
    while (reply.size() < 500) reply += "the hit ratio stays low and hard parses dominate, see `gv$plan_cache_stat`. ";
    std::string output = "HIT_RATIO | HARD_PARSE\n";
    while (output.size() < 200) output += "0.42      | 1830\n";
    const std::string diff = "--- a/config.yml\n+++ b/config.yml\n@@ -1,3 +1,3 @@\n-db_port: 2881\n+db_port: 2883\n";
    std::vector<MessageData> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        switch (i % 10) {
            case 0: case 3: case 6:
                out.emplace_back(MessageFields{.type = MessageType::User, .content = prompt});
                break;
            case 1: case 4: case 7:
                out.emplace_back(MessageFields{.type = MessageType::Assistant, .content = reply});
                break;
            case 2: case 5: case 8:
                out.emplace_back(MessageFields{.type = MessageType::Tool,
                                               .content = "",
                                               .tool_name = "db_query",
                                               .tool_args = Value{{"sql", "select * from gv$plan_cache_stat where tenant_id = 1004"}},
                                               .tool_status = ToolStatus::Success,
                                               .tool_output = output});
                break;
            default:
                if (i % 20 == 9)
                    out.emplace_back(MessageFields{.type = MessageType::Diff, .content = diff, .diff_file_path = "config.yml"});
                else
                    out.emplace_back(MessageFields{.type = MessageType::App, .content = "Switched to cluster prod-east."});
        }
    }
    return out;
}

template <typename T>
Value opt(const std::optional<T>& v) {
    return v ? Value(*v) : Value(nullptr);
}

// The record as one JSON object: all 18 fields, or only those set.
Value to_json(const MessageData& m, bool all_fields) {
    Value v = Value::object();
    auto put = [&](const char* key, Value value, bool set) {
        if (all_fields || set) v[key] = std::move(value);
    };
    put("type", std::string(message_type_value(m.type)), true);
    put("content", m.content, true);
    put("id", m.id, true);
    put("timestamp", m.timestamp, true);
    put("tool_name", opt(m.tool_name), m.tool_name.has_value());
    put("tool_args", m.tool_args ? *m.tool_args : Value(nullptr), m.tool_args.has_value());
    put("tool_status", m.tool_status ? Value(std::string(tool_status_value(*m.tool_status))) : Value(nullptr),
        m.tool_status.has_value());
    put("tool_output", opt(m.tool_output), m.tool_output.has_value());
    put("tool_expanded", m.tool_expanded, m.tool_expanded);
    put("diff_file_path", opt(m.diff_file_path), m.diff_file_path.has_value());
    put("skill_name", opt(m.skill_name), m.skill_name.has_value());
    put("skill_description", opt(m.skill_description), m.skill_description.has_value());
    put("skill_source", opt(m.skill_source), m.skill_source.has_value());
    put("skill_args", opt(m.skill_args), m.skill_args.has_value());
    put("skill_body", opt(m.skill_body), m.skill_body.has_value());
    put("skill_expanded", m.skill_expanded, m.skill_expanded);
    put("is_streaming", m.is_streaming, m.is_streaming);
    put("height_hint", opt(m.height_hint), m.height_hint.has_value());
    return v;
}

// Bytes of the records as a JSON Lines file on disk.
size_t json_size(const std::vector<MessageData>& records, bool all_fields) {
    std::string path = "/tmp/vxdiag-message-store-bench-XXXXXX";
    int fd = ::mkstemp(path.data());
    FILE* f = ::fdopen(fd, "w");
    for (const auto& m : records) {
        std::string line = json_dumps(to_json(m, all_fields)) + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    struct stat st {};
    ::stat(path.c_str(), &st);
    ::unlink(path.c_str());
    return static_cast<size_t>(st.st_size);
}

size_t heap_in_use() { return ::mallinfo2().uordblks; }

void BM_BulkLoad100k(benchmark::State& state) {
    const std::vector<MessageData> prepared = conversation(kRecords);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<MessageData> batch = prepared;
        auto store = std::make_unique<MessageStore>();
        state.ResumeTiming();
        auto loaded = store->bulk_load(std::move(batch));
        benchmark::DoNotOptimize(loaded);
        state.PauseTiming();
        if (loaded.second.size() != MessageStore::WINDOW_SIZE) state.SkipWithError("wrong window");
        loaded = {};
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kRecords));
}
BENCHMARK(BM_BulkLoad100k)->Unit(benchmark::kMillisecond);

// Heap taken by a store of 100,000 records against their JSON on disk.
void BM_MemoryPerRecord(benchmark::State& state) {
    const size_t json_all = json_size(conversation(kRecords), true);
    const size_t json_set = json_size(conversation(kRecords), false);
    for (auto _ : state) {
        ::malloc_trim(0);
        const size_t before = heap_in_use();
        MessageStore store;
        store.bulk_load(conversation(kRecords));  // the batch itself is gone once loaded
        const size_t after = heap_in_use();
        const double per_record = double(after - before) / kRecords;
        state.counters["heap_B_per_record"] = per_record;
        state.counters["json_all_fields_B_per_record"] = double(json_all) / kRecords;
        state.counters["json_set_fields_B_per_record"] = double(json_set) / kRecords;
        state.counters["ratio_to_json_all_fields"] = per_record / (double(json_all) / kRecords);
        state.counters["ratio_to_json_set_fields"] = per_record / (double(json_set) / kRecords);
        state.counters["sizeof_record_B"] = double(sizeof(MessageData));
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(BM_MemoryPerRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

class NullTerminal : public termui::Driver {
public:
    termui::Size size() const override { return {100, 40}; }
    termui::ColorDepth color_depth() const override { return termui::ColorDepth::TrueColor; }
    void write(std::string_view bytes) override { written += bytes.size(); }
    void set_title(std::string_view) override {}
    void suspend() override {}
    void resume() override {}
    size_t written = 0;
};

class InlineExecutor : public termui::Executor {
public:
    void submit(std::function<void()> job) override { job(); }
};

struct ResumeTimes {
    double load = 0, mount = 0;
};

// A resumed thread: the store loaded, the window's widgets mounted into the
// transcript column and the first frame drawn.
ResumeTimes resume(const std::vector<MessageData>& prepared) {
    termui::FakeClock clock;
    InlineExecutor executor;
    NullTerminal terminal;
    agent::ThemedApp app(termui::AppOptions{&clock, &executor});
    auto* chat = app.mount(std::make_unique<termui::ScrollView>(termui::Widget::Props{.id = "chat"}));
    auto* messages = chat->mount(std::make_unique<termui::Stream>(termui::Widget::Props{.id = "messages"}));
    chat->anchor();
    app.start(terminal);
    app.loop().run_once(0.0);
    std::vector<MessageData> batch = prepared;
    MessageStore store;

    const auto t0 = std::chrono::steady_clock::now();
    auto [archived, visible] = store.bulk_load(std::move(batch));
    const auto t1 = std::chrono::steady_clock::now();
    for (MessageData* record : visible) {
        auto* w = messages->mount(record->to_widget());
        if (auto* reply = dynamic_cast<agent::AssistantMessage*>(w)) reply->set_content(record->content);
    }
    app.loop().run_once(0.0);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(archived);
    app.stop();
    return {std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count()};
}

void BM_ResumeAndMountWindow100kAgainst50(benchmark::State& state) {
    const std::vector<MessageData> large = conversation(kRecords);
    const std::vector<MessageData> small = conversation(MessageStore::WINDOW_SIZE);
    // The pair's order alternates: PairedRatio::add takes the times measured
    // here, where each side's mounting is timed within its own resume.
    vxbench::PairedRatio mount, total;
    for (auto _ : state) {
        ResumeTimes a, b;
        if (mount.pairs() % 2 == 0) {
            a = resume(large);
            b = resume(small);
        } else {
            b = resume(small);
            a = resume(large);
        }
        mount.add(a.mount, b.mount);
        total.add(a.load + a.mount, b.load + b.mount);
    }
    state.counters["mount_ratio_100k_to_50"] = mount.median_ratio();
    mount.print("mount the window: 100,000 records / 50");
    total.print("resume (load + mount): 100,000 records / 50");
}
BENCHMARK(BM_ResumeAndMountWindow100kAgainst50)->Iterations(vxbench::pairs(15))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
