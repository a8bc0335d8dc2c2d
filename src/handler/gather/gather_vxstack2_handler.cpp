/*
 * Gathers stack dumps of the server processes on each node. A first host script reads the
 * architecture, work directory, debugger presence, login user, process IDs and owners. After a
 * minimum-version check, install_vxstack uploads the static utility for the architecture, or else
 * a debugger-based script, and keeps its digest. A second script verifies the uploaded tool and
 * dumps the login user's processes. Processes of other users go one by one through dump_process,
 * which switches user and polls with wait_for_dump. The script that ran last holds the pack steps,
 * and finish_pack downloads the result.
 */
#include "handler/gather/gather_vxstack2_handler.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/tool/echoed_value.hpp"
#include "common/command_helpers.hpp"
#include "common/config/constants.hpp"
#include "common/config/inner_config_manager.hpp"
#include "common/errors.hpp"
#include "common/host_script.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Trims trailing carriage returns and spaces and leading spaces, so "  123 root\r" becomes "123
// root". Blank lines are kept as "".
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

// Sleeps in 100 ms slices and checks for an interrupt before each slice: 3 s means 30 checks, and
// zero or less returns at once.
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

// Uses tools_base_ when it is set, otherwise the executable's directory.
std::string GatherVxstack2Handler::local_vxstack_path() const {
    return (fs::path(tools_base_.empty() ? executable_dir() : tools_base_) / "dependencies" / "bin" / "vxstack")
        .string();
}

// Only x86_64 and aarch64 map to a configured path. Any other architecture gets "", which sends
// install_vxstack to the script.
std::string GatherVxstack2Handler::local_utility_path(const std::string& arch) const {
    const char* key = arch == "x86_64"    ? "VXSTACK2_LOCAL_STORED_PATH_X86_64"
                      : arch == "aarch64" ? "VXSTACK2_LOCAL_STORED_PATH_AARCH64"
                                          : nullptr;
    if (!key) return "";
    return (fs::path(tools_base_.empty() ? executable_dir() : tools_base_) / CONST().text(key))
        .lexically_normal()
        .string();
}

VxdiagResult GatherVxstack2Handler::handle() {
    // check_options turns a failure inside the lambda into the result returned here.
    if (auto bad = check_options([this] { init_store_dir(); })) return *bad;
    if (auto failed = init_config_checked()) return *failed;
    stdio_->verbose(fmt::format("Use {0} as pack dir.", pack_dir()));
    gather_nodes(nodes_, [this](const Value& node, NodeOutcome& out) { gather_node(node, out); });
    return finish("\nGather Vx stack Summary:\n");
}

// A node's turn, when every process belongs to the login user, is three host
// commands (the upload and the download aside): the architecture, the work
// directory, the debugger, the login user, the process IDs and owners; the
// tool's check, the dumps and the packing; the removal.
void GatherVxstack2Handler::gather_node(const Value& node, NodeOutcome& out) {
    std::string ip = text_of(node, "ip");
    stdio_->verbose(fmt::format("Sending Collect Shell Command to node {0} ...", echoed(ip)));
    std::string name = fmt::format("vxstack2_{0}_{1}", ip_for_name(node), turn_time());
    auto client = open_client(node);
    // A node with no client aborts its turn by exception rather than leaving a row error.
    if (!client) throw VXDIAGException("Please check the node conf.");
    command::HostScript first;
    size_t arch = first.add("arch", true);
    auto work = plan_work_dir(*client, "vxdiag_vxstack_", name, first);
    size_t debugger = first.add("{ command -v gdb || command -v eu-stack; } >/dev/null 2>&1 && echo present", true);
    size_t whoami = first.add("whoami", true);
    command::PidSteps pid_steps = command::add_vxserver_pid_steps(first, text_of(node, "home_path"));
    // "userForLongName" widens the column, so long user names are not cut.
    std::string owners_cmd = "ps -e -o pid= -o ruser=userForLongName";
    size_t owners = first.add(owners_cmd, true);
    first.run(*client);
    // The architecture is checked before the work directory, so an unsupported host stops here.
    if (!command::is_supported_arch_text(first.out(arch))) {
        out.error = fmt::format("remote server {0} arch not support gather vxstack", client->get_name());
        return;
    }
    if (!work_dir_made(*client, first, *work, out)) return;

    std::string min_version = CONST().text("MIN_VX_VERSION_SUPPORT_GATHER_VXSTACK");
    // An unknown version, or one we cannot compare, is not known to be new enough.
    auto known = command::get_vxserver_version(context_);
    std::string version = known.value_or("unknown version");
    bool supported = false;
    try {
        // Requires a known version that compare_versions_greater places above the minimum; one it
        // cannot parse counts as unsupported.
        supported = known && StringUtils::compare_versions_greater(version, min_version);
    } catch (const std::invalid_argument&) {
        supported = false;
    }
    if (!supported) {
        stdio_->verbose(fmt::format(
            "This version {0} does not support gather vxstack . The minimum supported version is {1}", version,
            min_version));
        out.error = fmt::format("{0} not support gather vxstack", version);
        out.pack_path = pack_dir();
        return;
    }
    std::string digest;
    // digest is an out parameter. The verify step below compares the uploaded file against it.
    if (!install_vxstack(*client, *work, std::string(StringUtils::trim(first.out(arch))),
                         StringUtils::trim(first.out(debugger)) == "present", digest, out))
        return;

    std::string login_user(StringUtils::trim(first.text_of(whoami)));
    auto pids = command::read_pids(first, pid_steps, stdio_);
    std::map<std::string, std::string> owner_of;
    for (const auto& line : lines_of(first.out(owners))) {
        std::istringstream in(line);
        std::string pid, user;
        // Only lines with both a pid and a user are kept, keyed by pid text, to match the pid text
        // from read_pids.
        if (in >> pid >> user) owner_of[pid] = user;
    }

    // The tool is checked (owner, mode, content) in the same command, before it ever runs.
    std::string tool = shell_quote(work->root() + "/vxstack");
    command::HostScript second;
    // The tool must belong to the current uid with mode 755 and match the local digest. If this
    // fails, the node stops after the run and none of the dumps count.
    size_t verify = second.add_required("chmod 755 " + tool + " && [ \"$(stat -c '%u %a' -- " + tool +
                                            ")\" = \"$(id -u) 755\" ] && [ \"$(sha256sum -- " + tool +
                                            " | cut -d' ' -f1)\" = " + shell_quote(digest) + " ]",
                                        true);
    std::vector<std::pair<std::string, size_t>> own;
    std::vector<std::pair<std::string, std::string>> others;
    for (const auto& pid : pids) {
        // A pid missing from the ps output means the process ended between the two listings.
        std::string owner = owner_of.count(pid) ? owner_of[pid] : "";
        stdio_->verbose(fmt::format("get vxserver execute user, run cmd = [{0}], result:{1} ", owners_cmd, owner));
        if (owner.empty()) {
            stdio_->warn(fmt::format("The vxserver process {0} on the host {1} has ended, skip it", pid,
                                     client->get_name()));
        } else if (owner == login_user) {
            std::string file = shell_quote(work->dir() + "/vxserver_" + pid + "_vxstack.txt");
            std::string cmd = tool + " " + pid + " > " + file;
            stdio_->verbose(fmt::format("gather vxstack info on server {0}, run cmd = [{1}]", client->get_name(), cmd));
            // An empty dump is no dump: it leaves the pack.
            own.push_back({pid, second.add(cmd + "; [ -s " + file + " ] || { rm -f " + file + "; exit 1; }")});
        } else {
            others.push_back({pid, owner});
        }
    }
    size_t entries = 0;
    PackSteps pack;
    // When some processes belong to other users, packing waits for the third script, after their
    // dumps are in place.
    if (others.empty()) {
        entries = second.add("ls -A " + shell_quote(work->dir()) + " | wc -w", true);
        pack = add_pack_steps(second, *client, *work);
    }
    check_interrupt();
    // For example, a 60 s command limit and two dumps give 60 + 2 × DUMP_TIMEOUT_SECONDS.
    second.run(*client, client->cmd_exec_timeout() + DUMP_TIMEOUT_SECONDS * static_cast<int>(own.size()));
    if (!second.ok(verify)) {
        out.error = fmt::format("node:{0} vxstack check failed (owner, mode or digest)", client->get_name());
        stdio_->error(out.error);
        stdio_->verbose(fmt::format("vxstack check on {0}: {1}", client->get_name(), second.text_of(verify)));
        return;
    }
    stdio_->verbose("Installation of vxstack2 is completed and gather begins ...");
    // Processes whose dump failed: the row names them (the others' dumps are kept).
    std::vector<std::string> failed;
    for (const auto& [pid, step] : own)
        if (!second.ok(step)) {
            stdio_->error(fmt::format("Gather vxstack info on the host {0} vxserver pid {1}", ip, pid));
            // The tool's own line (process ended, attach refused).
            if (!second.err(step).empty()) stdio_->warn(std::string(StringUtils::trim(second.err(step))));
            failed.push_back(fmt::format("no stack dump of process {0}", pid));
        }
    // Processes of another user: through the switch, one after another.
    command::HostScript third;
    // The third script exists only for other-owner processes; otherwise `second` holds the count
    // and pack steps.
    if (!others.empty()) {
        for (const auto& [pid, owner] : others) {
            check_interrupt();
            if (!dump_process(*client, *work, pid, owner)) failed.push_back(fmt::format("no stack dump of process {0}", pid));
        }
        entries = third.add("ls -A " + shell_quote(work->dir()) + " | wc -w", true);
        pack = add_pack_steps(third, *client, *work);
        third.run(*client);
    }
    // `entries` and `pack` are indexes into whichever script added them, so they must be read from
    // that same script.
    const command::HostScript& last = others.empty() ? second : third;
    if (StringUtils::trim(last.out(entries)) == "0") {
        out.error = "gather failed, folder is empty";
        return;
    }
    check_interrupt();
    // finish_pack downloads the archive within the size limit; the callback only logs the tar
    // command.
    out.pack_path = finish_pack(*client, *work, last, pack, pack_dir(), file_size_limit_, out, stdio_,
                                [&](const std::string& cmd, const std::string&) {
                                    stdio_->verbose(fmt::format("tar request is {0}", cmd));
                                });
    // Named failures are attached to the row even when a pack was produced.
    mark_failed_steps(out, failed);
}

bool GatherVxstack2Handler::install_vxstack(SshClient& client, const NodeWorkDir& work, const std::string& arch,
                                            bool has_debugger, std::string& digest, NodeOutcome& out) {
    std::string host = client.get_name();
    std::string remote = work.root() + "/vxstack";
    // Our static utility needs nothing on the node; the script needs a debugger.
    std::string local = local_utility_path(arch);
    // out.note records which tool served the node: the utility's file name, or the script.
    if (!local.empty() && fs::is_regular_file(local)) {
        out.note = fs::path(local).filename().string();
    } else {
        stdio_->verbose(fmt::format(
            "node:{0} arch is {1}: no vxstack utility for it, vxdiag will use the gdb/eu-stack script", host, arch));
        local = local_vxstack_path();
        out.note = "gdb/eu-stack script";
        if (!has_debugger) {
            out.error = fmt::format("node:{0} gdb or eu-stack not found, vxstack need it", host);
            stdio_->warn(out.error);
            return false;
        }
    }
    stdio_->verbose(fmt::format("Installing {0} on the host {1} at {2} ...", fs::path(local).filename().string(),
                                text_of(client.node(), "ip"), remote));
    // The digest is taken before the existence check. A missing file or an empty digest stops the
    // node before any upload.
    digest = FileUtil::calculate_sha256(local);
    if (!fs::is_regular_file(local) || digest.empty()) {
        out.error = fmt::format("vxstack not found at {0}", local);
        stdio_->error(out.error);
        return false;
    }
    command::upload_file(client, local, remote, stdio_);
    return true;
}

bool GatherVxstack2Handler::dump_process(SshClient& client, const NodeWorkDir& work, const std::string& pid,
                                         const std::string& owner) {
    std::string host = client.get_name();
    std::string tool = shell_quote(work.root() + "/vxstack");
    std::string file = "vxserver_" + pid + "_vxstack.txt";
    // The owner writes into a directory of its own inside the private work
    // directory; the file is moved into the pack afterwards. The owner can
    // pass through the work directory but not change it or the tool.
    std::string dir = work.root() + "/run_" + pid;
    // tries is READY_TRIES; wait_for_dump polls that many times.
    int tries = READY_TRIES;
    {
        // 711 on the root lets the owner traverse it without listing it, and the 700 run
        // directory, owned by the owner, is the only place it can write.
        client.exec_cmd_result("chmod 711 " + shell_quote(work.root()) + " && mkdir -m 700 " + shell_quote(dir) +
                               " && chown " + shell_quote(owner) + " " + shell_quote(dir));
        std::string cmd = tool + " " + pid + " > " + shell_quote(dir + "/" + file);
        stdio_->verbose(fmt::format("gather vxstack info on server {0}, run cmd = [su {1}, {2}]", host, owner, cmd));
        // The switch reads until the dump has ended, within the host-command limit.
        client.ssh_invoke_shell_switch_user(owner, cmd, client.cmd_exec_timeout());
    }
    // A dump that never shows up non-empty is dropped together with its run directory.
    bool ready = wait_for_dump(client, dir, file, tries);
    if (!ready) {
        stdio_->error(fmt::format("Gather vxstack info on the host {0} vxserver pid {1}", text_of(client.node(), "ip"), pid));
        command::rm_rf_file(client, dir);
        return false;
    }
    // The move and the removal share one command, so the run directory goes only after the file
    // has reached the pack directory.
    client.exec_cmd_result("mv -f -- " + shell_quote(dir + "/" + file) + " " + shell_quote(work.dir() + "/") +
                               " && rm -rf -- " + shell_quote(dir));
    return true;
}

// Polls up to `tries` times and pauses READY_WAIT_SECONDS between polls but not after the last, so
// 3 tries give at most 2 pauses.
bool GatherVxstack2Handler::wait_for_dump(SshClient& client, const std::string& dir, const std::string& file,
                                          int tries) {
    std::string path = dir + "/" + file;
    stdio_->start_loading("gather vxstack info");
    bool ready = false;
    for (int i = 0; i < tries && !ready; ++i) {
        stdio_->verbose(fmt::format("Check whether the directory {0} or file {1} is empty", dir, path));
        try {
            // An empty run directory or an empty dump file means the dump is not finished yet.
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
    // The loader is stopped on every exit, the interrupt path included.
    stdio_->stop_loading(ready ? "succeed" : "fail");
    return ready;
}

}  // namespace vxdiag
