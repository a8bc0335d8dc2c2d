// The agent's `db_query` over 10 000 rows x 10 columns of the MariaDB
// service: time to the finished JSON text against
// `mariadb --batch -e '...' > file` (goal: within 2x), and the process's peak
// memory afterwards (counter peak_rss_mb).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/tool/shell_quote.hpp"
#include "common/value.hpp"
#include "handler/agent/agent_dependencies.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/tools/db_tools.hpp"
#include "test_db.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
using vxtest::TestDb;
namespace fs = std::filesystem;

namespace {

double seconds_of(const std::function<void()>& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DbQueryAgainstMariadbClient(benchmark::State& state) {
    const std::string db = "agent_dbq_bench_" + std::to_string(::getpid());
    auto admin = [&](const std::string& sql) {
        return vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-e " + shell_quote(sql)));
    };
    if (admin("CREATE DATABASE " + db + "; CREATE TABLE " + db +
              ".t (id INT, a VARCHAR(32), b DECIMAL(12,2), c DATETIME, d DOUBLE, e VARCHAR(32), f INT, g DATE, "
              "h VARCHAR(64), i BIGINT); INSERT INTO " + db +
              ".t SELECT seq, CONCAT('name-', seq), seq / 7, NOW() - INTERVAL seq MINUTE, seq * 1.5, '数据', "
              "seq % 13, CURDATE(), REPEAT('x', 40), seq * 1000 FROM seq_1_to_10000")
            .status != 0) {
        state.SkipWithError("cannot create the table (is the MariaDB service running?)");
        return;
    }
    std::string tmpl = (fs::temp_directory_path() / "vxdiag-dbq-bench-XXXXXX").string();
    std::string dir = ::mkdtemp(tmpl.data());
    std::string config = dir + "/config.yml";
    std::ofstream(config) << "vxcluster:\n  db_host: " << TestDb::host() << "\n  db_port: " << TestDb::port()
                          << "\n  tenant_sys:\n    user: '" << TestDb::user() << "'\n    password: '"
                          << TestDb::password() << "'\n";
    AgentDependencies deps(read_vxcluster_config(config), nullptr, config);
    ToolPtr tool = create_db_tools([&] { return &deps; }).at(0);
    const std::string sql = "SELECT * FROM " + db + ".t";
    Runtime rt("bench", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    double ours = 0, theirs = 0;
    size_t chars = 0;
    for (auto _ : state) {
        ours += seconds_of([&] {
            ToolContext ctx(rt, st, "c", "db_query");
            chars = tool->func(Value{{"sql", sql}}, ctx).to_result("c", "db_query").message->text().size();
        });
        theirs += seconds_of([&] {
            vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "--batch -e " + shell_quote(sql)) + " > " +
                              shell_quote(dir + "/out.tsv"));
        });
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["ratio_to_mariadb"] = ours / theirs;
    state.counters["text_mb"] = static_cast<double>(chars) / (1 << 20);
    state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    deps.close();
    admin("DROP DATABASE " + db);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_DbQueryAgainstMariadbClient)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
