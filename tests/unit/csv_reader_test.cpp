/*
 * Checks that CsvReader gives back exactly the records CsvWriter wrote, including a comma inside a
 * field, doubled quotes, a CR LF inside a quoted field, an empty field and non-ASCII text. It also
 * checks records ended by a bare LF, a last record with no line end, and an unclosed quote, which
 * throws.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "common/errors.hpp"
#include "common/tool/csv_reader.hpp"
#include "common/tool/csv_writer.hpp"

namespace csv_reader_test {

using namespace vxdiag;

TEST(CsvReader, ReadsBackWhatTheWriterWrites) {
    const std::vector<std::vector<std::string>> records = {
        {"VERSION", "NAME", "VALUE"}, {"4.2", "a,b", "say \"hi\",\r\nthen go"}, {"None", "", "名字"}};
    std::FILE* f = std::tmpfile();
    CsvWriter w(f);
    for (const auto& r : records) {
        for (const auto& x : r) w.field(x);
        w.end_record();
    }
    w.flush();
    std::rewind(f);
    std::string text;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    std::fclose(f);
    CsvReader reader(text);
    std::vector<std::string> rec;
    for (const auto& want : records) {
        ASSERT_TRUE(reader.next(rec));
        EXPECT_EQ(rec, want);
    }
    // line() counts physical lines, not records: three records plus the line break inside the
    // quoted field give 4.
    EXPECT_EQ(reader.line(), 4u);  // the quoted line break counts
    EXPECT_FALSE(reader.next(rec));

    // Records may end with a lone LF, and the last record is still read without any line end; the
    // doubled quote inside "x""y" becomes one quote.
    CsvReader lf("a,b\nc\n\"x\"\"y\",z");
    ASSERT_TRUE(lf.next(rec));
    ASSERT_TRUE(lf.next(rec));
    EXPECT_EQ(rec, std::vector<std::string>{"c"});
    ASSERT_TRUE(lf.next(rec));
    EXPECT_EQ(rec, (std::vector<std::string>{"x\"y", "z"}));

    CsvReader open_quote("a,\"never closed\r\n");
    EXPECT_THROW(open_quote.next(rec), VXDIAGException);
}

}  // namespace csv_reader_test
