// The online road of `analyze log` after gathering: packs handed in
// directly, hostile members kept inside the result directory, a broken pack
// ending the run.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "captured_io.hpp"
#include "cli_process.hpp"
#include "handler/analyzer/analyze_log_handler.hpp"
#include "tar_fixture.hpp"
#include "temp_dir.hpp"

namespace analyze_log_pack_test {

using namespace vxdiag;
namespace fs = std::filesystem;

TEST(AnalyzeLogPacks, HostileAndBrokenPacksStayInside) {
    testing_util::TempDir dir;
    fs::path result = fs::path(dir.path()) / "result";
    fs::create_directories(result / "gathered_logs");
    std::string inside = "vxserver_log_remote_10_0_0_1_20240501100000_20240501103100_a1b2c3";
    std::string line = "[2024-05-01 10:00:00.000001] ERROR [SQL] [Y1-1] ret=-4012 tenant_id=1\n";
    testing_util::write_tar((result / "gathered_logs" / (inside + ".tar.gz")).string(),
                            {testing_util::tar_dir(inside), testing_util::tar_file(inside + "/vxserver.log", line),
                             testing_util::tar_file("../x", "escaped"),
                             testing_util::tar_file((fs::path(dir.path()) / "abs_x").string(), "escaped"),
                             testing_util::tar_symlink(inside + "/l", "/etc"),
                             testing_util::tar_file(inside + "/l/passwd", "escaped"),
                             testing_util::tar_hardlink(inside + "/h", "/etc/passwd")});
    auto ctx = std::make_shared<HandlerContext>("analyze_log", "analyze");
    ctx->stdio = IO::fake();
    AnalyzeLogHandler handler(ctx);
    VxdiagResult r = handler.analyze_gathered(result.string());
    ASSERT_EQ(r.code, 200) << value_text(r.error_data);
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "x"));
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "abs_x"));
    EXPECT_FALSE(fs::exists(result / inside / "h"));
    // The outward link is passed over; what follows it lands inside.
    EXPECT_FALSE(fs::is_symlink(result / inside / "l"));
    EXPECT_NE(cli_test::read_file("/etc/passwd"), "escaped");
    ASSERT_EQ(r.data["result"].size(), 1u);
    EXPECT_EQ(r.data["result"][0]["Node"], "remote_10_0_0_1");
    EXPECT_EQ(r.data["result"][0]["Count"], 1);

    // A pack that cannot be read ends the run.
    fs::path broken = fs::path(dir.path()) / "broken";
    fs::create_directories(broken / "gathered_logs");
    cli_test::write_file((broken / "gathered_logs/x.tar.gz").string(), std::string("\x1f\x8b\x08\x00garbage", 12));
    r = handler.analyze_gathered(broken.string());
    EXPECT_EQ(r.code, 500);
    // Named with the reason it could not be read.
    const std::string failed = "extract gather tar failed: " + (broken / "gathered_logs/x.tar.gz").string() + ": ";
    EXPECT_EQ(value_text(r.error_data).rfind(failed, 0), 0u) << value_text(r.error_data);
    EXPECT_GT(value_text(r.error_data).size(), failed.size()) << value_text(r.error_data);
}

// A store directory that fills while a pack is unpacked: the run ends
// naming the system's reason, in the result (silent) and on the console.
// The store is a small tmpfs of its own under a private directory.
TEST(AnalyzeLogPacks, FullStoreDirectoryNamesTheSystemsReason) {
    testing_util::TempDir dir;
    const fs::path store = fs::path(dir.path()) / "store";
    fs::create_directories(store);
    if (::mount("tmpfs", store.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1536k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "): the test needs root with the right to mount";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{store.string()};
    // A pack of about 1 MiB fits; its unpacked log does not fit beside it.
    const fs::path result = store / "result";
    fs::create_directories(result / "gathered_logs");
    const std::string node = "vxserver_log_remote_10_0_0_1_20240501100000_20240501103100_a1b2c3";
    const std::string pack = (result / "gathered_logs" / (node + ".tar.gz")).string();
    std::string log;
    while (log.size() < (1u << 20)) log += "[2024-05-01 10:00:00.000001] ERROR [SQL] [Y1-1] ret=-4012 tenant_id=1\n";
    testing_util::write_tar(pack, {testing_util::tar_dir(node), testing_util::tar_file(node + "/vxserver.log", log)});
    testing_util::CapturedIO console;
    auto ctx = std::make_shared<HandlerContext>("analyze_log", "analyze");
    ctx->stdio = console.io;
    AnalyzeLogHandler handler(ctx);
    VxdiagResult r = handler.analyze_gathered(result.string());
    EXPECT_EQ(r.code, 500);
    const std::string why = value_text(r.error_data);
    EXPECT_EQ(why.rfind("extract gather tar failed: " + pack + ": ", 0), 0u) << why;
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    const std::string shown = console.text();
    EXPECT_NE(shown.find("extract tar failed: " + pack + ", error: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("No space left on device"), std::string::npos) << shown;
}

// A node packs compressed rotated logs whole, unfiltered: they are read
// decompressed and the --grep patterns applied here; one cut short counts
// its lines before the break and gets an error row of its own.
TEST(AnalyzeLogPacks, CompressedMembersReadAndFiltered) {
    testing_util::TempDir dir;
    fs::path result = fs::path(dir.path()) / "result";
    fs::create_directories(result / "gathered_logs");
    std::string node = "vxserver_log_remote_10_0_0_1_20240501100000_20240501103100_a1b2c3";
    std::string rotated;
    for (int i = 0; i < 9; ++i)
        rotated += "[2024-05-01 09:00:00.00000" + std::to_string(i) + "] ERROR [SQL] [Y1-1] ret=-4012 tenant_id=" +
                   (i % 3 == 0 ? "7" : "8") + "\n";
    fs::path plain = fs::path(dir.path()) / "vxserver.log.1";
    cli_test::write_file(plain.string(), rotated);
    ASSERT_EQ(std::system(("gzip " + plain.string()).c_str()), 0);
    std::string gz = cli_test::read_file(plain.string() + ".gz");
    testing_util::write_tar((result / "gathered_logs" / (node + ".tar.gz")).string(),
                            {testing_util::tar_dir(node),
                             testing_util::tar_file(node + "/vxserver.log",
                                                    "[2024-05-01 10:00:00.000001] ERROR [SQL] [Y1-1] ret=-4012 tenant_id=7\n"),
                             testing_util::tar_file(node + "/vxserver.log.1.gz", gz),
                             testing_util::tar_file(node + "/vxserver.log.2.gz", gz.substr(0, gz.size() - 12))});
    auto ctx = std::make_shared<HandlerContext>("analyze_log", "analyze");
    ctx->stdio = IO::fake();
    ctx->options = Value::object();
    ctx->options["grep"] = Value::array({"tenant_id=7"});
    AnalyzeLogHandler handler(ctx);
    handler.init_option();
    VxdiagResult r = handler.analyze_gathered(result.string());
    ASSERT_EQ(r.code, 200) << value_text(r.error_data);
    const Value& rows = r.data["result"];
    ASSERT_EQ(rows.size(), 4u) << rows.dump();
    std::map<std::string, const Value*> counted, errors;
    for (const auto& row : rows)
        (row["Count"].is_number() ? counted : errors)[fs::path(value_text(row["FileName"])).filename().string()] = &row;
    ASSERT_TRUE(counted.count("vxserver.log.1.gz")) << rows.dump();
    EXPECT_EQ((*counted["vxserver.log.1.gz"])["Count"], 3);  // lines 0, 3 and 6 of nine
    EXPECT_EQ((*counted["vxserver.log"])["Count"], 1);
    // The copy cut short: the lines before the break count, and it is named as read in part.
    ASSERT_TRUE(counted.count("vxserver.log.2.gz")) << rows.dump();
    EXPECT_EQ((*counted["vxserver.log.2.gz"])["Count"], 3);
    ASSERT_TRUE(errors.count("vxserver.log.2.gz")) << rows.dump();
    EXPECT_NE(value_text((*errors["vxserver.log.2.gz"])["Status"]).find("Error:Read in part: "), std::string::npos);
    EXPECT_FALSE(fs::exists(result / node / "vxserver.log.1.gz.grep"));  // the filtered copy is gone
}

}  // namespace analyze_log_pack_test
