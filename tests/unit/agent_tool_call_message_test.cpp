// The tool-call entry headless on the fake clock: the running animation, the
// success trailer, the shell error, folding by lines and characters, every
// formatter, the literal reader, restoring each status from a record, the
// click, and a 50 MB output whose preview comes from its head.
#include <gtest/gtest.h>

#include <filesystem>

#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/tool_call_message.hpp"
#include "termui/pilot.hpp"

namespace agent_tool_call_message_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::Line;
using vxdiag::termui::testing::Pilot;

// Reduces each rendered line to its plain text, so the tests compare what is shown without
// comparing styles.
std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(termui::plain(l));
    return out;
}

std::string numbered(int n, std::string_view word = "line") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += std::string(word) + " " + std::to_string(i) + (i < n ? "\n" : "");
    return out;
}

// Not a global: the palette constants belong to another file's initialisers.
#define kUnicode (OutputPalette{DARK_COLORS, false, &UNICODE_GLYPHS})

// Each test builds its own 100 by 30 headless screen and themed app, with one vertical box where
// the entries are stacked.
struct Fixture {
    Pilot pilot{100, 30};
    ThemedApp app{pilot.options()};
    termui::Vertical* box;
    Fixture() {
        // mount takes ownership and returns a raw pointer, which stays valid while the fixture
        // lives; the box is mounted before the pilot attaches.
        box = app.mount(std::make_unique<termui::Vertical>());
        pilot.attach(app);
    }
    // Mounts a new entry with Unicode glyphs by default, then settles so layout and rendering are
    // done before a test reads the screen or the widget's texts.
    ToolCallMessage* add(std::string name, Value args = Value::object(), const Glyphs* g = &UNICODE_GLYPHS) {
        auto* w = box->mount(std::make_unique<ToolCallMessage>(std::move(name), std::move(args), g));
        pilot.settle();
        return w;
    }
    // Mounts an entry that is already built, such as one restored by from_record.
    ToolCallMessage* add(std::unique_ptr<ToolCallMessage> w) {
        auto* raw = box->mount(std::move(w));
        pilot.settle();
        return raw;
    }
};

// The reader takes JSON and also the Python-style form: single quotes with escapes,
// None/True/False, tuples read as arrays, trailing commas, and non-string keys turned into their
// text. It returns nothing on any input that is not one whole literal.
TEST(ToolCallLiteral, ReadsJsonAndTheBracketedForm) {
    struct Case {
        std::string text;
        std::optional<Value> want;
    };
    // The failing cases cover an unclosed list, a missing comma, prose before the literal, a
    // keyword with extra letters, an unterminated string and empty input.
    const std::vector<Case> cases = {
        {R"({"a": [1, 2.5, true, null], "b": "x"})", Value{{"a", {1, 2.5, true, nullptr}}, {"b", "x"}}},
        {"['src/a.py', \"it's\", 'a\\'b', 'tab\\tnl\\n']", Value{"src/a.py", "it's", "a'b", "tab\tnl\n"}},
        {"[{'content': 'x', 'status': 'completed'}, {'k': None, 'f': False, 't': True},]",
         Value{{{"content", "x"}, {"status", "completed"}}, {{"k", nullptr}, {"f", false}, {"t", true}}}},
        {"(1, -2, 3e2, '\\u00e9\\x41')", Value{1, -2, 300.0, "\xC3\xA9" "A"}},
        {"{1: 'one', None: 'none'}", Value{{"1", "one"}, {"None", "none"}}},
        {"  []  ", Value::array()},
        {"[1, 2", std::nullopt},
        {"['a' 'b']", std::nullopt},
        {"Updated todo list to [{'content': 'x'}]", std::nullopt},
        {"['unterminated]", std::nullopt},
        {"[Truest]", std::nullopt},
        {"", std::nullopt},
        {std::string(300, '[') + std::string(300, ']'), std::nullopt},  // deeper than the reader goes
    };
    for (const auto& c : cases) EXPECT_EQ(read_literal(c.text), c.want) << c.text;
    // Together with the 300-deep case this pins the nesting limit: 150 levels still parse, so the
    // limit lies between 150 and 299.
    EXPECT_TRUE(read_literal(std::string(150, '[') + std::string(150, ']')));
}

// The trailer goes only when it is the last non-blank text and its code is 0. In the first case
// the trailer, the newline before it and the trailing blanks all go, leaving "done". Any code
// other than 0, or any text after the trailer, keeps the input unchanged.
TEST(ToolCallOutput, SuccessTrailerRemovedOnlyForExitCodeZero) {
    EXPECT_EQ(ToolCallMessage::strip_success_trailer("done\n[Command succeeded with exit code 0]\n  "), "done");
    EXPECT_EQ(ToolCallMessage::strip_success_trailer("[Command succeeded with exit code 0]"), "");
    EXPECT_EQ(ToolCallMessage::strip_success_trailer("done\n[Command succeeded with exit code 1]"),
              "done\n[Command succeeded with exit code 1]");
    EXPECT_EQ(ToolCallMessage::strip_success_trailer("[Command succeeded with exit code 0] and more"),
              "[Command succeeded with exit code 0] and more");
}

// What the output display shows for one tool and output, collapsed.
struct ViewCase {
    // Expected lines carry the display prefixes: "⎿ " on the first row and two spaces on each row
    // after it.
    std::string tool, output;
    std::vector<std::string> lines;
    std::string hint;  // "" for none
};

// Worked folds. Seven lines show four and report 3 more, while six show all. 500 characters show
// 400 and report 100 more. Three 150-character lines pass 400 characters but are all shown, so the
// hint carries no count. An execute output of ten lines shows four and reports 6 more.
// Whitespace-only output gives no lines and no hint.
TEST(ToolCallOutput, FoldingAndFormattersInPreview) {
    // Long enough (over 400 characters) to fold.
    const std::string pad = std::string(50, '.');
    const std::string todos =
        "Updated todo list to [{'content': 'a" + pad + "', 'status': 'completed'}, {'content': 'b" + pad +
        "', 'status': 'completed'},\n {'content': 'c" + pad + "', 'status': 'in_progress'}, {'content': 'd" + pad +
        "', 'status': 'pending'}, {'content': 'e'}, {'content': 'f', 'status': 'pending'}]";
    const std::string dir = "/work/a/rather/long/directory/name/for/the/listing/";
    std::string listing = "[";
    // Eight full paths are shown by last name only, five of them, with 3 more. The extensionless
    // src gains a trailing slash, as /w/src does in the short case.
    for (const char* name : {"src", "a.py", "b.yml", "c.txt", "d/", "e", "f", "g"}) listing += "'" + dir + name + "', ";
    listing += "]";
    // 80 characters of content are cut to 67 plus "...", so the item text fits in 70.
    const std::string long_todo = "[{'content': '" + std::string(80, 'x') + "', 'status': 'pending'}]";
    const std::vector<ViewCase> cases = {
        {"read_file", numbered(7), {"⎿ line 1", "  line 2", "  line 3", "  line 4"},
         "… 3 more lines — click or Ctrl+O to expand"},
        {"read_file", numbered(6), {"⎿ line 1", "  line 2", "  line 3", "  line 4", "  line 5", "  line 6"}, ""},
        {"some_tool", std::string(500, 'x'), {"⎿ " + std::string(400, 'x')}, "… 100 more chars — click or Ctrl+O to expand"},
        {"read_file", std::string(150, 'a') + "\n" + std::string(150, 'b') + "\n" + std::string(150, 'c'),
         {"⎿ " + std::string(150, 'a'), "  " + std::string(150, 'b'), "  " + std::string(150, 'c')},
         "click or Ctrl+O to expand"},
        {"write_todos", todos,
         {"⎿     1 active | 3 pending | 2 done", "  ", "      ✓ done   a" + pad, "      ✓ done   b" + pad,
          "      ● active c" + pad, "      ○ todo   d" + pad},
         "… 2 more — click or Ctrl+O to expand"},
        {"write_todos", "[]", {"⎿     No todos"}, ""},
        {"write_todos", long_todo, {"⎿     1 pending", "  ", "      ○ todo   " + std::string(67, 'x') + "..."}, ""},
        {"write_todos", "not a list {", {"⎿ not a list {"}, ""},
        {"ls", listing,
         {"⎿     src/", "      a.py", "      b.yml", "      c.txt", "      d/"}, "… 3 more — click or Ctrl+O to expand"},
        {"execute", "$ make\n" + numbered(9), {"⎿ $ make", "  line 1", "  line 2", "  line 3"},
         "… 6 more lines — click or Ctrl+O to expand"},
        {"ls", "['/w/src', '/w/a.py']", {"⎿     src/", "      a.py"}, ""},
        {"task", "done\n\n  ", {"⎿ done"}, ""},
        {"some_tool", "  \n\t ", {}, ""},
    };
    for (const auto& c : cases) {
        // The display is built from the tool name and output alone, with no widget, so folding can
        // be checked without a screen.
        OutputView view = build_output_view(c.tool, c.output, false, kUnicode);
        EXPECT_EQ(texts(view.lines), c.lines) << c.tool << ": " << c.output;
        EXPECT_EQ(view.hint ? termui::plain(*view.hint) : "", c.hint) << c.tool << ": " << c.output;
    }
}

TEST(ToolCallOutput, StylesOfShellTodoAndListingLines) {
    // "$ ls /x", a blank and "boom" give three rows. Only the command row is dim, and the output
    // row has no attributes.
    auto shell = format_tool_output("execute", "$ ls /x\n\nboom", false, kUnicode).content;
    ASSERT_EQ(shell.size(), 3u);
    EXPECT_EQ(shell[0][0].style.attrs & termui::kDim, termui::kDim) << "the command line is dim";
    EXPECT_EQ(shell[2][0].style.attrs, 0);

    // Span 1 of row 0 is the active count, and row 2 is the item, since row 1 is the blank spacer.
    auto todo = format_tool_output("write_todos", "[{'content': 'a', 'status': 'in_progress'}]", false, kUnicode).content;
    EXPECT_EQ(todo[0][1].style.fg, hex(DARK_COLORS.warning())) << "active count in the warning colour";
    EXPECT_EQ(todo[2][1].style.fg, hex(DARK_COLORS.warning()));

    // Listing colours go by name: .py primary, .toml warning, a name without an extension success,
    // and .txt the default colour.
    auto ls = format_tool_output("ls", "['a.py', 'b.toml', 'dir', 'c.txt']", false, kUnicode).content;
    EXPECT_EQ(ls[0][1].style.fg, hex(DARK_COLORS.primary()));
    EXPECT_EQ(ls[1][1].style.fg, hex(DARK_COLORS.warning()));
    EXPECT_EQ(ls[2][1].style.fg, hex(DARK_COLORS.success()));
    EXPECT_TRUE(ls[3][1].style.fg.is_default());
    // With the ANSI flag set, the directory colour becomes palette index 2 instead of a hex
    // colour.
    OutputPalette ansi{DARK_COLORS, true, &UNICODE_GLYPHS};
    EXPECT_EQ(format_tool_output("ls", "['dir']", false, ansi).content[0][1].style.fg, termui::Color::indexed(2));
}

TEST(ToolCallOutput, SearchResultsAndWebResults) {
    const std::string cwd = std::filesystem::current_path().string();
    // Paths under the working directory are shown relative to it, and others by their last name
    // only. Six entries show five and report "1 more files".
    const std::string listed = "['" + cwd + "/src/x.cpp', '/elsewhere/y.h', 'rel/z.txt', '" + cwd + "/a', 'b', 'c']";
    auto search = format_tool_output("glob", listed, true, kUnicode);
    EXPECT_EQ(texts(search.content),
              (std::vector<std::string>{"    src/x.cpp", "    y.h", "    z.txt", "    a", "    b"}));
    EXPECT_EQ(search.truncation, "1 more files");
    // The grep case fits a window of the first five raw lines: its blank line is dropped and the
    // others are trimmed, leaving four, and e and f make the 2 more.
    auto grep = format_tool_output("grep", "a.cpp:1: x\n\n b.cpp:2: y \nc\nd\ne\nf", true, kUnicode);
    EXPECT_EQ(texts(grep.content), (std::vector<std::string>{"    a.cpp:1: x", "    b.cpp:2: y", "    c", "    d"}));
    EXPECT_EQ(grep.truncation, "2 more") << "counted over all lines, blank ones included";

    // Each dict result gives a title row and a url row, and a plain string gives one row. Three
    // results are shown, so the number 42 is the 1 more, and titles are bold.
    const std::string results =
        R"({"results": [{"title": "T1", "url": "https://a"}, {"title": "T2", "url": "https://b"}, "plain entry", 42]})";
    auto web = format_tool_output("web_search", results, true, kUnicode);
    EXPECT_EQ(texts(web.content), (std::vector<std::string>{"  T1", "  https://a", "  T2", "  https://b", "  plain entry"}));
    EXPECT_EQ(web.truncation, "1 more results");
    EXPECT_EQ(web.content[0][1].style.attrs, termui::kBold);
    EXPECT_EQ(texts(format_tool_output("web_search", "{'results': []}", true, kUnicode).content),
              std::vector<std::string>{"No results"});
    // The markdown body has six lines; four rows are shown and 2 more lines are reported.
    auto md = format_tool_output("fetch_url", "{'markdown_content': '# T\\nl1\\nl2\\nl3\\nl4\\nl5'}", true, kUnicode);
    EXPECT_EQ(md.content.size(), 4u);
    EXPECT_EQ(md.truncation, "2 more lines");
    // Other dicts show key: value rows with long strings cut to 100 plus "...". Three keys are
    // shown, so d is the 1 more.
    auto other = format_tool_output("fetch_url", R"({"a": ")" + std::string(150, 'v') + R"(", "b": 2, "c": [1], "d": null})",
                                    true, kUnicode);
    EXPECT_EQ(texts(other.content),
              (std::vector<std::string>{"  a: " + std::string(100, 'v') + "...", "  b: 2", "  c: [1]"}));
    EXPECT_EQ(other.truncation, "1 more");
    // A non-string markdown_content is shown as its value, and unreadable output is shown as raw
    // text.
    EXPECT_EQ(texts(format_tool_output("fetch_url", "{'markdown_content': 7}", false, kUnicode).content),
              std::vector<std::string>{"7"});
    EXPECT_EQ(texts(format_tool_output("fetch_url", "{broken", false, kUnicode).content),
              std::vector<std::string>{"{broken"});
}

TEST(ToolCallMessage, HeaderArgumentLineMasksSecretsAtAnyDepth) {
    Fixture f;
    // Secret-looking keys are masked both nested and at the top level, only the first three
    // arguments are printed, and "..." stands for the rest.
    auto* w = f.add("custom_tool", Value{{"host", "db1"},
                                         {"conn", {{"ssh_password", "hunter2"}, {"port", 22}}},
                                         {"api_key", "sk-1"},
                                         {"extra", 1}});
    std::string screen = f.pilot.snapshot().text();
    EXPECT_NE(screen.find("(host='db1', conn={'ssh_password': '***', 'port': 22}, api_key='***', ...)"),
              std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("hunter2"), std::string::npos);
    EXPECT_EQ(screen.find("sk-1"), std::string::npos);
    EXPECT_EQ(w->status_text(), "") << "no status line while pending";

    auto* ls = f.add("ls", Value{{"path", "/tmp"}});
    // ls gets no argument line, unlike custom_tool above.
    EXPECT_EQ(ls->children().size(), 5u) << "header, status and output areas: no argument line";
    // The description has 118 d's, three blanks and "tail", 125 characters in all. A cut at 120
    // keeps 118 d's and two blanks, the blanks are dropped, and "..." is added.
    auto* task = f.add("task", Value{{"description", std::string(118, 'd') + "   tail"}, {"subagent_type", "x"}});
    std::string desc;
    for (auto& c : task->children())
        if (c->has_class("tool-task-desc")) desc = dynamic_cast<termui::Static&>(*c).text();
    EXPECT_EQ(desc, std::string(118, 'd') + "...") << "cut at 120, blanks dropped";
}

TEST(ToolCallMessage, RunningAnimatesOnTheAppClockUntilTheResult) {
    Fixture f;
    auto* w = f.add("execute", Value{{"command", "sleep 12"}}, &ASCII_GLYPHS);
    w->set_running();
    f.pilot.settle();
    // The ASCII spinner starts at "(-)" and shows "(\\)" 0.1 s later on the fake clock.
    EXPECT_EQ(w->status_text(), "(-) Running... (0s)");
    f.pilot.advance(0.1);
    EXPECT_EQ(w->status_text(), "(\\) Running... (0s)");
    f.pilot.advance(11.95);
    // After 12.05 s in all, the elapsed time shows 12s. substr(3) skips the three-character
    // spinner frame, whose phase is not pinned here.
    EXPECT_EQ(w->status_text().substr(3), " Running... (12s)");
    EXPECT_NE(f.pilot.snapshot().text().find("Running... (12s)"), std::string::npos);
    w->set_running();
    f.pilot.advance(0.1);
    EXPECT_EQ(w->status_text().substr(3), " Running... (12s)") << "a second set_running does not restart the clock";

    // Success strips the exit-code-0 trailer from the output and stops the spinner timer; the
    // ASCII glyphs put "L " before the output.
    w->set_success("out\n[Command succeeded with exit code 0]");
    f.pilot.settle();
    EXPECT_EQ(w->status(), "success");
    EXPECT_EQ(w->status_text(), "");
    EXPECT_EQ(w->output(), "out");
    EXPECT_EQ(w->output_text(), "L out");
    EXPECT_FALSE(f.app.loop().next_timer()) << "the animation ended";
}

TEST(ToolCallMessage, ShellErrorIsExpandedWithTheCommand) {
    Fixture f;
    // A shell error is expanded at once, with the command line and a blank row before the error
    // text; the timer is gone as well.
    auto* w = f.add("execute", Value{{"command", "ls /nope"}});
    w->set_running();
    w->set_error("No such file");
    f.pilot.settle();
    EXPECT_EQ(w->status_text(), "✗ Error");
    EXPECT_TRUE(w->expanded());
    EXPECT_EQ(w->output_text(), "⎿ $ ls /nope\n  \n  No such file");
    EXPECT_EQ(w->hint_text(), "click or Ctrl+O to collapse");
    EXPECT_FALSE(f.app.loop().next_timer());

    auto* other = f.add("read_file", Value{{"file_path", "/x"}});
    other->set_error("Error: gone");
    f.pilot.settle();
    EXPECT_EQ(other->output_text(), "⎿ Error: gone");
    // For a blank command nothing is prepended, so the stored output is the error text alone.
    auto* blank = f.add("bash", Value{{"command", "  "}});
    blank->set_error("bad");
    EXPECT_EQ(blank->output(), "bad") << "a blank command is not shown";
}

TEST(ToolCallMessage, ToggleAndClick) {
    Fixture f;
    std::vector<termui::Widget*> toasts;
    // The toast hook is static, so it is cleared at the end to keep later tests from calling into
    // this test's vector.
    ToolCallMessage::set_timestamp_toast([&](termui::Widget& w) { toasts.push_back(&w); });
    auto* empty = f.add("custom");
    // With no output, toggling does nothing and a click on the header shows the timestamp toast
    // instead.
    empty->toggle_output();
    EXPECT_FALSE(empty->expanded());
    auto r = empty->region();
    f.pilot.click(r.x + 2, r.y);
    EXPECT_EQ(toasts, std::vector<termui::Widget*>{empty}) << "a click without output shows the timestamp";

    auto* w = f.add("read_file", Value{{"file_path", "/x"}});
    w->set_success(numbered(10));
    f.pilot.settle();
    EXPECT_EQ(w->hint_text(), "… 6 more lines — click or Ctrl+O to expand");
    r = w->region();
    // With output present, a click expands the entry instead of showing a toast, as the toast
    // count of one confirms after the later toggle.
    f.pilot.click(r.x + 2, r.y);
    EXPECT_TRUE(w->expanded());
    EXPECT_EQ(w->output_text().substr(w->output_text().size() - 9), "  line 10");
    EXPECT_EQ(w->hint_text(), "click or Ctrl+O to collapse");
    w->toggle_output();
    f.pilot.settle();
    EXPECT_FALSE(w->expanded());
    EXPECT_EQ(toasts.size(), 1u);
    ToolCallMessage::set_timestamp_toast({});
}

TEST(ToolCallMessage, EachStatusRestoredFromARecord) {
    struct Case {
        transcript::ToolStatus status;
        bool expanded;
        std::string status_text, output_text;
    };
    const std::vector<Case> cases = {
        {transcript::ToolStatus::Success, false, "", "L out"},
        {transcript::ToolStatus::Error, false, "[X] Error", "L out"},
        {transcript::ToolStatus::Error, true, "[X] Error", "L out"},
        {transcript::ToolStatus::Rejected, false, "[X] Rejected", ""},
        {transcript::ToolStatus::Cancelled, false, "[X] Cancelled", ""},
        {transcript::ToolStatus::Skipped, false, "- Skipped", ""},
        {transcript::ToolStatus::Running, false, "(-) Running...", ""},
        {transcript::ToolStatus::Pending, false, "", ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        transcript::MessageData record({.type = transcript::MessageType::Tool,
                                        .content = "",
                                        .id = "msg-1",
                                        .tool_name = "read_file",
                                        .tool_args = Value{{"file_path", "/a"}},
                                        .tool_status = c.status,
                                        .tool_output = "out",
                                        .tool_expanded = c.expanded});
        // Restoring takes the id, status, output and expanded flag from the record, and marks the
        // entry with the -ascii class for ASCII glyphs.
        auto* w = f.add(ToolCallMessage::from_record(record, &ASCII_GLYPHS));
        const std::string name(transcript::tool_status_value(c.status));
        EXPECT_EQ(w->id(), "msg-1");
        EXPECT_EQ(w->status(), name);
        EXPECT_EQ(w->status_text(), c.status_text) << name;
        EXPECT_EQ(w->output_text(), c.output_text) << name;
        EXPECT_EQ(w->expanded(), c.expanded) << name;
        EXPECT_TRUE(w->has_class("-ascii"));
        // Even a restored Running entry sets no timer.
        EXPECT_FALSE(f.app.loop().next_timer()) << name << ": a restored entry does not animate";
    }
}

TEST(ToolCallMessage, FiftyMegabyteOutputPreviewComesFromItsHead) {
    std::string big;
    // 50u << 20 is 52,428,800 bytes, and reserving it first keeps the loop from reallocating.
    big.reserve(50u << 20);
    // Rows are added until the size reaches the limit, so the last row may pass it.
    for (size_t i = 0; big.size() < (50u << 20); ++i) big += "row " + std::to_string(i) + " of a long shell output\n";
    const size_t lines = static_cast<size_t>(std::count(big.begin(), big.end(), '\n'));
    Fixture f;
    auto* w = f.add("execute", Value{{"command", "cat big"}});
    w->set_success(std::move(big));
    f.pilot.settle();
    EXPECT_EQ(w->output_text(),
              "⎿ row 0 of a long shell output\n  row 1 of a long shell output\n  row 2 of a long shell "
              "output\n  row 3 of a long shell output");
    // Only the first four rows are rendered, and the hint reports every other newline-ended row as
    // lines minus 4.
    EXPECT_EQ(w->hint_text(), "… " + std::to_string(lines - 4) + " more lines — click or Ctrl+O to expand");
}

}  // namespace agent_tool_call_message_test
