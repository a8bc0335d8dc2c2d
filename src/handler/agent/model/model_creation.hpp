#pragma once
// Model creation: turns a "provider:model" specification, a bare model name
// or nothing (the default rule) into a ready chat model with the facts the
// rest of the agent needs about it.
//
// Chat-model implementations are compiled in: the provider switch of the
// generic factory builds "openai" (our OpenAI-compatible client), and a
// provider section's `class_path` ("module:Class") names one entry of the
// class registry ("vxdiag.models:OpenAIChatModel"). Every failure is a
// ModelConfigError (model_config.hpp) with its own text.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/value.hpp"
#include "handler/agent/runtime/chat_model.hpp"
#include "handler/agent/model/model_config.hpp"

namespace vxdiag::agent {

struct ModelResult {
    std::shared_ptr<ChatModel> model;
    std::string model_name;
    std::string provider;  // may be empty
    std::optional<int64_t> context_limit;
    std::set<std::string> unsupported_modalities;  // of "image", "audio", "video", "pdf"

    // Copies name, provider, context limit and unsupported kinds into the
    // process settings (what the status bar and the rest show).
    void apply_to_settings() const;
};

// `model_spec` empty or absent: the default rule. `extra_kwargs` are laid
// over the provider's constructor arguments; `profile_overrides` (a map) over
// the model's profile. Throws ModelConfigError.
ModelResult create_model(const std::optional<std::string>& model_spec = std::nullopt,
                         const Value& extra_kwargs = Value::object(),
                         const std::optional<Value>& profile_overrides = std::nullopt);

// The provider a model name belongs to by its prefix, or nullopt.
std::optional<std::string> detect_provider(const std::string& model_name);

// The default specification: llm.model, models.default, models.recent, then
// the first provider with credentials. Throws ModelConfigError when none.
std::string get_default_model_spec();
// "openai:" + llm.model (as it stands when it holds a colon), or nullopt.
// llm.model is read from the agent command's settings file, "config/agent.yml"
// under the work directory, which also gave the key and address.
std::optional<std::string> get_llm_model_spec();

// The constructor arguments for a provider: the settings file's params,
// base_url, the API key from the environment, and for "openai" the headers
// of _VXDIAG_LLM_HEADERS as default_headers.
Value get_provider_kwargs(const std::string& provider, const std::optional<std::string>& model_name = std::nullopt);

// Lays `overrides` over the model's profile. A settings-file merge that fails
// is only logged; a command-line merge (`from_cli`) fails with ModelConfigError.
void apply_profile_overrides(ChatModel& model, const Value& overrides, const std::string& model_name,
                             const std::string& label, bool from_cli);

// A check of what the model can do that no command calls: notes a missing
// profile, ends the process (status 1) for a model without tool calling,
// warns about a context window below 8000 tokens.
void validate_model_capabilities(const ChatModel& model, const std::string& model_name);

// The class registry behind `class_path`: module -> class -> constructor.
using ChatModelConstructor = std::function<std::shared_ptr<ChatModel>(const std::string& model, const Value& kwargs)>;
// The constructor named by "module:Class", or nullptr with `error` set to the
// ModelConfigError text for a malformed path, an unknown module or class.
ChatModelConstructor resolve_class_path(const std::string& class_path, const std::string& provider, std::string* error);

}  // namespace vxdiag::agent
