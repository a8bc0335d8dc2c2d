/*
 * Maps a level name to its severity number by exact match over a fixed table, giving NOTSET (0)
 * when no name matches.
 */
#include "common/vx_log_level.hpp"

#include <utility>

namespace vxdiag {

int VXLogLevel::get_log_level(std::string_view name) {
    static constexpr std::pair<std::string_view, int> levels[] = {
        {"CRITICAL", CRITICAL}, {"FATAL", FATAL}, {"ERROR", ERROR}, {"EDIAG", EDIAG}, {"WARN", WARN},
        {"WDIAG", WDIAG},       {"INFO", INFO},   {"TRACE", TRACE}, {"DEBUG", DEBUG},
    };
    for (const auto& [n, v] : levels)
        if (n == name) return v;
    return NOTSET;
}

}  // namespace vxdiag
