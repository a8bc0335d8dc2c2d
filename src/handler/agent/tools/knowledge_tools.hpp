#pragma once
// The agent's knowledge-base tool: one POST to the knowledge gateway's
// retrieval endpoint with a bearer token, the retrieved passages handed back
// as bounded text.
#include <functional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::agent {

// The 23 component tags the gateway accepts, sorted.
const std::vector<std::string>& knowledge_component_allowlist();

struct KnowledgeGatewayOptions {
    // The gateway's address from the inner configuration
    // (vxdiag.services.knowledge_gateway); VEXORA_KNOWLEDGE_GATEWAY_BASE
    // wins when set. Empty: the tool says it is not configured.
    std::string gateway;
    // Extra CA bundle trusted besides the system store.
    std::string ca_file;
    double timeout_seconds = 300;

    static KnowledgeGatewayOptions from_inner_config(const Value& inner_config);
};

// `query_vexora_knowledge_base`, reading the bearer token through
// `token_getter` at each call. The gateway address is fixed when the tools
// are made.
std::vector<ToolPtr> create_knowledge_tools(std::function<std::string()> token_getter,
                                            KnowledgeGatewayOptions options = {});

}  // namespace vxdiag::agent
