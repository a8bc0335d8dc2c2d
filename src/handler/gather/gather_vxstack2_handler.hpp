#pragma once
// `gather stack`: per server node, the thread stacks of every `vxserver`
// process, one file per process, dumped by our `vxstack` script. The script
// is uploaded into the node turn's fresh private work directory and checked
// (owner, mode, digest) before it runs; nothing found at a shared path is run.
#include <string>

#include "handler/gather/node_gather_base.hpp"

namespace vxdiag {

class GatherVxstack2Handler : public NodeGatherBase {
public:
    static constexpr int DUMP_TIMEOUT_SECONDS = 10;
    static constexpr int READY_TRIES = 10;
    static constexpr int READY_WAIT_SECONDS = 5;

    explicit GatherVxstack2Handler(const HandlerContext& context, std::string gather_pack_dir = "./",
                                   bool is_scene = false);
    VxdiagResult handle() override;

    // dependencies/bin/vxstack beside the executable.
    static std::string local_vxstack_path();

private:
    void gather_node(const Value& node, NodeOutcome& out);
    // Uploads the tool (its check runs with the dumps); `digest` receives its
    // SHA-256. The node's error text on failure.
    bool install_vxstack(SshClient& client, const NodeWorkDir& work, bool has_debugger, std::string& digest,
                         NodeOutcome& out);
    // A process of another user than the login user, dumped through the switch to its owner.
    void dump_process(SshClient& client, const NodeWorkDir& work, const std::string& pid, const std::string& owner);
    bool wait_for_dump(SshClient& client, const std::string& dir, const std::string& file, int tries);
};

}  // namespace vxdiag
