/*
 * Builds the root "vxdiag" group. It adds a --version option whose callback prints the banner and
 * exits with status 0, then registers the display-trace command and every group and leaf of the
 * command table. init_root then starts the root with the program name as its only command word.
 */
#include "app/main_command.hpp"

#include "build_time.hpp"
#include "app/display_trace_command.hpp"
#include "app/leaf_command.hpp"

namespace vxdiag {

std::string version_banner() {
    return std::string("Vexora Diagnostic Tool: ") + VXDIAG_VERSION + "\nBUILD_TIME: " + VXDIAG_BUILD_TIME;
}

MainCommand::MainCommand(IOPtr stdio) : MajorCommand(stdio, "vxdiag", "") {
    parser_.add_option({.strings = {"--version"},
                        .action = OptionSpec::Action::Callback,
                        .takes_value = false,
                        .help = "show program's version number and exit",
                        .callback = [this](const std::string&, const std::optional<std::string>&,
                                           AllowUndefinedOptionParser&) {
                            stdio_->print(version_banner());
                            stdio_->exit(0);
                        }});
    // register_command keeps the later of two same-name commands, so if the table registers one
    // under this name at the root, it replaces the display-trace command.
    register_command(std::make_unique<DisplayTraceCommand>(stdio));
    register_command_table(*this, stdio_);
}

MainCommand& MainCommand::init_root(const std::string& program, const std::vector<std::string>& args) {
    // The hint program is set before init so the sub-commands that do_command reaches later
    // inherit the invoked program name.
    set_hint_prog(program);
    init({program}, args);
    return *this;
}

}  // namespace vxdiag
