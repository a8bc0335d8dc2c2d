#pragma once
// The host-client kind for nodes reached over SSH-2 (libssh). One connection per
// object; each command gets its own channel on it, so a command abandoned by
// the facade's time limit can run on while the next one starts. Every command
// runs in a small wrapper (remote_command_line) that lets a stop end the whole
// process group whatever the login, and ends it by itself when the connection
// drops (vxdiag killed). Nothing waits under the connection's lock.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/ssh_client/ssher_client.hpp"

namespace vxdiag {

struct SshConnection;  // libssh session and its lock (remote_client.cpp)

class RemoteClient : public SsherClient {
public:
    // Logs in; fails when the host cannot be reached, its key is refused or the login fails.
    RemoteClient(const HandlerContext& context, const Value& node);
    ~RemoteClient() override;

    ExecResult exec(const std::string& cmd) override;
    std::string exec_cmd(const std::string& cmd) override;
    // Standard output is handed on as it arrives on the channel; the error
    // stream is kept aside (in a temporary file past 1 MiB) until the end.
    void exec_cmd_streamed(const std::string& cmd, OutputSink& sink) override;
    // (standard output, error text): empty output and the error text when the
    // command wrote to the error stream, else the output and empty error text.
    std::pair<std::string, std::string> exec_cmd_v2(const std::string& cmd);
    void download(const std::string& remote_path, const std::string& local_path,
                  std::optional<uint64_t> size_on_node = std::nullopt) override;
    void upload(const std::string& remote_path, const std::string& local_path) override;
    // Runs cmd after "su <user>" in an interactive shell and reads what the
    // terminal shows until the command's end marker (a line printed after it)
    // or time_out seconds; returns that text (at most 65535 bytes) and closes
    // the connection. Ctrl-C ends the wait with InterruptedError.
    std::string ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd,
                                             int time_out) override;
    std::string get_name() const override { return "remote_" + host_ip; }
    std::string get_ip() const override { return host_ip; }
    bool is_connection_alive() const override;
    void close_connection() override;
    // A channel on the connection runs a process on the node that removes
    // `path` when the channel's input ends: when the guard goes, and when the
    // connection drops because vxdiag was killed.
    std::unique_ptr<HostPathGuard> guard_path(const std::string& path) override;
    // One channel whose shell runs the scripts it is sent (remote_session_line).
    std::shared_ptr<HostSession> open_session() override;

    // The inner-configuration switches read at construction.
    bool remote_client_sudo() const { return remote_client_sudo_; }
    bool rsa_sha2_disabled() const { return disabled_rsa_algorithms_.has_value(); }

    // Where a channel's bytes go instead of the result, when given; called
    // under the connection's lock, they must not throw.
    struct ChannelHooks {
        std::function<void(std::string_view)> on_out;
        std::function<void(std::string_view)> on_err;
    };

private:
    void login();
    // `wrap`: in the wrapper of remote_command_line (the sudo probe runs bare);
    // `mark`: the run's mark of a command whose leftovers the run keeps (it
    // then ends when its shell exits).
    ExecResult run_on_channel(const std::string& cmd, const ChannelHooks* hooks = nullptr, bool wrap = true,
                              const std::string& mark = "");
    // The mark of this host in the run that keeps the commands' leftovers
    // (its keeper started on this connection at the first use); empty
    // without such a run.
    std::string run_mark();
    void sudo_probe();
    std::string kill_command(long pgid) const;
    std::string shown_name() const;

    std::optional<std::set<std::string>> disabled_rsa_algorithms_;
    std::string host_ip;
    std::string username;
    int ssh_port = 22;
    std::string password;  // never logged
    std::string key_file;
    bool remote_client_sudo_ = false;
    // Password-less sudo was seen to work on this connection: the probe is one
    // more round trip, made once per connection instead of once per command.
    std::atomic<bool> sudo_probed_{false};
    bool strict_host_key_checking_ = false;
    int stall_seconds_ = 60;  // vxdiag.ssh_client.transfer_stall_timeout
    std::shared_ptr<SshConnection> ssh_fd_;
};

// The line sent for `cmd`: the wrapper described above with the command as
// its text (under sudo: run by a root shell, the command passed as an argument).
// Its first line of standard output is "\036vxdiag-pgid <process group>".
// With a run's `mark` and the command's own `end_token`, the command's
// processes carry kRunMarkVar=<mark> in their environment, and once its shell
// has exited the wrapper writes "\036vxdiag-end-<end_token> <status>\n" to
// standard output and "\036vxdiag-end-<end_token>\n" to the error stream.
std::string remote_command_line(const std::string& cmd, bool sudo, const std::string& mark = "",
                                const std::string& end_token = "");

// The shell text of a host's keeper for a run's `mark` (HostLeftovers): it
// reads its input; when that ends or says "end", it kills every process of
// the host whose environment holds kRunMarkVar=<mark> and says "ended".
std::string leftover_keeper_script(const std::string& mark);

// A command too long to be an argument of the node's shell: the line sent
// (the wrapper, reading the command from the first bytes of the channel's
// input) and that input.
struct RemoteInputCommand {
    std::string line;
    std::string input;
};
RemoteInputCommand remote_command_from_input(const std::string& cmd, bool sudo, const std::string& mark = "",
                                             const std::string& end_token = "");

// The line of a session channel whose scripts are ended by "#<marker>".
std::string remote_session_line(const std::string& marker, bool sudo);
// The control text that makes a session guard `dir`.
std::string session_guard_text(const std::string& dir);

// Removes every Kerberos notice "klist: No credentials cache found (filename: ...)".
std::string strip_klist_notice(std::string text);

// "~" or "~/..." expanded against $HOME (the control user's home).
std::string expand_home(const std::string& path);

}  // namespace vxdiag
