/*
 * Asks the release service whether a newer vxdiag is recommended and prints one hint line for each
 * such product. check_new_vxdiag_version reads the service settings and checks that the service
 * can be reached. It then POSTs a fixed JSON body, parses the answer and passes it to
 * ReleaseCheck::hints. Any failure except an interruption is reduced to a verbose message, so the
 * check never ends a run.
 */
#include "common/release_check.hpp"

#include <fmt/format.h>

#include "common/command/base_command.hpp"
#include "common/errors.hpp"
#include "common/service_settings.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/net_utils.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

namespace {

// Returns v[key], or throws a message that names the missing member by the dotted path given in
// `where`.
const Value& member(const Value& v, const char* key, const char* where) {
    if (!v.is_object() || !v.contains(key))
        throw VXDIAGException(fmt::format("the release service's answer has no {}", where));
    return v[key];
}

}  // namespace

std::vector<std::string> ReleaseCheck::hints(const Value& answer, const std::string& current) {
    const Value& categories = member(member(answer, "data", "data"), "productCategoryList",
                                     "data.productCategoryList");
    if (!categories.is_array() || categories.size() < 4)
        throw VXDIAGException("the release service's answer lists fewer than four product categories");
    // Index 3 is the fourth category; the length check above is what makes this index valid.
    const Value& products = member(categories[3], "productList", "productList in the fourth category");
    if (!products.is_array()) throw VXDIAGException("the release service's productList is not a list");
    std::vector<std::string> out;
    // A product that lacks a description, a recommendVersionVO or a version is skipped without
    // error.
    for (const Value& p : products) {
        if (!p.is_object() || !p.contains("description") || !p["description"].is_string()) continue;
        if (p["description"].get<std::string>().find("vxdiag") == std::string::npos) continue;
        if (!p.contains("recommendVersionVO") || !p["recommendVersionVO"].is_object()) continue;
        const Value& vo = p["recommendVersionVO"];
        if (!vo.contains("version") || vo["version"].is_null()) continue;
        std::string version = value_text(vo["version"]);
        // A hint is added only when compare_versions_greater reports the recommended version as
        // greater than current. Each matching product adds its own line.
        if (StringUtils::compare_versions_greater(version, current))
            out.push_back(fmt::format(
                "\nvxdiag latest version is {}, current version is {}, please update vxdiag to the latest version",
                version, current));
    }
    return out;
}

void check_new_vxdiag_version(const IOPtr& stdio_in, const Value& inner_config) {
    IOPtr stdio = get_stdio(stdio_in);
    try {
        ServiceSettings settings = ServiceSettings::from_inner_config(inner_config);
        auto base = HttpClient::https_base(settings.release_server);
        if (!base) {
            stdio->verbose("release check skipped: no release service is set (vxdiag.services.release_server)");
            return;
        }
        std::string url = *base + ReleaseCheck::PATH;
        // When the service cannot be reached, the function returns with no output at all, not even
        // a verbose line.
        if (!NetUtils::network_connectivity(url, settings.ca_file)) return;

        HttpRequest req;
        req.method = "POST";
        req.url = url;
        // The short limits keep the check from holding up the end of a run for long.
        req.connect_timeout_ms = 1000;
        req.timeout_ms = 1000;
        req.ca_file = settings.ca_file;
        req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json; charset=utf-8"}};
        if (!settings.release_referer.empty()) req.headers.emplace_back("Referer", settings.release_referer);
        req.body = json_dumps(Value{{"type", "community"}});
        HttpResponse resp = HttpClient::perform(req);
        Value answer;
        try {
            answer = Value::parse(resp.body);
        } catch (const std::exception&) {
            // Any parse error is replaced by a message that includes the HTTP status, since a body
            // that is not JSON is often an error page.
            throw VXDIAGException(fmt::format("the release service's answer (HTTP {}) is not JSON", resp.status));
        }
        for (const auto& line : ReleaseCheck::hints(answer, VXDIAG_VERSION)) stdio->print(line);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->verbose(fmt::format("Error: {}", e.what()));
    }
}

}  // namespace vxdiag
