#include "handler/gather/gather_vxstack2_handler.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "common/command_helpers.hpp"
#include "common/config/constants.hpp"
#include "common/config/inner_config_manager.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
        size_t b = l.find_first_not_of(' ');
        out.push_back(b == std::string::npos ? "" : l.substr(b));
    }
    return out;
}

void pause_seconds(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        check_interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

GatherVxstack2Handler::GatherVxstack2Handler(const HandlerContext& context, std::string gather_pack_dir,
                                             bool is_scene)
    : NodeGatherBase(context, std::move(gather_pack_dir), is_scene) {}

std::string GatherVxstack2Handler::local_vxstack_path() {
    return (fs::path(executable_dir()) / "dependencies" / "bin" / "vxstack").string();
}

VxdiagResult GatherVxstack2Handler::handle() {
    init_store_dir();
    if (auto failed = init_config_checked()) return *failed;
    stdio_->verbose(fmt::format("Use {0} as pack dir.", pack_dir()));
    gather_nodes(nodes_, [this](const Value& node, NodeOutcome& out) { gather_node(node, out); });
    return finish("\nGather Vx stack Summary:\n");
}

void GatherVxstack2Handler::gather_node(const Value& node, NodeOutcome& out) {
    std::string ip = text_of(node, "ip");
    stdio_->verbose(fmt::format("Sending Collect Shell Command to node {0} ...", ip));
    std::string name = fmt::format("vxstack2_{0}_{1}", ip_for_name(node), turn_time());
    auto client = open_client(node);
    if (!client) throw VXDIAGException("Please check the node conf.");
    if (!command::is_support_arch(*client)) {
        out.error = fmt::format("remote server {0} arch not support gather vxstack", client->get_name());
        return;
    }
    auto work = open_work_dir(*client, "vxdiag_vxstack_", name, out);
    if (!work) return;

    std::string min_version = CONST().text("MIN_VX_VERSION_SUPPORT_GATHER_VXSTACK");
    std::string version = command::get_vxserver_version(context_);
    if (!StringUtils::compare_versions_greater(version, min_version)) {
        stdio_->verbose(fmt::format(
            "This version {0} does not support gather vxstack . The minimum supported version is {1}", version,
            min_version));
        out.error = fmt::format("{0} not support gather vxstack", version);
        out.pack_path = pack_dir();
        return;
    }
    if (!install_vxstack(*client, *work, out)) return;

    std::string login_user = client->exec_cmd("whoami");
    auto pids = command::get_vxserver_pid(*client, text_of(node, "home_path"), stdio_);
    for (const auto& pid : pids) {
        check_interrupt();
        dump_process(*client, *work, pid, login_user);
    }
    if (command::is_empty_dir(*client, work->dir())) {
        out.error = "gather failed, folder is empty";
        return;
    }
    check_interrupt();
    out.pack_path = pack_and_download(*client, *work, pack_dir(), file_size_limit_, out, stdio_,
                                      [&](const std::string& cmd, const std::string&) {
                                          stdio_->verbose(fmt::format("tar request is {0}", cmd));
                                      });
}

bool GatherVxstack2Handler::install_vxstack(SshClient& client, const NodeWorkDir& work, NodeOutcome& out) {
    std::string host = client.get_name();
    std::string remote = work.root() + "/vxstack";
    stdio_->verbose(fmt::format("Installing vxstack on the host {0} at {1} ...", text_of(client.node(), "ip"), remote));
    if (client.exec_cmd("{ command -v gdb || command -v eu-stack; } >/dev/null 2>&1 && echo present") != "present") {
        out.error = fmt::format("node:{0} gdb or eu-stack not found, vxstack need it", host);
        stdio_->warn(out.error);
        return false;
    }
    std::string local = local_vxstack_path();
    std::string digest = FileUtil::calculate_sha256(local);
    if (!fs::is_regular_file(local) || digest.empty()) {
        out.error = fmt::format("vxstack not found at {0}", local);
        stdio_->error(out.error);
        return false;
    }
    command::upload_file(client, local, remote, stdio_);
    // Owner, mode and content are checked before the file ever runs.
    std::string q = shell_quote(remote);
    ExecResult r = client.exec_cmd_result("chmod 755 " + q + " && stat -c '%u %a' -- " + q + " && id -u && sha256sum -- " + q);
    auto l = lines_of(r.out);
    bool ok = r.exit_status == 0 && l.size() >= 3 && l[0] == l[1] + " 755" && l[2].rfind(digest + " ", 0) == 0;
    if (!ok) {
        out.error = fmt::format("node:{0} vxstack check failed (owner, mode or digest)", host);
        stdio_->error(out.error);
        stdio_->verbose(fmt::format("vxstack check on {0}: {1}{2}", host, r.out, r.err));
        return false;
    }
    stdio_->verbose("Installation of vxstack2 is completed and gather begins ...");
    return true;
}

void GatherVxstack2Handler::dump_process(SshClient& client, const NodeWorkDir& work, const std::string& pid,
                                         const std::string& login_user) {
    std::string host = client.get_name();
    std::string tool = shell_quote(work.root() + "/vxstack");
    std::string file = "vxserver_" + pid + "_vxstack.txt";
    std::string owner_cmd = "ps -o ruser=userForLongName -p " + shell_quote(pid);
    auto owner_lines = lines_of(client.exec_cmd_result(owner_cmd).out);
    std::string owner = owner_lines.size() >= 2 ? owner_lines[1] : "";
    stdio_->verbose(fmt::format("get vxserver execute user, run cmd = [{0}], result:{1} ", owner_cmd, owner));
    if (owner.empty()) {
        stdio_->warn(fmt::format("The vxserver process {0} on the host {1} has ended, skip it", pid, host));
        return;
    }
    std::string dir = work.dir();
    int tries = READY_TRIES;
    if (owner == login_user) {
        std::string cmd = tool + " " + pid + " > " + shell_quote(dir + "/" + file);
        stdio_->verbose(fmt::format("gather vxstack info on server {0}, run cmd = [{1}]", host, cmd));
        try {
            std::string reply = client.exec_cmd(cmd, DUMP_TIMEOUT_SECONDS);
            if (!reply.empty()) stdio_->verbose(reply);
            tries = 1;  // the dump has ended: its file is complete now
        } catch (const TimeoutException& e) {
            stdio_->verbose(e.what());  // still running on the host: wait for it below
        }
    } else {
        // The owner writes into a directory of its own inside the private work
        // directory; the file is moved into the pack afterwards. The owner can
        // pass through the work directory but not change it or the tool.
        dir = work.root() + "/run_" + pid;
        client.exec_cmd_result("chmod 711 " + shell_quote(work.root()) + " && mkdir -m 700 " + shell_quote(dir) +
                               " && chown " + shell_quote(owner) + " " + shell_quote(dir));
        std::string cmd = tool + " " + pid + " > " + shell_quote(dir + "/" + file);
        stdio_->verbose(fmt::format("gather vxstack info on server {0}, run cmd = [su {1}, {2}]", host, owner, cmd));
        client.ssh_invoke_shell_switch_user(owner, cmd, DUMP_TIMEOUT_SECONDS);
    }
    bool ready = wait_for_dump(client, dir, file, tries);
    if (!ready) {
        stdio_->error(fmt::format("Gather vxstack info on the host {0} vxserver pid {1}", text_of(client.node(), "ip"), pid));
        command::rm_rf_file(client, dir == work.dir() ? dir + "/" + file : dir);
        return;
    }
    if (dir != work.dir())
        client.exec_cmd_result("mv -f -- " + shell_quote(dir + "/" + file) + " " + shell_quote(work.dir() + "/") +
                               " && rm -rf -- " + shell_quote(dir));
}

bool GatherVxstack2Handler::wait_for_dump(SshClient& client, const std::string& dir, const std::string& file,
                                          int tries) {
    std::string path = dir + "/" + file;
    stdio_->start_loading("gather vxstack info");
    bool ready = false;
    for (int i = 0; i < tries && !ready; ++i) {
        stdio_->verbose(fmt::format("Check whether the directory {0} or file {1} is empty", dir, path));
        try {
            if (command::is_empty_dir(client, dir) || command::is_empty_file(client, path))
                stdio_->warn(fmt::format("The server {0} directory {1} or file {2} is empty, waiting for the "
                                         "collection to complete",
                                         client.get_name(), dir, path));
            else
                ready = true;
        } catch (const InterruptedError&) {
            stdio_->stop_loading("fail");
            throw;
        } catch (const std::exception&) {
        }
        if (!ready && i + 1 < tries) pause_seconds(READY_WAIT_SECONDS);
    }
    stdio_->stop_loading(ready ? "succeed" : "fail");
    return ready;
}

}  // namespace vxdiag
