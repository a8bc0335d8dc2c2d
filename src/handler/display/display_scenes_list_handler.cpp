/*
 * Provides the display scene catalogue: the shared SceneCatalogue listing, with display headings,
 * over a tasks directory and no built-in scenes.
 */
#include "handler/display/display_scenes_list_handler.hpp"

namespace vxdiag {

DisplayScenesListHandler::DisplayScenesListHandler(std::shared_ptr<HandlerContext> context,
                                                   const std::string& tasks_dir)
    : SceneCatalogue(std::move(context), tasks_dir,
                     Texts{"list display scene", "Other Problem Display Scenes", "Vxproxy Problem Display Scenes",
                           "Vxserver Problem Display Scenes"},
                     {}) {}

}  // namespace vxdiag
