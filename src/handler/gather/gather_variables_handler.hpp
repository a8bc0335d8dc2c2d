#pragma once
// `gather variable`: every tenant's system variables as one CSV snapshot,
// "<cluster>_variables_<time>.csv" in "gather_variables" under the store
// directory, the baseline of `analyze variable diff`.
#include <memory>
#include <string>
#include <vector>

#include "handler/gather/config_snapshot.hpp"

namespace vxdiag {

class GatherVariablesHandler : public ConfigSnapshot {
public:
    static const std::vector<std::string> HEADER;
    static const char* const VARIABLES_SQL;

    explicit GatherVariablesHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir = "./");

    void get_variables_info();

protected:
    void gather() override { get_variables_info(); }
};

}  // namespace vxdiag
