/*
 * Reads one environment variable, its ZORVANE_CLI_ twin first; a name already carrying the prefix
 * is read as is.
 */
#include "handler/agent/session/env_vars.hpp"

#include <cstdlib>

namespace vxdiag::agent {

std::optional<std::string> resolve_env_var(std::string_view name) {
    std::string plain(name);
    if (plain.rfind(env_vars::PREFIX, 0) != 0) {
        std::string prefixed = std::string(env_vars::PREFIX) + plain;
        if (const char* v = std::getenv(prefixed.c_str())) {
            if (*v) return std::string(v);
            // An empty twin still ends the search, so the plain variable stays unread.
            return std::nullopt;
        }
    }
    const char* v = std::getenv(plain.c_str());
    if (v && *v) return std::string(v);
    return std::nullopt;
}

}  // namespace vxdiag::agent
