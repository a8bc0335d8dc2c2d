// Root-cause records and the five record file forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "captured_io.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/yaml_utils.hpp"
#include "env_guard.hpp"
#include "handler/rca/rca_exception.hpp"
#include "handler/rca/rca_result.hpp"
#include "headless_chromium.hpp"
#include "raw_text_scan.hpp"
#include "temp_dir.hpp"

namespace rca_result_test {

using namespace vxdiag;
using namespace vxdiag::rca;
using testing::HasSubstr;
using testing::Not;
using testing_util::CapturedIO;
using testing_util::TempDir;
namespace fs = std::filesystem;

// A context for rca_run with the report type and scene as options, a cluster of two servers (the
// HTML page lists their addresses joined by ";") and store_dir set to where the record files go.
std::shared_ptr<HandlerContext> context(const IOPtr& io, const std::string& store, const std::string& type,
                                        const std::string& scene = "demo_scene") {
    auto ctx = std::make_shared<HandlerContext>("rca_run", "rca_run");
    ctx->stdio = io;
    ctx->options = Value{{"report_type", type}, {"scene", scene}};
    ctx->cluster_config = Value{{"servers", Value::array({Value{{"ip", "10.0.0.1"}}, Value{{"ip", "10.0.0.2"}}})}};
    ctx->set_variable("store_dir", store);
    return ctx;
}

std::string read(const std::string& p) { return TempDir::read(p); }

// Returns std::system's status for `xmllint --noout`, which is 0 only when xmllint runs and the
// file parses; its messages are discarded.
int vxtest_xmllint(const std::string& path) {
    return std::system(("xmllint --noout " + shell_quote(path) + " 2>/dev/null").c_str());
}

// Counts occurrences, overlapping ones included, because each search restarts one byte after the
// last match: "aaa" holds "aa" twice.
size_t cli_count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Runs of blanks, tabs and line feeds collapse into single blanks, and trailing blanks are
// dropped; a word longer than the width is cut into chunks of that width; width counts characters,
// not bytes, so four Chinese characters (12 bytes) fill a width of 4.
TEST(RcaWrap, WordsWrapAndLongWordsBreak) {
    struct Case {
        std::string text;
        size_t width;
        std::vector<std::string> lines;
    } cases[] = {
        {"", 10, {}},
        {"one two three", 7, {"one two", "three"}},
        {"a\tb\nc", 10, {"a b c"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"ab abcdefghij", 5, {"ab ab", "cdefg", "hij"}},
        {"word   ", 4, {"word"}},
        {"中文字符测试", 4, {"中文字符", "测试"}},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::wrap(c.text, c.width), c.lines) << c.text;
    // 250 characters at width 100 become lines of 100, 100 and 50.
    auto lines = StringUtils::wrap(std::string(250, 'x'), 100);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 100u);
    EXPECT_EQ(lines[2].size(), 50u);
}

// The "The suggest: " prefix is added once, and each added suggestion ends with a line feed.
TEST(RcaRecord, SuggestionsAndTheTable) {
    CapturedIO cap;
    RCA_ResultRecord r(cap.io);
    EXPECT_TRUE(r.suggest_is_empty());
    r.add_suggest("first");
    r.add_suggest("second");
    EXPECT_EQ(r.suggest, "The suggest: first\nsecond\n");
    EXPECT_FALSE(r.suggest_is_empty());
    EXPECT_EQ(r.export_suggest(), r.suggest);

    // A record that has no suggestion exports the bare heading "The suggest", while its `suggest`
    // field takes the default text.
    RCA_ResultRecord t;
    // The record table wraps steps at 100 characters and pads the last piece with blanks inside
    // the cell: 250 y's give two full rows and a row of 50 y's plus 50 blanks.
    t.add_record(std::string(250, 'y'));
    t.add_record("short step");
    std::string table = t.export_record_table();
    EXPECT_THAT(table, HasSubstr("record"));
    EXPECT_THAT(table, HasSubstr("| " + std::string(100, 'y') + " |"));
    EXPECT_THAT(table, HasSubstr("| " + std::string(50, 'y') + std::string(50, ' ') + " |"));
    EXPECT_THAT(table, HasSubstr("short step"));
    EXPECT_EQ(t.export_suggest(), "The suggest");
    EXPECT_EQ(t.suggest, "The suggest: you can send the record to the developer to get the suggest\n");
}

TEST(RcaResult, StepsWithoutSuggestionAsTableAndJson) {
    TempDir dir;
    CapturedIO cap;
    // Both types write record.<type> into the same store directory.
    for (std::string type : {"table", "json"}) {
        auto ctx = context(cap.io, dir.path(), type);
        Result result(ctx);
        auto rec = std::make_shared<RCA_ResultRecord>(cap.io);
        result.records.push_back(rec);
        rec->add_record("looked at <x> & y");
        std::string path = result.export_();
        EXPECT_EQ(path, dir.path() + "/record." + type);
        std::string text = read(path);
        if (type == "table") {
            // The table form starts with the vxdiag version line, has no line for the server
            // version, and ends with the heading of the empty suggestion.
            EXPECT_TRUE(text.starts_with("vxdiag version: 5.0.0\n")) << text;
            EXPECT_THAT(text, Not(HasSubstr("vxserver Version")));
            EXPECT_THAT(text, HasSubstr("looked at <x> & y"));
            EXPECT_TRUE(text.ends_with("\nThe suggest\n")) << text;
            // After the table export, records_data shows the default suggestion text that the
            // export filled in; after the json export the suggestion stays the bare prefix, both
            // in the file and in records_data.
            EXPECT_EQ(json_dumps(result.records_data()),
                      R"([{"record": ["looked at <x> & y"], "suggest": "The suggest: you can send the record to the developer to get the suggest\n"}])");
        } else {
            EXPECT_EQ(text, R"([{"record": ["looked at <x> & y"], "suggest": "The suggest: "}])");
            EXPECT_EQ(json_dumps(result.records_data()), text);
        }
    }
}

// A scene's step and suggestion texts in every record file, each a file a
// person may print with cat: generated hostile text (escape sequences, BEL,
// CR, C1, bidirectional, zero-width and tag characters, invalid UTF-8) shows
// as escapes in each form's own way and never stands raw.
TEST(RcaResult, NoFormHoldsARawControlCharacter) {
    TempDir dir;
    CapturedIO cap;
    for (std::string type : {"table", "json", "xml", "yaml", "html"}) {
        SCOPED_TRACE(type);
        // The scene name is hostile too, and each type gets its own store path.
        auto ctx = context(cap.io, dir.file(type), type, "scene \xe2\x80\xae" "evil\x1b]0;t\x07");
        Result result(ctx);
        result.set_save_path(dir.file(type));
        // The version string carries an escape sequence as well, since the table form prints it in
        // its first line.
        result.version = "4.2.1.0\x1b[2J";
        auto rec = std::make_shared<RCA_ResultRecord>(cap.io);
        result.records.push_back(rec);
        rec->add_record("step \x1b]52;c;ZXZpbA==\x07 done\x1b[2J");
        // The generated hostile texts are each added as a step of the same record.
        for (const auto& t : vxtest::hostile_texts()) rec->add_record(t);
        rec->add_suggest("retitle \x1b]0;owned\x07 \xe2\x80\xae" "gpj.exe");
        std::string text = read(result.export_());
        auto found = vxtest::raw_controls(text);
        // describe shows what raw control characters were found and where, when any are.
        EXPECT_TRUE(found.empty()) << vxtest::describe(found, text);
        if (type == "table" || type == "html") {
            EXPECT_THAT(text, HasSubstr("step \\x1b]52;c;ZXZpbA==\\x07 done\\x1b[2J"));
            EXPECT_THAT(text, HasSubstr("retitle \\x1b]0;owned\\x07 \\u202egpj.exe"));
        } else if (type == "json") {
            EXPECT_THAT(text, HasSubstr("step \\u001b]52;c;ZXZpbA==\\u0007 done"));
            EXPECT_THAT(text, HasSubstr("retitle \\u001b]0;owned\\u0007 \\u202egpj.exe"));
        } else if (type == "xml") {
            EXPECT_THAT(text, HasSubstr("<record>step \\x1b]52;c;ZXZpbA==\\x07 done\\x1b[2J</record>"));
            EXPECT_THAT(text, HasSubstr("retitle \\x1b]0;owned\\x07 &#x202e;gpj.exe"));
        }
    }
}

// With an empty scene, no version and one empty record, each form writes only its frame; the HTML
// page still has its title and the server row, but neither the record section nor the suggestion
// section.
TEST(RcaResult, NothingRecordedInEveryForm) {
    TempDir dir;
    std::map<std::string, std::string> expected = {
        {"table", "vxdiag version: 5.0.0\n"},
        {"json", "[]"},
        {"xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"},
        {"yaml", "[]\n"},
    };
    for (std::string type : {"table", "json", "xml", "yaml", "html"}) {
        auto ctx = context(IO::fake(), dir.path(), type, "");
        Result result(ctx);
        // The version reads "unknown" when nothing has set it.
        EXPECT_EQ(result.version, "unknown");
        result.records.push_back(std::make_shared<RCA_ResultRecord>());
        std::string text = read(result.export_());
        if (type == "html") {
            EXPECT_THAT(text, HasSubstr("<title>vxdiag RCA Report</title>"));
            EXPECT_THAT(text, HasSubstr("<td>10.0.0.1;10.0.0.2;</td><td>unknown</td>"));
            EXPECT_THAT(text, Not(HasSubstr("RCA Rcord")));
            EXPECT_THAT(text, Not(HasSubstr("RCA Suggest")));
        } else {
            EXPECT_EQ(text, expected[type]) << type;
        }
        // An empty record is left out of records_data.
        EXPECT_EQ(result.records_data(), Value::array());
    }
}

TEST(RcaResult, EscapingTwoRecordsXmlYamlAndHtml) {
    TempDir dir;
    auto run = [&](const std::string& type) {
        // The save directory is named vxdiag_<scene>_<timestamp>; the HTML page shows the
        // timestamp taken from that name.
        auto ctx = context(IO::fake(), dir.path() + "/vxdiag_demo_scene_20260102030405", type);
        Result result(ctx);
        result.set_save_path(dir.path() + "/vxdiag_demo_scene_20260102030405");
        // Two records, each with two steps and a suggestion that contains quotes.
        for (int i = 0; i < 2; ++i) {
            auto rec = std::make_shared<RCA_ResultRecord>();
            rec->add_record("step <" + std::to_string(i) + "> & more");
            rec->add_record("中文 step");
            rec->add_suggest("restart \"it\"");
            result.records.push_back(rec);
        }
        result.records.push_back(std::make_shared<RCA_ResultRecord>());  // no steps: nowhere
        return std::make_pair(result.export_(), result.records_data());
    };
    auto [xml_path, data] = run("xml");
    std::string xml = read(xml_path);
    EXPECT_THAT(xml, HasSubstr("<record>step &lt;0&gt; &amp; more</record>"));
    // A single report element follows the XML declaration directly, and the text of the first step
    // is escaped for XML.
    EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<report><record>step &lt;0&gt;")) << xml;
    EXPECT_EQ(cli_count(xml, "<report>"), 1u);
    // Quotes stay literal in XML text, and each suggestion keeps its trailing line feed.
    EXPECT_EQ(cli_count(xml, "<suggest>The suggest: restart \"it\"\n</suggest>"), 2u);
    // xmllint confirms the file is well-formed.
    EXPECT_EQ(vxtest_xmllint(xml_path), 0);

    auto [yaml_path, ydata] = run("yaml");
    std::string yaml = read(yaml_path);
    // The YAML form escapes non-ASCII text, and loading it gives back exactly records_data.
    EXPECT_THAT(yaml, Not(HasSubstr("中文")));  // escaped
    EXPECT_EQ(YamlUtils::load(yaml), ydata);
    EXPECT_EQ(ydata[0]["suggest"], "The suggest: restart \"it\"\n");

    auto [json_path, jdata] = run("json");
    // The JSON form keeps <, & and Chinese text raw.
    EXPECT_THAT(read(json_path), HasSubstr("step <0> & more"));
    EXPECT_THAT(read(json_path), HasSubstr("中文"));

    auto [html_path, hdata] = run("html");
    // Exporting twice to the same path rewrites the page rather than appending to it, so only one
    // <html remains.
    run("html");  // a second export replaces the page
    std::string html = read(html_path);
    EXPECT_EQ(cli_count(html, "<html"), 1u);
    EXPECT_THAT(html, HasSubstr("<title>demo_scene scene report</title>"));
    EXPECT_THAT(html, HasSubstr("<td>20260102030405</td>"));
    // Row ids run on across records: with two steps per record, a row-3 can only exist if the
    // numbering does not restart for each record.
    EXPECT_THAT(html, HasSubstr("<tr id=\"row-3\"><td>3</td><td>中文 step</td></tr>"));
    EXPECT_THAT(html, HasSubstr("step &lt;1&gt; &amp; more"));
    EXPECT_THAT(html, HasSubstr("RCA Rcord"));
    EXPECT_THAT(html, HasSubstr("RCA Suggest"));
    EXPECT_THAT(html, Not(HasSubstr("step <1>")));
    // The page is also loaded in headless Chromium when it is available, to check the escaped text
    // in the DOM.
    if (testing_util::require_chromium()) {
        TempDir profile;
        auto dom = testing_util::dump_dom(html_path, profile.path());
        ASSERT_FALSE(dom.timed_out);
        EXPECT_THAT(dom.dom, HasSubstr("RCA Suggest"));
        EXPECT_THAT(dom.dom, HasSubstr("step &lt;1&gt; &amp; more"));
    }
}

// An unknown type throws RCAReportException, logs the same text as an error and writes no file.
TEST(RcaResult, UnsupportedTypeAndHomeRelativeSavePath) {
    TempDir dir;
    CapturedIO cap;
    auto ctx = context(cap.io, dir.path(), "csv");
    Result result(ctx);
    result.records.push_back(std::make_shared<RCA_ResultRecord>());
    try {
        result.export_();
        FAIL() << "csv exported";
    } catch (const RCAReportException& e) {
        EXPECT_STREQ(e.what(), "export_report Exception : export_report_type: csv is not support");
    }
    EXPECT_THAT(cap.text(), HasSubstr("[ERROR] export_report Exception : export_report_type: csv is not support"));
    EXPECT_FALSE(fs::exists(dir.path() + "/record.csv"));

    // EnvGuard restores HOME when the test ends.
    testing_util::EnvGuard env({"HOME"});
    ::setenv("HOME", dir.path().c_str(), 1);
    // A leading ~ is expanded from HOME, and the directory is created.
    result.set_save_path("~/rca/runs");
    EXPECT_EQ(result.save_path, dir.path() + "/rca/runs");
    EXPECT_TRUE(fs::is_directory(dir.path() + "/rca/runs"));
}

// An exception's text is its message, then a blank and the value: a string value appears without
// quotes, and any other value as JSON with ": " separators.
TEST(RcaResult, ExceptionTexts) {
    EXPECT_STREQ(RCAInitException("no table").what(), "no table");
    EXPECT_STREQ(RCAExecuteException("bad", Value("node 1")).what(), "bad node 1");
    EXPECT_STREQ(RCANotNeedExecuteException("fine", Value{{"n", 1}}).what(), "fine {\"n\": 1}");
}

}  // namespace rca_result_test
