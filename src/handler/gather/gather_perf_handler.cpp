#include "handler/gather/gather_perf_handler.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/command_helpers.hpp"
#include "common/config/constants.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/util.hpp"

namespace vxdiag {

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
            if (used == t.size()) return whole_number(Value(d));
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

bool is_set(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get<std::string>().empty() && v.get<std::string>() != "0";
    if (v.is_number()) return v.get<double>() != 0;
    return value_truthy(v);
}

}  // namespace

GatherPerfHandler::GatherPerfHandler(const HandlerContext& context, std::string gather_pack_dir, bool is_scene)
    : NodeGatherBase(context, std::move(gather_pack_dir), is_scene), flame_(context.stdio) {}

long long GatherPerfHandler::sample_period(const Value& count_option, const Value& context_value, const IOPtr& io) {
    const Value& chosen = is_set(context_value) ? context_value : count_option;
    std::optional<long long> n = whole_number(chosen);
    if (!n && !chosen.is_null())
        get_stdio(io)->warn(fmt::format("perf event period {0} is not a whole number, using {1}", value_text(chosen),
                                        DEFAULT_SAMPLE_PERIOD));
    return n && *n >= MIN_SAMPLE_PERIOD ? *n : DEFAULT_SAMPLE_PERIOD;
}

VxdiagResult GatherPerfHandler::handle() {
    try {
        init_store_dir();
        Value scope = Util::get_option(context_.options, "scope");
        if (scope.is_string()) scope_ = scope.get<std::string>();
        count_option_ = sample_period(Util::get_option(context_.options, "count"),
                                      context_.get_variable("gather_perf_sample_count"), stdio_);
    } catch (const std::exception& e) {
        stdio_->error(e.what());
        return VxdiagResult::server_error("init option failed");
    }
    try {
        init_config();
    } catch (const std::exception& e) {
        stdio_->error(e.what());
        return VxdiagResult::server_error("init config failed");
    }
    stdio_->verbose(fmt::format("Use {0} as pack dir.", pack_dir()));
    gather_nodes(nodes_, [&](const Value& node, NodeOutcome& out) { gather_node(node, out, false); });

    const Value& proxy = context_.vxproxy_config;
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

void GatherPerfHandler::gather_node(const Value& node, NodeOutcome& out, bool proxy) {
    std::string ip = text_of(node, "ip");
    stdio_->verbose((proxy ? "Sending Collect VXProxy Perf Shell Command to node " : "Sending Collect Shell Command to node ") +
                    ip + " ...");
    std::string name = (proxy ? "perf_vxproxy_" : "perf_") + ip_for_name(node) + "_" + turn_time();
    auto client = open_client(node);
    if (!client) {
        out.error = "Please check the node conf.";
        return;
    }
    // A work directory that cannot be made is this node's row, as for the other node gatherers.
    auto work_dir = open_work_dir(*client, "vxdiag_perf_", name, out);
    if (!work_dir) return;
    NodeWorkDir& work = *work_dir;
    std::vector<std::string> pids;
    if (proxy) {
        std::string home = text_of(node, "home_path");
        pids = command::get_vxproxy_pid(*client, home.empty() ? CONST().text("VXPROXY_INSTALL_DIR_DEFAULT") : home,
                                        stdio_);
    } else {
        pids = command::get_vxserver_pid(*client, text_of(node, "home_path"), stdio_);
    }
    if (pids.empty()) {
        out.error = proxy ? "can't find vxproxy" : "can't find vxserver";
        return;
    }
    for (const std::string& pid : pids) {
        check_interrupt();
        // Several processes each get a sub-directory named after their ID, so
        // no process's files overwrite another's.
        std::string gather_path = work.dir();
        if (pids.size() > 1) {
            gather_path += "/" + pid;
            command::mkdir(*client, gather_path, stdio_);
        }
        gather_process(*client, gather_path, pid);
    }
    std::string local = pack_and_download(*client, work, pack_dir(), file_size_limit_, out, stdio_,
                                          [&](const std::string& cmd, const std::string&) {
                                              stdio_->verbose(fmt::format("tar request is {0}", cmd));
                                          });
    out.pack_path = local;
    if (out.error.empty()) flame_.add_to_pack(local, pack_dir());
}

void GatherPerfHandler::gather_process(SshClient& client, const std::string& gather_path, const std::string& pid) {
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
    ExecResult which = client.exec_cmd_result("command -v perf");
    std::string perf_path(StringUtils::trim(which.out));
    if (which.exit_status == 0 && !perf_path.empty()) {
        stdio_->verbose(fmt::format("perf is installed at [{0}] on server [{1}]", perf_path, client.get_name()));
        if (scope_ != "flame") record(client, sample, gather_path, pid);
        check_interrupt();
        if (scope_ != "sample") record(client, flame, gather_path, pid);
        check_interrupt();
    } else {
        stdio_->error(fmt::format("perf is not installed on server [{0}]. gather perf information will be skipped. "
                                  "Please install perf manually. ",
                                  client.get_name()));
    }
    std::string top = fmt::format("cd {0} && top -Hp {1} -b -n 1 > top.txt", shell_quote(gather_path), shell_quote(pid));
    stdio_->verbose(fmt::format("gather top, run cmd = [{0}]", top));
    try {
        ExecResult r = client.exec_cmd_result(top);
        if (r.exit_status != 0) {
            std::string why(StringUtils::trim(r.err.empty() ? r.out : r.err));
            stdio_->error(fmt::format("gather top on server failed [{0}]", why));
        }
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("gather top on server failed [{0}]", e.what()));
    }
}

void GatherPerfHandler::record(SshClient& client, const Recording& rec, const std::string& gather_path,
                               const std::string& pid) {
    std::string dir = shell_quote(gather_path);
    bool is_sample = std::string(rec.data_file) == "sample.data";
    stdio_->start_loading(rec.spinner);
    try {
        std::string cmd =
            is_sample ? fmt::format("cd {0} && perf record -o sample.data -e cycles -c {1} -p {2} -g -- sleep {3}", dir,
                                    count_option_, shell_quote(pid), RECORD_SECONDS)
                      : fmt::format("cd {0} && perf record -o flame.data -F 99 -p {1} -g -- sleep {2}", dir,
                                    shell_quote(pid), RECORD_SECONDS);
        stdio_->verbose(fmt::format(fmt::runtime(rec.record_verbose), cmd));
        client.exec_cmd(cmd);
        auto size = StringUtils::parse_int(
            command::get_file_size(client, gather_path + "/" + rec.data_file, stdio_));
        if (!size || *size == 0) {
            stdio_->error(fmt::format(fmt::runtime(rec.empty_error), client.get_name()));
            throw std::runtime_error("perf record produced empty output");
        }
        std::string script = is_sample ? fmt::format("cd {0} && perf script -i sample.data -F ip,sym -f > sample.viz", dir)
                                       : fmt::format("cd {0} && perf script -i flame.data > flame.viz", dir);
        stdio_->verbose(fmt::format(fmt::runtime(rec.script_verbose), script));
        client.exec_cmd(script);
        wait_for_text(client, gather_path + "/" + rec.viz_file);
    } catch (const InterruptedError&) {
        stdio_->stop_loading("fail");
        throw;
    } catch (const std::exception& e) {
        stdio_->stop_loading("succeed");
        stdio_->error(fmt::format(fmt::runtime(rec.failure), client.get_name(), e.what()));
        return;
    }
    stdio_->stop_loading("succeed");
}

void GatherPerfHandler::wait_for_text(SshClient& client, const std::string& remote_path) {
    constexpr int kTries = 3;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        stdio_->verbose(fmt::format("check whether the file {0} is empty", remote_path));
        auto size = StringUtils::parse_int(command::get_file_size(client, remote_path, stdio_));
        if (size && *size > 0) return;
        if (size)
            stdio_->warn(fmt::format("The server {0} file {1} is empty, waiting for the collection to complete",
                                     client.get_name(), remote_path));
        // Ctrl-C is answered within a tenth of a second while waiting.
        for (int t = 0; attempt < kTries && t < ready_wait_seconds_ * 10; ++t) {
            check_interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    throw std::runtime_error(fmt::format("{0} is still empty after {1} checks", remote_path, kTries));
}

}  // namespace vxdiag
