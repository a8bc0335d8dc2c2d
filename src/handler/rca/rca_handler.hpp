#pragma once
// `rca run`: prepares everything a root-cause scene may need (host clients
// of every node record, the database connector, versions, the `--env`
// values, the run directory, the log gathering), runs the chosen scene's
// init, execute and export_result, and turns the outcome into the result.
#include <memory>
#include <string>

#include "common/context.hpp"
#include "handler/rca/rca_list_handler.hpp"
#include "handler/rca/rca_run_objects.hpp"

namespace vxdiag {
class RunLeftovers;
}

namespace vxdiag::rca {

class RCAHandler {
public:
    static constexpr const char* DEFAULT_STORE_DIR = "./vxdiag_rca/";

    // Does all preparation; an unreachable node or a scene directory that
    // cannot be listed fails here.
    explicit RCAHandler(std::shared_ptr<HandlerContext> context);
    ~RCAHandler();

    // A VxdiagResult, or null when the scene's init gave false.
    CommandOutcome handle();
    const std::string& get_result_path() const { return store_dir_; }

private:
    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    Value options_;
    RcaScenes all_scenes_;
    LuaPlugin* rca_scene_ = nullptr;
    std::string store_dir_;
    std::shared_ptr<RcaRunObjects> run_;
    // What the scene's host commands leave running: they return when their
    // shell exits, and what they started runs on until the run ends.
    std::shared_ptr<RunLeftovers> leftovers_;
};

}  // namespace vxdiag::rca
