#pragma once
// `display scene list`: the display scenes of ~/.vxdiag/display/tasks/, the
// gather catalogue's listing over that directory (no built-in scenes).
#include <memory>
#include <string>

#include "handler/gather/scenes/scene_catalogue.hpp"

namespace vxdiag {

class DisplayScenesListHandler : public SceneCatalogue {
public:
    static constexpr const char* TASKS_DIR = "~/.vxdiag/display/tasks/";

    explicit DisplayScenesListHandler(std::shared_ptr<HandlerContext> context,
                                      const std::string& tasks_dir = TASKS_DIR);
};

}  // namespace vxdiag
