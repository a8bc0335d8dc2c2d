// The agent's `db_query` over a table of 10 columns of the MariaDB service,
// whole process against whole process: this program run as a driver
// (`--drive`, one tool call the way the agent makes it, under the
// large-result layer, printing what the model gets) against
// `mariadb --batch -e '...' > file` of the same statement, run alternately
// (median of the per-pair ratios with min and max, 15 pairs), at 20 000 and
// 200 000 rows, with the peak memory of each process and how time and memory
// grow (goal: time linear, memory flat: the head the model sees and a
// buffer). A run whose output does not carry the row count is no run to time.
// DB_QUERY_BENCH_PAIRS sets the pairs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/tool/shell_quote.hpp"
#include "common/value.hpp"
#include "handler/agent/agent_dependencies.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/tools/db_tools.hpp"
#include "lib/paired.hpp"
#include "test_db.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
using vxtest::TestDb;
namespace fs = std::filesystem;

namespace {

std::string self_path;

// The driver: one `db_query` call as the agent makes it, its answer on stdout.
int drive(const std::string& config, const std::string& sql, const std::string& work) {
    // Loads the cluster config from the path given, takes the first tool that `create_db_tools`
    // returns and calls it under the name `db_query` with the single `sql` argument.
    AgentDependencies deps(read_vxcluster_config(config), nullptr, config);
    ToolPtr tool = create_db_tools([&] { return &deps; }).at(0);
    // Results are routed under the work directory and its `history` subdirectory;
    // `LargeResultMiddleware` over this backend shapes what the driver prints.
    auto backend = composite_with_result_routes(std::make_shared<FileBackend>(work, false), work + "/history");
    Runtime rt("bench", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    LargeResultMiddleware large(backend);
    ToolCallRequest request{ToolCall{"call_1", "db_query", Value{{"sql", sql}}}, tool, &st, &rt};
    // The middleware receives the request plus a handler that runs the tool itself, so the text
    // printed is the tool's result after the middleware has handled it, not the raw tool output.
    ToolResult r = large.wrap_tool_call(request, [&](const ToolCallRequest& req) {
        ToolContext ctx(*req.runtime, *req.state, req.call.id, "db_query");
        return tool->func(req.call.args, ctx).to_result(req.call.id, "db_query");
    });
    // Stdout is the answer file the parent opened, and `check` searches it for "Returned N
    // row(s)".
    std::string text = r.message->text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    deps.close();
    return 0;
}

// Gives the database a name that carries the pid, so two runs at once use separate databases. It
// fills one 10-column table with 200 000 rows from MariaDB's sequence table, and each measured
// size is a prefix of that table. `ok` is true only if the admin client exits with status 0.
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
                   ".t SELECT seq, CONCAT('name-', seq), seq / 7, NOW() - INTERVAL seq MINUTE, seq * 1.5, "
                   "CONCAT('数据-', seq % 977), seq % 13, CURDATE() - INTERVAL seq % 400 DAY, MD5(seq), seq * 1000 "
                   "FROM " + db + ".seq_1_to_200000")
                 .status == 0;
        // Holds the config the driver reads, the answer and TSV outputs, and the `tmp` directory
        // that becomes the children's TMPDIR.
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-dbq-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        config = dir + "/config.yml";
        std::ofstream(config) << "vxcluster:\n  db_host: " << TestDb::host() << "\n  db_port: " << TestDb::port()
                              << "\n  tenant_sys:\n    user: '" << TestDb::user() << "'\n    password: '"
                              << TestDb::password() << "'\n";
        fs::create_directories(dir + "/tmp");
    }
    // The drop runs even when creation failed, hence IF EXISTS, and directory removal ignores
    // errors.
    ~Fixture() {
        admin("DROP DATABASE IF EXISTS " + db);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // `id` runs from 1 to 200 000, so `id <= 20000` returns exactly 20 000 rows.
    std::string select(size_t rows) const { return "SELECT * FROM " + db + ".t WHERE id <= " + std::to_string(rows); }
};

// `seconds` stays -1 when the child failed or exited non-zero, and `check` rejects such a run.
struct Run {
    double seconds = -1;
    double peak_mib = 0;
};

// Runs `argv` with stdout into `out` and a small fixed environment; its wall
// time and peak memory.
Run run_process(const std::vector<std::string>& argv, const std::string& out, const std::vector<std::string>& env) {
    // The argument and environment arrays point into the caller's strings, which outlive the
    // `execve`, and each array ends with the null pointer that `execve` requires.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The clock starts before `fork`, so the measured time includes process creation and program
    // start.
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // `dup2` puts the file on stdout without close-on-exec, while the original descriptor
        // closes at exec. Exit 127 makes the parent report a failed run.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(127);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    Run r;
    // `wait4` returns the rusage of this one child, and any wait failure, signal or non-zero exit
    // returns the -1 run.
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // On Linux `ru_maxrss` is in KiB, so 51 200 becomes 50.0 MiB.
    r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return r;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_DbQueryAgainstMariadbClient(benchmark::State& state) {
    Fixture fx;
    if (!fx.ok) {
        state.SkipWithError("cannot create the table (is the MariaDB service running?)");
        return;
    }
    // A variable that is unset, non-numeric or not positive falls back to 15 pairs.
    const char* p = std::getenv("DB_QUERY_BENCH_PAIRS");
    const int pairs = p && std::atoi(p) > 0 ? std::atoi(p) : 15;
    const std::string path_env = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    // The children see only this environment: PATH lets `sh` find `mariadb`, MYSQL_PWD gives the
    // client its password, and TZ and LANG stay the same between runs.
    const std::vector<std::string> env = {path_env, "HOME=" + fx.dir, "LANG=C.UTF-8", "TZ=UTC", "TMPDIR=" + fx.dir + "/tmp",
                                          "MYSQL_PWD=" + TestDb::password()};
    std::printf("-- machine: %ld cores, load average %s", ::sysconf(_SC_NPROCESSORS_ONLN),
                read_all("/proc/loadavg").substr(0, 15).c_str());
    std::printf("\n");
    // Index 0 holds the 20 000-row figures and index 1 the 200 000-row ones, and `k` advances once
    // per size.
    double sec[2] = {0, 0}, ours_peak[2] = {0, 0}, theirs_peak[2] = {0, 0};
    int k = 0;
    for (size_t rows : {size_t(20000), size_t(200000)}) {
        const std::string sql = fx.select(rows);
        // The five arguments match the `argc == 5` check in `main`.
        const std::vector<std::string> ours = {self_path, "--drive", fx.config, sql, fx.dir};
        // `exec` replaces the shell, so `wait4` measures time and peak memory of the `mariadb`
        // client itself.
        const std::vector<std::string> theirs = {"/bin/sh", "-c",
                                                 "exec mariadb --no-defaults -h 127.0.0.1 -P " +
                                                     std::to_string(TestDb::port()) + " -u " + shell_quote(TestDb::user()) +
                                                     " --batch -e " + shell_quote(sql)};
        const std::string out_a = fx.dir + "/answer.txt", out_b = fx.dir + "/out.tsv";
        // `--batch` writes one header line and then one line per row, so 20 000 rows must give 20
        // 001 newlines. Clearing `tmp` keeps one run's saved results out of the next.
        auto check = [&](const Run& a, const Run& b) {
            std::string answer = read_all(out_a);
            std::string tsv = read_all(out_b);
            size_t lines = 0;
            for (char c : tsv) lines += c == '\n';
            std::error_code ec;
            fs::remove_all(fx.dir + "/tmp", ec);  // the saved results of the run
            fs::create_directories(fx.dir + "/tmp");
            bool ok = a.seconds >= 0 && b.seconds >= 0 &&
                      answer.find("Returned " + std::to_string(rows) + " row(s)") != std::string::npos &&
                      lines == rows + 1;
            if (!ok)
                state.SkipWithError(("a side did not give the " + std::to_string(rows) + " rows: " + answer.substr(0, 300))
                                        .c_str());
            return ok;
        };
        // Once each before timing: both outputs must carry the rows.
        if (!check(run_process(ours, out_a, env), run_process(theirs, out_b, env))) return;
        vxbench::PairedRatio paired;
        double peak_a = 0, peak_b = 0;
        std::vector<double> a_times;
        for (int i = 0; i < pairs; ++i) {
            Run a, b;
            // Which side runs first alternates between pairs, so an order effect falls on both
            // sides equally.
            if (i % 2 == 0) {
                a = run_process(ours, out_a, env);
                b = run_process(theirs, out_b, env);
            } else {
                b = run_process(theirs, out_b, env);
                a = run_process(ours, out_a, env);
            }
            // A failed pair ends the benchmark and no partial figures are printed.
            if (!check(a, b)) return;
            paired.add(a.seconds, b.seconds);
            a_times.push_back(a.seconds);
            peak_a = std::max(peak_a, a.peak_mib);
            peak_b = std::max(peak_b, b.peak_mib);
        }
        paired.print("db_query " + std::to_string(rows) + " x 10 / mariadb --batch");
        std::printf("%-44s peak RSS %.1f MiB; mariadb --batch %.1f MiB\n",
                    ("db_query " + std::to_string(rows) + " x 10").c_str(), peak_a, peak_b);
        // Median of the driver's times: 15 sorted times give index 7, and an even count averages
        // the two middle ones.
        std::sort(a_times.begin(), a_times.end());
        sec[k] = a_times.size() % 2 ? a_times[a_times.size() / 2]
                                    : (a_times[a_times.size() / 2 - 1] + a_times[a_times.size() / 2]) / 2;
        ours_peak[k] = peak_a;
        theirs_peak[k] = peak_b;
        ++k;
    }
    // With time linear in rows, the ratio for ten times the input comes out near 10, and a zero
    // first figure prints 0 rather than dividing.
    std::printf("%-44s %10.3f -> %10.3f s  (x%.1f for 10x the input)\n", "db_query: time (s)", sec[0], sec[1],
                sec[0] > 0 ? sec[1] / sec[0] : 0);
    std::printf("%-44s %10.1f -> %10.1f MiB  (x%.1f for 10x the input; mariadb --batch %.1f -> %.1f)\n",
                "db_query: peak memory (MiB)", ours_peak[0], ours_peak[1], ours_peak[0] > 0 ? ours_peak[1] / ours_peak[0] : 0,
                theirs_peak[0], theirs_peak[1]);
    std::fflush(stdout);
    state.counters["peak_mib_200k"] = ours_peak[1];
    // The loop is empty because all measuring happens above, and the registration runs it exactly
    // once.
    for (auto _ : state) {
    }
}
BENCHMARK(BM_DbQueryAgainstMariadbClient)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // Set before the mode check, since the benchmark starts children through this path and
    // `execve` does no PATH search.
    self_path = fs::canonical("/proc/self/exe").string();
    // Driver mode needs exactly the config, the SQL and the work directory; any other count exits
    // with 2.
    if (argc > 1 && std::strcmp(argv[1], "--drive") == 0) return argc == 5 ? drive(argv[2], argv[3], argv[4]) : 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
