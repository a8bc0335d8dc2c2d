#include "common/plugin/import_modules.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/plugin/dynamic_loading.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

std::map<std::string, PluginModulePtr> import_modules(const std::string& dir, const IOPtr& io) {
    IOPtr console = get_stdio(io);
    console->verbose(fmt::format("import_modules input: module_file_dir->{}", dir));
    std::map<std::string, PluginModulePtr> result;
    try {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::error_code ec;
            if (entry.is_regular_file(ec)) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            bool is_module = file.extension() == ".lua";
            // Reports name the module (the file name without its extension), as for plug-ins.
            std::string name = file.stem().string();
            PluginModulePtr module;
            if (is_module) {
                DynamicLoading::add_lib_path(dir);
                // By path, so the file of this directory wins over a module
                // of the same name in a directory added before.
                module = DynamicLoading::import_module_file(file.string(), console);
            }
            if (!module) {
                console->error(fmt::format("{} import_module failed", name));
                continue;
            }
            result[name] = module;
        }
    } catch (const fs::filesystem_error& e) {
        std::string text = fmt::format("import_modules failed: {}", e.what());
        console->error(text);
        throw ImportModulesException(text);
    }
    return result;
}

}  // namespace vxdiag
