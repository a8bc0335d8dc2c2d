// Turns of the chat application headless, on the fake clock, over a real
// agent graph and its in-memory checkpoint store: prompts typed around a
// turn's end (one queued, one whose "user.prompt" hooks end only as the turn
// ends) reach the agent one turn at a time and in the order typed, and the
// thread then holds every prompt and answer once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/tui/app.hpp"
#include "scripted_chat_model.hpp"
#include "temp_dir.hpp"
#include "termui/pilot.hpp"

namespace agent_app_turns_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::ReplyGate;
using vxdiag::testing_util::ScriptedChatModel;
using vxdiag::testing_util::ScriptedReply;
using vxdiag::testing_util::TempDir;

// The graph behind a counter of the runs the application has open at once
// (from its stream call until the run's last event is taken), and the
// prompts in the order they came.
class CountingRunner : public AgentRunner {
public:
    explicit CountingRunner(const AgentGraph& graph) : graph_(graph) {}

    RunStream stream(StreamInput input, RunConfig config, Value context) const override {
        {
            std::lock_guard lock(mu_);
            most_open_ = std::max(most_open_, ++open_);
            for (const auto& m : input.messages)
                if (m) prompts_.push_back(m->text());
        }
        auto inner = std::make_shared<RunStream>(graph_.stream(std::move(input), std::move(config), std::move(context)));
        auto outer = std::make_shared<RunStream::Channel>();
        std::thread relay([this, inner, outer] {
            std::stop_callback stop(outer->stop.get_token(), [inner] { inner->cancel(); });
            std::exception_ptr error;
            try {
                while (auto e = inner->next()) outer->push(std::move(*e));
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mu_);
                --open_;
            }
            outer->close(error);
        });
        return RunStream(outer, std::move(relay));
    }
    StateSnapshot get_state(const std::string& thread_id) const override { return graph_.get_state(thread_id); }
    void update_state(const std::string& thread_id, const StateUpdate& update,
                      std::optional<Value> metadata) const override {
        graph_.update_state(thread_id, update, std::move(metadata));
    }

    int open() const {
        std::lock_guard lock(mu_);
        return open_;
    }
    int most_open() const {
        std::lock_guard lock(mu_);
        return most_open_;
    }
    std::vector<std::string> prompts() const {
        std::lock_guard lock(mu_);
        return prompts_;
    }

private:
    const AgentGraph& graph_;
    mutable std::mutex mu_;
    mutable int open_ = 0, most_open_ = 0;
    mutable std::vector<std::string> prompts_;
};

// Turn 1 is open; `p2` waits in the queue; `p3` is typed and its prompt hook
// is held; turn 1 ends, and p3's hook ends with the turn's last step, before
// the queue's drain has run.
TEST(AppTurns, APromptWhoseHookEndsWithTheTurnWaitsBehindTheQueue) {
    TempDir home, work;
    EnvGuard env{std::vector<std::string>{"HOME"}};
    EnvGuard::set("HOME", home.path());

    ReplyGate first;
    auto model = std::make_shared<ScriptedChatModel>([&](const ModelRequest& r, size_t i) {
        ScriptedReply reply = ScriptedReply::text({"answer to " + r.messages.back()->text()});
        if (i == 0) reply.before = first.hold();
        return reply;
    });
    AgentOptions options;
    options.model = model;
    auto store = std::make_shared<InMemoryCheckpointStore>();
    options.checkpointer = store;
    AgentGraph graph(options);
    CountingRunner runner(graph);

    Pilot pilot{100, 30};
    ZorvaneAppOptions o;
    o.toolkit = pilot.options();
    o.cwd = work.path();
    o.thread_id = "the-thread";
    o.agent = &runner;
    auto app = std::make_unique<ZorvaneApp>(std::move(o));
    pilot.attach(*app);
    auto until = [&](const std::function<bool()>& done) {
        return pilot.run_until([&] {
            pilot.release_threads();
            return done();
        });
    };
    ASSERT_TRUE(until([&] { return app->session_state() != nullptr; }));

    pilot.type("p1\n");
    ASSERT_TRUE(until([&] { return first.arrived.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    pilot.type("p2\n");
    ASSERT_TRUE(until([&] { return app->pending_count() == 1; }));
    pilot.release_threads();
    ASSERT_EQ(pilot.executor().pending(), 0u);
    pilot.type("p3\n");
    ASSERT_EQ(pilot.executor().pending(), 1u);  // p3's prompt hook, held

    // Turn 1 ends: its run closes, and the turn waits on its last step off
    // the loop (the "task.complete" hooks) beside p3's held hook.
    first.open();
    ASSERT_TRUE(pilot.run_until([&] { return runner.open() == 0 && pilot.executor().pending() == 2; }));
    // The turn's step ends first, then p3's hook: p3 is back on the loop
    // after the turn's clean-up, before the queue's drain.
    pilot.executor().release_newest_first();
    ASSERT_TRUE(until([&] { return runner.prompts().size() == 3 && !app->agent_running() && app->pending_count() == 0; }))
        << ::testing::PrintToString(runner.prompts());

    EXPECT_EQ(runner.most_open(), 1) << "two runs of the thread were open at once";
    EXPECT_EQ(runner.prompts(), (std::vector<std::string>{"p1", "p2", "p3"}));
    std::vector<std::string> stored;
    const StateSnapshot state = graph.get_state("the-thread");
    for (const auto& m : state.values.messages()) stored.push_back(m->text());
    EXPECT_EQ(stored, (std::vector<std::string>{"p1", "answer to p1", "p2", "answer to p2", "p3", "answer to p3"}));
    pilot.release_threads();
    pilot.settle();
}

}  // namespace agent_app_turns_test
