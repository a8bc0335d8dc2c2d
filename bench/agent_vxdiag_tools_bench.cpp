// The agent's `check_list` tool against running
// `vxdiag check list --inner_config vxdiag.logger.silent=True` directly: the
// median of 50 runs each, and the tool's extra time per call (goal: under
// 10 ms). Both run the built binary in a fresh work directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/ssh_client/shell_process.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/tools/vxdiag_tools.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
namespace fs = std::filesystem;

namespace {

void BM_CheckListToolAgainstDirect(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "vxdiag-tools-bench-XXXXXX").string();
    std::string root = ::mkdtemp(tmpl.data());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("VXDIAG_HOME", (root + "/.vxdiag").c_str(), 1);
    std::string path = fs::path(VXDIAG_BINARY).parent_path().string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);

    auto tools = create_vxdiag_tools([] { return std::string(); }, nullptr);
    ToolPtr tool;
    for (const auto& t : tools)
        if (t->name == "check_list") tool = t;
    Runtime rt("bench", nullptr, Value::object(), {}, {}, nullptr);
    AgentState st;
    auto via_tool = [&] {
        ToolContext ctx(rt, st, "c", "check_list");
        benchmark::DoNotOptimize(tool->func(Value::object(), ctx).to_result("c", "check_list"));
    };
    auto direct = [&] {
        benchmark::DoNotOptimize(
            run_process({VXDIAG_BINARY, "check", "list", "--inner_config", "vxdiag.logger.silent=True"}));
    };
    via_tool();  // the work directory is made by the first run
    vxbench::PairedRatio paired;
    for (auto _ : state)
        for (int i = 0; i < 51; ++i) paired.run(via_tool, direct);
    paired.print("check_list tool / vxdiag check list");
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_CheckListToolAgainstDirect)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
