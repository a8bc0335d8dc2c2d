#pragma once
// The memory middleware: the agent's memory files (the user's AGENTS.md of
// the agent, then the project's) read at the start of every run through a
// file backend and shown, with their paths, in the system prompt of every
// model call.
#include <string>
#include <vector>

#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/middleware.hpp"

namespace vxdiag::agent {

class MemoryMiddleware : public AgentMiddleware {
public:
    // `sources`: the memory files in order; those that do not exist are left out.
    MemoryMiddleware(BackendPtr backend, std::vector<std::string> sources);

    std::string name() const override { return "MemoryMiddleware"; }
    std::vector<ChannelSpec> channels() const override;
    std::optional<StateUpdate> before_agent(const AgentState& state, const Runtime& runtime) override;
    ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) override;

    // {path: content} of the sources that exist, in source order.
    Value load() const;
    // The system prompt section for loaded contents ("" when there are none).
    std::string section(const Value& contents) const;

    const std::vector<std::string>& sources() const { return sources_; }

private:
    BackendPtr backend_;
    std::vector<std::string> sources_;
};

}  // namespace vxdiag::agent
