/*
 * Finds the scene files in a work directory, loads each into the shared scene host once per
 * process, and builds a listing that pairs each file stem with its loaded scene object and a
 * description map. The constructor settles the directory, falling back to RCA_WORK_PATH when the
 * given one does not exist. get_all_scenes lists the files, loads each through a process-wide
 * cache keyed by full path, then calls each scene's get_scene_info. handle prints the descriptions
 * and wraps them in a result, turning any failure except an interruption into a server error.
 */
#include "handler/rca/rca_list_handler.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/util.hpp"
#include "handler/rca/rca_scene.hpp"

namespace vxdiag::rca {

namespace fs = std::filesystem;

namespace {

// Scene objects by file path: a file is loaded once per process.
std::map<std::string, LuaPlugin*>& loaded_scenes() {
    // Nothing here ever removes an entry, so a file already loaded is never read again in this
    // process; keys are full paths, so the same stem in another directory is loaded separately.
    static std::map<std::string, LuaPlugin*> m;
    return m;
}

// Counts UTF-8 code points rather than bytes: continuation bytes (10xxxxxx) are skipped, so "ab"
// followed by one two-byte character counts 3, not 4.
size_t char_count(const std::string& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A missing or null key throws; any other value, string or not, is turned to text by value_text.
std::string info_text(const Value& info, const std::string& key, const std::string& scene) {
    if (!info.contains(key) || info[key].is_null())
        throw VXDIAGException(fmt::format("rca scene {0}: get_scene_info() gave no {1}", scene, key));
    return value_text(info[key]);
}

}  // namespace

// Linear search in file order; nullptr when no scene has that name.
LuaPlugin* RcaScenes::find(const std::string& name) const {
    for (const auto& [n, p] : scenes)
        if (n == name) return p;
    return nullptr;
}

RcaScenesListHandler::RcaScenesListHandler(std::shared_ptr<HandlerContext> context, const std::string& work_path)
    : context_(std::move(context)), stdio_(get_stdio(context_ ? context_->stdio : nullptr)) {
    std::string given = work_path.empty() ? RCA_WORK_PATH : work_path;
    std::string expanded = FileUtil::expand_user(given);
    std::error_code ec;
    // The error_code overload makes a path that cannot be checked count as missing instead of
    // throwing; the warning shows the path as given, before expansion.
    if (fs::exists(expanded, ec)) {
        work_path_ = expanded;
    } else {
        stdio_->warn(fmt::format("input rca work_path not exists: {0}, use default path {1}", given, RCA_WORK_PATH));
        // The fallback directory is not checked here; if it cannot be read, scene_files throws
        // later.
        work_path_ = FileUtil::expand_user(RCA_WORK_PATH);
    }
}

std::vector<std::string> RcaScenesListHandler::scene_files(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Only a failure to open the directory throws; an entry whose type cannot be read is skipped
    // through e2 instead.
    if (ec) throw VXDIAGException(fmt::format("cannot read the rca scene directory {0}: {1}", dir, ec.message()));
    for (const auto& entry : it) {
        std::error_code e2;
        if (!entry.is_regular_file(e2)) continue;
        const fs::path& p = entry.path();
        // For example "abcd.lua" is skipped (four characters) while "check.lua" is kept.
        if (p.extension() != ".lua" || char_count(p.stem().string()) < 5) continue;
        out.push_back(p.string());
    }
    // Sorting fixes the file order, which is also the order of out.scenes and of the descriptions.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<RcaScenes> RcaScenesListHandler::get_all_scenes() {
    std::vector<std::string> files = scene_files(work_path_);
    // Returns before registering the library or touching the scene host, so an empty directory
    // loads nothing.
    if (files.empty()) {
        stdio_->error(fmt::format("no rca scene found! Please check RCA_WORK_PATH: {0}", work_path_));
        return std::nullopt;
    }
    register_scene_library();
    PluginHost& host = scene_host(stdio_);
    RcaScenes out;
    for (const auto& file : files) {
        std::string stem = fs::path(file).stem().string();
        LuaPlugin* scene = nullptr;
        auto& cache = loaded_scenes();
        if (auto it = cache.find(file); it != cache.end()) {
            scene = it->second;
        } else {
            // Read and checked once, run once in the scene host: a file that
            // fails or defines no table of its name is reported with its reason.
            try {
                scene = &host.load(PluginModule::read(file));
                cache[file] = scene;
            } catch (const InterruptedError&) {
                throw;
            } catch (const std::exception& e) {
                stdio_->error(fmt::format("import {0} failed: {1}", stem, e.what()));
            }
        }
        // A failed load leaves scene null: the file is reported a second time and skipped while
        // the others continue.
        if (!scene) {
            stdio_->error(fmt::format("{0} import_module failed", stem));
            continue;
        }
        out.scenes.emplace_back(stem, scene);
    }
    // Descriptions are asked only after all files are loaded; unlike a failed load, a bad
    // description throws and fails the whole listing.
    for (const auto& [name, scene] : out.scenes) {
        Value info = scene->call_method("get_scene_info");
        if (!info.is_object()) throw VXDIAGException(fmt::format("rca scene {0}: get_scene_info() gave no map", name));
        std::string example = info.contains("example") ? value_text(info["example"]) : "";
        Value item = Value::object();
        item["name"] = name;
        // Without an example the command defaults to the run command with the quoted --scene
        // option, e.g. vxdiag rca run --scene=check_disk.
        item["command"] = example.empty() ? "vxdiag rca run " + shell_quote("--scene=" + name) : example;
        item["info_en"] = info_text(info, "info_en", name);
        item["info_cn"] = info_text(info, "info_cn", name);
        out.info[name] = std::move(item);
    }
    return out;
}

RcaScenes RcaScenesListHandler::get_all_scenes_or_fail() {
    auto scenes = get_all_scenes();
    // Turns the empty case into an exception for callers that cannot go on without scenes.
    if (!scenes) throw VXDIAGException(fmt::format("no rca scene found in {0}", work_path_));
    return std::move(*scenes);
}

VxdiagResult RcaScenesListHandler::handle() {
    stdio_->verbose("list rca scenes");
    try {
        RcaScenes scenes = get_all_scenes_or_fail();
        Util::print_scene(scenes.info, stdio_);
        return VxdiagResult::success(scenes.info);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("RcaScenesListHandler Exception: {0}", e.what());
        stdio_->error(msg);
        return VxdiagResult::server_error(msg);
    }
}

}  // namespace vxdiag::rca
