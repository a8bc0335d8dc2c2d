// The question menu headless: the title and help line, text and
// multiple-choice questions with their keys, the "Other" input, the
// confirmation order (back to the first required blank question, every
// answer read again before submitting), Tab and Shift+Tab, submit or cancel
// at most once (also when Enter and Esc arrive in the same turn), the focus
// kept inside the menu, the styles of the active question and the borders.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/links.hpp"
#include "handler/agent/tui/widgets/ask_user_menu.hpp"
#include "prompt_input_box.hpp"
#include "termui/pilot.hpp"

namespace agent_ask_user_menu_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using prompt_input_box::InputBox;

Question text_q(std::string q, bool required = true) {
    return Question{std::move(q), "text", std::nullopt, required ? std::nullopt : std::optional<bool>(false)};
}

Question choice_q(std::string q, std::vector<std::string> labels, bool required = true) {
    std::vector<Choice> choices;
    for (auto& l : labels) choices.push_back(Choice{std::move(l)});
    return Question{std::move(q), "multiple_choice", std::move(choices),
                    required ? std::nullopt : std::optional<bool>(false)};
}

struct Menu {
    Pilot pilot;
    ThemedApp app{pilot.options()};
    termui::Input* chat;
    AskUserMenu* menu;
    AskUserFuture future;
    std::vector<std::vector<std::string>> answered;
    int cancelled = 0;

    explicit Menu(std::vector<Question> questions, const Glyphs* glyphs = &UNICODE_GLYPHS) : pilot(100, 40) {
        chat = app.mount(std::make_unique<termui::Input>("", "", termui::Widget::Props{.id = "chat"}));
        chat->set_can_focus(true);
        menu = app.mount(std::make_unique<AskUserMenu>(std::move(questions), glyphs,
                                                      termui::Widget::Props{.id = "ask-user-menu-0123abcd"}));
        menu->set_future(future);
        app.on<AskUserMenu::Answered>([this](AskUserMenu::Answered& m) { answered.push_back(m.answers); });
        app.on<AskUserMenu::Cancelled>([this](AskUserMenu::Cancelled&) { ++cancelled; });
        pilot.attach(app);
        chat->focus();
        // As the application does after mounting.
        menu->focus_active();
        pilot.settle();
        // The user has read the menu.
        pilot.advance(MENU_REACTION_SECONDS);
    }
    // A key pressed alone: nothing follows it within the wait for a word.
    void lone(std::string_view key) {
        pilot.press(key);
        pilot.advance(LONE_KEY_SECONDS);
    }
    AskUserQuestionWidget* q(size_t i) { return menu->question_widgets().at(i); }
    std::string screen() { return pilot.snapshot().text(); }
    // The first screen row holding `text` (empty when none does).
    std::string row_with(std::string_view text) {
        auto snap = pilot.snapshot();
        for (int y = 0; y < snap.screen.size().height; ++y)
            if (snap.row(y).find(text) != std::string::npos) return snap.row(y);
        return {};
    }
    int messages() const { return static_cast<int>(answered.size()) + cancelled; }
    // The answers the future was resolved with (none while pending or cancelled).
    std::optional<std::vector<std::string>> future_answers() {
        auto v = future.value();
        if (!v) return std::nullopt;
        if (auto* a = std::get_if<AskUserAnswered>(&*v)) return a->answers;
        return std::nullopt;
    }
    bool future_cancelled() {
        auto v = future.value();
        return v && std::holds_alternative<AskUserCancelled>(*v);
    }
};

using Answers = std::vector<std::string>;

TEST(AskUserMenu, TitleHelpAndQuestionLines) {
    {
        Menu m({text_q("Which tenant?")});
        std::string s = m.screen();
        EXPECT_NE(s.find("\u203a Agent has 1 Question for you"), std::string::npos) << s;
        // A required question with a blank answer line: Enter alone does nothing.
        EXPECT_NE(s.find("\u2191/\u2193 Select \u2022 Type your answer, then Enter \u2022 Esc to cancel"),
                  std::string::npos)
            << s;
        EXPECT_EQ(s.find("Tab/Shift+Tab"), std::string::npos);
        EXPECT_NE(s.find("1. Which tenant? (required)"), std::string::npos) << s;
        EXPECT_NE(s.find("Type your answer..."), std::string::npos);
        EXPECT_EQ(m.menu->id(), "ask-user-menu-0123abcd");
        // With an answer typed, Enter answers, and the line says so.
        m.pilot.type("sys");
        m.pilot.settle();
        EXPECT_NE(m.screen().find("\u2191/\u2193 Select \u2022 Enter to continue \u2022 Esc to cancel"),
                  std::string::npos)
            << m.screen();
        // Blank again: back to what to do first.
        m.pilot.type("\x7f\x7f\x7f");
        m.pilot.settle();
        EXPECT_NE(m.screen().find(TYPE_ANSWER_HELP), std::string::npos) << m.screen();
    }
    {
        Menu m({text_q("Which tenant?", false), choice_q("Scope?", {"all", "[bold]one[/bold]", "[x](y)"})});
        std::string s = m.screen();
        EXPECT_NE(s.find("Agent has 2 Questions for you"), std::string::npos) << s;
        EXPECT_NE(s.find("Enter to continue \u2022 Tab/Shift+Tab switch question \u2022 Esc to cancel"),
                  std::string::npos);
        EXPECT_EQ(m.row_with("1. Which tenant?").find("required"), std::string::npos) << "optional: no mark";
        EXPECT_NE(s.find("2. Scope? (required)"), std::string::npos);
        // Choice labels are drawn as they are, first one selected, "Other" last.
        EXPECT_NE(s.find("\u203a all"), std::string::npos) << s;
        EXPECT_NE(s.find("  [bold]one[/bold]"), std::string::npos);
        EXPECT_NE(s.find("  [x](y)"), std::string::npos);
        EXPECT_NE(s.find("  Other (type your answer)"), std::string::npos);
        EXPECT_FALSE(m.q(1)->other_input()->visible());
    }
    // The default id.
    AskUserMenu plain({text_q("q")}, &ASCII_GLYPHS);
    EXPECT_EQ(plain.id(), "ask-user-menu");
}

TEST(AskUserMenu, RequiredTextQuestionNeedsANonBlankAnswerKeptAsTyped) {
    Menu m({text_q("Which tenant?")});
    ASSERT_EQ(m.app.focused(), m.q(0)->text_input());
    m.pilot.press("enter");
    m.pilot.type(" \u3000 ");
    m.pilot.press("enter");
    EXPECT_EQ(m.messages(), 0);
    EXPECT_FALSE(m.future.done());
    EXPECT_EQ(m.app.focused(), m.q(0)->text_input()) << "the input keeps the focus";
    m.pilot.type("sql ");
    m.pilot.press("enter");
    EXPECT_EQ(m.answered, (std::vector<Answers>{{" \u3000 sql "}}));
    EXPECT_EQ(m.future_answers(), (Answers{" \u3000 sql "}));
}

TEST(AskUserMenu, OptionalTextQuestionAnswersEmpty) {
    Menu m({text_q("Anything else?", false)});
    m.pilot.press("enter");
    EXPECT_EQ(m.answered, (std::vector<Answers>{{""}}));
    EXPECT_EQ(m.future_answers(), Answers{""});
}

TEST(AskUserMenu, MultipleChoiceKeysAndTheOtherInput) {
    {
        Menu m({choice_q("Scope?", {"A", "B"})});
        EXPECT_EQ(m.app.focused(), m.q(0)) << "the question takes the arrow keys";
        m.pilot.press("enter");
        EXPECT_EQ(m.answered, (std::vector<Answers>{{"A"}}));
    }
    Menu m({choice_q("Scope?", {"A", "B"})});
    auto* q = m.q(0);
    m.pilot.press("up");
    m.lone("k");
    EXPECT_EQ(q->selected_index(), 0u) << "never above the first line";
    m.lone("j");
    EXPECT_EQ(q->selected_index(), 1u);
    EXPECT_EQ(q->choice_list()->selected(), 1u);
    EXPECT_EQ(q->choice_list()->shown_lines(),
              (std::vector<std::string>{"  A", "\u203a B", "  Other (type your answer)"}));
    m.pilot.press("down");
    EXPECT_TRUE(q->other_selected());
    EXPECT_TRUE(q->other_input()->visible());
    EXPECT_EQ(m.app.focused(), q->other_input());
    EXPECT_NE(m.screen().find("\u203a Other (type your answer)"), std::string::npos);
    m.pilot.press("down");
    EXPECT_EQ(q->selected_index(), 2u) << "never below Other";

    // Up leaves Other for the last real choice; the question takes the keys back.
    m.pilot.type("mine");
    m.pilot.press("up");
    EXPECT_EQ(q->selected_index(), 1u);
    EXPECT_FALSE(q->other_selected());
    EXPECT_FALSE(q->other_input()->visible());
    EXPECT_EQ(m.app.focused(), q);
    EXPECT_EQ(q->answer(), "B");

    // Back on Other its input takes the focus; Enter there with nothing
    // typed does nothing, and Enter on the Other line opens it again.
    q->other_input()->set_value("");
    m.pilot.press("down");
    EXPECT_EQ(m.app.focused(), q->other_input());
    m.pilot.press("enter");
    EXPECT_EQ(m.messages(), 0);
    EXPECT_EQ(m.app.focused(), q->other_input());
    ASSERT_TRUE(q->focus());
    m.pilot.press("enter");
    EXPECT_EQ(m.app.focused(), q->other_input());
    EXPECT_EQ(m.messages(), 0);
    m.pilot.type("jk typed");
    EXPECT_TRUE(q->other_selected()) << "j and k are text in the input";
    m.pilot.press("enter");
    EXPECT_EQ(m.answered, (std::vector<Answers>{{"jk typed"}}));
}

TEST(AskUserMenu, MultipleChoiceWithoutChoicesTakesText) {
    Menu m({Question{"Which?", "multiple_choice", std::nullopt, std::nullopt}, Question{"Free?", "", {}, std::nullopt}});
    ASSERT_NE(m.q(0)->text_input(), nullptr);
    EXPECT_FALSE(m.q(0)->has_choices());
    EXPECT_NE(m.q(1)->text_input(), nullptr) << "a missing type is a text question";
    m.pilot.type("x\n");
    m.pilot.type("y\n");
    EXPECT_EQ(m.answered, (std::vector<Answers>{{"x", "y"}}));
}

TEST(AskUserMenu, ConfirmingGoesToTheNextUnconfirmedThenBackToRequiredBlanks) {
    // Enter on the third goes back to the first required question still blank.
    Menu m({text_q("one"), text_q("two"), text_q("three")});
    m.pilot.press({"tab", "tab"});
    EXPECT_EQ(m.menu->active_index(), 2u);
    EXPECT_EQ(m.app.focused(), m.q(2)->text_input());
    m.pilot.press("tab");
    EXPECT_EQ(m.menu->active_index(), 2u) << "nothing after the last";
    m.pilot.type("c\n");
    EXPECT_EQ(m.menu->active_index(), 0u);
    EXPECT_EQ(m.app.focused(), m.q(0)->text_input());
    EXPECT_TRUE(m.menu->confirmed(2));
    EXPECT_FALSE(m.menu->confirmed(0));
    m.pilot.type("a\n");
    EXPECT_EQ(m.menu->active_index(), 1u) << "the first unconfirmed question after it";
    m.pilot.type("b\n");
    EXPECT_EQ(m.answered, (std::vector<Answers>{{"a", "b", "c"}}));

    // Multiple-choice questions always have an answer: Enter on the third submits.
    Menu mc({choice_q("one", {"A1", "B1"}), choice_q("two", {"A2"}), text_q("three")});
    mc.pilot.press({"down", "tab", "tab"});
    mc.pilot.type("x\n");
    EXPECT_EQ(mc.answered, (std::vector<Answers>{{"B1", "A2", "x"}}));
    EXPECT_EQ(mc.future_answers(), (Answers{"B1", "A2", "x"}));
}

TEST(AskUserMenu, AnswersAreReadAgainBeforeSubmitting) {
    // A confirmed answer cleared afterwards sends the menu back to it.
    Menu m({text_q("one"), text_q("two"), text_q("three", false)});
    m.pilot.type("a\n");
    EXPECT_EQ(m.menu->active_index(), 1u);
    m.pilot.press("shift+tab");
    EXPECT_EQ(m.menu->active_index(), 0u);
    EXPECT_EQ(m.app.focused(), m.q(0)->text_input());
    m.pilot.press("shift+tab");
    EXPECT_EQ(m.menu->active_index(), 0u) << "nothing before the first";
    m.pilot.press({"backspace", "tab"});
    m.pilot.type("b\n");
    EXPECT_EQ(m.menu->active_index(), 2u);
    m.pilot.press("enter");
    EXPECT_EQ(m.messages(), 0);
    EXPECT_EQ(m.menu->active_index(), 0u);
    EXPECT_FALSE(m.menu->confirmed(0));
    // Typed but never confirmed: read at submission all the same.
    m.pilot.type("A");
    m.pilot.press({"tab", "enter"});
    EXPECT_EQ(m.answered, (std::vector<Answers>{{"A", "b", ""}}));
}

TEST(AskUserMenu, TabWinsOverTheInputs) {
    Menu m({choice_q("one", {"A"}), text_q("two")});
    m.pilot.press({"down", "enter"});
    ASSERT_EQ(m.app.focused(), m.q(0)->other_input());
    m.pilot.press("tab");
    EXPECT_EQ(m.menu->active_index(), 1u);
    EXPECT_EQ(m.app.focused(), m.q(1)->text_input());
    EXPECT_EQ(m.q(0)->other_input()->value(), "");
    m.menu->action_previous_question();
    m.pilot.settle();
    EXPECT_EQ(m.app.focused(), m.q(0)->other_input()) << "Other still selected: its input takes the focus";
}

// The menu's key gate, the approval menu's one, row by row: text typed on a
// question's choices, then Enter. Only j and k are keys there, and only
// alone; everything else ("okay", "ok thanks", "y", digits, "keep") goes to
// the input box whole, the highlight stays, and the Enter after it sends the
// chat's line. Typed while the user still types for the chat every row is
// the chat's, j and k included; in the reaction time after the menu is
// drawn, when the typing resumes after a pause (the line typed before in
// the box), words are the chat's and a lone j or k is only dropped.
// Afterwards Enter goes by the input box: a line still there is sent, and
// on an empty box Enter chooses the highlight.
TEST(AskUserMenu, KeyGateTable) {
    struct Row {
        std::string typed;
        std::optional<std::string> answer;  // a key of the menu's: on the open menu, read
    };
    const std::vector<Row> rows = {
        {"/quit", {}}, {"x", {}}, {"hello wo", {}}, {"\xc3\x9c\xc3\x9f", {}}, {"okay", {}}, {"/analyze", {}},
        {"ok thanks", {}}, {"y", {}}, {"a", {}}, {"n", {}}, {"1", {}}, {"3", {}}, {"e", {}},
        {"analyze", {}}, {"yes", {}}, {"now", {}}, {"2nodes", {}}, {"keep going", {}}, {"jump", {}}, {"kj", {}},
        {"j", "all"},  // moves down, Enter chooses
        {"k", "sys"},  // never above the first line
    };
    enum class Mode { open, typing, paused };
    const char* names[] = {"open: ", "typing: ", "paused: "};
    for (const Mode mode : {Mode::open, Mode::typing, Mode::paused}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(names[static_cast<int>(mode)] + row.typed);
            const bool key = row.answer.has_value();
            Pilot pilot(100, 40);
            ThemedApp app{pilot.options()};
            pilot.attach(app);
            auto owned = std::make_unique<AskUserMenu>(std::vector<Question>{choice_q("Which?", {"sys", "all"})},
                                                       &UNICODE_GLYPHS);
            InputBox box(mode == Mode::paused ? "check the " : "");
            box.connect(owned->keys());
            AskUserFuture future;
            owned->set_future(future);
            if (mode == Mode::paused) {
                owned->keys().typed_at(pilot.clock().now());
                pilot.advance(TYPING_PAUSE_SECONDS + 0.3);
            }
            auto* menu = app.mount(std::move(owned));
            pilot.settle();
            pilot.advance(mode == Mode::paused ? 0.3 : MENU_REACTION_SECONDS);
            if (mode == Mode::typing) menu->keys().typed_at(pilot.clock().now());
            pilot.type(row.typed);
            pilot.advance(LONE_KEY_SECONDS);
            auto* q = menu->question_widgets()[0];
            if (!(mode == Mode::open && key)) {
                EXPECT_EQ(q->selected_index(), 0u) << "the highlight stays";
            }
            pilot.type("\n");
            if (mode == Mode::open && key) {
                ASSERT_TRUE(future.done());
                EXPECT_EQ(std::get<AskUserAnswered>(*future.value()).answers, (Answers{*row.answer}));
                EXPECT_EQ(box.sunk, "");
                continue;
            }
            EXPECT_FALSE(future.done());
            const bool dropped = mode == Mode::paused && key;
            EXPECT_EQ(box.sunk, dropped ? "" : row.typed + "\n");
            EXPECT_EQ(box.holds_text(), dropped);
            pilot.advance(TYPING_PAUSE_SECONDS);
            if (dropped) {
                // The line typed before the menu: Enter sends it, as the help
                // line says, and the menu stays.
                pilot.settle();
                EXPECT_NE(pilot.snapshot().text().find(SENDS_LINE_HELP), std::string::npos) << pilot.snapshot().text();
                pilot.press("enter");
                EXPECT_FALSE(future.done());
                EXPECT_EQ(box.sunk, "\n");
                pilot.advance(TYPING_PAUSE_SECONDS);
            }
            // On an empty box, Enter chooses: nothing held it back.
            EXPECT_FALSE(menu->enter_held());
            pilot.press("enter");
            ASSERT_TRUE(future.done());
            EXPECT_EQ(std::get<AskUserAnswered>(*future.value()).answers, (Answers{"sys"}));
        }
    }
}

// Keys over time on both kinds of question, seconds after the menu is drawn
// ("\n" is Enter, "\x1b[B" Down), with the line the input box held then:
// answers aimed at the menu are taken (j or k then Enter at once, a double
// tap as two moves, Enter alone on an empty box, an Enter after an early
// key once it is no longer typed with it, a move or an answer typed into its
// line with a line in the box), words and lines aimed at the chat are not
// (Enter with a line in the box however late).
struct Step {
    double at;
    std::string keys;
};
struct Timed {
    std::string name;
    bool text;  // a text question, else choices sys, all and one
    std::vector<Step> steps;
    std::optional<std::string> answer;
    std::string sunk;
    bool at_last_step = false;
    std::string box;  // the line in the input box as the menu is drawn
};

std::vector<Timed> question_timings() {
    const std::string line = "please also check the disk";
    std::vector<Timed> rows = {
        {"k then Enter", false, {{1.0, "k"}, {1.2, "\n"}}, "sys", "", true},
        {"k twice then Enter", false, {{1.0, "k"}, {1.2, "k"}, {1.3, "\n"}}, "sys", "", true},
        {"Enter alone after R", false, {{1.0, "\n"}}, "sys", "", true},
        {"Enter within R: dropped", false, {{0.3, "\n"}}, std::nullopt, ""},
        {"j in R, j 0.9 s later, Enter", false, {{0.3, "j"}, {1.2, "j"}, {2.0, "\n"}}, "all", "", true},
        {"j in R, Enter 0.7 s later: answers", false, {{0.5, "j"}, {1.2, "\n"}}, "sys", "", true},
        {"j in R with its Enter, Enter later", false, {{0.6, "j"}, {0.9, "\n"}, {2.0, "\n"}}, "sys", "", true},
        // The Enter that sends the line ends the typing: the next Enter on the
        // empty box answers, unless it is the same press (within 0.6 s).
        {"text, Enter, Enter 1 s later: answers", false, {{1.0, "ok"}, {1.2, "\n"}, {2.2, "\n"}}, "sys", "ok\n", true},
        {"text, Enter, Enter 0.3 s later: the same press", false, {{1.0, "ok"}, {1.2, "\n"}, {1.5, "\n"}},
         std::nullopt, "ok\n"},
        {"text, Enter, Enter after the pause", false, {{1.0, "ok"}, {1.2, "\n"}, {4.5, "\n"}}, "sys", "ok\n"},
        {"a word at 0.3", false, {{0.3, "keep"}}, std::nullopt, "keep"},
        {"jump at 1.0", false, {{1.0, "jump"}}, std::nullopt, "jump"},
        {"a double tap, then more text: a word", false, {{1.0, "j"}, {1.2, "j"}, {1.3, "ump"}}, std::nullopt, "jjump"},
        {"an answer typed into its line", true, {{1.0, "sql"}, {1.2, "\n"}}, "sql", "", true},
        {"a line typed in R", true, {{0.3, "sql\n"}}, std::nullopt, "sql\n"},
        {"a line typed in R, the answer after the pause", true, {{0.3, "sql\n"}, {2.6, "why\n"}}, "why", "sql\n", true},
        // A line typed for the chat before the menu came, still in the box.
        {"a line in the box, Enter at 1.0: sent", false, {{1.0, "\n"}}, std::nullopt, "\n", false, line},
        {"a line in the box, Enter at 3.0: sent", false, {{3.0, "\n"}}, std::nullopt, "\n", false, line},
        {"a line in the box, Enter, Enter after the pause", false, {{1.0, "\n"}, {3.5, "\n"}}, "sys", "\n", true, line},
        {"a line in the box, Down then Enter", false, {{1.0, "\x1b[B"}, {1.2, "\n"}}, "all", "", true, line},
        {"a line in the box, j then Enter 4 s later", false, {{1.0, "j"}, {5.0, "\n"}}, "all", "", true, line},
        {"a line in the box, Enter on an empty answer line: sent", true, {{1.0, "\n"}}, std::nullopt, "\n", false,
         line},
        {"a line in the box, an answer typed into its line", true, {{1.0, "sql"}, {1.2, "\n"}}, "sql", "", true, line},
        // After Enter sent the line in the box (at 1.0) the box is empty and
        // the keys are the menu's again.
        {"sent, j then Enter", false, {{1.0, "\n"}, {1.5, "j"}, {1.7, "\n"}}, "all", "\n", true, line},
        {"sent, a lone j, Enter", false, {{1.0, "\n"}, {1.5, "j"}, {2.5, "\n"}}, "all", "\n", true, line},
        {"sent, Down then Enter", false, {{1.0, "\n"}, {1.2, "\x1b[B"}, {1.3, "\n"}}, "all", "\n", true, line},
        {"sent, j j j then Enter on a blank Other", false,
         {{1.0, "\n"}, {1.5, "j"}, {1.6, "j"}, {1.7, "j"}, {1.8, "\n"}}, std::nullopt, "\n", false, line},
        {"sent, j j j, Other typed and Enter", false, {{1.0, "\n"}, {1.4, "jjj"}, {2.5, "none"}, {2.7, "\n"}}, "none",
         "\n", true, line},
        {"sent, a word at +0.6", false, {{1.0, "\n"}, {1.6, "jump"}}, std::nullopt, "\njump", false, line},
        {"sent, Enter at +0.2: the same press", false, {{1.0, "\n"}, {1.2, "\n"}}, std::nullopt, "\n", false, line},
        {"sent, Enter at +0.2 then +1.0", false, {{1.0, "\n"}, {1.2, "\n"}, {2.0, "\n"}}, "sys", "\n", true, line},
        {"sent, Enter at +0.7", false, {{1.0, "\n"}, {1.7, "\n"}}, "sys", "\n", true, line},
        {"sent, an answer typed into its line", true, {{1.0, "\n"}, {1.5, "sql"}, {1.7, "\n"}}, "sql", "\n", true,
         line},
        {"sent, Enter on the blank answer line", true, {{1.0, "\n"}, {1.8, "\n"}}, std::nullopt, "\n", false, line},
    };
    for (const double gap : {0.1, 0.2, 0.35}) {
        const std::string g = std::to_string(gap);
        rows.push_back({"j then Enter " + g + " s later", false, {{1.0, "j"}, {1.0 + gap, "\n"}}, "all", "", true});
        // A move pressed twice moves twice.
        rows.push_back({"j twice, " + g + " s apart, then Enter", false,
                        {{1.0, "j"}, {1.0 + gap, "j"}, {1.1 + gap, "\n"}}, "one", "", true});
    }
    for (const double later : {2.0, 3.0, 6.0})
        rows.push_back({"Enter at 0.5, Enter at " + std::to_string(later), false, {{0.5, "\n"}, {later, "\n"}}, "sys",
                        "", true});
    return rows;
}

// A question menu drawn now, with `box` connected to its gate.
struct TimedQuestion {
    Pilot pilot{100, 40};
    ThemedApp app{pilot.options()};
    AskUserFuture future;
    AskUserMenu* menu;
    TimedQuestion(const Timed& row, InputBox& box) {
        pilot.attach(app);
        auto owned = std::make_unique<AskUserMenu>(
            std::vector<Question>{row.text ? text_q("Why?") : choice_q("Which?", {"sys", "all", "one"})},
            &UNICODE_GLYPHS);
        box.connect(owned->keys());
        owned->set_future(future);
        menu = app.mount(std::move(owned));
        menu->focus_active();
        pilot.settle();
    }
    std::string screen() const { return pilot.snapshot().text(); }
};

TEST(AskUserMenu, AnswersAimedAtTheMenuAreTakenAndWordsAreNot) {
    for (const Timed& row : question_timings()) {
        SCOPED_TRACE(row.name);
        InputBox box(row.box);
        TimedQuestion t(row, box);
        double now = 0;
        for (size_t i = 0; i < row.steps.size(); ++i) {
            t.pilot.advance(row.steps[i].at - now);
            now = row.steps[i].at;
            if (row.at_last_step && i + 1 == row.steps.size()) {
                EXPECT_FALSE(t.future.done()) << "not before its last key";
            }
            t.pilot.type(row.steps[i].keys);
        }
        if (row.at_last_step) {
            EXPECT_TRUE(t.future.done()) << "answered at the last key";
        }
        t.pilot.advance(LASTING_KEY_SECONDS + 0.5);
        if (row.answer) {
            EXPECT_TRUE(t.future.done());
            if (t.future.done()) EXPECT_EQ(std::get<AskUserAnswered>(*t.future.value()).answers, (Answers{*row.answer}));
        } else {
            EXPECT_FALSE(t.future.done());
        }
        EXPECT_EQ(box.sunk, row.sunk);
        if (!row.box.empty() && row.sunk.find('\n') == std::string::npos) {
            EXPECT_EQ(box.line, row.box + row.sunk) << "the line stays in the box";
        }
    }
}

// When the help line says "Enter to continue" and no key but an Enter came
// in the last KEY_UNIT_SECONDS, Enter answers; when it says to type the
// answer first, or that the line was just sent, Enter does nothing; when it
// says Enter sends the line, Enter sends it and answers nothing. Cut also
// right after the Enters that send a line.
TEST(AskUserMenu, EnterDoesWhatTheHelpLineSays) {
    const double moments[] = {0.3, 0.79, 0.81, 1.0, 1.05, 1.2, 1.25, 1.3, 1.45, 1.65, 1.85, 2.2, 3.3, 4.8};
    int continue_seen = 0, line_seen = 0, sent_seen = 0, type_seen = 0;
    for (const Timed& row : question_timings()) {
        for (const double at : moments) {
            SCOPED_TRACE(row.name + " at " + std::to_string(at));
            InputBox box(row.box);
            TimedQuestion t(row, box);
            double now = 0;
            for (const Step& step : row.steps) {
                if (step.at > at || (step.at > at - KEY_UNIT_SECONDS && step.keys != "\n")) break;
                t.pilot.advance(step.at - now);
                now = step.at;
                t.pilot.type(step.keys);
            }
            t.pilot.advance(at - now);
            t.pilot.settle();
            if (t.future.done()) continue;
            const std::string screen = t.screen();
            const std::string sunk = box.sunk;
            t.pilot.press("enter");
            if (screen.find(ENTER_CONTINUE_HELP) != std::string::npos) {
                ++continue_seen;
                EXPECT_EQ(box.sunk, sunk) << screen;
                EXPECT_TRUE(t.future.done()) << screen;
            } else if (screen.find(TYPE_ANSWER_HELP) != std::string::npos ||
                       screen.find(LINE_SENT_HELP) != std::string::npos) {
                ++(screen.find(LINE_SENT_HELP) != std::string::npos ? sent_seen : type_seen);
                EXPECT_EQ(box.sunk, sunk) << screen;
                EXPECT_FALSE(t.future.done()) << screen;
            } else if (screen.find(SENDS_LINE_HELP) != std::string::npos) {
                ++line_seen;
                EXPECT_FALSE(t.future.done()) << screen;
                EXPECT_EQ(box.sunk, sunk + "\n");
            } else {
                EXPECT_FALSE(t.future.done()) << screen;
            }
        }
    }
    EXPECT_GT(continue_seen, 50);
    EXPECT_GT(line_seen, 5);
    EXPECT_GT(sent_seen, 10);
    EXPECT_GT(type_seen, 10);
}

// The help line says what the next key does, and the next key does it: in
// the reaction time a lone j is not taken; with a line in the box Enter
// sends it; after a move Enter answers.
TEST(AskUserMenu, TheHelpLineSaysWhatTheNextKeyDoes) {
    InputBox box("check the disk");
    const Timed row{"", false, {}, std::nullopt, ""};
    TimedQuestion t(row, box);
    EXPECT_NE(t.screen().find(REACTING_HELP), std::string::npos) << t.screen();
    t.pilot.advance(0.3);
    t.pilot.type("j");
    t.pilot.advance(LONE_KEY_SECONDS);
    EXPECT_EQ(t.menu->question_widgets()[0]->selected_index(), 0u) << "not taken yet";
    EXPECT_EQ(box.sunk, "");
    t.pilot.advance(0.2);  // past the reaction time
    t.pilot.settle();
    EXPECT_NE(t.screen().find(SENDS_LINE_HELP), std::string::npos) << t.screen();
    EXPECT_EQ(t.screen().find(ENTER_CONTINUE_HELP), std::string::npos) << t.screen();
    t.pilot.press("down");
    t.pilot.settle();
    EXPECT_NE(t.screen().find(ENTER_CONTINUE_HELP), std::string::npos) << t.screen();
    t.pilot.press("enter");
    ASSERT_TRUE(t.future.done());
    EXPECT_EQ(std::get<AskUserAnswered>(*t.future.value()).answers, (Answers{"all"}));
    EXPECT_EQ(box.line, "check the disk");
}

// A paste into an answer line lands there once the menu can be read and the
// user is not typing for the chat; in the reaction time, or while typing,
// it is the chat's (the answer line stays empty, the application puts it
// in the input box). The help line says which.
TEST(AskUserMenu, APasteLandsInTheAnswerLineOnlyWhenTheMenuTakesKeys) {
    for (const double at : {0.3, 1.0}) {
        SCOPED_TRACE(at);
        Pilot pilot(100, 40);
        ThemedApp app{pilot.options()};
        pilot.attach(app);
        std::vector<std::string> bubbled;
        app.on<termui::Pasted>([&](termui::Pasted& p) { bubbled.push_back(p.text); });
        auto* menu = app.mount(std::make_unique<AskUserMenu>(std::vector<Question>{text_q("Why?")}, &UNICODE_GLYPHS));
        menu->focus_active();
        pilot.settle();
        EXPECT_NE(pilot.snapshot().text().find(REACTING_HELP), std::string::npos)
            << pilot.snapshot().text();
        pilot.advance(at);
        pilot.paste("yes\nall");
        const bool read = at >= MENU_REACTION_SECONDS;
        EXPECT_EQ(menu->question_widgets()[0]->text_input()->value(), read ? "yes all" : "");
        EXPECT_EQ(bubbled, read ? std::vector<std::string>{} : std::vector<std::string>{"yes\nall"});
        EXPECT_FALSE(menu->submitted());
        if (!read) {
            EXPECT_NE(pilot.snapshot().text().find(TYPING_HELP), std::string::npos) << pilot.snapshot().text();
        }
    }
}

// Keys read before the menu was drawn (typed while the chat was busy) go to
// the input box, Enter among them answers nothing, and until the user moves,
// text typed into an answer goes there too.
TEST(AskUserMenu, KeysReadBeforeTheMenuShowedGoToTheInput) {
    Pilot pilot(100, 40);
    ThemedApp app{pilot.options()};
    auto* chat = app.mount(std::make_unique<termui::Input>("", "", termui::Widget::Props{.id = "chat"}));
    chat->set_can_focus(true);
    pilot.attach(app);
    chat->focus();
    pilot.settle();
    std::vector<std::vector<std::string>> answered;
    app.on<AskUserMenu::Answered>([&](AskUserMenu::Answered& msg) { answered.push_back(msg.answers); });
    auto* menu = app.mount(std::make_unique<AskUserMenu>(std::vector<Question>{text_q("Why?")}, &UNICODE_GLYPHS));
    std::string sunk;
    menu->set_text_sink([&](const termui::Key& k) {
        sunk += k.character;
        chat->set_value(chat->value() + k.character);
    });
    // Read while the frame before the menu was on the screen.
    pilot.feed("/qu\r");
    pilot.settle();
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(sunk, "/qu");
    EXPECT_TRUE(menu->enter_held());
    pilot.type("it\n");
    EXPECT_TRUE(answered.empty()) << "the rest of the chat's line answers nothing";
    EXPECT_EQ(chat->value(), "/quit");
    EXPECT_EQ(menu->question_widgets()[0]->answer(), "");
    // Once read: a move, then an answer typed on purpose.
    pilot.advance(MENU_REACTION_SECONDS);
    pilot.press("down");
    EXPECT_FALSE(menu->enter_held());
    pilot.type("because\n");
    EXPECT_EQ(answered, (std::vector<std::vector<std::string>>{{"because"}}));
    EXPECT_EQ(chat->value(), "/quit");
}

TEST(AskUserMenu, CancelAndSubmitHappenAtMostOnce) {
    {
        Menu m({text_q("one"), text_q("two"), text_q("three")});
        m.pilot.type("a\n");
        m.pilot.type("b\n");
        ASSERT_EQ(m.menu->active_index(), 2u);
        m.pilot.press("escape");
        EXPECT_EQ(m.cancelled, 1);
        EXPECT_TRUE(m.future_cancelled());
        m.pilot.press("escape");
        m.menu->action_cancel();
        m.pilot.type("c\n");
        m.pilot.settle();
        EXPECT_EQ(m.cancelled, 1);
        EXPECT_TRUE(m.answered.empty());
        EXPECT_TRUE(m.future_cancelled());
    }
    // Enter and Esc in the same turn, in both orders, from an input and from
    // a choice: one resolution, one message, and they agree.
    for (bool choice : {false, true})
        for (bool enter_first : {true, false}) {
            SCOPED_TRACE(std::string(choice ? "choice" : "text") + (enter_first ? ", enter first" : ", esc first"));
            Menu m({choice ? choice_q("q", {"A"}) : text_q("q")});
            if (!choice) m.q(0)->text_input()->set_value("typed");
            m.pilot.settle();
            const auto enter = termui::key_from_name("enter"), esc = termui::key_from_name("escape");
            m.app.dispatch(enter_first ? enter : esc);
            m.app.dispatch(enter_first ? esc : enter);
            m.pilot.settle();
            EXPECT_EQ(m.messages(), 1);
            ASSERT_TRUE(m.future.done());
            EXPECT_EQ(m.cancelled == 1, m.future_cancelled());
            EXPECT_TRUE(m.menu->submitted());
        }
    // A future settled elsewhere (the application's clean-up) keeps its value.
    Menu m({text_q("q", false)});
    m.future.resolve(AskUserCancelled{});
    m.pilot.press("enter");
    EXPECT_EQ(m.answered.size(), 1u);
    EXPECT_TRUE(m.future_cancelled());
}

TEST(AskUserMenu, FocusStaysInTheMenuUntilItIsDone) {
    Menu m({text_q("one"), choice_q("two", {"A"})});
    EXPECT_FALSE(m.chat->focus());
    m.pilot.press("tab");
    EXPECT_FALSE(m.chat->focus()) << "nor from a question widget";
    m.q(1)->blur();
    EXPECT_EQ(m.app.focused(), m.q(1));
    // A click on the chat input leaves the focus in the menu.
    m.pilot.click(m.chat->region().x + 1, m.chat->region().y);
    EXPECT_EQ(m.app.focused(), m.q(1));
    m.menu->action_cancel();
    EXPECT_TRUE(m.chat->focus());
}

TEST(AskUserMenu, ActiveAndInactiveStylesAndBorders) {
    Menu m({text_q("one"), text_q("two")});
    const auto success = *m.app.variable("success");
    const auto& active = m.q(0)->style();
    EXPECT_EQ(active.box.border[3], termui::BorderKind::Thick);
    EXPECT_EQ(active.border_color[3].color, success);
    EXPECT_EQ(active.opacity, 1.0);
    EXPECT_EQ(m.q(1)->style().opacity, 0.5);
    EXPECT_EQ(m.q(1)->style().box.border[3], termui::BorderKind::None);
    EXPECT_EQ(m.menu->style().box.border[0], termui::BorderKind::Solid);
    EXPECT_EQ(m.menu->style().border_color[0].color, success);
    EXPECT_EQ(m.menu->style().background.color, *m.app.variable("surface"));
    auto r = m.menu->region();
    EXPECT_EQ(m.pilot.snapshot().cell(r.x, r.y).glyph, "\u250c");
    m.pilot.press("tab");
    EXPECT_EQ(m.q(0)->style().opacity, 0.5);
    EXPECT_EQ(m.q(1)->style().box.border[3], termui::BorderKind::Thick);

    Menu ascii({text_q("one")}, &ASCII_GLYPHS);
    auto ra = ascii.menu->region();
    auto snap = ascii.pilot.snapshot();
    EXPECT_EQ(snap.cell(ra.x, ra.y).glyph, "+");
    EXPECT_EQ(snap.cell(ra.x + 1, ra.y).glyph, "-");
    EXPECT_EQ(ascii.menu->style().border_color[0].color, success);
    EXPECT_EQ(ascii.q(0)->style().box.border[3], termui::BorderKind::Ascii);
    EXPECT_EQ(ascii.q(0)->style().border_color[3].color, success);
    EXPECT_EQ(ascii.screen().find("\u2588"), std::string::npos) << "no block characters";
    EXPECT_NE(ascii.screen().find("> Agent has 1 Question for you"), std::string::npos);
    EXPECT_NE(ascii.screen().find("^/v Select - Type your answer, then Enter - Esc to cancel"), std::string::npos);
}

TEST(AskUserMenu, HiddenUnicodeIsShownRemovedWithANoteAndAnsweredAsGiven) {
    const std::string rlo = "\u202e";
    Menu m({choice_q("Pick" + rlo + " one", {"safe" + rlo + "txt.exe"})});
    std::string s = m.screen();
    EXPECT_EQ(s.find(rlo), std::string::npos);
    EXPECT_NE(s.find("1. Pick one"), std::string::npos) << s;
    EXPECT_NE(s.find("\u203a safetxt.exe"), std::string::npos);
    EXPECT_NE(s.find("Hidden Unicode detected: U+202E RIGHT-TO-LEFT OVERRIDE"), std::string::npos) << s;
    m.pilot.press("enter");
    EXPECT_EQ(m.answered, (std::vector<Answers>{{"safe" + rlo + "txt.exe"}}));
}

// Invisible characters of every kind get one check, in the question and in
// each choice label alike: a label alone that hides a text in tag
// characters is reported and shown without them.
TEST(AskUserMenu, EveryInvisibleCharacterInALabelIsReportedLikeInTheQuestion) {
    const std::string tag_hh = "\U000E0068\U000E0068";  // TAG LATIN SMALL LETTER H, twice: one entry
    const std::pair<std::string, std::string> hidden[] = {
        {tag_hh, "U+E0068 TAG LATIN SMALL LETTER H"},
        {"\U000E0001", "U+E0001 LANGUAGE TAG"},
        {"\u061C", "U+061C ARABIC LETTER MARK"},
        {"\u2062", "U+2062 INVISIBLE TIMES"},
        {"\u200B", "U+200B ZERO WIDTH SPACE"},
    };
    for (const auto& [chars, names] : hidden) {
        for (bool in_label : {false, true}) {
            SCOPED_TRACE(names + (in_label ? " in a label" : " in the question"));
            Menu m({choice_q(in_label ? "Pick one" : "Pick" + chars + " one", {"yes", in_label ? "n" + chars + "o" : "no"})});
            const std::string s = m.screen();
            // The note as one line of words, wherever the screen wrapped it.
            const std::string flat = std::regex_replace(s, std::regex("\\s+"), " ");
            EXPECT_NE(flat.find("Hidden Unicode detected: " + names), std::string::npos) << s;
            EXPECT_EQ(s.find(chars), std::string::npos) << s;
            EXPECT_NE(s.find("1. Pick one"), std::string::npos) << s;
            EXPECT_NE(s.find("  no"), std::string::npos) << s;
        }
    }
    Menu plain({choice_q("Pick one", {"yes", "no \u00E9\u4E2D"})});
    EXPECT_EQ(plain.screen().find("Hidden Unicode"), std::string::npos) << plain.screen();
}

// A question's links follow the chat's link check: only the web address
// that passes is live; the others are text in their real form.
TEST(AskUserMenu, LinksInAQuestionAreLiveOnlyWhenTheyPassTheCheck) {
    termui::ScopedLinkPolicy links(terminal_link_view);
    Menu m({text_q("See [docs](javascript:alert(1))\n\n[passwd](file:///etc/passwd)\n\n"
                   "[pay](https://p\u0430ypal.com/x)\n\n[fruit](https://\u0430\u0440\u0440\u04CF\u0435.com/y)\n\n"
                   "[site](https://example.com/ok)")});
    const std::string s = m.screen();
    for (const char* text : {"docs (javascript:alert(1))", "passwd (file:///etc/passwd)", "pay (https://xn--pypal-4ve.com/x)",
                             "fruit (https://xn--80ak6aa92e.com/y)"})
        EXPECT_NE(s.find(text), std::string::npos) << text << "\n" << s;
    std::set<std::string> live;
    auto snap = m.pilot.snapshot();
    for (int y = 0; y < snap.screen.size().height; ++y)
        for (int x = 0; x < snap.screen.size().width; ++x)
            if (!snap.cell(x, y).style.link.empty()) live.insert(snap.cell(x, y).style.link);
    EXPECT_EQ(live, std::set<std::string>{"https://example.com/ok"});
}

}  // namespace agent_ask_user_menu_test
