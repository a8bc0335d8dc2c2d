// The chat application's transcript headless, on the fake clock: approval
// and question prompts as the stream adapter asks for them (allow-list,
// typing pause, decisions while waiting, one question menu at a time), the
// window of 50 mounted entries with pruning and hydration, the places of the
// queued prompts and the spinner, the token count, the load of a stored
// thread and its conversion to records, and clearing.
#include <gtest/gtest.h>

#include <regex>

#include <cstdlib>
#include <filesystem>

#include "common/termui/scroll_view.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/ask_user_menu.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "handler/agent/tui/widgets/loading.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/status_bar.hpp"
#include "handler/agent/tui/widgets/tool_call_message.hpp"
#include "termui/pilot.hpp"

namespace vxdiag::agent {
// What the tests reach of the application beyond its public face.
struct ZorvaneAppTestAccess {
    static TextualUIAdapter& adapter(ZorvaneApp& a) { return *a.ui_adapter_; }
    static bool has_adapter(ZorvaneApp& a) { return a.ui_adapter_ != nullptr; }
    static termui::Widget* messages(ZorvaneApp& a) { return a.messages_; }
    static termui::Widget* pending_approval(ZorvaneApp& a) { return a.pending_approval_widget_.get(); }
    static termui::Widget* placeholder(ZorvaneApp& a) { return a.approval_placeholder_.get(); }
    static termui::Widget* pending_question(ZorvaneApp& a) { return a.pending_ask_user_widget_.get(); }
    static void set_busy(ZorvaneApp& a, bool busy) { a.agent_running_ = busy; }
    static ChatInput* chat_input(ZorvaneApp& a) { return a.chat_input_; }
    static StatusBar* status_bar(ZorvaneApp& a) { return a.status_bar_; }
    // Holds scroll-up hydration back (as if one were scheduled already).
    static void hold_hydration(ZorvaneApp& a, bool hold) { a.hydration_scheduled_ = hold; }
    static void hydrate(ZorvaneApp& a) { a.hydrate_messages_above(); }
};
}  // namespace vxdiag::agent

namespace agent_app_transcript_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using Access = vxdiag::agent::ZorvaneAppTestAccess;
using vxdiag::termui::testing::Pilot;
using TW = TranscriptWidget;
namespace fs = std::filesystem;

// One scratch home for the process: the thread store is opened once.
void use_scratch_home() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vx_app_transcript_XXXXXX";
        std::string d = ::mkdtemp(tmpl);
        ::setenv("HOME", d.c_str(), 1);
        return d;
    }();
    (void)dir;
}

struct AppFixture {
    Pilot pilot{100, 30};
    std::unique_ptr<ZorvaneApp> app;

    explicit AppFixture(ZorvaneAppOptions o = {}) {
        use_scratch_home();
        o.toolkit = pilot.options();
        if (!o.thread_id) o.thread_id = "thread-under-test";
        app = std::make_unique<ZorvaneApp>(std::move(o));
        pilot.attach(*app);
        for (int i = 0; i < 20 && !Access::has_adapter(*app); ++i) {
            pilot.release_threads();
            pilot.settle();
        }
        pilot.release_threads();
        pilot.settle();
    }
    ~AppFixture() {
        pilot.release_threads();
        pilot.settle();
    }

    TextualUIAdapter& adapter() { return Access::adapter(*app); }
    void run(termui::Task<void> task) {
        app->run_worker(std::move(task), "test");
        pilot.settle();
    }
    termui::Widget& messages() { return *Access::messages(*app); }
    transcript::MessageStore& store() { return app->message_store(); }

    // Runs an adapter callback's task to its result.
    template <class T>
    std::shared_ptr<std::optional<T>> start(termui::Task<T> task) {
        auto out = std::make_shared<std::optional<T>>();
        app->run_worker(
            [](termui::Task<T> t, std::shared_ptr<std::optional<T>> o) -> termui::Task<void> {
                T v = co_await t;
                *o = std::move(v);
            }(std::move(task), out),
            "test");
        pilot.settle();
        return out;
    }
    std::shared_ptr<TranscriptEntry> mount(TW w) { return start(adapter().mount_message(std::move(w)))->value(); }
    void note(const std::string& text) { mount(TW{.kind = TW::Kind::App, .text = text}); }

    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& c : messages().children()) out.push_back(c->id());
        return out;
    }
    template <class W>
    std::vector<W*> all() {
        std::vector<W*> out;
        for (const auto& c : messages().children())
            if (auto* w = dynamic_cast<W*>(c.get())) out.push_back(w);
        return out;
    }
    bool on_screen(std::string_view text) { return pilot.snapshot().text().find(text) != std::string::npos; }
    int row_of(std::string_view text) {
        auto snap = pilot.snapshot();
        for (int y = 0; y < snap.screen.size().height; ++y)
            if (snap.row(y).find(text) != std::string::npos) return y;
        return -1;
    }
    // One move to the top, as a long drag of the scroll bar would.
    void scroll_to_top() {
        app->find_as<termui::ScrollView>("chat")->scroll_home();
        pilot.settle();
        pilot.settle();
    }
};

ActionRequest shell(std::string command) { return ActionRequest{"execute", Value{{"command", std::move(command)}}}; }

struct AllowList {
    std::optional<ShellAllowList> saved = settings().shell_allow_list;
    explicit AllowList(std::vector<std::string> entries) { settings().shell_allow_list = ShellAllowList(entries); }
    ~AllowList() { settings().shell_allow_list = saved; }
};

// ---- approvals ----------------------------------------------------------------

TEST(AgentAppApproval, AllowListedShellCommandIsApprovedWithANoteAndNoMenu) {
    AllowList allow({"ls"});
    AppFixture f;
    auto future = f.start(f.adapter().request_approval({shell("ls -la")}, std::nullopt));
    ASSERT_TRUE(future->has_value());
    ASSERT_TRUE((*future)->done());
    EXPECT_EQ((*future)->result()["type"], "approve");
    EXPECT_TRUE(f.all<ApprovalMenu>().empty());
    auto notes = f.all<AppMessage>();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]->plain_text(), "\u2713 Auto-approved shell command (allow-list): ls -la");
}

// The note shows the command as the approval menu would: secrets masked.
TEST(AgentAppApproval, AllowListedShellCommandNoteMasksItsSecrets) {
    AllowList allow({"curl"});
    AppFixture f;
    auto future = f.start(f.adapter().request_approval(
        {shell("curl -u admin:Pw9QzK https://h.example/x -H 'X-Auth: sk-proj-AbCd0123456789EfGh4567'")}, std::nullopt));
    ASSERT_TRUE(future->has_value());
    EXPECT_EQ((*future)->result()["type"], "approve");
    auto notes = f.all<AppMessage>();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]->plain_text(),
              "\u2713 Auto-approved shell command (allow-list): curl -u admin:*** https://h.example/x -H 'X-Auth: ***'");
}

TEST(AgentAppApproval, MixedRequestsShowTheMenuAndItsDecisionRemovesIt) {
    AllowList allow({"ls"});
    AppFixture f;
    ActionRequest write{"write_file", Value{{"file_path", "/tmp/x"}, {"content", "y"}}};
    auto future = f.start(f.adapter().request_approval({shell("ls"), write}, std::nullopt));
    f.pilot.settle();
    auto menus = f.all<ApprovalMenu>();
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_TRUE(menus[0]->id().rfind("approval-menu-", 0) == 0);
    EXPECT_EQ(menus[0]->id().size(), std::string("approval-menu-").size() + 8);
    EXPECT_TRUE(f.all<AppMessage>().empty());
    EXPECT_EQ(f.app->focused(), menus[0]);
    EXPECT_EQ(f.store().total_count(), 0u) << "a prompt is no transcript entry";

    menus[0]->action_select_approve();
    f.pilot.settle();
    EXPECT_EQ((*future)->result()["type"], "approve");
    EXPECT_TRUE(f.all<ApprovalMenu>().empty());
    EXPECT_EQ(Access::pending_approval(*f.app), nullptr);
}

TEST(AgentAppApproval, TypingDefersTheMenuBehindAPlaceholderUntilAPause) {
    AppFixture f;
    f.pilot.type("h");
    f.pilot.advance(0.5);
    auto future = f.start(f.adapter().request_approval({shell("rm -rf build")}, std::nullopt));
    f.pilot.settle();
    ASSERT_NE(Access::placeholder(*f.app), nullptr);
    EXPECT_TRUE(f.on_screen("Waiting for typing to finish..."));
    EXPECT_TRUE(f.all<ApprovalMenu>().empty());
    // Keys still reach the input while the menu waits.
    f.pilot.type("i");
    EXPECT_EQ(Access::chat_input(*f.app)->value(), "hi");
    f.pilot.advance(1.9);  // 1.9 s after the last keystroke
    EXPECT_TRUE(f.all<ApprovalMenu>().empty());
    f.pilot.advance(0.4);
    f.pilot.settle();
    auto menus = f.all<ApprovalMenu>();
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_FALSE(f.on_screen("Waiting for typing to finish..."));
    EXPECT_EQ(f.app->focused(), menus[0]);
    EXPECT_FALSE((*future)->done());
}

// Only text and Backspace are typing: the Enter that sends the line ends it
// (the box is empty), whether pressed in the input box or handed to it by an
// open menu, so the next approval is not held back behind the placeholder
// and the next menu takes its keys at once. Typing after the Enter holds it
// back again.
TEST(AgentAppApproval, AnEnterThatSendsALineDoesNotPutOffTheNextMenu) {
    for (const std::string way : {"Enter in the box", "Enter at an open menu", "text after the Enter"}) {
        SCOPED_TRACE(way);
        AppFixture f;
        Access::set_busy(*f.app, true);
        f.pilot.advance(1);
        auto* input = Access::chat_input(*f.app);
        if (way == "Enter at an open menu") {
            // A question is open while the user types the next prompt.
            auto asked = f.start(f.adapter().request_ask_user(
                {Question{"Which?", "multiple_choice", std::vector<Choice>{Choice{"sys"}, Choice{"all"}}, std::nullopt}}));
            f.pilot.advance(MENU_REACTION_SECONDS);
            f.pilot.type("check the disk");
            f.pilot.advance(0.5);
            f.pilot.press("enter");  // typing: the menu hands it to the box, which sends the line
            f.pilot.release_threads();
            f.pilot.settle();
            ASSERT_FALSE((**asked)->done());
            // The question is answered with its own keys right after.
            f.pilot.advance(0.3);
            f.pilot.type("j");
            f.pilot.advance(LONE_KEY_SECONDS);
            f.pilot.advance(0.3);
            f.pilot.press("enter");
            f.pilot.release_threads();
            f.pilot.settle();
            ASSERT_TRUE((**asked)->done());
            EXPECT_EQ((**asked)->result()["answers"], Value::array({"all"}));
        } else {
            f.pilot.type("check the disk\n");
            if (way == "text after the Enter") f.pilot.type("a");
            f.pilot.release_threads();
            f.pilot.settle();
        }
        ASSERT_EQ(f.all<QueuedUserMessage>().size(), 1u);
        EXPECT_EQ(f.all<QueuedUserMessage>()[0]->content(), "check the disk");
        f.pilot.advance(0.5);
        auto approval = f.start(f.adapter().request_approval({shell("make")}, std::nullopt));
        f.pilot.settle();
        if (way == "text after the Enter") {
            EXPECT_TRUE(f.on_screen("Waiting for typing to finish...")) << f.pilot.snapshot().text();
            EXPECT_TRUE(f.all<ApprovalMenu>().empty());
            continue;
        }
        EXPECT_FALSE(f.on_screen("Waiting for typing to finish...")) << f.pilot.snapshot().text();
        ASSERT_EQ(f.all<ApprovalMenu>().size(), 1u) << "shown at once";
        // Past its reaction time a lone y approves: no typing holds it.
        f.pilot.advance(MENU_REACTION_SECONDS);
        f.pilot.settle();
        EXPECT_TRUE(f.on_screen(ENTER_SELECT_HELP)) << f.pilot.snapshot().text();
        f.pilot.type("y");
        f.pilot.advance(LONE_KEY_SECONDS);
        ASSERT_TRUE((*approval)->done());
        EXPECT_EQ((*approval)->result()["type"], "approve");
        EXPECT_EQ(input->value(), "");
    }
}

TEST(AgentAppApproval, ContinuousTypingShowsTheMenuAfterThirtySeconds) {
    AppFixture f;
    f.pilot.type("k");
    auto future = f.start(f.adapter().request_approval({shell("make")}, std::nullopt));
    for (int i = 0; i < 29; ++i) {
        f.pilot.advance(1.0);
        f.pilot.type("k");
    }
    f.pilot.advance(0.9);
    EXPECT_TRUE(f.all<ApprovalMenu>().empty());
    // At 30.3 s the last keystroke is 1.3 s old: only the cap shows it.
    f.pilot.advance(0.4);
    f.pilot.settle();
    EXPECT_EQ(f.all<ApprovalMenu>().size(), 1u);
    EXPECT_EQ(Access::placeholder(*f.app), nullptr);
}

TEST(AgentAppApproval, RejectWhileWaitingEndsTheRequestAndNoMenuFollows) {
    AppFixture f;
    f.pilot.type("x");
    auto future = f.start(f.adapter().request_approval({shell("rm -rf /tmp/x")}, std::nullopt));
    f.pilot.settle();
    auto* menu = dynamic_cast<ApprovalMenu*>(Access::pending_approval(*f.app));
    ASSERT_NE(menu, nullptr);
    ASSERT_FALSE(menu->is_attached());
    menu->action_select_reject();  // what Esc does to the pending menu
    ASSERT_TRUE((*future)->done());
    EXPECT_EQ((*future)->result()["type"], "reject");
    f.pilot.settle();
    EXPECT_FALSE(f.on_screen("Waiting for typing to finish..."));
    EXPECT_EQ(Access::pending_approval(*f.app), nullptr);
    f.pilot.advance(5);
    f.pilot.settle();
    EXPECT_TRUE(f.all<ApprovalMenu>().empty());
    EXPECT_TRUE(f.messages().children().empty());
    // A later request is not held up by the decided one.
    auto next = f.start(f.adapter().request_approval({shell("pwd")}, std::nullopt));
    f.pilot.settle();
    EXPECT_EQ(f.all<ApprovalMenu>().size(), 1u);
}

// The user sees the switch in the status bar, and the session the next tool
// calls consult has it.
TEST(AgentAppApproval, AutoApproveChoiceSwitchesTheSessionOver) {
    AppFixture f;
    f.pilot.settle();
    ASSERT_TRUE(f.on_screen("manual | shift+tab to cycle"));
    f.adapter().on_auto_approve_enabled();
    f.pilot.settle();
    EXPECT_TRUE(f.on_screen("auto | shift+tab to cycle"));
    EXPECT_FALSE(f.on_screen("manual | shift+tab to cycle"));
    EXPECT_TRUE(f.app->session_state()->auto_approve);
}

// Both prompts go through the one key gate with what the application knows:
// the user typed for the chat while the turn ran (a queued prompt), so a
// word typed just after the prompt is drawn ("analyze" at an approval,
// "keep" at a question: first letters the menus act on) goes on to the
// input box whole, and its Enter sends the line, queued as any prompt typed
// during a turn; an Enter within the typing pause after it answers nothing
// either. A paste lands in the input box whole and answers nothing, and
// Enter after the pause sends it too: Enter sends what the box holds. On
// the empty box, Enter chooses.
TEST(AgentAppPrompts, TypingDuringTheTurnIsQueuedInBothMenus) {
    for (const bool question : {true, false}) {
        SCOPED_TRACE(question ? "question" : "approval");
        AppFixture f;
        Access::set_busy(*f.app, true);
        f.pilot.advance(1);
        f.pilot.type("next prompt");
        std::shared_ptr<std::optional<termui::OnceFuture<Value>>> approval;
        std::shared_ptr<std::optional<std::optional<termui::OnceFuture<Value>>>> asked;
        if (question) {
            asked = f.start(f.adapter().request_ask_user(
                {Question{"Which?", "multiple_choice", std::vector<Choice>{Choice{"sys"}, Choice{"all"}}, std::nullopt}}));
        } else {
            approval = f.start(f.adapter().request_approval({shell("make")}, std::nullopt));
            f.pilot.advance(TYPING_PAUSE_SECONDS + 0.5);  // the menu waits for a pause in the typing
        }
        f.pilot.settle();
        ASSERT_EQ(question ? f.all<AskUserMenu>().size() : f.all<ApprovalMenu>().size(), 1u);
        auto done = [&] { return question ? (**asked)->done() : (*approval)->done(); };
        auto* input = Access::chat_input(*f.app);
        const std::string word = question ? "keep" : "analyze";
        f.pilot.type(word);
        f.pilot.advance(LONE_KEY_SECONDS);
        EXPECT_FALSE(done()) << "a word of the chat's";
        EXPECT_FALSE(f.app->auto_approve());
        EXPECT_FALSE(f.app->session_state()->auto_approve);
        if (question) {
            EXPECT_EQ(f.all<AskUserMenu>()[0]->question_widgets()[0]->selected_index(), 0u);
        }
        EXPECT_EQ(input->value(), "next prompt" + word);
        EXPECT_TRUE(f.on_screen(TYPING_HELP)) << f.pilot.snapshot().text();
        f.pilot.press("enter");
        f.pilot.release_threads();  // the prompt hooks
        f.pilot.settle();
        EXPECT_FALSE(done()) << "an Enter of the chat's";
        EXPECT_EQ(input->value(), "") << "sent";
        ASSERT_EQ(f.all<QueuedUserMessage>().size(), 1u) << "queued behind the turn";
        EXPECT_EQ(f.all<QueuedUserMessage>()[0]->content(), "next prompt" + word);
        // A second Enter at once is the same press as the one that sent the line.
        f.pilot.advance(0.3);
        f.pilot.press("enter");
        EXPECT_FALSE(done()) << "the same press as the Enter that sent the line";
        // A paste is the chat's too, whole.
        f.pilot.paste("yes\nall");
        f.pilot.release_threads();
        f.pilot.settle();
        EXPECT_FALSE(done()) << "a paste answers nothing";
        EXPECT_EQ(input->value(), "yes\nall");
        EXPECT_EQ(question ? f.all<AskUserMenu>().size() : f.all<ApprovalMenu>().size(), 1u);
        EXPECT_EQ(f.all<QueuedUserMessage>().size(), 1u);
        // After the pause the help line says Enter sends the line, and it does.
        f.pilot.advance(TYPING_PAUSE_SECONDS);
        f.pilot.settle();
        EXPECT_TRUE(f.on_screen(SENDS_LINE_HELP)) << f.pilot.snapshot().text();
        f.pilot.press("enter");
        f.pilot.release_threads();
        f.pilot.settle();
        EXPECT_FALSE(done()) << "Enter sent the line the box held";
        EXPECT_EQ(input->value(), "");
        ASSERT_EQ(f.all<QueuedUserMessage>().size(), 2u);
        EXPECT_EQ(f.all<QueuedUserMessage>()[1]->content(), "yes\nall");
        EXPECT_EQ(question ? f.all<AskUserMenu>().size() : f.all<ApprovalMenu>().size(), 1u) << "still open";
        // On the empty box, once the typing paused, Enter chooses the highlight.
        f.pilot.advance(TYPING_PAUSE_SECONDS);
        f.pilot.settle();
        EXPECT_TRUE(f.on_screen(question ? ENTER_CONTINUE_HELP : ENTER_SELECT_HELP)) << f.pilot.snapshot().text();
        f.pilot.press("enter");
        ASSERT_TRUE(done());
        if (question) EXPECT_EQ((**asked)->result()["answers"], Value::array({"sys"}));
        else EXPECT_EQ((*approval)->result()["type"], "approve");
        // An Enter right after the answer was the answer's.
        f.pilot.press("enter");
        f.pilot.release_threads();
        f.pilot.settle();
        EXPECT_EQ(f.all<QueuedUserMessage>().size(), 2u);
    }
}

// The user types the next prompt while the model works and pauses; the menu
// is drawn above the input box that still holds the line. Enter, a second
// or three after the menu showed, sends the line (queued behind the turn,
// its placeholder shown) and answers nothing. With the line still there, a
// lone y approves and a move then Enter chooses; the line stays in the box.
// Emptied without a key, the box leaves Enter to the menu again. Once the
// line is sent, the box is empty and the next keys are the menu's: a lone
// key answers, a key then Enter answers at the Enter, a word goes whole to
// the box (and its Enter sends it), and only an Enter right after the
// sending one is the same press.
TEST(AgentAppPrompts, ALineInTheBoxIsSentByEnterNeverTakenAsAnAnswer) {
    const std::string line = "please also check the disk";
    for (const bool question : {false, true}) {
        for (const std::string way :
             {"Enter at 1.0", "Enter at 3.0", "a lone key", "a move then Enter", "the box emptied by itself",
              "sent, a lone key at +0.5", "sent, a lone key at +1.0", "sent, a lone key at +1.5",
              "sent, a key then Enter at +0.8", "sent, n then Enter", "sent, a word at +0.6",
              "sent, Enter at +0.2 then +1.0"}) {
            if (question && way == "sent, n then Enter") continue;  // no n in the question menu
            SCOPED_TRACE(std::string(question ? "question, " : "approval, ") + way);
            AppFixture f;
            Access::set_busy(*f.app, true);
            f.pilot.advance(1);
            f.pilot.type(line);
            std::shared_ptr<std::optional<termui::OnceFuture<Value>>> approval;
            std::shared_ptr<std::optional<std::optional<termui::OnceFuture<Value>>>> asked;
            if (question) {
                // Asked once the typing paused (a question is never deferred).
                f.pilot.advance(TYPING_PAUSE_SECONDS + 0.5);
                asked = f.start(f.adapter().request_ask_user({Question{
                    "Which?", "multiple_choice", std::vector<Choice>{Choice{"sys"}, Choice{"all"}}, std::nullopt}}));
            } else {
                approval = f.start(f.adapter().request_approval({shell("make")}, std::nullopt));
                ASSERT_TRUE(f.on_screen("Waiting for typing to finish..."));
                f.pilot.run_until([&] {
                    f.pilot.advance(0.05);
                    return !f.all<ApprovalMenu>().empty();
                });
            }
            f.pilot.settle();
            ASSERT_EQ(question ? f.all<AskUserMenu>().size() : f.all<ApprovalMenu>().size(), 1u);
            auto done = [&] { return question ? (**asked)->done() : (*approval)->done(); };
            auto* input = Access::chat_input(*f.app);
            ASSERT_EQ(input->value(), line);
            if (way == "a lone key") {
                f.pilot.advance(1.0);
                f.pilot.type(question ? "j" : "y");
                f.pilot.advance(LONE_KEY_SECONDS);
                if (question) f.pilot.press("enter");
                ASSERT_TRUE(done());
                if (question) EXPECT_EQ((**asked)->result()["answers"], Value::array({"all"}));
                else EXPECT_EQ((*approval)->result()["type"], "approve");
                EXPECT_EQ(input->value(), line) << "the line stays";
                EXPECT_TRUE(f.all<QueuedUserMessage>().empty());
                continue;
            }
            if (way == "a move then Enter") {
                f.pilot.advance(1.0);
                f.pilot.press("down");
                f.pilot.advance(2.0);
                f.pilot.press("enter");
                ASSERT_TRUE(done());
                if (question) EXPECT_EQ((**asked)->result()["answers"], Value::array({"all"}));
                else EXPECT_EQ((*approval)->result()["type"], "auto_approve_all");
                EXPECT_EQ(input->value(), line) << "the line stays";
                EXPECT_TRUE(f.all<QueuedUserMessage>().empty());
                continue;
            }
            f.pilot.advance(way == "Enter at 3.0" ? 3.0 : 1.0);
            f.pilot.settle();
            EXPECT_TRUE(f.on_screen(SENDS_LINE_HELP)) << f.pilot.snapshot().text();
            if (way == "the box emptied by itself") {
                // As a large line sent on a worker leaves it: the help line
                // follows, and Enter chooses.
                input->set_value("");
                f.pilot.settle();
                EXPECT_TRUE(f.on_screen(question ? ENTER_CONTINUE_HELP : ENTER_SELECT_HELP)) << f.pilot.snapshot().text();
                f.pilot.press("enter");
                EXPECT_TRUE(done());
                continue;
            }
            f.pilot.press("enter");
            f.pilot.release_threads();
            f.pilot.settle();
            EXPECT_FALSE(done()) << "the Enter sent the line";
            EXPECT_EQ(input->value(), "");
            ASSERT_EQ(f.all<QueuedUserMessage>().size(), 1u);
            EXPECT_EQ(f.all<QueuedUserMessage>()[0]->content(), line);
            EXPECT_EQ(question ? f.all<AskUserMenu>().size() : f.all<ApprovalMenu>().size(), 1u) << "still open";
            if (way.rfind("sent, ", 0) != 0) continue;
            // The help line changed with the sending Enter: no typing, and no
            // "Enter select" while a second Enter would be the same press.
            EXPECT_TRUE(f.on_screen(LINE_SENT_HELP)) << f.pilot.snapshot().text();
            EXPECT_FALSE(f.on_screen(TYPING_HELP)) << f.pilot.snapshot().text();
            EXPECT_FALSE(f.on_screen(question ? ENTER_CONTINUE_HELP : ENTER_SELECT_HELP)) << f.pilot.snapshot().text();
            // What the user meant, and what must come of it.
            std::string want;  // the decision, or the answer
            std::vector<std::string> queued{line};
            const std::string key = question ? "j" : "y";
            if (way.rfind("sent, a lone key", 0) == 0) {
                f.pilot.advance(way.ends_with("+0.5") ? 0.5 : way.ends_with("+1.0") ? 1.0 : 1.5);
                f.pilot.type(key);
                f.pilot.advance(LONE_KEY_SECONDS);
                f.pilot.settle();
                if (question) {
                    // A lone j moves; Enter then chooses.
                    EXPECT_FALSE(done());
                    EXPECT_EQ(f.all<AskUserMenu>()[0]->question_widgets()[0]->selected_index(), 1u);
                    f.pilot.advance(1.0);
                    f.pilot.press("enter");
                }
                want = question ? "all" : "approve";
            } else if (way == "sent, a key then Enter at +0.8") {
                f.pilot.advance(0.8);
                f.pilot.type(key);
                f.pilot.advance(0.2);
                EXPECT_FALSE(done()) << "the key waits for a word";
                f.pilot.press("enter");
                EXPECT_TRUE(done()) << "answered at the Enter";
                want = question ? "all" : "approve";
            } else if (way == "sent, n then Enter") {
                f.pilot.advance(0.8);
                f.pilot.type("n");
                f.pilot.advance(0.2);
                f.pilot.press("enter");
                EXPECT_TRUE(done()) << "answered at the Enter";
                want = "reject";
            } else if (way == "sent, a word at +0.6") {
                const std::string word = question ? "jump" : "yes and memory";
                f.pilot.advance(0.6);
                f.pilot.type(word);
                f.pilot.advance(LASTING_KEY_SECONDS);
                f.pilot.settle();
                EXPECT_FALSE(done()) << "a word answers nothing";
                EXPECT_EQ(input->value(), word);
                EXPECT_TRUE(f.on_screen(TYPING_HELP)) << f.pilot.snapshot().text();
                // Typing again: its Enter sends it.
                f.pilot.press("enter");
                f.pilot.release_threads();
                f.pilot.settle();
                EXPECT_FALSE(done());
                queued.push_back(word);
            } else if (way == "sent, Enter at +0.2 then +1.0") {
                f.pilot.advance(0.2);
                f.pilot.press("enter");
                f.pilot.settle();
                EXPECT_FALSE(done()) << "the same press as the sending Enter";
                EXPECT_TRUE(f.on_screen(LINE_SENT_HELP)) << f.pilot.snapshot().text();
                f.pilot.advance(0.8);
                f.pilot.settle();
                EXPECT_TRUE(f.on_screen(question ? ENTER_CONTINUE_HELP : ENTER_SELECT_HELP))
                    << f.pilot.snapshot().text();
                f.pilot.press("enter");
                EXPECT_TRUE(done()) << "chooses the highlight";
                want = question ? "sys" : "approve";
            }
            f.pilot.release_threads();
            f.pilot.settle();
            if (want.empty()) {
                EXPECT_FALSE(done());
            } else if (!done()) {
                ADD_FAILURE() << "not answered";
            } else if (question) {
                EXPECT_EQ((**asked)->result()["answers"], Value::array({want}));
            } else {
                EXPECT_EQ((*approval)->result()["type"], want) << "the command runs, or not, as chosen";
            }
            // Nothing else reached the box or the model.
            EXPECT_EQ(input->value(), "");
            std::vector<std::string> seen;
            for (auto* q : f.all<QueuedUserMessage>()) seen.push_back(q->content());
            EXPECT_EQ(seen, queued);
        }
    }
}

// An open approval or question menu in a small window shows what it asks
// and its options (the blank rows around the chat go first), or says plainly
// in the chat's place that the window is too small, by how many rows; never
// only a piece of its frame. Sizes from a table, both menus, opened at the
// size and resized to it; a window grown again shows the menu.
TEST(AgentAppPrompts, ASmallWindowShowsTheMenuOrSaysItIsTooSmall) {
    struct Size {
        int width, height;
        bool approval_fits, question_fits;
    };
    const Size sizes[] = {{40, 10, true, true},  {60, 10, true, true},  {120, 9, true, true},  {40, 12, true, true},
                          {40, 16, true, true},  {30, 10, true, true},  {40, 8, false, true},  {40, 6, false, false},
                          {80, 5, false, false}};
    for (const bool question : {false, true}) {
        for (const bool resized : {false, true}) {
            for (const auto& size : sizes) {
                SCOPED_TRACE(std::string(question ? "question " : "approval ") + (resized ? "resized to " : "opened at ") +
                             std::to_string(size.width) + "x" + std::to_string(size.height));
                AppFixture f;
                if (!resized) f.pilot.resize(size.width, size.height);
                if (question)
                    f.start(f.adapter().request_ask_user({Question{
                        "Which scope?", "multiple_choice", std::vector<Choice>{Choice{"sys"}, Choice{"all"}}, std::nullopt}}));
                else
                    f.start(f.adapter().request_approval({shell("rm -rf build")}, std::nullopt));
                if (resized) f.pilot.resize(size.width, size.height);
                for (int i = 0; i < 5; ++i) f.pilot.settle();
                const std::string screen = f.pilot.snapshot().text();
                const std::vector<std::string> wanted =
                    question ? std::vector<std::string>{"Which scope?", "sys", "all", "Other"}
                             : std::vector<std::string>{"Requires", "rm -rf build", "1. Approve", "2. Auto",
                                                        "3. Reject"};
                bool all = true;
                for (const auto& w : wanted) all = all && screen.find(w) != std::string::npos;
                const bool too_small = screen.find("Window too small for the") != std::string::npos;
                const bool fits = question ? size.question_fits : size.approval_fits;
                EXPECT_EQ(all, fits) << screen;
                EXPECT_EQ(too_small, !fits) << screen;
                if (!fits) {
                    EXPECT_TRUE(std::regex_search(screen, std::regex("\\(\\+[0-9]+ rows?\\)"))) << screen;
                    // Grown again, the menu shows.
                    f.pilot.resize(100, 30);
                    for (int i = 0; i < 5; ++i) f.pilot.settle();
                    const std::string grown = f.pilot.snapshot().text();
                    EXPECT_EQ(grown.find("Window too small"), std::string::npos) << grown;
                    EXPECT_NE(grown.find(wanted.back()), std::string::npos) << grown;
                }
            }
        }
    }
    // A question of 8 choices and two lines.
    std::vector<Choice> eight;
    for (int i = 1; i <= 8; ++i) eight.push_back(Choice{"node " + std::to_string(i)});
    const std::vector<Question> asked{
        Question{"Which node should I look at first?", "multiple_choice", eight, std::nullopt}};
    // Every height from 8 to 20 rows: once the menu shows at one height it
    // shows at every larger one, and the note's count is the rows the whole
    // menu needs beyond the chat's view, never rising with the height.
    bool shown_before = false;
    std::optional<int> last_count;
    int too_small = 0;
    for (int height = 8; height <= 20; ++height) {
        SCOPED_TRACE("8 choices at 40x" + std::to_string(height));
        AppFixture f;
        f.pilot.resize(40, height);
        f.pilot.settle();
        f.start(f.adapter().request_ask_user(asked));
        // The fitted frame: the menu in view, or the note in the chat's place,
        // once the fitting has run to its end.
        ASSERT_TRUE(f.pilot.run_until([&] {
            for (const auto& w : f.app->running_workers())
                if (w.group() == "prompt-fit") return false;
            return !f.all<AskUserMenu>().empty();
        })) << f.pilot.snapshot().text();
        const std::string screen = f.pilot.snapshot().text();
        const bool note = screen.find("Window too small") != std::string::npos;
        if (!note) {
            EXPECT_NE(screen.find("Which node"), std::string::npos) << screen;
            EXPECT_NE(screen.find("Other (type"), std::string::npos) << screen;
            shown_before = true;
            continue;
        }
        EXPECT_FALSE(shown_before) << "shown at a smaller height:\n" << screen;
        ++too_small;
        auto* menu = f.all<AskUserMenu>().at(0);
        auto* chat = f.app->find_as<termui::ScrollView>("chat");
        // Measured as the note was worked out: the chat shown in its place,
        // the menu laid out.
        f.app->find("prompt-too-small")->set_visible(false);
        chat->set_visible(true);
        f.pilot.settle();
        const int missing = menu->region().height - chat->viewport_height();
        ASSERT_GT(missing, 0) << "a note while the whole menu fits";
        const std::string count = "(+" + std::to_string(missing) + (missing == 1 ? " row)" : " rows)");
        EXPECT_NE(screen.find(count), std::string::npos) << count << "\n" << screen;
        if (last_count) {
            EXPECT_LE(missing, *last_count) << "the count rose with the height";
        }
        last_count = missing;
    }
    EXPECT_GT(too_small, 0) << "the smallest sizes are meant to be too small for the question";
    EXPECT_TRUE(shown_before) << "the largest sizes are meant to show it";
}

TEST(AgentAppQuestions, AnEarlierMenuStillShownAfterThirtySecondsIsCancelled) {
    AppFixture f;
    std::vector<Question> qs{Question{"Which node?", "text", std::nullopt, std::nullopt}};
    auto first = f.start(f.adapter().request_ask_user(qs));
    ASSERT_TRUE(first->has_value() && (*first)->has_value());
    auto menus = f.all<AskUserMenu>();
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_TRUE(menus[0]->id().rfind("ask-user-menu-", 0) == 0);
    std::string first_id = menus[0]->id();

    auto second = f.start(f.adapter().request_ask_user(qs));
    f.pilot.advance(29.5);
    EXPECT_FALSE(second->has_value()) << "the second waits for the first";
    f.pilot.advance(0.7);
    f.pilot.settle();
    ASSERT_TRUE(second->has_value());
    ASSERT_TRUE((**first)->done());
    EXPECT_EQ((**first)->result()["type"], "cancelled");
    menus = f.all<AskUserMenu>();
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_NE(menus[0]->id(), first_id);
    EXPECT_EQ(Access::pending_question(*f.app), menus[0]);
}

// ---- the window -----------------------------------------------------------------

TEST(AgentAppTranscript, TheFiftyFirstEntryPrunesTheOldestAndScrollingUpRebuildsIt) {
    AppFixture f;
    for (int i = 0; i < 60; ++i) f.note("entry " + std::to_string(i));
    EXPECT_EQ(f.messages().children().size(), 50u);
    EXPECT_EQ(f.store().total_count(), 60u);
    auto all = f.store().get_all_messages();
    EXPECT_EQ(f.ids().front(), all[10]->id);

    // At the top with the hydration held back, then the batch mounted.
    Access::hold_hydration(*f.app, true);
    f.scroll_to_top();
    int row_before = f.row_of("entry 10");
    ASSERT_GE(row_before, 0) << f.pilot.snapshot().text();
    EXPECT_EQ(f.messages().children().size(), 50u);
    Access::hydrate(*f.app);
    f.pilot.settle();
    // Hydration happened on that scroll: the ten above are back, in order,
    // and the entry that was at the top has not moved.
    ASSERT_EQ(f.messages().children().size(), 60u);
    std::vector<std::string> want;
    for (auto* r : all) want.push_back(r->id);
    EXPECT_EQ(f.ids(), want);
    EXPECT_EQ(f.row_of("entry 10"), row_before);
    EXPECT_FALSE(f.store().has_messages_above());
    f.scroll_to_top();
    EXPECT_TRUE(f.on_screen("entry 0"));
}

TEST(AgentAppTranscript, HydrationComesInBatchesOfFifteen) {
    AppFixture f;
    for (int i = 0; i < 90; ++i) f.note("entry " + std::to_string(i));
    f.scroll_to_top();
    f.pilot.settle();
    EXPECT_EQ(f.messages().children().size(), 65u);
    EXPECT_EQ(f.store().get_visible_range().first, 25u);
    f.scroll_to_top();
    f.pilot.settle();
    EXPECT_EQ(f.store().get_visible_range().first, 10u);
}

TEST(AgentAppTranscript, PruningStopsAtTheStreamingReply) {
    AppFixture f;
    for (int i = 0; i < 10; ++i) f.note("before " + std::to_string(i));
    f.mount(TW{.kind = TW::Kind::Assistant, .id = "asst-0000abcd", .text = ""});
    f.adapter().set_active_message(std::string("asst-0000abcd"));
    for (int i = 0; i < 60; ++i) f.note("after " + std::to_string(i));
    auto ids = f.ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), "asst-0000abcd") << "only entries older than the reply go";
    EXPECT_EQ(f.store().get_visible_range().first, 10u);
    f.adapter().sync_message_content("asst-0000abcd", "final text");
    f.adapter().set_active_message(std::nullopt);
    f.note("one more");
    EXPECT_NE(f.ids().front(), "asst-0000abcd");
    EXPECT_EQ(f.messages().children().size(), 50u);
    auto* record = f.store().get_message("asst-0000abcd");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->content, "final text");
    EXPECT_FALSE(record->is_streaming);
}

TEST(AgentAppTranscript, APrunedToolCallRebuiltLaterShowsHowItEnded) {
    AppFixture f;
    auto entry = std::dynamic_pointer_cast<ToolCallEntry>(
        f.mount(TW{.kind = TW::Kind::ToolCall, .tool_name = "execute", .args = Value{{"command", "uptime"}}}));
    ASSERT_TRUE(entry);
    entry->set_running();
    std::string id = f.all<ToolCallMessage>().at(0)->id();
    for (int i = 0; i < 55; ++i) f.note("entry " + std::to_string(i));
    EXPECT_TRUE(f.all<ToolCallMessage>().empty());
    entry->set_success("load average: 0.42");
    EXPECT_EQ(f.store().get_message(id)->tool_status, transcript::ToolStatus::Success);

    f.scroll_to_top();
    f.pilot.settle();
    auto tools = f.all<ToolCallMessage>();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0]->id(), id);
    EXPECT_EQ(tools[0]->status(), "success");
    EXPECT_EQ(tools[0]->output(), "load average: 0.42");
    // A fold of the rebuilt entry reaches its record too.
    tools[0]->toggle_output();
    EXPECT_EQ(f.store().get_message(id)->tool_expanded, tools[0]->expanded());
}

TEST(AgentAppTranscript, QueuedPromptStaysLastWithTheSpinnerRightAboveIt) {
    AppFixture f;
    f.note("first");
    Access::set_busy(*f.app, true);
    f.pilot.type("queued prompt\n");
    f.pilot.release_threads();
    f.pilot.settle();
    ASSERT_EQ(f.all<QueuedUserMessage>().size(), 1u);
    f.run(f.adapter().set_spinner(SpinnerStatus::Thinking));
    f.note("during the turn");
    f.mount(TW{.kind = TW::Kind::Assistant, .id = "asst-00000001", .text = "reply"});
    const auto& kids = f.messages().children();
    ASSERT_EQ(kids.size(), 5u);
    EXPECT_NE(dynamic_cast<QueuedUserMessage*>(kids[4].get()), nullptr);
    EXPECT_NE(dynamic_cast<LoadingWidget*>(kids[3].get()), nullptr);
    EXPECT_EQ(kids[2]->id(), "asst-00000001");
    EXPECT_EQ(f.store().total_count(), 3u) << "placeholder and spinner have no records";
    Access::set_busy(*f.app, false);
}

TEST(AgentAppTranscript, TheApproximateMarkStaysUntilAFreshCount) {
    AppFixture f;
    f.adapter().on_tokens_update(1200, true);
    f.adapter().on_tokens_hide();
    f.adapter().on_tokens_show(false);
    f.pilot.settle();
    EXPECT_TRUE(f.on_screen("1.2K+ tokens")) << f.pilot.snapshot().text();
    f.adapter().on_tokens_update(1500, false);
    f.adapter().on_tokens_show(false);
    f.pilot.settle();
    EXPECT_TRUE(f.on_screen("1.5K tokens")) << f.pilot.snapshot().text();
    EXPECT_FALSE(f.on_screen("K+ tokens"));
}

TEST(AgentAppTranscript, ClearEmptiesStoreAndEntriesButKeepsTheQueue) {
    AppFixture f;
    for (int i = 0; i < 55; ++i) f.note("entry " + std::to_string(i));
    Access::set_busy(*f.app, true);
    f.pilot.type("waiting\n");
    f.pilot.release_threads();
    f.pilot.settle();
    f.app->clear_messages();
    f.pilot.settle();
    EXPECT_EQ(f.store().total_count(), 0u);
    ASSERT_EQ(f.messages().children().size(), 1u);
    EXPECT_NE(dynamic_cast<QueuedUserMessage*>(f.messages().children()[0].get()), nullptr);
    EXPECT_EQ(f.app->pending_count(), 1u);
    f.note("after clear");
    EXPECT_EQ(f.store().total_count(), 1u);
    EXPECT_NE(dynamic_cast<QueuedUserMessage*>(f.messages().children().back().get()), nullptr);
    Access::set_busy(*f.app, false);
}

// ---- history ------------------------------------------------------------------------

MessagePtr human(Value content, Value extra = Value::object()) {
    Message m;
    m.type = agent::MessageType::Human;
    m.content = std::move(content);
    m.additional_kwargs = std::move(extra);
    return std::make_shared<const Message>(std::move(m));
}
MessagePtr ai(Value content, std::vector<ToolCall> calls = {}) {
    Message m;
    m.type = agent::MessageType::Ai;
    m.content = std::move(content);
    m.tool_calls = std::move(calls);
    return std::make_shared<const Message>(std::move(m));
}
MessagePtr tool_result(std::string call_id, std::string text, std::string status = "success") {
    Message m;
    m.type = agent::MessageType::Tool;
    m.content = std::move(text);
    m.tool_call_id = std::move(call_id);
    m.status = std::move(status);
    return std::make_shared<const Message>(std::move(m));
}

TEST(AgentAppHistory, StoredMessagesBecomeTheRecordsShown) {
    using transcript::MessageType;
    using transcript::ToolStatus;
    ToolCall ok{"call-1", "execute", Value{{"command", "ls"}}};
    ToolCall failed{"call-2", "read_file", Value{{"file_path", "/x"}}};
    ToolCall interrupted{"call-3", "write_file", Value::object()};
    ToolCall no_id{"", "", Value()};
    Value with_image = Value::array({Value{{"type", "text"}, {"text", "what is this?"}},
                                     Value{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}}});
    Value skill{{"__skill", {{"name", "triage"}, {"description", "Triage a node"}, {"source", "user"}}}};
    auto records = convert_messages_to_data({
        human(with_image),
        ai(Value::array({Value{{"type", "text"}, {"text", "  Looking.  "}}, Value("\n")}), {ok, failed}),
        tool_result("call-1", "a b c"),
        tool_result("call-2", "no such file", "error"),
        tool_result("call-9", "stray"),
        human("[SYSTEM] The previous turn was interrupted."),
        human("---\nname: triage\n---\nbody", skill),
        ai("", {interrupted, no_id}),
        ai("", {ToolCall{"call-4", "execute", Value{{"command", "sleep 9"}}}}),
        tool_result("call-4", vxdiag::agent::CANCELLED_TOOL_CALL_TEXT, "error"),
    });
    ASSERT_EQ(records.size(), 8u);
    EXPECT_EQ(records[0].type, MessageType::User);
    EXPECT_EQ(records[0].content, "what is this?");
    EXPECT_EQ(records[1].type, MessageType::Assistant);
    EXPECT_EQ(records[1].content, "Looking.");
    EXPECT_EQ(records[2].tool_status, ToolStatus::Success);
    EXPECT_EQ(records[2].tool_output, "a b c");
    EXPECT_EQ(records[3].tool_status, ToolStatus::Error);
    EXPECT_EQ(records[3].tool_output, "no such file");
    EXPECT_EQ(records[4].type, MessageType::Skill);
    EXPECT_EQ(records[4].content, "");
    EXPECT_EQ(records[4].skill_name, "triage");
    EXPECT_EQ(records[4].skill_description, "Triage a node");
    EXPECT_EQ(records[4].skill_args, "");
    EXPECT_EQ(records[4].skill_body, "---\nname: triage\n---\nbody");
    // Stopped with their turn, not refused by the user: cancelled, as the
    // model is told; a call without an id stays refused.
    EXPECT_EQ(records[5].tool_status, ToolStatus::Cancelled) << "a call that never got a result";
    EXPECT_EQ(records[7].tool_status, ToolStatus::Cancelled) << "the answer written for a stopped call";
    EXPECT_EQ(records[6].tool_name, "unknown");
    EXPECT_EQ(records[6].tool_status, ToolStatus::Rejected);
    EXPECT_TRUE(records[6].tool_args->is_object());
}

ThreadHistoryPayload long_thread(int entries, int64_t tokens) {
    std::vector<MessagePtr> messages;
    for (int i = 0; i < entries; ++i)
        messages.push_back(i % 2 ? ai("answer " + std::to_string(i)) : human("question " + std::to_string(i)));
    return ThreadHistoryPayload{convert_messages_to_data(messages), tokens};
}

TEST(AgentAppHistory, AResumedThreadMountsItsLastFiftyAndScrollsBackToTheFirst) {
    AppFixture f;
    Access::status_bar(*f.app)->set_tokens(777);
    f.app->run_worker(f.app->load_thread_history(std::string("t-120"), long_thread(120, 0)), "test");
    f.pilot.settle();
    f.pilot.advance(0.1);
    f.pilot.settle();
    EXPECT_EQ(f.messages().children().size(), 50u);
    auto notes = f.all<AppMessage>();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]->plain_text(), "Resumed thread: t-120");
    EXPECT_EQ(f.messages().children().back().get(), notes[0]);
    EXPECT_EQ(f.store().total_count(), 121u);
    EXPECT_EQ(f.store().get_visible_range().first, 71u);
    EXPECT_TRUE(f.on_screen("answer 119"));
    auto assistants = f.all<AssistantMessage>();
    ASSERT_FALSE(assistants.empty());
    EXPECT_EQ(assistants.back()->content(), "answer 119");
    EXPECT_EQ(Access::status_bar(*f.app)->tokens.get(), 777) << "a stored count of 0 keeps the shown one";

    for (int i = 0; i < 12 && !f.on_screen("question 0"); ++i) f.scroll_to_top();
    EXPECT_TRUE(f.on_screen("question 0"));
    EXPECT_FALSE(f.store().has_messages_above());
}

TEST(AgentAppHistory, AStoredCountIsShown) {
    AppFixture f;
    f.app->run_worker(f.app->load_thread_history(std::string("t-4"), long_thread(4, 5000)), "test");
    f.pilot.settle();
    EXPECT_EQ(Access::status_bar(*f.app)->tokens.get(), 5000);

}

// A graph whose state cannot be read.
struct BrokenRunner : AgentRunner {
    RunStream stream(StreamInput, RunConfig, Value) const override { throw std::runtime_error("no runs here"); }
    StateSnapshot get_state(const std::string&) const override { throw std::runtime_error("database is locked"); }
    void update_state(const std::string&, const StateUpdate&, std::optional<Value>) const override {}
};

TEST(AgentAppHistory, AHistoryThatCannotBeReadLeavesTheTranscriptAndSaysWhy) {
    BrokenRunner broken;
    ZorvaneAppOptions o;
    o.agent = &broken;
    AppFixture f(std::move(o));
    // The start-up load of the thread failed already.
    f.note("already here");
    f.app->run_worker(f.app->load_thread_history(std::string("t-x")), "test");
    f.pilot.settle();
    f.pilot.release_threads();
    f.pilot.settle();
    std::vector<std::string> texts;
    for (auto* n : f.all<AppMessage>()) texts.push_back(n->plain_text());
    EXPECT_EQ(texts, (std::vector<std::string>{"Could not load history: database is locked", "already here",
                                               "Could not load history: database is locked"}));
}

}  // namespace agent_app_transcript_test
