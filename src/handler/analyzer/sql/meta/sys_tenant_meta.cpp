/*
 * Runs the sys-tenant metadata queries. Each public method picks a SQL template key from the
 * shared sql_dict by server version and either logs it or binds its values, then hands the
 * statement to the connector. uses_vx_views is the single switch between the 4.x templates and the
 * older ones. template_text turns an absent key into VXDIAGException, so a missing template never
 * reaches the connector as an empty statement.
 */
#include "handler/analyzer/sql/meta/sys_tenant_meta.hpp"

#include "common/errors.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/meta/sql_meta.hpp"

namespace vxdiag::sql {

SysTenantMeta::SysTenantMeta(VXConnector& connector, IOPtr stdio, std::string version)
    : connector_(connector), stdio_(std::move(stdio)), version_(std::move(version)) {}

bool SysTenantMeta::uses_vx_views(const std::string& version) {
    return StringUtils::compare_versions_greater(version, "4.0.0.0");
}

// Throws instead of returning an empty string, so a missing dictionary entry is reported by its
// key name.
std::string SysTenantMeta::template_text(const char* key) const {
    auto text = sql_dict.get_value(key);
    if (!text) throw VXDIAGException(std::string("sql template ") + key + " is missing");
    return *text;
}

VXRows SysTenantMeta::get_vx_tenant_name_list() {
    std::string sql =
        template_text(uses_vx_views(version_) ? "get_tenant_name_list_for_v4" : "get_tenant_name_list");
    stdio_->verbose("get tenant name list sql: " + sql);
    return connector_.execute_sql(sql);
}

std::pair<std::vector<std::string>, VXRows> SysTenantMeta::get_plain_explain_raw(const std::string& tenant_id,
                                                                                   const std::string& svr_ip,
                                                                                   const std::string& svr_port,
                                                                                   const std::string& plan_id) {
    const char* key = uses_vx_views(version_) ? "get_plan_explains_for_vx4" : "get_plan_explains";
    // Placeholders are matched by name, not by position. bound.sql and bound.params must travel
    // together: the statement text only refers to the values that bind_text moved into params.
    GlobalSqlMeta::Bound bound = GlobalSqlMeta::bind_text(template_text(key), {{std::string(GlobalSqlMeta::TENANT_ID), tenant_id},
                                                                               {std::string(GlobalSqlMeta::SVR_IP), svr_ip},
                                                                               {std::string(GlobalSqlMeta::SVR_PORT), svr_port},
                                                                               {std::string(GlobalSqlMeta::PLAN_ID), plan_id}});
    return connector_.execute_sql_return_columns_and_data(bound.sql, bound.params);
}

}  // namespace vxdiag::sql
