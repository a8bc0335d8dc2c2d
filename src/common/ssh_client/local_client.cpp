/*
 * Runs shell commands and copies files on the machine this process runs on. Each command goes to
 * /bin/bash, either as a -c argument or, when too long for one argument, through a private script
 * file; when leftovers_ is set, the children are tracked through it. exec returns both streams and
 * the exit status. exec_cmd and exec_cmd_streamed show the error stream instead of the output
 * whenever the command wrote to it. Downloads record failures in download_failure_ instead of
 * throwing, while uploads throw.
 */
#include "common/ssh_client/local_client.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/errors.hpp"
#include "common/private_temp.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/local_transfer.hpp"
#include "common/ssh_client/shell_process.hpp"
#include "common/ssh_client/transfer_watch.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/shell_quote.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

LocalClient::LocalClient(const HandlerContext& context, const Value& node) : SsherClient(context, node) {}

namespace {

// The shell's arguments for `cmd`. A command too long to be one argument
// (E2BIG) is read by the shell from a private script file instead, which
// `script` keeps until the command has ended.
std::vector<std::string> shell_argv(const std::string& cmd, std::unique_ptr<PrivateFile>& script) {
    // A command of exactly kCommandArgBudget bytes still goes inline; only longer ones use a
    // script.
    if (cmd.size() <= kCommandArgBudget) return {"/bin/bash", "-c", cmd};
    script = std::make_unique<PrivateFile>("vxdiag_cmd_", ".sh");
    std::string_view rest(cmd);
    while (!rest.empty()) {
        // Partial writes are resumed and EINTR retried. A zero or failed write throws, using EIO
        // when errno gives no reason.
        ssize_t n = ::write(script->fd(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                    "cannot write the script of a command of " + std::to_string(cmd.size()) + " bytes");
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // The fd is closed so bash reads a complete file. The caller's `script` keeps the file alive
    // while the command runs.
    script->close();
    return {"/bin/bash", script->path()};
}

}  // namespace

// `script` is declared inside the try block, so the script file lasts exactly until run_process
// returns. Any failure, from writing the script to starting the process, becomes a VXDIAGException
// naming the command.
ExecResult LocalClient::exec(const std::string& cmd) {
    const std::string shown = shown_command(cmd);
    stdio->verbose(fmt::format("[local host] run cmd = [{0}] on localhost", shown));
    ProcessResult p;
    try {
        std::unique_ptr<PrivateFile> script;
        ProcessOptions options;
        if (leftovers_) options.leftovers = leftovers_->children();
        p = run_process(shell_argv(cmd, script), options);
    } catch (const std::exception& e) {
        stdio->error(fmt::format("run cmd = [{0}] on localhost, Exception = [{1}]", shown, e.what()));
        throw VXDIAGException(
            fmt::format("[localhost] Execute Shell command failed, command=[{0}]  Exception = [{1}]", shown, e.what()));
    }
    // An interrupted run throws; a non-zero exit status is returned, not thrown.
    if (p.interrupted) throw InterruptedError();
    return {std::move(p.out), std::move(p.err), p.exit_status};
}

// The exit status is not checked; invalid UTF-8 is dropped from whichever stream stderr_or_stdout
// picks.
std::string LocalClient::exec_cmd(const std::string& cmd) { return utf8_drop_invalid(stderr_or_stdout(exec(cmd))); }

void LocalClient::exec_cmd_streamed(const std::string& cmd, OutputSink& sink) {
    const std::string shown = shown_command(cmd);
    stdio->verbose(fmt::format("[local host] run cmd = [{0}] on localhost", shown));
    // Output reaches the sink as it arrives, through a filter that drops invalid UTF-8. The error
    // stream is buffered until the end.
    Utf8DropStream out([&sink](std::string_view text) { sink.write(text); });
    SpillBuffer err;
    std::exception_ptr spill_failure;
    ProcessOptions options;
    if (leftovers_) options.leftovers = leftovers_->children();
    options.on_out = [&out](std::string_view bytes) { out.write(bytes); };
    // An exception must not leave the process callback, so the first append failure is kept and
    // rethrown after the process has ended.
    options.on_err = [&](std::string_view bytes) {
        try {
            err.append(bytes);
        } catch (...) {
            if (!spill_failure) spill_failure = std::current_exception();
        }
    };
    ProcessResult p;
    try {
        std::unique_ptr<PrivateFile> script;
        p = run_process(shell_argv(cmd, script), options);
    } catch (const std::exception& e) {
        stdio->error(fmt::format("run cmd = [{0}] on localhost, Exception = [{1}]", shown, e.what()));
        throw VXDIAGException(
            fmt::format("[localhost] Execute Shell command failed, command=[{0}]  Exception = [{1}]", shown, e.what()));
    }
    if (p.interrupted) throw InterruptedError();
    // An interrupt takes precedence over a buffering failure; output is finished only when neither
    // happened.
    if (spill_failure) std::rethrow_exception(spill_failure);
    out.finish();
    // The error stream, when the command wrote to it, is the output instead.
    if (!err.empty()) {
        // The sink is restarted before the error stream is replayed through a fresh UTF-8 filter.
        sink.restart();
        Utf8DropStream text([&sink](std::string_view t) { sink.write(t); });
        err.replay([&text](std::string_view bytes) { text.write(bytes); });
        text.finish();
    }
}

void LocalClient::download(const std::string& remote_path, const std::string& local_path,
                           std::optional<uint64_t> size_on_node) {
    // Cleared first, so a failure left over from an earlier download cannot be mistaken for this
    // one's. Every failure is stored and warned about, never thrown, so callers must check
    // download_failure_.
    download_failure_.clear();
    try {
        fs::path dst(local_path);
        // Missing parent directories of the target are created before copying.
        if (dst.has_parent_path()) fs::create_directories(dst.parent_path());
        // Copied beside the target and renamed once complete: a copy that breaks
        // off (Ctrl-C, a full disk) leaves no truncated file that passes for the download.
        copy_file_watched(remote_path, local_path, fmt::format("download of {0} from node local", remote_path),
                          transfer_stall_setting(inner_config_manager), false, size_on_node);
    } catch (const std::exception& e) {
        download_failure_ = e.what();
        stdio->warn(fmt::format("download file from localhost, remote_path=[{0}], local_path=[{1}], error=[{2}]",
                                remote_path, local_path, e.what()));
    }
}

void LocalClient::upload(const std::string& remote_path, const std::string& local_path) {
    try {
        fs::path dst(remote_path);
        // A directory target receives the local file's name: local "/tmp/a.sh" with remote
        // "/opt/x" (a directory) is copied to "/opt/x/a.sh".
        if (fs::is_directory(dst)) dst /= fs::path(local_path).filename();
        copy_file_watched(local_path, dst.string(), fmt::format("upload of {0} to node local", local_path),
                          transfer_stall_setting(inner_config_manager), true);
    } catch (const std::exception& e) {
        stdio->error(fmt::format("upload file to localhost, remote_path =[{0}], local_path=[{1}], error=[{2}]",
                                 remote_path, local_path, e.what()));
        throw VXDIAGException(
            fmt::format("[local] upload file to localhost, remote _path =[{0}], local _path=[{1}], error=[{2}]",
                        remote_path, local_path, e.what()));
    }
}

std::unique_ptr<HostPathGuard> LocalClient::guard_path(const std::string& path) { return make_local_path_guard(path); }

std::string LocalClient::work_dir_owner_record() const { return vxdiag::work_dir_owner_record(::getpid()); }

std::string LocalClient::ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd, int) {
    // Both the user and the command are shell-quoted, so the outer bash passes them to su as
    // single words. time_out is ignored.
    std::string line = "su - " + shell_quote(new_user) + " -c " + shell_quote(cmd);
    stdio->verbose(fmt::format("[local host] ssh_invoke_shell_switch_user cmd = [{0}] on localhost", shown_command(line)));
    ProcessResult p;
    try {
        p = run_process({"/bin/bash", "-c", line}, std::nullopt, std::nullopt, true);
    } catch (const std::exception&) {
        stdio->error(fmt::format("run cmd = [{0}] on localhost", echoed(line, kEchoedCommandChars)));
        throw VXDIAGException("the client type is not support ssh invoke shell switch user");
    }
    if (p.interrupted) throw InterruptedError();
    return utf8_drop_invalid(p.out);
}

}  // namespace vxdiag
