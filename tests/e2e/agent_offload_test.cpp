// Conversation offload against the scripted model server on loopback: the
// model is made from its specification as the terminal application does,
// and the summariser's prompt is recognised by its marker.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "../unit/env_guard.hpp"
#include "../unit/temp_dir.hpp"
#include "common/tool/shell_quote.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/messages.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/graph/offload.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/graph/summarization.hpp"
#include "scripted_model_server.hpp"

namespace agent_offload_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TempDir;
using Json = ScriptedModelServer::Json;
namespace fs = std::filesystem;

// Any download through this backend throws, so reading the conversation history fails; the test
// using it expects perform_offload to still return a result, carrying the storage warning and no
// file path.
class ThrowingBackend : public FileBackend {
public:
    using FileBackend::FileBackend;
    std::vector<FileDownload> download(const std::vector<std::string>&) override {
        throw std::runtime_error("storage offline");
    }
};

class OffloadTest : public ::testing::Test {
protected:
    // The guard takes every variable SetUp touches, so each is put back after the test. The
    // server's one scripted turn answers only requests containing SUMMARY_PROMPT_MARKER, streaming
    // two chunks that join to "The user checked two hosts.".
    OffloadTest()
        : env_({"HOME", "VXDIAG_HOME", "OPENAI_API_KEY", "ZORVANE_CLI_OPENAI_API_KEY", "OPENAI_BASE_URL",
                "ZORVANE_CLI_OPENAI_BASE_URL", "_VXDIAG_LLM_HEADERS"}),
          server_(Json::parse(std::string(R"({"turns": [{"match": {"contains": ")") + SUMMARY_PROMPT_MARKER +
                              R"("}, "reply": {"text": ["The user ", "checked two hosts."]}}]})")) {}

    void SetUp() override {
        // The server is started before its base_url() is put into OPENAI_BASE_URL below, so the
        // model built from "openai:gpt-test" reaches it.
        server_.start();
        EnvGuard::set("HOME", home_.path());
        // VXDIAG_HOME and the alternative key, base-URL and header variables are cleared so they
        // cannot override HOME, OPENAI_API_KEY and OPENAI_BASE_URL as set here.
        EnvGuard::set("VXDIAG_HOME", std::nullopt);
        EnvGuard::set("OPENAI_API_KEY", "sk-offload");
        EnvGuard::set("ZORVANE_CLI_OPENAI_API_KEY", std::nullopt);
        EnvGuard::set("ZORVANE_CLI_OPENAI_BASE_URL", std::nullopt);
        EnvGuard::set("_VXDIAG_LLM_HEADERS", std::nullopt);
        EnvGuard::set("OPENAI_BASE_URL", server_.base_url());
        // fresh() runs after the environment changes so the cached home directory, settings and
        // caches are read again from the new values.
        fresh();
        fs::create_directories(home_.path() + "/history");
        // Paths under /conversation_history/ go to home/history, and everything else to home. The
        // event's file_path "/conversation_history/thread-1.md" therefore lands at
        // home/history/thread-1.md, which history() reads.
        backend_ = std::make_shared<CompositeBackend>(
            std::make_shared<FileBackend>(home_.path()),
            std::vector<std::pair<std::string, BackendPtr>>{
                {"/conversation_history/", std::make_shared<FileBackend>(home_.path() + "/history", true)}});
    }
    void TearDown() override { fresh(); }
    // TearDown calls this too, so no cached home or settings from this test's environment leak
    // into the next test.
    static void fresh() {
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
        clear_caches();
    }

    // Builds n messages "message i" for i from `from` to from+n-1, human at even i and AI at odd
    // i. For example, conversation(4, 10) gives human 10, AI 11, human 12, AI 13, which continues
    // the numbering of conversation(10).
    static std::vector<MessagePtr> conversation(int n, int from = 0) {
        std::vector<MessagePtr> out;
        for (int i = from; i < from + n; ++i) {
            std::string t = "message " + std::to_string(i);
            out.push_back(i % 2 ? ai_message(t, {}, new_message_id()) : human_message(t, new_message_id()));
        }
        return out;
    }
    // Leaves context_limit at its default, so the keep budget is a message count. The thread id
    // fixes the history file name, and total_context_tokens 1234 is only echoed back.
    OffloadRequest request(std::vector<MessagePtr> messages, Value prior = Value()) {
        OffloadRequest r;
        r.messages = std::move(messages);
        r.prior_event = std::move(prior);
        r.thread_id = "thread-1";
        r.model_spec = "openai:gpt-test";
        r.total_context_tokens = 1234;
        r.backend = backend_;
        return r;
    }
    std::string history() const { return TempDir::read(home_.path() + "/history/thread-1.md"); }
    // Only requests that matched a scripted turn carry a numeric "turn". The summary turn is the
    // only one, so this counts summariser calls.
    size_t summary_calls() const {
        size_t n = 0;
        for (const auto& q : server_.requests()) n += q["turn"].is_number() ? 1 : 0;
        return n;
    }

    EnvGuard env_;
    TempDir home_;
    ScriptedModelServer server_;
    std::shared_ptr<CompositeBackend> backend_;
};

// Six messages do not exceed the default keep budget of the last six messages, so nothing is
// summarised and the counts are reported back unchanged.
TEST_F(OffloadTest, WithinBudgetNothingHappens) {
    auto messages = conversation(6);
    auto out = perform_offload(request(messages));
    ASSERT_TRUE(std::holds_alternative<OffloadThresholdNotMet>(out));
    const auto& nm = std::get<OffloadThresholdNotMet>(out);
    EXPECT_EQ(nm.conversation_tokens, Summarizer::approx_tokens(messages));
    EXPECT_EQ(nm.total_context_tokens, 1234);
    EXPECT_FALSE(nm.context_limit);
    EXPECT_EQ(nm.budget_str, "last 6 messages");

    // A known window keeps a tenth of it.
    auto r = request(messages);
    r.context_limit = 200000;
    out = perform_offload(r);
    ASSERT_TRUE(std::holds_alternative<OffloadThresholdNotMet>(out));
    // A tenth of 200000 is 20000, formatted the way the summary note formats counts.
    EXPECT_EQ(std::get<OffloadThresholdNotMet>(out).budget_str, format_token_count(20000) + " tokens");
    EXPECT_EQ(std::get<OffloadThresholdNotMet>(out).context_limit, 200000);

    // Neither call reached the model or created the history file.
    EXPECT_EQ(summary_calls(), 0u);
    EXPECT_FALSE(fs::exists(home_.path() + "/history/thread-1.md"));
}

// With ten messages and six kept, messages 0–3 are offloaded and the cutoff is 4.
TEST_F(OffloadTest, TwoOffloadsAppendTwoSections) {
    auto stored = conversation(10);
    auto out = perform_offload(request(stored));
    ASSERT_TRUE(std::holds_alternative<OffloadResult>(out));
    auto first = std::get<OffloadResult>(out);
    EXPECT_EQ(first.messages_offloaded, 4);
    EXPECT_EQ(first.messages_kept, 6);
    EXPECT_FALSE(first.offload_warning);
    EXPECT_EQ(first.new_event["cutoff_index"], 4);
    EXPECT_EQ(first.new_event["file_path"], "/conversation_history/thread-1.md");
    EXPECT_EQ(first.tokens_before, Summarizer::approx_tokens(stored));
    auto summary = Message::from_json(first.new_event["summary_message"]);
    EXPECT_TRUE(Summarizer::is_summary(summary));
    std::string text = summary.text();
    // The model's streamed reply is wrapped between <summary> tags on lines of its own.
    EXPECT_NE(text.find("<summary>\nThe user checked two hosts.\n</summary>"), std::string::npos);
    // The note gives the tokens of the four offloaded messages, then an arrow, then the count
    // after offload.
    std::string note = "\n\n4 messages were offloaded (" + format_token_count(Summarizer::approx_tokens(
                           std::vector<MessagePtr>(stored.begin(), stored.begin() + 4))) + " \u2192 ";
    EXPECT_NE(text.find(note), std::string::npos) << text;
    EXPECT_NE(text.find("% decrease), 6 messages unchanged."), std::string::npos);
    // The percentage is rounded with nearbyint: for example, 100 tokens before and 37 after gives
    // 63.
    EXPECT_EQ(first.pct_decrease, static_cast<int64_t>(std::nearbyint(
                                      (first.tokens_before - first.tokens_after) * 100.0 / first.tokens_before)));

    // The summariser saw the older messages with their roles.
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The summariser prompt is the content of the last message in the request body.
    std::string prompt = reqs[0]["body"]["messages"].back()["content"];
    EXPECT_NE(prompt.find("Human: message 0\nAI: message 1\nHuman: message 2\nAI: message 3\n"), std::string::npos);
    // Message 4 is the first kept message, so it must not reach the summariser.
    EXPECT_EQ(prompt.find("message 4"), std::string::npos);

    // Four more messages and a second offload over the first event.
    auto more = conversation(4, 10);
    stored.insert(stored.end(), more.begin(), more.end());
    // The first event is passed as the prior, so the new offload counts from its cutoff.
    out = perform_offload(request(stored, first.new_event));
    ASSERT_TRUE(std::holds_alternative<OffloadResult>(out));
    auto second = std::get<OffloadResult>(out);
    // Effective: summary + messages 4..13 (11); 5 summarised, the summary among them.
    EXPECT_EQ(second.messages_offloaded, 5);
    // The cutoff counts stored messages: 4 from before plus the 4 real messages 4–7 gives 8. The
    // fifth offloaded message is the earlier summary, which is not stored.
    EXPECT_EQ(second.new_event["cutoff_index"], 8);
    std::string h = history();
    // Each offload appends a "## Offloaded at" section. The first starts the file and the second
    // follows it.
    size_t at = h.find("## Offloaded at ");
    size_t again = h.find("## Offloaded at ", at + 1);
    ASSERT_EQ(at, 0u);
    ASSERT_NE(again, std::string::npos);
    // The second section holds only the newly offloaded messages 4–7, not the earlier summary.
    EXPECT_EQ(h.substr(h.find("\n\n", again) + 2),
              "Human: message 4\nAI: message 5\nHuman: message 6\nAI: message 7\n\n");
}

// The prior event already cut at 4. The effective conversation is the summary plus messages 4–9,
// seven in all, of which only the summary is summarised. So nothing new is written, no warning is
// given and the cutoff stays at 4.
TEST_F(OffloadTest, OnlyEarlierSummariesLeaveNoFileAndNoWarning) {
    auto stored = conversation(10);
    Value prior = summarization_event(4, Summarizer::summary_message("earlier", std::nullopt), std::nullopt);
    auto out = perform_offload(request(stored, prior));
    ASSERT_TRUE(std::holds_alternative<OffloadResult>(out));
    const auto& r = std::get<OffloadResult>(out);
    EXPECT_EQ(r.messages_offloaded, 1);
    EXPECT_FALSE(r.offload_warning);
    EXPECT_TRUE(r.new_event["file_path"].is_null());
    EXPECT_EQ(r.new_event["cutoff_index"], 4);
    EXPECT_FALSE(fs::exists(home_.path() + "/history/thread-1.md"));
}

// The throwing backend replaces the composite route, so the history cannot be stored.
TEST_F(OffloadTest, UnreadableHistoryGivesTheWarningAndNoPath) {
    auto r = request(conversation(10));
    r.backend = std::make_shared<ThrowingBackend>(home_.path() + "/history", true);
    auto out = perform_offload(r);
    ASSERT_TRUE(std::holds_alternative<OffloadResult>(out));
    const auto& res = std::get<OffloadResult>(out);
    EXPECT_EQ(res.offload_warning, std::string(OFFLOAD_WARNING));
    EXPECT_EQ(*res.offload_warning,
              "Warning: conversation history could not be saved to storage. Older messages will not be "
              "recoverable. Check logs for details.");
    EXPECT_TRUE(res.new_event["file_path"].is_null());
    // Without a stored file, the summary omits the sentence saying the history was saved in full.
    EXPECT_EQ(Message::from_json(res.new_event["summary_message"]).text().find("saved in full"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_.path() + "/history/conversation_history/thread-1.md"));
}

// Without a key, fresh() makes the model configuration fail. The error comes before any request is
// sent and before any file is written. rfind(prefix, 0) == 0 checks that the message starts with
// the prefix.
TEST_F(OffloadTest, NoWorkingModel) {
    EnvGuard::set("OPENAI_API_KEY", std::nullopt);
    fresh();
    try {
        perform_offload(request(conversation(10)));
        FAIL() << "no error";
    } catch (const OffloadModelError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Offload requires a working model configuration: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(server_.requests().size(), 0u);
    EXPECT_FALSE(fs::exists(home_.path() + "/history/thread-1.md"));
}


// Each resume builds a new graph in a new process: the history route must
// lead to the same file, which gets a second section.
TEST(SummarizationResumeTest, ASecondProcessAppendsToTheSameHistoryFile) {
    // The marker turn answers the summariser with "condensed", and every other request gets
    // "noted" as the agent's reply.
    ScriptedModelServer server(Json::parse(std::string(R"({"turns": [
        {"match": {"contains": ")") + SUMMARY_PROMPT_MARKER + R"("}, "reply": {"text": "condensed"}},
        {"reply": {"text": "noted"}}]})"));
    server.start();
    TempDir home;
    // The driver binary is looked up next to VXDIAG_BINARY in the build directory.
    const std::string driver = (fs::path(VXDIAG_BINARY).parent_path() / "agent_summary_driver").string();
    // Each call starts a separate driver process with the same HOME, an empty VXDIAG_HOME, the
    // server URL, the sessions database, agent name vxdiag and thread-9, plus the given user
    // texts. Stderr is merged into the output and read until EOF.
    auto run = [&](const std::vector<std::string>& texts) {
        std::string cmd = "HOME=" + shell_quote(home.path()) + " VXDIAG_HOME= " + shell_quote(driver) + " " +
                          shell_quote(server.base_url()) + " " + shell_quote(home.path() + "/sessions.db") +
                          " vxdiag thread-9";
        for (const auto& t : texts) cmd += " " + shell_quote(t);
        cmd += " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int st = p ? ::pclose(p) : -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
        // Only the first output line is parsed. With exceptions off, a line that is not JSON
        // yields a discarded value, so the field checks fail instead of throwing.
        return Json::parse(out.substr(0, out.find('\n')), nullptr, false);
    };
    // Three messages reach the trigger in the second turn; one is kept.
    Json first = run({"one", "two"});
    // Two user turns and two replies make four messages; keeping the last two gives a cutoff of 2.
    EXPECT_EQ(first["cutoff_index"], 2);
    const std::string dir = home.path() + "/.vxdiag/agent/vxdiag/conversation_history";
    const std::string file = dir + "/thread-9.md";
    EXPECT_EQ(first["file_path"], "/conversation_history/thread-9.md");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The history directory is created readable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string text = TempDir::read(file);
    // The first section holds the offloaded pair of the first turn.
    EXPECT_EQ(text.substr(text.find("\n\n") + 2), "Human: one\nAI: noted\n\n");

    Json second = run({"three"});
    // The second process resumes thread-9 from the database, extends the same file and moves the
    // cutoff to 4.
    EXPECT_EQ(second["cutoff_index"], 4);
    text = TempDir::read(file);
    size_t again = text.find("## Offloaded at ", 1);
    ASSERT_NE(again, std::string::npos);
    // The second section holds only the next offloaded pair, not the first again.
    EXPECT_EQ(text.substr(text.find("\n\n", again) + 2), "Human: two\nAI: noted\n\n");
}

}  // namespace agent_offload_test
