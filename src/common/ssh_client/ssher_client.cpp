#include "common/ssh_client/ssher_client.hpp"

#include <fmt/format.h>

#include <fstream>

#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/shell_process.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/secret_mask.hpp"

namespace vxdiag {

std::string stderr_or_stdout(const ExecResult& r) { return r.err.empty() ? r.out : r.err; }

// Masked before it is cut: a scene's command may carry a password
// (`mysql -p...`, `curl -u user:pw`), and -v and the trace log show it.
std::string shown_command(std::string_view cmd) { return echoed(mask_secret_text(cmd), kEchoedCommandChars); }

std::string work_dir_owner_record(long pid) {
    unsigned long long start = pid > 0 ? process_start_time(static_cast<pid_t>(pid)) : 0;
    std::string boot;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
    if (start == 0 || boot.empty()) return "";
    return fmt::format("{0} {1} {2}", pid, start, boot);
}

std::string path_guard_script(const std::string& quoted_dir) {
    // Field 22 of /proc/<pid>/stat is the start time; the fields after the
    // command name, which may hold blanks, begin with field 3. The record is
    // written beside the old one and renamed over it, so no sweep ever reads
    // it half written. The removal is tried again a moment later: a command
    // killed at the same end of input may still have been writing into the
    // directory.
    return fmt::format(
        "__vx_d={0}; __vx_o=\"$__vx_d\"/{1}; "
        "if [ -f \"$__vx_o\" ]; then __vx_s=; read -r __vx_s < /proc/$$/stat 2>/dev/null; "
        "__vx_s=${{__vx_s##*\") \"}}; set -f; set -- $__vx_s; set +f; "
        "__vx_k=; read -r __vx_k < /proc/sys/kernel/random/boot_id 2>/dev/null; "
        "printf '%s %s %s\\n' \"$$\" \"${{20}}\" \"$__vx_k\" > \"$__vx_o.$$\" 2>/dev/null && "
        "mv -f -- \"$__vx_o.$$\" \"$__vx_o\" 2>/dev/null; fi; "
        "while read -r __vx_l; do [ \"$__vx_l\" = keep ] && {{ rm -f -- \"$__vx_o\"; exit 0; }}; done; "
        "rm -rf -- \"$__vx_d\" 2>/dev/null || {{ sleep 1; rm -rf -- \"$__vx_d\"; }}",
        quoted_dir, kWorkDirOwnerFile);
}

Value vxdiag_inner_key(const Value& inner, std::string_view group, std::string_view key) {
    if (!inner.is_object()) return nullptr;
    auto s = inner.find("vxdiag");
    if (s == inner.end() || !s->is_object()) return nullptr;
    auto g = s->find(std::string(group));
    if (g == s->end() || !g->is_object()) return nullptr;
    auto k = g->find(std::string(key));
    if (k == g->end()) return nullptr;
    return *k;
}

std::string node_text(const Value& node, std::string_view key) {
    if (!node.is_object()) return "";
    auto it = node.find(std::string(key));
    if (it == node.end() || it->is_null()) return "";
    return value_text(*it);
}

RunLeftovers::RunLeftovers() : children_(std::make_shared<ChildLeftovers>()) {}

std::string RunLeftovers::host_mark(const std::string& key,
                                   const std::function<std::unique_ptr<HostLeftovers>()>& make) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) throw VXDIAGException("the run has ended: no command of it may start");
    auto& keeper = hosts_[key];
    if (!keeper || !keeper->alive()) keeper = make();
    return keeper->mark();
}

void RunLeftovers::end() noexcept {
    InterruptShield after_ctrl_c_too;
    std::map<std::string, std::unique_ptr<HostLeftovers>> hosts;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        hosts.swap(hosts_);
    }
    children_->end();
    // Each keeper ends its host's processes as it goes.
    hosts.clear();
}

SsherClient::SsherClient(const HandlerContext& context, const Value& node)
    : SafeStdio(context.stdio), node_(node), inner_config_manager(context.inner_config) {
    ssh_type_ = node_text(node, "ssh_type");
    if (ssh_type_.empty()) ssh_type_ = "remote";
}

ExecResult SsherClient::exec(const std::string&) {
    throw VXDIAGException("the client type is not support exec_cmd");
}

std::string SsherClient::exec_cmd(const std::string& cmd) { return stderr_or_stdout(exec(cmd)); }

void SsherClient::exec_cmd_streamed(const std::string& cmd, OutputSink& sink) { sink.write(exec_cmd(cmd)); }

void SsherClient::download(const std::string&, const std::string&, std::optional<uint64_t>) {
    throw VXDIAGException("the client type is not support download");
}

void SsherClient::upload(const std::string&, const std::string&) {
    throw VXDIAGException("the client type is not support upload");
}

std::unique_ptr<HostPathGuard> SsherClient::guard_path(const std::string&) { return nullptr; }

std::string SsherClient::ssh_invoke_shell_switch_user(const std::string&, const std::string&, int) {
    throw VXDIAGException("the client type is not support ssh invoke shell switch user");
}

}  // namespace vxdiag
