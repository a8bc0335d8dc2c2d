// Log files read as the text they hold: plain, gzip (one member or several),
// cut short, damaged, or compressed another way.
#include "common/tool/text_file_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "common/errors.hpp"
#include "temp_dir.hpp"

namespace text_file_reader_test {

using namespace vxdiag;
using vxdiag::testing_util::TempDir;

namespace {

std::string gzip(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Everything the reader gives, read in small pieces to cross every boundary.
std::string read_all(const std::string& path, size_t piece = 4093) {
    TextFileReader r(path);
    std::string out, buf(piece, '\0');
    for (size_t n; (n = r.read(buf.data(), buf.size())) > 0;) out.append(buf.data(), n);
    return out;
}

}  // namespace

TEST(TextFileReader, PlainAndGzipGiveTheSameText) {
    std::string text;
    for (int i = 0; i < 50000; ++i) text += "line " + std::to_string(i) + " ret=-4012\n";
    TempDir dir;
    EXPECT_EQ(read_all(dir.write("plain.log", text)), text);
    EXPECT_FALSE(TextFileReader(dir.file("plain.log")).compressed());
    // Known by its bytes, whatever the name.
    std::string gz = dir.write("rotated.log.1", gzip(text));
    EXPECT_TRUE(TextFileReader(gz).compressed());
    EXPECT_EQ(read_all(gz), text);
    EXPECT_EQ(read_all(gz, 1), text);
    // Two members one after the other, then trailing zeros (as gzip leaves them).
    std::string two = dir.write("two.gz", gzip("first\n") + gzip("second\n") + std::string(8, '\0'));
    EXPECT_EQ(read_all(two), "first\nsecond\n");
    EXPECT_EQ(read_all(dir.write("empty.log", "")), "");
    EXPECT_EQ(read_all(dir.write("short.log", "ab")), "ab");
}

TEST(TextFileReader, BrokenOrForeignDataIsRefusedNamingTheFile) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    std::string gz = gzip(text);
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    std::string damaged = gz;
    for (size_t i = 40; i < 80; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    const std::vector<Case> cases = {
        {"cut.gz", gz.substr(0, gz.size() / 2), "the gzip data ends early"},
        {"damaged.gz", damaged, "the gzip data is damaged"},
        {"log.zst", std::string("\x28\xb5\x2f\xfd", 4) + "xxxx", "zstd-compressed data"},
        {"log.xz", std::string("\xfd" "7zXZ\0", 6) + "xxxx", "xz-compressed data"},
        {"log.bz2", "BZh91AY&SY", "bzip2-compressed data"},
    };
    for (const auto& c : cases) {
        std::string path = dir.write(c.name, c.bytes);
        try {
            read_all(path);
            ADD_FAILURE() << c.name << " was read";
        } catch (const VXDIAGException& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(TextFileReader(dir.file("missing.log")), VXDIAGException);
}

// Asked to stop at a break, the reader hands on the text before it and says
// where it broke: the lines and bytes it gave. Texts of two sizes ten times
// apart, cut or damaged at several places.
TEST(TextFileReader, StopAtABreakKeepsTheTextBefore) {
    TempDir dir;
    for (int lines : {2000, 20000}) {
        std::string text;
        for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + " ret=-4012 " + std::string(i % 37, 'x') + "\n";
        const std::string gz = gzip(text);
        for (int pct : {10, 50, 90}) {
            SCOPED_TRACE(std::to_string(lines) + " lines, " + std::to_string(pct) + "%");
            std::string cut = gz.substr(0, gz.size() * pct / 100);
            std::string damaged = gz;
            for (size_t i = gz.size() * pct / 100; i < gz.size() * pct / 100 + 64; ++i)
                damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
            for (const auto& [bytes, cut_short] : {std::pair{cut, true}, std::pair{damaged, false}}) {
                std::string path = dir.write("broken.gz", bytes);
                TextFileReader r(path, UINT64_MAX, TextFileReader::OnDamage::stop);
                std::string got, buf(4093, '\0');
                for (size_t n; (n = r.read(buf.data(), buf.size())) > 0;) got.append(buf.data(), n);
                // Data cut short gives the start of the text; damaged data
                // may decode wrongly before the damage shows.
                if (cut_short) {
                    ASSERT_LT(got.size(), text.size());
                    EXPECT_EQ(text.compare(0, got.size(), got), 0) << "not the start of the text";
                }
                EXPECT_EQ(r.text_bytes(), got.size());
                const auto whole = static_cast<uint64_t>(std::count(got.begin(), got.end(), '\n'));
                EXPECT_EQ(r.broken(), TextFileReader::break_text(cut_short, whole, got.size()));
                EXPECT_NE(r.broken().find(cut_short ? "ends early after line " : "is damaged after line "),
                          std::string::npos)
                    << r.broken();
                EXPECT_EQ(r.read(buf.data(), buf.size()), 0u);  // and stays ended
                // Asked to fail, the same bytes are refused.
                EXPECT_THROW(read_all(path), VXDIAGException);
            }
        }
    }
    // A whole file breaks nothing.
    TextFileReader whole(dir.write("whole.gz", gzip("a\nb\n")), UINT64_MAX, TextFileReader::OnDamage::stop);
    char buf[16];
    while (whole.read(buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(whole.broken(), "");
}

TEST(TextFileReader, RawLimitCountsFileBytes) {
    TempDir dir;
    std::string path = dir.write("plain.log", "0123456789");
    TextFileReader r(path, 4);
    char buf[16];
    std::string got;
    for (size_t n; (n = r.read(buf, sizeof buf)) > 0;) got.append(buf, n);
    EXPECT_EQ(got, "0123");
}

}  // namespace text_file_reader_test
