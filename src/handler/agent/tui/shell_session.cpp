/*
 * Runs "!" commands as child processes and tracks one stop source per running command, so the
 * whole set can be stopped from another thread. run registers its source under mu_, forwards the
 * caller's stop token to it, and removes it on every exit, notifying changed_ so wait_all returns
 * once the list is empty. stop_all stops each command and falls back to kill_all when the grace
 * runs out.
 */
#include "handler/agent/tui/shell_session.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/ssh_client/shell_process.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("vxdiag.agent.shell"); }

}  // namespace

// Seconds become whole milliseconds, truncated: 2.5 gives 2500 and 0.0004 gives 0.
ShellSessions::ShellSessions(double stop_grace_seconds)
    : stop_grace_ms_(static_cast<int64_t>(stop_grace_seconds * 1000)) {}

ShellSessions::~ShellSessions() {
    try {
        kill_all();
    } catch (...) {
        // Nothing may leave a destructor; what could not be ended is logged there.
    }
}

void ShellSessions::set_stop_grace(double seconds) { stop_grace_ms_ = static_cast<int64_t>(seconds * 1000); }

double ShellSessions::stop_grace() const { return static_cast<double>(stop_grace_ms_.load()) / 1000.0; }

size_t ShellSessions::live_count() {
    std::lock_guard lock(mu_);
    return running_.size();
}

void ShellSessions::terminate_all() {
    std::lock_guard lock(mu_);
    for (const auto& stop : running_) stop->request_stop();
}

bool ShellSessions::wait_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [this] { return running_.empty(); });
}

// The grace is set to zero before the stop requests go out, so processes reading it through
// stop_grace_now see zero; it stays zero for later runs too.
void ShellSessions::kill_all(std::chrono::milliseconds limit) {
    stop_grace_ms_ = 0;
    terminate_all();
    if (!wait_all(limit)) log().warning("A \"!\" command did not end after SIGKILL");
}

void ShellSessions::stop_all(std::chrono::milliseconds grace) {
    terminate_all();
    if (!wait_all(grace)) kill_all();
}

ShellCommandResult ShellSessions::run(const ShellCommandOptions& o) {
    if (o.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    auto stop = std::make_shared<std::stop_source>();
    {
        std::lock_guard lock(mu_);
        running_.push_back(stop);
    }
    // The destructor runs whether run returns or run_process throws, so the stop source never
    // stays in running_ and waiters are always woken.
    struct Done {
        ShellSessions& self;
        const std::shared_ptr<std::stop_source>& stop;
        ~Done() {
            std::lock_guard lock(self.mu_);
            std::erase(self.running_, stop);
            self.changed_.notify_all();
        }
    } done{*this, stop};
    // The caller's stop (Esc, the worker cancelled) stops it as ours does.
    std::optional<std::stop_callback<std::function<void()>>> forward;
    if (o.stop.stop_possible()) forward.emplace(o.stop, std::function<void()>([stop] { stop->request_stop(); }));

    ProcessOptions po;
    // The environment every child of the agent gets: loaded keys kept out.
    po.env = child_environment();
    if (!o.cwd.empty()) po.cwd = o.cwd;
    po.timeout = o.timeout_seconds;
    po.stop = stop->get_token();
    // A callback rather than a copied number, so a kill_all during the run also zeroes this
    // process's grace.
    po.stop_grace_now = [this] { return stop_grace(); };
    po.kill_group_on_exit = true;
    po.new_session = true;
    po.on_out = o.on_out ? o.on_out : [](std::string_view) {};
    po.on_err = o.on_err ? o.on_err : [](std::string_view) {};
    ProcessResult p = run_process(o.argv, po);

    ShellCommandResult r;
    r.exit_status = p.exit_status;
    r.timed_out = p.timed_out;
    // An interrupted process is reported as cancelled as well.
    r.cancelled = p.cancelled || p.interrupted;
    return r;
}

}  // namespace vxdiag::agent
