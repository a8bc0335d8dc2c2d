// SQL text clean-up plus table extraction, as the SQL review and the
// plan-monitor report run them over many statements.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/tool/sql_table_extractor.hpp"
#include "common/tool/sql_util.hpp"

using namespace vxdiag;

namespace {
// Six shapes with hints, comments, quoted names, FORCE INDEX and several tables, so both clean-up
// and extraction have work. Each {0} is replaced by the statement's index.
std::vector<std::string> make_statements(size_t n) {
    const char* shapes[] = {
        "SELECT /*+ parallel(4) */ a.id, b.name FROM db{0}.orders a JOIN customers b ON a.cid = b.id "
        "WHERE a.created > '2024-01-01' AND b.region = 'north' ORDER BY a.id LIMIT 100;",
        "select * from t{0} force index (idx_created) where created_at < now() and status in (1, 2, 3)",
        "INSERT INTO audit_log{0} (id, ts, msg) VALUES ({0}, now(), 'user logged in, from web') "
        "ON DUPLICATE KEY UPDATE ts = now()",
        "update `inventory`.`stock{0}` set qty = qty - 1 where sku = 'A-{0}' /* trace_id=Y{0} rpc_id=3 */",
        "select x.a, y.b from (select a, k from t1 where k > {0}) x, t2 y, db3.t3 z where x.k = y.k",
        "delete from sessions where expire_at < now() -- cleanup {0}",
    };
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::string s = shapes[i % 6];
        std::string num = std::to_string(i);
        for (size_t p; (p = s.find("{0}")) != std::string::npos;) s.replace(p, 3, num);
        out.push_back(std::move(s));
    }
    return out;
}

void BM_SqlCleanUpAndTables(benchmark::State& state) {
    // 100 000 statements, built once outside the timed loop.
    static const auto statements = make_statements(100000);
    SQLUtil util;
    SQLTableExtractor extractor;
    size_t tables = 0;
    for (auto _ : state) {
        for (const auto& s : statements) {
            // Clean-up runs first and extraction parses the cleaned text. The table counts are
            // summed so neither result is optimized away.
            std::string clean = util.remove_sql_text_affects_parser(s);
            tables += extractor.parse(clean).size();
        }
    }
    benchmark::DoNotOptimize(tables);
    // Items per second counts statements, 100 000 per iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * statements.size()));
}
BENCHMARK(BM_SqlCleanUpAndTables)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
