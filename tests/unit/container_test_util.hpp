#pragma once
// Helpers of the tests that serve container APIs (Docker, Kubernetes) from a
// fake daemon running commands on this machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"

extern char** environ;

namespace vxdiag::testing_util {

inline HandlerContext quiet_context() {
    HandlerContext ctx("test", "test");
    ctx.stdio = IO::fake();
    return ctx;
}

// The failure text of f(), or "<no failure>".
template <class F>
std::string failure_of(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

inline long max_rss_kb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

inline std::string url_decode(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            o.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            o.push_back(s[i]);
        }
    }
    return o;
}

// A file of `size` bytes (a whole number of MiB) of a non-repeating pattern.
inline void write_pattern_file(const std::string& path, size_t size) {
    std::ofstream o(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 9));
    for (size_t k = 0; k < size / chunk.size(); ++k) o << chunk;
}

// A child with its output and error streams on pipes, and its input on a
// pipe too when asked (else /dev/null). Unused ends are -1.
struct PipedChild {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts argv (searched on PATH) in `dir` (when not empty); nothing when it
// cannot be started.
inline std::optional<PipedChild> spawn_piped(const std::vector<std::string>& argv, const std::string& dir,
                                             bool with_stdin) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (with_stdin)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    PipedChild c;
    int rc = posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (rc != 0 || !with_stdin) ::close(in[1]);
    if (rc != 0) {
        ::close(out[0]), ::close(err[0]);
        return std::nullopt;
    }
    c.in = with_stdin ? in[1] : -1;
    c.out = out[0];
    c.err = err[0];
    return c;
}

// The exit status of a child (128 plus the signal when a signal ended it).
inline int wait_exit_code(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace vxdiag::testing_util
