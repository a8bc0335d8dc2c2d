/*
 * Checks the configured cluster live: one database login, then an SSH login and path tests on each
 * vxserver and vxproxy node, printing coloured progress and a final summary. handle runs
 * check_database, check_nodes for both views and print_summary in that order, calling
 * check_interrupt between steps. Each step stores its outcome in db_connection_, server_nodes_ or
 * proxy_nodes_ and increments counters_, and both the summary and the returned data read these.
 * check_nodes starts one thread per node. check_one_node appends its result and prints its block
 * while holding a shared mutex, so blocks are never interleaved but appear in completion order.
 */
#include "handler/tools/config_check_handler.hpp"

#include <fmt/format.h>

#include <exception>
#include <thread>
#include <vector>

#include "common/tool/echoed_value.hpp"
#include "common/errors.hpp"
#include "common/host_script.hpp"
#include "common/io/format_text.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/vx_connector.hpp"

namespace vxdiag {

namespace {

constexpr int CYAN = FormtatText::CYAN, YELLOW = FormtatText::YELLOW, RED = FormtatText::RED,
              GREEN = FormtatText::GREEN;

// A non-object map, a missing key and a null value all give "", which the callers treat as an
// unset field.
std::string text_of(const Value& map, const char* key) {
    if (!map.is_object() || !map.contains(key) || map[key].is_null()) return "";
    return value_text(map[key]);
}

// Pads on the right only and never shortens, so a label longer than the width pushes the status
// further right.
std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// One path test on the node, as the operator would type it.
struct PathCheck {
    // Selects "test -f", for a regular file, rather than "test -d", for a directory.
    bool is_file;
    std::string path;
    std::string found_line;    // printed in green
    std::string missing_line;  // printed in red
    std::string error;         // the node's error when missing
};

}  // namespace

ConfigCheckHandler::ConfigCheckHandler(std::shared_ptr<HandlerContext> context)
    : SafeStdio(context ? context->stdio : nullptr), context_(std::move(context)) {
    // Colour codes are emitted only when output goes to a terminal, so redirected output stays
    // plain.
    color_ = stdio->isatty();
}

// Counts UTF-8 characters, not bytes, so a cut never splits a multi-byte sequence. For example,
// "héllo" with n = 2 gives "hé", which is 3 bytes.
std::string ConfigCheckHandler::first_chars(std::string_view text, size_t n) {
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte: 110xxxxx gives 2 bytes, 1110xxxx gives 3
        // and 11110xxx gives 4. A stray continuation byte counts as one character of its own.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // Clamping to the text size keeps a sequence truncated at the end from reading past the
        // string.
        i = std::min(text.size(), i + len);
        ++count;
    }
    return std::string(text.substr(0, i));
}

StyledText ConfigCheckHandler::paint(std::string_view text, int color) const {
    FormtatText coloured(std::string(text), color);
    return color_ ? StyledText(coloured) : StyledText(coloured.plain());
}

VxdiagResult ConfigCheckHandler::handle() {
    try {
        std::string rule(RULE_WIDTH, '=');
        stdio->print("");
        stdio->print(paint(rule, CYAN));
        stdio->print(paint("  vxdiag Configuration Check", CYAN));
        stdio->print(paint(rule, CYAN));
        stdio->print("");

        check_database();
        stdio->print("");
        check_interrupt();
        server_nodes_ = check_nodes(context_->cluster_config, "vxserver");
        stdio->print("");
        check_interrupt();
        proxy_nodes_ = check_nodes(context_->vxproxy_config, "vxproxy");
        stdio->print("");
        check_interrupt();
        print_summary();

        Value data = Value::object();
        // check_database sets this on every path it returns by, so the key is present whenever
        // handle reaches this line.
        if (!db_connection_.is_null()) data["db_connection"] = db_connection_;
        data["vxserver_nodes"] = server_nodes_;
        data["vxproxy_nodes"] = proxy_nodes_;
        data["summary"] = Value{{"success", counters_.success},
                                {"failed", counters_.failed},
                                {"skipped", counters_.skipped}};
        // Only failures make the exit code an input error; skipped groups do not. The full data is
        // still returned with the error.
        if (counters_.failed > 0)
            return VxdiagResult(VxdiagResult::INPUT_ERROR_CODE, data,
                                fmt::format("Configuration check found {0} failed items", counters_.failed));
        return VxdiagResult::success(data);
    } catch (const InterruptedError&) {
        // Interruption and exit requests must end the command. Every other exception becomes a
        // server-error result after being printed.
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Config check failed: {0}", e.what()));
        return VxdiagResult::server_error(e.what());
    }
}

// ---- the database ---------------------------------------------------------------------------

void ConfigCheckHandler::check_database() {
    stdio->print(paint("[1/3] Checking Database Connection...", YELLOW));
    stdio->print(std::string(RULE_WIDTH, '-'));
    const Value& cluster = context_->cluster_config;
    std::string host = text_of(cluster, "db_host");
    // The port stays a Value, so a number or a string is accepted and passed to the connector as
    // it is.
    Value port = cluster.is_object() && cluster.contains("db_port") ? cluster["db_port"] : Value(nullptr);
    const Value* sys = find_path(cluster, {"tenant_sys"});
    std::string user = sys ? text_of(*sys, "user") : "";
    std::string password = sys ? text_of(*sys, "password") : "";

    std::vector<std::string> missing;
    if (host.empty()) missing.push_back("db_host");
    // A port is missing when it is null or its text is empty. The password is not required and may
    // be empty.
    if (port.is_null() || value_text(port).empty()) missing.push_back("db_port");
    if (user.empty()) missing.push_back("tenant_sys.user");
    if (!missing.empty()) {
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
        std::string message = fmt::format("Missing required fields: {0}", joined);
        stdio->print("  " + paint("\u2717 FAILED", RED) + " - " + message);
        db_connection_ = Value{{"status", "failed"}, {"message", message}};
        ++counters_.failed;
        return;
    }
    stdio->print(fmt::format("  Host: {0}", host));
    stdio->print(fmt::format("  Port: {0}", value_text(port)));
    stdio->print(fmt::format("  User: {0}", user));
    stdio->print(fmt::format("  Password: {0}", password.empty() ? "(empty)" : StringUtils::mask_value(password)));
    stdio->verbose("Attempting to connect to database...");

    std::string failure;
    try {
        VXConnector connector(context_, host, port, user, password, std::nullopt, 10);
        // The connector can be constructed without a connection. Its last connect error then
        // becomes the failure, and "no connection" is used when that error is empty.
        if (!connector.conn) {
            failure = connector.last_connect_error.empty() ? "no connection" : connector.last_connect_error;
        } else {
            // A failing probe query throws into the outer catch, so the success line is printed
            // only after the server has answered.
            connector.execute_sql("SELECT 1");
            stdio->print("  " + paint("\u2713 SUCCESS", GREEN) + " - Database connection established");
            try {
                VXRows rows = connector.execute_sql("SELECT VX_VERSION()");
                if (!rows.empty() && rows[0].is_array() && !rows[0].empty())
                    stdio->print("  " + paint(fmt::format("  Vexora Version: {0}", value_text(rows[0][0])), GREEN));
            } catch (const InterruptedError&) {
                throw;
            } catch (const std::exception&) {
                // The version is a courtesy; servers without the function still pass.
            }
            // Success returns here. Every failure path, caught or not, falls through to the shared
            // failure report below.
            db_connection_ = Value{{"status", "success"}, {"host", host}, {"port", port}};
            ++counters_.success;
            return;
        }
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    stdio->print("  " + paint("\u2717 FAILED", RED) + " - Connection failed");
    stdio->print("    " + paint(fmt::format("Error: {0}", failure), RED));
    db_connection_ = Value{{"status", "failed"}, {"host", host}, {"port", port}, {"error", failure}};
    ++counters_.failed;
}

// ---- the nodes --------------------------------------------------------------------------------

Value ConfigCheckHandler::check_nodes(const Value& view, const std::string& type) {
    bool server = type == "vxserver";
    stdio->print(paint(server ? "[2/3] Checking Vxserver Nodes SSH Connection..."
                              : "[3/3] Checking VXProxy Nodes SSH Connection...",
                       YELLOW));
    stdio->print(std::string(RULE_WIDTH, '-'));
    const Value* servers = find_path(view, {"servers"});
    // An absent, non-array or empty server list counts as a single skip for the whole group.
    if (!servers || !servers->is_array() || servers->empty()) {
        stdio->print("  " + paint("\u26a0 SKIPPED", YELLOW) + " - No " + type + " nodes configured");
        ++counters_.skipped;
        return Value::array();
    }
    stdio->print(fmt::format("  Found {0} {1} node(s) to check", servers->size(), type));
    stdio->print("");
    Value results = Value::array();
    std::mutex lock;
    std::vector<std::thread> threads;
    threads.reserve(servers->size());
    for (size_t i = 0; i < servers->size(); ++i) {
        // Each thread gets its own copy of the node, so no thread reads the shared configuration
        // while another runs.
        Value node = (*servers)[i];
        // `type`, `results` and `lock` are captured by reference. This holds only because every
        // thread is joined before the function returns.
        threads.emplace_back([this, i, node, &type, &results, &lock] {
            check_one_node(i + 1, node, type, results, lock);
        });
    }
    for (auto& t : threads) t.join();
    return results;
}

void ConfigCheckHandler::check_one_node(size_t index, const Value& node, const std::string& type, Value& results,
                                        std::mutex& lock) {
    bool server = type == "vxserver";
    std::string ip = text_of(node, "ip");
    // An empty IP becomes "unknown", which is shown in the output and is also what the
    // missing-field test checks.
    if (ip.empty()) ip = "unknown";
    std::string user = text_of(node, "ssh_username");
    Value port = node.is_object() && node.contains("ssh_port") && !node["ssh_port"].is_null() ? node["ssh_port"]
                                                                                                : Value(22);
    std::string home = text_of(node, "home_path");
    std::string data_dir = text_of(node, "data_dir");
    std::string redo_dir = text_of(node, "redo_dir");
    // The default-key warning applies only when neither a password nor a key file is configured.
    bool default_key = text_of(node, "ssh_password").empty() && text_of(node, "ssh_key_file").empty();

    Value result = Value{{"index", index}, {"ip", ip},     {"ssh_port", port},
                         {"ssh_username", user}, {"home_path", home}, {"status", "unknown"}};
    // Shown cut as any echoed value: the configuration may hold anything.
    std::string head = fmt::format("  [{0}] {1}:{2} ({3})", index, echoed(ip), echoed(value_text(port)), type);

    std::vector<std::string> missing;
    if (ip == "unknown") missing.push_back("ip");
    if (user.empty()) missing.push_back("ssh_username");
    if (!missing.empty()) {
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
        std::string message = "Missing: " + joined;
        result["status"] = "failed";
        result["error"] = message;
        // The shared results array, the counters and the printed block are all guarded by the same
        // mutex.
        std::lock_guard<std::mutex> g(lock);
        results.push_back(result);
        ++counters_.failed;
        stdio->print(fmt::format("  [{0}] {1} ({2})", index, echoed(ip), type));
        stdio->print("      " + paint("\u2717 FAILED", RED) + " - " + message);
        return;
    }

    std::vector<PathCheck> checks;
    // A vxserver node gets up to three tests and a vxproxy node at most one, each only when its
    // directory is set. For example, home_path "/opt/vx" tests the file "/opt/vx/bin/vxserver".
    if (server) {
        if (!home.empty())
            checks.push_back({true, home + "/bin/vxserver", "      \u2713 bin/vxserver found",
                              "      \u2717 bin/vxserver not found in " + home, "bin/vxserver not found"});
        if (!data_dir.empty())
            checks.push_back({false, data_dir + "/sstable", "      \u2713 data_dir/sstable found",
                              "      \u2717 sstable not found in " + data_dir, "sstable not found"});
        if (!redo_dir.empty())
            checks.push_back({false, redo_dir + "/clog", "      \u2713 redo_dir/clog found",
                              "      \u2717 clog not found in " + redo_dir, "clog not found"});
    } else if (!home.empty()) {
        checks.push_back({true, home + "/bin/vxproxy", "      \u2713 bin/vxproxy found",
                          "      \u2717 bin/vxproxy not found in " + home, "bin/vxproxy not found"});
    }

    // The login test and the path tests travel as one host command; each
    // answer is read from its own standard output and status, so whatever
    // the node's shell writes to the error stream does not matter.
    std::string failure;
    std::vector<bool> found(checks.size(), false);
    try {
        SshClient client(*context_, node);
        command::HostScript script;
        // The marker echo is a required step whose output proves that the login ran commands on
        // the node.
        size_t echo = script.add_required("echo 'vxdiag_test'", true);
        std::vector<size_t> steps;
        for (const auto& c : checks)
            steps.push_back(script.add(std::string(c.is_file ? "test -f " : "test -d ") + shell_quote(c.path) +
                                           " && echo 'yes' || echo 'no'",
                                       true));
        script.run(client);
        if (!script.ok(echo) || script.out(echo).find("vxdiag_test") == std::string::npos)
            throw VXDIAGException("SSH test command failed");
        for (size_t i = 0; i < checks.size(); ++i) found[i] = StringUtils::trim(script.out(steps[i])) == "yes";
    } catch (const InterruptedError&) {
        // Interruption is recorded as this node's failure and is not rethrown. The exception
        // therefore does not escape the thread, and handle's next check_interrupt is what stops
        // the command.
        failure = "interrupted";
    } catch (const ExitRequest&) {
        failure = "interrupted";
    } catch (const std::exception& e) {
        failure = e.what();
        // An exception with an empty message would leave `failure` empty and be counted as a
        // success, so it gets a fixed text.
        if (failure.empty()) failure = "SSH connection failed";
    }

    // The lock is held until return, so the whole node block prints without interleaving.
    std::lock_guard<std::mutex> g(lock);
    if (!failure.empty()) {
        result["status"] = "failed";
        result["error"] = failure;
        results.push_back(result);
        ++counters_.failed;
        stdio->print(head);
        stdio->print("      " + paint("\u2717 FAILED", RED) + " - SSH connection failed");
        if (default_key)
            stdio->print("      " + paint("\u26a0 Warning: No ssh_password or ssh_key_file configured, tried default "
                                          "SSH key (~/.ssh/id_rsa)",
                                          YELLOW));
        // Node errors can be long, so only the first BLOCK_ERROR_CHARS characters are shown. The
        // stored result keeps the full text.
        stdio->print("      " + paint("  Error: " + first_chars(failure, BLOCK_ERROR_CHARS), RED));
        return;
    }
    std::vector<std::string> errors;
    // Missing paths are joined with "; ", so one node is counted as a single failure however many
    // of its paths are missing.
    for (size_t i = 0; i < checks.size(); ++i)
        if (!found[i]) errors.push_back(checks[i].error);
    if (errors.empty()) {
        result["status"] = "success";
        ++counters_.success;
    } else {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        result["status"] = "failed";
        result["error"] = joined;
        ++counters_.failed;
    }
    results.push_back(result);
    stdio->print(head);
    // The login succeeded, so this line is printed even when the path tests below fail the node.
    stdio->print("      " + paint("\u2713", GREEN) + " SSH connection established" +
                 (default_key ? paint(" (using default SSH key)", YELLOW) : StyledText()));
    for (size_t i = 0; i < checks.size(); ++i)
        stdio->print(found[i] ? paint(checks[i].found_line, GREEN) : paint(checks[i].missing_line, RED));
    if (!errors.empty()) stdio->print("      " + paint("\u2717 FAILED - Path check errors found", RED));
}

// ---- the summary -----------------------------------------------------------------------------

void ConfigCheckHandler::print_group_summary(const char* label, const Value& nodes) {
    std::string line = pad(label, LABEL_WIDTH);
    if (nodes.empty()) {
        stdio->print(line + paint("\u26a0 SKIPPED (no nodes configured)", YELLOW));
        return;
    }
    std::vector<const Value*> failed;
    // Any status other than "success" counts as failed, including one still set to "unknown".
    for (const Value& n : nodes)
        if (n["status"] != "success") failed.push_back(&n);
    if (failed.empty()) {
        stdio->print(line + paint(fmt::format("\u2713 ALL {0} NODES OK", nodes.size()), GREEN));
        return;
    }
    stdio->print(line + paint(fmt::format("{0}/{1} FAILED", failed.size(), nodes.size()), RED));
    for (const Value* n : failed) {
        std::string error = text_of(*n, "error");
        if (error.empty()) error = "Unknown error";
        // Each failed node is listed under the label column with its index, its shortened IP and
        // its error cut to SUMMARY_ERROR_CHARS characters.
        stdio->print(std::string(LABEL_WIDTH, ' ') +
                     paint(fmt::format("  - [{0}] {1}: {2}", value_text((*n)["index"]), echoed(text_of(*n, "ip")),
                                       first_chars(error, SUMMARY_ERROR_CHARS)),
                           RED));
    }
}

void ConfigCheckHandler::print_summary() {
    std::string rule(RULE_WIDTH, '=');
    std::string dashes(RULE_WIDTH, '-');
    stdio->print(paint(rule, CYAN));
    stdio->print(paint("  Configuration Check Summary", CYAN));
    stdio->print(paint(rule, CYAN));
    stdio->print("");

    std::string db_status = text_of(db_connection_, "status");
    // The SKIPPED branch covers any status that is neither "success" nor "failed".
    StyledText db = db_status == "success"  ? paint("\u2713 SUCCESS", GREEN)
                     : db_status == "failed" ? paint("\u2717 FAILED", RED)
                                             : paint("\u26a0 SKIPPED", YELLOW);
    stdio->print(pad("  Database Connection:", LABEL_WIDTH) + db);
    print_group_summary("  Vxserver Nodes:", server_nodes_);
    print_group_summary("  VXProxy Nodes:", proxy_nodes_);

    stdio->print("");
    stdio->print(dashes);
    // Skipped items do not fail the check; only failed items switch the result to FAILED and print
    // the hint about the configuration file.
    if (counters_.failed > 0) {
        stdio->print("  Result: " + paint("FAILED", RED) +
                     fmt::format(" ({0} success, {1} failed, {2} skipped)", counters_.success, counters_.failed,
                                 counters_.skipped));
        stdio->print("");
        stdio->print(paint("  Please check your configuration file (~/.vxdiag/config.yml) and fix the errors above.",
                           YELLOW));
    } else {
        stdio->print("  Result: " + paint("ALL CHECKS PASSED", GREEN) +
                     fmt::format(" ({0} success, {1} skipped)", counters_.success, counters_.skipped));
    }
    stdio->print(dashes);
    stdio->print("");
}

}  // namespace vxdiag
