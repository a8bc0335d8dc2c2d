#pragma once
// `gather parameter`: the cluster's configuration parameters of every server
// and tenant as one CSV snapshot, "<cluster>_parameters_<time>.csv" in
// "gather_parameters" under the store directory. The parameter analyses
// compare a later state against it, so its columns are fixed (13, the same
// header at every server version).
#include <memory>
#include <string>
#include <vector>

#include "handler/gather/config_snapshot.hpp"

namespace vxdiag {

class GatherParametersHandler : public ConfigSnapshot {
public:
    static const std::vector<std::string> HEADER;

    // Opens the sys-tenant connection; a connector that cannot be made fails
    // with VXDIAGFormatException "Failed to connect to database: ...".
    explicit GatherParametersHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir = "./");

    // The server version by SQL, "" after a warning.
    std::string get_version();
    // The snapshot statement for a server version (strict tests: above
    // 4.2.2.0 the view with defaults, above 4.0.0.0 the view without, else
    // the inner tables of older servers).
    static std::string parameters_sql(const std::string& version);

    void get_parameters_info();

protected:
    void gather() override { get_parameters_info(); }
};

}  // namespace vxdiag
