/*
 * Checks the per-session usage record and the values around it. SessionStats adds each request to
 * its totals and, when the model is named, to a per-model entry kept in first-seen order, and
 * merge folds one record into another. format_token_count shortens counts for display. The file
 * also pins the CLI context value, the version format, and the TokenState channel, a private
 * channel that carries the context token count through a checkpointed thread without the model
 * ever seeing it.
 */
#include "handler/agent/session/session_stats.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/graph/token_state_middleware.hpp"
#include "scripted_chat_model.hpp"

namespace agent_session_stats_test {

using namespace vxdiag;
using namespace vxdiag::agent;

TEST(SessionStatsTest, RecordsTotalsAndNamedModels) {
    SessionStats s;
    EXPECT_EQ(s.request_count, 0);
    EXPECT_EQ(s.wall_time_seconds, 0.0);
    EXPECT_TRUE(s.per_model.empty());

    s.record_request("m", 10, 5);
    s.record_request("m", 20, 7);
    s.record_request("", 1, 1);
    EXPECT_EQ(s.request_count, 3);
    // The totals take every request: input 10 + 20 + 1 = 31 and output 5 + 7 + 1 = 13.
    EXPECT_EQ(s.input_tokens, 31);
    EXPECT_EQ(s.output_tokens, 13);
    ASSERT_EQ(s.per_model.size(), 1u) << "an unnamed request counts in the totals only";
    // Only the two "m" requests land here: 2 requests, 10 + 20 = 30 input and 5 + 7 = 12 output.
    EXPECT_EQ(*s.model("m"), (ModelStats{2, 30, 12}));
}

TEST(SessionStatsTest, MergeAddsModelsInOrder) {
    SessionStats session;
    session.record_request("a", 1, 2);
    session.wall_time_seconds = 1.5;
    SessionStats turn;
    turn.record_request("b", 10, 20);
    turn.record_request("a", 3, 4);
    turn.wall_time_seconds = 2.25;
    // Merging adds the turn's totals and wall time (1.5 + 2.25 = 3.75). It folds "a" into the
    // session's existing entry, giving 1 + 1 requests, 1 + 3 = 4 input and 2 + 4 = 6 output, and
    // appends the new "b" after it.
    session.merge(turn);
    EXPECT_EQ(session.request_count, 3);
    EXPECT_EQ(session.input_tokens, 14);
    EXPECT_EQ(session.output_tokens, 26);
    EXPECT_DOUBLE_EQ(session.wall_time_seconds, 3.75);
    ASSERT_EQ(session.per_model.size(), 2u);
    EXPECT_EQ(session.per_model[0].first, "a");
    EXPECT_EQ(session.per_model[0].second, (ModelStats{2, 4, 6}));
    EXPECT_EQ(session.per_model[1].first, "b");
    EXPECT_EQ(turn.per_model.size(), 2u) << "the merged record is unchanged";
    EXPECT_EQ(turn.request_count, 2);
}

TEST(SessionStatsTest, TokenCountsShort) {
    // Counts below 1000 are printed as they are, negatives included, and larger counts get one
    // decimal with K or M. The unit is chosen from the raw count, so 999999 reads "1000.0K" and
    // not "1.0M". The halves are pinned case by case: 1250 gives 1.2K but 1350 gives 1.4K.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0"},           {999, "999"},         {1000, "1.0K"},       {12500, "12.5K"}, {1250, "1.2K"},
        {1350, "1.4K"},     {999999, "1000.0K"},  {1000000, "1.0M"},    {1250000, "1.2M"}, {-5, "-5"},
        {2750000, "2.8M"},  {123456789, "123.5M"},
    };
    for (const auto& [count, want] : cases) EXPECT_EQ(format_token_count(count), want) << count;
}

TEST(SessionStatsTest, ContextAndVersion) {
    EXPECT_TRUE(std::regex_match(std::string(CLI_VERSION), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << CLI_VERSION;
    CLIContext ctx;
    // A fresh context serialises with a null model and an empty params object.
    EXPECT_EQ(ctx.to_value().dump(), R"({"model":null,"model_params":{}})");
    ctx.model = "openai:gpt-4o";
    ctx.model_params = Value{{"temperature", 0.2}};
    EXPECT_EQ(ctx.to_value()["model"], "openai:gpt-4o");
    EXPECT_STREQ(spinner_status_text(SpinnerStatus::Offloading), "Offloading");
    EXPECT_EQ(CONTEXT_TOKENS_CHANNEL, "_context_tokens");
}

TEST(SessionStatsTest, TokenStateChannel) {
    auto channel = TokenState::channel();
    EXPECT_EQ(channel.name, "_context_tokens");
    EXPECT_TRUE(channel.is_private);
    EXPECT_EQ(TokenState::update(1234).dump(), R"({"_context_tokens":1234})");
    EXPECT_EQ(TokenState::read(TokenState::update(1234)), 1234);
    // read answers 0 for anything that is not a non-negative integer under the key: a negative, a
    // string, a float, null, or a document that is not an object.
    const char* zero[] = {R"({})", R"({"_context_tokens": -3})", R"({"_context_tokens": "12"})",
                          R"({"_context_tokens": 1.5})", R"([])", R"({"_context_tokens": null})"};
    for (const char* s : zero) EXPECT_EQ(TokenState::read(Value::parse(s)), 0) << s;
}

// The middleware only adds the channel: a count written after a turn is
// checkpointed with the thread, read back from its state and kept from the model.
TEST(SessionStatsTest, TokenStateMiddlewareKeepsTheCountPrivateInTheThread) {
    using testing_util::ScriptedReply;
    // Two scripted replies, one for each of the two turns below.
    auto model = std::make_shared<testing_util::ScriptedChatModel>(
        std::vector<ScriptedReply>{ScriptedReply::text({"one"}), ScriptedReply::text({"two"})});
    AgentOptions opts;
    opts.model = model;
    opts.middleware = {std::make_shared<TokenStateMiddleware>()};
    opts.checkpointer = std::make_shared<InMemoryCheckpointStore>();
    AgentGraph graph(opts);
    // The middleware contributes exactly one channel and no other.
    ASSERT_EQ(graph.channels().size(), 1u);
    EXPECT_EQ(graph.channels()[0].name, "_context_tokens");
    EXPECT_TRUE(graph.channels()[0].is_private);

    RunConfig config;
    config.thread_id = "t";
    for (const char* text : {"first", "second"}) {
        auto s = graph.stream(StreamInput::of_text(text), config);
        // Draining the stream runs the turn to its end, so the count is written only after the
        // turn is checkpointed.
        while (s.next()) {
        }
        // The first turn writes 1234 and the second writes 2345. The later write replaces the
        // earlier one in the thread's state.
        graph.update_state("t", StateUpdate::from_json(TokenState::update(text[0] == 'f' ? 1234 : 2345)));
    }
    EXPECT_EQ(TokenState::read(graph.get_state("t").values.values()), 2345);
    auto requests = model->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request is sent after 1234 was stored, so the key would show up here if the
    // channel reached the model.
    EXPECT_FALSE(requests[1].state.contains("_context_tokens"));
}

}  // namespace agent_session_stats_test
