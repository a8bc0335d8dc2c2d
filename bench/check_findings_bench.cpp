// Recording inspection findings at scale: one task that reports N distinct
// findings (and N/4 repeats) runs in a worker state in this process, its
// record travels as one JSON line as between worker and engine, and the
// engine rebuilds the task's report and writes the JSON report file. N doubles
// from 37 500 to 300 000: with recording linear in the number of findings,
// each doubling about doubles the time (ratio near 2; a linear search per
// finding gives near 4). Then the other report types (table, XML, YAML, HTML)
// of one task with 150 000 and 300 000 findings, whose times should also
// about double. Figures are printed, never asserted.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "handler/check/check_report.hpp"
#include "handler/check/check_task_runner.hpp"

using namespace vxdiag;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long max_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

struct Phases {
    double task = 0, transfer = 0, engine = 0, report = 0;
    double total() const { return task + transfer + engine + report; }
};

Phases run_once(const std::string& dir, int n) {
    const std::string task = dir + "/findings.lua";
    std::ofstream(task) << "findings = {}\n"
                           "function findings.get_task_info() return {info = 'bench'} end\n"
                           "function findings.init(context, report) findings.report = report end\n"
                           "function findings.execute()\n"
                           "  local r = findings.report\n"
                           "  for i = 1, " << n << " do\n"
                           "    r:add_warning('table db' .. (i % 97) .. '.t' .. i .. ' has no primary key')\n"
                           "    if i % 4 == 0 then r:add_warning('table db' .. (i % 97) .. '.t' .. i .. ' has no primary key') end\n"
                           "  end\n"
                           "end\n";
    Value data{{"cluster_config", Value::object()}, {"vxproxy_config", Value::object()},
               {"inner_config", Value::object()}, {"options", Value::object()},
               {"report_target_type", "vxserver"}};
    Phases p;
    CheckWorker worker(data);
    auto t0 = Clock::now();
    auto run = worker.start(CheckJob{"bench.findings", task, "findings", 600});
    Value record = run->execute();
    run->cleanup();
    p.task = since(t0);

    t0 = Clock::now();
    std::string line = json_dumps(Value{{"type", "record"}, {"record", record}});
    Value back = Value::parse(line);
    p.transfer = since(t0);

    // As the engine does with a finished task's record.
    t0 = Clock::now();
    auto ctx = std::make_shared<HandlerContext>("check", "check");
    ctx->stdio = IO::fake();
    ctx->options = Value{{"cases", "build_before"}};
    CheckReport report(ctx, "vxserver", dir + "/report", "json");
    TaskReport rebuilt(IO::fake(), "bench.findings");
    rebuilt.limit_announcements(TaskLogLimits::DEFAULT_LINES, TaskLogLimits::DEFAULT_BYTES);
    for (const auto& w : back["record"]["warning"]) rebuilt.add_warning(w.get<std::string>());
    if (rebuilt.all_warning().size() != static_cast<size_t>(n))
        fmt::print("  unexpected: {} findings kept of {}\n", rebuilt.all_warning().size(), n);
    report.add_task_report(std::move(rebuilt));
    p.engine = since(t0);

    t0 = Clock::now();
    report.export_report();
    p.report = since(t0);
    return p;
}

}  // namespace

int main() {
    std::string dir = (fs::temp_directory_path() / fmt::format("vxdiag_check_findings_bench_{}", getpid())).string();
    fs::create_directories(dir);
    fmt::print("findings of one task (+25% repeats): task run, record transfer, engine rebuild, JSON report\n");
    fmt::print("{:>8} {:>9} {:>9} {:>9} {:>9} {:>9} {:>11} {:>9}\n", "N", "task s", "transfer", "engine", "report",
               "total", "us/finding", "x prev");
    double previous = 0;
    for (int n = 37500; n <= 300000; n *= 2) {
        // Best of three, so a busy moment does not pass for growth.
        Phases best;
        for (int i = 0; i < 3; ++i) {
            Phases p = run_once(dir, n);
            if (i == 0 || p.total() < best.total()) best = p;
        }
        double total = best.total();
        fmt::print("{:>8} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>11.2f} {:>9}\n", n, best.task, best.transfer,
                   best.engine, best.report, total, total * 1e6 / n,
                   previous > 0 ? fmt::format("{:.2f}", total / previous) : std::string("-"));
        previous = total;
    }
    fmt::print("peak memory of this process: {} MiB (linear: each doubling of N about doubles the time)\n",
               max_rss_mib());

    // The other report types over the largest task: the table, XML, YAML and HTML writers.
    for (int n : {150000, 300000}) {
        std::string line = fmt::format("report files of one task with {} findings:", n);
        for (const char* type : {"table", "xml", "yaml", "html"}) {
            auto ctx = std::make_shared<HandlerContext>("check", "check");
            ctx->stdio = IO::fake();
            ctx->options = Value{{"cases", "build_before"}};
            CheckReport report(ctx, "vxserver", dir + "/types", type);
            TaskReport r(IO::fake(), "bench.findings");
            for (int i = 1; i <= n; ++i)
                r.add_warning(fmt::format("table db{}.t{} has no primary key", i % 97, i));
            report.add_task_report(std::move(r));
            auto t0 = Clock::now();
            report.export_report();
            line += fmt::format(" {} {:.3f} s", type, since(t0));
        }
        fmt::print("{}\n", line);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
