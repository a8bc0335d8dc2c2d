/*
 * Runs display scenes for `display scene run`, filling the shared SceneRun `run_` in stages that
 * must happen in order: init_config sets the cluster, servers, proxies and the sys connector;
 * init_option reads the time window, scene names and env, then picks the connector;
 * init_task_names resolves names through the display catalogue; execute hands each task to
 * SceneBase. The texts of all tasks are joined into "display_data", and the first failing task
 * ends the run with its result.
 */
#include "handler/display/display_scene_handler.hpp"

#include <fmt/format.h>

#include "common/option_failure.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/util.hpp"
#include "common/version_filter.hpp"
#include "common/vx_connector.hpp"
#include "handler/display/display_scenes_list_handler.hpp"

namespace vxdiag {

using scene::text_at;

// `run_` shares this handler's context and stdio, so scenes print through the same console.
DisplaySceneHandler::DisplaySceneHandler(std::shared_ptr<HandlerContext> context)
    : SafeStdio(context ? context->stdio : nullptr), context_(std::move(context)) {
    run_.context = context_;
    run_.stdio = stdio;
    run_.mode = SceneMode::Display;
}

DisplaySceneHandler::~DisplaySceneHandler() = default;

VxdiagResult DisplaySceneHandler::handle() {
    ErrorNotes config_reasons(stdio);
    if (!init_config()) {
        // init_config printed "init config failed: <reason>"; silent, the result says it.
        std::string why = config_reasons.text();
        return VxdiagResult::server_error(why.empty() ? "init config failed" : why);
    }
    ErrorNotes reasons(stdio);
    if (!init_option()) return option_failure(stdio, reasons);
    // Computed only after both init steps, since it needs `window_` from the options and the
    // servers and proxies from the cluster config.
    run_.task_variables = scene::scene_task_variables(run_.servers, run_.proxies, window_);
    std::vector<std::string> invalid = init_task_names();
    // Names that all name no scene show nothing: an input error, as a gather
    // scene run says, never an empty display reported as success.
    if (yaml_tasks_.empty()) {
        std::string text;
        // Two unknown names "x" and "y" give "Invalid Task :x; Invalid Task :y"; the fallback text
        // covers an empty scene list.
        for (const auto& t : invalid) text += (text.empty() ? "" : "; ") + t;
        return VxdiagResult::input_error(text.empty() ? "no scene to run" : text);
    }
    return execute();
}

bool DisplaySceneHandler::init_config() {
    const Value& c = context_->cluster_config;
    // A cluster config that is not an object becomes an empty one, so the `contains` and `[]`
    // lookups below always have an object to work on.
    run_.cluster = c.is_object() ? c : Value::object();
    run_.servers = scene::servers_of(c);
    run_.proxies = scene::servers_of(context_->vxproxy_config);
    try {
        const Value* sys = run_.cluster.contains("tenant_sys") ? &run_.cluster["tenant_sys"] : nullptr;
        std::optional<std::string> password;
        // The password stays nothing when the key is missing or null, which differs from an
        // empty-string password.
        if (sys && sys->contains("password") && !(*sys)["password"].is_null())
            password = text_at(*sys, "password");
        sys_connector_ = std::make_unique<VXConnector>(context_, text_at(run_.cluster, "db_host"),
                                                       run_.cluster.value("db_port", Value()),
                                                       sys ? text_at(*sys, "user") : "", password);
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("init config failed: {0}", e.what()));
        return false;
    }
}

bool DisplaySceneHandler::init_option() {
    const Value& options = context_->options;
    auto window = scene::scene_window(options, stdio, false);
    if (!window) return false;
    window_ = *window;
    Value scene = Util::get_option(options, "scene");
    if (!scene.is_null() && !value_text(scene).empty()) scene_ = value_text(scene);
    run_.env = scene::scene_env(options);
    // Must follow init_config: it falls back on `sys_connector_`, which init_config creates.
    init_db_connector();
    return true;
}

void DisplaySceneHandler::init_db_connector() {
    // The sys connector is the default, replaced only by a complete and valid --env connection.
    run_.db = sys_connector_.get();
    Value items = Util::get_option(context_->options, "env");
    // A missing or empty `env` option keeps the sys tenant, without the warning below.
    if (items.is_null() || (items.is_array() && items.empty())) return;
    std::optional<Value> info = StringUtils::build_db_info_from_env(run_.env, stdio);
    if (!info || !StringUtils::validate_db_info(*info)) {
        stdio->warn("db connection information not provided or invalid, using sys_connector");
        return;
    }
    std::optional<std::string> password;
    if (info->contains("password")) password = text_at(*info, "password");
    db_connector_ = std::make_unique<VXConnector>(context_, text_at(*info, "host"), (*info)["port"],
                                                  text_at(*info, "user"), password, text_at(*info, "database"));
    run_.db = db_connector_.get();
}

std::vector<std::string> DisplaySceneHandler::init_task_names() {
    std::vector<std::string> invalid;
    DisplayScenesListHandler catalogue(context_);
    for (const auto& name : scene::split_scene_names(scene_)) {
        // A name already in `yaml_tasks_` is skipped, so a repeated name runs once.
        if (scene::has_task(yaml_tasks_, name)) continue;
        auto task = catalogue.get_one_yaml_task(name);
        if (!task) {
            invalid.push_back(fmt::format("Invalid Task :{0}", echoed(name)));
            stdio->error(invalid.back());
            continue;
        }
        scene::put_task(yaml_tasks_, std::move(*task));
    }
    return invalid;
}

VxdiagResult DisplaySceneHandler::execute() {
    std::string names = "[";
    // Tasks "a" and "b" give "['a', 'b']" for the verbose line.
    for (size_t i = 0; i < yaml_tasks_.size(); ++i) names += (i ? ", '" : "'") + yaml_tasks_[i].name + "'";
    names += "]";
    stdio->verbose(fmt::format("execute_tasks. the number of tasks is {0} ,tasks is {1}", yaml_tasks_.size(), names));
    std::string text;
    try {
        for (const auto& task : yaml_tasks_) {
            auto one = execute_yaml_task_one(task);
            // The first failure returns at once; text gathered from earlier tasks is dropped.
            if (auto* failed = std::get_if<VxdiagResult>(&one)) return *failed;
            // Every scene's text starts on a new line, so "display_data" begins with "\n".
            text += "\n" + std::get<std::string>(one);
        }
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        // Nothing could be shown as asked: not a success.
        std::string msg = fmt::format("Internal error :{0}", e.what());
        stdio->error(msg);
        return VxdiagResult::server_error(msg);
    }
    return VxdiagResult::success(Value{{"display_data", text}});
}

std::variant<std::string, VxdiagResult> DisplaySceneHandler::execute_yaml_task_one(const scene::SceneTask& task) {
    try {
        stdio->print(fmt::format("execute tasks: {0}", task.name));
        std::string type = scene::scene_type_of(task.name);
        std::string failure;
        // Looked up per task because each scene's type decides which server's version applies;
        // `failure` holds the reason when none is found.
        auto version = scene::scene_version(*context_, type, stdio, failure);
        if (!version) return VxdiagResult::server_error(failure);
        // Written into the shared cluster so SceneBase sees this scene's version; each task
        // overwrites it.
        run_.cluster["version"] = *version;
        // A scene without a "task" key runs with null steps.
        Value steps = task.content.contains("task") ? task.content["task"] : Value();
        return SceneBase(run_, steps, type, task.name).execute();
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("__execute_yaml_task_one Exception : {0}", e.what());
        stdio->error(msg);
        return VxdiagResult::server_error(msg);
    }
}

}  // namespace vxdiag
