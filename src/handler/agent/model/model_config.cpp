/*
 * Resolves which chat models exist and how they are configured. Two sources are combined: the
 * user's config file, read by parse_config into ModelConfig and ProviderConfig, and a registry
 * file that maps providers to integrations, each with module names and a per-model profile table.
 * Every derived result is cached process-wide under g_cache_mu, and integration tables are cached
 * under g_tables_mu. clear_caches empties all of them, while the save and clear functions drop
 * only the parsed default config. get_available_models and get_model_profiles visit enabled
 * registry providers first, then the config's providers, using a class_path to find an integration
 * for providers outside the registry.
 */
#include "handler/agent/model/model_config.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/config/inner_config_manager.hpp"
#include "common/tool/yaml_utils.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/env_vars.hpp"

namespace fs = std::filesystem;

namespace vxdiag::agent {

namespace {

AgentLogger& logger() { return agent_logger("agent.model_config"); }

// Appended to the format warnings and errors to show the expected provider:model form.
const char* const SPEC_EXAMPLE = "(e.g., 'anthropic:claude-sonnet-4-5')";

// providers keeps the registry's order and only entries whose integration is a string;
// integrations keeps the whole map.
struct Registry {
    std::vector<std::pair<std::string, std::string>> providers;  // provider -> integration
    Value integrations = Value::object();
};

// Caches; each is a plain value whose loss only costs a recomputation.
std::mutex g_cache_mu;
// Empty means the default registry file beside the executable.
std::string g_registry_file;
std::shared_ptr<const Registry> g_registry;
std::shared_ptr<const ModelConfig> g_default_config;
std::shared_ptr<const ModelCatalogue> g_catalogue;
std::shared_ptr<const ModelProfiles> g_profiles_plain;
std::shared_ptr<const Value> g_profiles_slot_key;  // kept alive, so its address stays unique
// Holds a single override's profiles. A call with a different override pointer recomputes and
// replaces it, because the lookup compares pointers, not contents.
std::shared_ptr<const ModelProfiles> g_profiles_slot;

std::mutex g_tables_mu;  // held while a table is read, so each is read once
// nullopt results are stored too, so a missing table is not looked up again until clear_caches.
std::map<std::string, std::optional<Value>> g_tables;

// Checks the cache, reads the file without the lock, then stores the result only if no other
// thread stored one first, so every caller shares one registry. A missing or unreadable file gives
// an empty registry, which is cached as well.
std::shared_ptr<const Registry> load_registry() {
    {
        std::lock_guard<std::mutex> lock(g_cache_mu);
        if (g_registry) return g_registry;
    }
    auto reg = std::make_shared<Registry>();
    std::string path = provider_registry_file();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        logger().debug(fmt::format("No provider registry at {}", path));
    } else {
        try {
            Value doc = YamlUtils::load_file(path);
            const Value* providers = find_path(doc, {"providers"});
            if (providers && providers->is_object()) {
                for (const auto& [name, integration] : providers->items())
                    if (integration.is_string()) reg->providers.emplace_back(name, integration.get<std::string>());
            }
            const Value* integrations = find_path(doc, {"integrations"});
            if (integrations && integrations->is_object()) reg->integrations = *integrations;
        } catch (const std::exception& e) {
            logger().warning(fmt::format("Could not read the provider registry {}: {}", path, e.what()));
        }
    }
    std::lock_guard<std::mutex> lock(g_cache_mu);
    if (!g_registry) g_registry = reg;
    return g_registry;
}

// The profile table of one integration: nullopt when the integration or its
// table is missing; throws when the table is not a map of maps.
std::optional<Value> integration_table(const std::string& integration) {
    // load_registry takes g_cache_mu while this holds g_tables_mu. Nothing here takes them in the
    // opposite order: clear_caches releases one before taking the other.
    std::lock_guard<std::mutex> lock(g_tables_mu);
    auto it = g_tables.find(integration);
    if (it != g_tables.end()) return it->second;
    auto reg = load_registry();
    std::optional<Value> table;
    auto in = reg->integrations.find(integration);
    if (in != reg->integrations.end() && in->is_object() && in->contains("profiles")) {
        const Value& profiles = (*in)["profiles"];
        // Throws before anything is stored, so each later call for this integration throws again.
        // The callers catch it and skip the provider.
        if (!profiles.is_object()) throw std::runtime_error("its profiles are not a map");
        table = Value::object();
        for (const auto& [model, profile] : profiles.items())
            (*table)[model] = profile.is_object() ? profile : Value::object();
    }
    g_tables[integration] = table;
    return table;
}

std::optional<std::string> registry_integration(std::string_view provider) {
    for (const auto& [p, integration] : load_registry()->providers)
        if (p == provider) return integration;
    return std::nullopt;
}

bool in_registry(std::string_view provider) { return registry_integration(provider).has_value(); }

// The first colon must be neither the first nor the last character: "pkg.models:Chat" passes,
// ":Chat" and "pkg.models:" fail.
bool class_path_well_formed(const std::string& cp) {
    size_t colon = cp.find(':');
    return colon != std::string::npos && colon > 0 && colon + 1 < cp.size();
}

std::optional<std::string> class_path_integration(std::string_view class_path) {
    // Without a colon the whole text counts as the module. Callers check class_path_well_formed
    // first.
    std::string module(class_path.substr(0, class_path.find(':')));
    auto reg = load_registry();
    for (const auto& [name, integration] : reg->integrations.items()) {
        const Value* modules = integration.is_object() && integration.contains("modules") ? &integration["modules"] : nullptr;
        if (!modules || !modules->is_array()) continue;
        for (const auto& m : *modules) {
            if (!m.is_string()) continue;
            std::string mod = m.get<std::string>();
            // Matches an exact module or a submodule: "pkg.models.chat" matches a listed
            // "pkg.models", but "pkg.modelsx" does not. Integrations are walked in map order and
            // the first match wins.
            if (module == mod || module.rfind(mod + ".", 0) == 0) return name;
        }
    }
    return std::nullopt;
}

bool offers_tools_and_text(const Value& profile) {
    auto flag = [&](const char* k) -> const Value* { auto it = profile.find(k); return it == profile.end() ? nullptr : &*it; };
    const Value* tools = flag("tool_calling");
    // tool_calling must be literally true, so "yes" or a missing key fails. The text keys exclude
    // a model only when explicitly false; a missing or non-boolean value passes.
    if (!tools || !tools->is_boolean() || !tools->get<bool>()) return false;
    for (const char* k : {"text_inputs", "text_outputs"}) {
        const Value* v = flag(k);
        if (v && v->is_boolean() && !v->get<bool>()) return false;
    }
    return true;
}

std::vector<std::string> filtered_models(const Value& table) {
    std::vector<std::string> out;
    for (const auto& [model, profile] : table.items())
        if (offers_tools_and_text(profile)) out.push_back(model);
    // Sorted by name, so the listing does not depend on the table's order.
    std::sort(out.begin(), out.end());
    return out;
}

// Non-map entries of `section_map`, then the map under `model` on top.
Value layered(const Value& section_map, const std::optional<std::string>& model) {
    // Example: params {"temperature": 0.2, "m1": {"temperature": 0.7}} gives 0.7 for model "m1"
    // and 0.2 for any other model. The "m1" map itself never appears as a key.
    Value out = Value::object();
    for (const auto& [k, v] : section_map.items())
        if (!v.is_object()) out[k] = v;
    if (model) {
        auto it = section_map.find(*model);
        if (it != section_map.end() && it->is_object())
            for (const auto& [k, v] : it->items()) out[k] = v;
    }
    return out;
}

// A missing file, or one whose top level is not a map, gives an empty config silently. Syntax and
// read errors log a warning and also give an empty config. Only string values of default and
// recent are kept.
std::shared_ptr<const ModelConfig> parse_config(const std::string& path) {
    auto cfg = std::make_shared<ModelConfig>();
    AgentConfigRead r = read_agent_config(path);
    if (r.status == AgentConfigRead::Status::Missing) return cfg;
    if (r.status == AgentConfigRead::Status::Error) {
        if (r.error_kind == AgentConfigRead::ErrorKind::NotAMap) return cfg;  // counts as empty
        if (r.error_kind == AgentConfigRead::ErrorKind::Syntax)
            logger().warning(fmt::format(
                "Config file {} has invalid YAML syntax: {}. Ignoring config file. Fix the file or delete it to reset.",
                path, r.error));
        else
            logger().warning(fmt::format("Could not read config file {}: {}", path, r.error));
        return cfg;
    }
    const Value* models = find_path(r.doc, {"models"});
    if (!models || !models->is_object()) return cfg;
    auto text = [&](const char* k) -> std::optional<std::string> {
        auto it = models->find(k);
        if (it != models->end() && it->is_string()) return it->get<std::string>();
        return std::nullopt;
    };
    cfg->default_model = text("default");
    cfg->recent_model = text("recent");
    auto providers = models->find("providers");
    if (providers != models->end() && providers->is_object()) {
        // Provider sections that are not maps are dropped here.
        for (const auto& [name, section] : providers->items())
            if (section.is_object()) cfg->providers.emplace_back(name, ProviderConfig(section));
    }
    // These checks only warn; malformed values are kept as given.
    if (cfg->default_model && cfg->default_model->find(':') == std::string::npos)
        logger().warning(fmt::format("default_model '{}' should use provider:model format {}", *cfg->default_model, SPEC_EXAMPLE));
    if (cfg->recent_model && cfg->recent_model->find(':') == std::string::npos)
        logger().warning(fmt::format("recent_model '{}' should use provider:model format {}", *cfg->recent_model, SPEC_EXAMPLE));
    for (const auto& [name, pc] : cfg->providers) {
        const Value& raw = pc.raw();
        auto en = raw.find("enabled");
        if (en != raw.end() && !en->is_boolean())
            logger().warning(fmt::format(
                "Provider '{}' has non-boolean 'enabled' value {} (expected true/false). Provider will remain visible.",
                name, value_repr(*en)));
        if (auto cp = pc.class_path(); cp && cp->find(':') == std::string::npos)
            logger().warning(fmt::format(
                "Provider '{}' has invalid class_path '{}': must be in module.path:ClassName format "
                "(e.g., 'my_package.models:MyChatModel')",
                name, *cp));
        // Only map entries under params name a model; the other entries are shared parameters and
        // are not checked against the models list.
        auto params = raw.find("params");
        if (params != raw.end() && params->is_object()) {
            std::vector<std::string> listed = pc.models();
            for (const auto& [key, value] : params->items())
                if (value.is_object() && std::find(listed.begin(), listed.end(), key) == listed.end())
                    logger().warning(fmt::format("Provider '{}' has params for '{}' which is not in its models list", name, key));
        }
    }
    return cfg;
}

void drop_config_cache() {
    std::lock_guard<std::mutex> lock(g_cache_mu);
    // Only the parsed default config is dropped; the catalogue and profile caches stay until
    // clear_caches.
    g_default_config.reset();
}

// The callback returns whether it changed the document, and returns false when models.<key>
// already equals spec. `which` only names the preference in the error line.
bool save_models_key(const char* key, const std::string& spec, const std::optional<std::string>& path, const char* which) {
    std::string error;
    bool ok = update_agent_config(path ? *path : default_config_path(), [&](Value& doc) {
        // A file that already holds the value is left as it is (layout,
        // comments and all): most starts save the model they already saved.
        auto models = doc.find("models");
        if (models != doc.end() && models->is_object()) {
            auto current = models->find(key);
            if (current != models->end() && current->is_string() && current->get<std::string>() == spec) return false;
        }
        ensure_section(doc, "models")[key] = spec;
        return true;
    }, &error);
    if (!ok) {
        logger().error(fmt::format("Could not save {} model preference: {}", which, error));
        return false;
    }
    drop_config_cache();
    return true;
}

// Layers the base profile, then the config overrides, then the command-line map. Every key from
// the last two is recorded as overridden even when its value equals the base: base {"max": 100}
// with override {"max": 100} still lists "max".
ModelProfileEntry build_entry(const Value& base, const Value& overrides, const Value* cli) {
    ModelProfileEntry e;
    e.profile = base.is_object() ? base : Value::object();
    for (const auto& [k, v] : overrides.items()) {
        e.profile[k] = v;
        e.overridden_keys.insert(k);
    }
    if (cli && cli->is_object()) {
        for (const auto& [k, v] : cli->items()) {
            e.profile[k] = v;
            e.overridden_keys.insert(k);
        }
    }
    return e;
}

// Registry providers come first, in registry order and only when enabled. Then enabled config
// providers add tables for class paths outside the registry. Models named only in a config models
// list get an entry built from overrides alone. A repeated key replaces the earlier entry in its
// original position.
std::shared_ptr<const ModelProfiles> compute_profiles(const Value* cli) {
    auto out = std::make_shared<ModelProfiles>();
    std::set<std::string> seen;
    auto cfg = ModelConfig::load();
    auto add = [&](const std::string& key, ModelProfileEntry entry) {
        if (seen.insert(key).second) {
            out->emplace_back(key, std::move(entry));
        } else {
            for (auto& [k, e] : *out)
                if (k == key) e = std::move(entry);
        }
    };
    auto add_table = [&](const std::string& provider, const Value& table) {
        for (const auto& [model, profile] : table.items())
            add(provider + ":" + model, build_entry(profile, cfg->get_profile_overrides(provider, model), cli));
    };
    for (const auto& provider : registry_providers()) {
        if (!cfg->is_provider_enabled(provider)) continue;
        try {
            if (auto table = provider_profile_table(provider)) add_table(provider, *table);
        } catch (const std::exception& e) {
            // The exception text is not logged; the line names the integration, or the provider
            // when none is known.
            logger().warning(fmt::format("Failed to load profiles from {}, skipping provider '{}'",
                                         registry_integration(provider).value_or(provider), provider));
        }
    }
    for (const auto& [provider, pc] : cfg->providers) {
        if (!pc.enabled()) continue;
        auto cp = pc.class_path();
        // A class path is consulted only for providers absent from the registry.
        if (!in_registry(provider) && cp && class_path_well_formed(*cp)) {
            try {
                if (auto table = class_path_profile_table(*cp)) add_table(provider, *table);
            } catch (const std::exception& e) {
                logger().warning(fmt::format("Failed to load profiles from {}, skipping provider '{}'", *cp, provider));
            }
        }
        for (const auto& model : pc.models()) {
            std::string key = provider + ":" + model;
            // A listed model already present keeps its table-based entry; only unseen names get an
            // override-only entry.
            if (!seen.count(key)) add(key, build_entry(Value::object(), cfg->get_profile_overrides(provider, model), cli));
        }
    }
    return out;
}

}  // namespace

// ---- environment and specifications ----

ModelSpec ModelSpec::parse(std::string_view spec) {
    // Splits at the first colon, so "p:m:v" gives provider "p" and model "m:v". ":m" throws
    // "Provider cannot be empty".
    size_t colon = spec.find(':');
    if (colon == std::string_view::npos)
        throw ModelSpecError(fmt::format("Invalid model spec '{}': must be in provider:model format {}", spec, SPEC_EXAMPLE));
    ModelSpec s{std::string(spec.substr(0, colon)), std::string(spec.substr(colon + 1))};
    if (s.provider.empty()) throw ModelSpecError("Provider cannot be empty");
    if (s.model.empty()) throw ModelSpecError("Model cannot be empty");
    return s;
}

// Only ModelSpecError is turned into nullopt; any other exception propagates.
std::optional<ModelSpec> ModelSpec::try_parse(std::string_view spec) {
    try {
        return parse(spec);
    } catch (const ModelSpecError&) {
        return std::nullopt;
    }
}

// ---- provider sections ----

ProviderConfig::ProviderConfig(Value section) : section_(section.is_object() ? std::move(section) : Value::object()) {}

bool ProviderConfig::enabled() const {
    auto it = section_.find("enabled");
    // Disabled only by a boolean false. A string "false" leaves the provider enabled, matching the
    // warning in parse_config.
    return !(it != section_.end() && it->is_boolean() && !it->get<bool>());
}

std::vector<std::string> ProviderConfig::models() const {
    std::vector<std::string> out;
    auto it = section_.find("models");
    // Entries that are not strings are skipped.
    if (it != section_.end() && it->is_array())
        for (const auto& m : *it)
            if (m.is_string()) out.push_back(m.get<std::string>());
    return out;
}

std::optional<std::string> ProviderConfig::text(const char* key) const {
    auto it = section_.find(key);
    if (it != section_.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> ProviderConfig::api_key_env() const { return text("api_key_env"); }
std::optional<std::string> ProviderConfig::base_url() const { return text("base_url"); }
std::optional<std::string> ProviderConfig::class_path() const { return text("class_path"); }

Value ProviderConfig::params() const {
    auto it = section_.find("params");
    return it != section_.end() && it->is_object() ? *it : Value::object();
}

Value ProviderConfig::profile() const {
    auto it = section_.find("profile");
    return it != section_.end() && it->is_object() ? *it : Value::object();
}

// ---- ModelConfig ----

std::shared_ptr<const ModelConfig> ModelConfig::load(const std::optional<std::string>& path) {
    // An explicit path neither reads nor fills the cache.
    if (path) return parse_config(*path);  // an explicit path is always read afresh
    {
        std::lock_guard<std::mutex> lock(g_cache_mu);
        if (g_default_config) return g_default_config;
    }
    // Two threads loading at once may both parse the file; the later one's result is stored.
    auto cfg = parse_config(default_config_path());
    std::lock_guard<std::mutex> lock(g_cache_mu);
    g_default_config = cfg;
    return cfg;
}

const ProviderConfig* ModelConfig::provider(std::string_view name) const {
    for (const auto& [n, pc] : providers)
        if (n == name) return &pc;
    return nullptr;
}

bool ModelConfig::is_provider_enabled(std::string_view name) const {
    const ProviderConfig* pc = provider(name);
    // A provider absent from the config counts as enabled.
    return !pc || pc->enabled();
}

std::optional<bool> ModelConfig::has_credentials(std::string_view name) const {
    const ProviderConfig* pc = provider(name);
    // Three outcomes: false for a provider without a config section, nullopt for a section without
    // api_key_env, otherwise whether resolve_env_var finds that variable.
    if (!pc) return false;
    auto env = pc->api_key_env();
    if (!env) return std::nullopt;
    return resolve_env_var(*env).has_value();
}

std::optional<std::string> ModelConfig::get_base_url(std::string_view name) const {
    const ProviderConfig* pc = provider(name);
    return pc ? pc->base_url() : std::nullopt;
}

std::optional<std::string> ModelConfig::get_api_key_env(std::string_view name) const {
    const ProviderConfig* pc = provider(name);
    return pc ? pc->api_key_env() : std::nullopt;
}

std::optional<std::string> ModelConfig::get_class_path(std::string_view name) const {
    const ProviderConfig* pc = provider(name);
    return pc ? pc->class_path() : std::nullopt;
}

Value ModelConfig::get_kwargs(std::string_view name, const std::optional<std::string>& model) const {
    const ProviderConfig* pc = provider(name);
    return pc ? layered(pc->params(), model) : Value::object();
}

Value ModelConfig::get_profile_overrides(std::string_view name, const std::optional<std::string>& model) const {
    const ProviderConfig* pc = provider(name);
    return pc ? layered(pc->profile(), model) : Value::object();
}

// Pairs are (model, provider), model first. A model listed by two providers appears once for each.
std::vector<std::pair<std::string, std::string>> ModelConfig::get_all_models() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, pc] : providers)
        for (const auto& m : pc.models()) out.emplace_back(m, name);
    return out;
}

// The first provider in config order whose models list names the model.
std::optional<std::string> ModelConfig::get_provider_for_model(std::string_view model) const {
    for (const auto& [name, pc] : providers)
        for (const auto& m : pc.models())
            if (m == model) return name;
    return std::nullopt;
}

// ---- credentials ----

const std::vector<std::pair<std::string, std::string>> PROVIDER_API_KEY_ENV = {
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"azure_openai", "AZURE_OPENAI_API_KEY"},
    {"baseten", "BASETEN_API_KEY"},
    {"cohere", "COHERE_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"google_genai", "GOOGLE_API_KEY"},
    {"google_vertexai", "GOOGLE_CLOUD_PROJECT"},
    {"groq", "GROQ_API_KEY"},
    {"huggingface", "HUGGINGFACEHUB_API_TOKEN"},
    {"ibm", "WATSONX_APIKEY"},
    {"litellm", "LITELLM_API_KEY"},
    {"mistralai", "MISTRAL_API_KEY"},
    {"nvidia", "NVIDIA_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"perplexity", "PPLX_API_KEY"},
    {"together", "TOGETHER_API_KEY"},
    {"xai", "XAI_API_KEY"},
};

const std::set<std::string> IMPLICIT_AUTH_PROVIDERS = {"google_vertexai"};

namespace {
// Linear search of PROVIDER_API_KEY_ENV in its written order.
std::optional<std::string> table_env(std::string_view provider) {
    for (const auto& [p, v] : PROVIDER_API_KEY_ENV)
        if (p == provider) return v;
    return std::nullopt;
}
}  // namespace

std::optional<bool> has_provider_credentials(std::string_view provider) {
    auto cfg = ModelConfig::load();
    const ProviderConfig* pc = cfg->provider(provider);
    // An empty section falls through to the built-in table.
    if (pc && !pc->empty()) {
        auto answer = cfg->has_credentials(provider);
        // A configured api_key_env decides, even when the answer is false. Only a section without
        // one reaches the class_path rule.
        if (answer) return answer;
        if (pc->class_path()) return true;  // such a provider handles its own authentication
    }
    // For a provider unknown to the config and the table, the result is nullopt with a debug line.
    if (auto env = table_env(provider)) return resolve_env_var(*env).has_value();
    logger().debug(fmt::format("No credential variable known for provider '{}'", provider));
    return std::nullopt;
}

std::optional<std::string> get_credential_env_var(std::string_view provider) {
    auto cfg = ModelConfig::load();
    // The config's api_key_env wins over the built-in table.
    if (auto env = cfg->get_api_key_env(provider)) return env;
    return table_env(provider);
}

// ---- registry and catalogue ----

void set_provider_registry_file(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(g_cache_mu);
        g_registry_file = path;
    }
    // Clears every cache, so the next lookup reads the new registry and rebuilds everything from
    // it.
    clear_caches();
}

std::string provider_registry_file() {
    {
        std::lock_guard<std::mutex> lock(g_cache_mu);
        if (!g_registry_file.empty()) return g_registry_file;
    }
    // Default: conf/provider_profiles.yml under executable_dir().
    return (fs::path(executable_dir()) / "conf" / "provider_profiles.yml").string();
}

std::vector<std::string> registry_providers() {
    std::vector<std::string> out;
    for (const auto& [p, integration] : load_registry()->providers) out.push_back(p);
    return out;
}

std::optional<Value> provider_profile_table(std::string_view provider) {
    auto integration = registry_integration(provider);
    if (!integration) return std::nullopt;
    return integration_table(*integration);
}

std::optional<Value> class_path_profile_table(std::string_view class_path) {
    auto integration = class_path_integration(class_path);
    if (!integration) return std::nullopt;
    return integration_table(*integration);
}

// Returns a copy of the cached catalogue, built once until clear_caches. Registry providers come
// first, each with a sorted, filtered model list, and empty lists are dropped. Config providers
// follow, in config order.
ModelCatalogue get_available_models() {
    {
        std::lock_guard<std::mutex> lock(g_cache_mu);
        if (g_catalogue) return *g_catalogue;
    }
    auto cfg = ModelConfig::load();
    auto catalogue = std::make_shared<ModelCatalogue>();
    auto find = [&](const std::string& p) -> std::vector<std::string>* {
        for (auto& [name, models] : *catalogue)
            if (name == p) return &models;
        return nullptr;
    };
    for (const auto& provider : registry_providers()) {
        if (!cfg->is_provider_enabled(provider)) continue;
        std::optional<Value> table;
        try {
            table = provider_profile_table(provider);
        } catch (const std::exception& e) {
            logger().warning(fmt::format("Failed to load profiles from {}, skipping provider '{}'",
                                         registry_integration(provider).value_or(provider), provider));
            continue;
        }
        if (!table) {
            logger().debug(fmt::format("No profile table for provider '{}'", provider));
            continue;
        }
        auto models = filtered_models(*table);
        if (!models.empty()) catalogue->emplace_back(provider, std::move(models));
    }
    for (const auto& [provider, pc] : cfg->providers) {
        if (!pc.enabled()) continue;
        std::vector<std::string> models = pc.models();
        auto cp = pc.class_path();
        // The class path is used only when the config lists no models, the provider is outside the
        // registry and not yet in the catalogue, and the path is well formed.
        if (models.empty() && !in_registry(provider) && !find(provider) && cp && class_path_well_formed(*cp)) {
            try {
                if (auto table = class_path_profile_table(*cp)) models = filtered_models(*table);
                else logger().debug(fmt::format("No profile table for class path '{}'", *cp));
            } catch (const std::exception& e) {
                logger().warning(fmt::format("Failed to load profiles from {}, skipping provider '{}'", *cp, provider));
            }
        }
        // Explicit models are appended to an existing registry entry unsorted, skipping ones
        // already there.
        if (auto* existing = find(provider)) {
            for (const auto& m : models)
                if (std::find(existing->begin(), existing->end(), m) == existing->end()) existing->push_back(m);
        } else if (!models.empty()) {
            catalogue->emplace_back(provider, std::move(models));
        }
    }
    std::lock_guard<std::mutex> lock(g_cache_mu);
    g_catalogue = catalogue;
    return *catalogue;
}

std::shared_ptr<const ModelProfiles> get_model_profiles(std::shared_ptr<const Value> cli_override) {
    {
        std::lock_guard<std::mutex> lock(g_cache_mu);
        if (!cli_override && g_profiles_plain) return g_profiles_plain;
        // The override cache hits only for the very same shared_ptr target; an equal map held
        // elsewhere recomputes.
        if (cli_override && g_profiles_slot && g_profiles_slot_key.get() == cli_override.get()) return g_profiles_slot;
    }
    auto profiles = compute_profiles(cli_override.get());
    std::lock_guard<std::mutex> lock(g_cache_mu);
    if (cli_override) {
        // Keeping the override alive stops its address from being reused by a new Value, which
        // could otherwise falsely hit the cache.
        g_profiles_slot_key = cli_override;
        g_profiles_slot = profiles;
    } else {
        g_profiles_plain = profiles;
    }
    return profiles;
}

const ModelProfileEntry* find_profile(const ModelProfiles& profiles, std::string_view key) {
    // Returns the first match; compute_profiles keeps keys unique.
    for (const auto& [k, e] : profiles)
        if (k == key) return &e;
    return nullptr;
}

// ---- default and recent model ----

bool save_default_model(const std::string& spec, const std::optional<std::string>& path) {
    return save_models_key("default", spec, path, "default");
}

bool save_recent_model(const std::string& spec, const std::optional<std::string>& path) {
    return save_models_key("recent", spec, path, "recent");
}

bool clear_default_model(const std::optional<std::string>& path) {
    std::string error;
    bool ok = update_agent_config(path ? *path : default_config_path(), [&](Value& doc) {
        auto models = doc.find("models");
        // Nothing to remove means the callback reports no change.
        if (models == doc.end() || !models->is_object() || !models->contains("default")) return false;
        models->erase("default");
        return true;
    }, &error, false);
    if (!ok) {
        logger().error(fmt::format("Could not clear default model preference: {}", error));
        return false;
    }
    drop_config_cache();
    return true;
}

void clear_caches() {
    {
        // The two locks are taken one after the other, never nested.
        std::lock_guard<std::mutex> lock(g_cache_mu);
        g_registry.reset();
        g_default_config.reset();
        g_catalogue.reset();
        g_profiles_plain.reset();
        g_profiles_slot_key.reset();
        g_profiles_slot.reset();
    }
    {
        std::lock_guard<std::mutex> lock(g_tables_mu);
        g_tables.clear();
    }
    invalidate_thread_config_cache();
}

}  // namespace vxdiag::agent
