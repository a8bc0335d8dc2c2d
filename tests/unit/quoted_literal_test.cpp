// The toolbox's quoted literal: the choice of quotes and every escape.
#include "common/tool/quoted_literal.hpp"

#include <gtest/gtest.h>

namespace quoted_literal_test {

using vxdiag::quoted_literal;

TEST(QuotedLiteral, QuotesAndEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"newest", "'newest'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a'b\"c", "'a\\'b\"c'"},
        {"a\nb\\", "'a\\nb\\\\'"},
        {"tab\there\r", "'tab\\there\\r'"},
        {"esc \x1b[31m bell \x07 del \x7f", "'esc \\x1b[31m bell \\x07 del \\x7f'"},
        {"caf\u00e9 \u00fcber \u4e2d\u6587 \U0001F600", "'caf\u00e9 \u00fcber \u4e2d\u6587 \U0001F600'"},
        // C1 controls, format characters and odd separators are escaped; so
        // are bytes that are no UTF-8.
        {"c1 \u009b31m", "'c1 \\x9b31m'"},
        {"rtl \u202e txt", "'rtl \\u202e txt'"},
        {"nbsp\u00a0ls\u2028", "'nbsp\\xa0ls\\u2028'"},
        {"bad \xff\xc3", "'bad \\xff\\xc3'"},
        {"private \U000F0000", "'private \\U000f0000'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoted_literal(in), out) << in;
}

}  // namespace quoted_literal_test
