#include "common/plugin/dynamic_loading.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Loading a module runs its top-level code once to check it; that code
// should only define functions, so it gets a short limit.
constexpr std::chrono::seconds kLoadLimit{10};

struct Module {
    PluginModulePtr module;
    int count = 0;
};

std::mutex g_mu;
std::vector<std::pair<std::string, int>> g_lib_paths;  // in the order first added
std::map<std::string, Module> g_modules;              // by file path

}  // namespace

void DynamicLoading::add_lib_path(const std::string& dir) {
    std::string key = fs::absolute(dir).lexically_normal().string();
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = std::find_if(g_lib_paths.begin(), g_lib_paths.end(), [&](const auto& p) { return p.first == key; });
    if (it == g_lib_paths.end())
        g_lib_paths.emplace_back(key, 1);
    else
        ++it->second;
}

PluginModulePtr DynamicLoading::import_module(const std::string& name, const IOPtr& io) {
    std::string found;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto& [dir, count] : g_lib_paths) {
            if (count <= 0) continue;
            std::error_code ec;
            std::string candidate = (fs::path(dir) / (name + ".lua")).string();
            if (fs::is_regular_file(candidate, ec)) {
                found = candidate;
                break;
            }
        }
    }
    if (found.empty()) {
        if (io) io->verbose(fmt::format("import {} failed: no {}.lua in the plug-in directories", name, name));
        return nullptr;
    }
    return import_module_file(found, io);
}

PluginModulePtr DynamicLoading::import_module_file(const std::string& path, const IOPtr& io) {
    std::string key = fs::absolute(path).lexically_normal().string();
    std::string name = fs::path(key).stem().string();
    IOPtr console = get_stdio(io);
    bool cached;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        cached = g_modules.count(key) > 0;
    }
    if (!cached) {
        console->verbose(fmt::format("import {} from {}", name, key));
        PluginModulePtr module;
        try {
            module = PluginModule::read(key);
            // Run it once in a scratch state: a file that fails or defines
            // no table of its name is refused here, not in every worker.
            PluginHost probe(console, PluginHostOptions{std::chrono::duration_cast<std::chrono::milliseconds>(kLoadLimit)});
            probe.load(module);
        } catch (const std::exception& e) {
            console->exception(fmt::format("import {} failed: {}", name, e.what()));
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(g_mu);
        g_modules.emplace(key, Module{module, 0});  // a racing load of the same path keeps the first
    }
    std::lock_guard<std::mutex> lock(g_mu);
    Module& m = g_modules[key];
    ++m.count;
    console->verbose(fmt::format("add {} ref count to {}", name, m.count));
    return m.module;
}

std::vector<std::pair<std::string, int>> DynamicLoading::lib_paths() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_lib_paths;
}

int DynamicLoading::ref_count(const std::string& path) {
    std::string key = fs::absolute(path).lexically_normal().string();
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_modules.find(key);
    return it == g_modules.end() ? 0 : it->second.count;
}

}  // namespace vxdiag
