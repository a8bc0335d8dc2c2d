#pragma once
// Small host commands every gatherer and analyser needs: copy, remove, create
// and pack host paths, sizes, the host architecture, process IDs, the log
// files of a time window and the versions of the server and the proxy.
// Every path, directory, file name or pattern that reaches a command line is
// one shell word (shell_quote).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"

namespace vxdiag {
class SshClient;
}

namespace vxdiag::command {

class HostScript;

std::string download_file(SshClient& client, const std::string& remote_path, const std::string& local_path,
                          const IOPtr& stdio = nullptr);
void upload_file(SshClient& client, const std::string& local_path, const std::string& remote_path,
                 const IOPtr& stdio = nullptr);
// "rm -rf {0}"; the output is discarded. Failures of the client reach the caller.
void rm_rf_file(SshClient& client, const std::string& dir, const IOPtr& stdio = nullptr);
inline void delete_file_force(SshClient& c, const std::string& f, const IOPtr& io = nullptr) { rm_rf_file(c, f, io); }
inline void delete_file(SshClient& c, const std::string& f, const IOPtr& io = nullptr) { rm_rf_file(c, f, io); }
// "mkdir -p {0}"; the command's text (empty on success).
std::string mkdir(SshClient& client, const std::string& dir, const IOPtr& stdio = nullptr);
// A fresh private work directory: `parent`/`prefix` + six random hex digits,
// made with "mkdir -m 700" (no -p on the last step), so an existing path is a
// failure, never reused. Returns the path; fails with VXDIAGShellCmdException.
std::string make_fresh_remote_dir(SshClient& client, const std::string& parent, const std::string& prefix);
// The path make_fresh_remote_dir would choose and its command, for callers
// that send the command with other work. The command first removes the
// work directories under `parent` that killed runs left (see
// sweep_work_dirs_command); the new directory holds `owner_record` (the
// node client's work_dir_owner_record()) from its making, or an empty one.
std::pair<std::string, std::string> fresh_remote_dir_command(const std::string& parent, const std::string& prefix,
                                                             const std::string& owner_record = "");
// Removes the work directories directly under `parent` (ours, named
// "vxdiag_*" or "vx_*") whose owner record names a process that is gone, or
// names nobody (empty, unreadable) and is a day old; directories in use, of
// other users, links and directories without a record stay. One shell
// text, run on the node.
std::string sweep_work_dirs_command(const std::string& parent);
// Removes `dir` when its owner record is still `owner_record`, the one it
// was made with (no guard took it over): after a stop that may have come
// before or after the directory was made.
std::string remove_unguarded_work_dir_command(const std::string& dir, const std::string& owner_record);
// Six random lower-case hexadecimal digits.
std::string random_hex6();
// cd father_dir && tar -zcvf tar_dir.tar.gz tar_dir && rm -rf tar_dir
void tar_gz_dir(SshClient& client, const std::string& father_dir, const std::string& tar_dir,
                const IOPtr& stdio = nullptr);
// Packs `work_dir`/`name` into `work_dir`/`name`.tar.gz with its members
// under `name` ("cd {work} && tar -czf {name}.tar.gz {name}/*"); returns the
// archive's path. `request` receives the command and its returned text.
std::string tar_gz_in_work_dir(SshClient& client, const std::string& work_dir, const std::string& name,
                               std::string* command = nullptr, std::string* reply = nullptr);
// The size in bytes of a host file; fails with VXDIAGShellCmdException when
// the answer is not a whole number (a missing file, for example).
long long remote_file_size(SshClient& client, const std::string& file_path);
// Downloads a file of a private work directory: under sudo the directory
// belongs to root, so it is handed to the login user first instead of being
// opened to everyone. Fails with VXDIAGException when the transfer fails or
// the local copy is missing or, with `expected_size` >= 0, of another size
// (a copy of the wrong size is removed): the caller keeps the remote file then.
void download_from_work_dir(SshClient& client, const std::string& work_dir, const std::string& remote_path,
                            const std::string& local_path, const IOPtr& stdio = nullptr, long long expected_size = -1);
// The two halves of download_from_work_dir, for callers that send the
// hand-over with other work: the command that hands a work directory to the
// login user under sudo ("" when none is needed), and the checked download.
std::string hand_over_command(SshClient& client, const std::string& work_dir);
void download_checked(SshClient& client, const std::string& remote_path, const std::string& local_path,
                      const IOPtr& stdio = nullptr, long long expected_size = -1);
// The size in bytes as the fifth column of "ls -nl".
std::string get_file_size(SshClient& client, const std::string& file_path, const IOPtr& stdio = nullptr);
// Both fail when the answer is not a whole number (for example a missing path).
bool is_empty_dir(SshClient& client, const std::string& dir_path, const IOPtr& stdio = nullptr);
bool is_empty_file(SshClient& client, const std::string& file_path, const IOPtr& stdio = nullptr);
bool is_support_arch(SshClient& client);
// The rule of is_support_arch on the output of "arch".
bool is_supported_arch_text(const std::string& arch_output);

// Rotated or live log files of `log_dir` (names in `log_files`, one a line)
// whose time span meets the window. All first/last lines the choice needs are
// read with one host command.
std::vector<std::string> get_logfile_name_list(SshClient& client, const std::string& from_time_str,
                                               const std::string& to_time_str, const std::string& log_dir,
                                               const std::string& log_files, const IOPtr& stdio);
// The pure part of the selection: `lines` maps each name that needs its first
// (and, for live files, last) line to them; exposed for tests.
struct LogEdgeLines {
    std::string head;
    std::string tail;
    bool has_tail = false;  // the file had at least two lines' worth of output
};
// Names whose first line the selection needs ("needs_tail" for live files).
std::vector<std::pair<std::string, bool>> logfile_lines_needed(const std::vector<std::string>& names);
std::vector<std::string> select_logfile_names(const std::vector<std::string>& names,
                                              const std::map<std::string, LogEdgeLines>& lines,
                                              const std::string& from_time_str, const std::string& to_time_str,
                                              const IOPtr& stdio = nullptr);

// One host command each: the ID file, the live processes and the process list.
std::vector<std::string> get_vxserver_pid(SshClient& client, const std::string& home_path, const IOPtr& stdio);
std::vector<std::string> get_vxproxy_pid(SshClient& client, const std::string& home_path,
                                         const IOPtr& stdio = nullptr);

// The same lookups as steps of a caller's host command: add the steps, run
// the script, then read the IDs.
struct PidSteps {
    size_t ids = 0, alive = 0, listed = 0;
    std::string exe, ps_cmd;
};
PidSteps add_vxserver_pid_steps(HostScript& script, const std::string& home_path);
PidSteps add_vxproxy_pid_steps(HostScript& script, const std::string& home_path);
std::vector<std::string> read_pids(const HostScript& script, const PidSteps& steps, const IOPtr& stdio = nullptr);

// Versions. Failures are std::runtime_error carrying the message. The server
// version is absent when the node's client answered the version command with
// no text at all; callers decide what an unknown version means for them.
std::optional<std::string> get_vxserver_version(const HandlerContext& context);
std::string get_vxserver_version_by_sql(const HandlerContext& context, const Value& cluster);
// nullopt when the client returned no text.
std::optional<std::string> get_vxserver_version_by_ssh(SshClient& client, const std::string& home_path,
                                                       const IOPtr& stdio = nullptr);
std::string get_vxserver_commit_id(const HandlerContext& context);
std::optional<std::string> get_vxproxy_version(const HandlerContext& context);
std::string get_vxproxy_full_version(const HandlerContext& context);

// The small local runner of the analyses (a grep into a local file, ...):
// "/bin/bash -c" with the error stream merged into standard output, in a
// process group of its own, under an optional time limit in seconds (the
// whole group is killed at the limit). Not the host-client kind of the same
// name: it has no deny-list and no facade around it.
class LocalClient {
public:
    explicit LocalClient(IOPtr stdio = nullptr, std::optional<double> timeout = std::nullopt);
    // The raw output bytes; absent (with the error "run cmd = [{0}] on
    // localhost") when the command cannot be started or outlives the limit.
    // Ctrl-C ends the command's group and throws InterruptedError.
    std::optional<std::string> run(const std::string& cmd);
    // The same for a command given as words: each becomes one shell word
    // (shell_quote), so a file name or pattern can never change the command.
    std::optional<std::string> run(const std::vector<std::string>& words);

private:
    IOPtr stdio_;
    std::optional<double> timeout_;
};

// Parsers of the version texts (exposed for tests).
std::string parse_version_from_sql_text(const std::string& text);
std::optional<std::string> parse_vxserver_version_banner(const std::string& text);

}  // namespace vxdiag::command
