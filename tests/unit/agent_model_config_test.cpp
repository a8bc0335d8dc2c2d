/*
 * Checks the model configuration layer: parsing provider:model specs, answering whether a provider
 * has credentials from environment variables and the settings file, loading the models section and
 * caching it, and reading model profiles from a provider registry. The fixture points HOME at a
 * temporary directory, unsets every credential variable the tests touch and installs a small
 * registry file, so each test starts from a known environment. TearDown resets the registry path
 * and the home directory override, then clears all caches. Tests that change the settings file
 * call write(), which clears caches so the next load reads the new text.
 */
#include "handler/agent/model/model_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_log_capture.hpp"
#include "common/tool/yaml_utils.hpp"
#include "env_guard.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "temp_dir.hpp"

namespace agent_model_config_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

namespace {

// Maps provider names to kits and each kit to its model profiles. It includes a kit whose profiles
// are a list (broken), a provider naming a kit that is not defined (bare), and a kit no provider
// names that is reached only through its modules entry (custom_kit). Profile keys are listed out
// of order so that tests can check sorting.
const char* const FIXTURE_REGISTRY = R"(providers:
  ollama: ollama_kit
  openai: openai_kit
  broken: broken_kit
  bare: missing_kit
integrations:
  ollama_kit:
    profiles:
      b: {tool_calling: true}
      a: {tool_calling: true, max_input_tokens: 8000}
      no-tools: {tool_calling: false}
      image-only: {tool_calling: true, text_inputs: false}
  openai_kit:
    modules: [vxdiag.models]
    profiles:
      gpt-x: {tool_calling: true, text_outputs: true, max_input_tokens: 1000}
  broken_kit:
    profiles: [not, a, map]
  custom_kit:
    modules: [acme.chat]
    profiles:
      c2: {tool_calling: true}
      c1: {tool_calling: true}
)";

class ModelConfigTest : public ::testing::Test {
protected:
    // HOME is pointed at the temporary directory before the home directory override is reset, so
    // that default_config_path() resolves inside it.
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        // Both the plain and the prefixed form of each key are unset, so credentials on the host
        // cannot change the true, false or unknown answers these tests expect.
        for (const char* v : {"OPENAI_API_KEY", "ZORVANE_CLI_OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                              "ZORVANE_CLI_ANTHROPIC_API_KEY", "MY_KEY", "ZORVANE_CLI_MY_KEY"})
            EnvGuard::set(v, std::nullopt);
        reset_user_home_dir_for_tests();
        set_provider_registry_file(home.write("registry.yml", FIXTURE_REGISTRY));
    }
    // An empty path returns the registry to its default lookup. Caches are cleared last so that no
    // configuration loaded under the temporary home reaches another test.
    void TearDown() override {
        set_provider_registry_file("");
        reset_user_home_dir_for_tests();
        clear_caches();
    }
    // The file is opened in binary mode so the YAML text is written byte for byte. clear_caches is
    // needed because ModelConfig::load caches the default file's configuration.
    void write(const std::string& text) {
        fs::create_directories(default_config_dir());
        std::ofstream(default_config_path(), std::ios::binary) << text;
        clear_caches();
    }

    // Lists every variable SetUp changes. As the first member, the guard is built before home and
    // destroyed after it.
    EnvGuard env{{"HOME", "OPENAI_API_KEY", "ZORVANE_CLI_OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                  "ZORVANE_CLI_ANTHROPIC_API_KEY", "MY_KEY", "ZORVANE_CLI_MY_KEY"}};
    TempDir home;
};

// The split happens at the first colon only, so later colons stay in the model name and to_string
// rebuilds the exact input. Every error row must both throw ModelSpecError from parse and give an
// empty result from try_parse.
TEST(ModelSpecTest, ParsesAtTheFirstColon) {
    struct Case {
        const char* text;
        const char* provider;
        const char* model;
        const char* error;
    };
    // For "acme:m:beta" the provider is "acme" and the model "m:beta". A spec with no colon at all
    // gets the longer format message rather than an empty-part message.
    const Case cases[] = {
        {"acme:m:beta", "acme", "m:beta", nullptr},
        {"anthropic:claude:beta", "anthropic", "claude:beta", nullptr},
        {":x", nullptr, nullptr, "Provider cannot be empty"},
        {"x:", nullptr, nullptr, "Model cannot be empty"},
        {"gpt-4o", nullptr, nullptr,
         "Invalid model spec 'gpt-4o': must be in provider:model format (e.g., 'anthropic:claude-sonnet-4-5')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error) {
            try {
                ModelSpec::parse(c.text);
                // Reached only if parse returned instead of throwing.
                ADD_FAILURE() << "no error";
            } catch (const ModelSpecError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            EXPECT_FALSE(ModelSpec::try_parse(c.text));
        } else {
            ModelSpec s = ModelSpec::parse(c.text);
            EXPECT_EQ(s.provider, c.provider);
            EXPECT_EQ(s.model, c.model);
            EXPECT_EQ(s.to_string(), c.text);
            EXPECT_EQ(ModelSpec::try_parse(c.text), s);
        }
    }
}

// The prefixed twin overrides the plain variable whenever it is set, even to an empty string. Once
// the twin is empty, lookup gives no value and OpenAI credentials become false, although the plain
// key is still set.
TEST_F(ModelConfigTest, PrefixedVariableDecidesAlone) {
    EnvGuard::set("OPENAI_API_KEY", "sk-plain");
    EXPECT_EQ(resolve_env_var("OPENAI_API_KEY"), "sk-plain");
    EXPECT_EQ(has_provider_credentials("openai"), true);
    EnvGuard::set("ZORVANE_CLI_OPENAI_API_KEY", "sk-twin");
    EXPECT_EQ(resolve_env_var("OPENAI_API_KEY"), "sk-twin");
    EnvGuard::set("ZORVANE_CLI_OPENAI_API_KEY", "");
    EXPECT_EQ(resolve_env_var("OPENAI_API_KEY"), std::nullopt) << "an empty twin hides the plain key";
    EXPECT_EQ(has_provider_credentials("openai"), false);
    // The prefixed name asked for directly, whose value is empty, gives no value either.
    EXPECT_EQ(resolve_env_var("ZORVANE_CLI_OPENAI_API_KEY"), std::nullopt);
}

// has_provider_credentials gives one of three answers. It is true when a class_path is configured
// or the key variable is set, and false when a known key variable is unset. It is nullopt when
// neither the settings file nor the built-in table knows the provider.
TEST_F(ModelConfigTest, CredentialsTrueFalseUnknown) {
    write("models:\n  providers:\n    custom:\n      class_path: acme.chat:Chat\n"
          "    keyed:\n      api_key_env: MY_KEY\n    empty: {}\n");
    EXPECT_EQ(has_provider_credentials("custom"), true) << "a class path handles its own authentication";
    EXPECT_EQ(has_provider_credentials("keyed"), false);
    EnvGuard::set("MY_KEY", "k");
    EXPECT_EQ(has_provider_credentials("keyed"), true);
    EXPECT_EQ(has_provider_credentials("nowhere"), std::nullopt);
    EXPECT_EQ(has_provider_credentials("empty"), std::nullopt) << "an empty section falls through to the table";
    EXPECT_EQ(has_provider_credentials("anthropic"), false);
    EnvGuard::set("ANTHROPIC_API_KEY", "a");
    EXPECT_EQ(has_provider_credentials("anthropic"), true);

    // The loaded ModelConfig answers differently from the free function. It does not count a
    // class_path as credentials (nullopt), and it reports an unknown provider as false rather than
    // unknown.
    auto cfg = ModelConfig::load();
    EXPECT_EQ(cfg->has_credentials("custom"), std::nullopt);
    EXPECT_EQ(cfg->has_credentials("nowhere"), false);
    EXPECT_EQ(get_credential_env_var("keyed"), "MY_KEY");
    EXPECT_EQ(get_credential_env_var("openai"), "OPENAI_API_KEY");
    EXPECT_EQ(get_credential_env_var("nowhere"), std::nullopt);
    EXPECT_TRUE(IMPLICIT_AUTH_PROVIDERS.count("google_vertexai"));
}

// Loading never fails on a bad entry: each problem is logged, and the entry is kept or dropped.
// Traced: 'off' in quotes is a string, so it warns and the provider stays enabled. Bare off is a
// YAML boolean false, so it disables the provider with no warning.
TEST_F(ModelConfigTest, LoadWarnsButRefusesNothing) {
    AgentLogCapture log;
    write("models:\n  default: gpt-4o\n  recent: openai:gpt-4o\n  providers:\n"
          "    quoted:\n      enabled: 'off'\n"
          "    plain:\n      enabled: off\n"
          "    custom:\n      class_path: acme.chat.Chat\n      models: [m1]\n"
          "      params: {temperature: 0.2, m1: {seed: 1}, m9: {seed: 9}}\n"
          "      profile: {max_input_tokens: 1000, m1: {max_input_tokens: 2000}}\n"
          "    notamap: 3\n");
    auto cfg = ModelConfig::load();
    EXPECT_EQ(cfg->default_model, "gpt-4o");
    EXPECT_EQ(cfg->recent_model, "openai:gpt-4o");
    EXPECT_TRUE(cfg->is_provider_enabled("quoted"));
    EXPECT_FALSE(cfg->is_provider_enabled("plain"));
    EXPECT_TRUE(cfg->is_provider_enabled("unlisted"));
    // A provider whose value is not a map is left out of the providers table.
    EXPECT_EQ(cfg->provider("notamap"), nullptr);
    // Params keyed by a model name are split off from the shared params, so the provider-level
    // result holds only temperature 0.2.
    EXPECT_EQ(cfg->get_kwargs("custom"), Value::parse(R"({"temperature": 0.2})"));
    // Per-model params merge over the shared ones: temperature 0.2 plus m1's seed 1. m9 is warned
    // about because custom's models list does not contain it.
    EXPECT_EQ(cfg->get_kwargs("custom", std::string("m1")), Value::parse(R"({"temperature": 0.2, "seed": 1})"));
    // m1's own max_input_tokens of 2000 replaces the shared 1000 instead of being added beside it.
    EXPECT_EQ(cfg->get_profile_overrides("custom", std::string("m1")), Value::parse(R"({"max_input_tokens": 2000})"));
    EXPECT_EQ(cfg->get_kwargs("unlisted"), Value::object());
    // Only custom lists models, so m1 maps back to custom and the full model list has one entry.
    EXPECT_EQ(cfg->get_provider_for_model("m1"), "custom");
    EXPECT_EQ(cfg->get_all_models().size(), 1u);

    EXPECT_TRUE(log.contains("default_model 'gpt-4o' should use provider:model format (e.g., 'anthropic:claude-sonnet-4-5')"));
    // recent_model is already in provider:model form, so it draws no warning.
    EXPECT_FALSE(log.contains("recent_model"));
    EXPECT_TRUE(log.contains("Provider 'quoted' has non-boolean 'enabled' value 'off' (expected true/false). "
                             "Provider will remain visible."));
    EXPECT_FALSE(log.contains("Provider 'plain' has non-boolean"));
    EXPECT_TRUE(log.contains("Provider 'custom' has invalid class_path 'acme.chat.Chat': must be in "
                             "module.path:ClassName format (e.g., 'my_package.models:MyChatModel')"));
    EXPECT_TRUE(log.contains("Provider 'custom' has params for 'm9' which is not in its models list"));
    EXPECT_FALSE(log.contains("params for 'm1'"));

    EXPECT_EQ(ModelConfig::load(), cfg) << "the default file's configuration is cached";
}

// Each malformed shape gives an empty configuration with no log line: a missing, empty or non-map
// models section, a top-level list, or a non-map providers entry. Only a YAML syntax error is
// logged.
TEST_F(ModelConfigTest, EmptyAndBrokenFilesGiveEmptyConfigurations) {
    struct Case {
        const char* text;
        const char* warning;
    };
    const Case cases[] = {
        {"models:\n", nullptr},
        {"", nullptr},
        {"models: [1]\n", nullptr},
        {"- top level list\n", nullptr},
        {"models:\n  providers: [a]\n", nullptr},
        {"models: {default: [\n", "has invalid YAML syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AgentLogCapture log;
        write(c.text);
        auto cfg = ModelConfig::load();
        EXPECT_FALSE(cfg->default_model);
        EXPECT_TRUE(cfg->providers.empty());
        if (c.warning) EXPECT_TRUE(log.contains(c.warning)) << log.text();
        else EXPECT_TRUE(log.lines().empty()) << log.text();
    }
    // Replacing the file with a directory of the same name makes the read itself fail, which logs
    // a different message from a parse failure.
    fs::remove(default_config_path());
    fs::create_directories(default_config_path());
    clear_caches();
    AgentLogCapture log;
    EXPECT_TRUE(ModelConfig::load()->providers.empty());
    EXPECT_TRUE(log.contains("Could not read config file")) << log.text();
}

// Traced: ollama's configured llama3 and a merge with registry profiles a and b into the sorted,
// deduplicated list a, b, llama3. no-tools (tool_calling false) and image-only (text_inputs false)
// are left out. openai and disabled are disabled, broken is skipped with a warning, and bare's kit
// is not defined. That leaves ollama, custom and listed.
TEST_F(ModelConfigTest, CatalogueListsKnownThenConfiguredModels) {
    AgentLogCapture log;
    write("models:\n  providers:\n    ollama:\n      models: [llama3, a]\n"
          "    custom:\n      class_path: acme.chat:Chat\n"
          "    listed:\n      models: [x1]\n      class_path: acme.chat:Chat\n"
          "    disabled:\n      enabled: false\n      models: [z]\n"
          "    openai:\n      enabled: false\n");
    ModelCatalogue cat = get_available_models();
    ASSERT_EQ(cat.size(), 3u);
    EXPECT_EQ(cat[0].first, "ollama");
    EXPECT_EQ(cat[0].second, (std::vector<std::string>{"a", "b", "llama3"}));
    EXPECT_EQ(cat[1].first, "custom");
    // custom's class_path module acme.chat matches custom_kit's modules, so custom gets that kit's
    // profiles, sorted. listed gets its explicit models list instead.
    EXPECT_EQ(cat[1].second, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(cat[2].first, "listed");
    EXPECT_EQ(cat[2].second, (std::vector<std::string>{"x1"}));
    EXPECT_TRUE(log.contains("Failed to load profiles from broken_kit, skipping provider 'broken'")) << log.text();
}

// Profiles stack the registry profile, then the settings file's shared keys, then per-model keys.
// overridden_keys records which keys came from above the registry. Traced for ollama:a: the
// registry's 8000 becomes the shared 4000, and tool_calling true becomes false from a's own entry.
TEST_F(ModelConfigTest, ProfilesLayerSettingsAndOverrides) {
    write("models:\n  providers:\n    ollama:\n      models: [llama3]\n"
          "      profile: {max_input_tokens: 4000, a: {tool_calling: false}}\n");
    auto profiles = get_model_profiles();
    const ModelProfileEntry* a = find_profile(*profiles, "ollama:a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->profile["max_input_tokens"], 4000);
    EXPECT_EQ(a->profile["tool_calling"], false);
    EXPECT_EQ(a->overridden_keys, (std::set<std::string>{"max_input_tokens", "tool_calling"}));
    ASSERT_TRUE(find_profile(*profiles, "ollama:no-tools")) << "profiles are not filtered";
    // llama3 is only in the settings file, so it has no registry profile and gets just the shared
    // overrides.
    const ModelProfileEntry* llama = find_profile(*profiles, "ollama:llama3");
    ASSERT_TRUE(llama);
    EXPECT_EQ(llama->profile, Value::parse(R"({"max_input_tokens": 4000})"));
    EXPECT_TRUE(find_profile(*profiles, "openai:gpt-x"));
    EXPECT_EQ(get_model_profiles(), profiles) << "cached without an override";

    auto cli = std::make_shared<const Value>(Value::parse(R"({"max_input_tokens": 99})"));
    // A command-line map is applied over everything else, so gpt-x's registry limit of 1000
    // becomes 99.
    auto with_cli = get_model_profiles(cli);
    EXPECT_EQ(find_profile(*with_cli, "openai:gpt-x")->profile["max_input_tokens"], 99);
    EXPECT_TRUE(find_profile(*with_cli, "openai:gpt-x")->overridden_keys.count("max_input_tokens"));
    // The cache for an override map keys on the shared_ptr's address, not the map's contents, and
    // holds a single slot.
    EXPECT_EQ(get_model_profiles(cli), with_cli) << "the same map object hits the slot";
    auto equal = std::make_shared<const Value>(*cli);
    auto again = get_model_profiles(equal);
    EXPECT_NE(again, with_cli) << "an equal map at another address recomputes";
    EXPECT_EQ(get_model_profiles(equal), again) << "and replaces the slot";
    // cli now misses, because equal took the only slot.
    EXPECT_NE(get_model_profiles(cli), with_cli);
}

// Each save writes the settings file and drops the cached configuration. Clearing the default
// removes only that key and leaves recent in place.
TEST_F(ModelConfigTest, DefaultAndRecentModel) {
    EXPECT_TRUE(clear_default_model());
    EXPECT_FALSE(fs::exists(default_config_path())) << "clearing creates no file";
    EXPECT_TRUE(save_default_model("openai:gpt-4o"));
    EXPECT_EQ(ModelConfig::load()->default_model, "openai:gpt-4o");
    EXPECT_TRUE(save_recent_model("ollama:llama3"));
    EXPECT_EQ(ModelConfig::load()->recent_model, "ollama:llama3") << "a save drops the cached configuration";
    EXPECT_TRUE(clear_default_model());
    EXPECT_FALSE(ModelConfig::load()->default_model);
    Value doc = YamlUtils::load_file(default_config_path());
    EXPECT_FALSE(doc["models"].contains("default"));
    EXPECT_EQ(doc["models"]["recent"], "ollama:llama3");

    // An explicit path is written and loaded apart from the default file, whose cached
    // configuration stays as it was.
    TempDir other;
    std::string p = other.file("agent.yml");
    EXPECT_TRUE(save_default_model("a:b", p));
    EXPECT_EQ(ModelConfig::load(p)->default_model, "a:b");
    EXPECT_FALSE(ModelConfig::load()->default_model) << "another file leaves the default one alone";
}

// Runs without the fixture and reads the registry shipped beside the test executable, so it checks
// the real file rather than FIXTURE_REGISTRY.
TEST(ModelConfigShipped, RegistryFileBesideTheExecutableLoads) {
    set_provider_registry_file("");
    ASSERT_TRUE(fs::exists(provider_registry_file())) << provider_registry_file();
    EXPECT_EQ(registry_providers(), (std::vector<std::string>{"openai"}));
    auto table = class_path_profile_table("vxdiag.models:OpenAIChatModel");
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->contains("gpt-4o"));
    // The class_path and the provider that uses it resolve to the same cached table, so the two
    // pointers compare equal.
    EXPECT_EQ(provider_profile_table("openai"), table);
    // Needed because this test has no fixture TearDown to drop the tables cached from the shipped
    // registry.
    clear_caches();
}

}  // namespace

}  // namespace agent_model_config_test
