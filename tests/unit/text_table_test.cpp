/*
 * Checks the plain-text table renderer: the static grid and bordered builders, a TextTable
 * configured through add_row, set_align and set_title before render, the HTML output, and the
 * display_width and cell_width measures. The expected strings fix the exact layout. In them, a
 * column's text width is the larger of its widest cell and its header width plus two, with one
 * space of padding on each side. The last test feeds hostile text through every style and checks
 * that all lines of a table have one display width, which holds only if display_width agrees with
 * what the renderer draws.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/tool/text_table.hpp"
#include "raw_text_scan.hpp"

namespace text_table_test {

using namespace vxdiag;

// Numbers line up on the decimal point: 1.5 gets one trailing space so its point sits under that
// of 10.25. Widths follow the header rule: 'price' is 5 wide, plus two gives 7, plus padding gives
// the 9 dashes of that column.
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

// Column a is numeric, so its header goes right; column b holds 'x', so it and its header go left
// even though its other cells are numbers.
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

// A newline splits a cell over several physical lines of one row, with the other cells blank on
// the extra lines. The row {"n2"} is one cell short and its missing cell draws blank.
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
    // With no rows the grid ends at the '=' rule under the header.
    EXPECT_EQ(TextTable::grid({"Cluster", "Status"}, {}),
              "+-----------+----------+\n"
              "| Cluster   | Status   |\n"
              "+===========+==========+");
    // With neither header nor rows the result is empty.
    EXPECT_EQ(TextTable::grid({}, {}), "");
    // Without a header there is no '=' rule and no header-plus-two minimum, so each column is just
    // its one-character cell.
    EXPECT_EQ(TextTable::grid({}, {{"a", "1"}}),
              "+---+---+\n"
              "| a | 1 |\n"
              "+---+---+");
}

// Widths are terminal cells. Wide ideographs and emoji take two, a combining mark and colour codes
// take none, and each byte outside a valid UTF-8 sequence takes one. Multi-line text measures as
// its widest line.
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

// The two ideographs are 6 bytes but 4 cells, so padding must come from display_width: the cell
// gets the same 3 trailing spaces as 'abcd'.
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

// Bordered style rules the header with '-', has no header-plus-two minimum, and boxes the title
// across all columns: 13 + 1 + 8 = 22 inside. Centring puts an odd leftover on the left: 'Node'
// has 7 spare cells in 11, so 4 go before and 3 after, inside the padding.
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

// A title wider than the columns widens the last one. 'a long title' needs 14 with padding, while
// a (3), b (3) and the divider give 7, so b grows by 7 to 10.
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
    // A table without rows ends at the rule under its header.
    TextTable empty({"a"});
    EXPECT_EQ(empty.render(), "+---+\n| a |\n+---+");
}

// Naming a column overrides the table-wide alignment for that column only. An unknown column or
// alignment word throws std::invalid_argument, and 'c' parses as center.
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

// Header and body cells are HTML-escaped, a line break becomes <br>, and each th and td carries
// the alignment as an inline text-align style.
TEST(TextTable, HtmlEscapesCells) {
    TextTable t({"<col>"});
    t.add_row({"a & b\nc"});
    t.set_align(TextTable::Align::left);
    EXPECT_EQ(t.render_html(),
              "<table>\n    <thead>\n        <tr>\n            <th style=\"text-align: left\">&lt;col&gt;</th>\n"
              "        </tr>\n    </thead>\n    <tbody>\n        <tr>\n"
              "            <td style=\"text-align: left\">a &amp; b<br>c</td>\n        </tr>\n    </tbody>\n</table>");
}

// Generated cells of hostile text (escape sequences, BEL, CR, C1,
// bidirectional, zero-width and tag characters, invalid UTF-8), tabs, line
// breaks and wide characters, 1 and 10 times over: every style draws the
// cells as the output filter shows them and every line of a table has the
// same display width, so every border lines up.
TEST(TextTable, HostileAndWideCellsKeepEveryBorderInLine) {
    // The extra cells add wide text, emoji, tabs, a CRLF and a trailing line break to the helper's
    // set.
    std::vector<std::string> cells = vxtest::hostile_texts();
    for (const char* extra : {"中文表格", "🔧🔩 emoji", "tab\there", "a\tb\tc\td", "two\r\nlines", "line\nbreak\n"})
        cells.push_back(extra);
    // Ten repetitions make the long cells set the column widths, so repeated escapes and wide
    // characters decide them rather than the header.
    for (int times : {1, 10}) {
        std::vector<std::vector<std::string>> rows;
        for (size_t i = 0; i < cells.size(); ++i) {
            std::string cell;
            for (int k = 0; k < times; ++k) cell += cells[i];
            // Each row holds its index, the repeated cell and the next cell unrepeated, wrapping
            // at the end, so every text meets a different neighbour.
            rows.push_back({std::to_string(i), cell, cells[(i + 1) % cells.size()]});
        }
        // The header and title carry escape bytes and wide characters too, so their lines face the
        // same width checks.
        std::vector<std::string> header = {"n", "text \x1b[1mbold\x1b[0m", "中文"};
        TextTable t(header);
        t.add_rows(rows);
        t.set_title("title \xe2\x80\xae" "evil 中文");
        // The accessor returns views into rows, so rows must outlive every use of view.
        TextTable::Cells view{rows.size(), 3, [&](size_t r, size_t c) -> std::string_view { return rows[r][c]; }};
        // Widths are measured per cell ahead of drawing. write_bordered must still make every line
        // equally wide with them.
        std::vector<size_t> widths(3, 0);
        for (const auto& r : rows)
            for (size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], TextTable::cell_width(r[c]));
        std::string measured;
        // Widths measured as the rows arrive (the display table's way).
        TextTable::write_bordered(header, view, std::vector<TextTable::Align>(3, TextTable::Align::left), "", 
                                  [&](std::string_view p) { measured += p; }, &widths);
        // All four outputs face the same checks: no raw control bytes, every hostile piece present
        // in escaped form, and every line as wide as the first and ending on a border character.
        for (const std::string& out : {t.render(), t.render_grid(), t.render_grid_aligned(), measured}) {
            SCOPED_TRACE(times);
            auto found = vxtest::raw_controls(out);
            ASSERT_TRUE(found.empty()) << vxtest::describe(found, out);
            // Escaped, not dropped.
            EXPECT_EQ(vxtest::missing_as_text(out, vxtest::hostile_pieces()), "");
            std::istringstream lines(out);
            std::string line, first;
            size_t width = 0, n = 0;
            while (std::getline(lines, line)) {
                size_t w = TextTable::display_width(line);
                if (n++ == 0) {
                    width = w;
                    first = line;
                }
                EXPECT_EQ(w, width) << "line " << n << ":\n" << line << "\nfirst line:\n" << first;
                EXPECT_TRUE(line.back() == '|' || line.back() == '+') << line;
            }
            // There are more lines than rows because rules, header and title add lines, and cells
            // with line breaks add more.
            EXPECT_GT(n, rows.size());
        }
        // What is drawn is the filtered text.
        EXPECT_NE(t.render().find("\\x1b[2J\\x1b[H"), std::string::npos);
        // The title's raw bytes also come out in escaped form.
        EXPECT_NE(t.render().find("\\u202e"), std::string::npos);
        // Tabs expand to stops of eight: each single letter is followed by seven spaces.
        EXPECT_NE(t.render().find("a       b       c       d"), std::string::npos);
    }
}

}  // namespace text_table_test
