#pragma once
// Checks every shell tool call against a restrictive allow-list inside the
// agent graph, instead of stopping the run for the user's approval: a command
// the list does not admit is answered with an error tool message and never
// runs.
#include <string>
#include <vector>

#include "handler/agent/runtime/middleware.hpp"
#include "handler/agent/safety/shell_allow_list.hpp"

namespace vxdiag::agent {

class ShellAllowListMiddleware : public AgentMiddleware {
public:
    // Throws ShellAllowListError for an empty list ("allow_list must not be
    // empty; disable shell access instead") or the allow-all marker
    // ("SHELL_ALLOW_ALL should not be used with ShellAllowListMiddleware; use
    // auto_approve=True instead").
    explicit ShellAllowListMiddleware(const ShellAllowList& allow_list);

    std::string name() const override { return "ShellAllowListMiddleware"; }
    ToolResult wrap_tool_call(const ToolCallRequest& request, const ToolHandler& next) override;

    const std::vector<std::string>& allow_list() const { return allow_list_; }

private:
    std::vector<std::string> allow_list_;
};

}  // namespace vxdiag::agent
