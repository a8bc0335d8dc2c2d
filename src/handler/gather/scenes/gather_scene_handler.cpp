/*
 * GatherSceneHandler runs one gather. handle() reads the options, loads the node lists, builds the
 * task variables and resolves the scene names. It then makes one pack directory and runs every
 * task-file scene before the code scenes. All of them share run_: CodeSceneHost is built on it in
 * init_task_names, and SceneBase records step failures in it, so the init steps must fill it
 * before execute(). A run with no valid scene returns before any pack directory is made.
 */
#include "handler/gather/scenes/gather_scene_handler.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "common/option_failure.hpp"
#include "common/errors.hpp"
#include "common/io/format_text.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssher_client.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "common/version_filter.hpp"
#include "handler/gather/gather_pack_dir.hpp"
#include "handler/gather/scenes/code_scene.hpp"
#include "handler/gather/scenes/scene_catalogue.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Quotes the names of both lists in order: tasks a, b then c give "['a', 'b', 'c']", and two empty
// lists give "[]".
std::string names_text(const scene::TaskList& a, const scene::TaskList& b) {
    std::string out = "[";
    bool first = true;
    for (const auto* list : {&a, &b})
        for (const auto& t : *list) {
            out += (first ? "'" : ", '") + t.name + "'";
            first = false;
        }
    return out + "]";
}

}  // namespace

GatherSceneHandler::GatherSceneHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir,
                                       bool is_inner)
    : SafeStdio(context ? context->stdio : nullptr), context_(std::move(context)),
      gather_pack_dir_(std::move(gather_pack_dir)), is_inner_(is_inner) {
    // An integer timestamp is kept and a floating one is truncated (1.9 becomes 1). Any other
    // value, such as a missing variable, takes the current time. The value later names the pack
    // directory.
    Value ts = context_->get_variable("gather_timestamp");
    gather_timestamp_ = ts.is_number_integer() ? ts.get<int64_t>()
                        : ts.is_number()       ? static_cast<int64_t>(ts.get<double>())
                                               : TimeUtils::get_current_us_timestamp();
    run_.context = context_;
    run_.stdio = stdio;
    run_.mode = SceneMode::Gather;
    // Each handler gets its own leftovers record, which execute() ends when the run ends.
    run_.leftovers = std::make_shared<RunLeftovers>();
}

GatherSceneHandler::~GatherSceneHandler() = default;

VxdiagResult GatherSceneHandler::handle() {
    ErrorNotes reasons(stdio);
    if (!init_option()) return option_failure(stdio, reasons);
    init_config();
    // Published after init_option so that a --temp_dir option is the value the context sees.
    context_->set_variable("temp_dir", run_.temp_dir);
    init_variables();
    // Also builds code_host_, which the catalogue needs to load code scenes.
    std::vector<std::string> invalid = init_task_names();
    // A run that names only scenes that do not exist gathers nothing: say so
    // instead of reporting an empty pack as success.
    if (!is_inner_ && yaml_tasks_.empty() && code_tasks_.empty()) {
        std::string text;
        for (const auto& t : invalid) text += (text.empty() ? "" : "; ") + t;
        // Two unknown names give both invalid-task texts joined by "; ". With no names at all the
        // text is "no scene to run". Inner runs skip this check.
        return VxdiagResult::input_error(text.empty() ? "no scene to run" : text);
    }
    if (!init_report_path()) return VxdiagResult::server_error(fmt::format("failed to create directory {0}", run_.report_path));
    // Replaces the failure list, so execute() appends after the names that were refused.
    scene_failures_ = invalid;
    execute();
    Value data{{"store_dir", run_.report_path}};
    // Nothing gathered because every step or scene that was to run failed
    // or was refused: a failure naming each and why, never an empty pack
    // reported as success. A run with some step done stays a success; its
    // failed steps were named as they failed.
    bool nothing_done = run_.steps_worked == 0 && code_scenes_worked_ == 0;
    std::vector<std::string> failures = scene_failures_;
    failures.insert(failures.end(), run_.steps_failed.begin(), run_.steps_failed.end());
    // Only scene failures explain an inner run with no scene run; step failures are left out of
    // its text.
    if (is_inner_ && scenes_run_ == 0) {
        // The caller builds on what was gathered: a run in which no scene
        // could run gathered nothing and says why.
        std::string why;
        for (const auto& f : scene_failures_) why += (why.empty() ? "" : "; ") + f;
        return VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, std::move(data), why.empty() ? "no scene to run" : why);
    }
    // When nothing was done and nothing failed, for example every scene skipped by version, the
    // run still succeeds.
    if (nothing_done && !failures.empty()) {
        std::string why;
        for (const auto& f : failures) why += (why.empty() ? "" : "; ") + f;
        why = fmt::format("Nothing was gathered: every step or scene that was to run failed or was refused: {0}", why);
        if (!is_inner_) stdio->error(why);
        return VxdiagResult(VxdiagResult::SERVER_ERROR_CODE, std::move(data), why);
    }
    // Inner callers read store_dir from the data, so no closing line is printed.
    if (is_inner_) return VxdiagResult::success(std::move(data));
    print_result();
    return VxdiagResult::success(std::move(data));
}

bool GatherSceneHandler::init_option() {
    const Value& options = context_->options;
    auto window = scene::scene_window(options, stdio, true);
    // A bad window ends handle() with an option failure.
    if (!window) return false;
    window_ = *window;
    // Inner runs keep the directory given to the constructor and ignore --store_dir.
    if (!is_inner_) {
        Value store = Util::get_option(options, "store_dir", "./");
        std::string dir = FileUtil::expand_user(value_text(store));
        GatherPackDir::ensure_store_dir(dir, stdio);
        // The default "./" has "~" expanded and is made absolute, so the pack path is absolute.
        gather_pack_dir_ = fs::absolute(dir).lexically_normal().string();
    }
    Value scene = Util::get_option(options, "scene");
    // An empty --scene keeps DEFAULT_SCENE.
    if (!scene.is_null() && !value_text(scene).empty()) scene_ = value_text(scene);
    run_.env = scene::scene_env(options);
    context_->set_variable("env", run_.env);
    run_.env["from_time"] = window_.from_time;
    run_.env["to_time"] = window_.to_time;
    // Published again so that the context's env also carries the window bounds.
    context_->set_variable("env", run_.env);
    Value temp = Util::get_option(options, "temp_dir");
    if (!temp.is_null() && !value_text(temp).empty()) run_.temp_dir = value_text(temp);
    Value skip = Util::get_option(options, "skip_type");
    // Set only when given; otherwise any earlier value in the context stays.
    if (!skip.is_null()) context_->set_variable("gather_skip_type", skip);
    return true;
}

void GatherSceneHandler::init_config() {
    // A cluster config that is not an object becomes an empty object, since execute_yaml_task_one
    // writes "version" into it.
    run_.cluster = context_->cluster_config.is_object() ? context_->cluster_config : Value::object();
    run_.servers = scene::servers_of(context_->cluster_config);
    run_.proxies = scene::servers_of(context_->vxproxy_config);
}

void GatherSceneHandler::init_variables() {
    run_.task_variables = scene::scene_task_variables(run_.servers, run_.proxies, window_);
    // Each value cut as any echoed value: a home path of the cluster file
    // may be of any length.
    stdio->verbose(fmt::format("gather scene variables: {0}", json_dumps(echoed_texts(run_.task_variables))));
}

bool GatherSceneHandler::init_report_path() {
    // Old leftovers are swept before the new pack directory is made.
    GatherPackDir::sweep_leftovers(gather_pack_dir_, stdio);
    try {
        // Made exclusively: runs started in the same second get a pack each.
        run_.report_path = GatherPackDir::create(gather_pack_dir_, gather_timestamp_);
        stdio->verbose(fmt::format("Use {0} as pack dir.", run_.report_path));
        if (!fs::is_directory(run_.report_path)) {
            stdio->error(fmt::format("failed to create directory {0}", run_.report_path));
            return false;
        }
        return true;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // The path is rebuilt from the timestamp, because report_path is not set when create
        // threw.
        stdio->error(fmt::format("failed to create directory {0}: {1}",
                                 (fs::path(gather_pack_dir_) / GatherPackDir::name(gather_timestamp_)).string(),
                                 e.what()));
        return false;
    }
}

std::vector<std::string> GatherSceneHandler::init_task_names() {
    std::vector<std::string> invalid;
    code_host_ = std::make_unique<CodeSceneHost>(run_);
    GatherScenesListHandler catalogue(context_);
    for (const auto& name : scene::split_scene_names(scene_)) {
        // A repeated name is resolved once, so "a,a" runs a once.
        if (scene::has_task(yaml_tasks_, name) || scene::has_task(code_tasks_, name)) continue;
        auto task = catalogue.get_one_task(name, &code_host_->host());
        if (!task) {
            std::string text = fmt::format("Invalid Task :{0}. Please check the task is exist.", echoed(name));
            stdio->error(text);
            // "foo.yaml" suggests "--scene=foo". The loop strips every ".yaml", so "a.yaml.yaml"
            // suggests "a".
            if (name.find(".yaml") != std::string::npos) {
                std::string bare = name;
                for (size_t p; (p = bare.find(".yaml")) != std::string::npos;) bare.erase(p, 5);
                stdio->suggest(fmt::format("'.yaml' in task :{0}. Maybe you can remove it. use '--scene={1}'", name, bare));
            }
            invalid.push_back(text);
            continue;
        }
        // Only CODE tasks go to the code list; every other type runs as a task-file scene.
        scene::TaskList& list = task->task_type == scene::SceneTask::CODE ? code_tasks_ : yaml_tasks_;
        scene::put_task(list, std::move(*task));
    }
    // The base scene gathers what every code scene builds on.
    if (!code_tasks_.empty() && !scene::has_task(yaml_tasks_, DEFAULT_SCENE)) {
        auto base = catalogue.get_one_task(DEFAULT_SCENE);
        if (base) {
            scene::put_task(yaml_tasks_, std::move(*base));
        } else {
            // Reported when the scenes run, as a scene that cannot be read.
            scene::SceneTask missing;
            missing.name = DEFAULT_SCENE;
            // Null content makes execute_yaml_task_one throw the invalid-task error, so the
            // missing base scene is recorded as a scene failure.
            missing.content = nullptr;
            yaml_tasks_.push_back(std::move(missing));
        }
    }
    return invalid;
}

void GatherSceneHandler::execute() {
    stdio->verbose(fmt::format("execute_tasks. the number of tasks is {0} ,tasks is {1}",
                               yaml_tasks_.size() + code_tasks_.size(), names_text(yaml_tasks_, code_tasks_)));
    // What the shell steps left running ends with the run, however it ends
    // (a signal unwinds through here too).
    struct EndLeftovers {
        RunLeftovers& leftovers;
        ~EndLeftovers() { leftovers.end(); }
    } end_leftovers{*run_.leftovers};
    try {
        // Task-file scenes, including the base scene, all run before any code scene.
        for (const auto& task : yaml_tasks_) execute_yaml_task_one(task);
        for (const auto& task : code_tasks_) execute_code_task_one(task);
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(fmt::format("Internal error :{0}", e.what()));
    }
}

void GatherSceneHandler::execute_yaml_task_one(const scene::SceneTask& task) {
    try {
        stdio->print(fmt::format("execute tasks: {0}", task.name));
        if (!task.content.is_object())
            throw VXDIAGException(fmt::format("Invalid Task :{0}. Please check the task is exist.", echoed(task.name)));
        std::string type = scene::scene_type_of(task.name);
        std::string failure;
        auto version = scene::scene_version(*context_, type, stdio, failure);
        // A scene whose version cannot be found is recorded and skipped, and it does not count in
        // scenes_run_.
        if (!version) {
            scene_failures_.push_back(fmt::format("{0}: {1}", task.name, failure));
            return;
        }
        // SceneBase's version filter reads this value to choose the step group.
        run_.cluster["version"] = *version;
        // Content without "task" gives null steps, which the version filter has to handle.
        Value steps = task.content.contains("task") ? task.content["task"] : Value();
        SceneBase(run_, steps, type, task.name).execute();
        // Counted even when steps inside the scene failed; those failures are in
        // run_.steps_failed.
        ++scenes_run_;
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("__execute_yaml_task_one Exception : {0}", e.what());
        stdio->error(msg);
        scene_failures_.push_back(msg);
    }
}

void GatherSceneHandler::execute_code_task_one(const scene::SceneTask& task) {
    try {
        code_host_->run_scene(task);
        ++scenes_run_;
        // Only code scenes count here; task-file work is counted through run_.steps_worked.
        ++code_scenes_worked_;
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("__execute_code_task_one Exception : {0}", e.what());
        stdio->exception(msg);
        scene_failures_.push_back(msg);
    }
}

void GatherSceneHandler::print_result() {
    Value adapted = context_->get_variable("adapted_version");
    // Only an explicit false skips the closing line; SceneBase sets it when a scene fits no
    // version. A missing or true value prints the line.
    if (adapted.is_boolean() && !adapted.get<bool>()) return;
    stdio->print("");
    stdio->print(FormtatText::warning(fmt::format("Gather scene results stored in this directory: {0}", run_.report_path)));
    stdio->print("");
}

}  // namespace vxdiag
