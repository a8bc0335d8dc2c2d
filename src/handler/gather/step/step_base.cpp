/*
 * Runs one scene step against one node and keeps the run's account of how it went. execute clears
 * the run's step_worked and step_failure, calls run_step, then turns a recorded failure into one
 * line of steps_failed or counts a worked step. run_step sets remote_ip and remote_home_path in
 * the task variables, calls dispatch, and turns any exception other than an interrupt or exit
 * request into a recorded failure and console errors. dispatch checks the step's type, the
 * gather_skip_type variable and the global flag. It then hands the step to the SQL or shell
 * handler or to the log and statistics gatherers, whose results note_gatherer_result records.
 */
#include "handler/gather/step/step_base.hpp"

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/placeholder_substitution.hpp"
#include "common/tool/secret_mask.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/util.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"
#include "handler/gather/gather_os_info_handler.hpp"
#include "handler/gather/scenes/scene_task.hpp"
#include "handler/gather/step/step_sql_handler.hpp"
#include "handler/gather/step/step_ssh_handler.hpp"

namespace vxdiag {

using scene::text_at;

// Function-local static, built on the first call; dispatch joins these names, in this order, into
// its unsupported-type message.
const std::vector<std::string>& Base::step_types() {
    static const std::vector<std::string> types = {"ssh", "sql", "log", "vxproxy_log", "sysstat"};
    return types;
}

// Example: a sql step with step_number 3 in scene "s" gives "sql step 3 of scene s refused:
// <placeholder> <why>"; an empty scene_name drops the " of scene" part. Only the placeholder's
// name and reason are formatted, never its value.
std::string refused_step_message(const SceneRun& run, const Value& step, const placeholders::Refused& refused) {
    std::string scene = run.scene_name.empty() ? "" : " of scene " + run.scene_name;
    return fmt::format("{0} step {1}{2} refused: {3} {4}", text_at(step, "type"), run.step_number, scene,
                       refused.placeholder(), refused.why());
}

// Keeps references to the step and node, so both must outlive this object; node_number defaults to
// 1, which lets a global step run.
Base::Base(SceneRun& run, const Value& step, const Value& node, int node_number)
    : SafeStdio(run.stdio), run_(run), step_(step), node_(node), node_number_(node_number) {}

// Wrapped as a one-element array because the log and statistics gatherers take a node list;
// passing it narrows them to this node.
Value Base::node_alone() const { return Value::array({node_}); }

namespace {

// A step as its line shows it (-v, the trace log): masked at this one place,
// since its template may carry a password (`mysql -p...`, `curl -u
// user:pw`) that the node-command lines after it mask too, and cut as any
// echoed command.
std::string shown_step(const Value& step) { return echoed(json_dumps(mask_secrets(step)), kEchoedCommandChars); }

// The first line of a reason: the run's closing account names each step once.
std::string first_line(std::string_view text) {
    // Cuts at the first newline and trims. When that first line is blank, the whole trimmed text
    // is used instead, so "\nboom" gives "boom". Text with no newline is kept whole.
    std::string line(StringUtils::trim(text.substr(0, text.find('\n'))));
    return line.empty() ? std::string(StringUtils::trim(text)) : line;
}

}  // namespace

std::string Base::execute() {
    // Reset first: run_step and the handlers it reaches set these, and a value left from an
    // earlier step would be charged to this one.
    run_.step_worked = false;
    run_.step_failure.clear();
    std::string text = run_step();
    // A recorded failure outranks step_worked, so a step that set both is counted only in
    // steps_failed.
    if (!run_.step_failure.empty()) {
        // The node's own address; a container node configured without one
        // goes by what its client reported for this step.
        std::string ip = text_at(node_, "ip");
        if (ip.empty()) ip = text_at(run_.task_variables, "remote_ip");
        std::string scene = run_.scene_name.empty() ? "" : " of scene " + run_.scene_name;
        std::string type = text_at(step_, "type");
        // Example: an ssh step 2 of scene "s" failing with "x\ny" adds "ssh step 2 of scene s on
        // <ip>: x". A missing type shows "untyped" and a missing address shows "?".
        run_.steps_failed.push_back(fmt::format("{0} step {1}{2} on {3}: {4}", type.empty() ? "untyped" : type,
                                                run_.step_number, scene, ip.empty() ? "?" : echoed(ip),
                                                first_line(run_.step_failure)));
    } else if (run_.step_worked) {
        // With neither flag set (a skipped, global or filtered-out step), both counts stay
        // unchanged.
        ++run_.steps_worked;
    }
    return text;
}

std::string Base::run_step() {
    bool display = run_.mode == SceneMode::Display;
    // Display runs do not echo the step; gather runs show it masked and cut through shown_step.
    if (!display) stdio->verbose(fmt::format("step: {0}", shown_step(step_)));
    try {
        Value& vars = run_.task_variables;
        // The node's configured ip wins. Otherwise a client is opened just to ask for it, and a
        // failure there lands in the catch below as a step failure.
        if (node_.is_object() && node_.contains("ip")) {
            vars["remote_ip"] = node_["ip"];
        } else {
            // A container node may be configured without an address: its client knows it.
            vars["remote_ip"] = SshClient(*run_.context, node_).get_ip();
        }
        // Set on every step, to null when the node has no home_path, so a value from a previous
        // node does not carry over.
        vars["remote_home_path"] = node_.is_object() && node_.contains("home_path") ? node_["home_path"] : Value();
        return dispatch();
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        // The full exception text is recorded; execute keeps only its first line for the run's
        // account.
        run_.fail_step(e.what());
        std::string first = fmt::format("StepBase handler.execute fail, error: {0}", e.what());
        stdio->error(first);
        // SQL steps name the cluster, falling back from vx_cluster_name to vxproxy_cluster_name
        // and then to a hint to set one. Other steps name the node's ssh_type and its
        // container_name, or else the remote_ip set above.
        if (text_at(step_, "type") == "sql") {
            std::string cluster = text_at(run_.cluster, "vx_cluster_name");
            if (cluster.empty()) cluster = text_at(run_.cluster, "vxproxy_cluster_name");
            if (cluster.empty()) cluster = "(Please set vx_cluster_name or vxproxy_cluster_name)";
            stdio->error(fmt::format("[cluster:{0}] {1}]", cluster, e.what()));
        } else {
            std::string where = text_at(node_, "container_name");
            if (where.empty()) where = text_at(run_.task_variables, "remote_ip");
            stdio->error(fmt::format("[{0}:{1}] {2}]", text_at(node_, "ssh_type"), echoed(where), e.what()));
        }
        stdio->error(first);
        return "";
    }
}

// Only a display-mode SQL step returns text here. Every other path returns "", and its outcome
// reaches the run through step_worked or fail_step.
std::string Base::dispatch() {
    bool display = run_.mode == SceneMode::Display;
    // A step that is not an object, or that lacks type, fails before any skip or global check.
    if (!step_.is_object() || !step_.contains("type")) {
        stdio->error("Missing field :type");
        run_.fail_step("Missing field :type");
        return "";
    }
    std::string type = text_at(step_, "type");
    std::string skip;
    if (!display) {
        // Only gather runs read the skip type; a display run never filters by it.
        Value s = run_.context->get_variable("gather_skip_type");
        if (!s.is_null()) {
            skip = value_text(s);
            stdio->verbose(fmt::format("needs to be filtered out and not gather type is {0}", skip));
        }
    }
    // Only the boolean true counts: a quoted "true" runs on every node.
    bool global = step_.contains("global") && step_["global"].is_boolean() && step_["global"].get<bool>();
    if (node_number_ > 1 && global) {
        stdio->verbose(fmt::format(
            "step sets the value of the global is true and it is processing the {0} node, skipping {1}", node_number_,
            display ? "display" : "gather"));
        return "";
    }
    // Display scenes support only sql; any other type is recorded as a failure.
    if (display) {
        if (type == "sql") return StepSQLHandler(run_, step_).execute();
        stdio->error(fmt::format("the type not support: {0}", type));
        run_.fail_step(fmt::format("the type not support: {0}", type));
        return "";
    }
    std::string host_type = text_at(node_, "host_type");
    // A skip type of "ssh" also drops the log, vxproxy_log and sysstat branches below, while "sql"
    // drops only sql steps.
    if (type == "ssh") {
        // The handler returns nothing; its outcome reaches execute through the run's flags.
        if (skip != "ssh") SshHandler(run_, step_, node_).execute();
    } else if (type == "sql") {
        if (skip != "sql") StepSQLHandler(run_, step_).execute();
    } else if (type == "log") {
        if (skip == "ssh") return "";
        // host_type is compared exactly, so only the uppercase VXSERVER runs the log gatherer.
        if (host_type == "VXSERVER")
            run_log_step("vxserver");
        else
            stdio->verbose(fmt::format("node host_type is {0} not VXSERVER, skipping gather log", host_type));
    } else if (type == "vxproxy_log") {
        if (skip == "ssh") return "";
        if (host_type == "VXPROXY") {
            // Set on the shared context before the gatherer runs, and not cleared afterwards.
            run_.context->set_variable("filter_nodes_list", node_alone());
            run_.context->set_variable("gather_grep", step_.contains("grep") ? step_["grep"] : Value());
            run_log_step("vxproxy");
        } else {
            stdio->verbose(fmt::format("node host_type is {0} not VXPROXY, skipping gather log", host_type));
        }
    } else if (type == "sysstat") {
        if (skip == "ssh") return "";
        // The statistics gatherer knows only server nodes: on any other node
        // its filter would match nothing and it would gather every server.
        if (host_type == "VXSERVER")
            run_sysstat_step();
        else
            stdio->verbose(fmt::format("node host_type is {0} not VXSERVER, skipping gather sysstat", host_type));
    } else {
        std::string names;
        // Example: builds "'ssh', 'sql', 'log', 'vxproxy_log', 'sysstat'" for the message.
        for (const auto& t : step_types()) names += (names.empty() ? "'" : ", '") + t + "'";
        std::string msg =
            fmt::format("{0} is an unsupported type. The currently supported types are [{1}]. {0}", type, names);
        stdio->error(msg);
        run_.fail_step(msg);
    }
    return "";
}

// Passes the step's grep (null when absent), this node alone, the pack directory, the run's
// from/to/since options and the temp directory, with is_scene set to true.
void Base::run_log_step(const std::string& target) {
    const Value& options = run_.context->options;
    Value kwargs{{"target", target},
                 {"grep", step_.contains("grep") ? step_["grep"] : Value()},
                 {"nodes", node_alone()},
                 {"store_dir", run_.report_path},
                 {"from_option", Util::get_option(options, "from")},
                 {"to_option", Util::get_option(options, "to")},
                 {"since", Util::get_option(options, "since")},
                 {"temp_dir", run_.temp_dir},
                 {"is_scene", true}};
    GatherComponentLogHandler handler;
    // init must come before handle, since it hands the handler the context and arguments it works
    // from.
    handler.init(*run_.context, kwargs);
    note_gatherer_result(handler.handle());
}

void Base::run_sysstat_step() {
    // The node filter goes on the shared context before the gatherer is constructed, so the
    // gatherer sees only this node.
    run_.context->set_variable("filter_nodes_list", node_alone());
    GatherOsInfoHandler handler(*run_.context, run_.report_path, true);
    note_gatherer_result(handler.handle());
}

// A failure with null error_data is described by its code alone, for example "code 2".
void Base::note_gatherer_result(const VxdiagResult& result) {
    // The gatherer reported on the console and in the pack's summary; its
    // code says whether the step gathered anything.
    if (result.is_success())
        run_.step_worked = true;
    else
        run_.fail_step(result.error_data.is_null() ? fmt::format("code {0}", result.code)
                                                   : value_text(result.error_data));
}

}  // namespace vxdiag
