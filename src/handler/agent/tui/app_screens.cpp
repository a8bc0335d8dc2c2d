// The screens and the external editor that commands and keys open.
#include "handler/agent/tui/app.hpp"
#include "handler/agent/tui/widgets/messages.hpp"

namespace vxdiag::agent {

namespace {
termui::Task<void> not_yet(ZorvaneApp& app, const char* what) {
    app.mount_message(std::make_unique<AppMessage>(std::string(what) + " is not available in this build."));
    co_return;
}
}  // namespace

termui::Task<void> ZorvaneApp::open_thread_selector() { return not_yet(*this, "The thread browser"); }
termui::Task<void> ZorvaneApp::open_model_selector(std::string) { return not_yet(*this, "The model picker"); }
termui::Task<void> ZorvaneApp::open_theme_selector() { return not_yet(*this, "The theme picker"); }
termui::Task<void> ZorvaneApp::open_notification_settings() { return not_yet(*this, "The notification settings"); }
termui::Task<void> ZorvaneApp::open_mcp_viewer() { return not_yet(*this, "The MCP viewer"); }
termui::Task<void> ZorvaneApp::open_external_editor() { return not_yet(*this, "The external editor"); }

}  // namespace vxdiag::agent
