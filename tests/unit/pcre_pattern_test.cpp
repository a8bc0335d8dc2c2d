// Whole-text matching of user patterns and PCRE2's own message for a bad one.
#include <gtest/gtest.h>

#include <string>

#include "common/tool/pcre_pattern.hpp"

namespace vxdiag::pcre_pattern_test {
namespace {

// Full matching means the pattern must cover the whole text: "system" fails on "system.ulimit"
// because only a prefix matches, and "x" fails on "x\n" because the trailing line feed is not
// absorbed.
TEST(PcrePattern, MatchesTheWholeTextOnly) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // The empty pattern matches the empty text.
    const Case cases[] = {
        {"system.*", "system.ulimit", true},  {"system", "system.ulimit", false}, {"ulimit", "system.ulimit", false},
        {"disk\\..*", "disk.data_disk_full", true}, {"disk\\..*", "diskXa", false}, {"a|b", "b", true},
        {"时区.*", "时区检查", true},           {"", "", true},                  {"x", "x\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PcrePattern(c.pattern).full_match(c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(PcrePattern, InvalidPatternGivesPcreMessage) {
    try {
        PcrePattern p("([");
        // Reached only if the constructor accepts the unclosed character class instead of
        // throwing.
        ADD_FAILURE();
    } catch (const PcrePatternError& e) {
        // Searching for a substring lets extra text around the message in what() still pass.
        EXPECT_NE(std::string(e.what()).find("invalid regular expression '([': missing terminating ] for character class"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace vxdiag::pcre_pattern_test
