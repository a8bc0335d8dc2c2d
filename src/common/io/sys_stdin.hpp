#pragma once
// Standard input with blocking and non-blocking line reads. Its state is
// process-wide: the terminal flag and file-status flags are read once.
#include <functional>
#include <string>
#include <vector>

namespace vxdiag {

class SysStdin {
public:
    static bool isatty();
    static int fileno();
    static int stats();  // file-status flags as found at first use
    static void nonblock();
    static void block();
    // A line with its line feed; without blocking, the first complete line
    // already waiting, or "" when there is none (a partial line stays queued).
    static std::string readline(bool blocking = false);
    // readline(true) that calls `check` before each wait of at most
    // `slice_ms` for input; `check` may throw to end the wait (a stop).
    static std::string readline_watched(const std::function<void()>& check, int slice_ms = 100);
    static std::vector<std::string> readlines(bool blocking = false);
    static std::string read(bool blocking = false);
    // Reads the input of another descriptor from now on (tests).
    static void reset_for_fd(int fd);
};

}  // namespace vxdiag
