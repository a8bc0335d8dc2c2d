#include <gtest/gtest.h>

#include "common/tool/text_table.hpp"

namespace text_table_test {

using namespace vxdiag;

TEST(TextTable, GridRulesEveryRowAndAlignsNumbersOnTheDecimalPoint) {
    EXPECT_EQ(TextTable::grid({"item", "qty", "price"}, {{"spam", "42", "1.5"}, {"eggs", "451", "10.25"}}),
              "+--------+-------+---------+\n"
              "| item   |   qty |   price |\n"
              "+========+=======+=========+\n"
              "| spam   |    42 |    1.5  |\n"
              "+--------+-------+---------+\n"
              "| eggs   |   451 |   10.25 |\n"
              "+--------+-------+---------+");
}

TEST(TextTable, GridKeepsTextColumnsLeftAndNumbersUnchanged) {
    // "0012" stays as written; a column with any text cell is a text column;
    // empty cells do not make a numeric column textual.
    EXPECT_EQ(TextTable::grid({"a", "b"}, {{"0012", "x"}, {"", "7"}, {"3", ""}}),
              "+------+-----+\n"
              "|    a | b   |\n"
              "+======+=====+\n"
              "| 0012 | x   |\n"
              "+------+-----+\n"
              "|      | 7   |\n"
              "+------+-----+\n"
              "|    3 |     |\n"
              "+------+-----+");
}

TEST(TextTable, GridMultiLineCellsAndRaggedRows) {
    EXPECT_EQ(TextTable::grid({"Node", "LogList"}, {{"n1", "a.log\nb.log"}, {"n2"}}),
              "+--------+-----------+\n"
              "| Node   | LogList   |\n"
              "+========+===========+\n"
              "| n1     | a.log     |\n"
              "|        | b.log     |\n"
              "+--------+-----------+\n"
              "| n2     |           |\n"
              "+--------+-----------+");
}

TEST(TextTable, GridWithHeaderOnlyOrNothing) {
    EXPECT_EQ(TextTable::grid({"Cluster", "Status"}, {}),
              "+-----------+----------+\n"
              "| Cluster   | Status   |\n"
              "+===========+==========+");
    EXPECT_EQ(TextTable::grid({}, {}), "");
    EXPECT_EQ(TextTable::grid({}, {{"a", "1"}}),
              "+---+---+\n"
              "| a | 1 |\n"
              "+---+---+");
}

TEST(TextTable, DisplayWidthCountsWideCombiningAndEscapes) {
    struct Case {
        const char* text;
        size_t width;
    } cases[] = {
        {"abc", 3},
        {"", 0},
        {"\u4e2d\u6587", 4},           // two CJK ideographs
        {"e\u0301", 1},                 // e + combining acute
        {"\033[31mred\033[39m", 3},     // colour codes take no room
        {"\xff" "a", 2},                // a stray byte counts as one cell
        {"\xe4\xb8", 2},                // truncated sequence
        {"ab\ncdef", 4},                // widest line
        {"\U0001F600", 2},              // emoji
        {"\u00e9t\u00e9", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTable::display_width(c.text), c.width) << c.text;
}

TEST(TextTable, WideCharactersLineUp) {
    std::string out = TextTable::grid({"name"}, {{"\u4e2d\u6587"}, {"abcd"}});
    EXPECT_EQ(out,
              "+--------+\n"
              "| name   |\n"
              "+========+\n"
              "| \u4e2d\u6587   |\n"
              "+--------+\n"
              "| abcd   |\n"
              "+--------+");
}

TEST(TextTable, BorderedCentredWithTitle) {
    EXPECT_EQ(TextTable::bordered({"Node", "Status"}, {{"192.168.1.1", "ok"}}, TextTable::Align::center,
                                  "Gather Log Summary"),
              "+----------------------+\n"
              "|  Gather Log Summary  |\n"
              "+-------------+--------+\n"
              "|     Node    | Status |\n"
              "+-------------+--------+\n"
              "| 192.168.1.1 |   ok   |\n"
              "+-------------+--------+");
}

TEST(TextTable, BorderedLongTitleWidensLastColumnAndLeftAlign) {
    TextTable t({"a", "b"});
    t.add_row({"1", "x\ny"});
    t.set_align(TextTable::Align::left);
    t.set_title("a long title");
    EXPECT_EQ(t.render(),
              "+--------------+\n"
              "| a long title |\n"
              "+---+----------+\n"
              "| a | b        |\n"
              "+---+----------+\n"
              "| 1 | x        |\n"
              "|   | y        |\n"
              "+---+----------+");
    TextTable empty({"a"});
    EXPECT_EQ(empty.render(), "+---+\n| a |\n+---+");
}

TEST(TextTable, AlignmentPerColumnAndParsing) {
    TextTable t({"k", "value"});
    t.add_row({"key", "1"});
    t.set_align(TextTable::Align::left);
    t.set_align("value", TextTable::Align::right);
    EXPECT_EQ(t.render(),
              "+-----+-------+\n"
              "| k   | value |\n"
              "+-----+-------+\n"
              "| key |     1 |\n"
              "+-----+-------+");
    EXPECT_EQ(TextTable::parse_align("c"), TextTable::Align::center);
    EXPECT_THROW(TextTable::parse_align("x"), std::invalid_argument);
    EXPECT_THROW(t.set_align("missing", TextTable::Align::left), std::invalid_argument);
}

TEST(TextTable, HtmlEscapesCells) {
    TextTable t({"<col>"});
    t.add_row({"a & b\nc"});
    t.set_align(TextTable::Align::left);
    EXPECT_EQ(t.render_html(),
              "<table>\n    <thead>\n        <tr>\n            <th style=\"text-align: left\">&lt;col&gt;</th>\n"
              "        </tr>\n    </thead>\n    <tbody>\n        <tr>\n"
              "            <td style=\"text-align: left\">a &amp; b<br>c</td>\n        </tr>\n    </tbody>\n</table>");
}

}  // namespace text_table_test
