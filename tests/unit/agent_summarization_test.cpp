// Conversation summarisation: the cut-off rules, events over the stored
// list, the history file, and the middleware in a running agent (automatic
// summarisation mid-run, compact_conversation).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_log_capture.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/tools/builtin_tools.hpp"
#include "handler/agent/runtime/agent_graph.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/graph/offload.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/graph/summarization.hpp"
#include "scripted_chat_model.hpp"
#include "temp_dir.hpp"

namespace agent_summarization_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using testing_util::AgentLogCapture;
using testing_util::ScriptedChatModel;
using testing_util::ScriptedReply;
using testing_util::TempDir;
namespace fs = std::filesystem;

// H, A, AC and T build human, AI, tool-calling AI and tool-result messages, each with a fresh id.
// AC gives every call the ls tool with path /, and T answers a call id with the text listing.
MessagePtr H(const std::string& t) { return human_message(t, new_message_id()); }
MessagePtr A(const std::string& t) { return ai_message(t, {}, new_message_id()); }
MessagePtr AC(std::vector<std::string> ids) {
    std::vector<ToolCall> calls;
    for (auto& id : ids) calls.push_back(ToolCall{id, "ls", Value{{"path", "/"}}});
    return ai_message("", calls, new_message_id());
}
MessagePtr T(const std::string& id) { return tool_message("listing", id, "ls", "success", new_message_id()); }

// A model with no scripted replies, for tests that use only its profile or need it only to build a
// Summarizer.
std::shared_ptr<ScriptedChatModel> plain_model() {
    return std::make_shared<ScriptedChatModel>(std::vector<ScriptedReply>{});
}

// A request is a summariser prompt when its last message contains SUMMARY_PROMPT_MARKER; a request
// with no messages never is.
bool is_summary_prompt(const ModelRequest& r) {
    return !r.messages.empty() && r.messages.back()->text().find(SUMMARY_PROMPT_MARKER) != std::string::npos;
}

// Answers summariser prompts with "SUMMARY <n>" and every other call from
// `replies` in order.
std::shared_ptr<ScriptedChatModel> summarising_model(std::vector<ScriptedReply> replies) {
    // The counters are shared pointers, so every copy of the lambda advances the same counts.
    // Summaries are numbered from 1, so tests can tell the first summary from the second.
    auto summaries = std::make_shared<std::atomic<int>>(0);
    auto mains = std::make_shared<std::atomic<size_t>>(0);
    return std::make_shared<ScriptedChatModel>(
        [replies = std::move(replies), summaries, mains](const ModelRequest& r, size_t) {
            if (is_summary_prompt(r)) return ScriptedReply::text({"SUMMARY ", std::to_string(++*summaries)});
            size_t i = (*mains)++;
            // Once the scripted replies run out, every further main call answers done.
            if (i >= replies.size()) return ScriptedReply::text({"done"});
            return replies[i];
        });
}

// Without max_input_tokens in the profile the defaults are fixed counts; once the profile names a
// window they become fractions of it.
TEST(SummarizerTest, DefaultsFollowTheModelWindow) {
    auto model = plain_model();
    auto d = Summarizer::defaults_for(*model);
    EXPECT_EQ(d.trigger, (ContextSize{"tokens", 170000}));
    EXPECT_EQ(d.keep, (ContextSize{"messages", 6}));
    model->profile()["max_input_tokens"] = 200000;
    d = Summarizer::defaults_for(*model);
    EXPECT_EQ(d.trigger, (ContextSize{"fraction", 0.85}));
    EXPECT_EQ(d.keep, (ContextSize{"fraction", 0.10}));
    // This Summarizer is built after the profile gained its 200000-token window, so its trigger is
    // 0.85 × 200000 = 170000 tokens: 170000 summarises and 169999 does not.
    Summarizer s(model);
    EXPECT_TRUE(s.should_summarize({}, 170000));
    EXPECT_FALSE(s.should_summarize({}, 169999));
}

TEST(SummarizerTest, CutoffNeverSplitsToolCallsFromTheirResults) {
    struct Case {
        const char* name;
        std::vector<MessagePtr> messages;
        ContextSize keep;
        size_t want;
    };
    // A four-letter text is 4 approximate tokens (1 + 3 per message), a tool result 5, the call 7.
    const std::vector<Case> cases = {
        {"plain turns", {H("aaaa"), A("bbbb"), H("cccc"), A("dddd")}, {"messages", 2}, 2},
        {"within budget", {H("aaaa"), A("bbbb")}, {"messages", 6}, 0},
        {"cut lands on a result", {H("q"), AC({"1"}), T("1"), T("1"), A("x")}, {"messages", 2}, 1},
        {"cut on second of parallel results", {H("q"), AC({"1", "2"}), T("1"), T("2")}, {"messages", 1}, 1},
        {"cut just after the results", {H("q"), AC({"1"}), T("1"), H("next"), A("x")}, {"messages", 2}, 3},
        {"only the call and results", {AC({"1"}), T("1"), T("1")}, {"messages", 1}, 0},
        {"token budget", {H("aaaa"), A("bbbb"), H("cccc"), A("dddd")}, {"tokens", 10}, 2},
        {"token budget keeps the newest one", {H("aaaa"), A("bbbb"), H("cccc")}, {"tokens", 1}, 2},
        {"token budget on a result", {H("q"), AC({"1"}), T("1"), T("1")}, {"tokens", 10}, 1},
    };
    // The trigger is irrelevant here; only keep decides cutoff_index, and 0 means nothing is cut.
    // A cut that lands on a tool result moves back to the AI message that made the call: in [H,
    // AC, T, T, A] with 2 kept, index 3 becomes 1. With a 10-token budget the two newest 4-token
    // messages fit (8), but a third would make 12, so the cut is at 2. With a 1-token budget the
    // newest message is kept anyway.
    for (const auto& c : cases) {
        Summarizer s(plain_model(), ContextSize{"messages", 1}, c.keep);
        EXPECT_EQ(s.cutoff_index(c.messages), c.want) << c.name;
    }
}

TEST(SummarizerTest, EventsMapEffectiveCutoffsToTheStoredList) {
    std::vector<MessagePtr> stored;
    // The ten stored messages alternate h0, a1, … a9, so keeping 4 puts the first cut at 6.
    for (int i = 0; i < 10; ++i) stored.push_back(i % 2 ? A("a" + std::to_string(i)) : H("h" + std::to_string(i)));
    Summarizer s(plain_model(), ContextSize{"messages", 1}, ContextSize{"messages", 4});

    size_t first = s.cutoff_index(stored);
    ASSERT_EQ(first, 6u);
    // With no earlier event (an empty Value) the stored cutoff equals the effective one. Applying
    // the event gives the summary followed by h6, a7, h8 and a9.
    Value event = summarization_event(Summarizer::state_cutoff(Value(), first),
                                      Summarizer::summary_message("one", std::nullopt), std::nullopt);
    auto effective = Summarizer::apply_event(stored, event);
    ASSERT_EQ(effective.size(), 5u);
    EXPECT_TRUE(Summarizer::is_summary(*effective[0]));
    EXPECT_EQ(effective[1]->text(), "h6");

    stored.push_back(H("h10"));
    stored.push_back(A("a11"));
    effective = Summarizer::apply_event(stored, event);  // S h6 a7 h8 a9 h10 a11
    // In the effective list S h6 a7 h8 a9 h10 a11, keeping 4 cuts at 3, which is h8. The summary
    // takes one slot, so state_cutoff maps the cut back to 6 + 3 − 1 = 8 in the stored list.
    size_t second = s.cutoff_index(effective);
    ASSERT_EQ(second, 3u);
    size_t in_store = Summarizer::state_cutoff(event, second);
    EXPECT_EQ(stored[in_store]->text(), effective[second]->text());
    EXPECT_EQ(in_store, 8u);

    // Summaries are not offloaded twice, and render with role prefixes.
    EXPECT_EQ(Summarizer::filter_summaries(effective).size(), effective.size() - 1);
    EXPECT_EQ(Summarizer::render({H("hi"), AC({"9"}), T("9")}),
              "Human: hi\nAI: \nTool call: ls {\"path\": \"/\"}\nTool: listing");
}

TEST(SummarizerTest, ApproxTokensCountsCharactersAndMessages) {
    // The cases match 3 per message plus the character count divided by four and rounded up: empty
    // gives 3, four characters 4, five characters 5. Four accented characters give 4 because
    // characters, not bytes, are counted.
    EXPECT_EQ(Summarizer::approx_tokens(*H("")), 3);
    EXPECT_EQ(Summarizer::approx_tokens(*H("abcd")), 4);
    EXPECT_EQ(Summarizer::approx_tokens(*H("abcde")), 5);
    EXPECT_EQ(Summarizer::approx_tokens(*H("\u00e9\u00e9\u00e9\u00e9")), 4);  // characters, not bytes
    EXPECT_EQ(Summarizer::approx_tokens({H("abcd"), H("abcd")}), 8);
}

TEST(OffloadLimitTest, FormatsEveryPolicy) {
    struct Case {
        ContextSize keep;
        std::optional<int64_t> limit;
        std::string want;
    };
    // A message count reads singular or plural, and a token budget goes through
    // format_token_count. A fraction becomes tokens when the window is known (0.1 × 200000 =
    // 20000) and a percentage when it is not, with 12.5 rounding to 12. 0.00001 × 1000 = 0.01
    // still shows as 1 token. An unknown kind gets the generic phrase.
    const std::vector<Case> cases = {
        {{"messages", 1}, std::nullopt, "last 1 message"},
        {{"messages", 6}, 200000, "last 6 messages"},
        {{"tokens", 1500}, std::nullopt, format_token_count(1500) + " tokens"},
        {{"fraction", 0.1}, 200000, format_token_count(20000) + " tokens"},
        {{"fraction", 0.1}, std::nullopt, "10% of context window"},
        {{"fraction", 0.125}, std::nullopt, "12% of context window"},  // halves to even
        {{"fraction", 0.00001}, 1000, "1 tokens"},
        {{"turns", 3}, std::nullopt, "current retention threshold"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_offload_limit(c.keep, c.limit), c.want) << c.keep.kind;
}

// ---------------------------------------------------------------- history file

// A backend whose reads throw.
class ThrowingBackend : public FileBackend {
public:
    using FileBackend::FileBackend;
    // Every read throws, so offloading can never learn what the existing file holds.
    std::vector<FileDownload> download(const std::vector<std::string>&) override {
        throw std::runtime_error("disk on fire");
    }
};

TEST(HistoryFileTest, SectionsAppendAndSummariesAreNotSaved) {
    TempDir dir;
    FileBackend backend(dir.path(), true);
    // The returned path is the backend's path, /conversation_history/<thread>.md, while the file
    // itself is written under the temporary directory.
    auto path = offload_messages_to_backend({H("first question"), A("first answer")}, "t-1", backend);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, "/conversation_history/t-1.md");
    // A second offload for the same thread appends a new section instead of replacing the first.
    path = offload_messages_to_backend({Summarizer::summary_message("old", std::nullopt), H("second")}, "t-1", backend);
    ASSERT_TRUE(path);
    std::string text = TempDir::read(dir.path() + "/conversation_history/t-1.md");
    EXPECT_EQ(text.find("## Offloaded at "), 0u);
    size_t second = text.find("## Offloaded at ", 1);
    ASSERT_NE(second, std::string::npos);
    // Each section is a heading with a timestamp ending +00:00, a blank line, the rendered
    // messages and a trailing blank line.
    EXPECT_NE(text.find("+00:00\n\nHuman: first question\nAI: first answer\n\n## Offloaded"), std::string::npos);
    // The second section holds only Human: second, since the summary passed with it is not saved.
    EXPECT_EQ(text.substr(text.find("\n\n", second) + 2), "Human: second\n\n");
    EXPECT_EQ(text.find("old"), std::string::npos);

    // Only summaries: nothing to save, no file.
    EXPECT_EQ(offload_messages_to_backend({Summarizer::summary_message("s", std::nullopt)}, "t-2", backend),
              std::string());
    // With only summaries the result is an empty string rather than no value, which is how
    // "nothing to save" differs from a failure, and no file is created.
    EXPECT_FALSE(fs::exists(dir.path() + "/conversation_history/t-2.md"));
}

TEST(HistoryFileTest, UnreadableHistoryIsNeverReplaced) {
    TempDir dir;
    AgentLogCapture logs;
    ThrowingBackend throwing(dir.path(), true);
    // When the existing history cannot be read, offloading returns no value, writes nothing and
    // logs why.
    EXPECT_FALSE(offload_messages_to_backend({H("x")}, "t", throwing));
    EXPECT_TRUE(logs.contains("Failed to read existing history at /conversation_history/t.md; aborting offload "
                              "to avoid overwriting prior history: disk on fire"));
    EXPECT_FALSE(fs::exists(dir.path() + "/conversation_history/t.md"));

    // An existing file that cannot be read (root reads any file).
    if (::geteuid() != 0) {
        // A non-root user cannot read a file with mode 0, so offloading must fail and leave
        // precious in place. The mode is then restored so the file can be read back and removed
        // with the directory.
        FileBackend backend(dir.path(), true);
        std::string old = dir.write("conversation_history/u.md", "precious");
        ::chmod(old.c_str(), 0);
        EXPECT_FALSE(offload_messages_to_backend({H("x")}, "u", backend));
        ::chmod(old.c_str(), 0600);
        EXPECT_EQ(TempDir::read(old), "precious");
    }
}

// ---------------------------------------------------------------- in an agent

struct Agent {
    // Each Agent has its own directory, a summarising model shared by the agent and the
    // middleware, a composite backend and an in-memory checkpointer, so get_state can read each
    // thread's stored messages.
    TempDir dir;
    std::shared_ptr<ScriptedChatModel> model;
    std::shared_ptr<CompositeBackend> backend;
    std::unique_ptr<AgentGraph> graph;

    Agent(std::vector<ScriptedReply> replies, SummarizationMiddleware::Options options) {
        model = summarising_model(std::move(replies));
        // Offloaded history under /conversation_history is routed to the history folder in the
        // directory, which is where the tests read th.md.
        backend = composite_with_result_routes(std::make_shared<FileBackend>(dir.path()), dir.path() + "/history");
        DeepAgentOptions o;
        o.model = model;
        o.backend = backend;
        o.middleware = {std::make_shared<SummarizationMiddleware>(model, backend, options)};
        o.checkpointer = std::make_shared<InMemoryCheckpointStore>();
        graph = std::make_unique<AgentGraph>(create_deep_agent(std::move(o)));
    }
    // Runs one turn on the given thread and drains its stream, so every event is collected before
    // the call returns.
    std::vector<StreamEvent> turn(const std::string& text, const std::string& thread = "th") {
        RunConfig c;
        c.thread_id = thread;
        RunStream s = graph->stream(StreamInput::of_text(text), c);
        std::vector<StreamEvent> out;
        while (auto e = s.next()) out.push_back(std::move(*e));
        return out;
    }
    // The non-summariser requests the model received.
    std::vector<ScriptedChatModel::Recorded> main_requests() const {
        // Uses the same marker test as is_summary_prompt, inverted, and also keeps requests with
        // no messages.
        std::vector<ScriptedChatModel::Recorded> out;
        for (auto& r : model->requests())
            if (r.messages.empty() || r.messages.back()->text().find(SUMMARY_PROMPT_MARKER) == std::string::npos)
                out.push_back(r);
        return out;
    }
};

// Each message becomes type:text, for example ai:all listed, for compact comparisons.
std::vector<std::string> texts(const std::vector<MessagePtr>& ms) {
    std::vector<std::string> out;
    for (auto& m : ms) out.push_back(std::string(message_type_name(m->type)) + ":" + m->text());
    return out;
}

TEST(SummarizationMiddlewareTest, SummarisesMidRunAndTheNextRequestCarriesSummaryAndKeptMessages) {
    std::vector<ScriptedReply> replies = {
        ScriptedReply::calls({ToolCall{"c1", "ls", Value{{"path", "/"}}}}),
        ScriptedReply::calls({ToolCall{"c2", "ls", Value{{"path", "/"}}}}),
        ScriptedReply::text({"all listed"}),
    };
    // With a trigger of 5 messages and 2 kept, the first main call sees [H] and the second [H,
    // AC1, T1]. The third would see five, so the cut at 3 leaves the summary, the c2 call and its
    // result.
    Agent agent(replies, {ContextSize{"messages", 5}, ContextSize{"messages", 2}});
    auto events = agent.turn("list twice");

    // The third main call would see five messages: the older three are replaced.
    auto mains = agent.main_requests();
    ASSERT_EQ(mains.size(), 3u);
    EXPECT_EQ(mains[1].messages.size(), 3u);
    const auto& third = mains[2].messages;
    ASSERT_EQ(third.size(), 3u);
    EXPECT_TRUE(Summarizer::is_summary(*third[0]));
    // The summary message wraps the summariser's answer in summary tags and names the history
    // file.
    EXPECT_NE(third[0]->text().find("<summary>\nSUMMARY 1\n</summary>"), std::string::npos);
    EXPECT_NE(third[0]->text().find("/conversation_history/th.md"), std::string::npos);
    EXPECT_EQ(third[1]->type, MessageType::Ai);
    ASSERT_EQ(third[1]->tool_calls.size(), 1u);
    EXPECT_EQ(third[1]->tool_calls[0].id, "c2");
    EXPECT_EQ(third[2]->tool_call_id, "c2");

    // The summariser's own pieces are marked; the answer's are not.
    int marked = 0;
    // Only streamed message events tagged vu_source summarization come from the summariser, and
    // together they spell SUMMARY 1. Untagged AI messages never carry summary text.
    std::string marked_text;
    for (const auto& e : events) {
        if (e.mode != "messages") continue;
        bool summary = e.metadata.is_object() && e.metadata.value("vu_source", "") == "summarization";
        if (summary) {
            ++marked;
            marked_text += e.message->text();
        } else if (e.message->type == MessageType::Ai) {
            EXPECT_EQ(e.message->text().find("SUMMARY"), std::string::npos);
        }
    }
    EXPECT_GT(marked, 0);
    EXPECT_EQ(marked_text, "SUMMARY 1");

    // The stored list keeps everything; the event points into it.
    auto state = agent.graph->get_state("th");
    // Six messages are stored: the question, two calls with their results, and all listed. The
    // event's cutoff 3 points at the c2 call.
    ASSERT_EQ(state.values.messages().size(), 6u);
    const Value* event = state.values.get(SUMMARIZATION_EVENT_CHANNEL);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["cutoff_index"], 3);
    EXPECT_EQ((*event)["file_path"], "/conversation_history/th.md");
    std::string history = TempDir::read(agent.dir.path() + "/history/th.md");
    EXPECT_NE(history.find("Human: list twice\nAI: \nTool call: ls"), std::string::npos);

    // The next turn reaches the trigger again: the first summary is folded
    // into the second, and the event points further into the stored list.
    agent.turn("and now?");
    mains = agent.main_requests();
    ASSERT_EQ(mains.size(), 4u);
    auto fourth = texts(mains[3].messages);
    ASSERT_EQ(fourth.size(), 3u);
    EXPECT_NE(fourth[0].find("SUMMARY 2"), std::string::npos);
    EXPECT_EQ(fourth[1], "ai:all listed");
    EXPECT_EQ(fourth[2], "human:and now?");
    state = agent.graph->get_state("th");
    EXPECT_EQ((*state.values.get(SUMMARIZATION_EVENT_CHANNEL))["cutoff_index"], 5);
    history = TempDir::read(agent.dir.path() + "/history/th.md");
    size_t second = history.find("## Offloaded at ", 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(history.find("SUMMARY 1"), std::string::npos);  // summaries are not saved again
    // The second section starts with the c2 call, rendered as an empty AI line and then its tool
    // call, because the old summary is filtered out.
    EXPECT_EQ(history.substr(history.find("\n\n", second) + 2, 9), "AI: \nTool");
    // The model never sees the private channel.
    EXPECT_FALSE(mains[3].state.contains(SUMMARIZATION_EVENT_CHANNEL));
}

TEST(SummarizationMiddlewareTest, CompactConversationOnRequest) {
    std::vector<ScriptedReply> replies = {
        ScriptedReply::text({"one"}),
        ScriptedReply::text({"two"}),
        ScriptedReply::calls({ToolCall{"k1", COMPACT_CONVERSATION_TOOL, Value::object()}}),
        ScriptedReply::text({"compacted"}),
    };
    // A trigger of 1e9 tokens keeps automatic summarisation off, so only the compact tool causes a
    // cut.
    Agent agent(replies, {ContextSize{"tokens", 1e9}, ContextSize{"messages", 2}});
    agent.turn("first");
    agent.turn("second");
    agent.turn("please compact");
    auto mains = agent.main_requests();
    ASSERT_EQ(mains.size(), 4u);
    // The compact tool is offered to the model from the very first request.
    EXPECT_NE(std::find(mains[0].tools.begin(), mains[0].tools.end(), COMPACT_CONVERSATION_TOOL), mains[0].tools.end());
    // Stored: first one second two "please compact" call -> cut before the last two.
    const auto& last = mains[3].messages;
    // Six messages are stored when the tool runs, so keeping 2 cuts at 4. The next request holds
    // the summary, the request to compact, its call, and the tool's reply reporting 4 replaced
    // messages and the history path.
    ASSERT_EQ(last.size(), 4u);
    EXPECT_TRUE(Summarizer::is_summary(*last[0]));
    EXPECT_EQ(last[1]->text(), "please compact");
    EXPECT_EQ(last[3]->type, MessageType::Tool);
    EXPECT_NE(last[3]->text().find("4 older messages were replaced by a summary"), std::string::npos);
    EXPECT_NE(last[3]->text().find("/conversation_history/th.md"), std::string::npos);

    // Within the budget there is nothing to do.
    Agent small({ScriptedReply::calls({ToolCall{"k", COMPACT_CONVERSATION_TOOL, Value::object()}})},
                {ContextSize{"tokens", 1e9}, ContextSize{"messages", 6}});
    // hi and the tool call are only two messages, within the 6 kept, so the tool answers that
    // there is nothing to compact and no event is stored.
    small.turn("hi");
    auto tool_reply = small.main_requests().back().messages.back();
    EXPECT_NE(tool_reply->text().find("Nothing to compact"), std::string::npos);
    EXPECT_FALSE(small.graph->get_state("th").values.get(SUMMARIZATION_EVENT_CHANNEL));
}

}  // namespace agent_summarization_test
