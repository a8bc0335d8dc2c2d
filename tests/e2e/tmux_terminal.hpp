#pragma once
// A command run on a real terminal: a tmux server of the test's own (its
// socket named after the process and a counter) whose only pane runs the
// shell line given; the test reads the screen and types into it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "../unit/cli_process.hpp"

namespace vxdiag::testing_util {

class TmuxTerminal {
public:
    static bool available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

    // A POSIX shell word for `s`.
    static std::string quote(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    // Standard output of a shell command.
    static std::string run_text(const std::string& cmd) {
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }

    explicit TmuxTerminal(const std::string& script, int width = 200, int height = 60) {
        static int n = 0;
        socket_ = "vxdiag_tt_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        std::string cmd = "tmux -L " + socket_ + " -f /dev/null new-session -d -x " + std::to_string(width) + " -y " +
                          std::to_string(height) + " " + quote(script);
        started_ = std::system(cmd.c_str()) == 0;
    }
    ~TmuxTerminal() { std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str()); }
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;

    bool started() const { return started_; }

    // The screen with 300 lines of history; with `escapes`, the colours as
    // tmux reproduces them.
    std::string screen(bool escapes = false) const {
        return run_text("tmux -L " + socket_ + " capture-pane -p -J -S -300 " + (escapes ? "-e " : "") + "2>/dev/null");
    }
    // Waits (30 seconds at most) until `text` shows `times` times on the screen.
    bool wait_for(const std::string& text, size_t times = 1) const {
        for (int i = 0; i < 600; ++i) {
            if (cli_test::count(screen(), text) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Types `text` and Enter.
    void answer(const std::string& text) const {
        if (!text.empty()) std::system(("tmux -L " + socket_ + " send-keys -l " + quote(text)).c_str());
        std::system(("tmux -L " + socket_ + " send-keys Enter").c_str());
    }
    void keys(const std::string& keys) const { std::system(("tmux -L " + socket_ + " send-keys " + keys).c_str()); }
    // Output of a tmux command (words already quoted) on this server, with its errors.
    std::string tmux(const std::string& words) const { return run_text("tmux -L " + socket_ + " " + words + " 2>&1"); }

private:
    std::string socket_;
    bool started_ = false;
};

}  // namespace vxdiag::testing_util
