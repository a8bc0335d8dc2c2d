// Writing a large inspection report: 5 000 tasks with 10 entries each. The
// JSON writer is timed against `jq -c .` rewriting the same document, the XML
// writer against `xmllint --noout` only reading it; peak memory of each side.
// Figures are printed, never asserted.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/context.hpp"
#include "handler/check/check_report.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Holds one child's wall time and its peak resident size in kB, the unit ru_maxrss uses on Linux.
struct Run {
    double seconds = 0;
    long max_rss_kb = 0;
};

// A shell command's wall time and peak memory.
Run run_command(const std::string& cmd) {
    auto start = Clock::now();
    // The command goes through /bin/sh -c so that quoting and the `>` redirection in the jq
    // command work; the timer starts before fork, so spawning the shell counts against the tool.
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        // 127 is the shell's status for a command that could not run; _exit skips the stdio
        // buffers and exit handlers the child inherited from this process.
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    // wait4 both reaps the child and fills in its resource use, so peak memory comes without
    // polling; the exit status is not checked, so a failing tool still reports a time.
    wait4(pid, &status, 0, &ru);
    return {std::chrono::duration<double>(Clock::now() - start).count(), ru.ru_maxrss};
}

// Read once before any report is built, this gives the baseline printed beside the final peak.
long self_max_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main() {
    const int tasks = 5000, entries = 10, rounds = vxbench::pairs(15);
    std::string dir = (fs::temp_directory_path() / fmt::format("vxdiag_check_report_bench_{}", getpid())).string();
    auto ctx = std::make_shared<HandlerContext>("check", "check");
    ctx->stdio = IO::fake();
    ctx->options = Value{{"cases", "build_before"}};
    long rss_before = self_max_rss_kb();
    // Each call builds a new report of 5000 tasks spread over 50 groups; the findings contain `&`
    // and `<`, so the XML writer has to escape them. Building happens outside the timed span, so
    // only export_report is measured.
    auto make = [&](const std::string& type) {
        auto report = std::make_unique<CheckReport>(ctx, "vxserver", dir + "/" + type, type);
        for (int t = 0; t < tasks; ++t) {
            TaskReport r(IO::fake(), fmt::format("group{}.task_{}", t % 50, t));
            for (int e = 0; e < entries; ++e) {
                std::string finding = fmt::format("node 10.0.{}.{}: value {} is above the limit of {} & <rising>",
                                                  t % 256, e, t * e, 1000 + e);
                // Per task, e = 0, 4, 8 give warnings, e = 7 a fail, and the other six entries are
                // normal.
                if (e % 4 == 0) r.add_warning(finding);
                else if (e % 7 == 0) r.add_fail(finding);
                else r.add_normal(finding);
            }
            report->add_task_report(std::move(r));
        }
        return report;
    };
    vxbench::PairedRatio json_pairs, xml_pairs;
    long jq_rss = 0, xmllint_rss = 0;
    std::string json_file, xml_file;
    // The writers and the tools alternate: the tools go first in odd rounds,
    // on the previous round's (identical) files.
    for (int i = 0; i < rounds; ++i) {
        Run jq{}, xl{};
        // Round 0 always writes first, because json_file and xml_file stay empty until a report
        // exists. In odd rounds the tools read the files from the round before, which hold the
        // same content.
        const bool tools_first = i % 2 == 1;
        auto run_tools = [&] {
            jq = run_command("jq -c . '" + json_file + "' > '" + dir + "/jq.out'");
            jq_rss = std::max(jq_rss, jq.max_rss_kb);
            xl = run_command("xmllint --noout '" + xml_file + "'");
            xmllint_rss = std::max(xmllint_rss, xl.max_rss_kb);
        };
        if (tools_first) run_tools();
        auto json = make("json");
        auto t0 = Clock::now();
        json->export_report();
        double tj = std::chrono::duration<double>(Clock::now() - t0).count();
        json_file = json->get_report_path();
        auto xml = make("xml");
        t0 = Clock::now();
        xml->export_report();
        double tx = std::chrono::duration<double>(Clock::now() - t0).count();
        xml_file = xml->get_report_path();
        if (!tools_first) run_tools();
        json_pairs.add(tj, jq.seconds);
        xml_pairs.add(tx, xl.seconds);
    }
    // The sizes are in decimal megabytes, while the memory figures below divide kB by 1024.
    fmt::print("check report of {} tasks x {} entries ({} MB JSON, {} MB XML):\n", tasks, entries,
               fs::file_size(json_file) / 1000000.0, fs::file_size(xml_file) / 1000000.0);
    json_pairs.print("JSON writer / jq -c . (target <= 1)");
    xml_pairs.print("XML writer / xmllint --noout (target <= 1)");
    fmt::print("  peak memory: this process {} MiB (before the reports {} MiB), jq {} MiB, xmllint {} MiB\n",
               self_max_rss_kb() / 1024, rss_before / 1024, jq_rss / 1024, xmllint_rss / 1024);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at the end of the run.
    fs::remove_all(dir, ec);
    return 0;
}
