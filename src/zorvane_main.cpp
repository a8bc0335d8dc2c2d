// Entry point of `zorvane`, the agent's standalone console entry.
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/guardian.hpp"
#include "common/termui/terminal_watch.hpp"
#include "handler/agent/cli/cli_main.hpp"

int main(int argc, char** argv) {
    // Descendants whose parent ends are ours to reap and to end with us.
    vxdiag::enable_child_subreaper();
    // Should we be killed in the chat, the guardian gives the terminal back.
    vxdiag::termui::set_terminal_watch(vxdiag::guardian::terminal_watch);
    return vxdiag::agent::cli_main(std::vector<std::string>(argv + 1, argv + argc));
}
