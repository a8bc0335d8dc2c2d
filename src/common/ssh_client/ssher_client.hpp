#pragma once
// The abstract host-client kind behind SshClient: remote (SSH), local, and the
// container kinds. Kinds return a command's streams and status; the output
// text that handlers see is derived from them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/context.hpp"
#include "common/errors.hpp"
#include "common/ssh_client/output_stream.hpp"
#include "common/value.hpp"

namespace vxdiag {

// What one command produced. exit_status is -1 when the host reported none
// (for example the command was ended by a signal).
struct ExecResult {
    std::string out;
    std::string err;
    int exit_status = -1;
};

// The text rule of the SSH and local kinds: the error stream when the command
// wrote anything there, else the standard output.
std::string stderr_or_stdout(const ExecResult& r);

// A command as messages show it: a long one is cut, with its size, so a
// huge value inside it is never printed whole.
std::string shown_command(std::string_view cmd);

// The longest command line a host's shell takes as one argument is 128 KiB
// (and less once quoted for the wrapper or sudo): longer commands reach the
// SSH and local kinds' shells another way (standard input, a script file);
// the container kinds refuse them.
inline constexpr size_t kCommandArgBudget = 96 * 1024;

// A fresh work directory on a host holds this file from its making on: the
// record of a process that lives while the directory is in use, as its
// process ID, start time and the host's boot ID on one line. The process
// that guards the directory (HostPathGuard) writes itself there; before it
// starts, the record names the program itself on the control host and is
// empty elsewhere. A later run tells a directory in use from the leftover of
// a run whose owner is gone (sweep_work_dirs_command in command_helpers).
// Every record is written whole (beside it, then renamed over it).
inline constexpr const char* kWorkDirOwnerFile = ".vxdiag_owner";

// The owner record of process `pid` of this host ("pid start boot"), empty
// when it cannot be read.
std::string work_dir_owner_record(long pid);

// The shell text of a guard for the directory `quoted_dir` (one shell word):
// it records itself in the owner file, then reads its input; "keep" ends it
// leaving the directory (without its owner record), the end of the input
// removes the directory.
std::string path_guard_script(const std::string& quoted_dir);

// The environment variable that marks the processes of one run's commands
// on a host that has no process tree of ours (an SSH node), so that what
// they leave running can be found there whatever group or session it made.
inline constexpr const char* kRunMarkVar = "VXDIAG_RUN_MARK";

class ChildLeftovers;

// A process kept on a host for one run that, when it ends (the run ended, or
// the program was killed and its connection dropped), ends every process of
// that host that carries the run's mark (kRunMarkVar) in its environment.
// Its destructor ends them and waits a moment for that to be done.
class HostLeftovers {
public:
    virtual ~HostLeftovers() = default;
    // The value of kRunMarkVar the run's commands on this host carry.
    virtual const std::string& mark() const = 0;
    // False once the keeper is gone (its connection dropped: it has ended
    // what carried its mark then), so a later command needs a new one.
    virtual bool alive() const = 0;
};

// What the commands of one run (a gather scene's shell steps) leave running
// on their hosts. Such a command returns when its shell exits, with its
// output, whatever still holds that output open, and what it started runs
// on for the run's later commands until end(): on the control host the
// command's child is held with its tree (ChildLeftovers); on an SSH node the
// command's processes carry the run's mark, and a keeper process there
// (HostLeftovers, on a channel of its own) ends whatever carries it. end()
// and the destructor end it all; should the program be killed, the guardian
// ends the local trees and each keeper its host's (its channel drops).
class RunLeftovers {
public:
    RunLeftovers();
    ~RunLeftovers() { end(); }
    RunLeftovers(const RunLeftovers&) = delete;
    RunLeftovers& operator=(const RunLeftovers&) = delete;

    const std::shared_ptr<ChildLeftovers>& children() const { return children_; }
    // The mark of host `key`'s keeper, made by `make` at the first use or
    // when the one there is gone (its failure is thrown); fails once the run
    // has ended. A copy: another command may replace a keeper gone meanwhile.
    std::string host_mark(const std::string& key, const std::function<std::unique_ptr<HostLeftovers>()>& make);
    // Ends what every command of the run left, on every host; after Ctrl-C
    // too (a stop is often what ends the run).
    void end() noexcept;

private:
    std::mutex mu_;
    std::shared_ptr<ChildLeftovers> children_;
    std::map<std::string, std::unique_ptr<HostLeftovers>> hosts_;
    bool ended_ = false;
};

// A path on a host that goes when the program no longer needs it, even when
// the program is killed: a process the kind keeps on the host removes it once
// the guard is dropped or the program's end closes its connection. keep()
// leaves it there instead.
class HostPathGuard {
public:
    virtual ~HostPathGuard() = default;
    virtual void keep() = 0;
};

// One login-shell start for several scripts of a node's turn: on a host
// whose login shell is slow to start, every host command costs that start.
// Scripts run one after another, each in a subshell of its own.
class HostSession {
public:
    virtual ~HostSession() = default;
    // Runs `script` and returns its streams and status. A stop (Ctrl-C, the
    // time limit) ends the script's processes and the session.
    virtual ExecResult run(const std::string& script) = 0;
    virtual bool alive() const = 0;
    // The session removes `dir` when its input ends (as a path guard does)
    // and records itself as the directory's owner; false when it cannot.
    virtual bool guard(const std::string& dir) { return false; }
};

// The session could not run a script that never started: the caller may
// run it as a command of its own.
class SessionUnavailable : public VXDIAGShellCmdException {
public:
    using VXDIAGShellCmdException::VXDIAGShellCmdException;
};

class SsherClient : public SafeStdio, public std::enable_shared_from_this<SsherClient> {
public:
    SsherClient(const HandlerContext& context, const Value& node);
    virtual ~SsherClient() = default;
    SsherClient(const SsherClient&) = delete;
    SsherClient& operator=(const SsherClient&) = delete;

    // Runs one command and returns its streams and status.
    virtual ExecResult exec(const std::string& cmd);
    // The kind's output text of one command (not trimmed).
    virtual std::string exec_cmd(const std::string& cmd);
    // The same text handed to `sink` as it arrives (restarted when the error
    // stream turns out to be the output). The base hands the whole text at
    // the end; kinds that can stream override it.
    virtual void exec_cmd_streamed(const std::string& cmd, OutputSink& sink);
    // `size_on_node`, when known, is the file's size measured on the node: the
    // download stops there, and a server that offers more fails it.
    virtual void download(const std::string& remote_path, const std::string& local_path,
                          std::optional<uint64_t> size_on_node = std::nullopt);
    // Why the last download failed, for kinds whose download only warns of a
    // failure ("" after a download that did not fail).
    virtual std::string last_download_failure() const { return ""; }
    virtual void upload(const std::string& remote_path, const std::string& local_path);
    virtual std::string ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd,
                                                     int time_out);
    virtual void ssh_close() {}
    virtual std::string get_name() const { return "not defined"; }
    virtual std::string get_ip() const = 0;

    // Whether the kind's connection is still usable; kinds without a
    // connection are always alive. Read by the connection pool.
    virtual bool is_connection_alive() const { return true; }
    // Ends the kind's connection when it has one.
    virtual void close_connection() {}
    // A guard for `path` on the host; nullptr for kinds that keep no such
    // process (the path then goes only when the program removes it).
    virtual std::unique_ptr<HostPathGuard> guard_path(const std::string& path);
    // A session on the host; nullptr for kinds whose commands start no login
    // shell of their own worth saving (local, containers).
    virtual std::shared_ptr<HostSession> open_session() { return nullptr; }

    const Value& node() const { return node_; }
    const std::string& ssh_type() const { return ssh_type_; }
    const IOPtr& console() const { return stdio; }

    // The owner record a fresh work directory of this host gets at its
    // making, before its guard records itself (see kWorkDirOwnerFile).
    virtual std::string work_dir_owner_record() const { return ""; }
    // From now on, commands return when their shell exits and leave what
    // they started to `leftovers` (the local and SSH kinds; the container
    // kinds run their commands as before).
    void keep_leftovers(std::shared_ptr<RunLeftovers> leftovers) { leftovers_ = std::move(leftovers); }

protected:
    Value node_;
    std::string ssh_type_;
    std::shared_ptr<RunLeftovers> leftovers_;
    // A copy of the context's inner configuration: a command abandoned after
    // its time limit may outlive the context.
    Value inner_config_manager;
};

// A key of the inner configuration, section "vxdiag": inner["vxdiag"][group][key],
// or null when any level is missing.
Value vxdiag_inner_key(const Value& inner_config, std::string_view group, std::string_view key);

// Text of a node-record value: strings as they are, numbers in decimal, null as "".
std::string node_text(const Value& node, std::string_view key);

}  // namespace vxdiag
