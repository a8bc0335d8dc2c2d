// Partial downloads: a ".part" that a live download holds survives a sweep;
// one that a killed run left is removed, however deep in the store it lies;
// links and other names are left alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/io/io.hpp"
#include "common/pending_file.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"
#include "temp_dir.hpp"

namespace vxdiag {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;

TEST(PartFileSweep, RemovesOnlyWhatNoLiveDownloadHolds) {
    TempDir d;
    d.write("pack_1/node_a/a.tar.gz.part", "half");
    std::string deep = d.write("pack_1/x/y/z/too_deep.part", "half");  // below the sweep's depth
    std::string other = d.write("pack_1/notes.partial", "keep");
    std::string target = d.write("pack_1/real.bin", "data");
    fs::create_symlink(target, d.file("pack_1/link.part"));
    // A live download in this process, and one in a child that a kill left holding nothing.
    int live = open_part_file(d.file("b.tar.gz.part"));
    pid_t child = ::fork();
    if (child == 0) {
        open_part_file(d.file("pack_2_killed.part"));
        ::_exit(0);  // ends without removing its ".part", as a killed run does
    }
    int status = 0;
    ::waitpid(child, &status, 0);

    auto removed = sweep_part_files(d.path(), 3);
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected = {d.file("pack_1/node_a/a.tar.gz.part"), d.file("pack_2_killed.part")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_TRUE(fs::exists(d.file("b.tar.gz.part")));
    EXPECT_TRUE(fs::exists(deep));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_symlink(d.file("pack_1/link.part")));
    EXPECT_TRUE(fs::exists(target));

    // Once the live download lets go, its leftover goes too.
    ::close(live);
    EXPECT_EQ(sweep_part_files(d.path(), 3), std::vector<std::string>{d.file("b.tar.gz.part")});
}

TEST(PartFileSweep, AFileHeldByAnotherDownloadIsNotTakenOver) {
    TempDir d;
    int first = open_part_file(d.file("x.part"));
    ASSERT_EQ(::write(first, "abc", 3), 3);
    // A second writer of the same name gives up instead of truncating the first one's data.
    EXPECT_ANY_THROW(open_part_file(d.file("x.part")));
    EXPECT_EQ(fs::file_size(d.file("x.part")), 3u);
    ::close(first);
    int second = open_part_file(d.file("x.part"));
    EXPECT_EQ(fs::file_size(d.file("x.part")), 0u);
    ::close(second);
}

// An analysis makes a fresh result directory per run: the partial node pack
// that a killed online `analyze log` left in its directory ("gathered_logs")
// goes when the next run makes its own, unless a live run holds it.
TEST(PartFileSweep, TheNextAnalysisRemovesAKilledRunsPartialPack) {
    TempDir d;
    d.write("vxdiag_analyze_pack_20260101000000/gathered_logs/vxserver_log_local_x.tar.gz.part", "311 MB");
    fs::create_directories(d.file("vxdiag_analyze_pack_20260101000001/gathered_logs"));
    int live = open_part_file(d.file("vxdiag_analyze_pack_20260101000001/gathered_logs/other.tar.gz.part"));
    std::string made = analyzer::make_result_dir(d.path(), IO::fake());
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_FALSE(fs::exists(d.file("vxdiag_analyze_pack_20260101000000/gathered_logs/vxserver_log_local_x.tar.gz.part")));
    EXPECT_TRUE(fs::exists(d.file("vxdiag_analyze_pack_20260101000001/gathered_logs/other.tar.gz.part")));
    ::close(live);
}

}  // namespace
}  // namespace vxdiag
