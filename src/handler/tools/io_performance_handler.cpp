/*
 * Measures disk IO latency with tsar over SSH on each node listed in the servers array of the
 * cluster configuration. The constructor makes one SshClient per node and skips, with a warning,
 * any node whose client cannot be built. handle() validates --disk and --date, checks the nodes
 * one after another, and lets print_summary decide between success and failure. For each node,
 * check_node confirms that tsar is present, resolves clog or data to a device through find_device,
 * samples with sampling_command, and passes the reply to parse_tsar_await and then classify.
 * Interrupts and exit requests propagate; other host errors become per-node records.
 */
#include "handler/tools/io_performance_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/util.hpp"

namespace vxdiag {

namespace {

// Newline is not blank here, because callers pass lines that are already split.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The blank-separated field `index` of a line, or nullopt when it has fewer.
std::optional<std::string_view> field_at(std::string_view line, size_t index) {
    // Runs of blanks are skipped, so repeated spaces or tabs never make empty fields. Example: "
    // a\tb  c" gives "c" for index 2 and nullopt for index 3.
    size_t i = 0, n = line.size(), k = 0;
    while (true) {
        while (i < n && is_blank(line[i])) ++i;
        if (i == n) return std::nullopt;
        size_t start = i;
        while (i < n && !is_blank(line[i])) ++i;
        if (k++ == index) return line.substr(start, i - start);
    }
}

bool iequals(std::string_view a, std::string_view b) {
    // Only `a` is lowered, so `b` must already be lower case; the callers pass "await".
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

bool contains_await_any_case(std::string_view line) {
    // OR-ing with 0x20 folds the first letter cheaply before the full comparison. A match may sit
    // inside a longer word.
    for (size_t i = 0; i + 5 <= line.size(); ++i)
        if ((line[i] | 0x20) == 'a' && iequals(line.substr(i, 5), "await")) return true;
    return false;
}

std::string node_text(const Value& node, const char* key) {
    // A missing key, a null value or a non-object node gives empty text, so a node without an ip
    // prints an empty name instead of throwing.
    if (!node.is_object() || !node.contains(key) || node[key].is_null()) return "";
    return value_text(node[key]);
}

// A day as YYYYMMDD: eight digits.
bool is_day_text(const std::string& s) {
    // Only the shape is checked: 20251399 passes.
    return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string first_line_trimmed(const std::string& text) {
    // The whole text is trimmed, then its first line is trimmed again; an empty reply gives an
    // empty string.
    std::string_view t = StringUtils::trim(text);
    size_t nl = t.find('\n');
    return std::string(StringUtils::trim(t.substr(0, nl)));
}

// Runs a per-node step; a failure of the host client (other than an
// interrupt or an exit request) comes back as its text.
template <class Body>
std::optional<std::string> attempt(Body&& body) {
    try {
        body();
        return std::nullopt;
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        // Other exceptions become text, so a failure on one node does not stop the remaining
        // nodes.
        return std::string(e.what());
    }
}

}  // namespace

IoPerformanceHandler::IoPerformanceHandler(std::shared_ptr<HandlerContext> context)
    : SafeStdio(context ? context->stdio : nullptr), context_(std::move(context)) {
    // With no context, or no servers array, nodes_ stays empty, and handle() reports that as an
    // input error.
    const Value* servers = context_ ? find_path(context_->cluster_config, {"servers"}) : nullptr;
    if (!servers || !servers->is_array()) return;
    for (const Value& node : *servers) {
        // A node whose client cannot be constructed is left out of nodes_, so later steps only see
        // nodes that have a client.
        auto failure = attempt([&] { nodes_.push_back({node, std::make_shared<SshClient>(*context_, node)}); });
        if (failure)
            stdio->warn(fmt::format("Failed to create SSH client for node {0}: {1}", node_text(node, "ip"), *failure));
    }
}

IoPerformanceHandler::~IoPerformanceHandler() = default;

// ---- pure parts ------------------------------------------------------------------------

std::vector<double> IoPerformanceHandler::parse_tsar_await(std::string_view reply) {
    std::vector<double> samples;
    // Stays unset until a header is seen; until then data lines are read at field 1.
    std::optional<size_t> column;
    size_t pos = 0;
    while (pos < reply.size()) {
        size_t nl = reply.find('\n', pos);
        std::string_view line = reply.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? reply.size() : nl + 1;
        line = StringUtils::trim(line);
        if (line.empty() || line[0] == '#') continue;
        // A line containing "await" in any case, or "Time", is a header and never gives samples.
        if (contains_await_any_case(line) || line.find("Time") != std::string_view::npos) {
            // A header: the await column is the first field named so; a
            // header of several fields without one points at the second.
            std::optional<size_t> found;
            size_t count = 0;
            for (size_t k = 0;; ++k) {
                auto f = field_at(line, k);
                if (!f) break;
                ++count;
                if (!found && iequals(*f, "await")) found = k;
            }
            // Example: the header "Time x await" sets the column to 2, and "Time x y" sets it to
            // 1. A one-field header leaves the column as it was.
            if (found) column = found;
            else if (count > 1) column = 1;
            continue;
        }
        // tsar closes a report with its MAX, MEAN and MIN rows: no samples.
        auto first = field_at(line, 0);
        if (first && (*first == "MAX" || *first == "MEAN" || *first == "MIN")) continue;
        auto f = field_at(line, column.value_or(1));
        if (!f) continue;
        // Fields that parse_float rejects are skipped and not counted.
        if (auto v = StringUtils::parse_float(*f)) samples.push_back(*v);
    }
    return samples;
}

Value IoPerformanceHandler::classify(const std::string& node_ip, const std::string& device,
                                     const std::vector<double>& samples) {
    // Samples strictly above AWAIT_THRESHOLD_MS count as high, and an issue needs their share to
    // be strictly above ISSUE_SHARE. Example: 4 high out of 10 is 0.4, an issue only when
    // ISSUE_SHARE is below 0.4. An empty list is normal with a max of 0. Only the first
    // KEPT_SAMPLES values are stored, and the max is rounded to two places.
    size_t high = 0;
    double largest = samples.empty() ? 0.0 : samples.front();
    for (double s : samples) {
        if (s > AWAIT_THRESHOLD_MS) ++high;
        largest = std::max(largest, s);
    }
    bool issue = !samples.empty() && static_cast<double>(high) / static_cast<double>(samples.size()) > ISSUE_SHARE;
    Value kept = Value::array();
    for (size_t i = 0; i < samples.size() && i < KEPT_SAMPLES; ++i) kept.push_back(samples[i]);
    return Value{{"node", node_ip},
                 {"disk_device", device},
                 {"status", issue ? "issue" : "normal"},
                 {"total_samples", samples.size()},
                 {"high_await_count", high},
                 {"max_await_ms", StringUtils::round_to(largest, 2)},
                 {"await_values", kept}};
}

std::string IoPerformanceHandler::device_command(const std::string& dir) {
    // A parent named without "/dev/" is looked up by its path, so the walk
    // goes on from a partition or a mapped volume to the disk; the number of
    // steps is bounded so that a strange answer cannot loop.
    return "dev=$(df -P -- " + shell_quote(dir) +
           " 2>/dev/null | awk 'NR==2 {print $1}'); n=0; "
           "while [ -n \"$dev\" ] && [ \"$n\" -lt 16 ]; do "
           "p=$(lsblk -no PKNAME \"$dev\" 2>/dev/null | awk 'NF {print $1; exit}'); "
           "[ -n \"$p\" ] || break; "
           "case \"$p\" in /*) dev=\"$p\" ;; *) dev=\"/dev/$p\" ;; esac; n=$((n + 1)); "
           "done; echo \"$dev\"";
}

std::string IoPerformanceHandler::sampling_command(const std::string& device, const std::optional<std::string>& date) {
    // With a date, the day goes to tsar's -d option. Both forms are bounded by timeout
    // SAMPLE_SECONDS, and stderr is merged into the reply, so tsar's error text also reaches the
    // emptiness test and the parser.
    if (date)
        return fmt::format("timeout {0} tsar --io -d {1} -I {2} -i 1 2>&1", SAMPLE_SECONDS, shell_quote(*date),
                           shell_quote(device));
    return fmt::format("timeout {0} tsar --io -I {1} -i 1 2>&1", SAMPLE_SECONDS, shell_quote(device));
}

// ---- the run ----------------------------------------------------------------------------

VxdiagResult IoPerformanceHandler::handle() {
    try {
        Value disk_v = Util::get_option(context_->options, "disk");
        // A --disk that is only whitespace counts as missing.
        std::string disk = disk_v.is_null() ? "" : std::string(StringUtils::trim(value_text(disk_v)));
        if (disk.empty()) {
            stdio->error("--disk parameter is required. Use 'clog', 'data', or device name (e.g., sda)");
            return VxdiagResult::input_error("--disk parameter is required");
        }
        // When no date is given, sampling is live, and the header prints "real-time".
        std::optional<std::string> date;
        Value date_v = Util::get_option(context_->options, "date");
        if (!date_v.is_null()) {
            date = std::string(StringUtils::trim(value_text(date_v)));
            // A typo would read as "no samples" on every node.
            if (!is_day_text(*date)) {
                std::string msg = fmt::format("--date must be a day as YYYYMMDD (eight digits, e.g. 20250808), got '{0}'",
                                              *date);
                stdio->error(msg);
                return VxdiagResult::input_error(msg);
            }
        }
        // The options are checked first, so an option error is reported even when no node has a
        // client.
        if (nodes_.empty()) {
            stdio->error("No vxserver nodes available. Please check your cluster configuration.");
            return VxdiagResult::input_error("No vxserver nodes available");
        }
        stdio->print("Starting IO performance inspection...");
        stdio->print(fmt::format("Disk: {0}, Date: {1}", disk, date.value_or("real-time")));
        Value results = Value::array();
        for (auto& n : nodes_) {
            // An interrupt between nodes ends the run before the next node starts; its exception
            // passes the rethrow below.
            check_interrupt();
            stdio->print(fmt::format("\nChecking node: {0}", node_text(n.node, "ip")));
            results.push_back(check_node(n, disk, date));
        }
        if (!print_summary(results)) {
            // No node measured: nothing is known of any disk.
            std::string msg = "IO performance inspection failed: no node could be measured";
            stdio->error(msg);
            // The per-node records are returned with the server error code, so each node's failure
            // reason is kept.
            return VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, Value{{"results", results}}, msg);
        }
        return VxdiagResult::success(Value{{"results", results}});
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("IO performance inspection failed: {0}", e.what());
        stdio->error(msg);
        return VxdiagResult::server_error(msg);
    }
}

Value IoPerformanceHandler::check_node(NodeClient& n, const std::string& disk, const std::optional<std::string>& date) {
    std::string ip = node_text(n.node, "ip");
    auto failed = [&](const char* error) { return Value{{"node", ip}, {"status", "failed"}, {"error", error}}; };

    // tsar is there when `which` succeeds and names it; what a login script
    // writes to the error stream does not count.
    bool has_tsar = false;
    // A failure of the `which` command leaves has_tsar false, so a host error here is reported as
    // tsar not installed.
    attempt([&] {
        ExecResult r = n.client->exec_cmd_result("which tsar");
        std::string out(StringUtils::trim(r.out));
        has_tsar = r.exit_status == 0 && !out.empty() && out.find("tsar") != std::string::npos;
    });
    if (!has_tsar) {
        stdio->error(fmt::format("tsar is not installed on node {0}. Please install tsar first.", ip));
        return failed("tsar not installed");
    }

    std::string device = disk;
    // Only the words clog and data are resolved; any other value, such as sda, is used as the
    // device name unchanged.
    if (disk == "clog" || disk == "data") {
        auto found = find_device(n, disk);
        if (!found) {
            stdio->error(fmt::format("Failed to get disk device for {0} on node {1}", disk, ip));
            return failed("Failed to get disk device");
        }
        device = *found;
        stdio->verbose(fmt::format("Detected disk device: {0}", device));
    }

    stdio->print(fmt::format("Collecting IO performance data for {0} seconds...", SAMPLE_SECONDS));
    // `timeout` ends live sampling with status 124, its normal end: the reply
    // is judged by its text, and only a refused or broken command fails.
    std::string reply;
    auto failure = attempt([&] { reply = n.client->exec_cmd_result(sampling_command(device, date)).out; });
    // A reply that is only whitespace counts as no data, the same as a failed command.
    if (failure || StringUtils::trim(reply).empty()) {
        if (failure) stdio->verbose(fmt::format("tsar sampling failed on node {0}: {1}", ip, *failure));
        stdio->error(fmt::format("Failed to collect tsar data on node {0}", ip));
        return failed("Failed to collect tsar data");
    }

    std::vector<double> samples = parse_tsar_await(reply);
    // A reply with no numeric await, for example only headers and summary rows, gives status
    // warning rather than failed, and print_summary counts that node as not measured.
    if (samples.empty()) {
        stdio->warn(fmt::format("No await values found in tsar output on node {0}", ip));
        return Value{{"node", ip}, {"status", "warning"}, {"error", "No await values found"}};
    }
    Value result = classify(ip, device, samples);
    size_t total = samples.size();
    size_t high = result["high_await_count"].get<size_t>();
    stdio->print(fmt::format("Results for node {0}:", ip));
    stdio->print(fmt::format("  Disk device: {0}", device));
    stdio->print(fmt::format("  Total samples: {0}", total));
    // total is at least one here, so the percentage never divides by zero. Example: 3 of 60
    // samples gives 5.0%.
    stdio->print(fmt::format("  Samples with await > 10ms: {0} ({1:.1f}%)", high,
                             static_cast<double>(high) * 100.0 / static_cast<double>(total)));
    stdio->print(fmt::format("  Max await: {0} ms", value_text(result["max_await_ms"])));
    if (result["status"] == "issue")
        stdio->print("  Status: CRITICAL - Disk IO performance issue detected (await frequently > 10ms)");
    else
        stdio->print("  Status: NORMAL - Disk IO performance is acceptable");
    return result;
}

std::optional<std::string> IoPerformanceHandler::find_device(NodeClient& n, const std::string& disk) {
    std::string ip = node_text(n.node, "ip");
    // clog searches under redo_dir for a directory named clog, and data searches under data_dir
    // for one named sstable; only the first match that find prints is used.
    bool clog = disk == "clog";
    const char* key = clog ? "redo_dir" : "data_dir";
    const char* target = clog ? "clog" : "sstable";
    std::string base = node_text(n.node, key);
    if (base.empty()) {
        stdio->error(fmt::format("{0} is not configured for node {1}", key, ip));
        return std::nullopt;
    }
    std::optional<std::string> device;
    auto failure = attempt([&] {
        // find reads a path that begins with "-" as an expression.
        std::string start = base[0] == '-' ? "./" + base : base;
        ExecResult found = n.client->exec_cmd_result("find " + shell_quote(start) + " -type d -name " +
                                                     shell_quote(target) + " 2>/dev/null | head -n 1");
        std::string dir = first_line_trimmed(found.out);
        if (dir.empty()) {
            stdio->error(fmt::format("Cannot find {0} directory in {1}", target, base));
            return;
        }
        ExecResult r = n.client->exec_cmd_result(device_command(dir));
        std::string dev = first_line_trimmed(r.out);
        // A leading "/dev/" is removed, so the device matches the bare form, such as sda, that
        // --disk accepts.
        if (dev.rfind("/dev/", 0) == 0) dev = dev.substr(5);
        // An empty answer leaves device unset, so the caller reports a failure without any
        // exception.
        if (!dev.empty()) device = dev;
    });
    if (failure) {
        stdio->error(fmt::format("Failed to get disk device: {0}", *failure));
        return std::nullopt;
    }
    return device;
}

bool IoPerformanceHandler::print_summary(const Value& results) {
    stdio->print("\n" + std::string(60, '='));
    stdio->print("Summary:");
    std::vector<const Value*> issues;
    std::vector<std::string> unmeasured;
    for (const Value& r : results) {
        if (r["status"] == "issue") issues.push_back(&r);
        // Any status other than issue or normal, that is failed or warning, counts as not
        // measured.
        if (r["status"] != "issue" && r["status"] != "normal") unmeasured.push_back(value_text(r["node"]));
    }
    // Returns false only when no node was measured, and handle() turns that into a failure. An
    // empty list also returns false.
    if (unmeasured.size() == results.size()) {
        stdio->print("  No node could be measured");
        return false;
    }
    std::string rest;
    // Joins the unmeasured node names with ", " for both summary forms below.
    for (const auto& n : unmeasured) rest += (rest.empty() ? "" : ", ") + n;
    if (issues.empty()) {
        stdio->print(unmeasured.empty() ? "  All nodes have normal disk IO performance"
                                        : "  All measured nodes have normal disk IO performance");
        if (!unmeasured.empty())
            stdio->print(fmt::format("  Not measured: {0} node(s): {1}", unmeasured.size(), rest));
        return true;
    }
    stdio->print(fmt::format("  CRITICAL: {0} node(s) have disk IO performance issues", issues.size()));
    for (const Value* r : issues)
        stdio->print(fmt::format("    - {0} (disk: {1}, max await: {2}ms)", value_text((*r)["node"]),
                                 value_text((*r)["disk_device"]),
                                 value_text((*r)["max_await_ms"])));
    if (!unmeasured.empty()) stdio->print(fmt::format("  Not measured: {0} node(s): {1}", unmeasured.size(), rest));
    return true;
}

}  // namespace vxdiag
