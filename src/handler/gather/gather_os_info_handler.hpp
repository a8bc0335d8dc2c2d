#pragma once
// `gather sysstat`: per server node, the kernel ring buffer and the `tsar`
// history of CPU, memory, swap and load, disk I/O, network and TCP/UDP,
// packed on the host and downloaded into the gather pack directory.
#include <string>

#include "handler/gather/node_gather_base.hpp"

namespace vxdiag {

class GatherOsInfoHandler : public NodeGatherBase {
public:
    explicit GatherOsInfoHandler(const HandlerContext& context, std::string gather_pack_dir = "./",
                                 bool is_scene = false);
    VxdiagResult handle() override;

private:
    void gather_node(const Value& node, NodeOutcome& out);
};

}  // namespace vxdiag
