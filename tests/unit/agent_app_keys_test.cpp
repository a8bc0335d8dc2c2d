// The chat application's keys and screens headless, on the fake clock: the
// Ctrl+C, Esc and Ctrl+D chains, the auto-approve and tool-output toggles,
// paste and the external editor; the "/model" arguments (the --model-params
// flag included), the default model, the theme picker and the thread switch
// over a scripted agent.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/termui/scroll_view.hpp"
#include "common/termui/text_area.hpp"
#include "env_guard.hpp"
#include "common/termui/checkbox.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "handler/agent/tui/model_params_flag.hpp"
#include "handler/agent/tui/widgets/approval_menu.hpp"
#include "handler/agent/tui/widgets/chat_input.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/model_selector.hpp"
#include "handler/agent/tui/widgets/prompt_keys.hpp"
#include "handler/agent/tui/widgets/selection_screens.hpp"
#include "handler/agent/tui/widgets/skill_message.hpp"
#include "handler/agent/tui/widgets/status_bar.hpp"
#include "handler/agent/tui/widgets/tool_call_message.hpp"
#include "termui/pilot.hpp"

namespace agent_app_keys_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::EnvGuard;
namespace fs = std::filesystem;

// ---- --model-params --------------------------------------------------------

TEST(ModelParamsFlag, ValuesRemainderAndErrors) {
    struct Case {
        std::string text;
        std::string remaining;
        std::optional<Value> params;
        std::string error;  // when not empty, the whole message
    };
    const std::string expected = ". Expected format: --model-params '{\"key\": \"value\"}'";
    const std::vector<Case> cases = {
        {"gpt-x", "gpt-x", std::nullopt, ""},
        {"gpt-x --model-params '{\"temperature\": 0.2}'", "gpt-x", Value{{"temperature", 0.2}}, ""},
        {"--model-params \"{\\\"a\\\": 1}\" gpt-x", "gpt-x", Value{{"a", 1}}, ""},
        {"a --model-params {\"n\":{\"m\":2}} b  ", "a b", Value{{"n", {{"m", 2}}}}, ""},
        {"--model-params {} --default", "--default", Value::object(), ""},
        {"x --model-params {\"a\":1}tail", "x tail", Value{{"a", 1}}, ""},
        {"x --model-params   ", "", std::nullopt, "--model-params requires a JSON object value"},
        {"x --model-params '{\"a\": 1}", "", std::nullopt, "Unclosed ' in --model-params value"},
        {"x --model-params \"{\\\"a\\\": 1}\\\"", "", std::nullopt, "Unclosed \" in --model-params value"},
        {"x --model-params {\"a\": {\"b\": 1}", "", std::nullopt, "Unbalanced braces in --model-params value"},
        // Braces inside strings count: an unquoted value with one is cut short.
        {"x --model-params {\"a\":\"}\"}", "", std::nullopt,
         "Invalid JSON in --model-params: '{\"a\":\"}'" + expected},
        {"x --model-params word", "", std::nullopt, "Invalid JSON in --model-params: 'word'" + expected},
        {"x --model-params \"it's\"", "", std::nullopt, "Invalid JSON in --model-params: \"it's\"" + expected},
        {"x --model-params [1,2]", "", std::nullopt, "--model-params must be a JSON object, got list"},
        {"x --model-params '\"s\"'", "", std::nullopt, "--model-params must be a JSON object, got str"},
        {"x --model-params 3", "", std::nullopt, "--model-params must be a JSON object, got int"},
        {"x --model-params 2.5", "", std::nullopt, "--model-params must be a JSON object, got float"},
        {"x --model-params true", "", std::nullopt, "--model-params must be a JSON object, got bool"},
        {"x --model-params null", "", std::nullopt, "--model-params must be a JSON object, got NoneType"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.error.empty()) {
            try {
                extract_model_params_flag(c.text);
                ADD_FAILURE() << "no error";
            } catch (const ModelParamsError& e) {
                EXPECT_EQ(e.what(), c.error);
            }
            continue;
        }
        ModelParamsFlag f = extract_model_params_flag(c.text);
        EXPECT_EQ(f.remaining, c.remaining);
        EXPECT_EQ(f.params, c.params);
    }
}

// ---- the application headless ------------------------------------------------

struct TempHome {
    std::string dir;
    EnvGuard env{{"HOME", "VISUAL", "EDITOR", "ZV_CLI_RECENT_THREADS"}};
    TempHome() {
        char tmpl[] = "/tmp/vx_app_keys_XXXXXX";
        dir = mkdtemp(tmpl);
        EnvGuard::set("HOME", dir);
        EnvGuard::set("VISUAL", std::nullopt);
        EnvGuard::set("EDITOR", std::nullopt);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Value stored(const char* type, std::string content) { return Value{{"type", type}, {"content", std::move(content)}}; }

// Threads by id; "broken" cannot be read. A turn runs until it is cancelled
// or `finish` is set; with `ask_approval`, a turn's first run stops for the
// approval of a file write and the resumed run goes on.
class ScriptedAgent : public AgentRunner {
public:
    std::shared_ptr<std::atomic<bool>> finish = std::make_shared<std::atomic<bool>>(false);
    // A turn slow to stop: it runs on after its cancellation until `finish`.
    std::shared_ptr<std::atomic<bool>> slow_stop = std::make_shared<std::atomic<bool>>(false);
    bool ask_approval = false;
    // How many runs in a row, the first and its resumptions, stop for one.
    int approvals = 1;
    mutable int asked = 0;
    mutable std::mutex mutex;
    mutable std::vector<Value> resumes;
    RunStream stream(StreamInput input, RunConfig, Value) const override {
        auto channel = std::make_shared<RunStream::Channel>();
        if (input.resume) {
            std::lock_guard<std::mutex> lock(mutex);
            resumes.push_back(*input.resume);
        }
        if (ask_approval && (!input.resume || asked < approvals)) {
            ++asked;
            StreamEvent e;
            e.mode = "updates";
            Value request{{"action_requests", {{{"name", "write_file"}, {"args", {{"file_path", "notes.txt"}, {"content", "x"}}}}}},
                          {"review_configs", {{{"action_name", "write_file"}, {"allowed_decisions", {"approve", "reject"}}}}}};
            e.data = Value{{"__interrupt__", {{{"id", "int-" + std::to_string(asked)}, {"value", request}}}}};
            channel->push(std::move(e));
            channel->close(nullptr);
            return RunStream(channel, std::thread([] {}));
        }
        std::thread run([channel, finish = finish, slow_stop = slow_stop] {
            while ((*slow_stop || !channel->stop.stop_requested()) && !*finish)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            channel->close(nullptr);
        });
        return RunStream(channel, std::move(run));
    }
    StateSnapshot get_state(const std::string& thread_id) const override {
        if (thread_id == "broken") throw std::runtime_error("checkpoint cannot be decoded");
        StateSnapshot s;
        s.exists = true;
        s.values = AgentState::from_json(
            Value{{"messages", {stored("human", "question of " + thread_id), stored("ai", "answer of " + thread_id)}}});
        return s;
    }
    void update_state(const std::string&, const StateUpdate&, std::optional<Value>) const override {}
};

struct Chat {
    TempHome home;
    ScriptedAgent agent;
    Pilot pilot{120, 40};
    std::unique_ptr<ZorvaneApp> app;

    explicit Chat(bool with_agent = false) {
        ZorvaneAppOptions o;
        o.toolkit = pilot.options();
        o.cwd = home.dir;
        o.thread_id = "t1";
        if (with_agent) o.agent = &agent;
        app = std::make_unique<ZorvaneApp>(std::move(o));
        pilot.attach(*app);
        EXPECT_TRUE(until([&] { return app->session_state() != nullptr; }));
    }
    bool until(const std::function<bool()>& done) {
        // Short sleeps of the application (a scroll after a load) need the
        // fake clock to move.
        return pilot.run_until([&] {
            pilot.release_threads();
            if (done()) return true;
            pilot.advance(0.05);
            return done();
        });
    }
    void run(termui::Task<void> task) {
        auto worker = app->run_worker(std::move(task), "test");
        EXPECT_TRUE(until([&] { return worker.is_finished(); }));
        pilot.settle();
    }
    ChatInput* input() const { return app->find_as<ChatInput>("input-area"); }
    StatusBar* status() const { return app->find_as<StatusBar>("status-bar"); }
    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (auto* w : app->walk_widgets())
            if (auto* t = dynamic_cast<termui::Toast*>(w)) out.push_back(t->text());
        return out;
    }
    bool toast(const std::string& text) const {
        auto t = toasts();
        return std::find(t.begin(), t.end(), text) != t.end();
    }
    // The transcript's entries as text.
    std::vector<std::string> transcript() const {
        std::vector<std::string> out;
        if (auto* messages = app->find("messages"))
            for (const auto& child : messages->children())
                if (auto* u = dynamic_cast<UserMessage*>(child.get())) out.push_back(u->content());
                else if (auto* s = dynamic_cast<termui::Static*>(child.get())) out.push_back(s->text());
        return out;
    }
    std::string config() const {
        std::ifstream in(home.dir + "/.vxdiag/config/agent.yml");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool says(const std::string& text) const {
        for (const auto& t : transcript())
            if (t.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST(AppKeys, CtrlCArmsTheQuitForThreeSecondsOnTheAppClock) {
    {
        Chat c;
        c.pilot.press("ctrl+c");
        EXPECT_TRUE(c.app->quit_pending());
        EXPECT_TRUE(c.toast("Press Ctrl+C again to quit"));
        c.pilot.press("ctrl+c");
        EXPECT_TRUE(c.app->exiting());
    }
    {
        Chat c;
        c.pilot.press("ctrl+c");
        c.pilot.advance(4);
        EXPECT_FALSE(c.app->quit_pending());
        c.pilot.press("ctrl+c");
        EXPECT_FALSE(c.app->exiting());
        EXPECT_TRUE(c.app->quit_pending());
        EXPECT_TRUE(c.toast("Press Ctrl+C again to quit"));
    }
    {
        // Esc never quits, not even armed.
        Chat c;
        c.pilot.press({"ctrl+c", "escape", "escape"});
        EXPECT_FALSE(c.app->exiting());
    }
}

TEST(AppKeys, EscRecallsTheQueueThenCancelsTheTurnAndCtrlCCancelsToo) {
    Chat c(true);
    ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
    c.pilot.type("first\n");
    ASSERT_TRUE(c.until([&] { return c.app->agent_running(); }));
    c.pilot.type("queued one\n");
    ASSERT_TRUE(c.until([&] { return c.app->pending_count() == 1; }));
    c.pilot.press("escape");
    EXPECT_EQ(c.input()->value(), "queued one");
    EXPECT_EQ(c.app->pending_count(), 0u);
    EXPECT_TRUE(c.app->agent_running());
    c.pilot.press("escape");
    EXPECT_TRUE(c.until([&] { return !c.app->agent_running(); }));
    EXPECT_EQ(c.input()->value(), "queued one");
    EXPECT_FALSE(c.app->quit_pending());

    c.input()->set_value("");
    c.pilot.type("second\n");
    ASSERT_TRUE(c.until([&] { return c.app->agent_running(); }));
    c.pilot.type("kept text");
    // With text selected, Ctrl+C only copies; the turn goes on.
    c.input()->input_widget()->select({0, 0}, {0, 4});
    c.pilot.press("ctrl+c");
    EXPECT_TRUE(c.toast("Copied to clipboard"));
    EXPECT_TRUE(c.app->agent_running());
    c.input()->input_widget()->select({0, 9}, {0, 9});
    c.pilot.press("ctrl+c");
    EXPECT_TRUE(c.until([&] { return !c.app->agent_running(); }));
    EXPECT_FALSE(c.app->quit_pending());
    EXPECT_FALSE(c.app->exiting());
    EXPECT_EQ(c.input()->value(), "kept text");
}

// A turn that is slow to end once cancelled (its command waits out a grace):
// Ctrl+C does not cancel it again but arms the quit, and the second Ctrl+C
// quits; the quit waits only for the turn to be saved.
TEST(AppKeys, ASecondCtrlCQuitsWhileACancelledTurnIsStillEnding) {
    Chat c(true);
    ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
    *c.agent.slow_stop = true;
    c.pilot.type("first\n");
    ASSERT_TRUE(c.until([&] { return c.app->agent_running(); }));
    c.pilot.press("escape");
    ASSERT_TRUE(c.app->agent_running());
    c.pilot.press("ctrl+c");
    EXPECT_TRUE(c.app->quit_pending());
    EXPECT_TRUE(c.toast("Press Ctrl+C again to quit"));
    c.pilot.press("ctrl+c");
    *c.agent.finish = true;
    EXPECT_TRUE(c.until([&] { return c.app->exiting(); }));
}

// Notifications are drawn above the input box, never over what is typed:
// a tall one beside a line typed across the whole width leaves the input's
// row whole, and every row of it lies above the box.
TEST(AppKeys, ToastsStayAboveTheInputRow) {
    Chat c;
    const std::string typed = "typed " + std::string(100, 'x') + " end";
    c.pilot.type(typed);
    c.app->notify_plain("first line of the toast\nsecond line\nthird line\nfourth line", termui::Severity::Warning, 30);
    c.pilot.settle();
    const auto shot = c.pilot.snapshot();
    int input_row = -1, toast_bottom = -1;
    for (int y = 0; y < 40; ++y) {
        const std::string row = shot.row(y);
        if (row.find("typed xxx") != std::string::npos) input_row = y;
        if (row.find("line of the toast") != std::string::npos || row.find("fourth line") != std::string::npos)
            toast_bottom = y;
    }
    ASSERT_GE(input_row, 0) << shot.text();
    ASSERT_GE(toast_bottom, 0) << "the toast is not shown:\n" << shot.text();
    EXPECT_NE(shot.row(input_row).find(typed.substr(0, 90)), std::string::npos) << shot.text();
    // Above the box's top border too.
    EXPECT_LT(toast_bottom, input_row - 1) << shot.text();
}

TEST(AppKeys, ApprovalKeysAndRejection) {
    // Letters typed into the focused input stay text; Ctrl+C rejects the shown
    // menu, and the turn ends as a rejection ends it, not cancelled.
    {
        Chat c(true);
        c.agent.ask_approval = true;
        ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
        c.pilot.type("write it\n");
        ASSERT_TRUE(c.until([&] { return c.pilot.snapshot().text().find("3. Reject (n)") != std::string::npos; }));
        // A paste while the menu has the focus lands in the input whole and
        // answers nothing.
        c.pilot.advance(MENU_REACTION_SECONDS);
        c.pilot.paste("yes\nall");
        EXPECT_TRUE(c.until([&] { return c.input()->value() == "yes\nall"; })) << c.input()->value();
        c.pilot.advance(LASTING_KEY_SECONDS);
        c.pilot.settle();
        {
            std::lock_guard<std::mutex> lock(c.agent.mutex);
            EXPECT_TRUE(c.agent.resumes.empty());
        }
        EXPECT_NE(c.pilot.snapshot().text().find("3. Reject (n)"), std::string::npos);
        c.input()->focus_input();
        c.pilot.type("y");
        EXPECT_EQ(c.input()->value(), "yes\nally");
        EXPECT_FALSE(c.says(TURN_REJECTED_TEXT));
        c.pilot.press("ctrl+c");
        EXPECT_TRUE(c.until([&] { return c.says(TURN_REJECTED_TEXT); }));
        EXPECT_TRUE(c.until([&] { return !c.app->agent_running(); }));
        EXPECT_FALSE(c.says(TURN_INTERRUPTED_TEXT));
        EXPECT_FALSE(c.app->quit_pending());
        EXPECT_EQ(c.input()->value(), "yes\nally");
    }
    // Behind the typing placeholder, Esc rejects and no menu follows.
    {
        Chat c(true);
        c.agent.ask_approval = true;
        ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
        c.pilot.type("write it\n");
        c.pilot.type("still typing");
        ASSERT_TRUE(c.pilot.run_until([&] {
            c.pilot.release_threads();
            return c.says("Waiting for typing to finish...");
        }));
        c.pilot.press("escape");
        EXPECT_TRUE(c.until([&] { return c.says(TURN_REJECTED_TEXT); }));
        c.pilot.advance(5);
        c.pilot.settle();
        EXPECT_FALSE(c.says("Waiting for typing to finish..."));
        EXPECT_EQ(c.pilot.snapshot().text().find("3. Reject (n)"), std::string::npos);
        EXPECT_FALSE(c.says(TURN_INTERRUPTED_TEXT));
        EXPECT_EQ(c.input()->value(), "still typing");
    }
}

// The prompt that started the turn is no typing for the chat during it: the
// approval the turn asks for takes Enter as soon as it can have been read.
// (The keys' Typing notices reach the application after the submission they
// came before.)
TEST(AppKeys, ThePromptThatStartedTheTurnLeavesTheMenusEnterFree) {
    Chat c(true);
    c.agent.ask_approval = true;
    ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
    c.pilot.type("write it");
    c.pilot.advance(0.1);
    c.pilot.press("enter");
    ASSERT_TRUE(c.until([&] { return c.pilot.snapshot().text().find("3. Reject (n)") != std::string::npos; }));
    c.pilot.advance(MENU_REACTION_SECONDS);
    c.pilot.press("enter");
    ASSERT_TRUE(c.until([&] {
        std::lock_guard<std::mutex> lock(c.agent.mutex);
        return !c.agent.resumes.empty();
    }));
    std::lock_guard<std::mutex> lock(c.agent.mutex);
    EXPECT_NE(c.agent.resumes[0].dump().find("approve"), std::string::npos) << c.agent.resumes[0].dump();
}

// A menu key pressed again just after the menu took the first (a second `y`
// pressed as the menu closed, or `y` then Enter aimed at it) is dropped, not
// left in the input box for the next prompt; a word that starts with it, a
// key that is none of the menu's, and the same key once a second has passed
// are typed as usual. Times are from the menu's close, or, for a double tap
// (`first_gap`), from the first `y` at the open menu: one press, answered
// once, nothing left in the box.
TEST(AppKeys, AKeyRepeatedAtAMenuThatJustClosedIsDropped) {
    struct Row {
        const char* name;
        double at;
        std::vector<std::string> keys;
        std::string input;
        double gap = 0.1;                     // between the keys
        std::optional<double> first_gap = {};  // the keys this long after the first y
    };
    const Row rows[] = {
        {"y again", 0.3, {"y"}, ""},
        {"y again at once", 0.0, {"y"}, ""},
        {"y again, then Enter", 0.3, {"y", "enter"}, ""},
        {"n again", 0.9, {"n"}, ""},
        {"a, the lasting key", 0.2, {"a"}, ""},
        {"a word that starts with y", 0.3, {"y", "e", "s"}, "yes"},
        {"y, then Backspace", 0.3, {"y", "backspace"}, ""},
        {"a key that is none of the menu's", 0.3, {"x"}, "x"},
        {"y a second later", 1.05, {"y"}, "y"},
        {"two words later", 1.05, {"y", "e", "s"}, "yes"},
        {"a word typed slowly", 0.3, {"y", "e", "s"}, "yes", 0.3},
        {"a lone y, a word after a pause", 0.3, {"y", "n", "o"}, "no", 0.6},
        {"y y 0.2 s apart at the menu", 0, {"y"}, "", 0.1, 0.2},
        {"y y 0.35 s apart at the menu", 0, {"y"}, "", 0.1, 0.35},
        {"y y 0.2 s apart, then Enter", 0, {"y", "enter"}, "", 0.1, 0.2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chat c(true);
        c.agent.ask_approval = true;
        ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
        c.pilot.type("write it\n");
        ASSERT_TRUE(c.until([&] { return c.pilot.snapshot().text().find("3. Reject (n)") != std::string::npos; }));
        c.pilot.advance(MENU_REACTION_SECONDS + 0.05);
        c.pilot.type("y");
        if (row.first_gap) {
            c.pilot.advance(*row.first_gap);
        } else {
            c.pilot.advance(LONE_KEY_SECONDS);
            c.pilot.settle();
            ASSERT_EQ(c.pilot.snapshot().text().find("3. Reject (n)"), std::string::npos) << "the lone y did not answer";
            c.pilot.advance(row.at);
        }
        for (size_t i = 0; i < row.keys.size(); ++i) {
            if (i) c.pilot.advance(row.gap);
            if (row.keys[i].size() == 1) c.pilot.type(row.keys[i]);
            else c.pilot.press(row.keys[i]);
            c.pilot.settle();
        }
        c.pilot.advance(LASTING_KEY_SECONDS + 0.1);
        for (int i = 0; i < 3; ++i) {  // a submission's hooks run on a thread
            c.pilot.release_threads();
            c.pilot.settle();
        }
        EXPECT_EQ(c.input()->value(), row.input);
        const auto entries = c.transcript();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "y"), 0) << "a repeated y was sent as a prompt";
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "yy"), 0) << "a double tap was sent as a prompt";
        EXPECT_EQ(c.app->pending_count(), 0u) << "a repeated y was queued as a prompt";
        std::lock_guard<std::mutex> lock(c.agent.mutex);
        ASSERT_EQ(c.agent.resumes.size(), 1u);
        EXPECT_NE(c.agent.resumes[0].dump().find("approve"), std::string::npos) << c.agent.resumes[0].dump();
    }
}

// Two approvals in a row: a lone y answers the first, the second menu is
// drawn just after. Once the second menu takes keys (its reaction time is
// over, its help line says so), a lone n is its own and rejects it, also
// within a second of the first menu's close; a stray y pressed as the first
// closed, while the second is still in its reaction time, answers nothing.
// Times are from the second menu's first frame.
TEST(AppKeys, AKeyAimedAtTheNextMenuIsItsOwn) {
    struct Row {
        const char* name;
        double stray_y_after_close;  // negative: none
        double n_at;
    };
    const Row rows[] = {
        {"a lone n at 0.85", -1, 0.85},
        {"a lone n at 0.95", -1, 0.95},
        {"a stray y as the first closed, then n", 0.2, 1.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Chat c(true);
        c.agent.ask_approval = true;
        c.agent.approvals = 2;
        ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
        c.pilot.type("write it\n");
        const auto menus = [&] {
            std::vector<ApprovalMenu*> out;
            for (auto* w : c.app->walk_widgets())
                if (auto* m = dynamic_cast<ApprovalMenu*>(w)) out.push_back(m);
            return out;
        };
        ASSERT_TRUE(c.until([&] { return menus().size() == 1; }));
        const std::string first = menus()[0]->id();
        c.pilot.advance(MENU_REACTION_SECONDS + 0.05);
        c.pilot.type("y");
        c.pilot.advance(LONE_KEY_SECONDS);
        const auto closed = c.pilot.clock().now();
        ASSERT_TRUE(c.until([&] {
            auto now = menus();
            return now.size() == 1 && now[0]->id() != first;
        }));
        const auto shown = c.pilot.clock().now();
        const auto since = [&](termui::TimePoint from) {
            return std::chrono::duration<double>(c.pilot.clock().now() - from).count();
        };
        ASSERT_LT(since(closed), 0.2) << "the second menu came at once";
        if (row.stray_y_after_close >= 0) {
            c.pilot.advance(row.stray_y_after_close - since(closed));
            c.pilot.type("y");
            c.pilot.advance(LONE_KEY_SECONDS);
            c.pilot.settle();
            ASSERT_EQ(menus().size(), 1u) << "the stray y answered the second menu";
        }
        c.pilot.advance(row.n_at - since(shown));
        c.pilot.settle();
        EXPECT_NE(c.pilot.snapshot().text().find(ENTER_SELECT_HELP), std::string::npos) << c.pilot.snapshot().text();
        c.pilot.type("n");
        c.pilot.advance(LONE_KEY_SECONDS);
        // The rejection ends the turn.
        ASSERT_TRUE(c.until([&] { return c.says(TURN_REJECTED_TEXT); })) << c.pilot.snapshot().text();
        EXPECT_TRUE(menus().empty());
        EXPECT_EQ(c.input()->value(), "");
        std::lock_guard<std::mutex> lock(c.agent.mutex);
        ASSERT_EQ(c.agent.resumes.size(), 1u);
        EXPECT_NE(c.agent.resumes[0].dump().find("approve"), std::string::npos) << c.agent.resumes[0].dump();
    }
}

TEST(AppKeys, CtrlCWithASelectionOnlyCopies) {
    Chat c;
    c.pilot.type("select me");
    auto* area = c.input()->input_widget();
    area->select({0, 0}, {0, 6});
    c.pilot.terminal().clear_output();
    c.pilot.press("ctrl+c");
    EXPECT_FALSE(c.app->quit_pending());
    EXPECT_TRUE(c.toast("Copied to clipboard"));
    // The terminal's clipboard sequence carries base64("select").
    EXPECT_NE(c.pilot.terminal().output().find("\x1b]52;c;c2VsZWN0"), std::string::npos);
    EXPECT_EQ(c.input()->value(), "select me");
}

TEST(AppKeys, EscLeavesModesAndClosesScreensOnly) {
    Chat c;
    c.pilot.type("!");
    EXPECT_EQ(c.input()->mode(), "shell");
    c.pilot.press("escape");
    EXPECT_EQ(c.input()->mode(), "normal");

    c.run(c.app->open_mcp_viewer());
    ASSERT_TRUE(c.app->active_screen().is_modal());
    c.pilot.press("escape");
    c.pilot.settle();
    EXPECT_FALSE(c.app->active_screen().is_modal());
    EXPECT_FALSE(c.app->quit_pending());
    EXPECT_FALSE(c.app->exiting());
    EXPECT_TRUE(c.input()->input_widget()->has_focus());
}

TEST(AppKeys, CtrlDExitsAtOnce) {
    Chat c;
    c.pilot.press("ctrl+d");
    EXPECT_TRUE(c.app->exiting());
}

TEST(AppKeys, CtrlDAndShiftTabOnTheThreadBrowser) {
    Chat c;
    // The delete confirmation: the first Ctrl+D only arms the quit.
    c.app->push_screen(std::make_unique<DeleteThreadConfirmScreen>("t9"), [](std::optional<bool>) {});
    c.pilot.settle();
    c.pilot.press("ctrl+d");
    EXPECT_FALSE(c.app->exiting());
    EXPECT_TRUE(c.toast("Press Ctrl+D again to quit"));
    c.pilot.press("ctrl+d");
    EXPECT_TRUE(c.app->exiting());

    // The browser: Shift+Tab moves between its filters, never the auto-approve;
    // Ctrl+D with no rows quits.
    Chat b;
    b.run(b.app->open_thread_selector());
    ASSERT_TRUE(b.until([&] {
        auto* screen = dynamic_cast<ThreadSelectorScreen*>(&b.app->active_screen());
        return screen && screen->row_area_message().has_value();
    }));
    termui::Widget* before = b.app->focused();
    b.pilot.press("shift+tab");
    EXPECT_FALSE(b.app->auto_approve());
    EXPECT_NE(b.app->focused(), before);
    b.pilot.press("ctrl+d");
    EXPECT_TRUE(b.app->exiting());
}

TEST(AppKeys, ShiftTabTogglesAutoApproveInStatusBarAndSession) {
    Chat c;
    c.pilot.press("shift+tab");
    EXPECT_TRUE(c.status()->auto_approve.get());
    EXPECT_TRUE(c.app->session_state()->auto_approve);
    c.pilot.press("ctrl+t");
    EXPECT_FALSE(c.status()->auto_approve.get());
    EXPECT_FALSE(c.app->session_state()->auto_approve);
    // On a modal screen the key does nothing.
    c.run(c.app->open_mcp_viewer());
    c.pilot.press("shift+tab");
    EXPECT_FALSE(c.app->auto_approve());
}

TEST(AppKeys, CtrlOPrefersTheNewestSkillBodyOverANewerToolOutput) {
    Chat c;
    auto* skill = static_cast<SkillMessage*>(
        c.app->mount_message(std::make_unique<SkillMessage>("triage", "desc", "user", std::string(400, 'x'))));
    auto* tool = static_cast<ToolCallMessage*>(c.app->mount_message(std::make_unique<ToolCallMessage>("ls")));
    tool->set_success("a\nb\nc");
    c.pilot.settle();
    const bool skill_before = skill->expanded(), tool_before = tool->expanded();
    c.pilot.press("ctrl+o");
    EXPECT_NE(skill->expanded(), skill_before);
    EXPECT_EQ(tool->expanded(), tool_before);
}

TEST(AppKeys, PasteWhileUnfocusedGoesToTheInputAndLettersTypeIntoIt) {
    Chat c;
    c.app->set_focus(nullptr);
    c.pilot.paste("pasted text");
    EXPECT_TRUE(c.until([&] { return c.input()->value() == "pasted text"; })) << c.input()->value();
    // With the input focused, the approval letters are text.
    c.input()->focus_input();
    c.pilot.type(" y1n");
    EXPECT_EQ(c.input()->value(), "pasted text y1n");
}

TEST(AppKeys, ExternalEditorReplacesTheInputOrReportsAFailure) {
    Chat c;
    const std::string script = c.home.dir + "/edit.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf 'edited\\r\\n' > \"$1\"\n";
    ::chmod(script.c_str(), 0700);
    EnvGuard::set("EDITOR", script);
    c.pilot.type("draft");
    c.pilot.press("ctrl+x");
    EXPECT_TRUE(c.until([&] { return c.input()->value() == "edited"; }));
    EXPECT_FALSE(c.pilot.terminal().suspended());
    EXPECT_EQ(c.input()->input_widget()->cursor_offset(), 6u);

    EnvGuard::set("EDITOR", "'unclosed");
    c.pilot.press("ctrl+x");
    EXPECT_TRUE(c.until([&] { return c.toast("External editor failed. Check $VISUAL/$EDITOR."); }));
    EXPECT_EQ(c.input()->value(), "edited");
}

// ---- screens and commands ------------------------------------------------------------

TEST(AppScreens, ModelCommandArguments) {
    Chat c;
    auto status_row = [&] { return c.pilot.snapshot().row(c.status()->region().y); };
    const std::string before = status_row();
    c.run(c.app->open_model_selector("some-model"));
    EXPECT_TRUE(c.says("/model some-model"));
    EXPECT_TRUE(c.says("Model switching requires a server-backed session."));
    EXPECT_EQ(status_row(), before);

    c.run(c.app->open_model_selector("m --model-params '{\"a\": 1"));
    EXPECT_TRUE(c.says("Unclosed ' in --model-params value"));

    c.run(c.app->open_model_selector("--default"));
    EXPECT_TRUE(c.says("Usage: /model --default provider:model\n       /model --default --clear"));

    c.run(c.app->open_model_selector("--default m --model-params {}"));
    EXPECT_TRUE(c.says("--model-params cannot be used with --default."));
    EXPECT_FALSE(c.app->active_screen().is_modal());
}

TEST(AppScreens, DefaultModelIsSavedWithItsProviderAndCleared) {
    Chat c;
    c.run(c.app->open_model_selector("--default gpt-x"));
    EXPECT_TRUE(c.says("Default model set to openai:gpt-x"));
    EXPECT_NE(c.config().find("openai:gpt-x"), std::string::npos) << c.config();
    c.run(c.app->open_model_selector("--default :custom:m1"));
    EXPECT_TRUE(c.says("Default model set to custom:m1"));
    EXPECT_NE(c.config().find("custom:m1"), std::string::npos) << c.config();
    c.run(c.app->open_model_selector("--default --clear"));
    EXPECT_TRUE(c.says("Default model cleared. Future launches will use recent model or auto-detect."));
    EXPECT_EQ(c.config().find("custom:m1"), std::string::npos) << c.config();
}

TEST(AppScreens, NotificationSettingsStartFromTheSavedKeys) {
    Chat c;
    ASSERT_TRUE(suppress_warning("tavily"));
    c.run(c.app->open_notification_settings());
    auto* tavily = c.app->find_as<termui::Checkbox>("ns-tavily");
    auto* ripgrep = c.app->find_as<termui::Checkbox>("ns-ripgrep");
    ASSERT_TRUE(tavily && ripgrep);
    EXPECT_FALSE(tavily->value());
    EXPECT_TRUE(ripgrep->value());
    c.app->set_focus(tavily);
    c.pilot.press("space");
    EXPECT_TRUE(c.until([&] { return !is_warning_suppressed("tavily"); }));
    c.pilot.press("space");
    EXPECT_TRUE(c.until([&] { return is_warning_suppressed("tavily"); }));
    c.pilot.press("escape");
    c.pilot.settle();
    EXPECT_FALSE(c.app->active_screen().is_modal());
    EXPECT_TRUE(c.input()->input_widget()->has_focus());
}

TEST(AppScreens, ThemePickerEscapeKeepsThemeAndScrollPosition) {
    Chat c;
    for (int i = 0; i < 60; ++i) c.app->mount_message(std::make_unique<AppMessage>("line " + std::to_string(i)));
    c.pilot.settle();
    auto* chat = c.app->find_as<termui::ScrollView>("chat");
    // Away from both ends (near the top older entries would be rebuilt).
    chat->scroll_to(chat->max_scroll() / 2);
    c.pilot.settle();
    const int offset = chat->scroll_offset();
    ASSERT_GT(offset, 0);
    ASSERT_LT(offset, chat->max_scroll());
    const std::string theme = c.app->theme().name;
    c.run(c.app->open_theme_selector());
    ASSERT_TRUE(c.app->active_screen().is_modal());
    c.pilot.press({"down", "escape"});
    c.pilot.settle();
    EXPECT_FALSE(c.app->active_screen().is_modal());
    EXPECT_EQ(c.app->theme().name, theme);
    EXPECT_EQ(chat->scroll_offset(), offset);
    EXPECT_FALSE(chat->is_following());
}

TEST(AppScreens, ThreadsChosenDuringATurnOnlyTheLastSwitches) {
    Chat c(true);
    ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
    {
        SqliteCheckpointStore store(c.home.dir + "/.vxdiag/config/sessions.db");
        int minute = 0;
        for (const char* id : {"ta", "tb"}) {
            Checkpoint cp;
            cp.id = std::string("cp-") + id;
            cp.ts = fmt::format("2026-02-01T10:{:02d}:00.000000+00:00", minute);
            cp.channel_values = Value{{"messages", {stored("human", std::string("hello ") + id)}}};
            cp.metadata = Value{{"agent_name", "agent"},
                                {"updated_at", fmt::format("2026-02-01T10:{:02d}:00+00:00", minute++)}};
            store.put(id, cp);
        }
    }
    c.pilot.type("first\n");
    ASSERT_TRUE(c.until([&] { return c.app->agent_running(); }));
    auto choose = [&](const std::string& id) {
        c.run(c.app->open_thread_selector());
        ThreadSelectorScreen* screen = nullptr;
        ASSERT_TRUE(c.until([&] {
            screen = dynamic_cast<ThreadSelectorScreen*>(&c.app->active_screen());
            return screen && screen->shown_threads().size() == 2;
        }));
        for (int i = 0; i < 3 && screen->highlighted_thread() != id; ++i) c.pilot.press("down");
        ASSERT_EQ(screen->highlighted_thread(), id);
        c.pilot.press("enter");
        ASSERT_TRUE(c.until([&] { return !c.app->active_screen().is_modal(); }));
        EXPECT_TRUE(c.toast("Thread will switch after current task completes."));
    };
    choose("ta");
    choose("tb");
    EXPECT_EQ(c.app->session_state()->thread_id, "t1");
    *c.agent.finish = true;
    ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: tb"); }));
    EXPECT_FALSE(c.says("Resumed thread: ta"));
    EXPECT_EQ(c.app->session_state()->thread_id, "tb");
}

TEST(AppScreens, AModelPickedDuringATurnSwitchesAfterIt) {
    Chat c(true);
    ASSERT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
    c.pilot.type("first\n");
    ASSERT_TRUE(c.until([&] { return c.app->agent_running(); }));
    c.run(c.app->open_model_selector(""));
    ASSERT_TRUE(dynamic_cast<ModelSelectorScreen*>(&c.app->active_screen()));
    c.pilot.type("custom:typed-model\n");
    ASSERT_TRUE(c.until([&] { return !c.app->active_screen().is_modal(); }));
    EXPECT_TRUE(c.toast("Model will switch after current task completes."));
    EXPECT_FALSE(c.says("Model switching requires a server-backed session."));
    *c.agent.finish = true;
    EXPECT_TRUE(c.until([&] { return c.says("Model switching requires a server-backed session."); }));
}

TEST(AppScreens, ThreadSwitchRefusalsFailureAndSuccess) {
    {
        Chat c;  // no agent
        c.run(c.app->resume_thread("t2"));
        EXPECT_TRUE(c.says("Cannot switch threads: no active agent"));
    }
    Chat c(true);
    EXPECT_TRUE(c.until([&] { return c.says("Resumed thread: t1"); }));
    c.run(c.app->resume_thread("t1"));
    EXPECT_TRUE(c.says("Already on thread: t1"));

    // A thread that cannot be read leaves the conversation as it was.
    const size_t entries = c.transcript().size();
    c.run(c.app->resume_thread("broken"));
    EXPECT_TRUE(c.says("question of t1"));
    EXPECT_TRUE(
        c.says("Failed to switch to thread broken: checkpoint cannot be decoded. Use /threads to try again."));
    EXPECT_EQ(c.transcript().size(), entries + 1);
    EXPECT_EQ(c.app->session_state()->thread_id, "t1");

    c.run(c.app->resume_thread("t2"));
    EXPECT_TRUE(c.until([&] { return c.says("Resumed thread: t2"); }));
    EXPECT_FALSE(c.says("question of t1"));
    EXPECT_TRUE(c.says("question of t2"));
    EXPECT_EQ(c.app->session_state()->thread_id, "t2");
    EXPECT_EQ(c.app->thread_id(), "t2");
    EXPECT_EQ(c.status()->status_message.get(), "");
}

// A prompt typed while the agent still starts (no session state yet: its
// worker has not run) waits in the queue, shown as queued, and runs once the
// agent is ready; it is never answered "Agent not configured".
TEST(AppKeys, APromptTypedAtStartWaitsForTheAgent) {
    TempHome home;
    ScriptedAgent agent;
    Pilot pilot{120, 40};
    ZorvaneAppOptions o;
    o.toolkit = pilot.options();
    o.cwd = home.dir;
    o.thread_id = "t1";
    o.agent = &agent;
    auto app = std::make_unique<ZorvaneApp>(std::move(o));
    pilot.attach(*app);
    auto shown = [&](auto pred) {
        for (auto* w : app->walk_widgets())
            if (pred(w)) return true;
        return false;
    };
    auto queued = [&] {
        return shown([](termui::Widget* w) {
            auto* q = dynamic_cast<QueuedUserMessage*>(w);
            return q && q->content() == "hello";
        });
    };
    auto not_configured = [&] {
        return shown([](termui::Widget* w) {
            auto* m = dynamic_cast<AppMessage*>(w);
            return m && m->plain_text().find("Agent not configured") != std::string::npos;
        });
    };
    pilot.type("hello");
    pilot.press("enter");
    // One job at a time, in order: the git branch, the prompt's hook; the
    // session state's job, queued after them, still waits.
    for (int i = 0; i < 50 && !queued() && !not_configured(); ++i) {
        pilot.executor().release(1);
        pilot.settle();
    }
    EXPECT_TRUE(queued());
    EXPECT_FALSE(not_configured());
    EXPECT_EQ(app->session_state(), nullptr);
    // Ready: the prompt runs as a turn.
    ASSERT_TRUE(pilot.run_until([&] {
        pilot.release_threads();
        return app->agent_running();
    }, 30));
    EXPECT_FALSE(queued());
    EXPECT_FALSE(not_configured());
    *agent.finish = true;
    pilot.run_until([&] {
        pilot.release_threads();
        return !app->agent_running();
    }, 30);
}

}  // namespace agent_app_keys_test
