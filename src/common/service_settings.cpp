/*
 * Reads the strings of inner_config.vxdiag.services into a ServiceSettings. A missing section, a
 * group that is not an object, or a missing or null key yields an empty string for that field.
 */
#include "common/service_settings.hpp"

#include "common/tool/file_util.hpp"

namespace vxdiag {

ServiceSettings ServiceSettings::from_inner_config(const Value& inner_config) {
    ServiceSettings s;
    const Value* group = nullptr;
    if (inner_config.is_object() && inner_config.contains("vxdiag") && inner_config["vxdiag"].is_object() &&
        inner_config["vxdiag"].contains("services") && inner_config["vxdiag"]["services"].is_object())
        group = &inner_config["vxdiag"]["services"];
    auto text = [&](const char* key) -> std::string {
        // group is null unless every level exists and is an object, so one check here covers all
        // of these cases.
        if (!group || !group->contains(key) || (*group)[key].is_null()) return "";
        return value_text((*group)[key]);
    };
    s.ca_file = text("ca_file");
    // "~" is expanded only in a non-empty CA path; an empty one stays empty.
    if (!s.ca_file.empty()) s.ca_file = FileUtil::expand_user(s.ca_file);
    s.update_server = text("update_server");
    s.release_server = text("release_server");
    s.release_referer = text("release_referer");
    s.telemetry_server = text("telemetry_server");
    s.telemetry_secret = text("telemetry_secret");
    s.knowledge_gateway = text("knowledge_gateway");
    s.tracing_endpoint = text("tracing_endpoint");
    s.docs_url = text("docs_url");
    s.changelog_url = text("changelog_url");
    s.feedback_url = text("feedback_url");
    return s;
}

}  // namespace vxdiag
