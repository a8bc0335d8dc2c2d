#pragma once
// The environment a test process runs in, whoever starts it: the caller's
// environment is cut down, before any test, to USER, TMPDIR, the services'
// settings and the test framework's own, with LANG=C.UTF-8, TZ=UTC, the
// system's PATH, a HOME of the process's own (empty, removed at its exit) and
// no git configuration but the repository's. A caller's HOME and dotfiles
// (a ~/.gitconfig that signs commits), an extra directory on PATH, its
// VXDIAG_HOME, TZ, NO_COLOR, TERM or locale reach no test and no program a
// test starts; a test sets what it needs on top. Nor do the signals a caller
// ignores or blocks: a test program started as a background job (SIGINT and
// SIGQUIT ignored), under nohup (SIGHUP) or with a blocked mask would pass
// them on to the programs it signals, which keep an ignored Ctrl-C ignored.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vxtest {

// The system's directories of programs: where the packages the tests use
// (scripts/install-deps) put them. A caller's own directories, which could
// shadow a tool with another, do not count.
inline constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// PATH as the process has it; never unset after hermetic_environment().
inline std::string system_path() {
    const char* p = std::getenv("PATH");
    return p && *p ? p : kSystemPath;
}

// A new empty directory for HOME, removed when the process that made it
// exits (not by a forked child that exits).
inline std::string private_home() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vxtest-home.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return "/nonexistent";
    static std::string made;
    static pid_t owner;
    made = buf.data();
    owner = ::getpid();
    std::atexit([] {
        if (::getpid() != owner) return;
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return made;
}

inline bool kept_from_caller(std::string_view name) {
    static constexpr std::string_view kNames[] = {"USER", "LOGNAME", "TMPDIR", "LD_LIBRARY_PATH"};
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
    ::setenv("PATH", kSystemPath, 1);
    static const std::string home = private_home();
    ::setenv("HOME", home.c_str(), 1);
    // git reads neither the caller's nor the system's configuration.
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
        ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace vxtest
