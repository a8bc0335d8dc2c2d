/*
 * Gathers the kernel ring buffer and the `tsar` history of every server node into the gather pack
 * directory. `handle` checks the options and the node list, then hands each node to `gather_node`.
 * `gather_node` builds one host script for the whole turn: the work directory, the
 * `/var/log/dmesg` copy, `dmesg --ctime`, a probe for `tsar`, the six reports in `TSAR_COMMANDS`
 * and the packing steps. It runs the script once, then reads each step's status to log what
 * happened and to collect failures. It packs and downloads through `finish_pack`, and the failures
 * are marked on the node's summary row only after a download that succeeded.
 */
#include "handler/gather/gather_os_info_handler.hpp"

#include <fmt/format.h>

#include <memory>

#include "common/tool/echoed_value.hpp"
#include "common/errors.hpp"
#include "common/host_script.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

namespace {

// One `tsar` report: `format` is the shell command with its output file, and `word` names the
// report in log lines and in the failure texts of the row.
struct TsarCommand {
    const char* format;  // {0}: the quoted gather directory
    const char* word;
};

// The reports and their files; the blanks of each command are as users know them.
constexpr TsarCommand TSAR_COMMANDS[] = {
    {"tsar --cpu -i 1 > {0}/one_day_cpu_data.txt", "cpu"},
    {"tsar --mem -i 1 > {0}/one_day_mem_data.txt", "memory"},
    {"tsar  --swap --load > {0}/tsar_swap_data.txt", "swap"},
    {"tsar --io > {0}/tsar_io_data.txt", "io"},
    {"tsar  --traffic > {0}/tsar_traffic_data.txt", "traffic"},
    {"tsar  --tcp --udp -d 1 > {0}/tsar_tcp_udp_data.txt", "tcp and udp"},
};

// A step of the turn's host command that failed (exited non-zero or did not run).
bool step_failed(const command::HostScript& script, size_t step, const std::string& cmd, const IOPtr& io) {
    // `ok` is false both for a step that exited non-zero and for one that never ran, so both count
    // as failed; the step's status and trimmed text go to the verbose log only.
    if (script.ok(step)) return false;
    io->verbose(fmt::format("cmd = [{0}] exit status {1}: {2}", cmd, script.status(step),
                            StringUtils::trim(script.text_of(step))));
    return true;
}

}  // namespace

GatherOsInfoHandler::GatherOsInfoHandler(const HandlerContext& context, std::string gather_pack_dir, bool is_scene)
    : NodeGatherBase(context, std::move(gather_pack_dir), is_scene) {}

VxdiagResult GatherOsInfoHandler::handle() {
    // `init_store_dir` runs inside `check_options`, so a bad `--store_dir` becomes the returned
    // result rather than an exception.
    if (auto bad = check_options([this] { init_store_dir(); })) return *bad;
    if (auto failed = init_config_checked()) return *failed;
    // A single docker node ends the whole command before any node is gathered, because every node
    // is checked before `gather_nodes` is called.
    for (const auto& node : nodes_) {
        if (text_of(node, "ssh_type") == "docker") {
            stdio_->warn("the ssh_type is docker not support sysstat");
            stdio_->error("init config failed");
            return VxdiagResult::server_error("init config failed: the ssh_type is docker not support sysstat");
        }
    }
    stdio_->verbose(fmt::format("Use {0} as pack dir.", pack_dir()));
    gather_nodes(nodes_, [this](const Value& node, NodeOutcome& out) { gather_node(node, out); });
    return finish("\nGather Sysstat Summary:\n");
}

// The node's turn is two host commands (the download aside): everything from
// the work directory to the measured archive in one, the removal in the other.
void GatherOsInfoHandler::gather_node(const Value& node, NodeOutcome& out) {
    std::string ip = text_of(node, "ip");
    stdio_->verbose(fmt::format("Sending Collect Shell Command to node {0} ...", echoed(ip)));
    std::string name = fmt::format("sysstat_{0}_{1}", ip_for_name(node), turn_time());
    auto client = open_client(node);
    // Without a client nothing runs on this node; the row carries only this error.
    if (!client) {
        out.error = "Please check the node conf.";
        return;
    }
    command::HostScript script;
    // `plan_work_dir` adds its steps to `script`, so the directory is made by the same single host
    // command as everything after it.
    auto work = plan_work_dir(*client, "vxdiag_sysstat_", name, script);
    std::string server = client->get_name();
    // The directory is quoted once here and spliced into every command below.
    std::string dir = shell_quote(work->dir());

    // Boot messages, where the distribution keeps them.
    std::string boot_cmd = "cp --force /var/log/dmesg " + dir + "/dmesg.boot";
    // The listing's output decides later whether the boot copy is judged at all.
    size_t boot_listed = script.add("ls -l /var/log/dmesg 2>/dev/null", true);
    // Repeats the listing test, so a missing file makes this step succeed without copying
    // anything.
    size_t boot = script.add("[ -z \"$(ls -l /var/log/dmesg 2>/dev/null)\" ] || " + boot_cmd);
    std::string current_cmd = "dmesg --ctime > " + dir + "/dmesg.human.current";
    size_t current = script.add(current_cmd);
    size_t tsar = script.add("command -v tsar >/dev/null 2>&1 && echo present", true);
    std::vector<size_t> reports;
    for (const auto& t : TSAR_COMMANDS)
        reports.push_back(
            script.add("command -v tsar >/dev/null 2>&1 || exit 0; " + fmt::format(fmt::runtime(t.format), dir)));
    // The packing steps come after every report, so the archive holds all the files written above.
    PackSteps pack = add_pack_steps(script, *client, *work);
    check_interrupt();
    try {
        // Each report may take the limit of one command.
        script.run(*client, client->cmd_exec_timeout() * static_cast<int>(reports.size() + 2));
    } catch (const InterruptedError&) {
        // An interruption is rethrown, so Ctrl-C ends the run instead of becoming this node's
        // error.
        throw;
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("Failed to gather sysstat on server {0}: {1}", server, e.what()));
        out.error = e.what();
        return;
    }
    if (!work_dir_made(*client, script, *work, out)) return;

    // What failed (a missing file or program is no failure): the row says so.
    std::vector<std::string> failures;
    // The boot copy is judged only when the listing printed something; otherwise the only result
    // is a warning.
    if (!StringUtils::trim(script.out(boot_listed)).empty()) {
        stdio_->verbose(fmt::format("gather dmesg boot info on server {0}, run cmd = [{1}]", server, boot_cmd));
        if (step_failed(script, boot, boot_cmd, stdio_)) {
            stdio_->error(fmt::format("Failed to gather the /var/log/dmesg on server {0}", server));
            failures.push_back("dmesg.boot failed");
        }
    } else {
        stdio_->warn(fmt::format("the file /var/log/dmesg on server {0} not found ", server));
    }
    stdio_->verbose(fmt::format("gather dmesg current info, run cmd = [{0}]", current_cmd));
    if (step_failed(script, current, current_cmd, stdio_)) {
        stdio_->error(fmt::format("Failed to gather dmesg current info on server {0}", server));
        failures.push_back("dmesg failed");
    }
    // Only the exact word "present" from the probe counts; without it no report is judged and none
    // becomes a failure.
    if (StringUtils::trim(script.out(tsar)) != "present") {
        stdio_->warn("tsar not found");
    } else {
        // `reports[i]` belongs to `TSAR_COMMANDS[i]`, because both were built in the same order.
        for (size_t i = 0; i < reports.size(); ++i) {
            const auto& t = TSAR_COMMANDS[i];
            // The command is formatted again only so that the log shows the text that ran.
            std::string c = fmt::format(fmt::runtime(t.format), dir);
            stdio_->verbose(fmt::format("gather {0} info on server {1}, run cmd = [{2}]", t.word, server, c));
            if (step_failed(script, reports[i], c, stdio_)) {
                stdio_->error(fmt::format("Failed to gather {0} info use tsar on server {1}", t.word, server));
                failures.push_back(fmt::format("tsar {0} failed", t.word));
            }
        }
    }

    check_interrupt();
    // `finish_pack` reads the packing steps already run in `script` and downloads the archive into
    // `pack_dir()` within `file_size_limit_`; a failure is left in `out.error`.
    out.pack_path = finish_pack(*client, *work, script, pack, pack_dir(), file_size_limit_, out, stdio_,
                                [&](const std::string& c, const std::string& reply) {
                                    stdio_->verbose(fmt::format("tar the pack by {0}", c));
                                    stdio_->verbose(fmt::format("tar_request: {0}", reply));
                                });
    if (out.error.empty()) {
        stdio_->verbose(fmt::format("local file path {0}...", out.pack_path));
        stdio_->verbose(fmt::format("download success. On node {0} delete file: {1}", client->get_ip(), work->archive()));
        // Step failures are added to the row only after a download that succeeded, so the pack
        // exists while the row names what is missing from it.
        mark_failed_steps(out, failures);
    } else if (out.error == "File too large") {
        // Too large to fetch: the archive stays on the host for the user.
        work->keep();
        stdio_->warn(fmt::format("The archive {0} on server {1} is kept: File too large", work->archive(), server));
    }
}

}  // namespace vxdiag
