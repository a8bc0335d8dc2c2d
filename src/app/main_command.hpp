#pragma once
// The root of the command tree ("vxdiag").
#include "app/major_command.hpp"

namespace vxdiag {

class MainCommand : public MajorCommand {
public:
    // Builds every group and leaf, so every leaf draws its trace ID here.
    explicit MainCommand(IOPtr stdio);
    // The root records the program name as invoked as its command line.
    MainCommand& init_root(const std::string& program, const std::vector<std::string>& args);
};

}  // namespace vxdiag
