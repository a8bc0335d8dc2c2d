#pragma once
// Metadata lookups of the SQL audit analysis on the sys tenant: the tenant
// names and the cached plan of one plan on one server. The version chooses
// between the 4.x views (above "4.0.0.0") and the older ones.
#include <string>
#include <utility>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"
#include "common/vx_connector.hpp"

namespace vxdiag::sql {

class SysTenantMeta {
public:
    SysTenantMeta(VXConnector& connector, IOPtr stdio, std::string version = "4.0.0.0");

    // One row per tenant, one column: the tenant name, in the database's order.
    VXRows get_vx_tenant_name_list();

    // Column labels and rows of the cached plan lines. The address is bound as
    // a parameter; tenant id, port and plan id must be whole numbers
    // (VXDIAGInvalidArgs otherwise).
    std::pair<std::vector<std::string>, VXRows> get_plain_explain_raw(const std::string& tenant_id,
                                                                       const std::string& svr_ip,
                                                                       const std::string& svr_port,
                                                                       const std::string& plan_id);

    // True when the version takes the 4.x views (strictly above "4.0.0.0").
    static bool uses_vx_views(const std::string& version);

private:
    std::string template_text(const char* key) const;

    VXConnector& connector_;
    IOPtr stdio_;
    std::string version_;
};

}  // namespace vxdiag::sql
