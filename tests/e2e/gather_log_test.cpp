// The component log gatherer on a local node, an SSH node (127.0.0.2:2222)
// and an unreachable node, with a hostile grep pattern.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/tool/time_utils.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"

using namespace vxdiag;
namespace fs = std::filesystem;

TEST(GatherLogE2E, NodesPackSummaryAndCleanUp) {
    std::string t = (fs::temp_directory_path() / "vxdiag_gl_XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
    fs::path sshd = fs::path(sd && *sd ? sd : "/tmp/vxdiag-services") / "sshd";
    fs::create_directories(dir / "home" / "log");
    fs::create_directories(dir / "remote_tmp");
    std::string now = TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp());
    std::ofstream(dir / "home" / "log" / "vxserver.log") << "[" << now << ".000] ERROR one\n[" << now << ".000] ok\n";
    fs::path pwned = dir / "pwned";
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    Value nodes = Value::array(
        {Value{{"ip", "127.0.0.1"}, {"home_path", (dir / "home").string()}},
         Value{{"ip", "127.0.0.2"}, {"ssh_port", 2222}, {"ssh_username", "root"},
               {"ssh_key_file", (sshd / "client_key").string()}, {"home_path", (dir / "home").string()}},
         Value{{"ip", "127.0.0.9"}, {"ssh_port", 1}, {"home_path", (dir / "home").string()}}});
    GatherComponentLogHandler h;
    h.init(ctx, Value{{"nodes", nodes},
                      {"since", "1h"},
                      {"store_dir", (dir / "out").string()},
                      {"temp_dir", (dir / "remote_tmp").string()},
                      {"grep", Value::array({"ERROR", "'$(touch " + pwned.string() + ")", "-v"})}});
    auto r = h.handle();
    ASSERT_EQ(r.code, 200);
    ASSERT_EQ(h.gather_tuples().size(), 3u);
    EXPECT_EQ(h.gather_tuples()[0]["node"], "local");
    EXPECT_EQ(h.gather_tuples()[1]["node"], "remote_127_0_0_2");
    EXPECT_EQ(h.gather_tuples()[2]["node"], "127.0.0.9");
    EXPECT_EQ(h.gather_tuples()[2]["success"], "Fail");
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_TRUE(fs::is_empty(dir / "remote_tmp"));  // work directories gone
    EXPECT_TRUE(fs::exists(fs::path(r.data["store_dir"].get<std::string>()) / "result_summary.txt"));
    fs::remove_all(dir);
}
