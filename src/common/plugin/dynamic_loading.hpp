#pragma once
// Process-wide loading of plug-in module files, with reference counts: each
// file is read and checked once per process; every thread then runs it in
// its own PluginHost.
#include <string>
#include <utility>
#include <vector>

#include "common/io/io.hpp"
#include "common/plugin/plugin_host.hpp"

namespace vxdiag {

class DynamicLoading {
public:
    // Adds a plug-in directory (or one more use of it).
    static void add_lib_path(const std::string& dir);
    // `<name>.lua` from the first plug-in directory, in the order they were
    // first added, that holds one; null when none does or it fails to load.
    static PluginModulePtr import_module(const std::string& name, const IOPtr& io = nullptr);
    // The module file at `path`, loaded by that path; null when it fails to
    // load (the reason goes to the console when one is given).
    static PluginModulePtr import_module_file(const std::string& path, const IOPtr& io = nullptr);

    // Directories with their use counts, in the order first added.
    static std::vector<std::pair<std::string, int>> lib_paths();
    // How many times the module at `path` was handed out (0 when not loaded).
    static int ref_count(const std::string& path);
};

}  // namespace vxdiag
