// The CSV dialect of the snapshot files and how server values become fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/tool/csv_writer.hpp"
#include "handler/gather/config_snapshot.hpp"

namespace csv_writer_test {

using namespace vxdiag;

namespace {

// CsvWriter writes to a FILE*, so records go through a temporary file that is rewound and read
// back whole.
std::string written(const std::vector<std::vector<std::string>>& records) {
    FILE* f = std::tmpfile();
    CsvWriter w(f);
    for (const auto& r : records) {
        for (const auto& field : r) w.field(field);
        w.end_record();
    }
    w.flush();
    std::rewind(f);
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace

// A field is quoted only when it holds a comma, quote, CR or LF. Spaces and single quotes stay
// bare. Inner quotes are doubled, so a lone quote becomes four characters.
TEST(CsvWriter, QuotesOnlyWhatMustBeQuoted) {
    struct Case {
        const char* field;
        const char* text;
    } cases[] = {
        {"plain", "plain"},         {"", ""},
        {"a,b", "\"a,b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\rb", "\"a\rb\""},       {"a\nb", "\"a\nb\""},
        {" blank ", " blank "},     {"'single'", "'single'"},
        {"\"", "\"\"\"\""},
    };
    for (const auto& c : cases) {
        std::string out;
        CsvWriter::append_field(out, c.field);
        EXPECT_EQ(out, c.text) << c.field;
    }
}

TEST(CsvWriter, EveryRecordEndsWithCrLf) {
    EXPECT_EQ(written({{"VERSION", "NAME"}, {"4.2", "x,y"}, {"", ""}, {"only"}}),
              "VERSION,NAME\r\n4.2,\"x,y\"\r\n,\r\nonly\r\n");
    // Many records go out in blocks; nothing is lost at a block's edge.
    std::vector<std::vector<std::string>> many(20000, {"a", "b,c", std::string(7, 'x')});
    std::string out = written(many);
    // Each record is 17 bytes, so 20000 of them must total exactly 340000; a byte lost or repeated
    // where one block ends would change the length.
    EXPECT_EQ(out.size(), 20000u * std::string("a,\"b,c\",xxxxxxx\r\n").size());
}

TEST(ConfigSnapshotFields, DateTimesAndFileNames) {
    using K = VXColumn::Kind;
    struct Case {
        K kind;
        const char* in;
        const char* out;
    } cases[] = {
        {K::datetime, "2026-01-05 10:00:00.000000", "2026-01-05 10:00:00"},
        {K::datetime, "2026-01-05 10:00:00.250000", "2026-01-05 10:00:00.250000"},
        {K::datetime, "2026-01-05 10:00:00.5", "2026-01-05 10:00:00.500000"},
        {K::datetime, "2026-01-05 10:00:00", "2026-01-05 10:00:00"},
        {K::time, "10:00:00.000", "10:00:00"},
        {K::text, "2026-01-05 10:00:00.000000", "2026-01-05 10:00:00.000000"},
        {K::decimal, "1.50", "1.50"},
    };
    // A datetime drops an all-zero fraction and pads any other to six digits, so ".5" becomes
    // ".500000". A time drops ".000", while text and decimal values pass unchanged.
    for (const auto& c : cases) EXPECT_EQ(ConfigSnapshot::field_text(c.kind, c.in), c.out) << c.in;
    // The string is 8 bytes long so that the embedded NUL is included; the slash and the NUL both
    // become underscores.
    EXPECT_EQ(ConfigSnapshot::file_name_part(std::string("east/1\0x", 8)), "east_1_x");
    EXPECT_EQ(ConfigSnapshot::file_name_part(""), "");
    // A name from the database never hides in the pack nor leaves it.
    const char* names[][2] = {{"../../etc", "___.._etc"}, {".hidden", "_hidden"}, {"..", "__"},
                              {"c1.v2", "c1.v2"}, {"a/..", "a_.."}};
    // Leading dots and every slash become underscores, while later dots stay, so "../../etc" gives
    // "___.._etc" and ".." gives "__".
    for (const auto& n : names) EXPECT_EQ(ConfigSnapshot::file_name_part(n[0]), n[1]) << n[0];
}

}  // namespace csv_writer_test
