#include "handler/gather/step/step_ssh_handler.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

SshHandler::SshHandler(SceneRun& run, const Value& step, const Value& node)
    : SafeStdio(run.stdio), run_(run), step_(step), node_(node),
      report_file_((std::filesystem::path(run.report_path) / RESULT_FILE).string()) {
    try {
        ssh_client_ = std::make_unique<SshClient>(*run_.context, node_);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("SshHandler init fail. Please check the NODES conf. node: {0}. Exception : {1} .",
                                 json_dumps(StringUtils::node_cut_passwd_for_log(node_)), e.what()));
    }
}

SshHandler::~SshHandler() = default;

void SshHandler::execute() {
    if (!ssh_client_) return;
    try {
        if (!step_.contains("ssh") || step_["ssh"].is_null()) {
            stdio->error("SshHandler execute ssh is not set");
        } else {
            std::string command =
                StringUtils::build_str_on_expr_by_dict(value_text(step_["ssh"]), run_.task_variables, stdio);
            stdio->verbose(fmt::format("step SshHandler execute :{0} ", command));
            std::string output = ssh_client_->exec_cmd(command);
            std::string trimmed(StringUtils::trim(output));
            if (!trimmed.empty()) report(command, trimmed);
        }
    } catch (const InterruptedError&) {
        ssh_client_->ssh_close();
        throw;
    } catch (const std::exception& e) {
        stdio->error(std::string(StringUtils::trim(fmt::format("ssh execute Exception:{0}", e.what()))));
    }
    ssh_client_->ssh_close();
}

void SshHandler::report(const std::string& command, const std::string& output) {
    std::string ip = node_.is_object() && node_.contains("ip") ? value_text(node_["ip"]) : ssh_client_->get_ip();
    try {
        FileUtil::write_append(report_file_, "\n\n[" + ip + "] shell > " + command + "\n" + output + "\n");
    } catch (const std::exception& e) {
        stdio->error(fmt::format("report sql result to file: {0} failed, error: {1}", report_file_, e.what()));
    }
}

}  // namespace vxdiag
