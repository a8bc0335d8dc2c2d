// What a node says about its core files: the `find -ls` listing (GNU find's
// escapes), the core pattern of sysctl.conf and the listed times.
#include <gtest/gtest.h>

#include "common/tool/time_utils.hpp"
#include "handler/gather/core_file_listing.hpp"

namespace core_file_listing_test {

using namespace vxdiag;

// Only the three well-formed file lines survive, in order. The listing also holds a find error
// message, a line whose size column is not a number, and an empty line.
TEST(CoreFileListing, FindLsLinesKeepWholePaths) {
    std::string text =
        " 10962055      0 -rw-r--r--   1 root     root      5242880 Jun  1  2026 /cores/a\\ b/core.1\\ 2\n"
        " 10962056      4 -rw-------   1 admin    admin  1073741824 Dec 14 12:09 /root/vxserver/core.4021\n"
        " 10962195      4 -rw-r--r--   1 root     root            1 Dec 14 12:09 /c/core.new\\nline\\\\x\\303\\251\\\"\n"
        "find: '/root/x': Permission denied\n"
        " 1 2 3 4 5 6 notanumber Dec 14 12:09 /c/core.bad\n"
        "\n";
    auto files = CoreFileListing::parse_find_ls(text);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, "/cores/a b/core.1 2");
    EXPECT_EQ(files[0].size, 5242880);
    // The mtime columns are joined by single spaces, so the double space in "Jun  1" collapses.
    EXPECT_EQ(files[0].mtime, "Jun 1 2026");
    EXPECT_EQ(files[0].inode, "10962055");
    EXPECT_EQ(files[1].path, "/root/vxserver/core.4021");
    EXPECT_EQ(files[1].size, 1073741824);
    EXPECT_EQ(files[1].mtime, "Dec 14 12:09");
    EXPECT_EQ(files[2].path, "/c/core.new\nline\\x\xc3\xa9\"");
    // as_value orders the keys path, size, mtime, inode, with size as a number and inode as a
    // string.
    EXPECT_EQ(json_dumps(files[1].as_value()),
              "{\"path\": \"/root/vxserver/core.4021\", \"size\": 1073741824, \"mtime\": \"Dec 14 12:09\", "
              "\"inode\": \"10962056\"}");
}

TEST(CoreFileListing, CorePatternOfSysctl) {
    struct Case {
        const char* text;
        std::optional<std::string> dir;
        bool noted;
    };
    // Only an absolute pattern yields a directory. A piped or relative pattern yields a note and
    // no directory. A directory part holding a % specifier is cut off, leaving its parent plus a
    // note. Commented lines are skipped, whitespace is trimmed and doubled slashes collapse. The
    // last assignment wins, and an empty value yields nothing.
    const Case cases[] = {
        {"", std::nullopt, false},
        {"vm.swappiness = 10\n", std::nullopt, false},
        {"kernel.core_pattern = /data/cores/core.%e.%p\n", "/data/cores", false},
        {"kernel.core_pattern=/data/my cores/core-%p\n", "/data/my cores", false},
        {"kernel.core_pattern = |/usr/lib/systemd/systemd-coredump %P %u\n", std::nullopt, true},
        {"kernel.core_pattern = core.%p\n", std::nullopt, true},
        {"kernel.core_pattern = /var/crash/%e/core.%p\n", "/var/crash", true},
        {"kernel.core_pattern = /core.%p\n", "/", false},
        {"# kernel.core_pattern = /old/core\n  kernel.core_pattern = /new//core.%p \n", "/new", false},
        {"kernel.core_pattern = /a/core\nkernel.core_pattern = /b/core\n", "/b", false},
        {"kernel.core_pattern =\n", std::nullopt, false},
    };
    for (const Case& c : cases) {
        CoreDirectory d = CoreFileListing::core_dir_from_sysctl(c.text);
        EXPECT_EQ(d.dir, c.dir) << c.text;
        EXPECT_EQ(!d.note.empty(), c.noted) << c.text << " -> " << d.note;
    }
}

TEST(CoreFileListing, ListedTimes) {
    auto at = [](const char* text) { return TimeUtils::datetime_to_timestamp(text); };
    // A time of day takes the year passed in, while a listed year gives midnight of that date.
    EXPECT_EQ(CoreFileListing::listed_time_us("Dec 14 12:09", 2026), at("2026-12-14 12:09:00"));
    EXPECT_EQ(CoreFileListing::listed_time_us("Jun 1 2025", 2026), at("2025-06-01 00:00:00"));
    // A misspelled month, an impossible day, a missing or extra column, or a non-numeric field
    // each give no time.
    for (const char* bad : {"Dez 14 12:09", "Feb 30 2026", "Dec 14", "Dec x 12:09", "Dec 14 12:09 extra", "Dec 14 1a:09"})
        EXPECT_EQ(CoreFileListing::listed_time_us(bad, 2026), std::nullopt) << bad;
}

TEST(CoreFileListing, Answers) {
    // Surrounding whitespace, including CR and LF, is trimmed, and then only y or yes in any
    // letter case counts as yes.
    for (const char* yes : {"y", "Y", "yes", "  YES \n", "Yes\r\n"}) EXPECT_TRUE(CoreFileListing::is_yes(yes)) << yes;
    for (const char* no : {"", "n", "no", "ye", "yes please", "\n"}) EXPECT_FALSE(CoreFileListing::is_yes(no)) << no;
}

}  // namespace core_file_listing_test
