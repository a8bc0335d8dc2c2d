// The agent's `db_query` over 10 000 rows x 10 columns of the MariaDB
// service: time to the finished JSON text against
// `mariadb --batch -e '...' > file`, the two run alternately (median of the
// per-pair ratios; goal: within 2x); then the peak memory of one 100 000-row
// call in a child process against `mariadb --batch` of the same rows (goal:
// flat, the answer text and little more).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
#include "lib/paired.hpp"
#include "test_db.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
using vxtest::TestDb;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    std::string db = "agent_dbq_bench_" + std::to_string(::getpid());
    std::string dir;
    std::string config;
    bool ok = false;

    static vxtest::ShellRun admin(const std::string& sql) {
        return vxtest::run_shell(vxtest::mariadb_command(TestDb::port(), "-e " + shell_quote(sql)));
    }
    Fixture() {
        ok = admin("CREATE DATABASE " + db + "; CREATE TABLE " + db +
                   ".t (id INT, a VARCHAR(32), b DECIMAL(12,2), c DATETIME, d DOUBLE, e VARCHAR(32), f INT, g DATE, "
                   "h VARCHAR(64), i BIGINT); INSERT INTO " + db +
                   ".t SELECT seq, CONCAT('name-', seq), seq / 7, NOW() - INTERVAL seq MINUTE, seq * 1.5, '数据', "
                   "seq % 13, CURDATE(), REPEAT('x', 40), seq * 1000 FROM " + db + ".seq_1_to_100000")
                 .status == 0;
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-dbq-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        config = dir + "/config.yml";
        std::ofstream(config) << "vxcluster:\n  db_host: " << TestDb::host() << "\n  db_port: " << TestDb::port()
                              << "\n  tenant_sys:\n    user: '" << TestDb::user() << "'\n    password: '"
                              << TestDb::password() << "'\n";
    }
    ~Fixture() {
        admin("DROP DATABASE IF EXISTS " + db);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string select(size_t rows) const {
        return "SELECT * FROM " + db + ".t WHERE id <= " + std::to_string(rows);
    }
    std::string client(size_t rows) const {
        return vxtest::mariadb_command(TestDb::port(), "--batch -e " + shell_quote(select(rows))) + " > " +
               shell_quote(dir + "/out.tsv");
    }
};

// One tool call; the answer's length.
size_t call_db_query(AgentDependencies& deps, const std::string& sql) {
    ToolPtr tool = create_db_tools([&] { return &deps; }).at(0);
    Runtime rt("bench", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    ToolContext ctx(rt, st, "c", "db_query");
    ToolResult r = tool->func(Value{{"sql", sql}}, ctx).to_result("c", "db_query");
    // The answer's own text, not a copy of it (text() copies).
    return r.message->content.is_string() ? r.message->content.get_ref<const std::string&>().size() : 0;
}

// Peak resident memory (MiB) of a child process running `work`.
double child_peak_mb(const std::function<void()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return -1;
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_DbQueryAgainstMariadbClient(benchmark::State& state) {
    Fixture fx;
    if (!fx.ok) {
        state.SkipWithError("cannot create the table (is the MariaDB service running?)");
        return;
    }
    AgentDependencies deps(read_vxcluster_config(fx.config), nullptr, fx.config);
    const std::string sql = fx.select(10000);
    call_db_query(deps, sql);  // the cached connection is made once, outside the pairs
    vxbench::PairedRatio paired;
    size_t chars = 0;
    for (auto _ : state)
        paired.run([&] { chars = call_db_query(deps, sql); }, [&] { vxtest::run_shell(fx.client(10000)); });
    state.counters["ratio_to_mariadb"] = paired.median_ratio();
    state.counters["text_mb"] = static_cast<double>(chars) / (1 << 20);
    paired.print("db_query 10000 x 10 / mariadb --batch");

    // Memory at 100 000 rows: a fresh child per side, so each peak is its own.
    double ours = child_peak_mb([&] {
        AgentDependencies own(read_vxcluster_config(fx.config), nullptr, fx.config);
        call_db_query(own, fx.select(100000));
        own.close();
    });
    double base = child_peak_mb([] {});
    // "exec": the measured child is the client itself, not a shell around it.
    double theirs = child_peak_mb([&] {
        std::string cmd = "exec env " + fx.client(100000);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    });
    state.counters["peak_rss_100k_mb"] = ours;
    std::printf("%-44s peak RSS %.1f MiB (a bare child %.1f MiB); mariadb --batch %.1f MiB\n",
                "db_query 100000 x 10", ours, base, theirs);
    deps.close();
}
BENCHMARK(BM_DbQueryAgainstMariadbClient)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
