#pragma once
// SshClient: the one object through which a handler reaches a cluster host.
// It picks the client kind from the node's ssh_type (a node whose address is
// the control host's runs locally), refuses dangerous commands, runs each
// command under a time limit and reconnects once when the connection broke.
// Its operation names and argument orders are a plug-in interface.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/errors.hpp"
#include "common/ssh_client/ssher_client.hpp"
#include "common/value.hpp"

namespace vxdiag {

// A command that outlived its time limit.
class TimeoutException : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "TimeoutException"; }
};

class HostCommands;

class SshClient : public SafeStdio {
public:
    static constexpr int kDefaultCmdExecTimeout = 180;

    // Builds the client kind for `node`; a remote kind logs in here. Fails with
    // "init ssh client error: ..." when the kind cannot be built.
    SshClient(const HandlerContext& context, const Value& node);

    // Runs cmd under the deny-list and the time limit (`timeout` seconds, else
    // cmd_exec_timeout) and returns the kind's output text, trimmed.
    std::string exec_cmd(const std::string& cmd, std::optional<int> timeout = std::nullopt);
    // The same checks and limit, but the command's streams and exit status.
    ExecResult exec_cmd_result(const std::string& cmd, std::optional<int> timeout = std::nullopt);
    // Runs cmd like exec_cmd, but hands the text exec_cmd would return
    // (trimmed) to `sink` as it arrives instead of keeping it; `sink` is told
    // to restart when the error stream turns out to be the output. Nothing
    // reaches `sink` once this has returned or thrown: a command abandoned at
    // its time limit runs on but writes nowhere. A failure of `sink` is thrown
    // here once the command has ended (what it printed after it is dropped).
    void exec_cmd_streamed(const std::string& cmd, OutputSink& sink, std::optional<int> timeout = std::nullopt);
    std::string run(const std::string& cmd) { return exec_cmd(cmd); }

    // Path on the node first, path on the control host second. Both make
    // progress or fail: Ctrl-C ends them at once (InterruptedError), and a
    // transfer that moves nothing for vxdiag.ssh_client.transfer_stall_timeout
    // seconds fails with TransferStalled; no partial file is left behind.
    void download(const std::string& remote_path, const std::string& local_path,
                  std::optional<uint64_t> size_on_node = std::nullopt);
    // Why the last download failed where the kind only warned of it (the
    // local kind), "" otherwise: the reason a missing local copy has.
    std::string last_download_failure() const { return client_->last_download_failure(); }
    void upload(const std::string& remote_path, const std::string& local_path);
    // Keeps a process on the node that removes `path` when the guard goes or
    // when vxdiag ends in any way (its connection drops even on SIGKILL);
    // nullptr when the kind keeps none (containers) or it cannot be started.
    std::unique_ptr<HostPathGuard> guard_path(const std::string& path);
    // A session of the kind (see HostCommands); nullptr when it keeps none
    // or it cannot be had (the reason is logged).
    std::shared_ptr<HostSession> open_session();
    // Runs cmd in `session` under the deny-list and the time limit; fails
    // with SessionUnavailable when the session could not run it at all.
    ExecResult exec_in_session(const std::shared_ptr<HostSession>& session, const std::string& cmd,
                               std::optional<int> timeout = std::nullopt);
    std::string ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd, int time_out);
    // From now on this client's commands return when their shell exits,
    // with their output, and what they started runs on until `leftovers`
    // ends it with the run (the local and SSH kinds; see RunLeftovers).
    void keep_leftovers(std::shared_ptr<RunLeftovers> leftovers);
    // The owner record a fresh work directory of this node gets at its
    // making (see kWorkDirOwnerFile).
    std::string work_dir_owner_record() const { return client_->work_dir_owner_record(); }
    void ssh_close();
    void ssh_reconnect();
    std::string get_name() const;
    std::string get_ip() const;

    // The control host's own addresses (always including 127.0.0.1).
    std::vector<std::string> local_ip() const;
    // Fails with "cmd is not safe: {}" when the trimmed command is on the deny-list.
    void check_cmd_safe(const std::string& cmd) const;
    static bool is_cmd_denied(const std::string& trimmed_cmd);
    // vxdiag.ssh_client.cmd_exec_timeout of an inner configuration (180 when
    // absent); a value that is no whole number of seconds fails.
    static int cmd_exec_timeout_setting(const Value& inner_config);

    const Value& node() const { return node_; }
    const std::string& ssh_type() const { return ssh_type_; }
    int cmd_exec_timeout() const { return cmd_exec_timeout_; }
    std::shared_ptr<SsherClient> client() const { return client_; }

private:
    friend class HostCommands;
    void init();
    template <class R, class Fn>
    R run_limited(const std::string& cmd, int limit, Fn fn, bool may_retry = true);

    Value node_;
    HandlerContext context_;  // console and inner configuration only
    std::string ssh_type_;
    std::shared_ptr<SsherClient> client_;
    std::shared_ptr<RunLeftovers> leftovers_;
    int cmd_exec_timeout_ = kDefaultCmdExecTimeout;
};

// The host commands of one node's turn, run over one session of the kind
// (one login-shell start for all of them) where it keeps one, else each as
// a command of its own. A session that cannot start or breaks before a
// command began leaves the rest to plain commands.
class HostCommands {
public:
    explicit HostCommands(SshClient& client) : client_(client) {}
    ~HostCommands() { end(); }
    HostCommands(const HostCommands&) = delete;
    HostCommands& operator=(const HostCommands&) = delete;

    ExecResult run(const std::string& cmd, std::optional<int> timeout = std::nullopt);
    // The session removes `dir` when it ends, even when vxdiag is killed (as
    // SshClient::guard_path does); false when there is no session to do so.
    bool guard(const std::string& dir);
    SshClient& client() const { return client_; }
    // Ends the session (its shell leaves); later commands run on their own.
    void end() { session_.reset(); }

private:
    SshClient& client_;
    std::shared_ptr<HostSession> session_;
    bool opened_ = false;
};

}  // namespace vxdiag
