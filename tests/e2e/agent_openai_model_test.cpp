// The OpenAI-compatible chat model against the scripted model server on
// loopback (plain HTTP, and HTTPS with the test CA).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../unit/env_guard.hpp"
#include "common/tool/http_client.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/model/model_middleware.hpp"
#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/session/settings.hpp"
#include "outside_test_server.hpp"
#include "scripted_model_server.hpp"

namespace agent_openai_model_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::ScriptedModelServer;
using vxdiag::testing_util::TestCerts;
using Json = ScriptedModelServer::Json;

// Drives an OpenAIChatModel against a ScriptedModelServer on loopback. The server answers each
// request from a JSON script of turns, picked by match rules, and records what it receives.
// client() points a model at a server's base URL and merges extra keyword options over the
// defaults. run() streams one request, collects its chunks and turns a ModelCallError into error
// text and a status. The tests check how text and tool calls are assembled, the exact body and
// headers sent, error messages and retry counts, cancellation and HTTPS certificate checks; the
// last test reads the server's own request log over HTTP.
std::shared_ptr<OpenAIChatModel> client(const ScriptedModelServer& server, Value extra = Value::object()) {
    Value kw{{"base_url", server.base_url()}, {"api_key", "sk-test"}};
    // A key in extra overwrites the default of the same name, so {"api_key", ...} would replace
    // sk-test, while {"max_retries", 1} is simply added.
    for (auto it = extra.begin(); it != extra.end(); ++it) kw[it.key()] = *it;
    return std::make_shared<OpenAIChatModel>("gpt-test", kw);
}

// Smallest useful request: a system prompt and one human message.
ModelRequest hello() {
    ModelRequest r;
    r.system_prompt = "You are terse.";
    r.messages = {human_message("hello")};
    return r;
}

// When the call threw ModelCallError, reply stays null, error holds its text and status its code;
// on success error is empty and status stays 0.
struct Streamed {
    MessagePtr reply;
    std::vector<MessagePtr> chunks;
    std::string error;
    long status = 0;
};

// Only ModelCallError is caught; RunCancelled and other exceptions reach the test. The default
// stop token can never be triggered.
Streamed run(ChatModel& model, const ModelRequest& r, std::stop_token stop = {}) {
    Streamed s;
    try {
        // Every streamed chunk is kept in arrival order, so a test can inspect the last one.
        s.reply = model.stream(r, [&](const MessagePtr& c) { s.chunks.push_back(c); }, stop);
    } catch (const ModelCallError& e) {
        s.error = e.what();
        s.status = e.status();
    }
    return s;
}

// One turn answers a request whose last message is from the user: two text pieces, then three tool
// calls. call_a's arguments are split across two pieces and its header is sent again; call_b's
// pieces never form valid JSON; call_c has an empty argument string.
TEST(OpenAIModelTest, StreamsTextAndToolCallsWithUsage) {
    ScriptedModelServer server(Json::parse(R"({"turns": [
        {"match": {"last_role": "user"}, "reply": {
            "text": ["Let me ", "look."],
            "tool_calls": [
                {"id": "call_a", "name": "ls", "args": ["{\"pa", "th\": \"/tmp\"}"], "repeat_header": true},
                {"id": "call_b", "name": "grep", "args": ["{\"pattern\": ", "oops"]},
                {"id": "call_c", "name": "todo", "args": ""}],
            "usage": {"prompt_tokens": 11, "completion_tokens": 7}}}]})"));
    server.start();
    auto model = client(server);
    Streamed s = run(*model, hello());
    ASSERT_EQ(s.error, "");
    ASSERT_TRUE(s.reply);
    EXPECT_EQ(s.reply->text(), "Let me look.");
    // Only call_a and call_c count as valid; call_b is listed under invalid_tool_calls with its
    // raw joined argument text.
    ASSERT_EQ(s.reply->tool_calls.size(), 2u);
    EXPECT_EQ(s.reply->tool_calls[0].id, "call_a");
    EXPECT_EQ(s.reply->tool_calls[0].name, "ls");  // a repeated name is not doubled
    EXPECT_EQ(s.reply->tool_calls[0].args, (Value{{"path", "/tmp"}}));
    EXPECT_EQ(s.reply->tool_calls[1].name, "todo");
    // An empty argument string becomes an empty object instead of being rejected as invalid.
    EXPECT_EQ(s.reply->tool_calls[1].args, Value::object());
    ASSERT_EQ(s.reply->invalid_tool_calls.size(), 1u);
    EXPECT_EQ(s.reply->invalid_tool_calls[0].id, "call_b");
    EXPECT_EQ(s.reply->invalid_tool_calls[0].args, "{\"pattern\": oops");
    // prompt/completion counts are renamed to input/output, and the total is their sum: 11 + 7 =
    // 18.
    EXPECT_EQ(s.reply->usage_metadata, (Value{{"input_tokens", 11}, {"output_tokens", 7}, {"total_tokens", 18}}));
    ASSERT_FALSE(s.chunks.empty());
    EXPECT_TRUE(s.chunks.back()->last_chunk);
    EXPECT_EQ(s.reply->response_metadata["finish_reason"], "tool_calls");
}

TEST(OpenAIModelTest, RequestShape) {
    ScriptedModelServer server(Json::parse(R"([{"text": "ok"}])"));
    server.start();
    // EnvGuard saves these variables and restores them when the test ends. HOME points to a fresh
    // temporary directory so no real user settings file is read.
    EnvGuard env({"OPENAI_API_KEY", "ZORVANE_CLI_OPENAI_API_KEY", "OPENAI_BASE_URL", "_VXDIAG_LLM_HEADERS", "HOME",
                  "VXDIAG_HOME"});
    vxdiag::testing_util::TempDir home;
    EnvGuard::set("HOME", home.path());
    EnvGuard::set("VXDIAG_HOME", std::nullopt);
    EnvGuard::set("OPENAI_API_KEY", "sk-shape");
    EnvGuard::set("ZORVANE_CLI_OPENAI_API_KEY", std::nullopt);
    EnvGuard::set("OPENAI_BASE_URL", server.base_url());
    EnvGuard::set("_VXDIAG_LLM_HEADERS", R"({"X-Team": "diag"})");
    // The resets come after the environment is changed so that the home directory and settings are
    // worked out again from the new values.
    reset_user_home_dir_for_tests();
    reset_settings_for_tests();
    clear_caches();

    // The current model is an Anthropic one; the run switches to OpenAI and
    // sets a temperature: the Anthropic-only setting must not reach the wire.
    class Current : public ChatModel {
    public:
        std::string provider() const override { return "anthropic"; }
        std::string model_name() const override { return "claude-x"; }
        // Returns nullptr. The "ok" text checked below can only come from the server, so that
        // check shows the middleware swapped this model out before the call.
        MessagePtr stream(const ModelRequest&, const ChunkCallback&, std::stop_token) override { return nullptr; }
    };
    ModelRequest r;
    r.model = std::make_shared<Current>();
    r.system_prompt = "Be brief.";
    // cache_control must be dropped for OpenAI, while max_tokens must reach the body as 64.
    r.settings = Value{{"cache_control", Value{{"type", "ephemeral"}}}, {"max_tokens", 64}};
    Message asked;
    asked.type = MessageType::Ai;
    asked.content = "";
    asked.tool_calls = {ToolCall{"c1", "ls", Value{{"path", "/"}}}};
    // An invalid call's raw argument text "{broken" goes back to the provider unchanged as its
    // arguments string.
    asked.invalid_tool_calls = {InvalidToolCall{"c2", "grep", "{broken", "not JSON"}};
    r.messages = {human_message("list /"), make_message(asked), tool_message("a b", "c1", "ls"),
                  tool_message("Error: bad arguments", "c2", "grep", "error")};
    r.tools = {make_tool("ls", "List a directory", Value{{"type", "object"}, {"properties", Value{{"path", Value{{"type", "string"}}}}}},
                         nullptr)};
    // The runtime config asks for "openai:gpt-4o" with temperature 0; the body's model is the part
    // after the colon.
    Runtime runtime("t1", Value{{"model", "openai:gpt-4o"}, {"model_params", Value{{"temperature", 0}}}}, Value::object(),
                    std::stop_token{}, Namespace{}, nullptr);
    r.runtime = &runtime;
    ConfigurableModelMiddleware mw;
    // The handler streams with a null chunk callback; only the final message is used.
    ModelResponse resp = mw.wrap_model_call(r, [](const ModelRequest& req) {
        return ModelResponse{{req.model->stream(req, nullptr, {})}, nullptr};
    });
    ASSERT_TRUE(resp.ai());
    EXPECT_EQ(resp.ai()->text(), "ok");

    Json reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Json& q = reqs[0];
    // The base URL taken from OPENAI_BASE_URL already ends in /v1, and the client appends
    // /chat/completions.
    EXPECT_EQ(q["path"], "/v1/chat/completions");
    EXPECT_EQ(q["headers"]["Authorization"], "Bearer sk-shape");
    // This header comes from the JSON object in _VXDIAG_LLM_HEADERS.
    EXPECT_EQ(q["headers"]["X-Team"], "diag");
    EXPECT_EQ(q["headers"]["Content-Type"], "application/json");
    const Json& b = q["body"];
    EXPECT_EQ(b["model"], "gpt-4o");
    EXPECT_EQ(b["stream"], true);
    EXPECT_EQ(b["stream_options"], (Json{{"include_usage", true}}));
    EXPECT_EQ(b["temperature"], 0);
    EXPECT_EQ(b["max_tokens"], 64);
    EXPECT_FALSE(b.contains("cache_control"));
    EXPECT_EQ(b["tools"], Json::parse(R"([{"type": "function", "function": {"name": "ls", "description": "List a directory",
        "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}}])"));
    // The system prompt comes first, and the assistant's empty content is sent as null. Tool
    // messages carry only tool_call_id and content; the tool name and the "error" status are not
    // sent.
    EXPECT_EQ(b["messages"], Json::parse(R"([
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "list /"},
        {"role": "assistant", "content": null, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "ls", "arguments": "{\"path\": \"/\"}"}},
            {"id": "c2", "type": "function", "function": {"name": "grep", "arguments": "{broken"}}]},
        {"role": "tool", "tool_call_id": "c1", "content": "a b"},
        {"role": "tool", "tool_call_id": "c2", "content": "Error: bad arguments"}])"));
    // Reset again so that settings cached from the temporary home do not carry into later tests.
    reset_settings_for_tests();
    reset_user_home_dir_for_tests();
    clear_caches();
}

TEST(OpenAIModelTest, ErrorAnswersCarryTheProvidersMessage) {
    ScriptedModelServer server(Json::parse(R"([
        {"match": {"contains": "auth"}, "reply": {"status": 401, "body": {"error": {"message": "Incorrect API key provided"}}}},
        {"match": {"contains": "boom"}, "reply": {"status": 500, "body": "upstream exploded"}}])"));
    server.start();
    // max_retries 1 allows one extra attempt after a failure that can be retried.
    auto model = client(server, Value{{"max_retries", 1}});
    ModelRequest r;
    r.messages = {human_message("auth please")};
    Streamed s = run(*model, r);
    EXPECT_EQ(s.error, "Incorrect API key provided");
    EXPECT_EQ(s.status, 401);
    // Request counts are totals since the server started; a 401 is sent only once.
    EXPECT_EQ(server.requests().size(), 1u);  // no retry for a client error

    r.messages = {human_message("boom")};
    s = run(*model, r);
    // A body that is not JSON is quoted verbatim after the status and the full URL.
    EXPECT_EQ(s.error, "HTTP 500 from " + server.base_url() + "/chat/completions: upstream exploded");
    // 1 earlier request + 2 attempts at the 500 = 3.
    EXPECT_EQ(server.requests().size(), 3u);  // tried once more

    r.messages = {human_message("nobody scripted this")};
    s = run(*model, r);
    // The test expects status 599 for a request no turn matches, with the server's explanation
    // kept in the error text.
    EXPECT_EQ(s.status, 599);
    EXPECT_NE(s.error.find("no scripted turn matches the request (last role 'user'"), std::string::npos) << s.error;
}

// The first "retry" turn answers only once (times 1) with a 503, so the second attempt reaches the
// successful turn. The "drop" reply breaks off after drop_after, and the "short" reply ends
// without a finish reason or done marker.
TEST(OpenAIModelTest, RetriesBeforeTheFirstByteOnly) {
    ScriptedModelServer server(Json::parse(R"([
        {"match": {"contains": "retry"}, "times": 1, "reply": {"status": 503, "body": {"error": {"message": "busy"}}}},
        {"match": {"contains": "retry"}, "reply": {"text": ["fine"]}},
        {"match": {"contains": "drop"}, "reply": {"text": ["a", "b", "c", "d"], "drop_after": 3}},
        {"match": {"contains": "short"}, "reply": {"text": ["a"], "finish_reason": null, "done": false}}])"));
    server.start();
    auto model = client(server);
    ModelRequest r;
    r.messages = {human_message("retry")};
    Streamed s = run(*model, r);
    EXPECT_EQ(s.error, "");
    ASSERT_TRUE(s.reply);
    EXPECT_EQ(s.reply->text(), "fine");
    // The 503 and the successful retry make 2 requests.
    EXPECT_EQ(server.requests().size(), 2u);

    // A stream that breaks off is an error, never a short answer, and is not
    // sent again (its first pieces reached the caller already).
    r.messages = {human_message("drop")};
    s = run(*model, r);
    EXPECT_NE(s.error.find("the model's reply broke off"), std::string::npos) << s.error;
    EXPECT_FALSE(s.reply);
    // The count rises only from 2 to 3: a stream that already delivered chunks is not retried.
    EXPECT_EQ(server.requests().size(), 3u);

    r.messages = {human_message("short")};
    s = run(*model, r);
    // A stream that closes normally but has no finish reason or done marker still counts as
    // incomplete.
    EXPECT_EQ(s.error, "the model's reply stream ended before the reply was complete");
}

TEST(OpenAIModelTest, UnreachableEndpointIsRetriedThenReported) {
    int port;
    {
        // The server is started and destroyed inside this block, so the test can rely on nothing
        // listening on that port afterwards.
        ScriptedModelServer gone(Json::array());
        gone.start();
        port = gone.port();
    }
    OpenAIChatModel model("m", Value{{"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"}, {"max_retries", 1}});
    Streamed s = run(model, hello());
    // rfind with position 0 returns 0 only when the error starts with this prefix.
    EXPECT_EQ(s.error.rfind("cannot reach the model endpoint: ", 0), 0u) << s.error;
}

TEST(OpenAIModelTest, CancelEndsASlowReplyPromptlyAndTheServerSeesTheClientGo) {
    // The reply repeats "tick " every 50 ms and never finishes, so only cancellation can end the
    // call.
    ScriptedModelServer server(Json::parse(R"([{"text": ["tick "], "forever": true, "delay_ms": 50}])"));
    server.start();
    auto model = client(server);
    std::stop_source stop;
    std::atomic<int> chunks{0};
    std::chrono::steady_clock::time_point stopped_at;
    std::thread canceller([&] {
        // Waits until the server has sent at least 3 events on the first request, then records the
        // time and asks for the stop.
        server.wait_for([](const Json& reqs) { return !reqs.empty() && reqs[0]["events"].get<int>() >= 3; });
        stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    // stream is called directly because run() would not catch RunCancelled.
    EXPECT_THROW(model->stream(hello(), [&](const MessagePtr&) { ++chunks; }, stop.get_token()), RunCancelled);
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    // At least two chunks reached the callback before the stop took effect.
    EXPECT_GE(chunks.load(), 2);
    // The reply never ends: 20 s tell a prompt stop from none on busy cores.
    EXPECT_LT(returned - stopped_at, std::chrono::seconds(20));
    // The server marks the request disconnected once the client closes its connection.
    EXPECT_TRUE(server.wait_for([](const Json& reqs) { return reqs[0]["disconnected"] == true; }));
}

// Both servers use the same script; only the certificate differs, and only the trusted server's
// certificate passes the check against the test CA.
TEST(OpenAIModelTest, HttpsWithTheTestCaAndAnUntrustedCertificate) {
    TestCerts certs;
    Json script = Json::parse(R"([{"text": "secure"}])");
    ScriptedModelServer trusted(script, {certs.server_cert, certs.server_key});
    ScriptedModelServer rogue(script, {certs.rogue_cert, certs.rogue_key});
    trusted.start();
    rogue.start();
    Streamed ok = run(*client(trusted, Value{{"ca_file", certs.ca_file}}), hello());
    EXPECT_EQ(ok.error, "");
    ASSERT_TRUE(ok.reply);
    EXPECT_EQ(ok.reply->text(), "secure");

    // max_retries 0 gives a single attempt, so the certificate failure is reported at once.
    Streamed refused = run(*client(rogue, Value{{"ca_file", certs.ca_file}, {"max_retries", 0}}), hello());
    EXPECT_NE(refused.error.find("cannot reach the model endpoint"), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
    // The TLS handshake fails before any request reaches the rogue server's log.
    EXPECT_TRUE(rogue.requests().empty());
}

// The match needs all three conditions: a marker in the system prompt, a last message with the
// tool role, and tool_call_id c9.
TEST(ScriptedModelServerTest, ListsItsRequestsOverHttp) {
    ScriptedModelServer server(Json::parse(R"([
        {"match": {"system_contains": "MARKER-1", "last_role": "tool", "tool_call_id": "c9"}, "reply": {"text": "seen"}}])"));
    server.start();
    auto model = client(server);
    ModelRequest r;
    r.system_prompt = "prompt with MARKER-1 inside";
    r.messages = {human_message("x"), ai_message("", {ToolCall{"c9", "ls", Value::object()}}), tool_message("out", "c9")};
    Streamed s = run(*model, r);
    ASSERT_TRUE(s.reply) << s.error;
    EXPECT_EQ(s.reply->text(), "seen");
    HttpRequest get;
    // The server lists its recorded requests as JSON at /__requests.
    get.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/__requests";
    // The client may finish reading at the end marker before the server has
    // noted the reply as sent: ask until it has, within a generous limit.
    Json listed;
    // Polls every 10 ms for up to 30 s; after the deadline the loop stops and the assertions below
    // report what was seen.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        listed = Json::parse(HttpClient::perform_checked(get).body);
        if ((listed.size() == 1 && listed[0].value("finished", false)) || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["turn"], 0);
    EXPECT_EQ(listed[0]["finished"], true);
    // Index 3 is the tool message: the system prompt comes first, then the human, ai and tool
    // messages.
    EXPECT_EQ(listed[0]["body"]["messages"][3]["tool_call_id"], "c9");
}

}  // namespace agent_openai_model_test
