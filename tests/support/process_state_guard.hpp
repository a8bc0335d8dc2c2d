#pragma once
// Every test in this process starts from the same process-wide state: after
// each test the environment, the working directory, the umask, the signal
// dispositions and mask, the resource limits and the product's process-wide
// settings and caches are put back as they were before it. A test that
// leaves a signal disposition, the signal mask or a limit changed fails,
// naming what it changed: children started by later tests would inherit it.
// Both test programs register it (tests/unit/process_state_guard.cpp,
// tests/e2e/hermetic_start.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/io/io.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/model/openai_chat_model.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tools/web_tools.hpp"
#include "hermetic_env.hpp"

extern char** environ;

namespace vxtest::process_state {


inline constexpr int kLimits[] = {RLIMIT_FSIZE, RLIMIT_NOFILE, RLIMIT_CORE, RLIMIT_AS, RLIMIT_CPU, RLIMIT_STACK, RLIMIT_NPROC};

struct State {
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;
    mode_t mask = 0;
    std::vector<struct sigaction> actions;
    sigset_t blocked{};
    std::vector<rlimit> limits;
    int verbose = 0;
    std::string death_test_style;

    static State take() {
        State s;
        for (char** e = environ; e && *e; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (eq) s.env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
        }
        std::error_code ec;
        s.cwd = std::filesystem::current_path(ec);
        s.mask = ::umask(022);
        ::umask(s.mask);
        s.actions.resize(NSIG);
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, nullptr, &s.actions[sig]);
        ::sigprocmask(SIG_SETMASK, nullptr, &s.blocked);
        for (int r : kLimits) {
            rlimit l{};
            ::getrlimit(r, &l);
            s.limits.push_back(l);
        }
        s.verbose = vxdiag::IO::verbose_level();
        s.death_test_style = ::testing::FLAGS_gtest_death_test_style;
        return s;
    }
};

inline bool same_action(const struct sigaction& a, const struct sigaction& b) {
    // The flags a program sets (the C library adds its own).
    constexpr int kFlags = SA_NOCLDSTOP | SA_NOCLDWAIT | SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND;
    return a.sa_handler == b.sa_handler && (a.sa_flags & kFlags) == (b.sa_flags & kFlags);
}

// The product's caches of what it read from the environment, the home
// directory or the current directory: each test reads them afresh.
inline void forget_product_caches() {
    vxdiag::agent::reset_settings_for_tests();
    vxdiag::agent::reset_user_home_dir_for_tests();
    vxdiag::agent::clear_caches();
    vxdiag::agent::clear_git_branch_cache();
    vxdiag::agent::reset_tavily_client_for_tests();
    vxdiag::agent::forget_plain_http_warning();
}

class Guard : public ::testing::EmptyTestEventListener {
public:
    // `quiet`: signals whose disposition is put back without a failure (the
    // end-to-end program's SIGPIPE, which the database client library sets
    // at its first use and which the programs a test starts must not inherit).
    explicit Guard(std::vector<int> quiet = {}) : quiet_(std::move(quiet)) {}

private:
    std::vector<int> quiet_;
    void OnTestStart(const ::testing::TestInfo&) override {
        before_ = State::take();
        forget_product_caches();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        State after = State::take();
        std::string changed;
        // The environment and the working directory are put back quietly.
        for (const auto& [name, value] : after.env)
            if (!before_.env.count(name)) ::unsetenv(name.c_str());
        for (const auto& [name, value] : before_.env) {
            auto it = after.env.find(name);
            if (it == after.env.end() || it->second != value) ::setenv(name.c_str(), value.c_str(), 1);
        }
        if (after.cwd != before_.cwd) {
            std::error_code ec;
            std::filesystem::current_path(before_.cwd, ec);
        }
        ::umask(before_.mask);
        // The product's process-wide settings: the verbose level and the
        // agent's settings, taken from the environment of their time.
        vxdiag::IO::set_verbose_level(before_.verbose);
        ::testing::FLAGS_gtest_death_test_style = before_.death_test_style;
        forget_product_caches();
        // The classic signals only: the C library keeps the first real-time
        // ones for itself.
        for (int sig = 1; sig < 32; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP || same_action(after.actions[sig], before_.actions[sig])) continue;
            // The terminal toolkit's crash handlers (installed once, they only
            // put the terminal back on a crash) are put back quietly.
            if (sig == SIGILL || sig == SIGABRT || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV || sig == SIGTRAP ||
                sig == SIGSYS || std::find(quiet_.begin(), quiet_.end(), sig) != quiet_.end()) {
                ::sigaction(sig, &before_.actions[sig], nullptr);
                continue;
            }
            const char* name = ::sigabbrev_np(sig);
            changed += " the disposition of SIG" + (name ? std::string(name) : std::to_string(sig)) + ";";
            ::sigaction(sig, &before_.actions[sig], nullptr);
        }
        for (int sig = 1; sig < 32; ++sig)
            if (::sigismember(&after.blocked, sig) != ::sigismember(&before_.blocked, sig)) {
                changed += " the signal mask;";
                ::sigprocmask(SIG_SETMASK, &before_.blocked, nullptr);
                break;
            }
        for (size_t i = 0; i < std::size(kLimits); ++i) {
            const rlimit& a = after.limits[i];
            const rlimit& b = before_.limits[i];
            if (a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max) continue;
            changed += " resource limit " + std::to_string(kLimits[i]) + ";";
            if (::setrlimit(kLimits[i], &b) != 0) changed += " (and it cannot be raised back);";
        }
        if (!changed.empty())
            ADD_FAILURE() << "the test left process-wide state changed (put back now):" << changed
                          << " use a guard that restores it, or a forked child";
    }

    State before_;
};

}  // namespace vxtest::process_state
