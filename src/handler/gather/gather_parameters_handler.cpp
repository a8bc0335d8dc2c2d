/*
 * Writes a CSV snapshot of the cluster's parameters. `get_version` reads the server version by
 * SQL. `parameters_sql` picks the statement for that version; every variant yields the 13 columns
 * of `HEADER`. The cluster name, the header and the statement then go to `write_snapshot`. An
 * empty version stops the run with `failure_` set, and nothing is written.
 */
#include "handler/gather/gather_parameters_handler.hpp"

#include <fmt/format.h>

#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

const std::vector<std::string> GatherParametersHandler::HEADER = {
    "VERSION", "SVR_IP",     "SVR_PORT",    "ZONE",          "SCOPE",    "TENANT_ID", "NAME",
    "VALUE",   "SECTION",    "EDIT_LEVEL",  "RECORD_TIME",   "DEFAULT_VALUE", "ISDEFAULT"};

namespace {
// Index into `HEADER`: VERSION is 0, so TENANT_ID is 5.
constexpr size_t kTenantColumn = 5;  // TENANT_ID: "None" for a cluster-level row
}

GatherParametersHandler::GatherParametersHandler(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir)
    : ConfigSnapshot(std::move(context), std::move(gather_pack_dir), "parameters", "gather_pack_dir",
                     "args --store_dir [{0}] incorrect: No such directory, Now create it",
                     "parameter info gather failed, error message: {0}") {}

std::string GatherParametersHandler::get_version() {
    std::string version;
    try {
        version = command::get_vxserver_version_by_sql(*context_, context_->cluster_config);
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        stdio->warn(fmt::format("failed to get vxserver version:{0}", e.what()));
        return "";
    }
    stdio->verbose(fmt::format("get vxserver version: {0}", version));
    return version;
}

std::string GatherParametersHandler::parameters_sql(const std::string& version) {
    if (StringUtils::compare_versions_greater(version, "4.2.2.0"))
        return "select substr(version(),8), svr_ip, svr_port, zone, scope, TENANT_ID, name, value, section, "
               "EDIT_LEVEL, now(), DEFAULT_VALUE, ISDEFAULT from GV$VX_PARAMETERS order by 5, 2, 3, 4, 7";
    if (StringUtils::compare_versions_greater(version, "4.0.0.0"))
        return "select substr(version(),8), svr_ip, svr_port, zone, scope, TENANT_ID, name, value, section, "
               "EDIT_LEVEL, now(), '', '' from GV$VX_PARAMETERS order by 5, 2, 3, 4, 7";
    // Older servers: tenant rows are joined by `union` to the cluster-scope rows, whose tenant is
    // written as 'None'.
    return "select version(), svr_ip, svr_port, zone, scope, TENANT_ID, name, value, section, EDIT_LEVEL, now(), "
           "'', '' from vexora.__all_virtual_tenant_parameter_info "
           "union select version(), svr_ip, svr_port, zone, scope, 'None', name, value, section, EDIT_LEVEL, "
           "now(), '', '' from vexora.__all_virtual_sys_parameter_stat where scope = 'CLUSTER'";
}

void GatherParametersHandler::get_parameters_info() {
    std::string version = get_version();
    std::string cluster = get_cluster_name();
    if (version.empty()) {
        failure_ = "Failed to retrieve the database version. Please check if the database connection is normal.";
        stdio->warn(failure_);
        return;
    }
    write_snapshot(cluster, HEADER, parameters_sql(version),
                   [](size_t column) { return column == kTenantColumn ? std::string_view("None") : std::string_view(); });
    print_finished("parameters");
}

}  // namespace vxdiag
