// Statements per second of the SQL review's stages: splitting a script,
// parsing each statement, and the whole review of one statement (clean-up,
// parse and the eight rules), over a mix of SELECT, INSERT, UPDATE and DELETE
// with some 201-element IN lists.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/tool/sql_statement_splitter.hpp"
#include "handler/analyzer/sql/parser/sql_parser.hpp"
#include "handler/analyzer/sql/rule_manager.hpp"

using namespace vxdiag;

namespace {

// Eight shapes in rotation, with each {0} replaced by the statement's index. For example, i=10
// takes the third shape as "select * from t10 ...". The IN list holds the 201 numbers 1000 to
// 1200.
std::vector<std::string> make_statements(size_t n) {
    std::string in_list;
    for (int i = 0; i < 201; ++i) in_list += (i ? ", " : "") + std::to_string(1000 + i);
    const std::string shapes[] = {
        "SELECT a.id, b.name FROM orders{0} a JOIN customers b ON a.cid = b.id WHERE a.created > '2024-01-01' "
        "AND b.region = 'north' ORDER BY a.id LIMIT 100;",
        "select * from t{0} where status in (1, 2, 3) and note like '%x%';",
        "INSERT INTO audit_log{0} (id, ts, msg) VALUES ({0}, now(), 'user logged in; from web') "
        "ON DUPLICATE KEY UPDATE ts = now();",
        "update inventory.stock{0} set qty = qty - 1 where sku = 'A-{0}';",
        "delete from sessions{0} where expire_at < '2024-01-01' -- cleanup\n;",
        "select id from t{0} where id in (" + in_list + ");",
        "select x.a, y.b from (select a, k from t1 where k > {0}) x, t2 y where x.k = y.k and y.c is null;",
        "delete from t{0};",
    };
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::string s = shapes[i % 8];
        std::string num = std::to_string(i);
        // Each pass searches from the start again. The inserted digits never contain "{0}", so the
        // loop ends once every placeholder is replaced.
        for (size_t p; (p = s.find("{0}")) != std::string::npos;) s.replace(p, 3, num);
        out.push_back(std::move(s));
    }
    return out;
}

// Built once on first use: 10 000 statements shared by every benchmark.
const std::vector<std::string>& statements() {
    static const auto s = make_statements(10000);
    return s;
}

// The statements joined by newlines. Each already ends in its own semicolon.
const std::string& script() {
    static const std::string text = [] {
        std::string t;
        for (const auto& s : statements()) t += s + "\n";
        return t;
    }();
    return text;
}

// Items are iterations x 10 000 statements, and bytes are iterations x the script length, so
// throughput is per statement and per byte.
void report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * statements().size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script().size()));
}

void BM_SplitScript(benchmark::State& state) {
    size_t n = 0;
    for (auto _ : state) n += SQLStatementSplitter::split(script()).statements.size();
    benchmark::DoNotOptimize(n);
    report(state);
}
BENCHMARK(BM_SplitScript)->Unit(benchmark::kMillisecond);

void BM_ParseStatements(benchmark::State& state) {
    size_t depth = 0;
    for (auto _ : state)
        for (const auto& s : statements()) depth += sql::parse(s)->depth();
    benchmark::DoNotOptimize(depth);
    report(state);
}
BENCHMARK(BM_ParseStatements)->Unit(benchmark::kMillisecond);

void BM_ReviewStatements(benchmark::State& state) {
    size_t results = 0;
    // A null console pointer is passed to every review.
    IOPtr no_console;
    for (auto _ : state)
        for (const auto& s : statements())
            results += sql::SQLReviewRuleManager().manager.analyze_sql_statement(s, no_console, "ok").size();
    benchmark::DoNotOptimize(results);
    report(state);
}
BENCHMARK(BM_ReviewStatements)->Unit(benchmark::kMillisecond);

// With VXDIAG_SQL_REVIEW_FILE set: that script split alone, and split and
// reviewed (bench/sql_review.sh compares them with the command).
void BM_SplitFile(benchmark::State& state, const std::string& text) {
    // Splits only the given text, with no item or byte counts reported.
    size_t n = 0;
    for (auto _ : state) n += SQLStatementSplitter::split(text).statements.size();
    benchmark::DoNotOptimize(n);
}

void BM_ReviewFile(benchmark::State& state, const std::string& text) {
    size_t results = 0;
    IOPtr no_console;
    // Splitting sits inside the timed loop, so this figure covers split plus review of the file.
    for (auto _ : state)
        for (const auto& s : SQLStatementSplitter::split(text).statements)
            results += sql::SQLReviewRuleManager().manager.analyze_sql_statement(s, no_console).size();
    benchmark::DoNotOptimize(results);
}

}  // namespace

int main(int argc, char** argv) {
    // Static so the text outlives main's scope, as the registered benchmarks take it as their
    // argument.
    static std::string file_text;
    // The file benchmarks exist only when the variable is set.
    if (const char* path = std::getenv("VXDIAG_SQL_REVIEW_FILE")) {
        std::ifstream in(path, std::ios::binary);
        file_text.assign(std::istreambuf_iterator<char>(in), {});
        benchmark::RegisterBenchmark("BM_SplitFile", BM_SplitFile, file_text);
        benchmark::RegisterBenchmark("BM_ReviewFile", BM_ReviewFile, file_text);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
