// Root-cause scenes and records:
//  1. `vxdiag rca list` over 200 scene files (the whole run, start-up
//     included) against one Lua 5.4 interpreter that runs each file and
//     calls its get_scene_info (what a plain `lua5.4` process would do);
//  2. the table form of a record of 100 000 steps of 300 characters against
//     `fold -s -w 100` on the same text, with peak memory.
// Figures are printed, never asserted.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <lua.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/context.hpp"
#include "handler/rca/rca_result.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time and peak resident size of one finished child. The size is ru_maxrss from wait4, in
// kilobytes on Linux, which is why callers divide by 1024 to print MiB.
struct Run {
    double seconds = 0;
    long max_rss_kb = 0;
};

// Runs cmd through /bin/sh -c, so the environment assignments and redirections inside the string
// work. The time covers fork, the shell and everything it starts, up to the blocking wait4 that
// also fills the child's rusage.
Run run_command(const std::string& cmd) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // execl returns only on failure. _exit(127) then ends the child without running the
        // parent's exit handlers or flushing its copied stdio buffers.
        execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    return {std::chrono::duration<double>(Clock::now() - start).count(), ru.ru_maxrss};
}

// The baseline: one state, every file run, every get_scene_info called.
double plain_lua(const std::vector<std::string>& files, const std::vector<std::string>& stems) {
    // The clock starts before the state is created, so start-up counts on this side too, as it
    // does for the whole rca list process.
    auto t0 = Clock::now();
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    // A minimal RcaScene so each scene file's `RcaScene:new` call succeeds. The new table is its
    // own metatable with __index set to the class, so methods defined on it are found.
    luaL_dostring(L,
                  "RcaScene = {} RcaScene.__index = RcaScene "
                  "function RcaScene:new(n) local s = setmetatable({}, self) s.__index = s s.name = n return s end");
    for (size_t i = 0; i < files.size(); ++i) {
        // Any load or run error aborts the benchmark rather than timing a partial pass.
        if (luaL_dofile(L, files[i].c_str()) != LUA_OK) std::abort();
        // Stack trace per file: [scene] → [scene, fn] → [scene, fn, scene] → after pcall [scene,
        // info] → [scene, info, en] → [scene, info, en, cn]. The pop of 4 leaves the stack empty
        // for the next file.
        lua_getglobal(L, stems[i].c_str());
        lua_getfield(L, -1, "get_scene_info");
        lua_pushvalue(L, -2);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) std::abort();
        lua_getfield(L, -1, "info_en");
        lua_getfield(L, -2, "info_cn");
        lua_pop(L, 4);
    }
    lua_close(L);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    // The directory name carries the pid, so two runs at once do not share scene files.
    std::string root = (fs::temp_directory_path() / fmt::format("vxdiag_rca_bench_{}", getpid())).string();
    // The rca list run below sets HOME to root, so the scene directory and config are laid out
    // under it.
    fs::create_directories(root + "/.vxdiag/rca");
    std::ofstream(root + "/.vxdiag/config.yml") << "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 2881\n";
    std::vector<std::string> files, stems;
    for (int i = 0; i < 200; ++i) {
        std::string stem = fmt::format("scene_{:03d}", i);
        std::string path = root + "/.vxdiag/rca/" + stem + ".lua";
        // Each file defines a global named after its stem, which plain_lua looks up by that name.
        // It also builds a 50-entry local table as load work and defines get_scene_info returning
        // both texts, plus execute.
        std::ofstream(path) << stem << " = RcaScene:new(\"" << stem << "\")\n"
                            << "local limits = {}\nfor i = 1, 50 do limits[i] = i * 2 end\n"
                            << "function " << stem << ":get_scene_info()\n"
                            << "  return {info_en = \"scene " << i << " looks at one trouble\", info_cn = \"场景 " << i
                            << "\"}\nend\n"
                            << "function " << stem << ":execute() self.record:add_record(\"x\") end\n";
        fs::permissions(path, fs::perms(0644));
        files.push_back(path);
        stems.push_back(stem);
    }
    const int rounds = vxbench::pairs(15);
    vxbench::PairedRatio list_pairs;
    long ours_rss = 0;
    for (int i = 0; i < rounds; ++i) {
        double lua = 0;
        // Odd rounds run Lua first and even rounds run vxdiag first. For example, i=0 runs vxdiag
        // then Lua and i=1 runs Lua then vxdiag, so neither side always runs second.
        if (i % 2) lua = plain_lua(files, stems);
        Run r = run_command("HOME='" + root + "' " VXDIAG_BINARY " rca list > /dev/null 2>&1");
        // Keeps the largest peak over all rounds, not the last one.
        ours_rss = std::max(ours_rss, r.max_rss_kb);
        if (i % 2 == 0) lua = plain_lua(files, stems);
        list_pairs.add(r.seconds, lua);
    }
    fmt::print("rca list over 200 scene files (peak {} MiB):\n", ours_rss / 1024);
    list_pairs.print("vxdiag rca list / one Lua state (target <= 2)");

    // 2. The table form of 100 000 long steps.
    const int steps = 100000;
    // A table-mode context whose console is fake, so printing does not enter the export time.
    auto ctx = std::make_shared<HandlerContext>("rca_run", "rca_run");
    ctx->stdio = IO::fake();
    ctx->options = Value{{"report_type", "table"}};
    ctx->set_variable("store_dir", root + "/run");
    std::string text_file = root + "/steps.txt";
    {
        std::ofstream out(text_file);
        // Each step is built from "wordN " pieces with N = (i*7 + current length) % 1000, then cut
        // to exactly 300 characters, so the last word may be cut. For i=0 the pieces are word0,
        // then word6.
        for (int i = 0; i < steps; ++i) {
            std::string step;
            while (step.size() < 300) step += fmt::format("word{} ", (i * 7 + step.size()) % 1000);
            step.resize(300);
            out << step << "\n";
        }
    }
    vxbench::PairedRatio table_pairs;
    long fold_rss = 0;
    // Peak memory is read after the text file is written and before any export, so before and
    // after bracket the rounds.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (int round = 0; round < vxbench::pairs(15); ++round) {
        // A fresh Result and record each round. The reading of the steps lies outside t0..t, so
        // only export_ is timed.
        rca::Result result(ctx);
        result.set_save_path(root + "/run");
        auto rec = std::make_shared<rca::RCA_ResultRecord>();
        std::ifstream in(text_file);
        for (std::string line; std::getline(in, line);) rec->add_record(line);
        result.records.push_back(rec);
        // f stays zero until fold runs. fold runs before the export on odd rounds and after it on
        // even rounds, so the pair is always filled by add.
        Run f{};
        auto fold = [&] {
            // fold writes to a file, so both sides pay for writing their output.
            f = run_command("fold -s -w 100 '" + text_file + "' > '" + root + "/fold.out'");
            fold_rss = std::max(fold_rss, f.max_rss_kb);
        };
        if (round % 2) fold();
        auto t0 = Clock::now();
        result.export_();
        double t = std::chrono::duration<double>(Clock::now() - t0).count();
        if (round % 2 == 0) fold();
        table_pairs.add(t, f.seconds);
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    fmt::print("table form of {} steps of 300 characters ({:.1f} MB):\n", steps,
               fs::file_size(root + "/run/record.table") / 1e6);
    table_pairs.print("record.table / fold -s -w 100 (target <= 2)");
    fmt::print("  peak memory: this process {} MiB (before {} MiB), fold {} MiB\n", after.ru_maxrss / 1024,
               before.ru_maxrss / 1024, fold_rss / 1024);
    // The error_code overload keeps a failed clean-up from throwing at exit.
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
