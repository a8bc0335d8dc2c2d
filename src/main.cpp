// Entry point: builds the command tree, runs the chosen command, and turns
// its outcome into the process exit status.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "build_time.hpp"
#include "app/main_command.hpp"
#include "common/child_process.hpp"
#include "common/guardian.hpp"
#include "common/termui/terminal_watch.hpp"
#include "common/errors.hpp"
#include "common/io/terminal_text.hpp"
#include "common/io/io.hpp"
#include "common/lingering_work.hpp"
#include "common/signals.hpp"
#include "common/stdout_outcome.hpp"
#include "common/tool/time_utils.hpp"

namespace {

// `vxdiag --version` on its own is answered before the program's static
// constructors run (the command tree's tables, the libraries' own): the
// banner needs none of them. Any other command line, `--version` among other
// words included, takes the ordinary way through the command tree.
[[gnu::constructor(102)]] void answer_version_alone(int argc, char** argv, char**) {
    if (argc != 2 || !argv || !argv[1] || std::strcmp(argv[1], "--version") != 0) return;
    char banner[256];
    const int n = std::snprintf(banner, sizeof banner, "Vexora Diagnostic Tool: %s\nBUILD_TIME: %s\n",
                                vxdiag::VXDIAG_VERSION, VXDIAG_BUILD_TIME);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof banner) return;
    // A reader already gone is a write error said below, as for every
    // other output, not a silent death by signal.
    ::signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
        const ssize_t w = ::write(STDOUT_FILENO, banner + done, static_cast<size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {  // the banner did not reach its reader
            const char* why = std::strerror(w < 0 ? errno : EIO);
            const std::string_view parts[] = {"vxdiag: cannot write the version: ", why, "\n"};
            for (auto part : parts)
                if (::write(STDERR_FILENO, part.data(), part.size()) < 0) break;
            ::_exit(1);
        }
        done += static_cast<size_t>(w);
    }
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vxdiag;
    TimeUtils::set_program_start_us(TimeUtils::get_current_us_timestamp());
    install_signal_handlers();
    // A reader that goes away (a closed pipe) fails the writes, which the
    // check at the end reports; it never ends the process before what it
    // started is ended. Children get the default back (spawn_child).
    ::signal(SIGPIPE, SIG_IGN);
    // Descendants whose parent ends are ours to reap and to end with us.
    enable_child_subreaper();
    // Should we be killed in the chat, the guardian gives the terminal back.
    termui::set_terminal_watch(guardian::terminal_watch);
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
    // A command given up at Ctrl-C or at its limit may still be ending
    // itself on its node; the exit waits for that (a second Ctrl-C does not).
    wait_for_lingering_work(LINGERING_WORK_WAIT);
    io->flush();
    // A result, help or answer that did not reach its reader (a full disk, a
    // closed pipe) is a failure the user is told about, not a silent 0.
    // A command that already said what was lost is not repeated; a reader
    // that left after the whole answer (`vxdiag agent -n ... | head -1`)
    // took what it wanted.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        const bool reader_left = err == EPIPE || stdout_reader_gone();
        if (!(stdout_answer_whole() && reader_left)) {
            if (!stdout_loss_told())
                std::fprintf(stderr, "vxdiag: cannot write the output: %s\n",
                             err ? std::strerror(err) : reader_left ? std::strerror(EPIPE)
                                                                    : "standard output reported a write error");
            if (status == 0) status = 1;
        }
    }
    if (int forced = exit_status_override()) status = forced;
    return status;
}
