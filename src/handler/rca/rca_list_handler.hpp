#pragma once
// The root-cause scene list: finds the scene files of ~/.vxdiag/rca, loads
// each once per process into the scene host, asks each for its description.
// `rca list` prints the descriptions; `rca run` takes its scene from here.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/plugin/plugin_host.hpp"
#include "common/result.hpp"

namespace vxdiag::rca {

inline constexpr const char* RCA_WORK_PATH = "~/.vxdiag/rca";

// The scenes of one listing: descriptions by scene name ({name, command,
// info_en, info_cn}, in file order) and the scene objects by name.
struct RcaScenes {
    Value info = Value::object();
    std::vector<std::pair<std::string, LuaPlugin*>> scenes;
    LuaPlugin* find(const std::string& name) const;
};

class RcaScenesListHandler {
public:
    // `work_path` empty means RCA_WORK_PATH; a directory that does not exist
    // is replaced by it with a warning.
    explicit RcaScenesListHandler(std::shared_ptr<HandlerContext> context, const std::string& work_path = "");

    // Nothing when the directory holds no scene file (after printing so).
    // Fails when the directory cannot be read or a description cannot be had.
    std::optional<RcaScenes> get_all_scenes();
    // The same, failing with "no rca scene found in <dir>" for no scene file.
    RcaScenes get_all_scenes_or_fail();
    VxdiagResult handle();

    const std::string& work_path() const { return work_path_; }
    // Scene files of `dir`: regular `.lua` files directly in it whose stem
    // has at least five characters, in name order.
    static std::vector<std::string> scene_files(const std::string& dir);

private:
    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    std::string work_path_;
};

}  // namespace vxdiag::rca
