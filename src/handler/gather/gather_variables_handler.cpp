/*
 * Gathers every tenant's system variables into one snapshot. The constructor passes the base
 * snapshot class the kind name, the store-dir option name and two message templates.
 * get_variables_info runs the query through write_snapshot under the cluster's name, then reports
 * that it has finished.
 */
#include "handler/gather/gather_variables_handler.hpp"

#include <fmt/format.h>

#include "common/errors.hpp"

namespace vxdiag {

const std::vector<std::string> GatherVariablesHandler::HEADER = {
    "VERSION", "TENANT_ID", "ZONE", "NAME", "GMT_MODIFIED", "VALUE", "FLAGS", "MIN_VALUE", "MAX_VALUE", "RECORD_TIME"};

// Columns 2, 4 and 5 are tenant_id, name and gmt_modified, so rows group by tenant, then by
// variable name, then by modification time.
const char* const GatherVariablesHandler::VARIABLES_SQL =
    "select version(), tenant_id, zone, name, gmt_modified, value, flags, min_val, max_val, now() "
    "from vexora.__all_virtual_sys_variable order by 2, 4, 5";

GatherVariablesHandler::GatherVariablesHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir)
    : ConfigSnapshot(std::move(context), std::move(gather_pack_dir), "variables", "store_dir",
                     "warn: args --store_dir [{0}] incorrect: No such directory, Now create it",
                     "variable info gather failed, error message: {0}") {}

void GatherVariablesHandler::get_variables_info() {
    std::string cluster = get_cluster_name();
    write_snapshot(cluster, HEADER, VARIABLES_SQL, [](size_t) { return std::string_view(); });
    print_finished("variables");
}

}  // namespace vxdiag
