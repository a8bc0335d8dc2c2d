/*
 * Starts, watches and stops the graph server child process. A launch makes or reuses a workspace
 * holding the configuration file and binds a loopback listening socket, falling back to any free
 * port. spawn then starts the child with its socket, log and pipes at fixed descriptor numbers and
 * a fresh access token in its environment. Readiness comes from a byte on the ready pipe, and an
 * HTTP check of /ok is the fallback. stop_child ends the child with SIGTERM and then SIGKILL, and
 * removes its log but keeps the workspace for a restart; stop also removes a workspace this object
 * owns. launch_server and connect_server split a session's start into spawning and waiting.
 */
#include "handler/agent/server/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/guardian.hpp"
#include "common/private_temp.hpp"
#include "common/signals.hpp"
#include "common/tool/http_client.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/graph/local_context.hpp"
#include "handler/agent/server/context_handoff.hpp"
#include "handler/agent/server/graph_server.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/env_vars.hpp"
#include "handler/agent/session/project_utils.hpp"
#include "handler/agent/session/sessions.hpp"

// The process environment, copied by spawn as the base of the child's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.server_manager"); }

// Descriptors handed to the child are first moved above the ones it gets.
constexpr int kHighFd = 10;

// From the kernel's generator: the crypto library need not be loaded (and
// waited for while the HTTP library loads it on another thread) to start the server.
std::string random_token() {
    // 32 random bytes become a 64-character lowercase hex token.
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop fills the rest; EINTR is retried,
    // and any other error or a zero return throws.
    while (got < sizeof bytes) {
        ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw ServerStartError("could not make the server's access token");
        got += static_cast<size_t>(r);
    }
    // Each byte gives two hex digits, high nibble first: the byte 0xA3 becomes "a3".
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    ::explicit_bzero(bytes, sizeof bytes);
    return out;
}

// Only "::1" is treated as IPv6, because normalized_host admits no other IPv6 spelling.
bool is_ipv6(const std::string& host) { return host == "::1"; }

std::string normalized_host(const std::string& host) {
    if (host == "localhost") return "127.0.0.1";
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127) return host;
    if (host == "::1") return host;
    throw ServerStartError("The graph server listens only on a loopback address (127.0.0.1 or ::1), not '" + host + "'");
}

// A socket bound to host:port and listening; -1 (errno set) when it cannot be.
int bind_listen(const std::string& host, int port) {
    const bool v6 = is_ipv6(host);
    // SOCK_CLOEXEC keeps the socket out of other children; spawn hands it to the server explicitly
    // through spec.fds.
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // SO_REUSEADDR lets a restart bind a port whose earlier connections are still in TIME_WAIT;
    // the setsockopt result is not checked.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The backlog is 128. errno is saved across close so the caller's strerror reports the bind or
    // listen failure.
    if (rc != 0 || ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Reads back the port actually bound, which is needed after binding port 0; returns 0 when
// getsockname fails.
int bound_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// F_DUPFD_CLOEXEC takes the lowest free descriptor at or above kHighFd. The original is closed
// whether or not that worked, and errno is read before close so the message reports the dup
// failure.
int move_high(int fd) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
    int err = errno;
    ::close(fd);
    if (high < 0) throw ServerStartError(std::string("could not prepare the server's descriptors: ") + std::strerror(err));
    return high;
}


// The end of the log: at most `limit` bytes, whole characters.
std::string log_tail(const std::string& path, size_t limit) {
    // An unreadable or missing log gives an empty tail.
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // For a 5000-byte log and a limit of 2000, reading starts at offset 3000; a log no longer than
    // the limit is read whole.
    std::streamoff from = size > static_cast<std::streamoff>(limit) ? size - static_cast<std::streamoff>(limit) : 0;
    in.seekg(from);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (from > 0) {
        // Skip the continuation bytes of a character cut at the start.
        size_t i = 0;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        text.erase(0, i);
    }
    return text;
}

// Seconds with no trailing zeros, through {:g}: 1500 ms gives "1.5" and 2000 ms gives "2".
std::string seconds_text(std::chrono::milliseconds d) { return fmt::format("{:g}", d.count() / 1000.0); }

// A warning from a path that must not throw.
void warn(const std::string& text) noexcept {
    try {
        log().warning(text);
    } catch (...) {
    }
}

// Sleeps in slices of at most 20 ms, so check_interrupt runs at least that often during the wait.
void sleep_watching_interrupt(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        check_interrupt();
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(20)));
    }
}

}  // namespace

// The directory is registered with the guardian before the file is written, so it is removed even
// if this process dies midway. A failed write removes it again and unregisters it before throwing.
std::string make_server_workspace(const std::optional<std::string>& env_file) {
    std::string tmpl = temp_dir() + "/zorvane_server_XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw ServerStartError("could not make the server workspace: " + std::string(std::strerror(errno)));
    // Removed by whoever outlives the run (stop(), the server, the guardian).
    guardian::add_path(tmpl, guardian::PathRemoval::tree);
    std::ofstream out(fs::path(tmpl) / SERVER_CONFIG_FILE, std::ios::binary | std::ios::trunc);
    out << json_dumps(server_config_document(env_file), false, 2) << "\n";
    out.close();
    if (!out) {
        std::error_code ec;
        fs::remove_all(tmpl, ec);
        guardian::forget_path(tmpl);
        throw ServerStartError("could not write the server configuration in " + tmpl);
    }
    return tmpl;
}

// normalized_host runs first, so a non-loopback host throws before anything else is set up. The
// end probe lets the shared address ask this object how the server ended.
ServerProcess::ServerProcess(ServerProcessOptions options) : options_(std::move(options)) {
    options_.host = normalized_host(options_.host);
    if (options_.program.empty()) options_.program = graph_server_program();
    address_->set_end_probe([this] { return end_description(); });
}

// The probe is cleared before stop(), so nothing calls end_description on an object being
// destroyed.
ServerProcess::~ServerProcess() {
    address_->set_end_probe({});
    stop();
}

namespace {

// Negative codes are signals: -9 reads "signal 9", and 1 reads "exit status 1".
std::string ended_text(int code) {
    if (code < 0) return "the agent server ended (signal " + std::to_string(-code) + ")";
    return "the agent server ended (exit status " + std::to_string(code) + ")";
}

}  // namespace

// Waits up to 2 s, in 20 ms steps, for the child to end, without reaping it. Returns nullopt when
// there is no child or it is still running at the deadline. pid_ is read once per round.
std::optional<std::string> ServerProcess::end_description() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const pid_t pid = pid_;
        if (pid <= 0) return std::nullopt;
        if (reaped_) return ended_text(exit_code_);
        siginfo_t info{};
        // WNOWAIT: the owner still reaps it and keeps its own account.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            if (info.si_code == CLD_EXITED) return ended_text(info.si_status);
            return ended_text(-info.si_status);
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ServerProcess::url() const { return address_->url(); }

// No child, or one already reaped, is not running; otherwise a single non-blocking reap decides.
bool ServerProcess::running() const {
    if (pid_ <= 0 || reaped_) return false;
    return !reap(false, std::chrono::milliseconds(0));
}

// True once the child has ended (reaped now or before).
bool ServerProcess::reap(bool block, std::chrono::milliseconds limit) const noexcept {
    // Polls waitpid with WNOHANG every 10 ms until `limit` when blocking, or once when not.
    if (pid_ <= 0 || reaped_) return true;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // exit_code_ holds the exit status, or the negated signal number: a child ended by
            // SIGKILL gives -9.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            unregister_child_group(pid_);
            return true;
        }
        // A waitpid error other than EINTR, such as ECHILD, also counts as ended; exit_code_ then
        // keeps its earlier value.
        if (r < 0 && errno != EINTR) {
            reaped_ = true;
            unregister_child_group(pid_);
            return true;
        }
        if (!block || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Makes the log file and pipes, builds the argv and environment, spawns the child, starts or hands
// over the local-context detection, and only then publishes the address and token.
std::shared_ptr<LocalContextPrefetch> ServerProcess::spawn(int listen_fd, int port) {
    // The child's descriptors, ours until it has its copies: closed on every
    // way out of here (a failed step throws).
    struct Held {
        // log, watch, ready and context are the child's ends. context_out is our write end of the
        // context pipe, so close_for_child leaves it open for the writer.
        int log = -1, watch = -1, ready = -1, context = -1, context_out = -1;
        void close_for_child() {
            for (int* fd : {&log, &watch, &ready, &context})
                if (*fd >= 0) ::close(std::exchange(*fd, -1));
        }
        ~Held() {
            close_for_child();
            if (context_out >= 0) ::close(context_out);
        }
    } held;
    auto make_pipe = [](int fds[2]) {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw ServerStartError("could not make the server's pipe: " + std::string(std::strerror(errno)));
    };
    // The log: private from the first byte, whatever the umask.
    std::string log_tmpl = temp_dir() + "/zorvane_server_log_XXXXXX.txt";
    // The suffix length 4 keeps ".txt" after the six random characters.
    int log_fd = ::mkstemps(log_tmpl.data(), 4);
    if (log_fd < 0) throw ServerStartError("could not make the server log file: " + std::string(std::strerror(errno)));
    ::fchmod(log_fd, 0600);
    log_path_ = log_tmpl;
    // Registered with the guardian so the log is removed even if this process dies first.
    guardian::add_path(log_path_, guardian::PathRemoval::file);
    held.log = move_high(log_fd);
    int pipe_fds[2];
    make_pipe(pipe_fds);
    // We keep the write end while the child gets the read end; stop_child closes ours.
    parent_pipe_ = pipe_fds[1];
    held.watch = move_high(pipe_fds[0]);
    // The child says on this pipe when it serves: no polling, no HTTP client
    // needed here to know it.
    make_pipe(pipe_fds);
    // wait_healthy reads the child's ready byte from this end.
    ready_pipe_ = pipe_fds[0];
    held.ready = move_high(pipe_fds[1]);
    // The detection here, handed over once (a restart detects anew).
    auto start_context = std::exchange(options_.start_local_context, nullptr);
    // If this pipe cannot be made, start_context is never called and the server runs its own
    // detection.
    if (start_context && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
        held.context_out = pipe_fds[1];
        held.context = move_high(pipe_fds[0]);
    }

    // A new token for every spawn, so a restarted server does not accept the old one.
    const std::string token = random_token();
    // The child's environment: ours, the staged configuration over it, and
    // the token of this start (an inherited one is never passed on).
    std::map<std::string, std::string> env;
    // Entries without '=' are skipped.
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Entries with nullopt in options_.env remove the variable; the others set it.
    apply_env_changes(options_.env, env);
    env[std::string(env_vars::SERVER_TOKEN)] = token;
    // The credentials kept from our children are kept from the server's
    // children too: the server needs them, the commands it runs do not.
    if (std::string hidden = hidden_names_for_server(); !hidden.empty())
        env[std::string(env_vars::SERVER_HIDDEN_ENV)] = hidden;
    else
        env.erase(std::string(env_vars::SERVER_HIDDEN_ENV));
    const std::string config_path = (fs::path(*workspace_) / SERVER_CONFIG_FILE).string();
    ChildSpec spec;
    spec.argv = {options_.program, GRAPH_SERVER_ROLE, "--config", config_path,
                 "--host",         options_.host,     "--port",   std::to_string(port)};
    // What the server removes itself should we end first: its log and the
    // workspace we made for it.
    spec.argv.insert(spec.argv.end(), {"--orphan-removes", log_path_});
    // The workspace is passed on only when this object owns it (temporary or owns_config_dir), so
    // the server never removes a caller's directory.
    if (temp_workspace_ || options_.owns_config_dir) spec.argv.insert(spec.argv.end(), {"--orphan-removes", *workspace_});
    spec.argv.insert(spec.argv.end(), {"--ready-fd", std::to_string(SERVER_READY_FD)});
    if (held.context >= 0) spec.argv.insert(spec.argv.end(), {"--local-context-fd", std::to_string(SERVER_CONTEXT_FD)});
    spec.program = options_.program;
    // An explicit environment list, built from the merged map.
    spec.env.emplace();
    for (const auto& [k, v] : env) spec.env->push_back(k + "=" + v);
    spec.cwd = *workspace_;
    // stdout and stderr share the log file; throw_exited quotes its tail.
    spec.out = ChildStream::from(held.log);
    spec.err = ChildStream::from(held.log);
    // Each pair maps one of our high descriptors to the fixed number the child expects.
    spec.fds = {{listen_fd, SERVER_LISTEN_FD}, {held.watch, SERVER_PARENT_FD}, {held.ready, SERVER_READY_FD}};
    if (held.context >= 0) spec.fds.push_back({held.context, SERVER_CONTEXT_FD});
    // A session of its own: a Ctrl-C at the terminal reaches us, and we
    // stop it in order; neither it nor what it starts has a terminal.
    spec.group = ChildGroup::session;
    pid_t pid = -1;
    int spawn_error = 0;
    try {
        // Only std::system_error is caught here; other exceptions propagate, and Held closes the
        // descriptors.
        pid = spawn_child(spec);
    } catch (const std::system_error& e) {
        spawn_error = e.code().value();
    }
    // The strings holding the token are zeroed before they are freed.
    for (auto& item : *spec.env) std::fill(item.begin(), item.end(), '\0');
    // Our copies of the child's ends close here. This lets the ready pipe read end-of-file once
    // the child closes its end or ends.
    held.close_for_child();
    if (pid < 0)
        throw ServerStartError("could not start the graph server " + options_.program + ": " + std::strerror(spawn_error));
    pid_ = pid;
    reaped_ = false;
    // Ended by the first signal only through stop(); a forced end kills it.
    register_child_group(pid_, true);
    std::shared_ptr<LocalContextPrefetch> context;
    // Detection starts only after the spawn, so it runs beside the server's start. If it fails or
    // yields nothing, an empty message is sent so the server does not wait for one, and
    // held.context_out is cleared so Held does not close it again.
    if (held.context_out >= 0) {
        try {
            context = start_context();
        } catch (const std::exception& e) {
            log().debug(std::string("Local context detection not started here: ") + e.what());
        }
        if (!context) {
            // An empty message: the server goes without the context this once.
            send_local_context(std::exchange(held.context_out, -1), std::nullopt);
        }
    }
    if (held.context_out >= 0) {
        try {
            // The writer waits for the detection's text, or nothing if take throws, and sends it.
            // stop_child requests its stop and joins it.
            context_writer_ = std::jthread([context, context_out = held.context_out](std::stop_token stop) {
                std::optional<std::string> text;
                try {
                    text = context->take(stop);
                } catch (...) {
                }
                send_local_context(context_out, text);
            });
            // If the thread cannot be created, held.context_out stays set and Held's destructor
            // closes it.
            held.context_out = -1;  // the writer's now
        } catch (const std::system_error&) {
            // Closed unsaid: the server goes without the context this once.
        }
    }
    const std::string host = is_ipv6(options_.host) ? "[" + options_.host + "]" : options_.host;
    address_->set("http://" + host + ":" + std::to_string(port), token);
    return context;
}

// Called before stop_child removes the log, so the tail can still be read. A signal shows as a
// negative code, for example -9.
void ServerProcess::throw_exited() const {
    std::string text = "Server process exited with code " + std::to_string(exit_code_);
    std::string tail = log_tail(log_path_, SERVER_LOG_TAIL);
    if (!tail.empty()) text += "\n" + tail;
    throw ServerStartError(text);
}

// Waits for the ready byte first. When the pipe is gone, has timed out, or closed without a byte
// while the child lives on, the HTTP check decides.
void ServerProcess::wait_healthy(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ready_pipe_ >= 0) {
        if (reap(false, std::chrono::milliseconds(0))) throw_exited();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // Woken by the report or by the child's end; the pause only bounds
        // how late a Ctrl-C is seen.
        pollfd p{ready_pipe_, POLLIN, 0};
        // Each poll waits at most 20 ms, so the interrupt check and the child's end are seen
        // promptly.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20)));
        check_interrupt();
        if (r <= 0) continue;
        char c = 0;
        ssize_t n = ::read(ready_pipe_, &c, 1);
        // EINTR and EAGAIN retry. End-of-file or any other error closes the pipe and falls through
        // to the checks below.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        ::close(ready_pipe_);
        ready_pipe_ = -1;
        if (n == 1) return;
        // The pipe closed unsaid: the child ended, or does not report.
        if (reap(true, std::chrono::milliseconds(500))) throw_exited();
    }
    poll_healthy(deadline, timeout);
}

// Asks GET /ok directly, without a proxy, each request bounded by HEALTH_REQUEST_TIMEOUT. Only
// status 200 counts as healthy; every other answer or error is remembered for the message.
void ServerProcess::poll_healthy(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout) {
    std::optional<long> last_status;
    std::string last_error;
    const std::string ok_url = url() + "/ok";
    // At least one question, also when the deadline has passed: its answer
    // is what the failure reports.
    for (bool first = true; first || std::chrono::steady_clock::now() < deadline; first = false) {
        if (reap(false, std::chrono::milliseconds(0))) throw_exited();
        HttpRequest req;
        req.url = ok_url;
        req.timeout_ms = HEALTH_REQUEST_TIMEOUT.count();
        req.connect_timeout_ms = HEALTH_REQUEST_TIMEOUT.count();
        req.no_proxy = true;
        try {
            HttpResponse resp = HttpClient::perform(req);
            if (resp.status == 200) return;
            last_status = resp.status;
        } catch (const HttpError& e) {
            // Clearing the status makes the message report this latest error rather than an
            // earlier status.
            last_status.reset();
            last_error = e.what();
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        sleep_watching_interrupt(LOCAL_HEALTH_POLL);
    }
    std::string text = "Server did not become healthy within " + seconds_text(timeout) + "s";
    if (last_status) text += " (last status: " + std::to_string(*last_status) + ")";
    else text += " (last error: " + last_error + ")";
    throw ServerStartError(text);
}

// A running server is left as it is; otherwise launch, then wait.
void ServerProcess::start(std::chrono::milliseconds timeout) {
    if (running()) return;
    launch();
    wait_ready(timeout);
}

// On any failure the child is stopped, and the workspace stays for a later start until stop().
void ServerProcess::wait_ready(std::chrono::milliseconds timeout) {
    try {
        wait_healthy(timeout);
    } catch (...) {
        // The child ends here; its workspace stays for a restart until stop().
        stop_child();
        throw;
    }
}

void ServerProcess::launch() {
    if (running()) return;
    try {
        // The workspace is made once and reused across restarts; a given config_dir is used as it
        // is.
        if (!workspace_) {
            if (options_.config_dir) {
                workspace_ = options_.config_dir;
            } else {
                workspace_ = make_server_workspace();
                temp_workspace_ = true;
            }
        }
        // Checked for a caller's config_dir as well as a workspace made here.
        if (!fs::exists(fs::path(*workspace_) / SERVER_CONFIG_FILE))
            throw ServerStartError("The graph server's configuration file " +
                                   (fs::path(*workspace_) / SERVER_CONFIG_FILE).string() + " does not exist");
        // Any failure on the wanted port, not only a port already in use, falls back to port 0,
        // where the kernel picks a free port that the log line then reports.
        int listen_fd = bind_listen(options_.host, options_.port);
        if (listen_fd < 0) {
            listen_fd = bind_listen(options_.host, 0);
            if (listen_fd < 0)
                throw ServerStartError("could not listen on " + options_.host + ": " + std::strerror(errno));
            log().info(fmt::format("Default port in use, using port {} instead", bound_port(listen_fd)));
        }
        port_ = bound_port(listen_fd);
        // Moved above the fixed child numbers before spawn maps it.
        listen_fd = move_high(listen_fd);
        std::shared_ptr<LocalContextPrefetch> context;
        try {
            context = spawn(listen_fd, port_);
        } catch (...) {
            ::close(listen_fd);
            throw;
        }
        // The child holds the socket now: ours closes, so the port is free
        // again as soon as the child ends.
        ::close(listen_fd);
        // Errors of on_spawned are only logged; the server start goes on.
        if (options_.on_spawned) {
            try {
                // After the detection's programs: their threads are made meanwhile.
                if (context) context->wait_started();
                options_.on_spawned();
            } catch (const std::exception& e) {
                log().debug(std::string("work after the server's start failed: ") + e.what());
            }
        }
    } catch (...) {
        // The child ends here; its workspace stays for a restart until stop().
        stop_child();
        throw;
    }
}

// SIGTERM first, then after GRACEFUL_STOP_TIMEOUT SIGKILL to the child's group and to the child
// itself. Then pipes close, the context writer stops and the log is removed. The workspace is
// kept.
void ServerProcess::stop_child() noexcept {
    const bool had_child = pid_ > 0 && !reaped_;
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGTERM);
        if (!reap(true, GRACEFUL_STOP_TIMEOUT)) {
            warn(fmt::format("Server process {} did not stop within {}s; killing it", pid_.load(),
                             seconds_text(GRACEFUL_STOP_TIMEOUT)));
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            if (!reap(true, KILL_WAIT_TIMEOUT))
                warn(fmt::format("Server process {} did not end within {}s of SIGKILL", pid_.load(),
                                 seconds_text(KILL_WAIT_TIMEOUT)));
        }
    }
    // What the server started and left running, whatever session it made.
    if (had_child) end_child_tree(pid_);
    // Closing our write end gives the child's read end end-of-file.
    if (parent_pipe_ >= 0) {
        ::close(parent_pipe_);
        parent_pipe_ = -1;
    }
    if (ready_pipe_ >= 0) {
        ::close(ready_pipe_);
        ready_pipe_ = -1;
    }
    if (context_writer_.joinable()) {
        context_writer_.request_stop();
        context_writer_.join();
    }
    if (!log_path_.empty()) {
        std::error_code ec;
        fs::remove(log_path_, ec);
        guardian::forget_path(log_path_);
        log_path_.clear();
    }
}

// The workspace is removed only when it was made here or owns_config_dir is set; a caller's
// directory is only forgotten.
void ServerProcess::stop() noexcept {
    stop_child();
    std::error_code ec;
    if (workspace_ && (temp_workspace_ || options_.owns_config_dir)) {
        fs::remove_all(*workspace_, ec);
        guardian::forget_path(*workspace_);
    }
    workspace_.reset();
    temp_workspace_ = false;
}

// Staged changes reach the server only at the next restart; a later change to the same name
// replaces an earlier one.
void ServerProcess::update_env(const EnvChanges& vars) {
    for (const auto& [k, v] : vars) staged_[k] = v;
}

// Staged changes are merged into options_.env before starting. If the start fails, options_.env is
// set back, but the staged list has already been cleared.
void ServerProcess::restart(std::chrono::milliseconds timeout) {
    stop_child();
    EnvChanges previous = options_.env;
    for (const auto& [k, v] : staged_) options_.env[k] = v;
    staged_.clear();
    try {
        start(timeout);
    } catch (...) {
        options_.env = std::move(previous);
        throw;
    }
}

// ---- sessions ----

namespace {

// Falls back to nullopt, with a warning, when the working directory or its project context cannot
// be determined.
std::optional<ProjectContext> current_project_context() {
    try {
        return ProjectContext::from_user_cwd(fs::current_path().string());
    } catch (const std::exception&) {
        log().warning("Could not determine working directory for server");
        return std::nullopt;
    }
}

}  // namespace

// Launches without waiting, then waits for readiness through connect_server.
StartedServer start_server_and_get_agent(const ServerSessionArgs& args) {
    return connect_server(launch_server(args), args.health_timeout);
}

// Waits until the server is ready and builds the remote agent on the process's shared address; the
// third field is left null.
StartedServer connect_server(std::shared_ptr<ServerProcess> process, std::chrono::milliseconds timeout) {
    process->wait_ready(timeout);
    auto agent = std::make_shared<RemoteAgent>(process->address(), SERVER_GRAPH_ID);
    return StartedServer{std::move(agent), std::move(process), nullptr};
}

// Builds the configuration from the arguments, stages it with the database path as the child's
// environment, and launches into a workspace the process owns.
std::shared_ptr<ServerProcess> launch_server(const ServerSessionArgs& args) {
    ServerCliArgs cli = args;
    if (!cli.project_context) cli.project_context = current_project_context();
    ServerConfig config = ServerConfig::from_cli_args(cli);
    EnvChanges env = config.to_env();
    // build_server_graph refuses to start without SERVER_DB_PATH.
    env[std::string(env_vars::SERVER_DB_PATH)] = get_db_path();

    ServerProcessOptions po;
    po.host = args.host;
    po.port = args.port;
    // The workspace exists before the ServerProcess does. Its constructor can throw, for a
    // non-loopback host or an unfound program, so the workspace is removed here in that case.
    const std::string workspace = make_server_workspace();
    po.config_dir = workspace;
    po.owns_config_dir = true;
    po.env = std::move(env);
    po.program = args.program;
    po.on_spawned = args.on_spawned;
    // The detection runs here, beside the server's start, and is handed over.
    if (config.enable_shell && !config.sandbox_type && config.cwd)
        po.start_local_context = [cwd = config.cwd] { return start_local_context_detection(cwd); };
    std::shared_ptr<ServerProcess> process;
    try {
        process = std::make_shared<ServerProcess>(std::move(po));
    } catch (...) {
        std::error_code ec;
        fs::remove_all(workspace, ec);
        guardian::forget_path(workspace);
        throw;
    }
    // Only launch: readiness is left to connect_server. If launch throws, the process's destructor
    // removes the owned workspace.
    process->launch();
    return process;
}

ServerSession::ServerSession(const ServerSessionArgs& args) : started_(start_server_and_get_agent(args)) {}

ServerSession::~ServerSession() {
    // stop ends the child and removes the owned workspace.
    if (started_.process) started_.process->stop();
}

std::string graph_server_program() {
    std::error_code ec;
    // Reads this executable's path from /proc/self/exe.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw ServerStartError("cannot find this program to start the graph server: " + ec.message());
    // When this program is zorvane-server itself, it is used. Otherwise the program is the file
    // named zorvane-server in the same directory.
    if (self.filename() == "zorvane-server") return self.string();
    return (self.parent_path() / "zorvane-server").string();
}

}  // namespace vxdiag::agent
