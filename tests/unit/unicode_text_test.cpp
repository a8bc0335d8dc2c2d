// Unicode white space, trimming and lower case over UTF-8, and percent
// decoding of URL parts.
#include <gtest/gtest.h>

#include <string>

#include "common/tool/unicode_text.hpp"
#include "common/tool/url_parts.hpp"

namespace unicode_text_test {

using namespace vxdiag;
using namespace std::literals;

TEST(UnicodeTextTest, StripLowerAndClasses) {
    struct Case {
        std::string text, stripped;
    };
    const Case cases[] = {
        {" \t\n x y \r\f\v", "x y"},
        {"\xC2\xA0x\xE2\x80\xAF", "x"},               // U+00A0, U+202F
        {"\xE3\x80\x80\xE3\x81\x82\xE3\x80\x80", "\xE3\x81\x82"},  // ideographic spaces around a kana
        {"\x1Cx\x1F", "x"},
        {"\xA0x\xA0", "\xA0x\xA0"},                   // stray bytes are not white space
        {"\x85x", "\x85x"},                           // nor is a stray byte that would read as U+0085
        {"\xC2\x85x\xC2\x85", "x"},                   // U+0085 itself is
        {"", ""},
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},     // a zero-width space is no white space
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_strip(c.text), c.stripped) << c.text;
    EXPECT_EQ(unicode_lstrip("  a  "), "a  ");
    EXPECT_EQ(unicode_rstrip("  a \xC2\xA0"), "  a");

    EXPECT_EQ(utf8_lower("ABC \xC3\x89T\xC3\x89 \xD0\x9F\xD0\xA0\xD0\x98 \xFF" "Z"), "abc \xC3\xA9t\xC3\xA9 \xD0\xBF\xD1\x80\xD0\xB8 \xFF" "z");
    EXPECT_TRUE(is_unicode_alnum(U'\u00e9'));
    EXPECT_TRUE(is_unicode_alnum(U'\u0663'));  // Arabic-Indic three
    EXPECT_FALSE(is_unicode_alnum(U'\u2192'));
    EXPECT_FALSE(is_unicode_alnum(U'_'));

    std::string mixed = "a\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_EQ(previous_code_point_start(mixed, mixed.size()), 3u);
    EXPECT_EQ(previous_code_point_start(mixed, 3), 1u);
    EXPECT_EQ(previous_code_point_start("a\x80"s, 2), 1u);
}

TEST(UnicodeTextTest, PercentDecoding) {
    EXPECT_EQ(percent_decode("/tmp/a%20b%2Fc%e2%82%ac"), "/tmp/a b/c\xE2\x82\xAC");
    EXPECT_EQ(percent_decode("100% %4 %zz %"), "100% %4 %zz %");
    EXPECT_EQ(percent_decode("%00"), "\0"s);
}

}  // namespace unicode_text_test
