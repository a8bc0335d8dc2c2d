/*
 * Copies the text selected in a host's widgets to the clipboard and reports the outcome to the
 * user. copy_selection_to_clipboard gathers the non-blank selections and joins them with newlines.
 * It first tries helper programs picked from the display variables, each started through
 * run_with_input with a time limit. Only when none succeeds does it try both the host toolkit's
 * clipboard and an OSC 52 escape written to /dev/tty. Any success produces an information notice
 * with a one-line preview from selection_preview; otherwise a warning is shown.
 */
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/media/clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/tool/websocket_client.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/display/glyphs.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.clipboard"); }

// Seconds each helper gets for taking all of its input and exiting.
constexpr double kHelperTimeout = 2.0;

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Runs `argv` (searched on PATH) with `input` on its standard input and its
// output discarded. Returns false when it cannot be started, fails, or does
// not end within the time limit (its process group is then killed).
bool run_with_input(const std::vector<std::string>& argv, const std::string& input, double timeout) {
    // A socket as standard input: a helper that exits early cannot end us
    // with SIGPIPE (MSG_NOSIGNAL).
    int sv[2];
    // sv[1] becomes the child's standard input and sv[0] is our writing end; close-on-exec keeps
    // both ends out of unrelated children.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    ChildSpec spec;
    spec.argv = argv;
    spec.in = ChildStream::from(sv[1]);
    // The child leads its own group, which is what lets kill(-pid) below reach the helper's
    // descendants as well.
    spec.group = ChildGroup::session;
    // The environment every child of the agent gets: loaded keys kept out.
    spec.env = child_environment();
    pid_t pid = -1;
    try {
        pid = spawn_child(spec);
    } catch (const std::system_error& e) {
        ::close(sv[1]);
        ::close(sv[0]);
        log().debug(fmt::format("Clipboard helper {} could not be started: {}", argv[0], std::strerror(e.code().value())));
        return false;
    }
    ::close(sv[1]);
    // One deadline covers both the writing and the waiting, so a slow write leaves less time for
    // the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    auto left_ms = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, ms.count()));
    };
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    bool write_failed = false;
    while (sent < input.size()) {
        ssize_t n = ::send(sv[0], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{sv[0], POLLOUT, 0};
            if (left_ms() > 0 && ::poll(&p, 1, left_ms()) >= 0) continue;
        }
        write_failed = true;
        break;
    }
    ::close(sv[0]);
    int status = 0;
    // waitpid is polled every 5 ms until the child exits or the deadline passes; on timeout the
    // group is killed and the child is still reaped.
    while (true) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return false;
        if (left_ms() == 0) {
            ::kill(-pid, SIGKILL);
            end_child_tree(pid);
            ::waitpid(pid, &status, 0);
            log().debug(fmt::format("Clipboard helper {} did not finish in time", argv[0]));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A helper that exits with 0 still fails when part of the text could not be sent.
    return !write_failed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lengths and cuts of UTF-8 text in characters.
size_t utf8_length(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string utf8_prefix(const std::string& s, size_t chars) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Cuts just before the first byte of character number chars, so no multi-byte
            // character is split; a shorter string comes back whole.
            if (n == chars) return s.substr(0, i);
            ++n;
        }
    }
    return s;
}

}  // namespace

std::string selection_preview(const std::vector<std::string>& texts) {
    const Glyphs& g = get_glyphs();
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += g.newline;
        joined += texts[i];
    }
    std::string out;
    out.reserve(joined.size());
    // "\r\n", a lone "\r" and "\n" each become one newline glyph, so "a\r\nb" previews as a,
    // glyph, b on a single line.
    for (size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == '\r') {
            if (i + 1 < joined.size() && joined[i + 1] == '\n') ++i;
            out += g.newline;
        } else if (joined[i] == '\n') {
            out += g.newline;
        } else {
            out += joined[i];
        }
    }
    // One character fewer than the limit is kept, so the ellipsis takes the last place.
    if (utf8_length(out) > PREVIEW_MAX_LENGTH) out = utf8_prefix(out, PREVIEW_MAX_LENGTH - 1) + g.ellipsis;
    return out;
}

std::string osc52_sequence(const std::string& text, bool inside_tmux) {
    // OSC 52 sets the "c" selection to the base64 of the text and ends with BEL.
    std::string seq = "\x1b]52;c;" + base64_encode(text) + "\x07";
    // tmux passes the sequence on only inside its DCS wrapper, with the sequence's leading ESC
    // doubled.
    if (inside_tmux) return "\x1bPtmux;\x1b" + seq + "\x1b\\";
    return seq;
}

void copy_osc52(const std::string& text) {
    std::string seq = osc52_sequence(text, env_set("TMUX"));
    int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open /dev/tty");
    size_t done = 0;
    while (done < seq.size()) {
        ssize_t n = ::write(fd, seq.data() + done, seq.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "cannot write to /dev/tty");
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

bool copy_with_helper_program(const std::string& text) {
    std::vector<std::vector<std::string>> helpers;
    // Wayland's helper comes first, then the X helpers in order; the first success wins, and with
    // neither variable set nothing is tried.
    if (env_set("WAYLAND_DISPLAY")) helpers.push_back({"wl-copy"});
    if (env_set("DISPLAY")) {
        helpers.push_back({"xclip", "-selection", "clipboard"});
        helpers.push_back({"xsel", "--clipboard", "--input"});
    }
    for (const auto& h : helpers)
        if (run_with_input(h, text, kHelperTimeout)) return true;
    return false;
}

void copy_selection_to_clipboard(ClipboardHost& host) {
    std::vector<std::string> texts;
    for (const SelectableWidget* w : host.widgets()) {
        if (!w) continue;
        try {
            if (!w->has_selection()) continue;
            std::string t = w->selected_text();
            // Selections made only of whitespace are dropped.
            if (t.find_first_not_of(" \t\n\r\f\v") != std::string::npos) texts.push_back(std::move(t));
        } catch (const std::exception& e) {
            log().debug(std::string("Failed to read a widget's selection: ") + e.what());
        }
    }
    if (texts.empty()) return;
    std::string text;
    for (size_t i = 0; i < texts.size(); ++i) text += (i ? "\n" : "") + texts[i];

    bool copied = false;
    try {
        copied = copy_with_helper_program(text);
    } catch (const std::exception& e) {
        log().debug(std::string("Clipboard helper failed: ") + e.what());
    }
    // Both fallbacks run, not just the first that works; either one succeeding counts as a copy.
    if (!copied) {
        try {
            host.copy_to_clipboard(text);
            copied = true;
        } catch (const std::exception& e) {
            log().debug(std::string("Toolkit clipboard copy failed: ") + e.what());
        }
        try {
            copy_osc52(text);
            copied = true;
        } catch (const std::exception& e) {
            log().debug(std::string("OSC 52 clipboard copy failed: ") + e.what());
        }
    }
    if (copied)
        host.notify("\"" + selection_preview(texts) + "\" copied", NoticeSeverity::Information, 2, false);
    else
        host.notify("Failed to copy - no clipboard method available", NoticeSeverity::Warning, 3, false);
}

}  // namespace vxdiag::agent
