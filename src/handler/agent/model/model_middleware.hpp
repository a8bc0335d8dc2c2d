#pragma once
// The two middlewares first in the agent's chain, around every model call:
// ConfigurableModelMiddleware switches the model or adds model settings for
// one run from the run's context ({"model": "provider:model",
// "model_params": {...}}); ToolCallRepairMiddleware turns invalid tool calls
// whose argument JSON is only slightly wrong (line-number prefixes, trailing
// commas) into calls that run.
#include <functional>
#include <optional>
#include <string>

#include "handler/agent/runtime/middleware.hpp"
#include "handler/agent/model/model_creation.hpp"

namespace vxdiag::agent {

class ConfigurableModelMiddleware : public AgentMiddleware {
public:
    using ModelFactory = std::function<ModelResult(const std::string& spec)>;
    // `factory` defaults to create_model.
    explicit ConfigurableModelMiddleware(ModelFactory factory = nullptr);

    std::string name() const override { return "ConfigurableModelMiddleware"; }
    ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) override;

    // The request with the run context's overrides applied (the request
    // itself when there are none, or when the model cannot be created).
    ModelRequest apply_overrides(const ModelRequest& request) const;

private:
    ModelFactory factory_;
};

class ToolCallRepairMiddleware : public AgentMiddleware {
public:
    std::string name() const override { return "ToolCallRepairMiddleware"; }
    ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) override;

    // The response with every repairable invalid call of its first (ai)
    // message made a tool call; the response itself when nothing was repaired.
    static ModelResponse repair_response(const ModelResponse& response);
};

// The two rewrites of a tool call's raw arguments (line-number prefixes
// dropped, commas before a closing brace or bracket removed), parsed; nullopt
// unless the result is a JSON object. `error` tells why it failed.
std::optional<Value> repair_tool_call_args(const std::string& raw, std::string* error = nullptr);

}  // namespace vxdiag::agent
