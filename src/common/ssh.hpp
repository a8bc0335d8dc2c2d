#pragma once
// The older, simpler execution layer: a static local command runner whose
// result keeps the exit status and both streams. display-trace searches the
// trace-log files through it.
#include <map>
#include <optional>
#include <string>

#include "common/io/io.hpp"

namespace vxdiag::ssh {

struct SshReturn {
    int code = 0;         // exit status; 255 when the command could not start or outlived its limit
    std::string stdout_text;
    std::string stderr_text;  // or the failure's text when the command could not start or timed out
    explicit operator bool() const { return code == 0; }
};

class LocalClient : public SafeStdio {
public:
    // Runs `command` through /bin/sh. With `env`, the child gets the process
    // environment updated by it; with `timeout`, a command still running at the
    // limit is ended (its whole process group) and reported with code 255.
    // Never throws.
    static SshReturn execute_command(const std::string& command,
                                     const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
                                     std::optional<double> timeout = std::nullopt, IOPtr stdio = nullptr);
};

}  // namespace vxdiag::ssh
