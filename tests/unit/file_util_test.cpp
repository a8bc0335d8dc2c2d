/*
 * Exercises the file helpers: reading and formatting size texts in powers of 1024, writing private
 * files atomically or exclusively, reading only regular files under a size limit, hashing, making
 * and removing trees and files, unpacking tar.gz archives while refusing members that reach
 * outside the target, and repacking them as zip. Each test works in its own TempDir and, where an
 * outside reference exists, checks the results with shell tools such as sha256sum, tar, gzip and
 * unzip.
 */
#include "common/tool/file_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "common/tool/directory_util.hpp"
#include "temp_dir.hpp"

namespace file_util_test {

using namespace vxdiag;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {
// Standard error is merged into the returned text, so an unzip complaint, such as one about a
// wrong password, becomes part of what is compared.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}
// Returns the permission bits of p; a failed stat leaves st zeroed, so a missing file reads as 0.
unsigned mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
}  // namespace

TEST(FileUtil, SizeTexts) {
    // Units are powers of 1024 and their letters ignore case: 2G = 2 * 1024^3 = 2147483648 and
    // 1.5k = 1.5 * 1024 = 1536; spaces around the text are trimmed, and a second argument gives
    // the result in that unit, so 1T is 1024 in G.
    EXPECT_EQ(FileUtil::size("2G"), 2147483648.0);
    EXPECT_EQ(FileUtil::size("1.5k"), 1536.0);
    EXPECT_EQ(FileUtil::size(" 3m "), 3.0 * 1048576);
    EXPECT_EQ(FileUtil::size("1T", "G"), 1024.0);
    EXPECT_EQ(FileUtil::size("0b"), 0.0);
    struct Case {
        const char* text;
        const char* msg;
    };
    // The last character is taken as the unit, so "100" fails on unit 0; exponent and nan forms
    // are not accepted as numbers.
    const Case bad[] = {{"100", "unit 0 not in"}, {"1.5x", "unit x not in"}, {"-1G", "size cannot be negative!"},
                        {"", "empty"},         {"G", "not a number"},     {"1e3K", "not a number"},
                        {"nanK", "not a number"}};
    for (const auto& c : bad) {
        try {
            FileUtil::size(c.text);
            ADD_FAILURE() << c.text << " accepted";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.msg), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

// Whole bytes, and refused where a byte count no longer fits (2^63 bytes is
// 8388608T): sizes 10x apart around that bound and far past it.
TEST(FileUtil, SizeBytesFitsOrIsRefused) {
    const std::string huge = std::string(400, '9') + "b";
    // 2^63 bytes is 2^23 T = 8388608T, so 8388607T is the largest whole count of T that fits;
    // fractions are floored, so 8388607.5T adds 2^39 bytes, 0.4b gives 0, and 8388607.999...T
    // gives 2^63 - 1 instead of rounding up past the bound.
    struct Case {
        const char* text;
        long long bytes;  // -1: refused
    } cases[] = {{"2G", 2147483648LL},
                 {"1.5k", 1536},
                 {"0.4b", 0},
                 {"838860T", 838860LL << 40},
                 {"8388607T", 8388607LL << 40},
                 {"8388607.5T", (8388607LL << 40) + (1LL << 39)},
                 {"9223372036854775807B", 9223372036854775807LL},  // 2^63 - 1: read in whole numbers
                 {"9223372036854775808B", -1},
                 {"8388607.999999999999999999T", (8388607LL << 40) + (1LL << 40) - 1},
                 {"9000000T", -1},
                 {"8388608T", -1},
                 {"83886080T", -1},
                 {"8589934592G", -1},
                 {"1000000000000000000000000T", -1},
                 {huge.c_str(), -1}};
    for (const auto& c : cases) {
        if (c.bytes >= 0) {
            EXPECT_EQ(FileUtil::size_bytes(c.text), c.bytes) << c.text;
            continue;
        }
        try {
            FileUtil::size_bytes(c.text);
            ADD_FAILURE() << c.text << " accepted";
        } catch (const ValueError& e) {
            // Every refused case, the 400-digit number included, reports "too large" rather than a
            // parse error.
            EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

TEST(FileUtil, SizeFormat) {
    // Sizes get three decimals and a unit letter, and a value moves to the next unit only when it
    // is above 1024: 1024 stays 1024.000B, 1025 becomes 1025 / 1024 = 1.001K, and 2^40 is
    // 1024.000G.
    EXPECT_EQ(FileUtil::size_format(0), "0.000B");
    EXPECT_EQ(FileUtil::size_format(1024), "1024.000B");
    EXPECT_EQ(FileUtil::size_format(1025), "1.001K");
    EXPECT_EQ(FileUtil::size_format(1536), "1.500K");
    EXPECT_EQ(FileUtil::size_format(1099511627776.0), "1024.000G");
    EXPECT_EQ(FileUtil::size_format(2, "M"), "2.000M");
    EXPECT_EQ(FileUtil::size_format_pair(1536).second, "K");
    // Values past 1024^5, negative values and unknown units all throw ValueError.
    EXPECT_THROW(FileUtil::size_format(std::pow(1024.0, 5) + 1), ValueError);
    EXPECT_THROW(FileUtil::size_format(-1), ValueError);
    EXPECT_THROW(FileUtil::size_format(1, "X"), ValueError);
}

TEST(FileUtil, SecretFilesAreWrittenWholeAndPrivate) {
    TempDir dir;
    std::string p = dir.file("config.yml");
    ::umask(022);
    // With umask 022 a plain create would give 0644, yet the file comes out 0600.
    FileUtil::write_file_atomic(p, "one");
    EXPECT_EQ(TempDir::read(p), "one");
    EXPECT_EQ(mode_of(p), 0600u);
    ::chmod(p.c_str(), 0644);
    FileUtil::write_file_atomic(p, "two");
    EXPECT_EQ(TempDir::read(p), "two");
    EXPECT_EQ(mode_of(p), 0600u);  // replaced, not rewritten in place
    // write_file_exclusive throws on a path that exists and leaves its content as it was.
    EXPECT_THROW(FileUtil::write_file_exclusive(p, "three"), VXDIAGException);
    EXPECT_EQ(TempDir::read(p), "two");
    FileUtil::write_file_exclusive(dir.file("new"), "x");
    EXPECT_EQ(TempDir::read(dir.file("new")), "x");
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Only regular files are read, links followed; nothing else is opened for
// reading in a way that could wait or never end; a limit is a limit.
TEST(FileUtil, ReadFileTakesRegularFilesOnly) {
    TempDir dir;
    dir.write("plain.txt", "0123456789");
    fs::create_symlink(dir.path() + "/plain.txt", dir.path() + "/to_plain");
    fs::create_symlink("/dev/zero", dir.path() + "/to_zero");
    fs::create_symlink("/dev/stdin", dir.path() + "/to_stdin");
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    fs::create_directories(dir.path() + "/sub");
    EXPECT_EQ(FileUtil::read_file(dir.path() + "/to_plain"), "0123456789");
    // A limit equal to the size, 10 bytes, is accepted; a limit of 9 is refused below, with the
    // limit in the message.
    EXPECT_EQ(FileUtil::read_file(dir.path() + "/plain.txt", 10), "0123456789");
    // Links to /dev/zero and /dev/stdin, the FIFO and the directory are refused by file type, each
    // with exactly "not a regular file: " followed by the path.
    for (const char* name : {"to_zero", "to_stdin", "fifo", "sub"}) {
        std::string path = dir.path() + "/" + name;
        try {
            FileUtil::read_file(path);
            ADD_FAILURE() << name << " was read";
        } catch (const VXDIAGException& e) {
            EXPECT_EQ(std::string(e.what()), "not a regular file: " + path);
        }
    }
    try {
        FileUtil::read_file(dir.path() + "/plain.txt", 9);
        ADD_FAILURE() << "the limit was passed";
    } catch (const VXDIAGException& e) {
        EXPECT_EQ(std::string(e.what()), "file too large: " + dir.path() + "/plain.txt (more than 9 bytes)");
    }
    EXPECT_THROW(FileUtil::read_file(dir.path() + "/missing"), VXDIAGException);
}

TEST(FileUtil, Sha256MatchesSha256sum) {
    TempDir dir;
    std::string data(20000, 'x');
    std::string p = dir.write("f.bin", data);
    // sha256sum prints the 64 hex digits before the file name.
    std::string want = run("sha256sum " + p).substr(0, 64);
    EXPECT_EQ(FileUtil::calculate_sha256(p), want);
    // A missing file yields an empty string, not an exception.
    EXPECT_EQ(FileUtil::calculate_sha256(dir.file("missing")), "");
}

TEST(FileUtil, DirectoryAndFileRemoval) {
    TempDir dir;
    // mkdir creates the missing parents and succeeds again on a directory that already exists.
    EXPECT_TRUE(DirectoryUtil::mkdir(dir.file("a/b/c")));
    EXPECT_TRUE(DirectoryUtil::mkdir(dir.file("a/b/c")));
    dir.write("f", "x");
    EXPECT_TRUE(DirectoryUtil::mkdir(dir.file("f")));  // an existing file counts as success
    // f is a file, so nothing can be created beneath it.
    EXPECT_FALSE(DirectoryUtil::mkdir(dir.file("f/sub")));
    fs::create_symlink(dir.file("a"), dir.file("link"));
    // Removing a symlink to a directory removes only the link.
    EXPECT_TRUE(DirectoryUtil::rm(dir.file("link")));
    EXPECT_TRUE(fs::exists(dir.file("a/b/c")));  // only the link went
    EXPECT_FALSE(DirectoryUtil::rm(dir.file("f")));  // a plain file is no tree
    EXPECT_TRUE(DirectoryUtil::rm(dir.file("a")));
    // Removing a tree that is already gone still reports success, and FileUtil::rm does the same
    // for a file.
    EXPECT_TRUE(DirectoryUtil::rm(dir.file("a")));
    EXPECT_TRUE(FileUtil::rm(dir.file("f")));
    EXPECT_TRUE(FileUtil::rm(dir.file("f")));
    dir.write("files/x/1", "1");
    dir.write("files/2", "2");
    auto all = FileUtil::find_all_file(dir.file("files"));
    ASSERT_EQ(all.size(), 2u);
    // files/2 lies directly under files, so the top-down walk lists it before files/x/1.
    EXPECT_EQ(all[0], dir.file("files/2"));  // top-down
}

TEST(FileUtil, ExtractTarRefusesEscapes) {
    TempDir dir;
    std::string src = dir.file("src");
    dir.write("src/good/a.txt", "hello");
    dir.write("src/good/sub/b.txt", "world");
    dir.write("outside/victim", "keep");
    // Members: plain files, one climbing out with ../, one absolute, a symlink
    // pointing outside, a file written through that symlink, a fine relative link.
    std::string cmd = "cd " + src + " && ln -s ../../outside good/escape && ln -s a.txt good/fine &&"
                      " tar -cf ../t.tar good &&"
                      " tar -rPf ../t.tar --transform 's,^,../,' good/a.txt &&"
                      " tar -rPf ../t.tar " + dir.file("outside/victim") + " &&"
                      " mkdir -p x/escape && echo pwned > x/escape/victim &&"
                      " tar -rf ../t.tar --transform 's,^x,good,' x/escape/victim &&"
                      " gzip ../t.tar";
    // -P keeps the absolute path and the ../ name as given; the last member, renamed from
    // x/escape/victim to good/escape/victim by --transform, would write through the good/escape
    // link into outside.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dir.write("outside/victim", "after");  // the absolute member would bring back "keep"
    // The target is two levels deep, so a ../good/a.txt member would land in target/good, which is
    // checked below to stay absent.
    std::string target = dir.file("target/deep");
    fs::create_directories(target);
    EXPECT_TRUE(FileUtil::extract_tar(dir.file("t.tar.gz"), target));
    EXPECT_EQ(TempDir::read(target + "/good/a.txt"), "hello");
    EXPECT_EQ(TempDir::read(target + "/good/sub/b.txt"), "world");
    // The relative link to a sibling is kept, while the link pointing outside is not created.
    EXPECT_TRUE(fs::is_symlink(target + "/good/fine"));
    EXPECT_FALSE(fs::is_symlink(target + "/good/escape"));
    EXPECT_FALSE(fs::exists(dir.file("target/good/a.txt")));
    EXPECT_FALSE(fs::exists(dir.file("target/good")));
    // Neither the absolute member nor the write through the escaping link touched the outside
    // file.
    EXPECT_EQ(TempDir::read(dir.file("outside/victim")), "after");
}

TEST(FileUtil, ExtractTarReportsDamage) {
    TempDir dir;
    dir.write("bad.tar.gz", "not an archive at all");
    EXPECT_FALSE(FileUtil::extract_tar(dir.file("bad.tar.gz"), dir.file("t")));
    EXPECT_FALSE(FileUtil::extract_tar(dir.file("missing.tar.gz"), dir.file("t")));
    // A truncated gzip stream fails instead of claiming success.
    dir.write("src/big", std::string(300000, 'a') + std::string(300000, 'b'));
    // head keeps only the first 400 bytes, so the compressed stream is cut short.
    ASSERT_EQ(std::system(("cd " + dir.path() + " && tar -czf full.tar.gz src && head -c 400 full.tar.gz > cut.tar.gz").c_str()), 0);
    EXPECT_FALSE(FileUtil::extract_tar(dir.file("cut.tar.gz"), dir.file("t2")));
}

TEST(FileUtil, TarGzToZip) {
    TempDir dir;
    dir.write("pack/node1/log.txt", "log line\n");
    dir.write("pack/node1/deeper/trace.txt", "trace\n");
    ASSERT_EQ(std::system(("cd " + dir.path() + " && tar -czf p.tar.gz pack").c_str()), 0);
    std::string zip = dir.file("p.zip");
    // Success removes the source tar.gz, and member names in the zip start at node1/, below the
    // archive's top directory, as unzip -p shows.
    ASSERT_TRUE(FileUtil::tar_gz_to_zip(dir.path(), dir.file("p.tar.gz"), zip, ""));
    EXPECT_FALSE(fs::exists(dir.file("p.tar.gz")));
    std::string listing = run("unzip -l " + zip);
    EXPECT_NE(listing.find("node1/log.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("deeper/trace.txt"), std::string::npos) << listing;
    EXPECT_EQ(run("unzip -p " + zip + " node1/log.txt"), "log line\n");

    ASSERT_EQ(std::system(("cd " + dir.path() + " && tar -czf q.tar.gz pack").c_str()), 0);
    std::string zip2 = dir.file("q.zip");
    ASSERT_TRUE(FileUtil::tar_gz_to_zip(dir.path(), dir.file("q.tar.gz"), zip2, "s3cret"));
    EXPECT_EQ(run("unzip -P s3cret -p " + zip2 + " node1/log.txt"), "log line\n");
    // A wrong password must not give back the content.
    EXPECT_NE(run("unzip -P wrong -p " + zip2 + " node1/log.txt"), "log line\n");

    dir.write("corrupt.tar.gz", "garbage");
    // On failure the source stays, no zip is made, and no extracted_files_ working directory is
    // left in the base directory.
    EXPECT_FALSE(FileUtil::tar_gz_to_zip(dir.path(), dir.file("corrupt.tar.gz"), dir.file("c.zip"), ""));
    EXPECT_TRUE(fs::exists(dir.file("corrupt.tar.gz")));
    EXPECT_FALSE(fs::exists(dir.file("c.zip")));
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind("extracted_files_", 0), std::string::npos);
}

TEST(FileUtil, Tabulates) {
    std::string t = FileUtil::show_file_size_tabulate("10.0.0.1", 1536);
    // The text begins with a newline and the ZipFileInfo: heading, and it shows the size formatted
    // as size_format does.
    EXPECT_EQ(t.rfind("\nZipFileInfo:\n", 0), 0u);
    EXPECT_NE(t.find("1.500K"), std::string::npos);
    std::string l = FileUtil::show_file_list_tabulate("10.0.0.1", {"a.log", "b.log"});
    // The file list appears as a bracketed list of quoted names.
    EXPECT_NE(l.find("['a.log', 'b.log']"), std::string::npos) << l;
}

}  // namespace file_util_test
