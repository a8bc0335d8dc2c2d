#pragma once
// The environment a test process runs in, whoever starts it: the caller's
// environment is cut down, before any test, to what finds programs and the
// test services (PATH, HOME, USER, TMPDIR, the services' settings, the test
// framework's own), with LANG=C.UTF-8 and TZ=UTC. A caller's VXDIAG_HOME,
// TZ, NO_COLOR, TERM or locale reaches no test and no program a test starts;
// a test sets what it needs on top.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vxtest {

// PATH as the process has it; never unset after hermetic_environment().
inline std::string system_path() {
    const char* p = std::getenv("PATH");
    return p && *p ? p : "/usr/local/bin:/usr/bin:/bin";
}

inline bool kept_from_caller(std::string_view name) {
    static constexpr std::string_view kNames[] = {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR", "LD_LIBRARY_PATH"};
    static constexpr std::string_view kPrefixes[] = {"VXDIAG_TEST_DB_", "VXDIAG_SSHD_", "VXDIAG_SERVICES_DIR",
                                                      "VXDIAG_MARIADB_DIR", "VXDIAG_UPDATE_GOLDEN", "VXDIAG_FUZZ_", "VXTEST_", "GTEST_",
                                                      "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    for (auto n : kNames)
        if (name == n) return true;
    for (auto p : kPrefixes)
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

inline void hermetic_environment() {
    std::vector<std::string> drop;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        std::string_view name = kv.substr(0, kv.find('='));
        if (!kept_from_caller(name)) drop.emplace_back(name);
    }
    for (const auto& name : drop) ::unsetenv(name.c_str());
    ::setenv("PATH", system_path().c_str(), 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

}  // namespace vxtest
