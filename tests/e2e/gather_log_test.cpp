// The component log gatherer on a local node, an SSH node (127.0.0.2)
// and an unreachable node, with a hostile grep pattern.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "../unit/temp_dir.hpp"
#include "common/tool/time_utils.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"
#include "private_sshd.hpp"
#include "test_db.hpp"

namespace gather_log_test {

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
         Value{{"ip", "127.0.0.2"}, {"ssh_port", vxtest::TestSshd::port()}, {"ssh_username", "root"},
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

// A node whose temporary directory fills up: its row carries the node's own
// words ("No space left on device"), never a pack cut short, whether the
// space runs out while copying or while packing, for a local node and one
// over SSH. The work directories go all the same.
TEST(GatherLogE2E, FullTemporaryDirectoryIsNamedInTheRow) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    std::string t = (fs::temp_directory_path() / "vxdiag_gl_XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    const char* sd = std::getenv("VXDIAG_SERVICES_DIR");
    fs::path sshd = fs::path(sd && *sd ? sd : "/tmp/vxdiag-services") / "sshd";
    fs::path full = dir / "full";
    fs::create_directories(full);
    ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k,mode=1777"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{full};
    // Random bytes do not shrink: 160 KiB copy into the 256 KiB, and their
    // pack does not fit beside them; 400 KiB do not even copy.
    std::mt19937 rng(7);
    auto random_log = [&](const fs::path& home, size_t bytes) {
        fs::create_directories(home / "log");
        std::string data(bytes, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        std::ofstream(home / "log" / "vxserver.log", std::ios::binary) << data;
    };
    random_log(dir / "pack_runs_out", 160 * 1024);
    random_log(dir / "copy_runs_out", 400 * 1024);
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    for (const char* home : {"pack_runs_out", "copy_runs_out"}) {
        Value nodes = Value::array(
            {Value{{"ip", "127.0.0.1"}, {"home_path", (dir / home).string()}},
             Value{{"ip", "127.0.0.2"}, {"ssh_port", vxtest::TestSshd::port()}, {"ssh_username", "root"},
                   {"ssh_key_file", (sshd / "client_key").string()}, {"home_path", (dir / home).string()}}});
        GatherComponentLogHandler h;
        h.init(ctx, Value{{"nodes", nodes}, {"since", "1h"}, {"store_dir", (dir / "out" / home).string()},
                          {"temp_dir", full.string()}});
        h.handle();
        ASSERT_EQ(h.gather_tuples().size(), 2u);
        for (const auto& row : h.gather_tuples()) {
            SCOPED_TRACE(std::string(home) + " " + row.dump());
            EXPECT_EQ(row["success"], "Fail");
            EXPECT_NE(row["info"].get<std::string>().find("No space left on device"), std::string::npos);
            EXPECT_EQ(row["file_path"], "");
        }
        EXPECT_TRUE(fs::is_empty(full)) << home;
    }
    ::umount2(full.c_str(), MNT_DETACH);
    fs::remove_all(dir);
}

// The SSH session ends while a node's logs are copied (its `cp` ends the
// session's server processes, as a dropped connection would): the row and
// "result_summary.txt" lead with the library's reason, ahead of the echoed
// script, and the work directory goes over a new session.
TEST(GatherLogE2E, LostSessionLeadsTheRowWithTheLibrarysReason) {
    vxdiag::testing_util::TempDir dir;
    const fs::path root = dir.path();
    const std::string fake_bin = (root / "fakebin").string();
    fs::create_directories(fake_bin);
    vxdiag::testing_util::PrivateSshdOptions o;
    o.addresses = {"127.0.0.6"};
    o.path = fake_bin + ":/usr/bin:/bin";
    vxdiag::testing_util::PrivateSshd sshd(dir, o);
    if (!sshd.up()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    // Every sshd above it but the listener is ended.
    std::ofstream(fake_bin + "/cp") << "#!/bin/sh\np=$$\nwhile [ \"$p\" -gt 1 ]; do\n"
                                       "  p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)\n"
                                       "  [ \"$p\" = " << sshd.pids().front() << " ] && break\n"
                                       "  [ \"$(cat /proc/$p/comm)\" = sshd ] && kill -9 \"$p\"\n"
                                       "done\nexit 1\n";
    fs::permissions(fake_bin + "/cp", fs::perms(0755));
    fs::create_directories(root / "home" / "log");
    fs::create_directories(root / "remote_tmp");
    std::ofstream(root / "home" / "log" / "vxserver.log")
        << "[" << TimeUtils::timestamp_to_text(TimeUtils::get_current_us_timestamp()) << ".000] ERROR one\n";
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    Value nodes = Value::array({Value{{"ip", "127.0.0.6"}, {"ssh_port", sshd.port()}, {"ssh_username", "root"},
                                      {"ssh_key_file", vxdiag::testing_util::PrivateSshd::client_key()},
                                      {"home_path", (root / "home").string()}}});
    GatherComponentLogHandler h;
    h.init(ctx, Value{{"nodes", nodes}, {"since", "1h"}, {"store_dir", (root / "out").string()},
                      {"temp_dir", (root / "remote_tmp").string()}});
    h.handle();
    ASSERT_EQ(h.gather_tuples().size(), 1u);
    const std::string info = h.gather_tuples()[0]["info"];
    EXPECT_EQ(h.gather_tuples()[0]["success"], "Fail");
    EXPECT_EQ(info.rfind("Socket error: disconnected: ", 0), 0u) << info;
    const std::string summary =
        vxdiag::testing_util::TempDir::read((fs::path(h.store_dir()) / "result_summary.txt").string());
    EXPECT_NE(summary.find("| Socket error: disconnected: "), std::string::npos) << summary;
    EXPECT_TRUE(fs::is_empty(root / "remote_tmp"));
}

// A local node: the grep chain keeps lines holding every pattern, compressed
// files travel whole, a file without a match stays as an empty file; then the
// extracted archive, a scope with no directory and the size limit.
TEST(GatherLogE2E, GrepChainScopesAndSizeLimitOnLocalNode) {
    std::string t = (fs::temp_directory_path() / "vxdiag_gl_XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    fs::create_directories(dir / "home" / "log");
    fs::create_directories(dir / "remote_tmp");
    std::string gz(300, '\0');
    for (size_t i = 0; i < gz.size(); ++i) gz[i] = static_cast<char>(i * 7);
    std::ofstream(dir / "home" / "log" / "vxserver.log") << "ERROR disk full\nERROR net\nINFO disk\n";
    std::ofstream(dir / "home" / "log" / "election.log") << "nothing\n";
    std::ofstream(dir / "home" / "log" / ("vxserver.log." + TimeUtils::timestamp_to_filename_time(
                                                                 TimeUtils::get_current_us_timestamp()) +
                                          "000.gz"),
                  std::ios::binary)
        << gz;
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    Value nodes = Value::array({Value{{"ip", "127.0.0.1"}, {"home_path", (dir / "home").string()}}});
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    GatherComponentLogHandler h;
    h.init(ctx, Value{{"nodes", nodes},
                      {"since", "1h"},
                      {"store_dir", (dir / "out").string()},
                      {"temp_dir", (dir / "remote_tmp").string()},
                      {"grep", Value::array({"ERROR", "disk"})}});
    ASSERT_EQ(h.handle().code, 200);
    ASSERT_EQ(h.gather_tuples()[0]["success"], "Success") << h.gather_tuples()[0].dump();
    auto files = h.open_all_file();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files.begin()->second.size(), 3u);
    for (const auto& f : files.begin()->second) {
        std::string name = fs::path(f).filename().string();
        if (name == "vxserver.log") EXPECT_EQ(read(f), "ERROR disk full\n");
        else if (name == "election.log") EXPECT_EQ(read(f), "");
        else EXPECT_EQ(read(f), gz) << name;  // compressed: copied as it is
    }

    // A scope whose sub-directory is missing finds nothing.
    GatherComponentLogHandler alert;
    alert.init(ctx, Value{{"nodes", nodes}, {"scope", "alert"}, {"store_dir", (dir / "out").string()},
                          {"temp_dir", (dir / "remote_tmp").string()}});
    ASSERT_EQ(alert.handle().code, 500);
    EXPECT_EQ(alert.gather_tuples()[0]["info"], "no log found");

    // An archive over the size limit is not downloaded; with nothing gathered
    // from any node the run fails, naming the reason in the node's row.
    HandlerContext small = ctx;
    small.inner_config = Value{{"vxdiag", {{"basic", {{"file_size_limit", "100b"}}}}}};
    GatherComponentLogHandler big;
    big.init(small, Value{{"nodes", nodes}, {"store_dir", (dir / "big").string()},
                          {"temp_dir", (dir / "remote_tmp").string()}});
    ASSERT_EQ(big.handle().code, 500);
    EXPECT_EQ(big.gather_tuples()[0]["info"], "File too large over gather.file_size_limit");
    EXPECT_EQ(big.gather_tuples()[0]["file_path"], "");
    size_t archives = 0;
    for (auto& e : fs::recursive_directory_iterator(dir / "big")) archives += e.path().string().ends_with(".tar.gz");
    EXPECT_EQ(archives, 0u);
    EXPECT_TRUE(fs::is_empty(dir / "remote_tmp"));
    fs::remove_all(dir);
}

// An archive whose members climb out of the pack directory or lie outside the
// archive's own top directory (a summary file of its own, another node's
// directory): those members are skipped, the others extracted and listed.
TEST(GatherLogE2E, OpenAllFileSkipsMembersOutsideThePack) {
    std::string t = (fs::temp_directory_path() / "vxdiag_gl_XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    fs::create_directories(dir / "home" / "log");
    fs::create_directories(dir / "remote_tmp");
    std::ofstream(dir / "home" / "log" / "vxserver.log") << "x\n";
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    GatherComponentLogHandler h;
    h.init(ctx, Value{{"nodes", Value::array({Value{{"ip", "127.0.0.1"}, {"home_path", (dir / "home").string()}}})},
                      {"store_dir", (dir / "out").string()},
                      {"temp_dir", (dir / "remote_tmp").string()}});
    ASSERT_EQ(h.handle().code, 200);
    std::string path = h.gather_tuples()[0]["file_path"];
    ASSERT_FALSE(path.empty());
    // Replace the downloaded archive with a hostile one of the same name.
    fs::path escaped = dir / "escaped.txt";
    std::string top = fs::path(path).filename().string();
    top.resize(top.size() - 7);  // the name without ".tar.gz"
    fs::path summary = fs::path(h.store_dir()) / "result_summary.txt";
    std::string summary_before = [&] {
        std::ifstream in(summary, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    archive* w = archive_write_new();
    archive_write_add_filter_gzip(w);
    archive_write_set_format_pax_restricted(w);
    ASSERT_EQ(archive_write_open_filename(w, path.c_str()), ARCHIVE_OK);
    for (std::string name : {top + "/ok.log", std::string("../escaped.txt"), escaped.string(),
                             top + "/../../escaped.txt", std::string("result_summary.txt"),
                             std::string("other_node/x.log"), top + "/../other_node/y.log", "./" + top + "/dot.log"}) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, 3);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(w, e);
        archive_write_data(w, "ok\n", 3);
        archive_entry_free(e);
    }
    archive_write_close(w);
    archive_write_free(w);

    auto files = h.open_all_file();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[path], (std::vector<std::string>{(fs::path(h.store_dir()) / top / "ok.log").string(),
                                                     (fs::path(h.store_dir()) / top / "dot.log").string()}));
    EXPECT_TRUE(fs::exists(fs::path(h.store_dir()) / top / "ok.log"));
    EXPECT_FALSE(fs::exists(escaped));
    EXPECT_FALSE(fs::exists(dir / "out" / "escaped.txt"));
    EXPECT_FALSE(fs::exists(fs::path(h.store_dir()) / "other_node"));
    std::ifstream in(summary, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), summary_before);  // the pack's summary untouched
    fs::remove_all(dir);
}

// Two runs into one directory (scene mode, or two runs in the same second):
// their tables follow each other in result_summary.txt, each on lines of its own.
TEST(GatherLogE2E, SummaryTablesOfTwoRunsStayApart) {
    std::string t = (fs::temp_directory_path() / "vxdiag_gl_XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    fs::create_directories(dir / "home" / "log");
    fs::create_directories(dir / "remote_tmp");
    fs::create_directories(dir / "out");
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    for (int i = 0; i < 2; ++i) {
        GatherComponentLogHandler h;
        h.init(ctx, Value{{"nodes", Value::array({Value{{"ip", "127.0.0.1"}, {"home_path", (dir / "home").string()}}})},
                          {"store_dir", (dir / "out").string()},
                          {"is_scene", true},
                          {"temp_dir", (dir / "remote_tmp").string()}});
        // No log in the window: nothing gathered is the run's failure; the
        // summary table is written all the same.
        ASSERT_EQ(h.handle().code, 500);
    }
    std::ifstream in(dir / "out" / "result_summary.txt");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    size_t titles = 0;
    for (const auto& l : lines) {
        titles += l.find("Gather vxserver Log Summary on") != std::string::npos;
        // A rule line is made of "+" and "-" only: never two tables glued on one line.
        if (!l.empty() && l[0] == '+') EXPECT_EQ(l.find("++"), std::string::npos) << l;
    }
    EXPECT_EQ(titles, 2u);
    std::ifstream raw(dir / "out" / "result_summary.txt", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(raw)), {});
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
    fs::remove_all(dir);
}

// File names a node may hold are any bytes but "/" and NUL: a name that looks
// like a listing marker or holds a line break is one name, never an index.
// Only regular files are listed: with scope alert the "alert" directory
// itself (whose name matches "*alert*") is no log file.
TEST(GatherLogE2E, ListingIsUnambiguousAndHoldsFilesOnly) {
    std::string t = (fs::temp_directory_path() / "vxdiag_gl_XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    fs::path log = dir / "home" / "log";
    fs::create_directories(log / "alert");
    fs::create_directories(log / "vxserver.log.d");  // a directory among the files
    fs::create_directories(dir / "remote_tmp");
    const std::vector<std::string> hostile = {"@@vxdiag_dir 99999 vxserver.log", "#7 vxserver.log",
                                              "vxserver.log\n#99999\n.x"};
    for (const auto& n : hostile) std::ofstream(log / n) << "x\n";
    std::ofstream(log / "alert" / "alert.log") << "a\n";
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    Value nodes = Value::array({Value{{"ip", "127.0.0.1"}, {"home_path", (dir / "home").string()}}});
    auto members = [](const std::string& path) {
        std::vector<std::string> out;
        archive* a = archive_read_new();
        archive_read_support_filter_all(a);
        archive_read_support_format_all(a);
        if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
            archive_entry* e;
            while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
                std::string n = archive_entry_pathname(e);
                out.push_back(n.substr(n.find('/') + 1));
            }
        }
        archive_read_free(a);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (int recent : {0, 1}) {
        GatherComponentLogHandler all;
        all.init(ctx, Value{{"nodes", nodes}, {"since", "1h"}, {"recent_count", recent},
                            {"store_dir", (dir / "out").string()}, {"temp_dir", (dir / "remote_tmp").string()}});
        ASSERT_EQ(all.handle().code, 200);
        const Value& row = all.gather_tuples()[0];
        ASSERT_EQ(row["success"], "Success") << row.dump();
        std::vector<std::string> want = {"#7 vxserver.log", "@@vxdiag_dir 99999 vxserver.log", "alert.log",
                                         "vxserver.log\n#99999\n.x"};
        // The window keeps only names ending in .log or .wf.
        if (recent == 0) want = {"#7 vxserver.log", "@@vxdiag_dir 99999 vxserver.log", "alert.log"};
        EXPECT_EQ(members(row["file_path"].get<std::string>()), want) << recent;
    }
    GatherComponentLogHandler alert;
    alert.init(ctx, Value{{"nodes", nodes}, {"scope", "alert"}, {"recent_count", 1},
                          {"store_dir", (dir / "out").string()}, {"temp_dir", (dir / "remote_tmp").string()}});
    ASSERT_EQ(alert.handle().code, 200);
    const Value& row = alert.gather_tuples()[0];
    ASSERT_EQ(row["success"], "Success") << row.dump();
    EXPECT_EQ(members(row["file_path"].get<std::string>()), std::vector<std::string>{"alert.log"});
    EXPECT_TRUE(fs::is_empty(dir / "remote_tmp"));
    fs::remove_all(dir);
}

// Hundreds of selected files with long names: the copy is split over as many
// host commands as the command-line limit needs, and the row stays short.
TEST(GatherLogE2E, CopiesAnyNumberOfFiles) {
    std::string t = (fs::temp_directory_path() / "vxdiag_gl_XXXXXX").string();
    fs::path dir = ::mkdtemp(t.data());
    fs::path log = dir / "home" / "log";
    fs::create_directories(log);
    fs::create_directories(dir / "remote_tmp");
    const int kFiles = 700;
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(log / (std::string(200, 'v') + "_vxserver_" + std::to_string(i) + ".log")) << "ERROR " << i << "\n";
    HandlerContext ctx("gather_log", "gather");
    ctx.stdio = IO::fake();
    ctx.inner_config = Value{{"vxdiag", {{"basic", {{"file_number_limit", 1000}}}}}};
    Value nodes = Value::array({Value{{"ip", "127.0.0.1"}, {"home_path", (dir / "home").string()}}});
    for (Value grep : {Value::array(), Value::array({"ERROR"})}) {
        GatherComponentLogHandler h;
        h.init(ctx, Value{{"nodes", nodes}, {"since", "1h"}, {"grep", grep}, {"store_dir", (dir / "out").string()},
                          {"temp_dir", (dir / "remote_tmp").string()}});
        ASSERT_EQ(h.handle().code, 200);
        const Value& row = h.gather_tuples()[0];
        ASSERT_EQ(row["success"], "Success") << row.dump().substr(0, 2000);
        size_t n = 0;
        archive* a = archive_read_new();
        archive_read_support_filter_all(a);
        archive_read_support_format_all(a);
        ASSERT_EQ(archive_read_open_filename(a, row["file_path"].get<std::string>().c_str(), 65536), ARCHIVE_OK);
        archive_entry* e;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) ++n;
        archive_read_free(a);
        EXPECT_EQ(n, static_cast<size_t>(kFiles)) << grep.dump();
    }
    EXPECT_LT(fs::file_size(dir / "out" / fs::directory_iterator(dir / "out")->path().filename() / "result_summary.txt"),
              16u * 1024);
    // More names than one argument list holds (about 2.3 MB with the pack's
    // directory before each): packed all the same.
    const int kMany = 7000;
    for (int i = kFiles; i < kMany; ++i)
        std::ofstream(log / (std::string(235, 'v') + "_vxserver_" + std::to_string(i) + ".log")) << "x\n";
    ctx.inner_config = Value{{"vxdiag", {{"basic", {{"file_number_limit", 20000}}}}}};
    GatherComponentLogHandler many;
    many.init(ctx, Value{{"nodes", nodes}, {"since", "1h"}, {"store_dir", (dir / "many").string()},
                         {"temp_dir", (dir / "remote_tmp").string()}});
    ASSERT_EQ(many.handle().code, 200);
    const Value& row = many.gather_tuples()[0];
    ASSERT_EQ(row["success"], "Success") << row.dump().substr(0, 2000);
    size_t n = 0;
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    ASSERT_EQ(archive_read_open_filename(a, row["file_path"].get<std::string>().c_str(), 65536), ARCHIVE_OK);
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) ++n;
    archive_read_free(a);
    EXPECT_EQ(n, static_cast<size_t>(kMany));
    EXPECT_TRUE(fs::is_empty(dir / "remote_tmp"));
    fs::remove_all(dir);
}

}  // namespace gather_log_test
