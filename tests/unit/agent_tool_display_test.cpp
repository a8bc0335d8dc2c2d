/*
 * Tests for the one-line summaries shown for agent tool calls. format_tool_display turns a tool
 * name and its JSON arguments into a prefix glyph plus a short call form. The tests also cover the
 * helpers behind those summaries: detecting and stripping invisible or direction-changing Unicode,
 * masking sensitive keys at any nesting depth, flattening tool results to text, and formatting
 * durations and timeouts. Expected strings are built from P and E at call time, so they match
 * whatever glyph set is active when the test runs. The tests share no state besides that glyph
 * set.
 */
#include "handler/agent/display/tool_display.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/safety/unicode_security.hpp"

namespace agent_tool_display_test {

using namespace vxdiag;
using namespace vxdiag::agent;
namespace fs = std::filesystem;

namespace {

// Read when used: the glyph sets are statics of another file.
std::string P() { return get_glyphs().tool_prefix + " "; }
// The truncation marker comes from the glyph set, so expected strings use the same glyph the
// display code appends after a cut value.
std::string E() { return get_glyphs().ellipsis; }
// RLO is the right-to-left override character, used below as the hidden character that the display
// strips and flags with "[hidden chars removed]".
const std::string RLO = "\u202E";

// show parses the JSON literal into a Value on each call, so cases can be written as JSON text
// instead of building Values by hand.
std::string show(const char* tool, const char* json) { return format_tool_display(tool, Value::parse(json)); }

}  // namespace

// A zero width space between two letters is reported once, with its position, its "U+XXXX" label
// in upper-case hex and its Unicode name.
TEST(UnicodeSecurityTest, DetectAndStrip) {
    auto issues = detect_dangerous_unicode("a\u200Bb");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].position, 1);
    EXPECT_EQ(issues[0].codepoint, "U+200B");
    EXPECT_EQ(issues[0].name, "ZERO WIDTH SPACE");
    EXPECT_EQ(strip_dangerous_unicode("a\u200Bb"), "ab");
    // A byte order mark, a soft hyphen, an override and an isolate terminator are all removed,
    // while the ordinary space and the CJK text stay untouched.
    EXPECT_EQ(strip_dangerous_unicode("\uFEFFdata\u00AD \u202Eevil\u2069 数据"), "data evil 数据");
    EXPECT_EQ(strip_dangerous_unicode("plain"), "plain");
    // Bytes that are not valid UTF-8 pass through unchanged, and stripping still goes on past them
    // to remove the zero width joiner that follows.
    EXPECT_EQ(strip_dangerous_unicode("bad\xff\xfe" "\u200D"), "bad\xff\xfe") << "invalid bytes are kept";
    // The stray 0xFF byte is not reported as an issue; only the isolate character after the "x" is
    // found, at position 2.
    auto two = detect_dangerous_unicode("\xffx\u2066");
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].position, 2);
    int count = 0;
    // Every code point from 0 to 0x10FFFF is tested one by one, and each true result adds 1, so
    // the total pins the exact size of the dangerous set.
    for (char32_t cp = 0; cp < 0x110000; ++cp) count += is_dangerous_codepoint(cp);
    // The 20 of the table, and the 112 other invisible format characters
    // (97 tag characters among them).
    EXPECT_EQ(count, 132);
    // The UnicodeIssue constructor validates its fields and throws invalid_argument for a
    // lower-case hex label, and for a character field holding more than one code point.
    EXPECT_THROW(UnicodeIssue(0, "\u202E", "U+202e", "RIGHT-TO-LEFT OVERRIDE"), std::invalid_argument);
    EXPECT_THROW(UnicodeIssue(0, "ab", "U+0061", "x"), std::invalid_argument);
}

// Each tool has a main argument that is shown alone. It is quoted for patterns, commands, queries
// and URLs, and bare for paths. When that key is absent, the arguments fall back to a key=value
// list, as with edit_file and the "q" form of web_search.
TEST(ToolDisplayTest, PerToolSummaries) {
    const std::string long_q(200, 'q');
    struct Case {
        const char* tool;
        std::string args;
        std::string want;
    };
    // The timeout is accepted as an integer or a numeric string padded with blanks. It is shown as
    // 5m for 300, 2h for 7200 and 90s for 90, while 5400 stays in seconds. It is left out for 120,
    // booleans, fractions and strings carrying units.
    const Case cases[] = {
        {"read_file", R"({"file_path": "/a/b/c.txt"})", P() + "read_file(/a/b/c.txt)"},
        {"write_file", R"({"path": "notes.md", "content": "x"})", P() + "write_file(notes.md)"},
        {"edit_file", R"({"old_string": "a"})", P() + "edit_file(old_string=a)"},
        {"web_search", R"({"query": ")" + long_q + R"("})", P() + "web_search(\"" + std::string(100, 'q') + E() + "\")"},
        {"web_search", R"({"q": "x"})", P() + "web_search(q=x)"},
        {"grep", R"({"pattern": "err.*", "path": "."})", P() + "grep(\"err.*\")"},
        {"grep", R"({})", P() + "grep()"},
        {"execute", R"({"command": "ls -la"})", P() + "execute(\"ls -la\")"},
        {"execute", R"({"command": "make", "timeout": "300"})", P() + "execute(\"make\", timeout=5m)"},
        {"execute", R"({"command": "make", "timeout": " 300 "})", P() + "execute(\"make\", timeout=5m)"},
        {"execute", R"({"command": "make", "timeout": 90})", P() + "execute(\"make\", timeout=90s)"},
        {"execute", R"({"command": "make", "timeout": 7200})", P() + "execute(\"make\", timeout=2h)"},
        {"execute", R"({"command": "make", "timeout": 5400})", P() + "execute(\"make\", timeout=5400s)"},
        {"execute", R"({"command": "make", "timeout": 120})", P() + "execute(\"make\")"},
        {"execute", R"({"command": "make", "timeout": true})", P() + "execute(\"make\")"},
        {"execute", R"({"command": "make", "timeout": 12.5})", P() + "execute(\"make\")"},
        {"execute", R"({"command": "make", "timeout": "5m"})", P() + "execute(\"make\")"},
        {"execute", R"({"timeout": 5})", P() + "execute(timeout=5)"},
        {"ls", R"({"path": "/var/log/app"})", P() + "ls(/var/log/app)"},
        {"ls", R"({"path": ""})", P() + "ls()"},
        {"ls", R"({})", P() + "ls()"},
        {"glob", R"({"pattern": "**/*.cpp"})", P() + "glob(\"**/*.cpp\")"},
        {"fetch_url", R"({"url": "https://example.org/x"})", P() + "fetch_url(\"https://example.org/x\")"},
        {"task", R"({"subagent_type": "general-purpose", "description": "d"})", P() + "task [general-purpose]"},
        {"task", R"({"description": "d"})", P() + "task"},
        {"ask_user", R"({"questions": [{"q": 1}]})", P() + "ask_user(1 question)"},
        {"ask_user", R"({"questions": [1, 2]})", P() + "ask_user(2 questions)"},
        {"ask_user", R"({"questions": "one"})", P() + "ask_user(questions=one)"},
        {"compact_conversation", R"({})", P() + "compact_conversation()"},
        {"write_todos", R"({"todos": [1, 2, 3]})", P() + "write_todos(3 items)"},
        {"write_todos", R"({"todos": 3})", P() + "write_todos(todos=3)"},
        {"db_query", R"({"db_password": "s3cret", "host": "10.0.0.1", "port": 2881, "ok": true})",
         P() + "db_query(db_password=***, host=10.0.0.1, port=2881, ok=True)"},
    };
    // On failure, the raw JSON of the case is printed, so the failing row can be identified in the
    // table.
    for (const auto& c : cases) EXPECT_EQ(format_tool_display(c.tool, Value::parse(c.args)), c.want) << c.args;
}

// An absolute path under the working directory is made relative, a long multi-part path shrinks to
// its file name, and removed hidden characters add a marker inside the brackets or quotes.
TEST(ToolDisplayTest, PathsAndHiddenCharacters) {
    std::string cwd = fs::current_path().string();
    EXPECT_EQ(show("read_file", R"({"file_path": "/a/b/c.txt"})"), P() + "read_file(/a/b/c.txt)");
    // This path has 70 characters and is shortened to its last component.
    std::string long_path = "/" + std::string(55, 'd') + "/file-name.txt";  // 70 characters
    EXPECT_EQ(format_tool_display("read_file", Value{{"file_path", long_path}}), P() + "read_file(file-name.txt)");
    // The working-directory prefix and its slash are dropped, leaving "src/x.cpp".
    EXPECT_EQ(format_tool_display("read_file", Value{{"file_path", cwd + "/src/x.cpp"}}), P() + "read_file(src/x.cpp)");
    // A single 80-character component has no directory to drop, so it is shown whole.
    std::string single(80, 'n');
    EXPECT_EQ(format_tool_display("read_file", Value{{"file_path", single}}), P() + "read_file(" + single + ")");
    // This path lies outside the working directory, so it stays absolute; only the override
    // character is removed and the marker is added.
    EXPECT_EQ(format_tool_display("read_file", Value{{"file_path", "/outside-the-work-dir/a" + RLO + "txt.exe"}}),
              P() + "read_file(/outside-the-work-dir/atxt.exe [hidden chars removed])");
    EXPECT_EQ(format_tool_display("grep", Value{{"pattern", "a" + RLO + "b"}}), P() + "grep(\"ab [hidden chars removed]\")");
    // After the override is stripped, all 80 x's remain, and the marker comes after them but still
    // inside the closing quote.
    std::string long_rlo = RLO + std::string(80, 'x');
    EXPECT_EQ(format_tool_display("glob", Value{{"pattern", long_rlo}}),
              P() + "glob(\"" + std::string(80, 'x') + " [hidden chars removed]\")") << "the marker follows the cut";
    // A 101-character query is one over the limit seen here, so 100 characters are kept and the
    // ellipsis is added.
    EXPECT_EQ(format_tool_display("web_search", Value{{"query", std::string(101, 'q')}}),
              P() + "web_search(\"" + std::string(100, 'q') + E() + "\")");
    // 110 CJK characters of three bytes each are cut to 100 characters, not 100 bytes; a cut by
    // bytes would split a character.
    std::string han;
    for (int i = 0; i < 110; ++i) han += "数";
    std::string han100;
    for (int i = 0; i < 100; ++i) han100 += "数";
    EXPECT_EQ(format_tool_display("web_search", Value{{"query", han}}), P() + "web_search(\"" + han100 + E() + "\")")
        << "cuts count code points";
}

// Keys such as ssh_password, Token, AccessToken, api_key and credentials_file are masked whatever
// their case and wherever they sit in nested arrays and objects. Their values become "***", and
// every other value is left as it was.
TEST(ToolDisplayTest, SecretsAtAnyDepth) {
    Value args = Value::parse(R"({
        "nodes": [{"ip": "10.0.0.1", "ssh_password": "pw1"}, {"ip": "10.0.0.2", "Token": "t"}],
        "settings": {"inner": {"api_key": "sk-1", "x": 1}},
        "AccessToken": "tok", "credentials_file": "/k", "name": "ok"})");
    Value masked = mask_sensitive_args(args);
    EXPECT_EQ(masked["nodes"][0]["ssh_password"], "***");
    EXPECT_EQ(masked["nodes"][0]["ip"], "10.0.0.1");
    EXPECT_EQ(masked["nodes"][1]["Token"], "***");
    EXPECT_EQ(masked["settings"]["inner"]["api_key"], "***");
    EXPECT_EQ(masked["settings"]["inner"]["x"], 1);
    EXPECT_EQ(masked["AccessToken"], "***");
    EXPECT_EQ(masked["credentials_file"], "***");
    EXPECT_EQ(masked["name"], "ok");
    // An unknown tool name gets the generic key=value rendering, built from the masked arguments;
    // nested values are printed with single-quoted keys and strings.
    std::string line = format_tool_display("generate_vxdiag_config", args);
    for (const char* secret : {"pw1", "sk-1", "tok"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_NE(line.find("nodes=[{'ip': '10.0.0.1', 'ssh_password': '***'}"), std::string::npos) << line;
}

// Tool results are flattened as follows: null becomes empty, strings pass through, numbers become
// their JSON text, and array elements are joined with newlines. Media blocks become a short
// placeholder, and any other object or array becomes compact JSON that keeps non-ASCII text.
TEST(ToolDisplayTest, ResultContent) {
    EXPECT_EQ(format_tool_message_content(nullptr), "");
    EXPECT_EQ(format_tool_message_content("plain 数据"), "plain 数据");
    EXPECT_EQ(format_tool_message_content(42), "42");
    Value blocks = Value::array();
    blocks.push_back("first");
    // 4096 base64 characters decode to 3072 bytes, shown as ~3KB. 2000 characters give 1500 bytes,
    // shown as ~1KB. With no mime_type, the label falls back to the block's type, "video".
    blocks.push_back(Value{{"type", "image"}, {"base64", std::string(4096, 'A')}, {"mime_type", "image/png"}});
    blocks.push_back(Value{{"type", "video"}, {"base64", std::string(2000, 'A')}});
    // A base64 field that is not a string makes the block print as plain JSON instead of a media
    // placeholder.
    blocks.push_back(Value{{"type", "file"}, {"base64", 5}});
    blocks.push_back(Value{{"a", 1}, {"t", "数"}});
    blocks.push_back(Value::array({1, 2}));
    EXPECT_EQ(format_tool_message_content(blocks),
              "first\n[Image: image/png, ~3KB]\n[Video: video, ~1KB]\n{\"type\":\"file\",\"base64\":5}\n"
              "{\"a\":1,\"t\":\"数\"}\n[1,2]");
}

// Under a minute, seconds get one decimal and a trailing ".0" is dropped. 59.96 rounds to 60.0 and
// rolls over into "1m 0s". 0.25 gives 0.2s, so the halfway case does not round up. 5004 is 1h,
// then 1404 s, which is 23m 24s.
TEST(ToolDisplayTest, Durations) {
    const std::pair<double, const char*> cases[] = {
        {0, "0s"},       {2.3, "2.3s"},     {5, "5s"},          {59.94, "59.9s"}, {59.96, "1m 0s"},
        {312, "5m 12s"}, {3600, "1h 0m 0s"}, {5004, "1h 23m 24s"}, {0.04, "0s"},   {0.25, "0.2s"},
    };
    for (const auto& [secs, want] : cases) EXPECT_EQ(format_duration(secs), want) << secs;
    // Whole hours show as h and whole minutes below an hour as m; all other values stay in
    // seconds. 5400 is a whole number of minutes but lies above an hour, so it prints as 5400s.
    const std::pair<long long, const char*> timeouts[] = {{90, "90s"}, {300, "5m"}, {7200, "2h"}, {5400, "5400s"},
                                                          {60, "1m"},  {59, "59s"}, {3600, "1h"}};
    for (const auto& [secs, want] : timeouts) EXPECT_EQ(format_timeout(secs), want) << secs;
}

}  // namespace agent_tool_display_test
