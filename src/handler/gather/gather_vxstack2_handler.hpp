#pragma once
// `gather stack`: per server node, the thread stacks of every `vxserver`
// process, one file per process, dumped by our static `vxstack` utility for
// the node's processor (dependencies/bin/vxstack_<arch>), or, when no utility
// matches, by our `vxstack` script around gdb or eu-stack on the node. The
// tool is uploaded into the node turn's fresh private work directory and
// checked (owner, mode, digest) before it runs; nothing found at a shared path
// is run. The node's row names the tool that was used.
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

    // The local copies are looked up under the executable's directory, or
    // under `dir` (tests).
    void set_tools_base(std::string dir) { tools_base_ = std::move(dir); }
    // <base>/dependencies/bin/vxstack (the script).
    std::string local_vxstack_path() const;
    // <base>/dependencies/bin/vxstack_<arch> for "x86_64" and "aarch64";
    // empty for other processor kinds.
    std::string local_utility_path(const std::string& arch) const;

private:
    void gather_node(const Value& node, NodeOutcome& out);
    // Uploads the utility for `arch`, else the script (which needs a
    // debugger on the node); its check runs with the dumps. `digest`
    // receives its SHA-256, `out.note` its name. The node's error text on
    // failure.
    bool install_vxstack(SshClient& client, const NodeWorkDir& work, const std::string& arch, bool has_debugger,
                         std::string& digest, NodeOutcome& out);
    // A process of another user than the login user, dumped through the switch to its owner.
    // False when no dump came.
    bool dump_process(SshClient& client, const NodeWorkDir& work, const std::string& pid, const std::string& owner);
    bool wait_for_dump(SshClient& client, const std::string& dir, const std::string& file, int tries);

    std::string tools_base_;
};

}  // namespace vxdiag
