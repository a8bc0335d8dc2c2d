/*
 * Turns a model specification into a ready chat model for the agent. The spec comes from the
 * caller, or else from llm.model, the models.default or models.recent entry, or the first
 * credentialed provider. It is split into provider and model, credentials are checked, and
 * constructor arguments are gathered from agent.yml and the environment. The model is built
 * through a class_path looked up in an in-process class registry, or directly for openai. Profile
 * tables and overrides are then laid onto it. create_model reads the context limit and unsupported
 * modalities from the final profile into a ModelResult, and apply_to_settings copies those into
 * the process settings.
 */
#include "handler/agent/model/model_creation.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "common/io/terminal_text.hpp"
#include "common/config/constants.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/model/llm_env.hpp"
#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/session/settings.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("agent.model_creation"); }

// Each byte is cast to unsigned char before tolower, since passing a negative char value is
// undefined; non-ASCII bytes are left as they are.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips ASCII whitespace from both ends, so "  gpt-x \n" gives "gpt-x" and an all-whitespace
// string gives an empty one.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// rfind starting at position 0 can only match at index 0, so this is a prefix test; an empty
// prefix always matches.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Credential flags of the process settings; settings that cannot be made
// (a broken allow-list, say) count as no credentials here.
struct Flags {
    bool openai = false, anthropic = false, google = false, vertex_ai = false, nvidia = false;
};
// The flags are read from the settings on every call. If settings() throws, the flags not yet read
// stay false and the failure is only logged.
Flags credential_flags() {
    Flags f;
    try {
        const Settings& s = settings();
        f.openai = s.has_openai();
        f.anthropic = s.has_anthropic();
        f.google = s.has_google();
        f.vertex_ai = s.has_vertex_ai();
        f.nvidia = s.has_nvidia();
    } catch (const std::exception& e) {
        log().warning(fmt::format("Could not read the credential settings: {}", e.what()));
    }
    return f;
}

// The only module and class pairs a class_path can reach; the map is built once, on first use, as
// a function-local static.
const std::map<std::string, std::map<std::string, ChatModelConstructor>>& class_registry() {
    static const std::map<std::string, std::map<std::string, ChatModelConstructor>> registry = {
        {"vxdiag.models",
         {{"OpenAIChatModel", [](const std::string& model, const Value& kwargs) -> std::shared_ptr<ChatModel> {
               return std::make_shared<OpenAIChatModel>(model, kwargs);
           }}}},
    };
    return registry;
}

// The profile an integration's table gives the model, or an empty map.
Value table_profile(const std::function<std::optional<Value>()>& table, const std::string& model_name) {
    // Any exception from the table lookup falls back to an empty profile and is logged at debug
    // level only.
    try {
        auto t = table();
        // Only a map entry counts; a missing model, or one mapped to a non-map, yields the empty
        // map below.
        if (t && t->is_object() && t->contains(model_name) && (*t)[model_name].is_object()) return (*t)[model_name];
    } catch (const std::exception& e) {
        log().debug(fmt::format("No profile table for '{}': {}", model_name, e.what()));
    }
    return Value::object();
}

}  // namespace

// Overwrites just these four model fields of the shared settings; every other setting is
// untouched.
void ModelResult::apply_to_settings() const {
    Settings& s = settings();
    s.model_name = model_name;
    s.model_provider = provider;
    s.model_context_limit = context_limit;
    s.model_unsupported_modalities = unsupported_modalities;
}

// Matches on the lowercased name's prefix, e.g. "Claude-x" with only Vertex AI credentials gives
// "google_vertexai", but with Anthropic credentials present gives "anthropic". Gemini goes to
// Vertex AI only when the Google key is absent; an unknown prefix gives nullopt.
std::optional<std::string> detect_provider(const std::string& model_name) {
    std::string m = lower(model_name);
    if (starts_with(m, "gpt-") || starts_with(m, "o1") || starts_with(m, "o3") || starts_with(m, "o4") ||
        starts_with(m, "chatgpt"))
        return "openai";
    if (starts_with(m, "claude")) {
        Flags f = credential_flags();
        return !f.anthropic && f.vertex_ai ? "google_vertexai" : "anthropic";
    }
    if (starts_with(m, "gemini")) {
        Flags f = credential_flags();
        return f.vertex_ai && !f.google ? "google_vertexai" : "google_genai";
    }
    if (starts_with(m, "nemotron") || starts_with(m, "nvidia/")) return "nvidia";
    return std::nullopt;
}

// A failed read, a missing or non-string value, or a blank one all give nullopt; exceptions are
// swallowed and logged at debug level.
std::optional<std::string> get_llm_model_spec() {
    try {
        AgentConfigRead r = read_agent_config(llm_section_path());
        if (r.status != AgentConfigRead::Status::Ok) return std::nullopt;
        const Value* v = find_path(r.doc, {"llm", "model"});
        if (!v || !v->is_string()) return std::nullopt;
        std::string model = trim(v->get<std::string>());
        if (model.empty()) return std::nullopt;
        // A bare name is taken as an openai model, e.g. "gpt-4o" becomes "openai:gpt-4o"; any text
        // with a colon is returned unchanged.
        if (model.find(':') == std::string::npos) return "openai:" + model;
        return model;
    } catch (const std::exception& e) {
        log().debug(fmt::format("llm.model not read: {}", e.what()));
        return std::nullopt;
    }
}

// Precedence is llm.model, then a non-empty models.default, then a non-empty models.recent, then a
// built-in spec for the first credentialed provider in the fixed order below.
std::string get_default_model_spec() {
    if (auto llm = get_llm_model_spec()) return *llm;
    auto cfg = ModelConfig::load();
    if (cfg->default_model && !cfg->default_model->empty()) return *cfg->default_model;
    if (cfg->recent_model && !cfg->recent_model->empty()) return *cfg->recent_model;
    Flags f = credential_flags();
    if (f.openai) return "openai:gpt-5.2";
    if (f.anthropic) return "anthropic:claude-sonnet-4-6";
    if (f.google) return "google_genai:gemini-3.1-pro-preview";
    if (f.vertex_ai) return "google_vertexai:gemini-3.1-pro-preview";
    if (f.nvidia) return "nvidia:nvidia/nemotron-3-super-120b-a12b";
    throw ModelConfigError("No credentials configured. Set OPENAI_API_KEY or configure [llm] in agent.yml");
}

// Builds the arguments in layers: the provider's params with the per-model map on top, then
// base_url, then api_key, each later one replacing an equal key.
Value get_provider_kwargs(const std::string& provider, const std::optional<std::string>& model_name) {
    auto cfg = ModelConfig::load();
    Value kwargs = cfg->get_kwargs(provider, model_name);
    if (!kwargs.is_object()) kwargs = Value::object();
    if (auto base = cfg->get_base_url(provider)) kwargs["base_url"] = *base;
    // An api_key_env in the provider section wins over the built-in table; in the table scan a
    // later matching row would replace an earlier one.
    std::optional<std::string> key_env = cfg->get_api_key_env(provider);
    if (!key_env) {
        for (const auto& [p, var] : PROVIDER_API_KEY_ENV)
            if (p == provider) key_env = var;
    }
    if (key_env) {
        // An unresolved or empty key leaves api_key unset rather than passing an empty string.
        if (auto key = resolve_env_var(*key_env); key && !key->empty()) kwargs["api_key"] = *key;
    }
    if (provider == "openai") {
        // Extra headers apply to openai only; text that fails to parse (a discarded value) or is
        // not a non-empty map is silently ignored.
        if (const char* raw = std::getenv("_VXDIAG_LLM_HEADERS"); raw && *raw) {
            Value headers = Value::parse(raw, nullptr, false);
            if (!headers.is_discarded() && headers.is_object() && !headers.empty()) kwargs["default_headers"] = headers;
        }
    }
    return kwargs;
}

// Splits at the first colon, so "vxdiag.models:OpenAIChatModel" gives module "vxdiag.models" and
// class "OpenAIChatModel". On a bad format, an unknown module or an unknown class it writes the
// message through error, which must be non-null, and returns nullptr.
ChatModelConstructor resolve_class_path(const std::string& class_path, const std::string& provider, std::string* error) {
    size_t colon = class_path.find(':');
    if (colon == std::string::npos) {
        *error = fmt::format("Invalid class_path '{}' for provider '{}': must be in module.path:ClassName format",
                             class_path, provider);
        return nullptr;
    }
    std::string module = class_path.substr(0, colon);
    std::string cls = class_path.substr(colon + 1);
    const auto& registry = class_registry();
    auto m = registry.find(module);
    if (m == registry.end()) {
        *error = fmt::format("Could not import module '{}' for provider '{}': No module named '{}'", module, provider, module);
        return nullptr;
    }
    auto c = m->second.find(cls);
    if (c == m->second.end()) {
        *error = fmt::format("Class '{}' not found in module '{}' for provider '{}'", cls, module, provider);
        return nullptr;
    }
    return c->second;
}

void apply_profile_overrides(ChatModel& model, const Value& overrides, const std::string& model_name,
                             const std::string& label, bool from_cli) {
    // A non-map is fatal only for CLI overrides; agent.yml overrides are warned about and dropped.
    if (!overrides.is_object()) {
        std::string why = "the overrides are not a map";
        if (from_cli)
            throw ModelConfigError(fmt::format(
                "Could not apply {} to model '{}': {}. The model may not support profile assignment.", label, model_name, why));
        log().warning(fmt::format("Could not apply {} profile overrides to model '{}': {}. Overrides will be ignored.",
                                  label, model_name, why));
        return;
    }
    // A shallow merge: top-level override keys replace the profile's, so {a:1,b:2} with {b:3}
    // gives {a:1,b:3}; a non-map profile starts over as an empty map.
    Value merged = model.profile().is_object() ? model.profile() : Value::object();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) merged[it.key()] = *it;
    model.profile() = std::move(merged);
}

ModelResult create_model(const std::optional<std::string>& model_spec, const Value& extra_kwargs,
                         const std::optional<Value>& profile_overrides) {
    std::string spec = model_spec.value_or("");
    // A missing or empty spec falls back to get_default_model_spec, which throws ModelConfigError
    // when no credentials exist.
    if (spec.empty()) spec = get_default_model_spec();

    std::string provider, model_name;
    // try_parse only succeeds when both halves are non-empty; ":gpt-4o" falls to the next branch
    // and detects the provider from "gpt-4o", while "openai:" throws there.
    if (auto parsed = ModelSpec::try_parse(spec)) {
        provider = parsed->provider;
        model_name = parsed->model;
    } else if (size_t colon = spec.find(':'); colon != std::string::npos) {
        model_name = spec.substr(colon + 1);
        if (model_name.empty())
            throw ModelConfigError(fmt::format(
                "Invalid model spec '{}': model name is required (e.g., 'anthropic:claude-sonnet-4-5' or "
                "'claude-sonnet-4-5')",
                spec));
        provider = detect_provider(model_name).value_or("");
    } else {
        model_name = spec;
        provider = detect_provider(model_name).value_or("");
    }

    // Providers that authenticate implicitly, or cannot be detected, skip the check; a nullopt
    // answer ("cannot be told") also lets creation go on.
    if (!provider.empty() && !IMPLICIT_AUTH_PROVIDERS.count(provider)) {
        std::optional<bool> has = has_provider_credentials(provider);
        if (has && !*has) {
            std::string var = get_credential_env_var(provider).value_or("<" + provider + " API key>");
            throw ModelConfigError(fmt::format(
                "No credentials found for provider '{}'. Please set the {} environment variable.", provider, var));
        }
    }

    Value kwargs = get_provider_kwargs(provider, model_name);
    // Caller-supplied arguments are laid over last, so they win over agent.yml and environment
    // values; a non-map is ignored.
    if (extra_kwargs.is_object())
        for (auto it = extra_kwargs.begin(); it != extra_kwargs.end(); ++it) kwargs[it.key()] = *it;

    const std::string shown = provider.empty() ? model_name : provider + ":" + model_name;
    auto cfg = ModelConfig::load();
    // A configured class_path takes priority over the built-in openai path, even for the openai
    // provider.
    std::optional<std::string> class_path = provider.empty() ? std::nullopt : cfg->get_class_path(provider);
    std::shared_ptr<ChatModel> model;
    if (class_path) {
        std::string error;
        ChatModelConstructor ctor = resolve_class_path(*class_path, provider, &error);
        if (!ctor) throw ModelConfigError(error);
        try {
            model = ctor(model_name, kwargs);
        } catch (const std::exception& e) {
            throw ModelConfigError(
                fmt::format("Failed to instantiate '{}' for '{}:{}': {}", *class_path, provider, model_name, e.what()));
        }
        // The profile is replaced, not merged, with the integration table's entry for this model,
        // or with an empty map when there is none.
        model->profile() = table_profile([&] { return class_path_profile_table(*class_path); }, model_name);
    } else if (provider == "openai") {
        try {
            model = std::make_shared<OpenAIChatModel>(model_name, kwargs);
        } catch (const std::invalid_argument& e) {
            throw ModelConfigError(fmt::format("Invalid model configuration for '{}': {}", shown, e.what()));
        } catch (const std::exception& e) {
            throw ModelConfigError(fmt::format("Failed to initialize model '{}': {}", shown, e.what()));
        }
        model->profile() = table_profile([&] { return provider_profile_table(provider); }, model_name);
    } else if (provider.empty()) {
        // Without a detected provider and without a class_path there is no way to build the model.
        throw ModelConfigError(fmt::format(
            "Invalid model configuration for '{}': Unable to infer the model provider for model '{}'; give it as "
            "provider:model",
            shown, model_name));
    } else {
        // Any other provider needs a class_path in agent.yml to be usable.
        throw ModelConfigError(fmt::format(
            "Missing package for provider '{}'. This build talks to OpenAI-compatible endpoints only: to reach one, add "
            "a section models.providers.{} to ~/.vxdiag/config/agent.yml with its base_url and class_path "
            "vxdiag.models:OpenAIChatModel.",
            provider, provider));
    }

    if (provider.empty()) provider = model->provider();

    // agent.yml overrides are applied before the CLI ones, so CLI keys win on conflict; agent.yml
    // failures only warn.
    if (!provider.empty()) {
        Value ov = cfg->get_profile_overrides(provider, model_name);
        if (ov.is_object() && !ov.empty()) {
            try {
                apply_profile_overrides(*model, ov, model_name, fmt::format("agent.yml (provider '{}')", provider), false);
            } catch (const std::exception& e) {
                log().warning(fmt::format("Could not apply agent.yml profile overrides to model '{}': {}", model_name, e.what()));
            }
        }
    }
    if (profile_overrides) apply_profile_overrides(*model, *profile_overrides, model_name, "CLI --profile-override", true);

    ModelResult result;
    result.model = model;
    result.model_name = model_name;
    result.provider = provider;
    const Value& profile = model->profile();
    if (profile.is_object()) {
        // The limit is taken only from an integer max_input_tokens; otherwise the result's default
        // stays.
        if (profile.contains("max_input_tokens") && profile["max_input_tokens"].is_number_integer())
            result.context_limit = profile["max_input_tokens"].get<int64_t>();
        // Only an explicit false marks a modality unsupported, e.g. {image_inputs:false,
        // pdf_inputs:true} gives {"image"}; a missing or non-boolean key counts as supported.
        for (const auto& [key, kind] : {std::pair{"image_inputs", "image"}, std::pair{"audio_inputs", "audio"},
                                        std::pair{"video_inputs", "video"}, std::pair{"pdf_inputs", "pdf"}}) {
            if (profile.contains(key) && profile[key].is_boolean() && !profile[key].get<bool>())
                result.unsupported_modalities.insert(kind);
        }
    }
    return result;
}

void validate_model_capabilities(const ChatModel& model, const std::string& raw_name) {
    // The name comes from the settings file: shown, never obeyed.
    const std::string model_name = terminal_text(raw_name);
    const Value& profile = model.profile();
    // A missing or empty profile cannot be checked, so this only prints a dimmed notice and
    // returns.
    if (!profile.is_object() || profile.empty()) {
        std::printf("\033[2mNo capability profile for '%s'. Cannot verify tool calling support.\033[0m\n", model_name.c_str());
        return;
    }
    // Only an explicit false ends the process with status 1; a missing or non-boolean key passes.
    if (profile.contains("tool_calling") && profile["tool_calling"].is_boolean() && !profile["tool_calling"].get<bool>()) {
        std::fprintf(stderr, "Error: Model '%s' does not support tool calling, which the agent needs.\n", model_name.c_str());
        std::exit(1);
    }
    // A context window under 8000 tokens only warns, and only when max_input_tokens is an integer.
    if (profile.contains("max_input_tokens") && profile["max_input_tokens"].is_number_integer() &&
        profile["max_input_tokens"].get<int64_t>() < 8000) {
        std::printf("\033[2mWarning: Model '%s' has a context window of only %lld tokens; long sessions may fail.\033[0m\n",
                    model_name.c_str(), static_cast<long long>(profile["max_input_tokens"].get<int64_t>()));
    }
}

}  // namespace vxdiag::agent
