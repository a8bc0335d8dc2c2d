// A plug-in run without a time limit (a gather code scene) still stops at
// Ctrl-C, also when it catches errors with pcall. The run happens in a child
// process: the interrupt flag stays set for the rest of a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/errors.hpp"
#include "common/plugin/plugin_host.hpp"
#include "common/plugin/vx_library.hpp"
#include "common/signals.hpp"
#include "temp_dir.hpp"

namespace plugin_interrupt_test {

using namespace vxdiag;
namespace fs = std::filesystem;

std::atomic<bool> g_looping{false};

int mark_looping(lua_State*) {
    g_looping = true;
    return 0;
}

// 0 when the endless loop ended with InterruptedError.
int run_endless_scene(const std::string& file) {
    install_signal_handlers();
    PluginHostOptions options;
    options.time_limit = PluginHostOptions::NO_TIME_LIMIT;
    options.bindings.push_back([](lua_State* L, PluginHost&) {
        lua_pushcfunction(L, mark_looping);
        lua_setfield(L, -2, "looping");
    });
    PluginHost host(IO::fake(), options);
    LuaPlugin& plugin = host.load(PluginModule::read(file));
    std::thread ctrl_c([] {
        // Waits for the loop itself, with a generous limit.
        for (int i = 0; i < 60000 && !g_looping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(::getpid(), SIGINT);
    });
    int status = 3;
    try {
        plugin.call("execute");
        status = 1;
    } catch (const InterruptedError&) {
        status = 0;
    } catch (const std::exception&) {
        status = 2;
    }
    ctrl_c.join();
    return status;
}

TEST(PluginInterruptDeathTest, CtrlCStopsAPluginWithoutTimeLimit) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    testing_util::TempDir dir;
    std::string file = dir.write("endless.lua",
                                 "endless = {}\n"
                                 "function endless.execute()\n"
                                 "  vx.looping()\n"
                                 "  while true do pcall(function() local x = 1 end) end\n"
                                 "end\n");
    ::chmod(file.c_str(), 0644);
    EXPECT_EXIT(std::exit(run_endless_scene(file)), testing::ExitedWithCode(0), "");
}

}  // namespace plugin_interrupt_test
