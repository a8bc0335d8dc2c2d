#pragma once
// The live objects of one root-cause run that scenes reach from Lua: host
// clients of the node records, the database connector, the run's records
// and the log gathering. They cannot live in the context's variables (those
// hold plain data), so the run keeps them here and the `context` a scene
// receives hands them out with the variables. One run per process.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"

namespace vxdiag {
class SshClient;
class VXConnector;
}  // namespace vxdiag

namespace vxdiag::rca {

class Result;
class Gather_log;

struct RcaRunObjects {
    std::shared_ptr<HandlerContext> context;
    // By variable name ("vxserver_nodes", "vxproxy_nodes", "wqm_nodes"):
    // one client per node record, in the records' order.
    std::map<std::string, std::vector<std::shared_ptr<SshClient>>> clients;
    std::shared_ptr<VXConnector> connector;  // null when not set
    std::shared_ptr<Result> report;
    std::shared_ptr<Gather_log> gather_log;
    // The run directory, set by the handler once it exists: the one root of
    // every local path a scene names. Scenes can rewrite the context variable
    // "store_dir", never this.
    std::string run_dir;
};

// The run scenes see; null outside a run.
std::shared_ptr<RcaRunObjects> current_run();
void set_current_run(std::shared_ptr<RcaRunObjects> run);

// Biggest file vx.read_lines reads.
inline constexpr long long kReadLinesLimit = 256LL << 20;

}  // namespace vxdiag::rca
