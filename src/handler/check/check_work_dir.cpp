#include "handler/check/check_work_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/plugin/plugin_host.hpp"
#include "common/plugin/vx_library.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/yaml_utils.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Entries of one directory in name order.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

void walk(const fs::path& dir, const std::string& folder, std::vector<CheckTaskFile>& out,
          std::set<std::string>& names, int depth) {
    // Deep enough for any layout; a link cycle ends here.
    if (depth > 32) return;
    for (const auto& e : sorted_entries(dir)) {
        std::error_code ec;
        std::string file = e.path().filename().string();
        if (e.is_directory(ec)) {
            walk(e.path(), file, out, names, depth + 1);
            continue;
        }
        if (!e.is_regular_file(ec) || e.path().extension() != ".lua" || file.rfind("__", 0) == 0) continue;
        std::string stem = e.path().stem().string();
        std::string name = folder + "." + stem;
        if (!names.insert(name).second) continue;
        out.push_back({name, e.path().string(), stem});
    }
}

// Names of the state's globals.
std::set<std::string> global_names(lua_State* L) {
    std::set<std::string> names;
    lua_pushglobaltable(L);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING) names.insert(lua_tostring(L, -2));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return names;
}

}  // namespace

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

std::string CheckWorkDir::work_path(const Value& inner_config) {
    const Value* v = find_path(inner_config, {"check", "work_path"});
    std::string path = v && v->is_string() && !v->get<std::string>().empty() ? v->get<std::string>()
                                                                              : DEFAULT_WORK_PATH;
    return FileUtil::expand_user(path);
}

std::string CheckWorkDir::package_file(const std::string& work_path, const std::string& target) {
    return (fs::path(work_path) / (target + PACKAGE_FILE_SUFFIX)).string();
}

std::string CheckWorkDir::tasks_dir(const std::string& work_path, const std::string& target) {
    return (fs::path(work_path) / "tasks" / target).string();
}

std::vector<CheckTaskFile> CheckWorkDir::list_tasks(const std::string& tasks_dir, const std::string& target) {
    std::vector<CheckTaskFile> out;
    std::set<std::string> names;
    walk(tasks_dir, target, out, names, 0);
    return out;
}

std::vector<std::string> CheckWorkDir::package_files(const std::string& work_path) {
    std::vector<std::string> out;
    for (const auto& e : sorted_entries(work_path)) {
        std::error_code ec;
        std::string file = e.path().filename().string();
        if (e.is_regular_file(ec) && ends_with(file, PACKAGE_FILE_SUFFIX)) out.push_back(e.path().string());
    }
    return out;
}

std::string CheckWorkDir::package_target(const std::string& package_file) {
    std::string file = fs::path(package_file).filename().string();
    return file.substr(0, file.find('_'));
}

Value CheckWorkDir::read_packages(const std::string& path) {
    Value data = YamlUtils::load_file(path);
    if (data.is_null()) return Value::object();
    if (!data.is_object())
        throw VXDIAGException(fmt::format("check package file {} must hold a map of packages", path));
    return data;
}

CheckTaskInfo CheckWorkDir::load_task_info(const CheckTaskFile& file, std::chrono::milliseconds time_limit,
                                           const IOPtr& io) {
    CheckTaskInfo out;
    out.file = file;
    auto module = PluginModule::read(file.path);
    PluginHost host(io, PluginHostOptions{time_limit});
    std::set<std::string> before = global_names(host.state());
    LuaPlugin* plugin = nullptr;
    try {
        plugin = &host.load(module);
    } catch (const PluginMissingTableError&) {
        out.missing_object = true;
        for (const auto& name : global_names(host.state()))
            if (!before.count(name) && name.rfind('_', 0) != 0) out.attrs.push_back(name);
        return out;
    }
    try {
        Value info = plugin->call("get_task_info");
        if (!info.is_object()) throw PluginError(fmt::format("{}.get_task_info() returned no map", file.object_name));
        out.info = std::move(info);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        out.info_error = e.what();
    }
    return out;
}

}  // namespace vxdiag
