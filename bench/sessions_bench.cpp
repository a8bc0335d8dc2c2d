// The thread store and the SQLite checkpoint store against the sqlite3
// command line doing the same work on the same file:
// - 5000 threads of 20 checkpoints: list_threads(20) with message counts and
//   first prompts from a cold cache, against the command line running the
//   listing and the newest-checkpoint query (target: within 1.5x);
// - writing one checkpoint of a 2000-message state (about 2 MB), against
//   inserting the same document with the command line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/runtime/sqlite_db.hpp"
#include "handler/agent/session/sessions.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;

namespace {

// A function-local static, so the directory is created once on first use, shared by every
// benchmark, and removed in main.
const std::string& bench_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vx_sessions_bench_XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

// Messages alternate human and ai. Each content is text_size copies of one letter cycling a to z,
// with id "m<i>". With 2000 x 1000 the contents alone come to about 2 MB.
Value state_of(int messages, size_t text_size) {
    Value list = Value::array();
    for (int i = 0; i < messages; ++i) {
        list.push_back(Value{{"type", i % 2 ? "ai" : "human"},
                             {"content", std::string(text_size, static_cast<char>('a' + i % 26))},
                             {"id", "m" + std::to_string(i)}});
    }
    return Value{{"messages", std::move(list)}};
}

// 5000 threads x 20 checkpoints, each of 10 short messages.
const std::string& listing_db() {
    // Built once on first call. The store is opened and closed in its own scope first so its table
    // exists before the raw inserts through a separate handle.
    static const std::string path = [] {
        std::string p = bench_dir() + "/list.db";
        { SqliteCheckpointStore create(p); }
        SqliteDb db(p);
        // One transaction around all 100 000 inserts.
        db.exec("BEGIN");
        SqliteStmt ins(db, "INSERT INTO checkpoints (thread_id, checkpoint_ns, checkpoint_id, type, checkpoint, metadata) "
                           "VALUES (?1, '', ?2, 'json', ?3, ?4)");
        // Every row stores the same document of 10 messages of 80 characters.
        std::string doc = Value{{"v", 1}, {"id", "x"}, {"channel_values", state_of(10, 80)}}.dump();
        for (int t = 0; t < 5000; ++t) {
            for (int c = 0; c < 20; ++c) {
                char tid[16], cid[16], ts[40];
                std::snprintf(tid, sizeof tid, "t%05d", t);
                // Ids run over all threads and are zero-padded, so string order matches numeric
                // order. For example, t=3, c=5 gives c00000065, and a thread's last checkpoint has
                // the largest id.
                std::snprintf(cid, sizeof cid, "c%08d", t * 20 + c);
                // The day is 1 + c, so within a thread a later checkpoint has a later updated_at.
                // Hour and minute come from t, spreading threads over the day.
                std::snprintf(ts, sizeof ts, "2026-01-%02dT%02d:%02d:00+00:00", 1 + c, t / 60 % 24, t % 60);
                Value meta{{"agent_name", "diag"}, {"updated_at", ts}, {"git_branch", "main"}, {"cwd", "/srv"}};
                ins.bind(1, tid).bind(2, cid).bind_blob(3, doc).bind(4, meta.dump());
                ins.run();
                // reset lets the one prepared statement be rebound for the next row.
                ins.reset();
            }
        }
        db.exec("COMMIT");
        return p;
    }();
    return path;
}

// Wraps s in single quotes and writes each embedded quote as '\''. For example, it's becomes
// 'it'\''s'.
std::string shell_word(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void run_cli(const std::string& db, const std::string& sql) {
    std::string cmd = "sqlite3 " + shell_word(db) + " " + shell_word(sql) + " > /dev/null";
    // A non-zero exit from the shell or sqlite3 throws.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sqlite3 failed");
}

void BM_ListThreadsWithDetails(benchmark::State& state) {
    const std::string& db = listing_db();
    for (auto _ : state) {
        // A new store per iteration, so nothing cached by a previous listing is reused.
        ThreadStore store(db);  // cold caches
        auto rows = store.list_threads();
        store.populate_thread_checkpoint_details(rows);
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListThreadsWithDetails)->Unit(benchmark::kMillisecond);

void BM_SqliteCliListing(benchmark::State& state) {
    const std::string& db = listing_db();
    // The ids the listing finds, written into the second query as the
    // store binds them.
    std::string ids;
    // The quoted, comma-joined thread ids are built once, outside the timed loop.
    for (const auto& t : ThreadStore(db).list_threads()) ids += (ids.empty() ? "'" : ",'") + t.thread_id + "'";
    // The first statement picks the 20 threads with the latest updated_at. The second takes each
    // listed thread's newest checkpoint with row_number over checkpoint_id descending.
    std::string sql =
        "SELECT thread_id, max(json_extract(metadata, '$.agent_name')), max(json_extract(metadata, '$.updated_at')) AS "
        "updated_at, max(checkpoint_id), min(json_extract(metadata, '$.updated_at')), "
        "max(json_extract(metadata, '$.git_branch')), max(json_extract(metadata, '$.cwd')) FROM checkpoints "
        "GROUP BY thread_id ORDER BY updated_at DESC LIMIT 20; "
        "SELECT thread_id, type, checkpoint FROM (SELECT thread_id, type, checkpoint, row_number() OVER "
        "(PARTITION BY thread_id ORDER BY checkpoint_id DESC) AS rn FROM checkpoints WHERE thread_id IN "
        "(" + ids + ")) WHERE rn = 1;";
    // Each iteration starts a sqlite3 process, so its start-up is part of the figure.
    for (auto _ : state) run_cli(db, sql);
}
BENCHMARK(BM_SqliteCliListing)->Unit(benchmark::kMillisecond);

Checkpoint big_checkpoint() {
    Checkpoint cp;
    cp.channel_values = state_of(2000, 1000);
    return cp;
}

void BM_WriteCheckpoint2000Messages(benchmark::State& state) {
    std::string db = bench_dir() + "/write.db";
    SqliteCheckpointStore store(db);
    Checkpoint cp = big_checkpoint();
    int thread = 0;
    for (auto _ : state) {
        // A new id and a new thread name per iteration, so each put adds a row.
        cp.id = new_checkpoint_id();
        store.put("w" + std::to_string(thread++), cp);
    }
    // The size of the JSON form of the checkpoint.
    state.counters["bytes"] = static_cast<double>(cp.to_json().dump().size());
}
BENCHMARK(BM_WriteCheckpoint2000Messages)->Unit(benchmark::kMillisecond);

void BM_SqliteCliInsertSameBlob(benchmark::State& state) {
    std::string db = bench_dir() + "/cli_write.db";
    { SqliteCheckpointStore create(db); }
    Checkpoint cp = big_checkpoint();
    cp.id = new_checkpoint_id();
    std::string file = bench_dir() + "/blob.json";
    // The document is written once. The readfile call in each insert reads it back as the
    // checkpoint value.
    std::ofstream(file) << cp.to_json().dump();
    int thread = 0;
    for (auto _ : state) {
        run_cli(db, "INSERT INTO checkpoints (thread_id, checkpoint_id, type, checkpoint, metadata) VALUES ('c" +
                        std::to_string(thread++) + "', '" + cp.id + "', 'json', readfile('" + file + "'), '{}');");
    }
}
BENCHMARK(BM_SqliteCliInsertSameBlob)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing.
    std::filesystem::remove_all(bench_dir(), ec);
    return 0;
}
