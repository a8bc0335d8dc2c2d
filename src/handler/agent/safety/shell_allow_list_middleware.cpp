/*
 * Screens calls to the shell tools: a call whose tool name is in SHELL_TOOL_NAMES reaches the next
 * handler only when its "command" argument is covered by the stored list. Any other call to a
 * shell tool gets a ready error result, and calls to other tools pass straight through.
 */
#include "handler/agent/safety/shell_allow_list_middleware.hpp"

#include <algorithm>

namespace vxdiag::agent {

ShellAllowListMiddleware::ShellAllowListMiddleware(const ShellAllowList& allow_list) {
    if (std::holds_alternative<ShellAllowAll>(allow_list))
        throw ShellAllowListError(
            "SHELL_ALLOW_ALL should not be used with ShellAllowListMiddleware; use auto_approve=True instead");
    allow_list_ = std::get<std::vector<std::string>>(allow_list);
    if (allow_list_.empty()) throw ShellAllowListError("allow_list must not be empty; disable shell access instead");
}

ToolResult ShellAllowListMiddleware::wrap_tool_call(const ToolCallRequest& request, const ToolHandler& next) {
    const auto& names = SHELL_TOOL_NAMES;
    if (std::find(names.begin(), names.end(), request.call.name) == names.end()) return next(request);
    // A missing or non-string "command" leaves this empty, which is_shell_command_allowed refuses,
    // so such calls get the rejection message.
    std::string command;
    if (request.call.args.is_object() && request.call.args.contains("command") &&
        request.call.args["command"].is_string())
        command = request.call.args["command"].get<std::string>();
    // The stored names are wrapped back into the list alternative of the variant; the constructor
    // has already refused the marker and an empty list.
    if (is_shell_command_allowed(command, ShellAllowList(allow_list_))) return next(request);
    std::string allowed;
    for (const auto& n : allow_list_) allowed += (allowed.empty() ? "" : ", ") + n;
    // The error becomes the stored answer to this call id, so the model sees the command and the
    // allowed names, such as "Allowed commands: ls, cat.", and the next handler is never called.
    return ToolOutput::error("Shell command rejected: `" + command + "` is not in the allow-list. Allowed commands: " +
                             allowed + ". Please use an allowed command or try another approach.")
        .to_result(request.call.id, request.call.name);
}

}  // namespace vxdiag::agent
