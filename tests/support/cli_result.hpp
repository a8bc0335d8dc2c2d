#pragma once
// The result document of a silent run (--inner_config vxdiag.logger.silent=true):
// the last line of standard output (verbose lines of the start may stand
// before it). Null when there is none, so a test's field checks fail plainly.
#include <nlohmann/json.hpp>

#include <string>

namespace vxtest {

inline nlohmann::json silent_result(std::string out) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    size_t nl = out.rfind('\n');
    try {
        return nlohmann::json::parse(nl == std::string::npos ? out : out.substr(nl + 1));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace vxtest
