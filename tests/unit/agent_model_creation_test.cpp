/*
 * Checks model creation: picking a default provider:model from environment variables and the
 * settings file, and guessing a provider from a bare model name. It also checks turning a spec
 * into a client with its keyword arguments, profile and context limit, and the error text of each
 * step. The fixture unsets every variable in TOUCHED, points HOME at a temporary directory, moves
 * the working directory into its work subfolder and installs a two-model registry. reset() gives
 * each row of a table test a clean start, and TearDown restores the working directory before
 * clearing settings and caches.
 */
#include "handler/agent/model/model_creation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_log_capture.hpp"
#include "env_guard.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/session/settings.hpp"
#include "temp_dir.hpp"

namespace agent_model_creation_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

// gpt-eyes-shut has image_inputs false and a small token limit. The profile test reads these back
// as a context limit of 8000 and an unsupported image modality.
const char* const REGISTRY = R"(providers:
  openai: openai_compatible
integrations:
  openai_compatible:
    modules: [vxdiag.models]
    profiles:
      gpt-4o: {max_input_tokens: 128000, tool_calling: true, image_inputs: true, pdf_inputs: true}
      gpt-eyes-shut: {max_input_tokens: 8000, tool_calling: true, image_inputs: false}
)";

// Every variable a test here reads or sets. The guard and reset() both walk this list, so a
// variable set in a test but not listed here would carry over between rows.
const std::vector<std::string> TOUCHED = {
    "HOME", "VXDIAG_HOME", "OPENAI_API_KEY", "ZORVANE_CLI_OPENAI_API_KEY", "OPENAI_BASE_URL",
    "ZORVANE_CLI_OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ZORVANE_CLI_ANTHROPIC_API_KEY", "GOOGLE_API_KEY",
    "GOOGLE_CLOUD_PROJECT", "NVIDIA_API_KEY", "_VXDIAG_LLM_HEADERS", "MY_KEY", "ZORVANE_CLI_MY_KEY",
    "ZORVANE_CLI_SHELL_ALLOW_LIST"};

class ModelCreationTest : public ::testing::Test {
protected:
    // old_cwd is saved before the move into home/work, so that TearDown can return there. A
    // settings file read from the working directory then lands inside the temporary tree.
    void SetUp() override {
        for (const auto& n : TOUCHED) EnvGuard::set(n, std::nullopt);
        EnvGuard::set("HOME", home.path());
        old_cwd = fs::current_path();
        fs::create_directories(home.path() + "/work");
        fs::current_path(home.path() + "/work");
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
        set_provider_registry_file(home.write("registry.yml", REGISTRY));
    }
    // A fresh start for the next case of a table.
    void reset() {
        // HOME is kept so the temporary home stays in place. Every other variable is unset and the
        // settings file deleted, so no row inherits an earlier row's environment or file.
        for (const auto& n : TOUCHED)
            if (n != "HOME") EnvGuard::set(n, std::nullopt);
        fs::remove(default_config_path());
        reset_settings_for_tests();
        clear_caches();
    }
    void TearDown() override {
        // The working directory is restored first, because home's destructor removes the tree it
        // points into.
        fs::current_path(old_cwd);
        set_provider_registry_file("");
        reset_settings_for_tests();
        reset_user_home_dir_for_tests();
        clear_caches();
    }
    // The settings file (the same under HOME and, with VXDIAG_HOME unset, the work directory).
    void agent_yml(const std::string& text) {
        fs::create_directories(default_config_dir());
        std::ofstream(default_config_path(), std::ios::binary) << text;
        clear_caches();
    }
    // reset_settings_for_tests runs after the changes so that settings read from the environment
    // see the new values.
    void env(const std::vector<std::pair<std::string, std::string>>& vars) {
        for (const auto& [k, v] : vars) EnvGuard::set(k, v);
        reset_settings_for_tests();
    }
    // Returns the ModelConfigError message, or "(created)" when creation succeeds. Any other
    // exception propagates and fails the test.
    std::string error_of(const std::optional<std::string>& spec, const Value& extra = Value::object(),
                         const std::optional<Value>& profile = std::nullopt) {
        try {
            create_model(spec, extra, profile);
        } catch (const ModelConfigError& e) {
            return e.what();
        }
        return "(created)";
    }

    EnvGuard guard{TOUCHED};
    TempDir home;
    fs::path old_cwd;
};

// Precedence for the default spec: a non-blank llm.model from the settings file, then
// models.default, then models.recent, then a provider whose credentials are present. An llm
// section that is not a map, or a model that is not a string, is ignored.
TEST_F(ModelCreationTest, DefaultRule) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string yml;
        std::string expected;  // the chosen "provider:model", or the error text
    };
    const std::string none = "No credentials configured. Set OPENAI_API_KEY or configure [llm] in agent.yml";
    // Traced: '  Qwen3-235B-A22B ' is trimmed and, having no colon, gets the openai provider,
    // beating models.default. A model with a colon such as 'qwen:7b' is taken as is. A blank
    // llm.model is skipped, and models.default wins over recent.
    const Case cases[] = {
        {{{"OPENAI_API_KEY", "k"}}, "", "openai:gpt-5.2"},
        {{{"ANTHROPIC_API_KEY", "k"}}, "", "anthropic:claude-sonnet-4-6"},
        {{{"GOOGLE_API_KEY", "k"}}, "", "google_genai:gemini-3.1-pro-preview"},
        {{{"GOOGLE_CLOUD_PROJECT", "p"}}, "", "google_vertexai:gemini-3.1-pro-preview"},
        {{{"NVIDIA_API_KEY", "k"}}, "", "nvidia:nvidia/nemotron-3-super-120b-a12b"},
        {{}, "", none},
        {{}, "llm: [not, a, map]\n", none},
        {{}, "llm: {model: 5}\n", none},
        {{}, "llm: {model: '  Qwen3-235B-A22B '}\nmodels: {default: 'anthropic:x'}\n", "openai:Qwen3-235B-A22B"},
        {{}, "llm: {model: 'qwen:7b'}\n", "qwen:7b"},
        {{}, "llm: {model: '   '}\nmodels: {default: 'anthropic:x', recent: 'openai:y'}\n", "anthropic:x"},
        {{{"OPENAI_API_KEY", "k"}}, "models: {recent: 'openai:y'}\n", "openai:y"},
        // An empty override variable hides the plain one: OpenAI counts as unset.
        {{{"OPENAI_API_KEY", "k"}, {"ZORVANE_CLI_OPENAI_API_KEY", ""}, {"NVIDIA_API_KEY", "n"}}, "",
         "nvidia:nvidia/nemotron-3-super-120b-a12b"},
    };
    for (const auto& c : cases) {
        reset();
        env(c.env);
        agent_yml(c.yml);
        std::string got;
        try {
            // Throws ModelConfigError when no rule applies, so the row compares the message
            // instead.
            got = get_default_model_spec();
        } catch (const ModelConfigError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.yml;
    }
}

// llm.model comes from the work directory's settings file, the one that also
// gave the key and the address, even when VXDIAG_HOME moves it away from HOME.
TEST_F(ModelCreationTest, LlmModelFollowsTheWorkDirectory) {
    agent_yml("models: {default: 'openai:from-home'}\n");
    TempDir work;
    work.write("config/agent.yml", "llm: {model: from-work}\n");
    EnvGuard::set("VXDIAG_HOME", work.path());
    // from-work has no colon, so openai is put in front, as with the trimmed model in DefaultRule.
    EXPECT_EQ(get_default_model_spec(), "openai:from-work");
}

// Name matching ignores case (O3, ChatGPT, NVIDIA). For claude and gemini names,
// GOOGLE_CLOUD_PROJECT switches to the Vertex provider, but for claude an Anthropic key takes
// precedence. A name no rule matches gives nullopt.
TEST_F(ModelCreationTest, DetectProvider) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        const char* name;
        std::optional<std::string> provider;
    };
    const Case cases[] = {
        {{}, "gpt-4o", "openai"},
        {{}, "O3-mini", "openai"},
        {{}, "ChatGPT-4o-latest", "openai"},
        {{}, "claude-3", "anthropic"},
        {{{"GOOGLE_CLOUD_PROJECT", "p"}}, "claude-3", "google_vertexai"},
        {{{"GOOGLE_CLOUD_PROJECT", "p"}, {"ANTHROPIC_API_KEY", "k"}}, "claude-3", "anthropic"},
        {{}, "gemini-2", "google_genai"},
        {{{"GOOGLE_CLOUD_PROJECT", "p"}}, "gemini-2", "google_vertexai"},
        {{}, "nemotron-x", "nvidia"},
        {{}, "NVIDIA/x", "nvidia"},
        {{}, "mistral-large", std::nullopt},
    };
    for (const auto& c : cases) {
        reset();
        env(c.env);
        EXPECT_EQ(detect_provider(c.name), c.provider) << c.name;
    }
}

TEST_F(ModelCreationTest, ResolutionAndItsErrors) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string yml;
        std::string spec;
        std::string expected;  // "provider|model" or the start of the error text
    };
    const std::string custom = "models:\n  providers:\n    custom:\n      base_url: 'http://127.0.0.1:1/v1'\n";
    // Traced: a leading colon or no colon lets the provider be detected from the name, while
    // 'openai:' is rejected for its empty model before any credential check. Providers without an
    // integration fail with a missing-package message even when their key is set. class_path
    // errors come in order: format, module import, class lookup, then construction, where a
    // non-http base_url is refused.
    const Case cases[] = {
        {{{"OPENAI_API_KEY", "k"}}, "", ":gpt-4o", "openai|gpt-4o"},
        {{{"OPENAI_API_KEY", "k"}}, "", "gpt-4o", "openai|gpt-4o"},
        {{{"OPENAI_API_KEY", "k"}}, "", "openai:",
         "Invalid model spec 'openai:': model name is required (e.g., 'anthropic:claude-sonnet-4-5' or "
         "'claude-sonnet-4-5')"},
        {{}, "", "gpt-4o",
         "No credentials found for provider 'openai'. Please set the OPENAI_API_KEY environment variable."},
        {{{"OPENAI_API_KEY", "k"}, {"ZORVANE_CLI_OPENAI_API_KEY", ""}}, "", "openai:gpt-4o",
         "No credentials found for provider 'openai'. Please set the OPENAI_API_KEY environment variable."},
        {{}, "models: {providers: {custom: {api_key_env: MY_KEY}}}\n", "custom:m",
         "No credentials found for provider 'custom'. Please set the MY_KEY environment variable."},
        {{}, "", "acme:m1", "Missing package for provider 'acme'."},
        {{{"ANTHROPIC_API_KEY", "k"}}, "", "claude-3", "Missing package for provider 'anthropic'."},
        {{}, "", "mistral-large", "Invalid model configuration for 'mistral-large': "},
        {{{"OPENAI_API_KEY", "k"}}, "models: {providers: {openai: {params: {timeout: 'soon'}}}}\n", "openai:gpt-4o",
         "Invalid model configuration for 'openai:gpt-4o': timeout must be a number of seconds"},
        {{}, custom + "      class_path: nocolon\n", "custom:m",
         "Invalid class_path 'nocolon' for provider 'custom': must be in module.path:ClassName format"},
        {{}, custom + "      class_path: 'acme.chat:Model'\n", "custom:m",
         "Could not import module 'acme.chat' for provider 'custom': No module named 'acme.chat'"},
        {{}, custom + "      class_path: 'vxdiag.models:Nope'\n", "custom:m",
         "Class 'Nope' not found in module 'vxdiag.models' for provider 'custom'"},
        {{}, "models: {providers: {custom: {base_url: 'ftp://x', class_path: 'vxdiag.models:OpenAIChatModel'}}}\n",
         "custom:m",
         "Failed to instantiate 'vxdiag.models:OpenAIChatModel' for 'custom:m': base_url 'ftp://x' is not an http:// "
         "or https:// address"},
        {{}, custom + "      class_path: 'vxdiag.models:OpenAIChatModel'\n", "custom:m", "custom|m"},
    };
    for (const auto& c : cases) {
        reset();
        env(c.env);
        agent_yml(c.yml);
        std::string got;
        try {
            ModelResult r = create_model(c.spec);
            got = r.provider + "|" + r.model_name;
        } catch (const ModelConfigError& e) {
            got = e.what();
        }
        // Only the expected prefix is compared, so a row can pin the start of an error whose tail
        // varies.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.spec << "\n" << c.yml;
    }
}

// Only an llm section (the handler has copied key and address into the
// environment): an OpenAI-compatible client at the configured endpoint.
TEST_F(ModelCreationTest, LlmSectionAloneGivesAnOpenAICompatibleClient) {
    agent_yml("llm:\n  model: Qwen3-235B-A22B\n  api_key: k\n  base_url: https://llm.example/v1\n");
    // The trailing slash of OPENAI_BASE_URL is not doubled when chat/completions is appended to
    // form the endpoint.
    env({{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "https://llm.example/v1/"}});
    ModelResult r = create_model();
    EXPECT_EQ(r.provider, "openai");
    EXPECT_EQ(r.model_name, "Qwen3-235B-A22B");
    auto* client = dynamic_cast<OpenAIChatModel*>(r.model.get());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->endpoint(), "https://llm.example/v1/chat/completions");
    // The model is not in the registry, so no context limit is known.
    EXPECT_FALSE(r.context_limit);
    // Copies the chosen model name and provider into the global settings.
    r.apply_to_settings();
    EXPECT_EQ(settings().model_name, "Qwen3-235B-A22B");
    EXPECT_EQ(settings().model_provider, "openai");
}

// Keyword arguments take the provider's params, then the model's own params, then base_url and the
// key read from the credential variable. Traced: temperature 0.2 is overridden by gpt-4o's 0.5,
// and max_tokens 50 is added.
TEST_F(ModelCreationTest, ProviderKeywords) {
    env({{"OPENAI_API_KEY", "sk-1"}, {"MY_KEY", "mine"}});
    agent_yml(
        "models:\n  providers:\n    openai:\n      base_url: https://gw.example/v1\n      params:\n        temperature: "
        "0.2\n        gpt-4o: {max_tokens: 50, temperature: 0.5}\n    custom:\n      api_key_env: MY_KEY\n");
    Value kw = get_provider_kwargs("openai", "gpt-4o");
    EXPECT_EQ(kw, (Value{{"temperature", 0.5}, {"max_tokens", 50}, {"base_url", "https://gw.example/v1"}, {"api_key", "sk-1"}}));
    // custom has only api_key_env, so the result holds just api_key, read from MY_KEY.
    EXPECT_EQ(get_provider_kwargs("custom"), (Value{{"api_key", "mine"}}));

    struct Case {
        const char* headers;
        Value expected;
    };
    // Only a non-empty JSON object becomes default_headers. An empty object, a list or unparsable
    // text adds nothing, and creation still succeeds.
    const Case cases[] = {
        {R"({"X-Team": "diag", "X-Trace": "1"})", Value{{"X-Team", "diag"}, {"X-Trace", "1"}}},
        {"[]", nullptr},
        {"{}", nullptr},
        {"{not json", nullptr},
    };
    for (const auto& c : cases) {
        EnvGuard::set("_VXDIAG_LLM_HEADERS", c.headers);
        Value got = get_provider_kwargs("openai");
        EXPECT_EQ(got.contains("default_headers") ? got["default_headers"] : Value(nullptr), c.expected) << c.headers;
        EXPECT_NO_THROW(create_model("openai:gpt-4o")) << c.headers;
        // The headers reach openai's arguments but never custom's.
        EXPECT_FALSE(get_provider_kwargs("custom").contains("default_headers"));
    }
}

TEST_F(ModelCreationTest, ProfilesFromTheRegistryTheSettingsFileAndTheCommandLine) {
    env({{"OPENAI_API_KEY", "k"}});
    // The registry profile alone gives gpt-eyes-shut its 8000-token limit and an unsupported image
    // modality.
    ModelResult r = create_model("openai:gpt-eyes-shut");
    EXPECT_EQ(r.context_limit, 8000);
    EXPECT_EQ(r.unsupported_modalities, (std::set<std::string>{"image"}));

    // A non-numeric max_input_tokens leaves no context limit, and gpt-4o's own video_inputs false
    // adds video to the unsupported set.
    agent_yml("models:\n  providers:\n    openai:\n      profile:\n        max_input_tokens: lots\n        gpt-4o: "
              "{video_inputs: false}\n");
    r = create_model("openai:gpt-4o");
    EXPECT_FALSE(r.context_limit);  // a text is no limit
    EXPECT_EQ(r.unsupported_modalities, (std::set<std::string>{"video"}));
    EXPECT_EQ(r.model->profile()["tool_calling"], true);  // registry keys survive the merge

    // The command-line profile is applied last: 4096 replaces the limit, and audio joins video.
    r = create_model("openai:gpt-4o", Value::object(), Value{{"max_input_tokens", 4096}, {"audio_inputs", false}});
    EXPECT_EQ(r.context_limit, 4096);
    EXPECT_EQ(r.unsupported_modalities, (std::set<std::string>{"audio", "video"}));
    // A non-map override is rejected with a message that names the model.
    EXPECT_EQ(error_of("openai:gpt-4o", Value::object(), Value::array()),
              "Could not apply CLI --profile-override to model 'gpt-4o': the overrides are not a map. The model may "
              "not support profile assignment.");

    // extra_kwargs win over everything.
    r = create_model("openai:gpt-4o", Value{{"base_url", "https://other.example/v1"}});
    EXPECT_EQ(dynamic_cast<OpenAIChatModel*>(r.model.get())->base_url(), "https://other.example/v1");
}

// The key travels with every request: a plain-http address away from this
// host is warned about (once); header values cannot smuggle in lines.
TEST_F(ModelCreationTest, PlainHttpWarningAndHeaderLines) {
    AgentLogCapture logs;
    env({{"OPENAI_API_KEY", "k"}});
    // Loopback hosts are exempt from the plain-http warning.
    create_model("openai:gpt-4o", Value{{"base_url", "http://127.0.0.1:8000/v1"}});
    create_model("openai:gpt-4o", Value{{"base_url", "http://localhost:8000/v1"}});
    EXPECT_FALSE(logs.contains("uses http://"));
    create_model("openai:gpt-4o", Value{{"base_url", "http://llm.example:8000/v1"}});
    create_model("openai:gpt-4o", Value{{"base_url", "HTTP://other.example/v1"}});
    // The log must hold exactly one line, for the first remote plain-http address. The second,
    // with an upper-case scheme, adds nothing.
    EXPECT_EQ(logs.text(),
              "The model address http://llm.example:8000/v1 uses http://: the API key and the conversation are sent in "
              "the clear. Use an https:// address to protect them.\n");

    // A CR LF inside a header value is rejected while the configuration is built, and the message
    // names the header key.
    EnvGuard::set("_VXDIAG_LLM_HEADERS", R"({"X-Team": "diag\r\nX-Evil: 1"})");
    EXPECT_EQ(error_of("openai:gpt-4o"),
              "Invalid model configuration for 'openai:gpt-4o': default_headers entry 'X-Team' is not a valid header");
}

}  // namespace agent_model_creation_test
