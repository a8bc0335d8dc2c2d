/*
 * Records CPU profiles with `perf` on server nodes and then on vxproxy nodes, and downloads them
 * as one pack per node. For each node, a first host command makes the work directory, finds perf's
 * path and reads the process IDs. Then each process gets one host command per recording, "sample"
 * and/or "flame" depending on `scope_`. Each command records for `RECORD_SECONDS` and converts the
 * data with `perf script`. The last command of a process also runs `top`, and the last process's
 * last command also packs. `step_failures_` collects per-node failures across these calls; it is
 * cleared at the start of each turn and marked on the row after the download.
 */
#include "handler/gather/gather_perf_handler.hpp"

#include <chrono>
#include <filesystem>
#include <cmath>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/tool/echoed_value.hpp"
#include "common/option_failure.hpp"
#include "common/command_helpers.hpp"
#include "common/config/constants.hpp"
#include "common/errors.hpp"
#include "common/host_script.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/util.hpp"

namespace vxdiag {

// Holds the file names and message templates of one recording kind; `data_file` also decides which
// `perf record` command `add_record_steps` builds.
struct GatherPerfHandler::Recording {
    const char* spinner;
    const char* data_file;
    const char* viz_file;
    const char* record_verbose;   // {0} the command
    const char* script_verbose;   // {0} the command
    const char* empty_error;      // {0} the server
    const char* failure;          // {0} the server, {1} the reason
};

namespace {

const char* const kSampleEmpty =
    "perf record produced empty sample.data on server [{0}]. Possible causes: 1) Permission denied (run as root or "
    "set kernel.perf_event_paranoid=-1); 2) count too high for 20s (try --count 1000000)";
const char* const kFlameEmpty =
    "perf record produced empty flame.data on server [{0}]. Possible causes: Permission denied (run as root or set "
    "kernel.perf_event_paranoid=-1)";

// A whole number from a number or its text; nullopt for anything else (a
// fraction included: perf takes whole periods only).
std::optional<long long> whole_number(const Value& v) {
    // For example 2000.0 gives 2000, while 2.5, NaN or 1e19 give nullopt; the 9e18 bound keeps the
    // cast within `long long`.
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v.is_string()) {
        std::string t(StringUtils::trim(v.get<std::string>()));
        if (auto i = StringUtils::parse_int(t)) return *i;
        try {
            std::size_t used = 0;
            double d = std::stod(t, &used);
            // Only when the whole text is a number: "1e6" gives 1000000 through the float branch,
            // "100abc" gives nullopt.
            if (used == t.size()) return whole_number(Value(d));
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

bool is_set(const Value& v) {
    if (v.is_null()) return false;
    // "0", an empty text and a zero number count as unset, so they leave the choice to the
    // `--count` option.
    if (v.is_string()) return !v.get<std::string>().empty() && v.get<std::string>() != "0";
    if (v.is_number()) return v.get<double>() != 0;
    return value_truthy(v);
}

}  // namespace

GatherPerfHandler::GatherPerfHandler(const HandlerContext& context, std::string gather_pack_dir, bool is_scene)
    : NodeGatherBase(context, std::move(gather_pack_dir), is_scene), flame_(context.stdio) {}

long long GatherPerfHandler::sample_period(const Value& count_option, const Value& context_value, const IOPtr& io) {
    // The context variable wins over `--count` whenever it is set.
    const Value& chosen = is_set(context_value) ? context_value : count_option;
    std::optional<long long> n = whole_number(chosen);
    // Only a non-null value that is no whole number gets a warning; a whole number below
    // `MIN_SAMPLE_PERIOD` falls back to the default silently.
    if (!n && !chosen.is_null())
        get_stdio(io)->warn(fmt::format("perf event period {0} is not a whole number, using {1}", value_text(chosen),
                                        DEFAULT_SAMPLE_PERIOD));
    return n && *n >= MIN_SAMPLE_PERIOD ? *n : DEFAULT_SAMPLE_PERIOD;
}

VxdiagResult GatherPerfHandler::handle() {
    ErrorNotes reasons(stdio_);
    try {
        init_store_dir();
        Value scope = Util::get_option(context_.options, "scope");
        // A scope that is no string leaves `scope_` unchanged.
        if (scope.is_string()) scope_ = scope.get<std::string>();
        count_option_ = sample_period(Util::get_option(context_.options, "count"),
                                      context_.get_variable("gather_perf_sample_count"), stdio_);
    } catch (const std::exception& e) {
        stdio_->error(e.what());
        return option_failure(stdio_, reasons);
    }
    if (auto failed = init_config_checked()) return *failed;
    stdio_->verbose(fmt::format("Use {0} as pack dir.", pack_dir()));
    gather_nodes(nodes_, [&](const Value& node, NodeOutcome& out) { gather_node(node, out, false); });

    const Value& proxy = context_.vxproxy_config;
    // The vxproxy pass runs only when the proxy configuration has a `servers` array;
    // `get_nodes_list` may narrow that array to the selected nodes.
    if (proxy.is_object() && proxy.contains("servers") && proxy["servers"].is_array()) {
        Value proxies = proxy["servers"];
        if (auto selected = Util::get_nodes_list(context_, proxies, stdio_)) proxies = *selected;
        NodePassOptions pass;
        pass.skip_warning = "Skip gather vxproxy perf from node {0} because it is a docker or kubernetes node";
        pass.row_suffix = "(vxproxy)";
        gather_nodes(proxies, [&](const Value& node, NodeOutcome& out) { gather_node(node, out, true); }, pass);
    }
    return finish("\nGather Perf Summary:\n");
}

// A node's turn: the work directory, perf's path and the process IDs in one
// host command; per process one command per recording (the last one with
// top, and for the last process the packing); the removal.
void GatherPerfHandler::gather_node(const Value& node, NodeOutcome& out, bool proxy) {
    std::string ip = text_of(node, "ip");
    stdio_->verbose((proxy ? "Sending Collect VXProxy Perf Shell Command to node " : "Sending Collect Shell Command to node ") +
                    echoed(ip) + " ...");
    std::string name = (proxy ? "perf_vxproxy_" : "perf_") + ip_for_name(node) + "_" + turn_time();
    auto client = open_client(node);
    if (!client) {
        out.error = "Please check the node conf.";
        return;
    }
    // The list is per node: a node's row shows only its own failures.
    step_failures_.clear();
    command::HostScript first;
    // A work directory that cannot be made is this node's row, as for the other node gatherers.
    auto work = plan_work_dir(*client, "vxdiag_perf_", name, first);
    size_t perf_step = first.add("command -v perf", true);
    std::string home = text_of(node, "home_path");
    command::PidSteps pid_steps =
        proxy ? command::add_vxproxy_pid_steps(first, home.empty() ? CONST().text("VXPROXY_INSTALL_DIR_DEFAULT") : home)
              : command::add_vxserver_pid_steps(first, home);
    first.run(*client);
    if (!work_dir_made(*client, first, *work, out)) return;
    std::vector<std::string> pids = command::read_pids(first, pid_steps, stdio_);
    if (pids.empty()) {
        out.error = proxy ? "can't find vxproxy" : "can't find vxserver";
        return;
    }
    std::string perf_path(StringUtils::trim(first.out(perf_step)));
    // A failed lookup empties the path, which `gather_process` reads as "perf not installed".
    if (!first.ok(perf_step)) perf_path.clear();
    command::HostScript tail;
    PackSteps pack;
    for (size_t k = 0; k < pids.size(); ++k) {
        check_interrupt();
        // Several processes each get a sub-directory named after their ID, so
        // no process's files overwrite another's.
        std::string gather_path = work->dir();
        std::string prep;
        // With PIDs 101 and 202 the files go to `<dir>/101` and `<dir>/202`; a single process
        // writes into the work directory itself.
        if (pids.size() > 1) {
            gather_path += "/" + pids[k];
            prep = "mkdir -p " + shell_quote(gather_path);
        }
        command::HostScript own;
        bool last = k + 1 == pids.size();
        // Only the last process uses `tail`, so the packing is added to the very last host command
        // and runs after every recording.
        gather_process(*client, gather_path, pids[k], perf_path, prep, last ? tail : own,
                       [&](command::HostScript& s) {
                           if (last) pack = add_pack_steps(s, *client, *work);
                       });
    }
    auto on_tar = [&](const std::string& cmd, const std::string&) {
        stdio_->verbose(fmt::format("tar request is {0}", cmd));
    };
    // A last command that broke off (its time limit) did not pack: packed on its own then.
    std::string local = !tail.empty() && tail.ran(pack.size)
                            ? finish_pack(*client, *work, tail, pack, pack_dir(), file_size_limit_, out, stdio_, on_tar)
                            : pack_and_download(*client, *work, pack_dir(), file_size_limit_, out, stdio_, on_tar);
    out.pack_path = local;
    if (!out.error.empty()) return;
    std::string flame_failure;
    // A flame-graph failure goes to the step failures, not to `out.error`, so the downloaded pack
    // still counts.
    flame_.add_to_pack(local, pack_dir(), &flame_failure);
    if (!flame_failure.empty()) step_failures_.push_back("flame graph: " + flame_failure);
    // The pack holds what the other steps made; the row says what failed.
    mark_failed_steps(out, step_failures_);
}

void GatherPerfHandler::gather_process(SshClient& client, const std::string& gather_path, const std::string& pid,
                                       const std::string& perf_path, const std::string& prep,
                                       command::HostScript& tail,
                                       const std::function<void(command::HostScript&)>& add_tail) {
    static const Recording sample{"gather perf sample",
                                  "sample.data",
                                  "sample.viz",
                                  "gather perf sample, run cmd = [{0}]",
                                  "generate perf sample data, run cmd = [{0}]",
                                  kSampleEmpty,
                                  "generate perf sample data on server [{0}] failed: {1}"};
    static const Recording flame{"gather perf flame",
                                 "flame.data",
                                 "flame.viz",
                                 "gather perf, run cmd = [{0}]",
                                 "generate perf data, run cmd = [{0}]",
                                 kFlameEmpty,
                                 "generate perf data on server [{0}] failed: {1}"};
    std::vector<const Recording*> recordings;
    if (!perf_path.empty()) {
        stdio_->verbose(fmt::format("perf is installed at [{0}] on server [{1}]", perf_path, client.get_name()));
        // Scope "flame" records only flame data and "sample" only sample data; any other value
        // records both.
        if (scope_ != "flame") recordings.push_back(&sample);
        if (scope_ != "sample") recordings.push_back(&flame);
    } else {
        stdio_->error(fmt::format("perf is not installed on server [{0}]. gather perf information will be skipped. "
                                  "Please install perf manually. ",
                                  client.get_name()));
        // Without perf the process still gets `top` below; only the recordings are missing.
        step_failures_.push_back(fmt::format("perf is not installed (process {0})", pid));
    }
    std::string top = fmt::format("cd {0} && top -Hp {1} -b -n 1 > top.txt", shell_quote(gather_path), shell_quote(pid));
    // `top` is added before the tail steps, so `top.txt` is written before the packing; the index
    // of the `top` step is returned for `report_top`.
    auto add_last = [&](command::HostScript& s) {
        size_t step = s.add(top);
        add_tail(s);
        return step;
    };
    auto report_top = [&](const command::HostScript& s, size_t step) {
        stdio_->verbose(fmt::format("gather top, run cmd = [{0}]", top));
        if (!s.ok(step)) {
            std::string why = s.ran(step) ? std::string(StringUtils::trim(s.text_of(step)))
                                          : std::string("the host command did not run");
            stdio_->error(fmt::format("gather top on server failed [{0}]", why));
            step_failures_.push_back(fmt::format("gather top failed (process {0}): {1}", pid, why));
        }
    };
    // With no recording, the directory, `top` and any packing share one command.
    if (recordings.empty()) {
        if (!prep.empty()) tail.add(prep);
        size_t top_step = add_last(tail);
        try {
            tail.run(client);
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio_->error(fmt::format("gather top on server failed [{0}]", e.what()));
            step_failures_.push_back(fmt::format("gather top failed (process {0}): {1}", pid, e.what()));
            return;
        }
        report_top(tail, top_step);
        return;
    }
    for (size_t i = 0; i < recordings.size(); ++i) {
        const Recording& rec = *recordings[i];
        bool last = i + 1 == recordings.size();
        command::HostScript own;
        command::HostScript& s = last ? tail : own;
        // The sub-directory is made in the first command of the process, before any recording
        // writes into it.
        if (i == 0 && !prep.empty()) s.add(prep);
        RecordSteps steps = add_record_steps(s, rec, gather_path, pid);
        // 0 is a placeholder; `top_step` is read only when `last` is true.
        size_t top_step = last ? add_last(s) : 0;
        stdio_->start_loading(rec.spinner);
        try {
            // The recording lasts RECORD_SECONDS; its conversion may take a command's limit.
            s.run(client, client.cmd_exec_timeout() + RECORD_SECONDS);
            // `report_record` throws on an empty recording, so the `catch` below turns it into a
            // step failure.
            report_record(client, rec, s, steps, gather_path);
        } catch (const InterruptedError&) {
            stdio_->stop_loading("fail");
            throw;
        } catch (const std::exception& e) {
            stdio_->stop_loading("fail");
            stdio_->error(fmt::format(fmt::runtime(rec.failure), client.get_name(), e.what()));
            step_failures_.push_back(fmt::format("{0} failed (process {1}): {2}", rec.spinner, pid, e.what()));
            check_interrupt();
            // Even after a failure, the `top` result is reported when its step ran, for example
            // when only the data turned out empty.
            if (last && s.ran(top_step)) report_top(s, top_step);
            // The next recording of this process is still tried.
            continue;
        }
        stdio_->stop_loading("succeed");
        check_interrupt();
        if (last) report_top(s, top_step);
    }
}

GatherPerfHandler::RecordSteps GatherPerfHandler::add_record_steps(command::HostScript& script, const Recording& rec,
                                                                   const std::string& gather_path,
                                                                   const std::string& pid) const {
    std::string dir = shell_quote(gather_path);
    // The kind is told by its data file's name.
    bool is_sample = std::string(rec.data_file) == "sample.data";
    // Sample uses a fixed period of `count_option_` cycles; flame samples at 99 Hz.
    std::string cmd =
        is_sample ? fmt::format("cd {0} && perf record -o sample.data -e cycles -c {1} -p {2} -g -- sleep {3}", dir,
                                count_option_, shell_quote(pid), RECORD_SECONDS)
                  : fmt::format("cd {0} && perf record -o flame.data -F 99 -p {1} -g -- sleep {2}", dir,
                                shell_quote(pid), RECORD_SECONDS);
    stdio_->verbose(fmt::format(fmt::runtime(rec.record_verbose), cmd));
    script.add(cmd);
    RecordSteps steps;
    std::string data = shell_quote(gather_path + "/" + rec.data_file);
    steps.data = script.add("wc -c < " + data, true);
    std::string conv = is_sample ? fmt::format("cd {0} && perf script -i sample.data -F ip,sym -f > sample.viz", dir)
                                 : fmt::format("cd {0} && perf script -i flame.data > flame.viz", dir);
    stdio_->verbose(fmt::format(fmt::runtime(rec.script_verbose), conv));
    // Converted only when the recording holds data.
    script.add("[ -s " + data + " ] && " + conv);
    // Both sizes are read back from the script's output by `report_record`.
    steps.viz = script.add("wc -c < " + shell_quote(gather_path + "/" + rec.viz_file), true);
    return steps;
}

void GatherPerfHandler::report_record(SshClient& client, const Recording& rec, const command::HostScript& script,
                                      const RecordSteps& steps, const std::string& gather_path) {
    auto size = StringUtils::parse_int(script.out(steps.data));
    // A size that is unreadable or zero is reported with the recording's hint and thrown.
    if (!size || *size == 0) {
        stdio_->error(fmt::format(fmt::runtime(rec.empty_error), client.get_name()));
        throw std::runtime_error("perf record produced empty output");
    }
    auto viz = StringUtils::parse_int(script.out(steps.viz));
    // Finished with the command: only an odd host leaves the text empty, and then it is awaited.
    if (!viz || *viz == 0) wait_for_text(client, gather_path + "/" + rec.viz_file);
}

void GatherPerfHandler::wait_for_text(SshClient& client, const std::string& remote_path) {
    constexpr int kTries = 3;
    // Three checks; with `ready_wait_seconds_` at 5, the code waits 50 × 100 ms after the first
    // and after the second check, and never after the last.
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        stdio_->verbose(fmt::format("check whether the file {0} is empty", remote_path));
        auto size = StringUtils::parse_int(command::get_file_size(client, remote_path, stdio_));
        if (size && *size > 0) return;
        // A size that cannot be read gets no warning, but is checked again.
        if (size)
            stdio_->warn(fmt::format("The server {0} file {1} is empty, waiting for the collection to complete",
                                     client.get_name(), remote_path));
        // Ctrl-C is answered within a tenth of a second while waiting.
        for (int t = 0; attempt < kTries && t < ready_wait_seconds_ * 10; ++t) {
            check_interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Reached only after three checks that found no size above zero.
    throw std::runtime_error(fmt::format("{0} is still empty after {1} checks", remote_path, kTries));
}

}  // namespace vxdiag
