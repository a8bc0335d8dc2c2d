// Approval previews and the approval menu headless: the renderer registry,
// the edit diff against `diff -U3`, the write, edit and generic previews, and
// the menu's classification, warnings, command line, options, keys, the
// first decision winning, the focus and the ASCII border.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/termui/text_area.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/tool_renderers.hpp"
#include "prompt_input_box.hpp"
#include "termui/pilot.hpp"

namespace agent_approval_menu_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using prompt_input_box::InputBox;
namespace fs = std::filesystem;

std::string numbered(int from, int to, std::string_view word = "line") {
    std::string out;
    for (int i = from; i <= to; ++i) out += std::string(word) + " " + std::to_string(i) + "\n";
    return out;
}

// The lines of `diff -U3` of two texts, label lines dropped.
std::vector<std::string> system_diff(const std::string& a, const std::string& b) {
    fs::path dir = fs::temp_directory_path() / ("vxdiag-approval-diff-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a", std::ios::binary) << a;
    std::ofstream(dir / "b", std::ios::binary) << b;
    std::string cmd = "diff -U3 '" + (dir / "a").string() + "' '" + (dir / "b").string() + "'";
    std::vector<std::string> out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p)) {
            std::string l(buf);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            out.push_back(l);
        }
        ::pclose(p);
    }
    fs::remove_all(dir);
    if (out.size() >= 2) out.erase(out.begin(), out.begin() + 2);
    return out;
}

struct Fixture {
    Pilot pilot{100, 50};
    ThemedApp app{pilot.options()};
    termui::Vertical* box;
    std::vector<Value> decided;
    int menus = 0;
    Fixture() {
        box = app.mount(std::make_unique<termui::Vertical>());
        box->on<ApprovalMenu::Decided>([this](ApprovalMenu::Decided& d) { decided.push_back(d.decision); });
        pilot.attach(app);
    }
    template <class W>
    W* add(std::unique_ptr<W> w) {
        W* raw = box->mount(std::move(w));
        pilot.settle();
        return raw;
    }
    // A menu drawn and read: the reaction time has passed.
    ApprovalMenu* menu(std::vector<ActionRequest> requests, const Glyphs* g = &UNICODE_GLYPHS) {
        auto* m = add(std::make_unique<ApprovalMenu>(std::move(requests), std::nullopt, g,
                                                     termui::Widget::Props{.id = "approval-menu-" + std::to_string(++menus)}));
        pilot.advance(MENU_REACTION_SECONDS);
        return m;
    }
    // A key pressed alone: nothing follows it within the wait for a word.
    void lone(std::string_view key) {
        pilot.press(key);
        pilot.advance(key == "a" || key == "2" ? LASTING_KEY_SECONDS : LONE_KEY_SECONDS);
    }
    std::string screen() const { return pilot.snapshot().text(); }
};

ActionRequest request(std::string name, Value args, std::optional<std::string> description = std::nullopt) {
    return ActionRequest{std::move(name), std::move(args), std::move(description)};
}

TEST(ApprovalRenderers, RegistryKindsAndData) {
    EXPECT_EQ(get_renderer("write_file").get_approval_widget({{"file_path", "notes"}}).second["file_extension"], "text");
    EXPECT_EQ(get_renderer("write_file").get_approval_widget({{"file_path", "a.d/notes"}}).second["file_extension"],
              "d/notes");
    auto [wkind, wdata] = get_renderer("write_file").get_approval_widget({{"file_path", "x.py"}});
    EXPECT_EQ(wkind, ApprovalWidgetKind::WriteFile);
    EXPECT_EQ(wdata, (Value{{"file_path", "x.py"}, {"content", ""}, {"file_extension", "py"}}));
    EXPECT_EQ(get_renderer("edit_file").get_approval_widget(Value::object()).second,
              (Value{{"file_path", ""}, {"diff_lines", Value::array()}, {"old_string", ""}, {"new_string", ""}}));
    EXPECT_EQ(get_renderer("task").get_approval_widget({{"description", "d"}}).second, Value::object());
    const Value args{{"command", "ls"}};
    EXPECT_EQ(get_renderer("execute").get_approval_widget(args), std::make_pair(ApprovalWidgetKind::Generic, args));
}

TEST(ApprovalRenderers, DiffLinesMatchTheSystemDiff) {
    const std::string ten = numbered(1, 10);
    std::string middle = ten;
    middle.replace(middle.find("line 5"), 6, "LINE 5");
    const std::string twenty = numbered(1, 20);
    std::string two_hunks = twenty;
    two_hunks.replace(two_hunks.find("line 2\n"), 7, "");
    two_hunks += "line 21\n";
    const std::vector<std::pair<std::string, std::string>> fixtures = {
        {ten, middle},
        {ten, "line 0\n" + ten},
        {ten, numbered(1, 8)},
        {twenty, two_hunks},
        {"", "one\ntwo\n"},
        {"one\n", ""},
    };
    for (const auto& [a, b] : fixtures) EXPECT_EQ(diff_lines(a, b), system_diff(a, b)) << a << "---\n" << b;
    EXPECT_TRUE(diff_lines("", "").empty());
    EXPECT_TRUE(diff_lines(ten, ten).empty());
}

// Large texts: only the region between the common first and last lines is
// compared, and the hunks still match the system diff, whatever the edit and
// wherever it falls, at two sizes ten times apart.
TEST(ApprovalRenderers, LargeTextsDiffTheirChangedRegionLikeTheSystemDiff) {
    struct Edit {
        const char* name;
        std::function<void(std::vector<std::string>&, size_t)> apply;
    };
    const std::vector<Edit> edits = {
        {"replace one", [](auto& l, size_t at) { l[at] = "changed"; }},
        {"insert three", [](auto& l, size_t at) { l.insert(l.begin() + at, {"new a", "new b", "new c"}); }},
        {"delete four", [](auto& l, size_t at) { l.erase(l.begin() + at, l.begin() + std::min(l.size(), at + 4)); }},
        {"two in one hunk", [](auto& l, size_t at) { l[at] = "first"; l[std::min(l.size() - 1, at + 5)] = "second"; }},
        {"two hunks", [](auto& l, size_t at) { l[at] = "first"; l[std::min(l.size() - 1, at + 40)] = "second"; }},
    };
    for (int lines : {5000, 50000}) {
        std::vector<std::string> base;
        for (int i = 1; i <= lines; ++i) base.push_back("line " + std::to_string(i) + " of a long generated file");
        const auto join = [](const std::vector<std::string>& l, bool final_feed) {
            std::string out;
            for (const auto& x : l) out += x + "\n";
            if (!final_feed) out.pop_back();
            return out;
        };
        for (const auto& edit : edits) {
            for (size_t at : {size_t{0}, base.size() / 2, base.size() - 1}) {
                for (bool final_feed : {true, false}) {
                    auto changed = base;
                    edit.apply(changed, at);
                    const std::string a = join(base, final_feed), b = join(changed, final_feed);
                    // A final line feed starts no line here; the system diff
                    // tells lines with and without one apart, so it gets both
                    // texts with one.
                    const auto expected = final_feed ? system_diff(a, b) : system_diff(a + "\n", b + "\n");
                    EXPECT_EQ(diff_lines(a, b), expected) << edit.name << " at " << at << " of " << lines;
                }
            }
        }
        EXPECT_TRUE(diff_lines(join(base, true), join(base, true)).empty());
    }
}

// A changed region too large to compare is shown replaced, by its first
// lines and the true counts; a text of one long line is read only as far as
// it is shown.
TEST(ApprovalPreviews, AnEditTooLargeToCompareShowsItsRegionAndCounts) {
    Fixture f;
    const std::string old_text = numbered(1, 100000), new_text = numbered(1, 100000, "LINE");
    auto [kind, data] = get_renderer("edit_file").get_approval_widget(
        {{"file_path", "big.txt"}, {"old_string", old_text}, {"new_string", new_text}});
    EXPECT_LE(data["diff_lines"].size(), 50u);
    const std::string text = f.add(make_approval_widget(kind, data))->text();
    EXPECT_EQ(text.rfind("File: big.txt  +100000 -100000\n\nChanged region too large to compare line by line", 0), 0u)
        << text.substr(0, 300);
    EXPECT_NE(text.find("- line 20\n... (99980 more lines)\n+ LINE 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("+ LINE 20\n... (99980 more lines)"), std::string::npos) << text;

    // One line of 2 MB whose end changes: one line each way, cut where shown.
    const std::string line(2 << 20, 'x');
    auto [k2, d2] = get_renderer("edit_file").get_approval_widget(
        {{"file_path", "one"}, {"old_string", line + "a"}, {"new_string", line + "b"}});
    const std::string one = f.add(make_approval_widget(k2, d2))->text();
    EXPECT_EQ(one.rfind("File: one  +1 -1\n", 0), 0u) << one.substr(0, 100);
    EXPECT_LT(one.size(), 2 * line.size() / 4) << "neither line is shown whole";
}

TEST(ApprovalPreviews, WriteShowsThirtyLinesFencedInTheFileLanguage) {
    Fixture f;
    auto [kind, data] = get_renderer("write_file").get_approval_widget({{"file_path", "/w/x.py"}, {"content", numbered(1, 31)}});
    auto* w = f.add(make_approval_widget(kind, data));
    auto* write = dynamic_cast<WriteFileApprovalWidget*>(w);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->markdown(), "```py\n" + numbered(1, 30) + "... (1 more lines)\n```\n");
    EXPECT_NE(f.screen().find("File: /w/x.py  +31"), std::string::npos) << f.screen();
    EXPECT_EQ(f.screen().find("-0"), std::string::npos);

    auto [k2, d2] = get_renderer("write_file").get_approval_widget({{"file_path", "notes"}, {"content", "has ``` fence"}});
    auto* notes = dynamic_cast<WriteFileApprovalWidget*>(f.add(make_approval_widget(k2, d2)));
    EXPECT_EQ(notes->markdown(), "````text\nhas ``` fence\n````\n") << "content cannot close the block";
}

TEST(ApprovalPreviews, EditShowsTheDiffWithCounts) {
    Fixture f;
    std::string old_text = numbered(1, 10), new_text = old_text;
    new_text.replace(new_text.find("line 5"), 6, "LINE 5");
    auto [kind, data] = get_renderer("edit_file").get_approval_widget(
        {{"file_path", "a.txt"}, {"old_string", old_text}, {"new_string", new_text}});
    auto* w = f.add(make_approval_widget(kind, data));
    EXPECT_EQ(w->text(), "File: a.txt  +1 -1\n\n  line 2\n  line 3\n  line 4\n- line 5\n+ LINE 5\n  line 6\n  line 7\n  line 8");
    termui::Widget* removed = nullptr;
    for (auto& c : w->children())
        if (c->has_class("diff-removed")) removed = c.get();
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->style().background.color, *f.app.variable("error-muted"));

    // Equal texts: the two blocks with equal counts; both empty: nothing to show.
    auto [k2, d2] = get_renderer("edit_file").get_approval_widget({{"file_path", "b"}, {"old_string", "x\ny"}, {"new_string", "x\ny"}});
    EXPECT_EQ(f.add(make_approval_widget(k2, d2))->text(), "File: b  +2 -2\n\nRemoving:\n- x\n- y\n\nAdding:\n+ x\n+ y");
    auto [k3, d3] = get_renderer("edit_file").get_approval_widget({{"file_path", "c"}});
    EXPECT_EQ(f.add(make_approval_widget(k3, d3))->text(), "File: c  \n\nNo changes to display");
    auto [k4, d4] = get_renderer("edit_file").get_approval_widget(
        {{"file_path", "d"}, {"old_string", numbered(1, 25)}, {"new_string", numbered(1, 25)}});
    std::string blocks = f.add(make_approval_widget(k4, d4))->text();
    EXPECT_NE(blocks.find("- line 20\n... (5 more lines)\n\nAdding:"), std::string::npos) << blocks;
}

TEST(ApprovalPreviews, EditDiffStopsAtFiftyLinesCountingHunkHeaders) {
    Fixture f;
    // Every third line changes: one hunk, 60 old lines, 20 changed.
    std::string old_text = numbered(1, 60), new_text;
    for (int i = 1; i <= 60; ++i) new_text += (i % 3 ? "line " : "LINE ") + std::to_string(i) + "\n";
    auto [kind, data] = get_renderer("edit_file").get_approval_widget(
        {{"file_path", "e"}, {"old_string", old_text}, {"new_string", new_text}});
    const size_t total = data["diff_lines"].size();
    std::string text = f.add(make_approval_widget(kind, data))->text();
    EXPECT_NE(text.find("\n... (" + std::to_string(total - 50) + " more lines)"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 50) << "header, blank line, 50 lines, the note";
}

TEST(ApprovalPreviews, GenericMasksCutsAndSkipsAbsentValues) {
    Fixture f;
    auto [kind, data] = get_renderer("vx_query").get_approval_widget(
        {{"API_KEY", "sk-live"}, {"sql", std::string(250, 'q')}, {"unset", nullptr}, {"opts", {{"db_token", "t0k"}}}});
    auto* w = f.add(make_approval_widget(kind, data));
    EXPECT_EQ(w->text(), "API_KEY: ***\nsql: " + std::string(200, 'q') + "... (50 more chars)\nopts: {'db_token': '***'}");
    auto* base = f.add(std::make_unique<ToolApprovalWidget>(Value::object()));
    EXPECT_EQ(base->text(), "Tool details not available");
}

TEST(ApprovalMenu, LongShellCommandExpandsAndCollapses) {
    Fixture f;
    const std::string command = "echo " + std::string(116, 'x');  // 121 characters
    auto* m = f.menu({request("execute", {{"command", command}})});
    EXPECT_TRUE(m->minimal());
    EXPECT_TRUE(m->expandable());
    EXPECT_NE(m->text().find(command.substr(0, 120) + "… (press 'e' to expand)"), std::string::npos) << m->text();
    EXPECT_NE(m->text().find("↑/↓ navigate • Enter select • y/a/n quick keys • Esc reject • e expand"), std::string::npos);
    f.lone("e");
    EXPECT_TRUE(m->command_expanded());
    EXPECT_NE(m->text().find(command + "\n"), std::string::npos);
    EXPECT_EQ(m->text().find("press 'e'"), std::string::npos);
    f.lone("e");
    EXPECT_NE(m->text().find("(press 'e' to expand)"), std::string::npos);

    auto* exact = f.menu({request("bash", {{"command", "echo " + std::string(115, 'y')}})});
    EXPECT_FALSE(exact->expandable());
    EXPECT_EQ(exact->text().find("e expand"), std::string::npos);
    exact->action_toggle_expand();
    EXPECT_FALSE(exact->command_expanded());
}

TEST(ApprovalMenu, HiddenCharactersInTheCommandAreWarnedAndMarked) {
    Fixture f;
    auto* m = f.menu({request("execute", {{"command", "rm -rf /tmp/x\u202E#safe"}})});
    const std::string text = m->text();
    EXPECT_NE(text.find("rm -rf /tmp/x#safe\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Warning: hidden chars detected (U+202E RIGHT-TO-LEFT OVERRIDE)"), std::string::npos) << text;
    EXPECT_NE(text.find("raw: rm -rf /tmp/x<U+202E RIGHT-TO-LEFT OVERRIDE>#safe"), std::string::npos) << text;
    EXPECT_EQ(m->security_warnings(),
              std::vector<std::string>{"execute.command: hidden Unicode (U+202E RIGHT-TO-LEFT OVERRIDE)"});
    EXPECT_EQ(f.screen().find("\u202E"), std::string::npos);
}

TEST(ApprovalMenu, SeveralRequestsNumberTheirHeadersAndCountTheOptions) {
    Fixture f;
    auto* m = f.menu({request("write_file", {{"file_path", "a.txt"}, {"content", "hi"}}, "Write a.txt"),
                      request("task", {{"description", "look around"}}, "Run a subagent")});
    const std::string text = m->text();
    EXPECT_NE(text.find(">>> 2 Tool Calls Require Approval <<<"), std::string::npos);
    EXPECT_NE(text.find("1. write_file\nWrite a.txt\nFile: a.txt  +1"), std::string::npos) << text;
    std::string rule;
    for (int i = 0; i < 40; ++i) rule += "─";
    EXPECT_NE(text.find("2. task\nRun a subagent\n" + rule + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("description:"), std::string::npos) << "a task shows only its description";
    EXPECT_EQ(m->option_texts(), (std::vector<std::string>{"› 1. Approve all 2 (y)", "  2. Auto-approve for this thread (a)",
                                                           "  3. Reject all 2 (n)"}));
}

TEST(ApprovalMenu, OnlyShellRequestsShowNeitherCommandNorToolInfo) {
    Fixture f;
    auto* m = f.menu({request("execute", {{"command", "ls"}}), request("bash", {{"command", "pwd"}})});
    EXPECT_TRUE(m->minimal());
    EXPECT_EQ(m->text(),
              ">>> 2 Tool Calls Require Approval <<<\n› 1. Approve all 2 (y)\n  2. Auto-approve for this thread (a)\n"
              "  3. Reject all 2 (n)\n↑/↓ navigate • Enter select • y/a/n quick keys • Esc reject");
}

TEST(ApprovalMenu, WarningsForLookAlikeHostsAndHiddenUnicodeAtAnyDepth) {
    Fixture f;
    auto* m = f.menu({request("fetch_url", {{"url", "https://xn--pple-43d.com/login"}})});
    ASSERT_EQ(m->security_warnings().size(), 1u);
    EXPECT_EQ(m->security_warnings()[0].rfind("fetch_url.url: ", 0), 0u);
    EXPECT_NE(m->security_warnings()[0].find("; decoded host: \u0430pple.com"), std::string::npos)
        << m->security_warnings()[0];
    EXPECT_NE(m->text().find("Warning: Potentially deceptive text\n- fetch_url.url: "), std::string::npos);

    Value nested{{"a", "x\u200B"}, {"b", {{"c", "y\u200B"}, {"d", {"z\u200B", "w\u200B"}}}}, {"e", "v\u200B"}};
    auto* many = f.menu({request("custom", nested)});
    ASSERT_EQ(many->security_warnings().size(), 5u);
    EXPECT_EQ(many->security_warnings()[2], "custom.b.d[0]: hidden Unicode (U+200B ZERO WIDTH SPACE)");
    const std::string text = many->text();
    EXPECT_NE(text.find("- custom.b.c: hidden Unicode (U+200B ZERO WIDTH SPACE)\n- custom.b.d[0]: hidden Unicode "
                        "(U+200B ZERO WIDTH SPACE)\n- +2 more warning(s)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("custom.b.d[1]"), std::string::npos);
}

TEST(ApprovalMenu, NestedPasswordIsMaskedInThePreview) {
    Fixture f;
    auto* m = f.menu({request("gen_config", {{"nodes", {{{"ip", "10.0.0.1"}, {"ssh_password", "hunter2"}}}}})});
    EXPECT_NE(m->text().find("nodes: [{'ip': '10.0.0.1', 'ssh_password': '***'}]"), std::string::npos) << m->text();
    EXPECT_EQ(f.screen().find("hunter2"), std::string::npos);
}

TEST(ApprovalMenu, MovesCyclicallyAndTheFirstDecisionWins) {
    Fixture f;
    auto* m = f.menu({request("custom", {{"a", 1}})});
    ApprovalFuture future;
    m->set_future(future);
    EXPECT_TRUE(m->has_focus());
    f.pilot.press("up");
    EXPECT_EQ(m->selected(), 2);
    EXPECT_EQ(m->option_texts()[2], "› 3. Reject (n)");
    f.pilot.press("down");
    f.lone("j");
    f.lone("k");
    EXPECT_EQ(m->selected(), 0);
    EXPECT_EQ(m->option_texts(), (std::vector<std::string>{"› 1. Approve (y)", "  2. Auto-approve for this thread (a)",
                                                           "  3. Reject (n)"}));
    f.lone("y");
    f.pilot.press("n");
    EXPECT_EQ(future.value(), (Value{{"type", "approve"}}));
    EXPECT_EQ(f.decided, (std::vector<Value>{{{"type", "approve"}}, {{"type", "reject"}}}));
    EXPECT_EQ(m->selected(), 2) << "the later key still moves the highlight";
}

TEST(ApprovalMenu, EachOptionGivesItsRecordAlsoBeforeMounting) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"1", "approve"}, {"a", "auto_approve_all"}, {"2", "auto_approve_all"}, {"3", "reject"}, {"enter", "approve"}};
    for (const auto& [key, type] : keys) {
        Fixture f;
        auto* m = f.menu({request("custom", {{"a", 1}})});
        ApprovalFuture future;
        m->set_future(future);
        f.lone(key);
        EXPECT_EQ(future.value(), (Value{{"type", type}})) << key;
    }
    // Behind the typing placeholder the menu is not mounted: moves and the
    // decision work all the same.
    ApprovalMenu waiting(request("custom", {{"a", 1}}));
    ApprovalFuture future;
    waiting.set_future(future);
    waiting.action_move_up();
    waiting.action_select();
    EXPECT_EQ(future.value(), (Value{{"type", "reject"}}));
}

// The menu's key gate, row by row: text typed into the menu, then Enter.
// Read by the user (after the reaction time), text that is none of the
// menu's keys ("/quit", "okay", "ok thanks") and a menu key that starts a
// word ("yes", "all", "2nodes", "keep") go to the input box whole, nothing
// is chosen, and the Enter after them sends the chat's line; the menu's own
// keys act when they stand alone, a and 2 (auto-approve) only with Enter or
// after a longer wait. Typed while the user still types for the chat (the
// last key in the input box less than the pause ago), every row is the
// chat's; read before the menu showed, too. In the reaction time after a
// pause in the typing, when a deferred approval is drawn above the line
// typed before it, words are the chat's and a lone key of the menu's is
// only dropped. Afterwards Enter goes by the input box: a line still there
// is sent, and on an empty box Enter chooses the highlight.
TEST(ApprovalMenu, KeyGateTable) {
    struct Row {
        std::string typed;
        std::optional<std::string> decided;  // a single key: in the open menu, read
    };
    const std::vector<Row> rows = {
        {"/quit", {}},     {"x", {}},         {"hello wo", {}},  {"\xc3\x9c\xc3\x9f", {}},
        {"okay", {}},      {"/analyze", {}},  {"ok thanks", {}}, {"7", {}},
        {"e", {}},  // expands only a long command
        {"analyze", {}},   {"yes", {}},       {"now", {}},       {"2nodes", {}},
        {"keep going", {}}, {"all", {}},      {"1st", {}},       {"jk", {}},
        {"y", "approve"},  {"1", "approve"},  {"a", "auto_approve_all"}, {"2", "auto_approve_all"},
        {"n", "reject"},   {"3", "reject"},
        {"j", "auto_approve_all"},  // moves down, Enter chooses
        {"k", "reject"},            // moves up (round to the last), Enter chooses
    };
    enum class Mode { open, typing, early, paused };
    const char* names[] = {"open: ", "typing: ", "early: ", "paused: "};
    for (const Mode mode : {Mode::open, Mode::typing, Mode::early, Mode::paused}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(names[static_cast<int>(mode)] + row.typed);
            const bool single = row.decided.has_value();
            Fixture f;
            ApprovalMenu* m = nullptr;
            // Paused: the line typed before the menu came is in the box.
            InputBox box(mode == Mode::paused ? "check the " : "");
            auto menu = std::make_unique<ApprovalMenu>(
                std::vector<ActionRequest>{request("execute", {{"command", "rm -rf /tmp/x"}})}, std::nullopt,
                &UNICODE_GLYPHS);
            box.connect(menu->keys());
            ApprovalFuture future;
            menu->set_future(future);
            if (mode == Mode::early) {
                // Mounted, not yet drawn: the keys were read before it showed.
                m = f.box->mount(std::move(menu));
                f.pilot.feed(row.typed + "\r");
                f.pilot.settle();
            } else {
                if (mode == Mode::paused) {
                    // The user typed for the chat and paused: the deferred
                    // menu is drawn then, and the typing resumes just after.
                    menu->keys().typed_at(f.pilot.clock().now());
                    f.pilot.advance(TYPING_PAUSE_SECONDS + 0.3);
                    m = f.add(std::move(menu));
                    f.pilot.advance(0.3);
                } else {
                    m = f.add(std::move(menu));
                    f.pilot.advance(MENU_REACTION_SECONDS);
                    if (mode == Mode::typing) m->keys().typed_at(f.pilot.clock().now());
                }
                f.pilot.type(row.typed);
                EXPECT_FALSE(future.done()) << "a key of the menu's waits to be seen alone";
                f.pilot.advance(LONE_KEY_SECONDS);
                if (!(mode == Mode::open && single)) {
                    EXPECT_EQ(m->selected(), 0) << "the highlight stays";
                }
                f.pilot.type("\n");
            }
            if (mode == Mode::open && single) {
                EXPECT_EQ(future.value(), (Value{{"type", *row.decided}}));
                EXPECT_EQ(box.sunk, "");
                continue;
            }
            EXPECT_FALSE(future.done());
            EXPECT_TRUE(f.decided.empty());
            // A lone key dropped as too early leaves nothing, and the line
            // typed before stays in the box; everything else, and the Enter
            // after it, was the chat's.
            const bool dropped = mode == Mode::paused && single;
            EXPECT_EQ(box.sunk, dropped ? "" : row.typed + "\n");
            EXPECT_EQ(box.holds_text(), dropped);
            f.pilot.advance(TYPING_PAUSE_SECONDS);
            if (dropped) {
                // Once the typing paused, Enter sends the line the box holds,
                // as the help line says; the menu stays.
                EXPECT_NE(f.screen().find(SENDS_LINE_HELP), std::string::npos) << f.screen();
                f.pilot.press("enter");
                EXPECT_FALSE(future.done());
                EXPECT_EQ(box.sunk, "\n");
                EXPECT_FALSE(box.holds_text());
                f.pilot.advance(TYPING_PAUSE_SECONDS);
            }
            // On an empty box, Enter chooses: nothing held it back.
            EXPECT_FALSE(m->enter_held());
            f.pilot.press("enter");
            EXPECT_EQ(future.value(), (Value{{"type", "approve"}}));
            EXPECT_EQ(f.decided.size(), 1u);
        }
    }
}

// Keys over time, both sides of the gate: seconds after the menu is drawn
// (its reaction time is MENU_REACTION_SECONDS), what is typed then ("\n" is
// Enter, "\x1b[B" Down), what the input box held when it was drawn, and what
// comes of it. An answer aimed at the menu is taken (a key then Enter at
// once, Enter alone on an empty box, an Enter after an early key once it is
// no longer typed with it, a double tap once, a move then Enter however
// late); a word or a line aimed at the chat is not (a slow typist's "all",
// text and its Enter, an Enter right after that, Enter with a line in the
// box however late).
struct Step {
    double at;
    std::string keys;
};
struct Timed {
    std::string name;
    std::vector<Step> steps;
    std::optional<std::string> decided;  // after all the steps and every wait
    std::string sunk;
    bool at_last_step = false;  // decided by the last step itself, at once
    std::string box;            // the line in the input box as the menu is drawn
};

std::vector<Timed> approval_timings() {
    const std::string line = "please also check the disk";
    std::vector<Timed> rows = {
        {"y then Enter", {{1.0, "y"}, {1.2, "\n"}}, "approve", "", true},
        {"a then Enter", {{1.0, "a"}, {1.1, "\n"}}, "auto_approve_all", "", true},
        {"j then Enter", {{1.0, "j"}, {1.2, "\n"}}, "auto_approve_all", "", true},
        {"j twice then Enter: two moves", {{1.0, "j"}, {1.2, "j"}, {1.3, "\n"}}, "reject", "", true},
        {"Enter alone after R", {{1.0, "\n"}}, "approve", "", true},
        {"Enter within R: dropped", {{0.3, "\n"}}, std::nullopt, ""},
        {"y every second from 0.6", {{0.6, "y"}, {1.6, "y"}, {2.6, "y"}}, "approve", ""},
        {"y in R, y 0.9 s later", {{0.3, "y"}, {1.2, "y"}}, "approve", ""},
        {"n in R, Enter 0.7 s later: answers", {{0.5, "n"}, {1.2, "\n"}}, "approve", "", true},
        {"y in R, Enter at 1.2 and 1.45", {{0.5, "y"}, {1.2, "\n"}, {1.45, "\n"}}, "approve", ""},
        {"y in R with its Enter 0.3 s later: dropped", {{0.5, "y"}, {0.8, "\n"}}, std::nullopt, ""},
        {"n in R with its Enter, Enter later", {{0.6, "n"}, {0.9, "\n"}, {2.0, "\n"}}, "approve", "", true},
        {"n in R, a move, Enter", {{0.5, "n"}, {1.0, "j"}, {1.5, "\n"}}, "auto_approve_all", "", true},
        {"y in R, y again after R: one press, read", {{0.6, "y"}, {0.9, "y"}}, "approve", ""},
        {"a alone waits longer", {{1.0, "a"}}, "auto_approve_all", ""},
        {"a, l 0.45 s later, l", {{1.0, "a"}, {1.45, "l"}, {1.6, "l"}}, std::nullopt, "all"},
        {"2, ll 0.45 s later", {{1.0, "2"}, {1.45, "ll"}}, std::nullopt, "2ll"},
        {"a double tap, then more text: a word", {{1.0, "y"}, {1.2, "y"}, {1.3, "es"}}, std::nullopt, "yyes"},
        // The Enter that sends the line ends the typing: the next Enter on the
        // empty box chooses, unless it is the same press (within 0.6 s).
        {"text, Enter, Enter 1 s later: chooses", {{1.0, "ok"}, {1.2, "\n"}, {2.2, "\n"}}, "approve", "ok\n", true},
        {"text, Enter, Enter 0.3 s later: the same press", {{1.0, "ok"}, {1.2, "\n"}, {1.5, "\n"}}, std::nullopt,
         "ok\n"},
        {"text, Enter, a lone y 0.5 s later", {{1.0, "ok"}, {1.2, "\n"}, {1.7, "y"}}, "approve", "ok\n"},
        {"text, Enter, Enter after the pause", {{1.0, "ok"}, {1.2, "\n"}, {4.5, "\n"}}, "approve", "ok\n"},
        {"a word at 0.3", {{0.3, "yes"}}, std::nullopt, "yes"},
        {"a word at 1.0", {{1.0, "keep going"}}, std::nullopt, "keep going"},
        {"a word across the end of R", {{0.7, "now"}}, std::nullopt, "now"},
        {"Backspace then a lone n", {{0.3, "x"}, {0.4, "\x7f"}, {3.0, "n"}}, "reject", "x"},
        // A line typed for the chat before the menu came, still in the box.
        {"a line in the box, Enter at 1.0: sent", {{1.0, "\n"}}, std::nullopt, "\n", false, line},
        {"a line in the box, Enter at 3.0: sent", {{3.0, "\n"}}, std::nullopt, "\n", false, line},
        {"a line in the box, Enter, Enter 0.5 s later (the same press), Enter after it",
         {{1.0, "\n"}, {1.5, "\n"}, {4.0, "\n"}}, "approve", "\n", true, line},
        {"a line in the box, Enter within R: dropped", {{0.3, "\n"}}, std::nullopt, "", false, line},
        {"a line in the box, a lone y approves", {{1.0, "y"}}, "approve", "", false, line},
        {"a line in the box, y then Enter approves", {{1.0, "y"}, {1.2, "\n"}}, "approve", "", true, line},
        {"a line in the box, j then Enter chooses", {{1.0, "j"}, {1.2, "\n"}}, "auto_approve_all", "", true, line},
        {"a line in the box, Down then Enter 5 s later", {{1.0, "\x1b[B"}, {6.0, "\n"}}, "auto_approve_all", "", true,
         line},
        {"a line in the box, a move, more text, Enter: sent", {{1.0, "j"}, {2.0, "x"}, {4.5, "\n"}}, std::nullopt,
         "x\n", false, line},
        {"a line in the box, text and Enter within R: sent", {{0.3, "x\n"}}, std::nullopt, "x\n", false, line},
        // After Enter sent the line in the box (at 1.0) the box is empty and
        // the keys are the menu's again.
        {"sent, y then Enter at +0.8", {{1.0, "\n"}, {1.8, "y"}, {2.0, "\n"}}, "approve", "\n", true, line},
        {"sent, y then Enter at +0.5", {{1.0, "\n"}, {1.5, "y"}, {1.6, "\n"}}, "approve", "\n", true, line},
        {"sent, n then Enter", {{1.0, "\n"}, {1.5, "n"}, {1.7, "\n"}}, "reject", "\n", true, line},
        {"sent, j then Enter", {{1.0, "\n"}, {1.5, "j"}, {1.7, "\n"}}, "auto_approve_all", "\n", true, line},
        {"sent, j twice then Enter", {{1.0, "\n"}, {1.5, "j"}, {1.7, "j"}, {1.8, "\n"}}, "reject", "\n", true, line},
        {"sent, Down then Enter within 0.6 s of the send", {{1.0, "\n"}, {1.2, "\x1b[B"}, {1.3, "\n"}},
         "auto_approve_all", "\n", true, line},
        {"sent, y twice", {{1.0, "\n"}, {1.5, "y"}, {1.7, "y"}}, "approve", "\n", false, line},
        {"sent, n twice", {{1.0, "\n"}, {1.5, "n"}, {1.7, "n"}}, "reject", "\n", false, line},
        {"sent, a word at +0.6", {{1.0, "\n"}, {1.6, "yes and memory"}}, std::nullopt, "\nyes and memory", false, line},
        {"sent, a word and its Enter", {{1.0, "\n"}, {1.6, "now"}, {2.5, "\n"}}, std::nullopt, "\nnow\n", false, line},
        {"sent, Enter at +0.2: the same press", {{1.0, "\n"}, {1.2, "\n"}}, std::nullopt, "\n", false, line},
        {"sent, Enter at +0.5: the same press", {{1.0, "\n"}, {1.5, "\n"}}, std::nullopt, "\n", false, line},
        {"sent, Enter at +0.2 then +1.0", {{1.0, "\n"}, {1.2, "\n"}, {2.0, "\n"}}, "approve", "\n", true, line},
        {"sent, Enter at +0.7 chooses", {{1.0, "\n"}, {1.7, "\n"}}, "approve", "\n", true, line},
        {"sent, Enter held (every 0.1 s for 2 s)",
         [] {
             std::vector<Step> held{{1.0, "\n"}};
             for (int i = 1; i <= 20; ++i) held.push_back({1.0 + 0.1 * i, "\n"});
             return held;
         }(),
         std::nullopt, "\n", false, line},
    };
    // A lone key of the menu's after the sending Enter answers after its
    // usual wait; nothing reaches the box.
    for (const double after : {0.3, 0.5, 1.0, 1.5})
        for (const char* key : {"y", "n", "1", "3", "a"}) {
            const std::string type =
                *key == 'y' || *key == '1' ? "approve" : *key == 'a' ? "auto_approve_all" : "reject";
            rows.push_back({std::string("sent, a lone ") + key + " at +" + std::to_string(after),
                            {{1.0, "\n"}, {1.0 + after, key}}, type, "\n", false, line});
        }
    for (const char* key : {"y", "n", "1", "3", "2", "a"}) {
        const std::string type =
            *key == 'y' || *key == '1' ? "approve" : *key == '2' || *key == 'a' ? "auto_approve_all" : "reject";
        for (const double gap : {0.1, 0.2, 0.35}) {
            const std::string g = std::to_string(gap);
            rows.push_back({std::string(key) + " then Enter " + g + " s later", {{1.0, key}, {1.0 + gap, "\n"}}, type,
                            "", true});
            // A double tap: one press, and an Enter after it confirms it.
            rows.push_back({std::string(key) + " twice, " + g + " s apart", {{1.0, key}, {1.0 + gap, key}}, type, ""});
            rows.push_back({std::string(key) + " twice, " + g + " s apart, then Enter",
                            {{1.0, key}, {1.0 + gap, key}, {1.1 + gap, "\n"}}, type, "", true});
        }
    }
    for (const double later : {2.0, 3.0, 6.0})
        rows.push_back({"Enter at 0.5, Enter at " + std::to_string(later), {{0.5, "\n"}, {later, "\n"}}, "approve", "",
                        true});
    return rows;
}

// A menu of one shell command drawn now, with `box` connected to its gate.
struct TimedMenu {
    Fixture f;
    ApprovalFuture future;
    ApprovalMenu* m;
    explicit TimedMenu(InputBox& box) {
        auto menu = std::make_unique<ApprovalMenu>(
            std::vector<ActionRequest>{request("execute", {{"command", "rm -rf /tmp/x"}})}, std::nullopt,
            &UNICODE_GLYPHS);
        box.connect(menu->keys());
        menu->set_future(future);
        m = f.add(std::move(menu));
    }
};

TEST(ApprovalMenu, AnswersAimedAtTheMenuAreTakenAndWordsAreNot) {
    for (const Timed& row : approval_timings()) {
        SCOPED_TRACE(row.name);
        InputBox box(row.box);
        TimedMenu t(box);
        double now = 0;
        for (size_t i = 0; i < row.steps.size(); ++i) {
            t.f.pilot.advance(row.steps[i].at - now);
            now = row.steps[i].at;
            if (row.at_last_step && i + 1 == row.steps.size()) {
                EXPECT_FALSE(t.future.done()) << "not before its last key";
            }
            t.f.pilot.type(row.steps[i].keys);
        }
        if (row.at_last_step) {
            EXPECT_TRUE(t.future.done()) << "answered at the last key";
        }
        t.f.pilot.advance(LASTING_KEY_SECONDS + 0.5);
        if (row.decided) {
            EXPECT_EQ(t.future.value(), (Value{{"type", *row.decided}}));
            if (row.name.find("twice") != std::string::npos) {
                EXPECT_EQ(t.f.decided.size(), 1u) << "a double tap decides once";
            }
        } else {
            EXPECT_FALSE(t.future.done());
            EXPECT_TRUE(t.f.decided.empty());
        }
        EXPECT_EQ(box.sunk, row.sunk);
        // A line nothing sent stays in the box as it was.
        if (!row.box.empty() && row.sunk.find('\n') == std::string::npos) {
            EXPECT_EQ(box.line, row.box + row.sunk);
        }
    }
}

// Whatever came before, when the help line says "Enter select" and no key
// but an Enter came in the last KEY_UNIT_SECONDS, Enter decides; when it says
// Enter sends the line, Enter sends it and decides nothing; when it says the
// line was just sent, Enter does nothing at all. Every timed row, cut at
// moments around the reaction time, the waits, the typing pause and right
// after the Enters that send a line (at 1.0 and 1.2 in most rows).
TEST(ApprovalMenu, EnterDoesWhatTheHelpLineSays) {
    const double moments[] = {0.3,  0.79, 0.81, 1.0, 1.05, 1.2,  1.25, 1.3, 1.45,
                              1.55, 1.6,  1.65, 1.85, 2.2, 3.3, 4.8, 6.5};
    int select_seen = 0, line_seen = 0, sent_seen = 0;
    for (const Timed& row : approval_timings()) {
        for (const double at : moments) {
            SCOPED_TRACE(row.name + " at " + std::to_string(at));
            InputBox box(row.box);
            TimedMenu t(box);
            double now = 0;
            for (const Step& step : row.steps) {
                if (step.at > at || (step.at > at - KEY_UNIT_SECONDS && step.keys != "\n")) break;
                t.f.pilot.advance(step.at - now);
                now = step.at;
                t.f.pilot.type(step.keys);
            }
            t.f.pilot.advance(at - now);
            t.f.pilot.settle();
            if (t.future.done()) continue;
            const std::string screen = t.f.screen();
            const bool select = screen.find(ENTER_SELECT_HELP) != std::string::npos;
            const bool sends = screen.find(SENDS_LINE_HELP) != std::string::npos;
            const bool sent = screen.find(LINE_SENT_HELP) != std::string::npos;
            const std::string sunk = box.sunk;
            t.f.pilot.press("enter");
            if (select) {
                ++select_seen;
                EXPECT_TRUE(t.future.done()) << screen;
                EXPECT_EQ(box.sunk, sunk);
            } else if (sends) {
                ++line_seen;
                EXPECT_FALSE(t.future.done()) << screen;
                EXPECT_EQ(box.sunk, sunk + "\n");
            } else if (sent) {
                ++sent_seen;
                EXPECT_FALSE(t.future.done()) << screen;
                EXPECT_EQ(box.sunk, sunk) << "the same press as the Enter that sent the line";
            } else {
                EXPECT_FALSE(t.future.done()) << screen;
            }
        }
    }
    EXPECT_GT(select_seen, 100);
    EXPECT_GT(line_seen, 10);
    EXPECT_GT(sent_seen, 30);
}

// The help line says what the next key does: in the reaction time the menu
// takes no key yet (a lone key is dropped), while the user types for the
// chat keys and Enter go to the input box, with a line in the box Enter
// sends it, otherwise Enter chooses. Each time the line changes, the next
// key does what it said.
TEST(ApprovalMenu, TheHelpLineSaysWhatTheNextKeyDoes) {
    InputBox box;
    TimedMenu t(box);
    Fixture& f = t.f;
    EXPECT_NE(f.screen().find(REACTING_HELP), std::string::npos) << f.screen();
    EXPECT_EQ(f.screen().find(ENTER_SELECT_HELP), std::string::npos) << f.screen();
    // In the reaction time a lone y is not taken, nor sent to the box.
    f.pilot.advance(0.3);
    f.pilot.type("y");
    f.pilot.advance(LONE_KEY_SECONDS);
    EXPECT_FALSE(t.future.done());
    EXPECT_EQ(box.sunk, "");
    f.pilot.advance(0.2);  // past the reaction time
    f.pilot.settle();
    EXPECT_NE(f.screen().find(ENTER_SELECT_HELP), std::string::npos) << f.screen();
    // Text for the chat: typing, then, after the pause, the line it left.
    f.pilot.type("ok");
    f.pilot.settle();
    EXPECT_NE(f.screen().find(TYPING_HELP), std::string::npos) << f.screen();
    f.pilot.advance(TYPING_PAUSE_SECONDS);
    f.pilot.settle();
    EXPECT_NE(f.screen().find(SENDS_LINE_HELP), std::string::npos) << f.screen();
    EXPECT_EQ(f.screen().find(ENTER_SELECT_HELP), std::string::npos) << f.screen();
    EXPECT_TRUE(t.m->enter_held());
    // A move: the user answers the menu now, and Enter chooses.
    f.pilot.press("down");
    f.pilot.settle();
    EXPECT_NE(f.screen().find(ENTER_SELECT_HELP), std::string::npos) << f.screen();
    EXPECT_FALSE(t.m->enter_held());
    // More text for the chat: Enter sends the line again once typing pauses.
    f.pilot.type("!");
    f.pilot.advance(TYPING_PAUSE_SECONDS);
    f.pilot.settle();
    EXPECT_NE(f.screen().find(SENDS_LINE_HELP), std::string::npos) << f.screen();
    f.pilot.press("enter");
    EXPECT_FALSE(t.future.done());
    EXPECT_EQ(box.sunk, "ok!\n");
    // Sent: the typing is over, the keys are the menu's, and only a second
    // Enter at once is the same press.
    f.pilot.settle();
    EXPECT_NE(f.screen().find(LINE_SENT_HELP), std::string::npos) << f.screen();
    EXPECT_EQ(f.screen().find(TYPING_HELP), std::string::npos) << f.screen();
    EXPECT_EQ(f.screen().find(ENTER_SELECT_HELP), std::string::npos) << f.screen();
    EXPECT_TRUE(t.m->enter_held());
    f.pilot.advance(ENTER_REPEAT_SECONDS);
    f.pilot.settle();
    EXPECT_NE(f.screen().find(ENTER_SELECT_HELP), std::string::npos) << f.screen();
    f.pilot.press("enter");
    EXPECT_EQ(t.future.value(), (Value{{"type", "auto_approve_all"}}));

    // After a key dropped in the reaction time, once the line says "Enter
    // select" (and the Enter is not typed with the key), Enter selects.
    InputBox empty;
    TimedMenu early(empty);
    early.f.pilot.advance(0.6);
    early.f.pilot.type("n");
    early.f.pilot.advance(0.5);
    early.f.pilot.settle();
    ASSERT_NE(early.f.screen().find(ENTER_SELECT_HELP), std::string::npos) << early.f.screen();
    early.f.pilot.press("enter");
    EXPECT_EQ(early.future.value(), (Value{{"type", "approve"}}));
}

TEST(ApprovalMenu, AShellCommandIsShownMaskedAndSaysSo) {
    Fixture f;
    const std::string command = "mysql -uroot -pS3cr3tQ -e 'select 1' && curl https://admin:Pw9Q@h.example/x";
    auto* m = f.menu({request("execute", {{"command", command}})});
    const std::string screen = f.screen();
    EXPECT_EQ(screen.find("S3cr3tQ"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Pw9Q"), std::string::npos) << screen;
    EXPECT_NE(screen.find("secrets masked"), std::string::npos) << screen;
    EXPECT_EQ(m->requests()[0].args["command"], command) << "what runs keeps its text";
}

// Every part of the menu shows secrets masked by their shape: the command
// line, each preview and each description (made by whoever asked).
TEST(ApprovalMenu, SecretsByShapeAreMaskedInEveryPart) {
    const std::string s = "Zq9VtK4wLm2Rp7Xy";
    {
        Fixture f;
        const std::string command = "curl -u admin:" + s + " -H 'X-Auth: sk-proj-" + s + "x' https://h.example/x";
        auto* m = f.menu({request("execute", {{"command", command}})});
        const std::string screen = f.screen();
        EXPECT_EQ(screen.find(s), std::string::npos) << screen;
        EXPECT_NE(screen.find("curl -u admin:*** -H 'X-Auth: ***' https://h.example/x"), std::string::npos) << screen;
        EXPECT_NE(screen.find("secrets masked"), std::string::npos) << screen;
        EXPECT_EQ(m->requests()[0].args["command"], command) << "what runs keeps its text";
    }
    Fixture f;
    auto* m = f.menu({request("fetch_url",
                              {{"url", "https://h.example/x"},
                               {"headers", Value::array({Value{{"Name", "Authorization"}, {"Value", "Bearer " + s}}})}},
                              "Fetch as curl -u admin:" + s + " with ghp_" + s + s),
                      request("probe", {{"body", "{\"header\": \"X-Api-Key\", \"value\": \"" + s + "\"}"},
                                        {"note", "sent {\"key\":\"Cookie\",\"value\":\"" + s + "\"} as a pair"}})});
    EXPECT_EQ(m->text().find(s), std::string::npos) << m->text();
    EXPECT_EQ(f.screen().find(s), std::string::npos) << f.screen();
    EXPECT_NE(m->text().find("Fetch as curl -u admin:*** with ***"), std::string::npos) << m->text();
    EXPECT_NE(m->text().find("'Name': 'Authorization', 'Value': '***'"), std::string::npos) << m->text();
}

TEST(ApprovalMenu, TakesTheFocusBackUntilDecided) {
    Fixture f;
    auto* input = f.add(std::make_unique<termui::Input>());
    auto* m = f.menu({request("custom", {{"a", 1}})});
    ASSERT_TRUE(m->has_focus());
    input->focus();
    f.pilot.settle();
    EXPECT_TRUE(m->has_focus()) << "taken back after the refresh";
    f.lone("y");
    input->focus();
    f.pilot.settle();
    EXPECT_TRUE(input->has_focus());

    // Two prompts at once do not take the focus from each other.
    auto* first = f.menu({request("custom", {{"a", 1}})});
    auto* second = f.menu({request("custom", {{"b", 2}})});
    f.pilot.settle();
    EXPECT_TRUE(second->has_focus());
    EXPECT_FALSE(first->has_focus());
}

TEST(ApprovalMenu, BordersAndTitleStyle) {
    {
        Fixture f;
        auto* m = f.menu({request("custom", {{"a", 1}})}, &ASCII_GLYPHS);
        auto r = m->region();
        EXPECT_EQ(f.pilot.snapshot().cell(r.x, r.y).glyph, "+");
        EXPECT_EQ(f.pilot.snapshot().cell(r.x, r.y).style.fg, *f.app.variable("warning"));
        EXPECT_NE(m->text().find("> 1. Approve (y)"), std::string::npos);
        EXPECT_NE(m->text().find("^/v navigate - Enter select"), std::string::npos);
    }
    {
        Fixture f;
        auto* m = f.menu({request("custom", {{"a", 1}})});
        auto r = m->region();
        EXPECT_EQ(f.pilot.snapshot().cell(r.x, r.y).glyph, "┌");
        EXPECT_EQ(f.pilot.snapshot().cell(r.x + 2, r.y + 1).style.fg, *f.app.variable("warning"));
        EXPECT_EQ(f.pilot.snapshot().cell(r.x + 2, r.y + 1).style.attrs & termui::kBold, termui::kBold);
        EXPECT_EQ(f.pilot.snapshot().cell(r.x + 2, r.y + 1).glyph, ">");
        EXPECT_NE(f.pilot.snapshot().row(r.y + 1).find(">>> custom Requires Approval <<<"), std::string::npos);
    }
}

}  // namespace agent_approval_menu_test
