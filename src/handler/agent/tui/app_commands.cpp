// Slash commands and "!" shell commands of the chat application.
#include <algorithm>
#include <cctype>

#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/widgets/messages.hpp"

namespace vxdiag::agent {

termui::Task<void> ZorvaneApp::handle_command(std::string text) {
    std::string cmd(text);
    cmd.erase(0, cmd.find_first_not_of(" \t\r\n"));
    cmd.erase(cmd.find_last_not_of(" \t\r\n") + 1);
    std::transform(cmd.begin(), cmd.end(), cmd.begin(), [](unsigned char c) { return std::tolower(c); });
    mount_message(std::make_unique<UserMessage>(text));
    mount_message(std::make_unique<AppMessage>("Unknown command: " + cmd));
    co_return;
}

termui::Task<void> ZorvaneApp::handle_shell_command(std::string command) {
    mount_message(std::make_unique<UserMessage>("!" + command));
    mount_message(std::make_unique<ErrorMessage>("Shell commands are not available in this build."));
    co_return;
}

}  // namespace vxdiag::agent
