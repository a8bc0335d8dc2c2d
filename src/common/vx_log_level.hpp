#pragma once
// Severity numbers of the database's own log lines, for filtering them.
#include <string_view>

namespace vxdiag {

struct VXLogLevel {
    static constexpr int CRITICAL = 50;
    static constexpr int FATAL = 50;
    static constexpr int ERROR = 40;
    static constexpr int EDIAG = 35;
    static constexpr int WARN = 30;
    static constexpr int WDIAG = 25;
    static constexpr int INFO = 20;
    static constexpr int TRACE = 15;
    static constexpr int DEBUG = 10;
    static constexpr int NOTSET = 0;

    // The number of an exactly matching upper-case level name ("WARN" -> 30);
    // 0 for any other text. Case-sensitive, blanks not trimmed.
    static int get_log_level(std::string_view name);
};

}  // namespace vxdiag
