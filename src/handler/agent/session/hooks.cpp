#include "handler/agent/session/hooks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/tool/secret_mask.hpp"
#include "common/child_process.hpp"
#include "common/signals.hpp"
#include "common/tool/file_util.hpp"
#include "common/value.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

AgentLogger& logger() { return agent_logger("agent.hooks"); }

// Everything the hooks keep for the process. The background dispatches are
// waited for when it is destroyed at exit; the logger and the child
// environment it uses are touched first so that they outlive it.
struct HookState {
    std::mutex mutex;
    std::optional<std::string> path_override;
    std::optional<Value> hooks;
    std::mutex tasks_mutex;
    std::list<std::future<void>> tasks;  // declared last: waited for first

    HookState() {
        logger();
        (void)hidden_from_children("");
    }
    ~HookState() { wait_all(); }

    void wait_all() {
        for (;;) {
            std::list<std::future<void>> pending;
            {
                std::lock_guard lock(tasks_mutex);
                pending.swap(tasks);
            }
            if (pending.empty()) return;
            for (auto& f : pending) f.wait();
        }
    }
};

HookState& state() {
    static HookState s;
    return s;
}

// The type names the warnings use for a JSON value.
std::string type_name(const Value& v) {
    switch (v.type()) {
        case Value::value_t::object: return "dict";
        case Value::value_t::array: return "list";
        case Value::value_t::string: return "str";
        case Value::value_t::boolean: return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "int";
        case Value::value_t::number_float: return "float";
        case Value::value_t::null: return "NoneType";
        default: return "unknown";
    }
}

Value read_hooks_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return Value::array();
    Value doc;
    try {
        doc = Value::parse(FileUtil::read_file(path, 10 * 1024 * 1024));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Failed to load hooks config from {}: {}", path, e.what()));
        return Value::array();
    }
    if (!doc.is_object()) {
        logger().warning(fmt::format("Hooks config at {} must be a JSON object, got {}", path, type_name(doc)));
        return Value::array();
    }
    auto it = doc.find("hooks");
    if (it == doc.end()) return Value::array();
    if (!it->is_array()) {
        logger().warning(fmt::format("Hooks config 'hooks' key at {} must be a list, got {}", path, type_name(*it)));
        return Value::array();
    }
    return *it;
}

bool matches(const Value& entry, const std::string& event) {
    if (!entry.is_object()) return false;
    auto cmd = entry.find("command");
    if (cmd == entry.end() || !cmd->is_array() || cmd->empty()) return false;
    auto events = entry.find("events");
    if (events == entry.end() || events->is_null()) return true;
    if (!events->is_array()) return false;  // a malformed filter runs nothing
    if (events->empty()) return true;
    for (const auto& e : *events)
        if (e.is_string() && e.get<std::string>() == event) return true;
    return false;
}

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Writes the payload without ever blocking past the deadline; a hook that
// closes its input early (EPIPE) just gets less. SIGPIPE is held back in this
// thread and the pending one taken away, so the program never dies of it.
void feed_input(int fd, const std::string& data, Clock::time_point deadline) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool broken = false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            int left = ms_left(deadline);
            if (left == 0) break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, left);
            continue;
        }
        broken = n < 0 && errno == EPIPE;
        break;
    }
    if (broken) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// As the trace log shows it: with its secrets masked.
std::string command_text(const Value& command) { return json_dumps(mask_secrets(command)); }

// Set once the program is being stopped (end_hooks_at_stop).
std::atomic<bool> g_stop_requested{false};

// A stop of the program: a signal (the flag stays up until the run has
// answered it, and the signal stays known after that) or the chat's own end
// by a signal.
bool stopping() { return g_stop_requested.load() || interrupt_pending() || interrupt_signal() != 0; }

// How long a hook may go on once the program stops.
constexpr auto kStopGrace = std::chrono::seconds(1);

// Waits for the child until the deadline; true when it was reaped. Once the
// program stops, the hook is ended like any child: SIGTERM to its group and
// a second's grace (a hook started after the stop gets that second alone),
// so a hanging hook never holds an exit for its whole limit.
bool wait_child(pid_t pid, Clock::time_point deadline, const std::string& event, const Value& command) {
    Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    const bool started_stopping = stopping();
    if (started_stopping) deadline = std::min(deadline, Clock::now() + kStopGrace);
    bool terminated = false;
    std::optional<Clock::time_point> announce_at;
    for (;;) {
        // Left unreaped, so that what it started can still be found by its id.
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR)) return true;
        const auto now = Clock::now();
        if (!terminated && !started_stopping && stopping()) {
            terminated = true;
            ::kill(-pid, SIGTERM);
            deadline = std::min(deadline, now + kStopGrace);
            announce_at = now + std::chrono::milliseconds(200);
        }
        if (announce_at && now >= *announce_at) {
            announce_at.reset();
            logger().warning(fmt::format("Waiting up to {}s for hook command {} (event {}) to end after the stop",
                                         kStopGrace.count(), command_text(command), event));
        }
        int left = ms_left(deadline);
        if (left == 0) return false;
        // Short slices: a stop must be seen at once.
        int slice = std::min(left, 100);
        if (pidfd.fd >= 0) {
            pollfd p{pidfd.fd, POLLIN, 0};
            ::poll(&p, 1, slice);
        } else {
            // Kernels without pidfd: look again in short steps.
            ::poll(nullptr, 0, std::min(slice, 20));
        }
    }
}

void run_single_hook(const std::string& event, const Value& command, const std::string& payload) {
    try {
        std::vector<std::string> argv;
        for (const auto& word : command) {
            if (!word.is_string()) throw std::invalid_argument("command words must be texts");
            argv.push_back(word.get<std::string>());
        }
        const auto deadline = Clock::now() + std::chrono::seconds(HOOK_TIMEOUT_SECONDS);

        int in_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
        Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};

        ChildSpec spec;
        spec.argv = argv;
        spec.env = child_environment();
        spec.in = ChildStream::from(in_r.fd);
        // A session of its own: terminal signals aimed at the program do not
        // reach the hook, and its process group can be killed as a whole.
        spec.group = ChildGroup::session;
        pid_t pid = -1;
        try {
            pid = spawn_child(spec);
        } catch (const std::system_error& e) {
            const int rc = e.code().value();
            if (rc == ENOENT || rc == EACCES || rc == EPERM || rc == ENOTDIR || rc == ENOEXEC)
                logger().warning(fmt::format("Hook command failed for event {}: {} — {}", event, command_text(command),
                                             std::strerror(rc)));
            else
                logger().debug(
                    fmt::format("Hook dispatch failed for event {}: {}", event, std::strerror(rc)));
            return;
        }
        // A signal ends the hook's group with the program's other children.
        register_child_group(pid, false);
        in_r.reset();
        ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
        feed_input(in_w.fd, payload, stopping() ? std::min(deadline, Clock::now() + kStopGrace) : deadline);
        in_w.reset();
        const bool ended = wait_child(pid, deadline, event, command);
        // Everything it started, in any group or session (a job it put in
        // the background too).
        end_child_tree(pid);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        unregister_child_group(pid);
        if (!ended && !stopping())
            logger().warning(fmt::format("Hook command timed out (>{}s) for event {}: {}", HOOK_TIMEOUT_SECONDS,
                                         event, command_text(command)));
        else if (!ended)
            logger().warning(fmt::format("Hook command ended at the stop for event {}: {}", event,
                                         command_text(command)));
    } catch (const std::exception& e) {
        logger().debug(fmt::format("Hook dispatch failed for event {}: {}", event, e.what()));
    }
}

}  // namespace

std::string hooks_config_path() { return (std::filesystem::path(default_config_dir()) / "hooks.json").string(); }

const Value& load_hooks() {
    HookState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.hooks) s.hooks = read_hooks_file(s.path_override ? *s.path_override : hooks_config_path());
    return *s.hooks;
}

void reset_hooks_for_tests(const std::string& path) {
    HookState& s = state();
    s.wait_all();
    g_stop_requested.store(false);
    std::lock_guard lock(s.mutex);
    s.path_override = path;
    s.hooks.reset();
}

std::string serialize_hook_payload(const std::string& event, const Value& payload) {
    Value doc = Value::object();
    doc["event"] = event;
    if (payload.is_object())
        for (auto it = payload.begin(); it != payload.end(); ++it)
            if (it.key() != "event") doc[it.key()] = it.value();
    return json_dumps(doc, /*ensure_ascii=*/true);
}

void dispatch_hook_sync(const std::string& event, const std::string& payload, const Value& hooks) {
    std::vector<const Value*> chosen;
    if (hooks.is_array())
        for (const auto& entry : hooks)
            if (matches(entry, event)) chosen.push_back(&entry.at("command"));
    if (chosen.empty()) return;
    if (chosen.size() == 1) {
        run_single_hook(event, *chosen.front(), payload);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(chosen.size());
    for (const Value* command : chosen) {
        try {
            threads.emplace_back([&event, &payload, command] { run_single_hook(event, *command, payload); });
        } catch (const std::system_error&) {
            run_single_hook(event, *command, payload);  // no thread to be had: run it here
        }
    }
    for (auto& t : threads) t.join();
}

void dispatch_hook(const std::string& event, const Value& payload) {
    try {
        const Value& hooks = load_hooks();
        if (hooks.empty()) return;
        dispatch_hook_sync(event, serialize_hook_payload(event, payload), hooks);
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Unexpected error in dispatch_hook for event {}: {}", event, e.what()));
    }
}

void dispatch_hook_fire_and_forget(const std::string& event, const Value& payload) {
    try {
        if (load_hooks().empty()) return;
        HookState& s = state();
        std::lock_guard lock(s.tasks_mutex);
        // Drop the finished ones so the list stays short in a long session.
        s.tasks.remove_if([](std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        s.tasks.push_back(std::async(std::launch::async, [event, payload = Value(payload)] { dispatch_hook(event, payload); }));
    } catch (const std::exception& e) {
        logger().warning(fmt::format("Unexpected error in dispatch_hook for event {}: {}", event, e.what()));
    }
}

void wait_for_background_hooks() { state().wait_all(); }

void end_hooks_at_stop() { g_stop_requested.store(true); }

size_t background_hook_count() {
    HookState& s = state();
    std::lock_guard lock(s.tasks_mutex);
    size_t n = 0;
    for (auto& f : s.tasks)
        if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++n;
    return n;
}

}  // namespace vxdiag::agent
