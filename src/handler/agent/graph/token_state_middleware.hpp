#pragma once
// The token-state middleware of the agent's chain: it does nothing around
// model or tool calls; it only adds the thread's private "_context_tokens"
// channel (TokenState) to the graph's state, so the count is checkpointed
// with the thread and never reaches the model.
#include <string>
#include <vector>

#include "handler/agent/runtime/middleware.hpp"
#include "handler/agent/session/session_stats.hpp"

namespace vxdiag::agent {

class TokenStateMiddleware : public AgentMiddleware {
public:
    std::string name() const override { return "TokenStateMiddleware"; }
    std::vector<ChannelSpec> channels() const override {
        auto c = TokenState::channel();
        return {ChannelSpec{c.name, c.is_private}};
    }
};

}  // namespace vxdiag::agent
