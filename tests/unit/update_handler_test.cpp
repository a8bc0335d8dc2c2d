// Task-data installs from local archives: rotation to the ".d" directories,
// members that must not land outside the work directory, and archives that
// fail, which must leave the live data and its backup as they were.
#include "handler/update/update_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/tool/yaml_utils.hpp"
#include "tar_fixture.hpp"
#include "captured_io.hpp"
#include "temp_dir.hpp"

namespace update_handler_test {

using namespace vxdiag;
using vxdiag::testing_util::CapturedIO;
using namespace vxdiag::testing_util;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        const char* h = std::getenv("HOME");
        old_home_ = h ? h : "";
        ::setenv("HOME", home_.path().c_str(), 1);
        work_ = home_.path() + "/.vxdiag";
    }
    void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

    // A handler as the home object builds it for `update [--file F]`.
    UpdateHandler handler(const std::string& file = "", const Value& inner = Value::object()) {
        auto ctx = std::make_shared<HandlerContext>("update", "update");
        ctx->stdio = console_.io;
        ctx->inner_config = inner;
        ctx->options = Value{{"file", file.empty() ? Value(nullptr) : Value(file)}, {"force", nullptr}};
        return UpdateHandler(ctx);
    }
    std::string archive(const std::string& name, const std::vector<TarMember>& members) {
        std::string p = scratch_.file(name);
        write_tar(p, members);
        return p;
    }
    std::string read(const std::string& rel) const { return TempDir::read(work_ + "/" + rel); }
    void put(const std::string& rel, const std::string& text) const {
        fs::create_directories(fs::path(work_ + "/" + rel).parent_path());
        std::ofstream(work_ + "/" + rel) << text;
    }
    // The work directory holds no staging leftovers.
    bool no_staging_left() const {
        for (const auto& e : fs::directory_iterator(work_))
            if (e.path().filename().string().rfind(".update_staging_", 0) == 0) return false;
        return true;
    }

    TempDir home_, scratch_;
    std::string old_home_, work_;
    CapturedIO console_;
};

std::vector<TarMember> task_data(const std::string& tag) {
    return {tar_dir("check"), tar_file("check/tasks/t.lua", "check " + tag), tar_file("gather/tasks/s.yaml", "gather " + tag),
            tar_file("rca/r.lua", "rca " + tag)};
}

}  // namespace

TEST_F(UpdateInstall, FileInstallRotatesAndTwoInstallsKeepOnlyThePreviousData) {
    put("check/tasks/t.lua", "check live");
    put("gather.d/old.txt", "older backup");  // replaced by the first rotation
    put("config.yml", "cluster config");
    put(".update_staging_killed/check/x", "left by an install that was killed");

    auto members = task_data("A");
    members.push_back(tar_file("config.yml", "from the archive"));  // never installed
    members.push_back(tar_file("log/vxdiag.log", "from the archive"));
    VxdiagResult r = handler(archive("a.tar", members)).handle();
    ASSERT_EQ(r.code, 200) << console_.text();
    EXPECT_EQ(r.data, Value({{"msg", "Successfully updated. The original data is stored in the *. d folder."}}));
    EXPECT_THAT(console_.text(),
                HasSubstr("[update] Successfully updated. The original data is stored in the *. d folder."));
    EXPECT_EQ(read("check/tasks/t.lua"), "check A");
    EXPECT_EQ(read("gather/tasks/s.yaml"), "gather A");
    EXPECT_EQ(read("check.d/tasks/t.lua"), "check live");
    EXPECT_FALSE(fs::exists(work_ + "/gather.d"));  // no live gather before: the old backup is gone
    EXPECT_EQ(read("config.yml"), "cluster config");
    EXPECT_FALSE(fs::exists(work_ + "/log/vxdiag.log"));
    EXPECT_THAT(console_.text(), HasSubstr("archive entry 'config.yml' ignored"));
    Value record = YamlUtils::load_file(work_ + "/data_version.yaml");
    EXPECT_EQ(record["remote_tar_sha"], "");
    EXPECT_NEAR(record["data_update_time"].get<double>(), static_cast<double>(std::time(nullptr)), 5);
    EXPECT_EQ(YamlUtils::dump(record).rfind("data_update_time: ", 0), 0u);  // block style, keys in order

    ASSERT_EQ(handler(archive("b.tar", task_data("B"))).handle().code, 200);
    EXPECT_EQ(read("check/tasks/t.lua"), "check B");
    EXPECT_EQ(read("check.d/tasks/t.lua"), "check A");
    EXPECT_EQ(read("rca.d/r.lua"), "rca A");
    EXPECT_TRUE(no_staging_left());
}

// Members whose names do not fit a tar header (GNU long-name members, pax
// path records) are installed under their whole names, without a warning.
TEST_F(UpdateInstall, LongNamesAreInstalledWhole) {
    const std::string dir = "check/" + std::string(150, 'd');
    const std::string file = dir + "/" + std::string(120, 'f') + ".lua";
    const std::string utf8 = "gather/" + std::string(40, 'g') + "\xC3\xA9\xC3\xA9" + std::string(80, 'h') + ".yaml";
    for (bool gnu : {true, false}) {
        SCOPED_TRACE(gnu ? "gnu" : "pax");
        std::string p = scratch_.file(gnu ? "gnu.tar" : "pax.tar");
        write_tar(p, {tar_dir(dir), tar_file(file, "long"), tar_file(utf8, "utf8"), tar_file("rca/r.lua", "r")}, gnu);
        VxdiagResult r = handler(p).handle();
        ASSERT_EQ(r.code, 200) << console_.text();
        EXPECT_EQ(read(file), "long");
        EXPECT_EQ(read(utf8), "utf8");
        EXPECT_THAT(console_.text(), ::testing::Not(HasSubstr("skipped archive member")));
    }
}

TEST_F(UpdateInstall, HostileMembersAreRefusedAndTheRestInstalled) {
    TempDir outside;
    std::string abs = outside.path() + "/abs_escape";
    std::string p = archive("hostile.tar",
                            {tar_file("check/good.lua", "good"),
                             tar_file(abs, "absolute"),
                             tar_file("../dotdot_escape", "dotdot"),
                             tar_file("check/../../climb_escape", "climb"),
                             tar_symlink("check/to_etc", "/etc"),
                             tar_symlink("check/up", "../../.."),
                             tar_file("check/up/through_link", "through"),
                             tar_hardlink("check/passwd", "/etc/passwd"),
                             tar_symlink("check/inside", "../gather/x.yaml"),
                             tar_file("gather/x.yaml", "x")});
    VxdiagResult r = handler(p).handle();
    ASSERT_EQ(r.code, 200) << console_.text();
    EXPECT_EQ(read("check/good.lua"), "good");
    EXPECT_EQ(read("check/inside"), "x");  // a link that stays inside is kept
    EXPECT_FALSE(fs::exists(abs));
    for (const char* name : {"dotdot_escape", "climb_escape", ".vxdiag/dotdot_escape", ".vxdiag/climb_escape"})
        EXPECT_FALSE(fs::exists(home_.path() + "/" + name)) << name;
    EXPECT_FALSE(fs::exists(fs::path(home_.path()).parent_path() / "dotdot_escape"));
    for (const char* name : {"check/to_etc", "check/passwd"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(work_ + "/" + name))) << name;
    // The refused link's name became a plain directory of the later member.
    EXPECT_FALSE(fs::is_symlink(work_ + "/check/up"));
    EXPECT_EQ(read("check/up/through_link"), "through");
    EXPECT_THAT(console_.text(), HasSubstr("skipped archive member"));
}

TEST_F(UpdateInstall, AnArchiveThatFailsLeavesLiveDataAndBackupAsTheyWere) {
    // A valid start, then a member whose data is cut off; a file that is no
    // archive; an archive without any task directory.
    std::string whole = archive("whole.tar", {tar_file("check/a.lua", "new a"),
                                              tar_file("gather/big.bin", std::string(200000, 'z'))});
    std::string cut = scratch_.file("cut.tar");
    fs::copy_file(whole, cut);
    fs::resize_file(cut, 100000);
    std::string junk = scratch_.write("junk.tar", std::string(5000, '\x07'));
    std::string empty = archive("none.tar", {tar_file("notes.txt", "no task data")});

    struct Case {
        std::string archive, why;  // the failure names the archive and why it failed
    };
    for (const Case& c : {Case{cut, "runcated"}, Case{junk, "Unrecognized archive format"},
                          Case{empty, "holds none of the task directories"}}) {
        const std::string& bad = c.archive;
        SCOPED_TRACE(bad);
        put("check/a.lua", "live a");
        put("check.d/a.lua", "backup a");
        put("data_version.yaml", "data_update_time: 1\nremote_tar_sha: abc\n");
        try {
            handler(bad).handle();
            ADD_FAILURE() << "installed a bad archive";
        } catch (const VXDIAGException& e) {
            EXPECT_THAT(e.what(), HasSubstr(bad));
            EXPECT_THAT(e.what(), HasSubstr(c.why));
        }
        EXPECT_EQ(read("check/a.lua"), "live a");
        EXPECT_EQ(read("check.d/a.lua"), "backup a");
        EXPECT_FALSE(fs::exists(work_ + "/gather"));
        EXPECT_EQ(read("data_version.yaml"), "data_update_time: 1\nremote_tar_sha: abc\n");
        EXPECT_TRUE(no_staging_left());
    }
}

// Member names drawn from a table (plain ASCII, two-, three- and four-byte
// UTF-8, bytes that are no UTF-8, blanks and quotes), with components of 20
// and 200 characters and paths of a few up to about 1,000, in the GNU and
// the pax layout: every one is installed under its own bytes, none is
// refused, and no warning speaks of a name that cannot be read.
TEST_F(UpdateInstall, GeneratedMemberNamesAreInstalledUnderTheirOwnBytes) {
    const std::vector<std::string> alphabets = {"abc-_.", "\xC3\xA9\xC3\xBC", "\xE6\x97\xA5\xE6\x9C\xAC",
                                                "\xF0\x9F\x98\x80", "\xE9\xFF\x80", " '\"$"};
    uint64_t seed = 7;
    auto pick = [&](size_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<size_t>((seed >> 33) % n);
    };
    // A component of about `chars` characters from one alphabet (cut where a character ends).
    auto component = [&](size_t chars) {
        const std::string& a = alphabets[pick(alphabets.size())];
        std::string out;
        while (out.size() < chars) {
            size_t at = pick(a.size());
            while (at > 0 && (static_cast<unsigned char>(a[at]) & 0xC0) == 0x80) --at;
            size_t end = at + 1;
            while (end < a.size() && (static_cast<unsigned char>(a[end]) & 0xC0) == 0x80) ++end;
            out += a.substr(at, end - at);
        }
        return "n" + out;  // never "." or ".."
    };
    for (bool gnu : {true, false}) {
        for (size_t chars : {size_t{20}, size_t{200}}) {
            SCOPED_TRACE(std::string(gnu ? "gnu" : "pax") + ", components of " + std::to_string(chars));
            std::vector<TarMember> members = {tar_file("rca/r.lua", "r")};
            std::vector<std::pair<std::string, std::string>> expected;
            for (int i = 0; i < 24; ++i) {
                // A directory of its own per member, so no member's path is another's directory.
                std::string path = std::string(i % 2 ? "check" : "gather") + "/m" + std::to_string(i);
                for (size_t depth = 1 + pick(chars == 20 ? 6 : 4); depth > 0; --depth) path += "/" + component(chars);
                std::string body = "member " + std::to_string(i);
                members.push_back(tar_file(path, body));
                expected.emplace_back(path, body);
            }
            std::string p = scratch_.file(std::string(gnu ? "g" : "p") + std::to_string(chars) + ".tar");
            write_tar(p, members, gnu);
            VxdiagResult r = handler(p).handle();
            ASSERT_EQ(r.code, 200) << console_.text();
            for (const auto& [path, body] : expected) EXPECT_EQ(read(path), body) << path;
            EXPECT_THAT(console_.text(), ::testing::Not(HasSubstr("skipped")));
        }
    }
}

// Devices and FIFOs are refused as what they are, next to the members that
// would land outside; the rest is installed. (A tar cannot hold a socket.)
TEST_F(UpdateInstall, SpecialMembersAreNamedAsWhatTheyAre) {
    std::string p = archive("special.tar", {tar_file("check/good.lua", "good"),
                                            tar_special("check/fifo", TarMember::Fifo),
                                            tar_special("check/tty", TarMember::CharDevice),
                                            tar_special("check/disk", TarMember::BlockDevice),
                                            tar_file("../up.lua", "up"),
                                            tar_symlink("check/etc", "/etc")});
    VxdiagResult r = handler(p).handle();
    ASSERT_EQ(r.code, 200) << console_.text();
    EXPECT_EQ(read("check/good.lua"), "good");
    const std::string text = console_.text();
    for (const char* line : {"skipped archive member 'check/fifo': it is a FIFO; only files, directories and links",
                             "skipped archive member 'check/tty': it is a character device; only files",
                             "skipped archive member 'check/disk': it is a block device; only files",
                             "skipped archive member '../up.lua': its path climbs out of the target directory",
                             "skipped archive member 'check/etc': it is a symbolic link to '/etc', outside"})
        EXPECT_THAT(text, HasSubstr(line));
    for (const char* name : {"fifo", "tty", "disk"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(work_ + "/check/" + name))) << name;
        EXPECT_THAT(text, ::testing::Not(HasSubstr(std::string("'check/") + name + "': it would land outside")));
    }
}

TEST_F(UpdateInstall, FileArgumentErrors) {
    struct Case {
        std::string file;
        std::string message;
    };
    std::string gz = scratch_.write("data.tar.gz", "x");
    // A compressed tar, as its first bytes say: the message names the compression and the way out.
    std::string plain = archive("inner.tar", task_data("Z"));
    std::string real_gz = scratch_.file("real.tar.gz");
    ASSERT_EQ(std::system(("gzip -c '" + plain + "' > '" + real_gz + "'").c_str()), 0);
    std::string xz = scratch_.write("data.tar.xz", std::string("\xFD" "7zXZ\0rest", 10));
    const std::string long_name = "~/" + std::string(300, 'q');
    for (const Case& c : {Case{scratch_.file("missing.tar"), scratch_.file("missing.tar") + " does not exist."},
                          Case{gz, gz + " is not a tar file."},
                          Case{real_gz, real_gz + " is not a tar file. It is gzip-compressed: give the plain .tar it "
                                                  "holds (unpack it first, for example with gunzip -k)."},
                          Case{xz, xz + " is not a tar file. It is xz-compressed: give the plain .tar it holds (unpack "
                                        "it first, for example with unxz -k)."},
                          // A path is echoed up to 200 characters and how many more there were.
                          Case{long_name, home_.path() + "/" + std::string(200 - home_.path().size() - 1, 'q') +
                                              " (" + std::to_string(home_.path().size() + 1 + 100) +
                                              " characters more) does not exist."},
                          Case{"~/nothing_here.tar", home_.path() + "/nothing_here.tar does not exist."}}) {
        SCOPED_TRACE(c.file);
        VxdiagResult r = handler(c.file).handle();
        EXPECT_EQ(r.code, 500);
        EXPECT_EQ(r.error_data, c.message);
        EXPECT_THAT(console_.text(), HasSubstr("[ERROR] " + c.message));
    }
    EXPECT_FALSE(fs::exists(work_ + "/data_version.yaml"));
}

TEST_F(UpdateInstall, WithoutAnUpdateServerNothingIsDownloadedAndTheUserIsToldWhy) {
    put("check/a.lua", "live a");
    VxdiagResult r = handler().handle();
    EXPECT_EQ(r.code, 500);
    EXPECT_THAT(r.error_data.get<std::string>(), HasSubstr("no update server is set (vxdiag.services.update_server)"));
    EXPECT_THAT(r.error_data.get<std::string>(), HasSubstr("update --file"));
    EXPECT_FALSE(fs::exists(work_ + "/remote_version.yaml"));
    EXPECT_EQ(read("check/a.lua"), "live a");

    // Only https is trusted for the update server.
    r = handler("", Value{{"vxdiag", {{"services", {{"update_server", "http://127.0.0.1:1"}}}}}}).handle();
    EXPECT_EQ(r.code, 500);
    EXPECT_THAT(r.error_data.get<std::string>(), HasSubstr("Failed to update. Error message: "));
    EXPECT_THAT(r.error_data.get<std::string>(), HasSubstr("is not an https address"));
}

}  // namespace update_handler_test
