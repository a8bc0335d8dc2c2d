#pragma once
// Middleware: code around the agent loop. A chain is given outermost first:
// the first middleware's wrap_model_call sees the request before all others
// and the response after all others.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/chat_model.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

struct ToolCallRequest {
    ToolCall call;
    ToolPtr tool;  // nullptr when the model named no known tool
    const AgentState* state = nullptr;
    const Runtime* runtime = nullptr;
};

using ModelHandler = std::function<ModelResponse(const ModelRequest&)>;
using ToolHandler = std::function<ToolResult(const ToolCallRequest&)>;

class AgentMiddleware {
public:
    virtual ~AgentMiddleware() = default;

    // Shown in stream updates of its hooks ("<name>.before_agent").
    virtual std::string name() const = 0;
    // Tools this middleware adds to the agent.
    virtual std::vector<ToolPtr> tools() const { return {}; }
    // State channels this middleware adds.
    virtual std::vector<ChannelSpec> channels() const { return {}; }

    // Before a run starts working on new input (not when it resumes a
    // paused one); may return a state update.
    virtual std::optional<StateUpdate> before_agent(const AgentState& state, const Runtime& runtime) {
        return std::nullopt;
    }
    // Around every model call: may change the request (request.override),
    // answer without calling `next`, or replace the response.
    virtual ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
        return next(request);
    }
    // Around every tool call: may answer (for example with an error tool
    // message) without running the tool.
    virtual ToolResult wrap_tool_call(const ToolCallRequest& request, const ToolHandler& next) {
        return next(request);
    }
};

using MiddlewarePtr = std::shared_ptr<AgentMiddleware>;

}  // namespace vxdiag::agent
