// Entry point: builds the command tree, runs the chosen command, and turns
// its outcome into the process exit status.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/main_command.hpp"
#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "common/io/terminal_text.hpp"
#include "common/io/io.hpp"
#include "common/signals.hpp"
#include "common/tool/time_utils.hpp"

int main(int argc, char** argv) {
    using namespace vxdiag;
    TimeUtils::set_program_start_us(TimeUtils::get_current_us_timestamp());
    install_signal_handlers();
    // Descendants whose parent ends are ours to reap and to end with us.
    enable_child_subreaper();
    IOPtr io = IO::create_root(DEBUG, false, 0, stdout, stdout, false);
    int status = 1;
    try {
        MainCommand root(io);
        std::vector<std::string> args(argv + 1, argv + argc);
        status = root.init_root(argc > 0 ? argv[0] : "vxdiag", args).do_command() ? 0 : 1;
    } catch (const ExitRequest& e) {
        status = e.status();
    } catch (const InterruptedError&) {
        status = 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", vxdiag::terminal_text(e.what()).c_str());
        status = 1;
    }
    io->flush();
    if (int forced = exit_status_override()) status = forced;
    return status;
}
