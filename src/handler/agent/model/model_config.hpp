#pragma once
// The model section of agent.yml (`models`), the catalogue of models the
// model picker offers with their capability profiles, the "provider:model"
// specification and the credential-variable conventions.
//
// The provider registry (which providers the model factory can build, and
// per integration a table of model profiles) is the data file
// "conf/provider_profiles.yml" beside the executable:
//   providers:      provider name -> integration name, in registry order
//   integrations:   integration name -> {modules: [module paths whose
//                   classes it holds], profiles: {model name -> profile map}}
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "handler/agent/session/env_vars.hpp"

namespace vxdiag::agent {

// A model that cannot be created from the settings (raised by model creation).
class ModelConfigError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ModelConfigError"; }
};

// A "provider:model" text that is not one.
class ModelSpecError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ValueError"; }
};

struct ModelSpec {
    std::string provider;
    std::string model;

    // Splits at the first colon; throws ModelSpecError with the texts
    // "Invalid model spec '...': must be in provider:model format (e.g.,
    // 'anthropic:claude-sonnet-4-5')", "Provider cannot be empty", "Model
    // cannot be empty".
    static ModelSpec parse(std::string_view spec);
    static std::optional<ModelSpec> try_parse(std::string_view spec);
    std::string to_string() const { return provider + ":" + model; }
    bool operator==(const ModelSpec&) const = default;
};

// One entry of `models.providers`. A key of the wrong type counts as absent.
class ProviderConfig {
public:
    explicit ProviderConfig(Value section = Value::object());
    const Value& raw() const { return section_; }
    bool empty() const { return section_.empty(); }
    // True unless `enabled` is exactly false.
    bool enabled() const;
    std::vector<std::string> models() const;
    std::optional<std::string> api_key_env() const;
    std::optional<std::string> base_url() const;
    std::optional<std::string> class_path() const;
    Value params() const;   // map, empty when absent
    Value profile() const;  // map, empty when absent

private:
    std::optional<std::string> text(const char* key) const;
    Value section_;
};

struct ModelConfig {
    std::optional<std::string> default_model;  // models.default
    std::optional<std::string> recent_model;   // models.recent
    std::vector<std::pair<std::string, ProviderConfig>> providers;  // in file order

    // The default file's configuration (cached until a save or
    // clear_caches), or a fresh read of `path`. Never fails: a missing,
    // unreadable or invalid file gives an empty configuration (with a
    // warning for the latter two).
    static std::shared_ptr<const ModelConfig> load(const std::optional<std::string>& path = std::nullopt);

    const ProviderConfig* provider(std::string_view name) const;
    bool is_provider_enabled(std::string_view name) const;
    // nullopt: unknown (no api_key_env).
    std::optional<bool> has_credentials(std::string_view name) const;
    std::optional<std::string> get_base_url(std::string_view name) const;
    std::optional<std::string> get_api_key_env(std::string_view name) const;
    std::optional<std::string> get_class_path(std::string_view name) const;
    // `params` / `profile`: the entries whose value is not a map, then the
    // map under `model` on top.
    Value get_kwargs(std::string_view name, const std::optional<std::string>& model = std::nullopt) const;
    Value get_profile_overrides(std::string_view name, const std::optional<std::string>& model = std::nullopt) const;
    // (model, provider) over all sections.
    std::vector<std::pair<std::string, std::string>> get_all_models() const;
    std::optional<std::string> get_provider_for_model(std::string_view model) const;
};

// Provider name -> credential variable (19 rows, alphabetical).
extern const std::vector<std::pair<std::string, std::string>> PROVIDER_API_KEY_ENV;
// Providers that authenticate without a key variable.
extern const std::set<std::string> IMPLICIT_AUTH_PROVIDERS;

// true / false, or nullopt when it cannot be told.
std::optional<bool> has_provider_credentials(std::string_view provider);
std::optional<std::string> get_credential_env_var(std::string_view provider);

// Provider name -> model names, in catalogue order (cached).
using ModelCatalogue = std::vector<std::pair<std::string, std::vector<std::string>>>;
ModelCatalogue get_available_models();

struct ModelProfileEntry {
    Value profile = Value::object();
    std::set<std::string> overridden_keys;
};
using ModelProfiles = std::vector<std::pair<std::string, ModelProfileEntry>>;  // "provider:model" -> entry

// Profiles of every known and configured model; `cli_override` is laid over
// every entry. The result for one override map is cached by the map's
// identity (its address), so an equal map at another address recomputes.
std::shared_ptr<const ModelProfiles> get_model_profiles(std::shared_ptr<const Value> cli_override = nullptr);
const ModelProfileEntry* find_profile(const ModelProfiles& profiles, std::string_view key);

bool save_default_model(const std::string& spec, const std::optional<std::string>& path = std::nullopt);
bool save_recent_model(const std::string& spec, const std::optional<std::string>& path = std::nullopt);
bool clear_default_model(const std::optional<std::string>& path = std::nullopt);

// Empties the catalogue, registry, parsed-configuration, profile-table and
// profile caches and the thread-preference cache.
void clear_caches();

// The registry data file; tests point it elsewhere (empty: the default
// "conf/provider_profiles.yml" beside the executable). Clears the caches.
void set_provider_registry_file(const std::string& path);
std::string provider_registry_file();

// Provider names of the registry, in order.
std::vector<std::string> registry_providers();
// The profile table (model -> profile map) of the integration behind a
// registry provider, or of the integration holding a "module:Class" path;
// nullopt when there is none.
std::optional<Value> provider_profile_table(std::string_view provider);
std::optional<Value> class_path_profile_table(std::string_view class_path);

}  // namespace vxdiag::agent
