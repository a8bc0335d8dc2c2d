/*
 * Lists the scenes of one tasks directory and finds single scenes by name in it. handle() reads
 * every .yaml file into one of three maps keyed by scene name, chosen by the file's parent
 * directory name. It then adds the built-in code scenes, and print_scene_data() prints each
 * non-empty group and moves its records into the result, leaving the maps empty. walk() reports a
 * missing directory only once per catalogue object. GatherScenesListHandler supplies the gather
 * texts and built-ins, and its get_one_task() also turns a .lua file into a code scene loaded into
 * a plug-in host.
 */
#include "handler/gather/scenes/scene_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/errors.hpp"
#include "common/plugin/dynamic_loading.hpp"
#include "common/plugin/plugin_host.hpp"
#include "common/signals.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "common/tool/yaml_utils.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Quotes and joins the items: {"command", "info_en"} gives "['command', 'info_en']".
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

}  // namespace

// SafeStdio, a base, is built before context_ is moved into, so it still sees the context's stdio.
// A null context gives it a null stdio. A leading "~" in the tasks directory is expanded once,
// here.
SceneCatalogue::SceneCatalogue(std::shared_ptr<HandlerContext> context, std::string tasks_dir, Texts texts,
                               std::vector<RegisteredHardCodeScene> builtins)
    : SafeStdio(context ? context->stdio : nullptr), context_(std::move(context)),
      tasks_dir_(FileUtil::expand_user(tasks_dir)), texts_(texts), builtins_(std::move(builtins)) {}

std::vector<fs::path> SceneCatalogue::walk() {
    std::error_code ec;
    // The error_code overload means a missing or unreadable directory gives an empty walk, not an
    // exception.
    if (!fs::is_directory(tasks_dir_, ec)) {
        if (!reported_missing_dir_) stdio->error(fmt::format("Failed to find yaml task path: {0}", tasks_dir_));
        reported_missing_dir_ = true;
        return {};
    }
    // All regular files come back in sorted order, not only task files, so each caller filters by
    // is_task_file or extension.
    return scene::task_files(tasks_dir_);
}

Value SceneCatalogue::read_task_file(const fs::path& file) {
    Value content = YamlUtils::load_file(file.string());
    if (!content.is_object())
        throw VXDIAGException(fmt::format("{0}: the task file holds no map of scene settings", file.string()));
    return content;
}

std::map<std::string, Value>& SceneCatalogue::group_of(const std::string& type) {
    if (type == "vxserver") return vxserver_tasks_;
    if (type == "vxproxy") return vxproxy_tasks_;
    return other_tasks_;
}

// YAML tasks are gathered before built-ins, so a built-in replaces a task file record of the same
// name in its group.
VxdiagResult SceneCatalogue::handle() {
    stdio->verbose(texts_.listing);
    get_all_yaml_tasks();
    get_all_code_tasks();
    stdio->verbose(fmt::format("vxserver scenes: {0}, vxproxy scenes: {1}, other scenes: {2}", vxserver_tasks_.size(),
                               vxproxy_tasks_.size(), other_tasks_.size()));
    if (vxserver_tasks_.empty() && vxproxy_tasks_.empty() && other_tasks_.empty()) {
        stdio->error("Failed to find any tasks");
        return VxdiagResult::input_error("Failed to find any tasks");
    }
    return print_scene_data();
}

void SceneCatalogue::get_all_yaml_tasks() {
    std::vector<fs::path> files;
    for (auto& file : walk())
        if (scene::is_task_file(file)) files.push_back(std::move(file));
    // Parsing dominates a large listing: files are read on a few threads,
    // then taken in walk order, so the later of two equal scene names wins
    // and the messages come in file order.
    struct Parsed {
        Value content;
        std::string error;
    };
    // Each file has its own pre-sized slot and the atomic counter hands out each index once, so no
    // two threads write the same slot.
    std::vector<Parsed> parsed(files.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        // Once interrupted, the workers stop taking files, and the untaken slots keep an empty
        // error and default content.
        for (size_t i; !interrupted() && (i = next++) < files.size();) {
            try {
                parsed[i].content = read_task_file(files[i]);
            } catch (const std::exception& e) {
                parsed[i].error = e.what();
            }
        }
    };
    // Three limits decide the thread count: at most 4, at most the core count (at least 1), and
    // one per 64 files plus one. With 100 files that is 100/64+1 = 2, so one extra thread. With 10
    // files it is 1, so no extra thread. With 500 files on 8 cores, 500/64+1 = 8 is capped at 4.
    size_t threads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()), files.size() / 64 + 1});
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    // The calling thread works too, which is why the pool starts at 1.
    work();
    for (auto& t : pool) t.join();
    // The join comes first, so no worker is still writing into parsed and no std::thread is still
    // joinable if this leaves the method.
    check_interrupt();
    for (size_t i = 0; i < files.size(); ++i) {
        const fs::path& file = files[i];
        if (!parsed[i].error.empty()) {
            // One broken file must not hide the others.
            stdio->error("get all yaml task failed, error: " + parsed[i].error);
            continue;
        }
        Value& content = parsed[i].content;
        std::string name = scene::scene_name_of(file);
        // The name always comes from the path, replacing any "name" the file itself holds.
        content["name"] = name;
        // The table shows these three columns; a file without them is
        // still listed, with empty cells.
        std::vector<std::string> missing;
        for (const char* key : {"command", "info_en", "info_cn"})
            if (!content.contains(key) || content[key].is_null()) missing.push_back(key);
        if (!missing.empty()) stdio->warn(fmt::format("task file {0} has no {1}", file.string(), list_text(missing)));
        // The group is the immediate parent directory's name. So tasks/vxserver/extra/x.yaml
        // becomes scene "extra.x" in the other group.
        group_of(file.parent_path().filename().string())[name] = std::move(content);
    }
}

void SceneCatalogue::get_all_code_tasks() {
    for (const auto& s : builtins_) {
        Value record{{"name", s.name}, {"command", s.command}, {"info_en", s.info_en}, {"info_cn", s.info_cn}};
        // The group comes from a substring anywhere in the built-in's name, not from its prefix.
        std::string group = s.name.find("vxserver") != std::string::npos  ? "vxserver"
                            : s.name.find("vxproxy") != std::string::npos ? "vxproxy"
                                                                          : "other";
        group_of(group)[s.name] = std::move(record);
    }
}

VxdiagResult SceneCatalogue::print_scene_data() {
    Value data = Value::object();
    struct Group {
        std::map<std::string, Value>& tasks;
        const char* title;
        const char* key;
    };
    // The references let the loop below empty the member maps themselves. The groups print in this
    // order: other, vxproxy, vxserver.
    const Group groups[] = {{other_tasks_, texts_.other_title, "sorted_other_tasks"},
                            {vxproxy_tasks_, texts_.vxproxy_title, "sorted_vxproxy_tasks"},
                            {vxserver_tasks_, texts_.vxserver_title, "sorted_vxserver_tasks"}};
    for (auto& g : groups) {
        // An empty group prints no title and adds no key to the data.
        if (g.tasks.empty()) continue;
        // The records move into the result: a large listing is not copied.
        Value sorted = Value::object();
        for (auto& [name, record] : g.tasks) sorted[name] = std::move(record);
        // The moved-from records are cleared, so a second call prints nothing and returns empty
        // data.
        g.tasks.clear();
        Util::print_title(g.title, stdio);
        Util::print_scene(sorted, stdio);
        data[g.key] = std::move(sorted);
    }
    return VxdiagResult::success(std::move(data));
}

bool SceneCatalogue::is_code_task(const std::string& name) const {
    for (const auto& s : builtins_)
        if (s.name == name) return true;
    return false;
}

std::optional<scene::SceneTask> SceneCatalogue::get_one_yaml_task(const std::string& name) {
    std::optional<fs::path> found;
    // The loop runs to the end of the sorted walk, so the last matching file wins. An interrupt is
    // rethrown, not turned into nullopt.
    for (const auto& file : walk())
        if (scene::is_task_file(file) && scene::scene_name_of(file) == name) found = file;
    if (!found) return std::nullopt;
    try {
        scene::SceneTask task;
        task.name = name;
        task.content = read_task_file(*found);
        task.content["name"] = name;
        task.content["task_type"] = scene::SceneTask::YAML;
        return task;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->error(std::string("get one yaml task failed, error: ") + e.what());
        return std::nullopt;
    }
}

// ---- gather ------------------------------------------------------------------------------

GatherScenesListHandler::GatherScenesListHandler(std::shared_ptr<HandlerContext> context, const std::string& tasks_dir)
    : SceneCatalogue(std::move(context), tasks_dir,
                     Texts{"list gather scene", "Other Problem Gather Scenes", "Vxproxy Problem Gather Scenes",
                           "Vxserver Problem Gather Scenes"},
                     builtin_scenes()) {}

std::vector<RegisteredHardCodeScene> GatherScenesListHandler::builtin_scenes() {
    const std::string db_env =
        " --env host=127.0.0.1 --env port=2881 --env user=test@test --env password=****** --env database=test";
    // The sample time is when the program started, the same in every listing of a run.
    std::string started = TimeUtils::timestamp_to_text(TimeUtils::program_start_us());
    return {
        {"vxserver.perf_sql", "vxdiag gather scene run --scene=vxserver.perf_sql" + db_env + " --env trace_id=Yxx",
         "[SQL performance problem]", "[SQL性能问题]"},
        {"vxserver.sql_err", "vxdiag gather scene run --scene=vxserver.sql_err" + db_env + " --env trace_id=Yxx",
         "[SQL execution error]", "[SQL 执行出错]"},
        {"vxserver.cpu_high", "vxdiag gather scene run --scene=vxserver.cpu_high --env perf_count=100000000",
         "[High CPU]", "[CPU高]"},
        {"vxserver.px_collect_log",
         "vxdiag gather scene run --scene=vxserver.px_collect_log --env trace_id=Yxx --env estimated_time='" +
             started + "' ",
         "[Collect error source node logs for SQL PX]",
         "[SQL PX 收集报错源节点日志]"},
        {"vxserver.rollback_transaction",
         "vxdiag gather scene run --scene=vxserver.rollback_transaction --from \"2025-12-22 10:00:00\" --to "
         "\"2025-12-22 11:00:00\"",
         "[Rollback transaction collection]", "[回滚事务收集]"},
    };
}

std::optional<scene::SceneTask> GatherScenesListHandler::get_one_task(const std::string& name, PluginHost* host) {
    std::optional<scene::SceneTask> found;
    for (const auto& file : walk()) {
        // Every match overrides the previous one, so file order decides. vxserver/foo.lua sorts
        // before vxserver/foo.yaml, so the task file wins. Files with other extensions are
        // skipped, and so are .lua files when there is no host.
        if (scene::scene_name_of(file) != name) continue;
        if (scene::is_task_file(file)) {
            try {
                scene::SceneTask task;
                task.name = name;
                task.content = read_task_file(file);
                task.content["name"] = name;
                task.content["task_type"] = scene::SceneTask::YAML;
                found = std::move(task);
            } catch (const InterruptedError&) {
                throw;
            } catch (const std::exception& e) {
                stdio->error(std::string("get one yaml task failed, error: ") + e.what());
                // A failed read ends the lookup at once, even if a later file would match.
                return std::nullopt;
            }
        } else if (host && file.extension() == ".lua") {
            // The object must be named like the scene's own name.
            std::string object = name.substr(name.rfind('.') + 1);
            DynamicLoading::add_lib_path(file.parent_path().string());
            PluginModulePtr module = DynamicLoading::import_module_file(file.string(), stdio);
            LuaPlugin* plugin = nullptr;
            if (module && module->name() == object) {
                try {
                    plugin = &host->load(module);
                } catch (const InterruptedError&) {
                    throw;
                } catch (const std::exception& e) {
                    stdio->error(e.what());
                }
            }
            // A module of another name, a failed import and a failed host load all end here with
            // the same message.
            if (!plugin) {
                stdio->error(fmt::format("{0} import_module failed", object));
                return std::nullopt;
            }
            scene::SceneTask task;
            task.name = name;
            task.task_type = scene::SceneTask::CODE;
            // The content holds only the name and type, because the steps live in the loaded
            // plug-in.
            task.content = Value{{"name", name}, {"task_type", scene::SceneTask::CODE}};
            task.module = plugin;
            found = std::move(task);
        }
    }
    return found;
}

}  // namespace vxdiag
