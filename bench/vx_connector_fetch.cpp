// Fetching a large result through VXConnector: 100 000 rows x 10 columns from
// the local MariaDB of scripts/services (bench/vx_connector_fetch.sh compares
// time and peak memory with the mariadb client on the same table).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/vx_connector.hpp"

using namespace vxdiag;

namespace {

// Falls back to `def` for an unset or empty variable alike.
std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

const char* kTable = "vxdiag_bench.rows_100k";

// Connection settings come from the `VXDIAG_TEST_DB_*` variables, with defaults for the local
// services.
VXConnector open() {
    return VXConnector(nullptr, env_or("VXDIAG_TEST_DB_HOST", "127.0.0.1"), env_or("VXDIAG_TEST_DB_PORT", "2881"),
                       env_or("VXDIAG_TEST_DB_USER", "root@sys"), env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881"));
}

// The table is made once per server and kept; a run finds it ready.
bool ensure_table(VXConnector& db) {
    // Both statements are no-ops when the objects already exist. The table has the 10 columns that
    // each fetched row carries.
    db.execute_sql("CREATE DATABASE IF NOT EXISTS vxdiag_bench");
    db.execute_sql(std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
                   " (id int PRIMARY KEY, svr_port bigint, cpu double, mem decimal(14,2), svr_ip varchar(32),"
                   " zone varchar(64), created datetime, status_code int, status varchar(16), build bigint)");
    // A table that already holds 100,000 rows is kept; any other count is truncated and refilled.
    if (db.execute_sql(std::string("select count(*) from ") + kTable)[0][0] == 100000) return true;
    db.execute_sql(std::string("TRUNCATE TABLE ") + kTable);
    // Filled in one INSERT ... SELECT over a 1..100000 sequence, every column derived from `seq`.
    // For example, seq=10 gives svr_port 2882+3=2885, status_code 0 and status elt(2)='INACTIVE'.
    db.execute_sql(std::string("INSERT INTO ") + kTable +
                   " SELECT seq, 2882 + seq % 7, seq / 3.0, seq * 1024.25, concat('10.0.', seq % 256, '.', seq % 100),"
                   " concat('zone', seq % 3, '-', md5(seq)), '2026-01-05 10:00:00' + interval seq second,"
                   " seq % 5, elt(1 + seq % 3, 'ACTIVE', 'INACTIVE', 'DELETING'), seq * 1000003"
                   " FROM vxdiag_bench.seq_1_to_100000");
    // True only if the refill reached exactly 100,000 rows.
    return db.execute_sql(std::string("select count(*) from ") + kTable)[0][0] == 100000;
}

void BM_FetchRows(benchmark::State& state) {
    VXConnector db = open();
    // Skips when the connection is missing or the table cannot be made ready.
    if (!db.conn || !ensure_table(db)) {
        state.SkipWithError("no database (run scripts/services start)");
        return;
    }
    for (auto _ : state) {
        // One iteration fetches the whole result in a single call, so the time and peak memory are
        // those of one full fetch.
        auto rows = db.execute_sql(std::string("select * from ") + kTable);
        benchmark::DoNotOptimize(rows.data());
        // A wrong count marks the run as an error, but the loop still finishes.
        if (rows.size() != 100000) state.SkipWithError("wrong row count");
    }
    // Items are the iteration count times 100,000 rows.
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_FetchRows)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FetchDictRows(benchmark::State& state) {
    VXConnector db = open();
    if (!db.conn || !ensure_table(db)) {
        state.SkipWithError("no database (run scripts/services start)");
        return;
    }
    for (auto _ : state) {
        // The same query through the dictionary cursor, with every row fetched by `fetchall`.
        auto cur = db.execute_sql_return_cursor_dictionary(std::string("select * from ") + kTable);
        auto rows = cur.fetchall();
        benchmark::DoNotOptimize(rows.data());
        if (rows.size() != 100000) state.SkipWithError("wrong row count");
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_FetchDictRows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
