/*
 * Tests the model middleware layer, in four parts: building the "### Model Identity" system-prompt
 * section and swapping it into an existing prompt, repairing malformed tool-call argument text,
 * folding repairable invalid calls back into a response, and applying per-run model overrides.
 * StubModel reports a fixed provider and name and answers every stream call with an "ok" AI
 * message. ConfigurableModelTest builds each request around a fresh Runtime whose context carries
 * the "model" and "model_params" overrides. Its resolver records every spec it is asked for in
 * `asked`, so a test can show that no resolve took place.
 */
#include "handler/agent/model/model_middleware.hpp"

#include <gtest/gtest.h>

#include "agent_log_capture.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/model/model_identity.hpp"

namespace agent_model_middleware_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;

// Returns the provider and name given at construction; stream ignores the request, callback and
// stop token and always yields ai_message("ok").
class StubModel : public ChatModel {
public:
    StubModel(std::string provider, std::string name) : provider_(std::move(provider)), name_(std::move(name)) {}
    std::string provider() const override { return provider_; }
    std::string model_name() const override { return name_; }
    MessagePtr stream(const ModelRequest&, const ChunkCallback&, std::stop_token) override { return ai_message("ok"); }

private:
    std::string provider_, name_;
};

// Each case shows one form. Without a provider or limit there is only the name line. A provider is
// added in parentheses. The limit gets thousands separators (1234567 becomes 1,234,567, while 999
// stays bare). Unsupported kinds come in std::set order, the first capitalised, joined as "X", "X
// and Y" or "X, Y, and Z". A missing or empty name gives an empty section.
TEST(ModelIdentityTest, SectionInItsNumberAndListForms) {
    struct Case {
        std::optional<std::string> provider;
        std::optional<int64_t> limit;
        std::set<std::string> kinds;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}, "### Model Identity\n\nYou are running as model `m1`.\n\n"},
        {"openai", 1234567, {},
         "### Model Identity\n\nYou are running as model `m1` (provider: openai).\nYour context window is 1,234,567 "
         "tokens.\n\n"},
        {std::nullopt, 999, {"image"},
         "### Model Identity\n\nYou are running as model `m1`.\nYour context window is 999 tokens.\nImage input may "
         "not be available for this model. Do not attempt to read or process these content types.\n\n"},
        {std::nullopt, 1000, {"pdf", "image"},
         "### Model Identity\n\nYou are running as model `m1`.\nYour context window is 1,000 tokens.\nImage and pdf "
         "input may not be available for this model. Do not attempt to read or process these content types.\n\n"},
        {std::nullopt, std::nullopt, {"video", "audio", "pdf"},
         "### Model Identity\n\nYou are running as model `m1`.\nAudio, pdf, and video input may not be available for "
         "this model. Do not attempt to read or process these content types.\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_model_identity_section("m1", c.provider, c.limit, c.kinds), c.expected);
    EXPECT_EQ(build_model_identity_section(std::nullopt), "");
    EXPECT_EQ(build_model_identity_section(""), "");
}

// The replaced span runs from the heading to the next "###" heading, so a later identity section
// is untouched, or to the end when no heading follows. A heading without a blank line after it
// does not match, and the prompt comes back as given.
TEST(ModelIdentityTest, ReplacesOnlyTheFirstSectionUpToTheNextHeading) {
    std::string prompt = "intro\n### Model Identity\n\nold text\n### Next\nrest\n### Model Identity\n\nsecond";
    EXPECT_EQ(replace_model_identity(prompt, "NEW\n"), "intro\nNEW\n### Next\nrest\n### Model Identity\n\nsecond");
    EXPECT_EQ(replace_model_identity("a\n### Model Identity\n\ntill the end", "X"), "a\nX");
    EXPECT_EQ(replace_model_identity("### Model Identity\nno blank line", "X"), "### Model Identity\nno blank line");
}

// Line numbers at line starts are removed only when white space follows them. That white space may
// be ASCII, a line feed, U+00A0 or U+2003. Trailing commas before } or ] are dropped. The repair
// succeeds only if the result parses as a JSON object, so lists, strings, unclosed objects and a
// number glued to the brace all fail.
TEST(ToolCallRepairTest, RewritesLineNumbersAndTrailingCommasIntoObjectsOnly) {
    struct Case {
        const char* raw;
        const char* expected;  // nullptr: stays invalid
    };
    const Case cases[] = {
        {"1 {\n2   \"path\": \"/tmp\",\n3 }", R"({"path": "/tmp"})"},
        {"  12  {\"a\": [1, 2,],}", R"({"a": [1, 2]})"},
        {"1\n{\"a\": 1}", R"({"a": 1})"},                       // the blanks after the number may be a line feed
        {"1\xc2\xa0{\"a\": 1 ,\n }", R"({"a": 1})"},            // a no-break space is white space too
        {"7\xe2\x80\x83{\"a\": 1}", R"({"a": 1})"},            // an em space after the number
        {"\xe2\x80\x83" "7 {\"a\": 1}", nullptr},             // leading blanks stay, and JSON refuses an em space
        {"[1, 2,]", nullptr},                                    // a list is no argument map
        {"\"text\"", nullptr},
        {"{\"a\": 1", nullptr},
        {"12{\"a\": 1}", nullptr},                               // no blank after the number
    };
    for (const auto& c : cases) {
        // Parsed results are compared as Values, so key spacing and formatting in the expected
        // text do not matter.
        auto got = repair_tool_call_args(c.raw);
        if (c.expected) {
            // ASSERT stops the case before *got could dereference an empty optional.
            ASSERT_TRUE(got) << c.raw;
            EXPECT_EQ(*got, Value::parse(c.expected)) << c.raw;
        } else {
            EXPECT_FALSE(got) << c.raw;
        }
    }
}

// Valid calls keep their place at the front, and repaired calls follow (c2's "1 {...,}" becomes
// {"path": "/etc"}). Calls that cannot be repaired, such as a list or blank text, stay invalid and
// keep their order. The message id, content, the other result messages and the structured response
// carry over.
TEST(ToolCallRepairTest, ResponseKeepsValidCallsFirstAndUnrepairableOnesInvalid) {
    AgentLogCapture logs;
    Message m;
    m.type = MessageType::Ai;
    m.id = "r1";
    m.content = "working";
    m.tool_calls = {ToolCall{"c1", "ls", Value{{"path", "/"}}}};
    m.invalid_tool_calls = {InvalidToolCall{"c2", "read_file", "1 {\"path\": \"/etc\",}", "bad"},
                            InvalidToolCall{"c3", "grep", "[1]", "bad"}, InvalidToolCall{"c4", "glob", "   ", "bad"}};
    // A second message in result checks that only the AI message is rewritten and the tool message
    // passes through at index 1.
    MessagePtr extra = tool_message("x", "c0");
    ModelResponse in{{make_message(m), extra}, Value{{"k", 1}}};
    ModelResponse out = ToolCallRepairMiddleware::repair_response(in);
    const Message* ai = out.ai();
    ASSERT_TRUE(ai);
    ASSERT_EQ(ai->tool_calls.size(), 2u);
    EXPECT_EQ(ai->tool_calls[0].id, "c1");
    EXPECT_EQ(ai->tool_calls[1].id, "c2");
    EXPECT_EQ(ai->tool_calls[1].name, "read_file");
    EXPECT_EQ(ai->tool_calls[1].args, (Value{{"path", "/etc"}}));
    ASSERT_EQ(ai->invalid_tool_calls.size(), 2u);
    EXPECT_EQ(ai->invalid_tool_calls[0].id, "c3");
    EXPECT_EQ(ai->invalid_tool_calls[1].id, "c4");
    EXPECT_EQ(ai->id, "r1");
    EXPECT_EQ(ai->content, "working");
    EXPECT_EQ(out.result[1], extra);
    EXPECT_EQ(out.structured_response, (Value{{"k", 1}}));
    // Both outcomes are logged by name and id, the failure with its raw text.
    EXPECT_TRUE(logs.contains("Repaired invalid tool call 'read_file' (id=c2)"));
    EXPECT_TRUE(logs.contains("Could not repair invalid tool call 'grep' (id=c3): [1]"));

    // Nothing repaired: the very same response.
    Message only_bad = m;
    // With only an unrepairable call, repair_response hands back the very message pointer it was
    // given.
    only_bad.invalid_tool_calls = {InvalidToolCall{"c3", "grep", "[1]", "bad"}};
    ModelResponse same{{make_message(only_bad)}, nullptr};
    EXPECT_EQ(ToolCallRepairMiddleware::repair_response(same).result[0], same.result[0]);
}

class ConfigurableModelTest : public ::testing::Test {
protected:
    // Each call replaces `runtime`, so only the most recently built request has a live runtime
    // pointer. Tests use each request before building the next.
    ModelRequest request(Value context, Value settings = Value::object(), std::string prompt = "") {
        runtime = std::make_unique<Runtime>("t1", std::move(context), Value::object(), std::stop_token{}, Namespace{},
                                            nullptr);
        ModelRequest r;
        r.model = current;
        r.settings = std::move(settings);
        // An empty prompt leaves system_prompt unset rather than setting it to an empty string.
        if (!prompt.empty()) r.system_prompt = prompt;
        r.runtime = runtime.get();
        return r;
    }
    ConfigurableModelMiddleware middleware() {
        // The resolver throws ModelConfigError for "bad:model". Any other spec is parsed into
        // provider and model and returns a StubModel with a 128000-token limit and audio
        // unsupported, the values the identity rewrite below expects.
        return ConfigurableModelMiddleware([this](const std::string& spec) -> ModelResult {
            asked.push_back(spec);
            if (spec == "bad:model") throw ModelConfigError("No credentials found for provider 'bad'.");
            auto parsed = ModelSpec::parse(spec);
            ModelResult r;
            r.model = std::make_shared<StubModel>(parsed.provider, parsed.model);
            r.model_name = parsed.model;
            r.provider = parsed.provider;
            r.context_limit = 128000;
            r.unsupported_modalities = {"audio"};
            return r;
        });
    }

    // Matches "anthropic:claude-x", so a context naming that spec needs no resolve.
    std::shared_ptr<ChatModel> current = std::make_shared<StubModel>("anthropic", "claude-x");
    std::unique_ptr<Runtime> runtime;
    std::vector<std::string> asked;
};

// A null context, a request without a runtime, and an empty model with empty model_params all
// return the request as it was, and the resolver is never asked.
TEST_F(ConfigurableModelTest, NoContextOrNoOverridesLeaveTheRequestAlone) {
    auto mw = middleware();
    ModelRequest r = request(nullptr, Value{{"max_tokens", 5}});
    EXPECT_EQ(mw.apply_overrides(r).settings, r.settings);
    r.runtime = nullptr;
    EXPECT_EQ(mw.apply_overrides(r).model, current);
    ModelRequest empty = request(Value{{"model", ""}, {"model_params", Value::object()}});
    EXPECT_EQ(mw.apply_overrides(empty).model, current);
    EXPECT_TRUE(asked.empty());
}

// The spec equals the current model: the model is kept and model_params are merged over settings
// (temperature 1 becomes 0, max_tokens stays 5), with no resolve.
TEST_F(ConfigurableModelTest, SameModelGainsOnlyTheSettings) {
    auto mw = middleware();
    ModelRequest r = request(Value{{"model", "anthropic:claude-x"}, {"model_params", Value{{"temperature", 0}}}},
                             Value{{"max_tokens", 5}, {"temperature", 1}});
    ModelRequest out = mw.apply_overrides(r);
    EXPECT_EQ(out.model, current);
    EXPECT_EQ(out.settings, (Value{{"max_tokens", 5}, {"temperature", 0}}));
    EXPECT_TRUE(asked.empty());
}

// Leaving Anthropic removes cache_control from settings. The identity section is rebuilt from the
// resolver's name, provider, limit (128,000) and unsupported audio, and the following "### Rules"
// section is kept.
TEST_F(ConfigurableModelTest, SwitchAwayFromAnthropicDropsCacheControlAndRewritesTheIdentity) {
    AgentLogCapture logs;
    auto mw = middleware();
    ModelRequest r = request(Value{{"model", "openai:gpt-4o"}},
                             Value{{"cache_control", Value{{"type", "ephemeral"}}}, {"max_tokens", 5}},
                             "Intro\n### Model Identity\n\nYou are running as model `claude-x`.\n\n### Rules\nBe brief.");
    ModelRequest out = mw.apply_overrides(r);
    EXPECT_EQ(out.model->model_name(), "gpt-4o");
    EXPECT_EQ(out.settings, (Value{{"max_tokens", 5}}));
    EXPECT_EQ(out.system_prompt,
              "Intro\n### Model Identity\n\nYou are running as model `gpt-4o` (provider: openai).\nYour context window is "
              "128,000 tokens.\nAudio input may not be available for this model. Do not attempt to read or process these "
              "content types.\n\n### Rules\nBe brief.");

    // A heading the pattern does not fit: prompt kept, warning logged.
    ModelRequest odd = request(Value{{"model", "openai:gpt-4o"}}, Value::object(), "### Model Identity\nno blank line");
    EXPECT_EQ(mw.apply_overrides(odd).system_prompt, "### Model Identity\nno blank line");
    EXPECT_TRUE(logs.contains("System prompt contains '### Model Identity' but regex did not match; identity section "
                              "was NOT updated for model 'gpt-4o'."));

    // Switching to another Anthropic model keeps the setting.
    ModelRequest to_anthropic = request(Value{{"model", "anthropic:claude-y"}}, Value{{"cache_control", true}});
    EXPECT_EQ(mw.apply_overrides(to_anthropic).settings, (Value{{"cache_control", true}}));
}

// When the resolver throws, model_params are not applied either (no temperature appears), the
// current model stays, and the failure is logged.
TEST_F(ConfigurableModelTest, RefusedModelLeavesTheWholeRequestUnchanged) {
    AgentLogCapture logs;
    auto mw = middleware();
    ModelRequest r = request(Value{{"model", "bad:model"}, {"model_params", Value{{"temperature", 0}}}},
                             Value{{"max_tokens", 5}});
    ModelRequest out = mw.apply_overrides(r);
    EXPECT_EQ(out.model, current);
    EXPECT_EQ(out.settings, (Value{{"max_tokens", 5}}));
    EXPECT_TRUE(logs.contains("Failed to resolve runtime model override 'bad:model'; continuing with current model"));
}

}  // namespace agent_model_middleware_test
