// What the chat does with very large input, headless: streamed tool-call
// arguments parsed once they can be complete (generated JSON documents cut
// into pieces of every size), a long line edited anywhere re-wrapped the same
// as from scratch, previews of a multi-call approval scrolled from the
// keyboard, a key read before a prompt showed never answering it, a question
// with ten thousand choices paged with the selection in view, and a prompt of
// megabytes folded to its head and size.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/termui/text_area.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/ask_user_menu.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/tool_call_message.hpp"
#include "termui/pilot.hpp"

namespace agent_chat_cost_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;

// ---- streamed arguments -------------------------------------------------------------

// A JSON object of about `size` bytes whose strings hold what a scanner of
// nesting can trip over: braces, brackets, escaped quotes and backslashes,
// non-ASCII text.
std::string generated_args(size_t size, std::mt19937& rng) {
    // Each piece is a source fragment for a JSON string literal, so "\\\"", "\\\\" and "\\n"
    // become an escaped quote, a backslash and a newline once parsed. Unbalanced braces and
    // brackets, escapes and multi-byte text all end up inside string values, where a byte-level
    // scan for the end of the object must not count them.
    static const std::vector<std::string> bits = {"{", "}", "[", "]", "\\\"", "\\\\", "\\n", "é", "日本", " ", "x", ","};
    Value doc = Value::object();
    // n counts the keys added so far; it names each key (key0, key1, ...) and chooses the form of
    // its value.
    int n = 0;
    std::string dumped;
    // The whole document is dumped again on each round, and the loop stops at the first dump of at
    // least size bytes. The result can overshoot size by one entry, and it is returned as
    // measured, so the caller parses exactly the text whose size stopped the loop.
    while ((dumped = doc.dump()).size() < size) {
        std::string text;
        // Forty random pieces per value, drawn from the caller's generator, so each call continues
        // one seeded sequence and every run produces the same documents.
        for (int i = 0; i < 40; ++i) text += bits[rng() % bits.size()];
        // Escapes are written as JSON escapes: parse them into the value.
        Value piece = Value::parse("\"" + text + "\"");
        Value nested = Value::object();
        // The nested form puts the same text beside a number, null, true and an empty object
        // inside an array, so the scan also meets literals and deeper nesting.
        nested["list"] = Value::array({piece, n, nullptr, true, Value::array({Value::object()})});
        // n % 3 is zero for keys 0, 3, 6 and so on, which hold the nested object; every other key
        // holds the plain string.
        doc["key" + std::to_string(n)] = n % 3 ? piece : nested;
        ++n;
    }
    return dumped;
}

// Each generated document is cut into random pieces of 1 to max_piece bytes and fed as
// tool_call_chunk blocks. The buffer must report the call only on the last piece, with arguments
// equal to a parse of the whole text.
TEST(StreamedToolCall, ArgumentsCutAnywhereAreShownOnceWhenComplete) {
    std::mt19937 rng(7);
    // Three sizes times four piece limits make twelve runs. With a limit of 1 the text goes byte
    // by byte, splitting escapes and multi-byte characters.
    for (size_t size : {200u, 2000u, 20000u}) {
        const std::string args = generated_args(size, rng);
        const Value expected = Value::parse(args);
        for (size_t max_piece : {1u, 3u, 17u, 400u}) {
            ToolCallBuffers buffers;
            // at is the offset of the next unsent byte; pieces counts the blocks sent, so that
            // only the first one carries the call's id and name.
            size_t at = 0, pieces = 0;
            std::optional<ToolCallBuffers::Ready> ready;
            std::string previous;
            while (at < args.size()) {
                // The length is drawn from 1..max_piece and clipped to what remains, so the last
                // piece can be shorter than drawn.
                size_t len = std::min<size_t>(1 + rng() % max_piece, args.size() - at);
                // A piece equal to the one before counts once (some servers
                // repeat pieces): the cuts here never repeat one.
                while (args.compare(at, len, previous) == 0 && at + len < args.size()) ++len;
                // The piece as finally cut, after any lengthening above, becomes both the block's
                // args and the reference for the next comparison.
                previous = args.substr(at, len);
                Value block{{"type", "tool_call_chunk"}, {"index", 0}, {"args", previous}};
                // Later chunks carry only index 0, so the buffer has to join them by index. The
                // comma operator sets both fields in one statement.
                if (pieces++ == 0) block["id"] = "c1", block["name"] = "write_file";
                at += len;
                // The loop breaks as soon as add returns a value, so the check on at below shows
                // whether readiness came before the text was complete.
                ready = buffers.add(block);
                if (ready) break;
            }
            ASSERT_TRUE(ready) << size << "/" << max_piece;
            EXPECT_EQ(at, args.size()) << "shown before the last piece: " << size << "/" << max_piece;
            EXPECT_EQ(ready->args, expected);
            // A call that has been handed out no longer counts among the open ones.
            EXPECT_EQ(buffers.open(), 0u);
        }
    }
}

// Feeds JsonCloseScanner one piece at a time and compares its answer after each piece with the
// expected one. Then a closed but invalid text is sent through ToolCallBuffers.
TEST(StreamedToolCall, WhereATextMayFirstParse) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<bool> may_parse;  // after each piece
    };
    // The scalar cases differ on purpose: a short unfinished literal such as "tr" is reported as
    // worth a try, while forty digits without a close are not.
    const std::vector<Case> cases = {
        {"a closing brace inside a string", {"{\"a\": \"}", "\"", "}"}, {false, false, true}},
        {"an escaped quote keeps the string open", {"{\"a\": \"\\\"}", "\"}"}, {false, true}},
        {"an escaped backslash ends before the quote", {"[\"\\\\", "\"]"}, {false, true}},
        {"nesting", {"[[1]", ", {\"b\": [2]}", "]"}, {false, false, true}},
        {"leading blanks", {"  \n", " {", "}"}, {false, false, true}},
        {"a top-level text", {"\"ab", "c\""}, {false, true}},
        {"a scalar is tried while short", {"tr", "ue"}, {true, true}},
        {"a scalar longer than any that parses", {std::string(40, '1')}, {false}},
    };
    for (const auto& c : cases) {
        // The scanner keeps its state between feed calls, so each case starts from a new one.
        JsonCloseScanner scanner;
        for (size_t i = 0; i < c.pieces.size(); ++i)
            EXPECT_EQ(scanner.feed(c.pieces[i]), c.may_parse[i]) << c.name << " piece " << i;
    }

    // A closed value that does not parse never parses with more pieces.
    ToolCallBuffers buffers;
    // "{oops}" has balanced braces, so its text is closed, but it is not valid JSON; add therefore
    // returns nothing.
    Value first{{"type", "tool_call_chunk"}, {"index", 0}, {"id", "c1"}, {"name", "t"}, {"args", "{oops}"}};
    EXPECT_FALSE(buffers.add(first));
    // A further blank piece leaves the call unfinished and still counted as open.
    EXPECT_FALSE(buffers.add(Value{{"type", "tool_call_chunk"}, {"index", 0}, {"args", " "}}));
    EXPECT_EQ(buffers.open(), 1u);
    // Map arguments given whole replace the broken text.
    auto ready = buffers.add(Value{{"type", "tool_call"}, {"index", 0}, {"args", {{"k", 1}}}});
    // A tool_call block whose args is an object completes the call even though the streamed text
    // never parsed.
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->args, (Value{{"k", 1}}));
}

// ---- a long line edited -------------------------------------------------------------------

struct WrapProbe : termui::TextArea {
    using TextArea::TextArea;
    // content_height lays the text out at this width; row_starts(0) then gives the offsets at
    // which the wrapped rows of the first line begin.
    std::vector<size_t> starts(int width) {
        content_height(width);
        return row_starts(0);
    }
    // Builds a Key that has only its name set and passes it to on_key, the way a key from the
    // terminal would arrive.
    void key(const char* name) {
        termui::Key k;
        k.name = name;
        on_key(k);
    }
};

// Each area is laid out once and then edited sixty times, keeping its layout between edits. After
// every edit its row starts must equal those of a new area built from the edited text alone.
TEST(LongLineWrap, EditsAnywhereWrapAsFromScratch) {
    std::mt19937 rng(11);
    // The words include a tab, wide characters, an accent combined after "e", a long word with no
    // break points and runs of blanks, each a distinct case for wrapping.
    static const std::vector<std::string> words = {"alpha", "b", "\t", "日本語", "wordwithoutanybreakpointsatallxx", " ", "  ",
                                                   "e\u0301", "-"};
    for (size_t size : {5000u, 50000u}) {
        std::string line;
        while (line.size() < size) line += words[rng() % words.size()] + (rng() % 2 ? " " : "");
        for (int width : {7, 41}) {
            WrapProbe area(line);
            // This first layout produces the rows that the later edits update.
            area.starts(width);
            for (int edit = 0; edit < 60; ++edit) {
                // There is a single line. at ranges over 0..len inclusive, so edits at the very
                // end of the line are also tried.
                const size_t len = area.lines()[0].size();
                const size_t at = rng() % (len + 1);
                const termui::TextPosition from = area.position_of(at);
                // About one edit in three deletes up to 29 bytes, clipped at the end of the line;
                // the others insert a word at the chosen position.
                if (rng() % 3 == 0) {
                    const termui::TextPosition to = area.position_of(std::min(len, at + rng() % 30));
                    area.delete_range(from, to);
                } else {
                    area.replace(from, from, words[rng() % words.size()]);
                }
                // fresh is never edited, so its layout is computed from scratch.
                WrapProbe fresh(area.lines()[0]);
                ASSERT_EQ(area.starts(width), fresh.starts(width)) << size << "/" << width << " edit " << edit;
            }
        }
    }
}

// Two areas hold the same line: one is laid out at the width, the other never is. Setting the same
// cursor offset and pressing the same move must leave both cursors in the same place.
TEST(LongLineWrap, CursorMovesFromARowStartLandWhereAWholeLineScanDoes) {
    // Clusters are found from the start of the cursor's wrapped row; an
    // area never laid out has no rows and scans its whole line.
    std::mt19937 rng(5);
    // The flag and the thumbs-up with a skin tone are clusters of several code points, so a move
    // must cross each of them as one unit.
    static const std::vector<std::string> words = {"alpha", "\t", "日本語", "wordwithoutbreaks", " ", "e\u0301", "🇫🇷",
                                                   "👍🏽", "-"};
    std::string line;
    while (line.size() < 20000) line += words[rng() % words.size()] + (rng() % 2 ? " " : "");
    for (int width : {5, 13, 80}) {
        WrapProbe wrapped(line), whole(line);
        wrapped.starts(width);
        for (int i = 0; i < 2000; ++i) {
            // A random offset can fall inside a cluster; both areas must settle it to the same
            // position before the move, as the first assertion checks.
            const size_t off = rng() % (line.size() + 1);
            wrapped.set_cursor_offset(off);
            whole.set_cursor_offset(off);
            ASSERT_EQ(wrapped.cursor(), whole.cursor()) << "offset " << off;
            const char* moves[] = {"left", "ctrl+left", "right", "ctrl+right"};
            const char* move = moves[rng() % 4];
            wrapped.key(move);
            whole.key(move);
            ASSERT_EQ(wrapped.cursor(), whole.cursor()) << move << " from " << off << " at width " << width;
        }
    }
}

// ---- prompts ---------------------------------------------------------------------------------

struct Fixture {
    // A 100 by 40 virtual terminal. pilot is declared before app because the app is built from the
    // pilot's options. box is mounted before attaching, so every test mounts its widgets into it.
    Pilot pilot{100, 40};
    ThemedApp app{pilot.options()};
    termui::Vertical* box;
    Fixture() {
        box = app.mount(std::make_unique<termui::Vertical>());
        pilot.attach(app);
    }
    std::string screen() const { return pilot.snapshot().text(); }
};

std::string numbered(int n, const std::string& word = "line") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += word + " " + std::to_string(i) + "\n";
    return out;
}

// Three write_file calls of twelve lines each make previews taller than the 40-row screen.
TEST(ApprovalPreviews, EveryCallOfAMultiCallApprovalIsReachableFromTheKeyboard) {
    Fixture f;
    std::vector<ActionRequest> requests;
    for (const char* name : {"first", "second", "third"})
        requests.push_back(ActionRequest{
            "write_file", Value{{"file_path", std::string("/tmp/") + name + ".txt"}, {"content", numbered(12, name)}},
            std::nullopt});
    auto* menu = f.box->mount(std::make_unique<ApprovalMenu>(std::move(requests), std::nullopt, &UNICODE_GLYPHS));
    f.pilot.settle();
    f.pilot.settle();
    EXPECT_NE(f.screen().find("1. write_file"), std::string::npos);
    EXPECT_EQ(f.screen().find("3. write_file"), std::string::npos) << "the third call starts hidden";
    EXPECT_EQ(f.app.focused(), menu);

    // The fake clock is advanced by the menu's reaction delay before any key is pressed and before
    // the scroll hint is looked for.
    f.pilot.advance(MENU_REACTION_SECONDS);  // read
    f.pilot.settle();
    EXPECT_NE(f.screen().find("PgUp/PgDn scroll previews"), std::string::npos);
    // End scrolls the previews to their bottom, where the third call's last line shows; Home
    // scrolls back to the top, where none of the third call's lines show.
    f.pilot.press("end");
    EXPECT_NE(f.screen().find("third 12"), std::string::npos);
    f.pilot.press("home");
    EXPECT_EQ(f.screen().find("third"), std::string::npos);
    // The loop is capped at 20 presses, so a failure ends with a count instead of looping forever.
    int pages = 0;
    while (f.screen().find("3. write_file") == std::string::npos && pages < 20) f.pilot.press("pagedown"), ++pages;
    EXPECT_LT(pages, 20) << "Page Down reaches the third call";
    EXPECT_EQ(menu->selected(), 0) << "scrolling leaves the options alone";

    // A menu whose previews fit names no scroll keys and lets them go on.
    Fixture g;
    // A single one-line write_file whose preview fits on the screen.
    g.box->mount(std::make_unique<ApprovalMenu>(
        ActionRequest{"write_file", Value{{"file_path", "/tmp/a"}, {"content", "one line"}}, std::nullopt}, std::nullopt,
        &UNICODE_GLYPHS));
    g.pilot.settle();
    g.pilot.settle();
    EXPECT_EQ(g.screen().find("PgUp/PgDn"), std::string::npos);
}

// Arguments of megabytes are read whole once, before the menu (a hidden
// character at their very end is flagged), and the previews keep only the
// lines they show, with the counts of the rest.
TEST(ApprovalPreviews, LargeArgumentsAreScannedWholeAndKeptByWhatIsShown) {
    // U+202E is a bidirectional control character. It is placed after the last line, so flagging
    // it requires scanning the text to its end.
    const std::string hidden = "\u202e";
    for (int n : {10000, 100000}) {
        const std::string text = numbered(n);
        const std::string total = std::to_string(n);
        struct Case {
            ActionRequest request;
            bool hidden;
            std::vector<std::string> shown;
        };
        // For write_file, numbered(n) plus the hidden character makes n + 1 lines. With 30 shown,
        // n - 29 remain: for n = 10000 that is 10001 lines and 9971 more. The second edit differs
        // from its old text only by the last line; the third changes nothing.
        const std::vector<Case> cases = {
            {{"write_file", Value{{"file_path", "/tmp/w.txt"}, {"content", text + hidden}}, std::nullopt},
             true,
             {"+" + std::to_string(n + 1), "line 30\n... (" + std::to_string(n - 29) + " more lines)"}},
            {{"edit_file", Value{{"file_path", "/tmp/e.txt"}, {"old_string", text}, {"new_string", text + hidden}}, std::nullopt},
             true,
             {"e.txt  +1\n", "  line " + total + "\n+ "}},
            {{"edit_file", Value{{"file_path", "/tmp/same.txt"}, {"old_string", text}, {"new_string", text}}, std::nullopt},
             false,
             {"+" + std::to_string(n + 1) + " -" + std::to_string(n + 1), "- line 20\n... (" + std::to_string(n - 20) +
                                                                              " more lines)\n\nAdding:\n+ line 1\n"}},
        };
        for (const auto& c : cases) {
            const std::vector<ActionRequest> requests{c.request};
            // The scan and the preview building happen here, before a menu exists; warnings gets
            // one entry when the hidden character was found.
            ApprovalPreparation prepared = prepare_approval(requests);
            const bool has_hidden = c.hidden;
            EXPECT_EQ(prepared.warnings.size(), has_hidden ? 1u : 0u) << c.request.name << " " << n;
            ASSERT_EQ(prepared.previews.size(), 1u);
            // Even at 100000 lines the dumped preview stays under 4096 bytes, so it holds the
            // shown lines and counts, not the text.
            EXPECT_LT(prepared.previews[0].second.dump().size(), 4096u) << "only what is shown is kept";
            Fixture f;
            // The menu is given the preparation, and its text is checked for the warning and for
            // each expected fragment.
            auto* menu = f.box->mount(std::make_unique<ApprovalMenu>(requests, std::move(prepared), std::nullopt, &UNICODE_GLYPHS));
            f.pilot.settle();
            const std::string shown = menu->text();
            EXPECT_EQ(shown.find("hidden Unicode") != std::string::npos, has_hidden) << shown.substr(0, 400);
            for (const auto& s : c.shown) EXPECT_NE(shown.find(s), std::string::npos) << s << "\n" << shown.substr(0, 2000);
        }
    }
}

TEST(PromptInput, AKeyReadBeforeAPromptShowedDoesNotAnswerIt) {
    Fixture f;
    std::vector<Value> decided;
    f.box->on<ApprovalMenu::Decided>([&](ApprovalMenu::Decided& d) { decided.push_back(d.decision); });
    // The menu is mounted but not yet drawn when the key below is fed.
    auto* menu = f.box->mount(std::make_unique<ApprovalMenu>(
        ActionRequest{"execute", Value{{"command", "ls"}}, std::nullopt}, std::nullopt, &UNICODE_GLYPHS));
    // Read while the frame before the menu was on the screen.
    f.app.feed("n");
    // The "n" fed before any frame showed the menu did not reject the call.
    EXPECT_TRUE(decided.empty());
    // answers_input is false for the current frame until a settle has drawn the menu, and true
    // after it.
    EXPECT_FALSE(menu->answers_input(f.app.frame()));
    f.pilot.settle();
    EXPECT_TRUE(menu->answers_input(f.app.frame()));
    // The early key was typing for the chat: a pause ends it, then the
    // menu's keys are its own.
    f.pilot.advance(TYPING_PAUSE_SECONDS + 0.1);
    // The second "n" comes after the typing pause; it is counted once LONE_KEY_SECONDS have passed
    // on the clock, and its decision is a reject.
    f.pilot.feed("n");
    f.pilot.advance(LONE_KEY_SECONDS);
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0], (Value{{"type", "reject"}}));
    // Not read from the terminal (the program's own calls): always answers.
    EXPECT_TRUE(menu->answers_input(std::nullopt));

    // The same rule for AskUserMenu: an Esc byte fed before the first frame does not cancel even a
    // second later, while an escape pressed afterwards cancels exactly once.
    Fixture g;
    int cancelled = 0;
    g.app.on<AskUserMenu::Cancelled>([&](AskUserMenu::Cancelled&) { ++cancelled; });
    auto* questions = g.box->mount(std::make_unique<AskUserMenu>(
        std::vector<Question>{Question{"Why?", "text", std::nullopt, std::nullopt}}, &UNICODE_GLYPHS));
    questions->focus_active();
    g.app.feed("\x1b");
    g.pilot.advance(1.0);
    EXPECT_EQ(cancelled, 0) << "an Esc read before the menu showed";
    g.pilot.press("escape");
    EXPECT_EQ(cancelled, 1);
}

// The question holds 10000 choices, and args mirrors them as the tool call's arguments for the
// transcript entry.
TEST(QuestionMenu, TenThousandChoicesPageWithTheSelectionInView) {
    Fixture f;
    std::vector<Choice> choices;
    for (int i = 0; i < 10000; ++i) choices.push_back(Choice{"choice " + std::to_string(i)});
    Question q{"Pick one", "multiple_choice", std::move(choices), std::nullopt};
    Value args{{"questions", Value::array({Value{{"question", "Pick one"}, {"type", "multiple_choice"}}})}};
    for (int i = 0; i < 10000; ++i) args["questions"][0]["choices"].push_back(Value{{"value", "choice " + std::to_string(i)}});

    // The call's entry in the transcript: a header and one argument line.
    auto* call = f.box->mount(std::make_unique<ToolCallMessage>("ask_user", args));
    // focus_active gives the keyboard to the active question's widget, so the paging keys reach
    // the choice list.
    auto* menu = f.box->mount(std::make_unique<AskUserMenu>(std::vector<Question>{q}, &UNICODE_GLYPHS));
    menu->focus_active();
    f.pilot.settle();
    // However many choices the arguments list, the call's entry stays at most four rows high.
    EXPECT_LE(call->region().height, 4) << f.screen();
    auto* list = menu->question_widgets()[0]->choice_list();
    ASSERT_TRUE(list);
    EXPECT_LE(menu->region().height, 24) << "the choices show through a window";
    f.pilot.advance(MENU_REACTION_SECONDS);  // read

    // in_view checks the selected index, that the list's shown lines contain the marked label ("›
    // " followed by the label) and that the screen shows it as well.
    auto in_view = [&](size_t selected) {
        EXPECT_EQ(list->selected(), selected);
        auto lines = list->shown_lines();
        const std::string mark = "\u203a " + list->label(selected);
        EXPECT_NE(std::find(lines.begin(), lines.end(), mark), lines.end()) << selected;
        EXPECT_NE(f.screen().find(mark), std::string::npos) << selected;
    };
    // A page here is nine rows: 0 becomes 9, two more pages give 27, and one page back gives 18.
    f.pilot.press("pagedown");
    in_view(9);
    f.pilot.press({"pagedown", "pagedown"});
    in_view(27);
    f.pilot.press("pageup");
    in_view(18);
    // End moves past the last choice onto the other entry. A page up from there lands on 9991,
    // that is 10000 - 9, so the other entry pages as position 10000.
    f.pilot.press("end");
    EXPECT_TRUE(menu->question_widgets()[0]->other_selected());
    f.pilot.press("pageup");
    in_view(9991);
    f.pilot.press("home");
    in_view(0);
    // Enter on the first choice answers with its label.
    f.pilot.press("enter");
    EXPECT_EQ(menu->answers(), std::vector<std::string>{"choice 0"});
}

TEST(LargePrompt, APromptOfMegabytesShowsItsHeadAndSize) {
    struct Case {
        std::string content;
        bool folded;
    };
    // Five megabytes (5 << 20 bytes) of short lines; one_line is 200000 bytes with no newline,
    // folded by size rather than by line count.
    std::string big;
    while (big.size() < 5u << 20) big += "a pasted log line with words\n";
    std::string one_line(200000, 'x');
    // The line cases sit on either side of USER_MESSAGE_FOLD_LINES: one line fewer is not folded,
    // five more is.
    const std::vector<Case> cases = {{"short prompt", false},
                                     {numbered(USER_MESSAGE_FOLD_LINES - 1), false},
                                     {numbered(USER_MESSAGE_FOLD_LINES + 5), true},
                                     {big, true},
                                     {one_line, true}};
    for (const auto& c : cases) {
        Fixture f;
        auto* m = f.box->mount(std::make_unique<UserMessage>(c.content));
        f.pilot.settle();
        // content returns the whole prompt, while text is the shown form, which must stay within
        // USER_MESSAGE_FOLD_BYTES + 200 bytes.
        EXPECT_EQ(m->content(), c.content) << "the widget keeps all of it";
        const std::string text = m->text();
        EXPECT_EQ(text.find(" more lines)") != std::string::npos, c.folded) << c.content.size();
        EXPECT_LE(text.size(), USER_MESSAGE_FOLD_BYTES + 200);
        // A resize and another settle lay the folded message out again at the new size.
        f.pilot.resize(60, 30);
        f.pilot.settle();
    }
}

// A reply of a megabyte is laid out by its head, up to the last whole line
// that fits (never inside a character), and a line with the size of the
// rest: the same whether it streams in pieces of any size, is written at
// once, or is set whole.
TEST(LargeReply, ALongReplyShowsItsHeadAndSize) {
    // About a megabyte of lines with two- and three-byte characters.
    std::string lines;
    while (lines.size() < 1u << 20) lines += "a reply line with words, \u00e9t\u00e9 \u2014 and more\n";
    const std::string one_line(300000, 'y');
    // kHard is the most a head may hold: a reply of exactly kHard bytes of "z" is not folded, one
    // byte more is.
    constexpr size_t kHard = ASSISTANT_MESSAGE_FOLD_BYTES + ASSISTANT_MESSAGE_FOLD_SLACK;
    std::string wide;  // three-byte characters across the hard end
    while (wide.size() < kHard + 10) wide += "\u2014";
    // no_rest is exactly ASSISTANT_MESSAGE_FOLD_BYTES bytes including its newline and is not
    // folded; one more line after it is.
    const std::string no_rest = std::string(ASSISTANT_MESSAGE_FOLD_BYTES - 1, 'z') + "\n";
    struct Case {
        std::string reply;
        bool folded;
    };
    // wide is built of three-byte characters, so the hard end can fall inside one, and the cut has
    // to move back to a character boundary.
    const std::vector<Case> cases = {{"a short reply\n", false},
                                     {no_rest, false},
                                     {no_rest + "one line more", true},
                                     {std::string(kHard, 'z'), false},
                                     {std::string(kHard + 1, 'z'), true},
                                     {lines, true},
                                     {one_line, true},
                                     {wide, true}};
    std::mt19937 rng(7);
    for (const auto& [reply, folded] : cases) {
        std::vector<std::string> heads, notes;
        // Way 0 sets the content after mounting, way 1 passes it to the constructor and writes it,
        // way 2 streams it in random pieces of 1 to 5000 bytes. All three must give the same head
        // and the same note.
        for (int way = 0; way < 3; ++way) {
            Fixture f;
            auto* m = f.box->mount(std::make_unique<AssistantMessage>(way == 1 ? reply : std::string{}));
            if (way == 0) m->set_content(reply);
            if (way == 1) m->write_initial_content();
            for (size_t at = 0; way == 2 && at < reply.size();) {
                const size_t n = std::uniform_int_distribution<size_t>(1, 5000)(rng);
                m->append_content(std::string_view(reply).substr(at, n));
                at += n;
            }
            f.pilot.settle();
            // The stream is stopped and the result settled before the head is read.
            m->stop_stream();
            f.pilot.settle();
            EXPECT_EQ(m->content(), reply) << "the widget keeps all of it";
            const std::string& head = m->markdown().markdown();
            // The head must be a prefix of the reply.
            EXPECT_EQ(reply.compare(0, head.size(), head), 0);
            EXPECT_LE(head.size(), folded ? kHard : reply.size());
            EXPECT_EQ(m->fold_note() != nullptr, folded) << reply.size();
            if (head.size() < reply.size()) {
                // A byte whose top two bits are 10 is a UTF-8 continuation byte; the byte right
                // after the head must not be one.
                EXPECT_NE(static_cast<unsigned char>(reply[head.size()]) & 0xC0, 0x80) << "cut inside a character";
            }
            heads.push_back(head);
            notes.push_back(m->fold_note() ? m->fold_note()->text() : "");
            f.pilot.resize(60, 30);
            f.pilot.settle();
        }
        EXPECT_EQ(heads[0], heads[1]);
        EXPECT_EQ(heads[0], heads[2]);
        EXPECT_EQ(notes[0], notes[1]);
        EXPECT_EQ(notes[0], notes[2]);
        // For the many-line reply the head ends on a newline, and the note names the number of
        // newlines not in the head.
        if (reply == lines) {
            EXPECT_EQ(heads[0].back(), '\n') << "whole lines";
            const auto count = [](std::string_view t) { return std::count(t.begin(), t.end(), '\n'); };
            EXPECT_NE(notes[0].find(" more (" + std::to_string(count(reply) - count(heads[0])) + " more lines)"),
                      std::string::npos)
                << notes[0];
        }
    }
}

}  // namespace agent_chat_cost_test
