// The thread browser's search on one keystroke over 1,000 threads with their
// first prompts (filtering a copy of the rows, then the widths and cell texts
// of the result, as the browser does before it rebuilds the rows), against the
// sqlite3 command running the thread store's listing query on the same
// database. Target: under 10 ms, and faster than the query.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/tool/shell_quote.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/runtime/sqlite_db.hpp"
#include "handler/agent/tui/widgets/thread_selector.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;

namespace {

// Builds the database on the first call and returns the same path afterwards. It lives in a fresh
// `mkdtemp` directory, which `main` removes.
const std::string& db_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/vx_thread_selector_bench_XXXXXX";
        std::string p = std::string(mkdtemp(tmpl)) + "/sessions.db";
        { SqliteCheckpointStore create(p); }
        SqliteDb db(p);
        // One transaction around all 3000 inserts.
        db.exec("BEGIN");
        SqliteStmt ins(db, "INSERT INTO checkpoints (thread_id, checkpoint_ns, checkpoint_id, type, checkpoint, metadata) "
                           "VALUES (?1, '', ?2, 'json', ?3, ?4)");
        const char* topics[] = {"deploy the cluster on three hosts", "slow query on the orders table",
                                "memory of tenant sys grows", "proxy logs show timeouts", "compare parameters"};
        // 1000 threads with 3 checkpoints each. The thread id embeds `t` in hex, and the
        // checkpoint id numbers the rows, e.g. t=2, c=1 gives c00000007. Within a thread the day
        // in `updated_at` rises with `c`.
        for (int t = 0; t < 1000; ++t) {
            char tid[40], cid[16], ts[40];
            std::snprintf(tid, sizeof tid, "019a%04x-5d6e-7f80-9a1b-2c3d4e5f%04x", t, t);
            for (int c = 0; c < 3; ++c) {
                std::snprintf(cid, sizeof cid, "c%08d", t * 3 + c);
                std::snprintf(ts, sizeof ts, "2026-01-%02dT%02d:%02d:00+00:00", 1 + c, t / 60 % 24, t % 60);
                Value messages = Value::array();
                // The topic cycles every five threads, so t=1, 6, 11, ... get the orders topic.
                // Every prompt names its own node number.
                messages.push_back(Value{{"type", "human"},
                                         {"content", std::string(topics[t % 5]) + " please look at node " + std::to_string(t) +
                                                         " and explain what the logs say in detail"}});
                // A 400-character reply adds bulk to each stored document.
                messages.push_back(Value{{"type", "ai"}, {"content", std::string(400, 'a')}});
                Value doc{{"v", 1}, {"id", cid}, {"channel_values", {{"messages", messages}}}};
                Value meta{{"agent_name", "diag"}, {"updated_at", ts}, {"git_branch", "main"}, {"cwd", "/srv"}};
                ins.bind(1, tid).bind(2, cid).bind_blob(3, doc.dump()).bind(4, meta.dump());
                ins.run();
                // Resetting after each run lets the one prepared statement be bound again for the
                // next row.
                ins.reset();
            }
        }
        db.exec("COMMIT");
        return p;
    }();
    return path;
}

// Loads up to 1000 threads through the store and fills their checkpoint details. Every iteration
// then works on this one result.
std::vector<ThreadInfo> loaded_rows() {
    ThreadStore store(db_path());
    ListThreadsOptions o;
    o.limit = 1000;
    auto rows = store.list_threads(o);
    store.populate_thread_checkpoint_details(rows);
    return rows;
}

// One search keystroke: filter with the query, then compute the table cells for the given columns.
// `DoNotOptimize` keeps the result from being discarded.
void keystroke(const std::vector<ThreadInfo>& rows, const std::vector<std::string>& columns) {
    auto shown = filter_threads(rows, "orders nod", true);
    auto table = compute_thread_table(shown, columns, true, UNICODE_GLYPHS, false);
    benchmark::DoNotOptimize(table);
}

void BM_KeystrokeAgainstListingQuery(benchmark::State& state) {
    const auto rows = loaded_rows();
    const std::vector<std::string> columns{"messages", "created_at", "updated_at", "initial_prompt"};
    // Groups the checkpoints per thread and orders them newest first, up to 1000 rows.
    const std::string sql =
        "SELECT thread_id, max(json_extract(metadata, '$.agent_name')), max(json_extract(metadata, '$.updated_at')) AS "
        "updated_at, max(checkpoint_id), min(json_extract(metadata, '$.updated_at')), "
        "max(json_extract(metadata, '$.git_branch')), max(json_extract(metadata, '$.cwd')) FROM checkpoints "
        "GROUP BY thread_id ORDER BY updated_at DESC LIMIT 1000;";
    // The path and the SQL are shell-quoted because the SQL holds quotes and spaces. Output is
    // discarded, so the time is process start plus the query.
    const std::string cmd = "sqlite3 " + shell_quote(db_path()) + " " + shell_quote(sql) + " > /dev/null";
    vxbench::PairedRatio paired;
    for (auto _ : state)
        paired.run([&] { keystroke(rows, columns); }, [&] {
            // Any nonzero exit, including a missing sqlite3, marks the run as an error.
            if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
        });
    state.counters["ratio_to_query"] = paired.median_ratio();
    paired.print("search keystroke, 1000 threads / sqlite3 listing");
}
BENCHMARK(BM_KeystrokeAgainstListingQuery)->Unit(benchmark::kMillisecond)->Iterations(21);

// The keystroke alone, with the iteration count left to the library.
void BM_Keystroke(benchmark::State& state) {
    const auto rows = loaded_rows();
    const std::vector<std::string> columns{"messages", "created_at", "updated_at", "initial_prompt"};
    for (auto _ : state) keystroke(rows, columns);
}
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond);

}  // namespace

// A custom main so the temporary directory is removed after every benchmark has run. If no
// benchmark ran, calling `db_path()` here first builds the database and then removes it. The error
// code swallows removal failures.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(db_path()).parent_path(), ec);
    return 0;
}
