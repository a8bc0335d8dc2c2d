// Drives the console on a real terminal for the terminal tests:
//   io_driver <mode> <trace-log path> [expected secret]
// Modes: colors, outside, spinner, progress, password, question, confirm,
// spinner-question, progress-question.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "common/errors.hpp"
#include "common/io/format_text.hpp"
#include "common/io/io.hpp"

using namespace vxdiag;

// Picks one scenario by its mode. Each scenario prints its result through the same IO, so the test
// can read both the terminal output and the trace log, and every mode that succeeds ends with
// "done".
int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: io_driver <colors|spinner|progress|password|confirm> <trace log> [secret]\n");
        return 2;
    }
    std::string mode = argv[1];
    // stdout is passed as both output streams, so the test sees warnings and errors in order with
    // the normal output.
    IOPtr io = IO::create_root(DEBUG, false, 0, stdout, stdout, false);
    io->init_trace_logger(argv[2], "vxdiag", "driver-trace");
    try {
        if (mode == "colors") {
            io->warn("w");
            io->error("e");
            io->suggest("s");
            io->print(std::string("tty=") + (io->isatty() ? "yes" : "no"));
            // critical is given 3. If it throws ExitRequest, the handler below prints "exit=" with
            // the status and returns it.
            io->critical("c", 3);
        } else if (mode == "outside") {
            // A value from outside with a colour and a conceal sequence.
            const std::string value = "v=\x1b[31mred\x1b[8mhidden";
            io->warn(value);
            // The same value is printed again inside a warning format, so the test can compare
            // both renderings of its escape sequences.
            io->print("in '" + FormtatText::warning(value) + "'");
            io->print("done");
        } else if (mode == "spinner") {
            io->start_loading("working");
            // The warning comes from another thread through sub_io while the spinner runs. The
            // sleep keeps the spinner visible for a while before it stops.
            std::thread([&] { io->sub_io()->warn("held warning"); }).join();
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            io->stop_loading("succeed");
        } else if (mode == "progress") {
            io->start_progressbar("Check tasks", 5, "simple_progress");
            for (int i = 1; i <= 5; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Five steps 50 ms apart; each update is given the absolute count from 1 to 5,
                // with 5 being the total passed to start_progressbar.
                io->update_progressbar(i);
            }
            io->finish_progressbar();
        } else if (mode == "password") {
            std::string secret = io->read_password("Password: ");
            // Only the comparison and the length are printed, never the secret itself. Without a
            // third argument, match is always no.
            io->print(std::string("match=") + (argc > 3 && secret == argv[3] ? "yes" : "no") +
                      " len=" + std::to_string(secret.size()));
        } else if (mode == "question") {
            std::optional<std::string> answer = io->ask("Download the files? (y/n): ");
            io->print("answer=" + answer.value_or("<none>"));
        } else if (mode == "spinner-question" || mode == "progress-question") {
            // A worker asks for a password while the spinner (or the bar) runs
            // and another worker prints; the bar advances during the question.
            bool bar = mode == "progress-question";
            if (bar) {
                io->start_progressbar("Check tasks", 3, "simple_progress");
                io->update_progressbar(1);
            } else {
                io->start_loading("working");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            std::string secret;
            // The asker thread writes secret, and the main thread reads it only after the join
            // below.
            std::thread asker([&] { secret = io->sub_io()->read_password("Input u@h password: "); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            io->sub_io()->warn("said during the question");
            // With the bar, step 2 is sent while the question is still open.
            if (bar) io->update_progressbar(2);
            asker.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (bar) {
                io->update_progressbar(3);
                io->finish_progressbar();
            } else {
                io->stop_loading("succeed");
            }
            io->print(std::string("match=") + (argc > 3 && secret == argv[3] ? "yes" : "no"));
        } else if (mode == "confirm") {
            bool yes = io->confirm("Continue?");
            io->print(std::string("answer=") + (yes ? "yes" : "no"));
        } else {
            fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
    } catch (const ExitRequest& e) {
        // ExitRequest carries the process status, which is printed and then returned.
        io->print("exit=" + std::to_string(e.status()));
        return e.status();
    } catch (const InterruptedError&) {
        // An interruption ends the driver with status 1, and "done" is not printed.
        io->print("interrupted");
        return 1;
    }
    io->print("done");
    return 0;
}
