/*
 * Prepares and runs one root-cause scene. The constructor builds the shared run objects (a host
 * client per node record, an optional database connector and the report), registers them as the
 * current run and sets the context variables that scenes read: node lists, versions, cluster,
 * scene count, input and store directory. handle then finds the named scene, makes a new run
 * directory under the store directory with a log gatherer confined to it, and calls the scene's
 * init, execute and export_result in that order, turning their failures into the command's
 * outcome. The destructor unregisters the run and ends whatever the scene's commands left running.
 */
#include "handler/rca/rca_handler.hpp"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/io/format_text.hpp"
#include "common/plugin/plugin_confinement.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/ssh_client/ssher_client.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "common/vx_connector.hpp"
#include "handler/rca/plugins/gather.hpp"
#include "handler/rca/rca_exception.hpp"
#include "handler/rca/rca_lua.hpp"
#include "handler/rca/rca_result.hpp"
#include "handler/rca/rca_scene.hpp"

namespace vxdiag::rca {

namespace fs = std::filesystem;

namespace {

Value servers_of(const Value& view) {
    const Value* s = find_path(view, {"servers"});
    // A missing or non-array servers entry gives an empty list, so callers can loop over the
    // result or test it for emptiness directly.
    return s && s->is_array() ? *s : Value::array();
}

// Absent, null and the empty text all count as not configured.
bool blank(const Value* v) { return !v || v->is_null() || (v->is_string() && v->get<std::string>().empty()); }

// A node record as the trace log may show it.
std::string shown(const Value& records) {
    return json_dumps(StringUtils::mask_secret_map(StringUtils::node_cut_passwd_for_log(records)));
}

}  // namespace

RCAHandler::RCAHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)), stdio_(get_stdio(context_->stdio)), options_(context_->options) {
    run_ = std::make_shared<RcaRunObjects>();
    run_->context = context_;
    set_current_run(run_);
    // The run's clients must go with the handler, before the program's
    // libraries are torn down at exit: a preparation that fails clears the
    // current run here, the handler's end clears it otherwise.
    struct ClearRunUnlessPrepared {
        bool prepared = false;
        // Any exception before preparation completes unwinds through this destructor and
        // unregisters the half-built run.
        ~ClearRunUnlessPrepared() {
            if (!prepared) set_current_run(nullptr);
        }
    } clear_run;

    // 1. A host client per node record; a node that cannot be reached ends the run here.
    // A scene's commands return when their shell exits, with their output;
    // what they start runs on for its later commands and ends with the run.
    leftovers_ = std::make_shared<RunLeftovers>();
    const std::pair<const char*, Value*> views[] = {{"vxserver_nodes", &context_->cluster_config},
                                                    {"vxproxy_nodes", &context_->vxproxy_config},
                                                    {"wqm_nodes", &context_->wqm_config}};
    for (const auto& [name, view] : views) {
        Value nodes = servers_of(*view);
        auto& clients = run_->clients[name];
        for (const auto& node : nodes) {
            clients.push_back(std::make_shared<SshClient>(*context_, node));
            // Every client shares the one leftovers record, which the handler's destructor ends.
            clients.back()->keep_leftovers(leftovers_);
        }
        // The variable holds the same records the clients were built from; with no servers it is
        // an empty array.
        context_->set_variable(name, nodes);
    }

    // 2. The database, when configured; the scene decides whether it needs it.
    const Value& cluster = context_->cluster_config;
    if (!blank(find_path(cluster, {"db_host"}))) {
        try {
            const Value* port = find_path(cluster, {"db_port"});
            const Value* user = find_path(cluster, {"tenant_sys", "user"});
            const Value* password = find_path(cluster, {"tenant_sys", "password"});
            std::optional<std::string> pw;
            // A null password stays absent, which is not the same as an empty password text.
            if (password && !password->is_null()) pw = value_text(*password);
            run_->connector = std::make_shared<VXConnector>(context_, value_text(cluster["db_host"]),
                                                            port ? *port : Value(), user ? value_text(*user) : "", pw,
                                                            std::nullopt, 10000);
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            // A failed connection only warns, and the run goes on without a connector.
            stdio_->warn(fmt::format(
                "RCAHandler init vx_connector failed: {0}. If the scene need it, please check the conf", e.what()));
        }
    }

    // 3. The store directory and the run's report.
    std::string store = value_text(Util::get_option(options_, "store_dir", DEFAULT_STORE_DIR));
    // An empty store_dir option falls back to the default, as an absent one does.
    if (store.empty()) store = DEFAULT_STORE_DIR;
    stdio_->verbose(fmt::format("RCAHandler.init store dir: {0}", store));
    run_->report = std::make_shared<Result>(context_);
    run_->report->set_save_path(store);

    // 4. The server version.
    std::string version;
    try {
        version = command::get_vxserver_version(*context_).value_or("");
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->warn(fmt::format("RCAHandler Failed to get vxserver version:{0}", e.what()));
    }
    stdio_->verbose(fmt::format("RCAHandler.init get vxserver version: {0}", version));
    // An empty version, whether the query failed or found nothing, leaves vxserver_version unset;
    // a failed query warns twice, once with its error.
    if (!version.empty())
        context_->set_variable("vxserver_version", version);
    else
        stdio_->warn("RCAHandler.init Failed to get vxserver version.");

    // 5. The proxy version, when there are proxies.
    if (!servers_of(context_->vxproxy_config).empty()) {
        std::string proxy;
        try {
            proxy = command::get_vxproxy_version(*context_).value_or("");
        } catch (const InterruptedError&) {
            throw;
        } catch (const std::exception& e) {
            stdio_->warn(fmt::format("RCAHandler.init Failed to get vxproxy version. Error:{0}", e.what()));
        }
        if (!proxy.empty())
            stdio_->verbose(fmt::format("RCAHandler.init get vxproxy version: {0}", proxy));
        else
            stdio_->warn("RCAHandler.init Failed to get vxproxy version.");
        // Unlike the server version, vxproxy_version is set even when empty, but only when proxies
        // are configured.
        context_->set_variable("vxproxy_version", proxy);
    }

    // 6-8. The cluster, the scenes, the scene's input.
    context_->set_variable("vx_cluster", context_->cluster_config);
    all_scenes_ = RcaScenesListHandler(context_).get_all_scenes_or_fail();
    // rca_deep_limit is the number of known scenes.
    context_->set_variable("rca_deep_limit", static_cast<int64_t>(all_scenes_.info.size()));
    Value env = Util::get_option(options_, "env", Value::object());
    // A non-object env is replaced by an empty object, and the same object is used for both
    // input_parameters and env.
    if (!env.is_object()) env = Value::object();
    context_->set_variable("input_parameters", env);
    context_->set_variable("env", env);
    // store_dir_ holds the base store directory until handle replaces it with the run directory.
    store_dir_ = store;
    context_->set_variable("store_dir", store_dir_);

    // 9. What was prepared, without secrets.
    stdio_->verbose(fmt::format("RCAHandler init.cluster:{0}, init.nodes:{1}, init.vxproxy_nodes:{2}, init.store_dir:{3}",
                                value_text(Util::get_option(cluster, "vx_cluster_name", "")),
                                shown(servers_of(cluster)), shown(servers_of(context_->vxproxy_config)), store_dir_));
    // Reached only when every step above succeeded; from here on the destructor unregisters the
    // run.
    clear_run.prepared = true;
}

RCAHandler::~RCAHandler() {
    // Only this handler's own run is cleared, so a run registered after it stays current.
    if (current_run() == run_) set_current_run(nullptr);
    // What the scene's commands left running ends with the run, however it
    // ends (a signal unwinds through here too).
    leftovers_->end();
}

CommandOutcome RCAHandler::handle() {
    // 1-2. The scene.
    Value given = Util::get_option(options_, "scene");
    std::string raw = given.is_null() ? "" : value_text(given);
    // A missing or empty scene option is an input error returned as the outcome, not thrown; a
    // name made only of blanks passes this test and is looked up trimmed.
    if (raw.empty()) {
        std::string msg = fmt::format("rca_scene :{0} is not exist or not input", raw);
        stdio_->error(msg);
        return VxdiagResult::input_error(msg);
    }
    std::string name(StringUtils::trim(raw));
    rca_scene_ = all_scenes_.find(name);
    if (!rca_scene_) throw VXDIAGException(fmt::format("rca_scene :{0} is not exist", name));

    // 3-4. The run directory and the log gathering in it.
    std::string stamp = TimeUtils::timestamp_to_filename_time(TimeUtils::get_current_us_timestamp());
    // Made exclusively: two runs of a scene in the same second get two directories.
    std::string run_dir =
        plugin_confinement::make_run_dir(FileUtil::expand_user(store_dir_), fmt::format("vxdiag_{0}_{1}", name, stamp));
    // From here both store_dir_ and the context's store_dir name the new run directory, which the
    // directory's name ties to the trimmed scene name and the current time.
    store_dir_ = run_dir;
    run_->run_dir = run_dir;
    context_->set_variable("store_dir", run_dir);
    stdio_->verbose(fmt::format("{1} store_dir:{0}", run_dir, name));
    // Rooting the gatherer at run_dir keeps every gathering of this scene inside the run
    // directory.
    run_->gather_log = std::make_shared<Gather_log>(context_, run_dir);

    // 5. init: false declines the run.
    Value declined;
    try {
        declined = rca_scene_->call_method_with("init", push_context, kSceneCallLimit);
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        throw VXDIAGException(fmt::format("rca_scene.init err: {0}", e.what()));
    }
    // Only a boolean false declines the run: nil or any other value from init lets it go on, and
    // declining returns a null outcome without calling execute or export_result.
    if (declined.is_boolean() && !declined.get<bool>()) {
        stdio_->verbose(fmt::format("{0} init returned false: the scene is not run", name));
        return Value(nullptr);
    }
    stdio_->verbose(fmt::format("{0} init success", name));

    // 6. execute.
    std::optional<VxdiagResult> outcome;
    try {
        rca_scene_->call_method("execute", {}, kSceneCallLimit);
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const RCANotNeedExecuteException& e) {
        stdio_->warn(fmt::format("rca_scene.execute not need execute: {0}", e.what()));
        outcome = VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, Value{{"result", "rca_scene.execute not need execute"}});
    } catch (const std::exception& e) {
        stdio_->verbose(fmt::format("rca_scene.execute failed: {0}", e.what()));
        std::string msg = fmt::format("rca_scene.execute err: {0}", e.what());
        stdio_->error(msg);
        outcome = VxdiagResult::server_error(msg);
    }

    // 7. export_result, whatever execute gave.
    std::string report_type = value_text(Util::get_option(options_, "report_type", "table"));
    try {
        rca_scene_->call_method("export_result", {}, kSceneCallLimit);
        // A failed execute has already set the outcome, so records are read only after a clean
        // execute, while export_result runs either way.
        if (!outcome) {
            Value records = rca_scene_->call_method("_records_data", {}, kSceneCallLimit);
            Value data = Value::object();
            data["store_dir"] = run_dir;
            // A _records_data result that is not an array becomes an empty record list.
            data["record"] = records.is_array() ? records : Value::array();
            outcome = VxdiagResult::success(data);
        }
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->verbose(fmt::format("rca_scene.export_result failed: {0}", e.what()));
        std::string msg = fmt::format("rca_scene.export_result err: {0}", e.what());
        stdio_->error(msg);
        // An export failure replaces any outcome that execute left, so when both fail the command
        // returns the export error.
        outcome = VxdiagResult::server_error(msg);
    }

    // 8. Where the record is.
    stdio_->print("rca finished. For more details, the result on '" + FormtatText::warning(run_dir) +
                  "' \nYou can get the suggest by '" +
                  FormtatText::warning("cat " + shell_quote(run_dir + "/record." + report_type)) + "'");
    // outcome is always set here: the export step either set it, found it already set, or failed
    // and set it.
    return *outcome;
}

}  // namespace vxdiag::rca
