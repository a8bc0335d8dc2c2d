// Pure parts of the `tool` commands: the tsar reply parser and the node
// classification of io_performance, the number forms, the statement
// normalisation and first word of sql_syntax, the character cut of
// config_check.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tool/string_utils.hpp"
#include "handler/tools/config_check_handler.hpp"
#include "handler/tools/io_performance_handler.hpp"
#include "handler/tools/sql_syntax_handler.hpp"

namespace tools_pure_test {

using namespace vxdiag;

// Puts a newline after every line, including the last.
std::string lines(const std::vector<std::string>& ls) {
    std::string s;
    for (const auto& l : ls) s += l + "\n";
    return s;
}

// A reply in tsar's --io layout: a device banner, the column header, one
// line per sample (await in the fifth column).
std::string tsar_reply(const std::vector<double>& awaits) {
    std::string s = "Time           ---------------------------sdb---------------------------\n"
                    "Time           rrqms   wrqms      rs      ws   await   svctm    util\n";
    // minute++ % 60 keeps the minute at two digits however many samples there are, and two
    // decimals let values like 12.25 come back exactly.
    int minute = 0;
    for (double a : awaits)
        s += fmt::format("08/08/25-10:{:02}   0.00    1.00    2.00    3.00  {:6.2f}    0.10    1.00\n", minute++ % 60, a);
    // The closing rows are no samples.
    return s + "\nMAX             0.00    1.00    2.00    3.00   99.00    0.10    1.00\n"
               "MEAN            0.00    1.00    2.00    3.00   50.00    0.10    1.00\n"
               "MIN             0.00    1.00    2.00    3.00    0.00    0.10    1.00\n";
}

TEST(ToolsIoPerformance, ParsesTheAwaitColumn) {
    struct Case {
        const char* what;
        std::string reply;
        std::vector<double> samples;
    };
    // A header naming await, in any case, picks the sample column, and a header without it resets
    // to the second field. A line of one field leaves the column as it was. Blank lines, '#'
    // lines, lines too short for the column and non-numbers are skipped; 1e1 and +2 parse, inf and
    // nan do not. The MAX, MEAN and MIN rows after the samples are not counted.
    const Case cases[] = {
        {"banner then header", tsar_reply({1.5, 12.25, 0.0}), {1.5, 12.25, 0.0}},
        {"no header: the second field",
         lines({"10:00 3.5 x", "10:01 abc 4", "10:02 7"}),
         {3.5, 7.0}},
        {"header naming await in another case, comments, blanks, non-numbers",
         lines({"# tsar report", "", "Time dev AWAIT util", "  t1 sda 4.25 1", "t2 sda - 1", "t3 sda 1e1 2",
                "   ", "#t4 sda 99 1", "t5 sda"}),
         {4.25, 10.0}},
        {"a header of one field keeps the column",
         lines({"Time x y await", "a b c 5", "Time", "a b c 6"}),
         {5.0, 6.0}},
        {"a header of several fields without await points at the second",
         lines({"x y await", "a b 1", "Time dev util", "a 2 3"}),
         {1.0, 2.0}},
        {"infinities and NaN are no samples", lines({"t inf", "t nan", "t -1.5", "t +2"}), {-1.5, 2.0}},
        {"nothing", "", {}},
        {"no line end at the end", "t 1\nt 2", {1.0, 2.0}},
    };
    for (const auto& c : cases) EXPECT_EQ(IoPerformanceHandler::parse_tsar_await(c.reply), c.samples) << c.what;
}

TEST(ToolsIoPerformance, ClassifiesByTheShareAboveTenMilliseconds) {
    // total samples: the first high are high_value, the rest 1.0.
    auto samples = [](int high, int total, double high_value = 10.5) {
        std::vector<double> v;
        for (int i = 0; i < total; ++i) v.push_back(i < high ? high_value : 1.0);
        return v;
    };
    // An issue needs more than half the samples above 10 ms: 15 of 30 is normal, 16 of 30 is an
    // issue.
    Value half = IoPerformanceHandler::classify("10.0.0.1", "sdb", samples(15, 30));
    EXPECT_EQ(half["status"], "normal");  // one half is not more than half
    EXPECT_EQ(half["high_await_count"], 15);
    EXPECT_EQ(half["total_samples"], 30);
    Value over = IoPerformanceHandler::classify("10.0.0.1", "sdb", samples(16, 30));
    EXPECT_EQ(over["status"], "issue");
    // The result lists ten values, not all 30 samples.
    EXPECT_EQ(json_dumps(over["await_values"]), "[10.5, 10.5, 10.5, 10.5, 10.5, 10.5, 10.5, 10.5, 10.5, 10.5]");

    // Exactly 10.0 is not high.
    Value ten = IoPerformanceHandler::classify("n", "d", samples(30, 30, 10.0));
    EXPECT_EQ(ten["high_await_count"], 0);
    EXPECT_EQ(ten["status"], "normal");

    // One sample above 10 is already more than half. The dump shows the keys in this fixed order.
    Value one = IoPerformanceHandler::classify("10.0.0.2", "vda", {12.0});
    EXPECT_EQ(json_dumps(one),
              "{\"node\": \"10.0.0.2\", \"disk_device\": \"vda\", \"status\": \"issue\", \"total_samples\": 1, "
              "\"high_await_count\": 1, \"max_await_ms\": 12.0, \"await_values\": [12.0]}");
}

TEST(ToolsIoPerformance, LargestSampleRoundsAsItsBinaryValue) {
    struct Case {
        double in;
        const char* shown;
    };
    // round_to works on the stored double. 2.675 is held slightly below itself and becomes 2.67,
    // while the exact ties 0.125 and 0.375 go to the even digit, 0.12 and 0.38.
    for (const Case c : {Case{2.675, "2.67"}, {0.125, "0.12"}, {0.375, "0.38"}, {12.0, "12.0"}, {12.345678, "12.35"},
                         {1e-9, "0.0"}, {123456.789, "123456.79"}}) {
        double r = StringUtils::round_to(c.in, 2);
        // value_text writes a whole-number double with '.0' and otherwise the shortest digits.
        // classify reports max_await_ms as that same rounded value.
        EXPECT_EQ(value_text(Value(r)), c.shown) << c.in;
        EXPECT_EQ(json_dumps(IoPerformanceHandler::classify("n", "d", {c.in})["max_await_ms"]), c.shown) << c.in;
    }
    EXPECT_EQ(value_text(Value(50.0)), "50.0");
    EXPECT_EQ(value_text(Value(0.1)), "0.1");
    EXPECT_EQ(value_text(Value(-3.0)), "-3.0");
    // The whole text, apart from surrounding spaces, must be a decimal number: trailing letters
    // and hex are refused and empty gives nothing.
    EXPECT_FALSE(StringUtils::parse_float("1.0x"));
    EXPECT_FALSE(StringUtils::parse_float("0x10"));
    EXPECT_FALSE(StringUtils::parse_float(""));
    EXPECT_EQ(StringUtils::parse_float(" .5 "), 0.5);
}

TEST(ToolsIoPerformance, EveryValueOfAHostCommandIsOneWord) {
    // Without a date there is no -d. timeout 25 bounds the run, and 2>&1 brings tsar's errors into
    // the reply that is parsed.
    EXPECT_EQ(IoPerformanceHandler::sampling_command("sdb", std::nullopt), "timeout 25 tsar --io -I sdb -i 1 2>&1");
    // A device name containing a space or ';' is single-quoted, so the shell sees one word.
    EXPECT_EQ(IoPerformanceHandler::sampling_command("sd b;x", std::string("20250808")),
              "timeout 25 tsar --io -d 20250808 -I 'sd b;x' -i 1 2>&1");
    // A quote in the path closes the single quotes, appears double-quoted and reopens them. $(x)
    // stays quoted and is not expanded, and '--' stops df reading the path as an option.
    std::string dev = IoPerformanceHandler::device_command("/data/it's $(x)/clog");
    EXPECT_NE(dev.find("df -P -- '/data/it'\"'\"'s $(x)/clog' 2>/dev/null"), std::string::npos) << dev;
    // '[[' is absent, so the command runs under a plain POSIX sh.
    EXPECT_EQ(dev.find("[["), std::string::npos) << "POSIX shell only";
}

TEST(ToolsSqlSyntax, NormalisesOneStatement) {
    struct Case {
        std::string in;
        std::optional<std::string> statement;
        std::optional<std::string> error;
    };
    const std::string multi = "multiple statements are not allowed; pass a single statement only";
    // Trailing semicolons and white space are stripped, so the ';' after '--' goes and 'select 1
    // --' is left. Any ';' still inside, even in a string or block comment, means several
    // statements. Text of only spaces and semicolons is empty SQL. The embedded-NUL strings pass
    // explicit lengths to keep the NUL.
    const Case cases[] = {
        {"select 1;;;", "select 1", std::nullopt},
        {"  select 1 ; ;\n", "select 1", std::nullopt},
        {"select 1; select 2", std::nullopt, multi},
        {"select ';x'", std::nullopt, multi},
        {"select 1 -- ;\n", "select 1 --", std::nullopt},
        {"select 1 /* ; */ + 1", std::nullopt, multi},
        {"", std::nullopt, "empty SQL"},
        {" \t\n", std::nullopt, "empty SQL"},
        {" ;; ", std::nullopt, "empty SQL"},
        {std::string("select '\0'", 10), std::nullopt, "null byte in SQL is not allowed"},
        // The NUL is found before the second statement.
        {std::string("select 1;\0 select 2", 19), std::nullopt, "null byte in SQL is not allowed"},
    };
    for (const auto& c : cases) {
        auto [stmt, err] = normalize_sql_for_syntax_check(c.in);
        EXPECT_EQ(stmt, c.statement) << c.in;
        EXPECT_EQ(err, c.error) << c.in;
    }
}

TEST(ToolsSqlSyntax, FirstWordSkipsOrdinaryCommentsOnly) {
    struct Case {
        const char* sql;
        const char* word;
    };
    for (const Case c : {Case{"ANALYZE SELECT 1", "analyze"},
                         {"  analyze table t", "analyze"},
                         {"/* note */ Analyze select 1", "analyze"},
                         {"-- note\n# more\nanalyze select 1", "analyze"},
                         {"/*! ANALYZE */ SELECT 1", "analyze"},
                         {"/*!50000 analyze */ select 1", "analyze"},
                         {"/*M!100100 ANALYZE */ SELECT 1", "analyze"},
                         {"--analyze", ""},
                         {"/* ANALYZE */ SELECT 1", "select"},
                         {"select analyze from t", "select"},
                         {"/* unterminated analyze", ""},
                         {"(select 1)", ""}})
        EXPECT_EQ(sql_first_word(c.sql), c.word) << c.sql;
}

TEST(ToolsSqlSyntax, FirstWordsOfEveryReadingOfVersionedComments) {
    struct Case {
        const char* sql;
        std::vector<std::string> words;
        bool allowed;
    };
    for (const Case& c : {Case{"select 1", {"select"}, true},
                          {"/*! select */ 1", {"select"}, true},
                          {"/*!99999 */ select 1", {"select"}, true},
                          {"/*!99999 select 1 */", {"select", ""}, false},
                          {"/*M!999999 select 1 */", {"select", ""}, false},
                          {"/*M! select */ select 1", {"select"}, true},
                          {"/*!50000 select */ 1", {"select", "1"}, false},
                          {"/*!50000 delete */ /*!99999 update */ select 1", {"delete", "update", "select"}, true},
                          {"/*!99999 (select 1) */ (select 2)", {"("}, true},
                          {"/*!99999 /*!50000 select */ 1 */ select 1", {"select", "1"}, false},
                          {"/* select */", {""}, false},
                          {"(select 1)", {"("}, true}}) {
        EXPECT_EQ(sql_first_words(c.sql), c.words) << c.sql;
        EXPECT_EQ(sql_syntax_kind_allowed(c.sql), c.allowed) << c.sql;
    }
}

TEST(ToolsConfigCheck, CutsByCharacters) {
    EXPECT_EQ(ConfigCheckHandler::first_chars("abc", 2), "ab");
    EXPECT_EQ(ConfigCheckHandler::first_chars("abc", 10), "abc");
    // Counting is by UTF-8 character: the first three characters take 2 + 1 + 3 bytes, so the cut
    // falls after the sixth byte. A limit past the end returns the whole text.
    EXPECT_EQ(ConfigCheckHandler::first_chars("\xC3\xA9t\xE2\x9C\x97x", 3), "\xC3\xA9t\xE2\x9C\x97");
    EXPECT_EQ(ConfigCheckHandler::first_chars("", 5), "");
}

}  // namespace tools_pure_test
