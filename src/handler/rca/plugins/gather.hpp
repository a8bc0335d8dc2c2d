#pragma once
// Gather_log: the log gathering a root-cause scene calls. The scene sets a
// few parameters (target, window, scope, keywords, a node filter), calls
// execute and gets the paths of the gathered files, downloaded and unpacked
// under the run directory. It drives the component log gatherer.
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag::rca {

class Gather_log {
public:
    // Targets and where their node records come from: "vxserver" the
    // cluster view's servers, "vxproxy" and "wqm" the context variables
    // "vxproxy_nodes" and "wqm_nodes".
    static const std::vector<std::string>& targets();

    // `run_dir`: the root every store directory must lie in (the run
    // directory); empty takes the context's "store_dir" as it is now.
    explicit Gather_log(std::shared_ptr<HandlerContext> context, std::string run_dir = "");

    std::shared_ptr<HandlerContext> context;
    IOPtr stdio;
    std::string root;                    // every store directory lies below it
    std::string work_path;               // the store directory of the next execute
    std::vector<std::string> greps_key;  // keywords in the order added
    // gather_from, gather_to, gather_since, gather_wqm_component_id (null:
    // absent), gather_scope, gather_target, filter_nodes_list, store_dir.
    Value conf_map = Value::object();

    // Defaults back (store_dir the current work_path), keywords emptied.
    void init_parameters();
    void reset() { init_parameters(); }
    // Fails with "The keyword {0} cannot be empty!" for absent, empty or non-text keys.
    void grep(const Value& key);
    // "gather_" + name, when that is a key of conf_map other than the node
    // filter and the store directory: stores the value and gives true.
    bool set_parameters(const std::string& name, const Value& value);
    // Gathers into `save_path` (work_path when empty; it must lie below
    // `root`) and gives the local paths of what was unpacked. Failures:
    // "rca plugins Gather_log execute error: {0}".
    std::vector<std::string> execute(const std::string& save_path = "");

    // The target's node records (without host clients).
    Value target_nodes(const std::string& target) const;
};

}  // namespace vxdiag::rca
