#pragma once
// The host-client kind that runs commands and copies files on the control host.
#include "common/ssh_client/ssher_client.hpp"

namespace vxdiag {

class LocalClient : public SsherClient {
public:
    LocalClient(const HandlerContext& context, const Value& node);

    ExecResult exec(const std::string& cmd) override;
    std::string exec_cmd(const std::string& cmd) override;
    // Standard output is handed on as it is read; the error stream is kept
    // aside (in a temporary file past 1 MiB) until the end.
    void exec_cmd_streamed(const std::string& cmd, OutputSink& sink) override;
    // Copies remote_path to local_path; a failure is only a warning (Ctrl-C
    // still ends it: the partial copy is removed and the interrupt goes on).
    void download(const std::string& remote_path, const std::string& local_path,
                  std::optional<uint64_t> size_on_node = std::nullopt) override;
    std::string last_download_failure() const override { return download_failure_; }
    // Copies local_path (with its permission bits) to remote_path, into it when a directory.
    void upload(const std::string& remote_path, const std::string& local_path) override;
    std::string ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd,
                                             int time_out) override;
    // A process of our own that removes `path` when the guard goes or vxdiag ends.
    std::unique_ptr<HostPathGuard> guard_path(const std::string& path) override;
    // This program itself: it lives while the directory is in use, and a
    // run killed before the guard started leaves a record the next sweep takes.
    std::string work_dir_owner_record() const override;
    std::string get_name() const override { return "local"; }
    std::string get_ip() const override { return "127.0.0.1"; }

private:
    std::string download_failure_;  // the warning's reason, for the caller that checks the copy
};

}  // namespace vxdiag
