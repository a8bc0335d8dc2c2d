#pragma once
// A command run on a real terminal: a tmux server of the test's own (its
// socket named after the process and a counter, no configuration file) whose
// only pane runs the shell line given; the test reads the screen, types into
// it, pastes, resizes and reads the pane's state. The pane stays (dead) after
// its command ends, so its last screen and exit status can be read.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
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
        // The option is set before the session exists, so even a command
        // that ends at once leaves its pane behind.
        std::string cmd = "tmux -u -L " + socket_ + " -f /dev/null start-server \\; set-option -g remain-on-exit on \\; " +
                          "new-session -d -s main -x " + std::to_string(width) + " -y " + std::to_string(height) + " " +
                          quote(script);
        started_ = std::system(cmd.c_str()) == 0;
    }
    ~TmuxTerminal() { std::system(("tmux -L " + socket_ + " kill-server >/dev/null 2>&1").c_str()); }
    TmuxTerminal(const TmuxTerminal&) = delete;
    TmuxTerminal& operator=(const TmuxTerminal&) = delete;

    bool started() const { return started_; }

    // Standard output of `tmux <args>` on this server.
    std::string tmux(const std::string& args) const {
        return run_text("tmux -u -L " + socket_ + " " + args + " 2>/dev/null");
    }
    // The visible screen only (no history); with `escapes`, the colours.
    std::string visible(bool escapes = false) const {
        return tmux(std::string("capture-pane -p -t main ") + (escapes ? "-e" : ""));
    }
    // A format variable of the pane: "alternate_on", "mouse_any_flag",
    // "cursor_flag", "pane_title", "pane_dead", "pane_dead_status", ...
    std::string pane(const std::string& variable) const {
        std::string v = tmux("display-message -p -t main " + quote("#{" + variable + "}"));
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    // Waits for `done` to hold, looking again every 50 ms, at most `seconds`.
    // Only for conditions with nothing to watch; a wait on a program uses the
    // progress-following forms below.
    static bool wait_until(const std::function<bool()>& done, double seconds = 60) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // Waits for `done` to hold; the limit is on stillness, not on the total:
    // the clock starts again each time `progress()` gives a new value, so a
    // slow machine that is still working never fails the wait, and a program
    // that stopped changing fails it after `still_seconds`. A program that
    // changes forever (a spinner) still ends at `cap` times the limit.
    static bool wait_until(const std::function<bool()>& done, double still_seconds,
                           const std::function<std::string()>& progress, double cap = 8) {
        using clock = std::chrono::steady_clock;
        const auto limit = std::chrono::duration<double>(still_seconds);
        const auto hard_end = clock::now() + limit * cap;
        auto last_change = clock::now();
        std::string seen = progress();
        while (!done()) {
            std::string now = progress();
            if (now != seen) {
                seen = std::move(now);
                last_change = clock::now();
            }
            if (clock::now() - last_change >= limit || clock::now() >= hard_end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
    // What the pane shows and whether its program lives: the progress a wait
    // on this terminal follows.
    std::string progress() const {
        return screen() + tmux("display-message -p -t main '#{pane_dead},#{cursor_x},#{cursor_y}'");
    }
    // Waits for `done` while the program keeps changing its screen; fails once
    // the screen has been still for `still_seconds`.
    bool wait(const std::function<bool()>& done, double still_seconds = 60) const {
        return wait_until(done, still_seconds, [this] { return progress(); });
    }
    // Waits until the visible screen matches `re` somewhere; once the screen
    // has been still `seconds` without it, the screen is printed and the
    // answer is false.
    bool wait_for(const std::regex& re, double seconds = 60) const {
        if (wait([&] { return std::regex_search(visible(), re); }, seconds)) return true;
        std::cerr << "tmux screen without the pattern, still for " << seconds << " s:\n" << visible() << std::endl;
        return false;
    }
    // Keys by tmux name ("C-x", "Escape", "BTab"), literal text, raw bytes.
    void send_keys(const std::string& names) const { tmux("send-keys -t main " + names); }
    void send_literal(const std::string& text) const { tmux("send-keys -t main -l " + quote(text)); }
    void send_raw(std::string_view bytes) const {
        static const char hex[] = "0123456789abcdef";
        std::string args;
        for (unsigned char c : bytes) args += std::string(" ") + hex[c >> 4] + hex[c & 15];
        tmux("send-keys -t main -H" + args);
    }
    // Pastes `text` as the terminal would (bracketed when the program asked).
    void paste(const std::string& text) const {
        tmux("set-buffer -b termui_paste -- " + quote(text));
        tmux("paste-buffer -d -p -r -b termui_paste -t main");
    }
    void resize(int width, int height) const {
        tmux("resize-window -t main -x " + std::to_string(width) + " -y " + std::to_string(height));
    }
    // Appends everything the program writes to `file`, from now on.
    void pipe_output(const std::string& file) const { tmux("pipe-pane -o -t main " + quote("cat >> " + quote(file))); }

    // The screen with 300 lines of history; with `escapes`, the colours as
    // tmux reproduces them.
    std::string screen(bool escapes = false) const {
        return run_text("tmux -L " + socket_ + " capture-pane -p -J -S -300 " + (escapes ? "-e " : "") + "2>/dev/null");
    }
    // Waits until `text` shows `times` times on the screen (with its
    // history); fails once the screen has been still for 30 seconds.
    bool wait_for(const std::string& text, size_t times = 1) const {
        if (text.rfind("EXIT=", 0) == 0) {  // "EXIT=1" would also match 129: read it with exit_status()
            std::cerr << "wait_for(\"" << text << "\"): an exit status is a number, use exit_status()" << std::endl;
            return false;
        }
        return wait([&] { return cli_test::count(screen(), text) >= times; }, 30);
    }
    // The status a shell line printed after its program as a line of its own,
    // "EXIT=<n>" (see agent_chat_session.hpp; indented when a killed program
    // left the terminal without its line-feed translation), read as a number once it shows;
    // nothing when the screen stays still `still_seconds` without it. A text
    // search for "EXIT=1" would also pass 129, 130 and 143.
    std::optional<int> exit_status(double still_seconds = 30) const {
        static const std::regex line(R"((?:^|\n)[ \t]*EXIT=([0-9]{1,3})[ \t]*(?=\n|$))");
        std::optional<int> status;
        wait(
            [&] {
                const std::string s = screen();
                std::smatch m;
                if (!std::regex_search(s, m, line)) return false;
                status = std::stoi(m[1].str());
                return true;
            },
            still_seconds);
        return status;
    }
    // Types `text` and Enter.
    void answer(const std::string& text) const {
        if (!text.empty()) std::system(("tmux -L " + socket_ + " send-keys -l " + quote(text)).c_str());
        std::system(("tmux -L " + socket_ + " send-keys Enter").c_str());
    }
    void keys(const std::string& keys) const { std::system(("tmux -L " + socket_ + " send-keys " + keys).c_str()); }

private:
    std::string socket_;
    bool started_ = false;
};

}  // namespace vxdiag::testing_util
