/*
 * Runs a shell command on this host for LocalClient and packs its exit status and both output
 * streams into an SshReturn. Any exception raised on the way, including interruption and timeout,
 * is caught and turned into code 255, with the exception text as stderr.
 */
#include "common/ssh.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "common/ssh_client/shell_process.hpp"
#include "common/ssh_client/ssher_client.hpp"
#include "common/tool/echoed_value.hpp"

// The process environment, read only when the caller passes `env`, so that the child gets the
// current variables plus the caller's.
extern char** environ;

namespace vxdiag::ssh {

SshReturn LocalClient::execute_command(const std::string& command,
                                       const std::optional<std::map<std::string, std::string>>& env,
                                       std::optional<double> timeout, IOPtr io) {
    IOPtr out = get_stdio(io);
    out->verbose(fmt::format("local execute: {} ", command), MsgOptions{""});
    SshReturn r;
    try {
        std::optional<std::vector<std::string>> child_env;
        // Without `env`, child_env stays nullopt and run_process is given no explicit environment.
        if (env) {
            std::map<std::string, std::string> merged;
            // Each "KEY=VALUE" entry is split at its first '='. Entries without '=' are dropped,
            // and a key repeated in environ keeps its last value.
            for (char** e = environ; e && *e; ++e) {
                std::string kv(*e);
                auto eq = kv.find('=');
                if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            // The caller's values win. For example, PATH in both ends up with the caller's PATH.
            for (const auto& [k, v] : *env) merged[k] = v;
            child_env.emplace();
            for (const auto& [k, v] : merged) child_env->push_back(k + "=" + v);
        }
        auto p = run_process({"/bin/sh", "-c", command}, child_env, timeout);
        // Interruption and timeout are thrown so that the catch below reports them like any other
        // failure, with code 255.
        if (p.interrupted) throw std::runtime_error("Keyboard Interrupt");
        if (p.timed_out)
            throw std::runtime_error(
                fmt::format("Command '{}' timed out after {} seconds", echoed(command, kEchoedCommandChars),
                            timeout.value_or(0)));
        r.code = p.exit_status;
        r.stdout_text = utf8_replace_invalid(p.out);
        r.stderr_text = utf8_replace_invalid(p.err);
        out->verbose(r.code == 0 ? fmt::format("exited code {}", r.code)
                                 : fmt::format("exited code {}, error output:\n{}", r.code, r.stderr_text));
    } catch (const std::exception& e) {
        // Output is cleared so a failed run never returns partial stdout alongside the error text.
        r.code = 255;
        r.stdout_text.clear();
        r.stderr_text = e.what();
        out->verbose(fmt::format("exited code 255, error output:\n{}", r.stderr_text));
        out->exception("");
    }
    return r;
}

}  // namespace vxdiag::ssh
