#include "common/ssh_client/ssher_client.hpp"

#include "common/errors.hpp"

namespace vxdiag {

std::string stderr_or_stdout(const ExecResult& r) { return r.err.empty() ? r.out : r.err; }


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
