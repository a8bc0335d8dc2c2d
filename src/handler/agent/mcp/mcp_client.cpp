/*
 * Connects the agent to MCP servers over three transports and runs JSON-RPC over each connection
 * in an McpSession. The transports are a child process spoken to in newline-delimited JSON on its
 * pipes, streamable HTTP posts, and an event stream plus posts. A transport reports each incoming
 * message and the end of its connection through the two callbacks given to start().
 * McpSession::on_message matches answers to waiting requests by id in a shared State under one
 * mutex. McpSession::open starts the transport, performs the initialize handshake and only then
 * sends notifications/initialized. make_mcp_tool turns each listed tool into an agent tool that
 * holds its session weakly.
 */
#include "handler/agent/mcp/mcp_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/command/base_command.hpp"
#include "common/child_process.hpp"
#include "common/tool/json_nesting.hpp"
#include "common/signals.hpp"
#include "common/tool/find_program.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/sse_reader.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

// The version offered in initialize. The server may answer with any member of the supported list,
// and open() then passes that version to the transport.
const char* const MCP_PROTOCOL_VERSION = "2025-06-18";
const std::vector<std::string> MCP_SUPPORTED_PROTOCOL_VERSIONS = {"2024-11-05", "2025-03-26", "2025-06-18"};

namespace {

AgentLogger& mcp_log() { return agent_logger("zorvane_cli.mcp"); }

// Transport and handshake failures are McpErrors of kind "RuntimeError". Unsupported transports
// and unknown servers use "ValueError", and error answers from a server use "McpError".
McpError runtime_error(const std::string& msg) { return McpError("RuntimeError", msg); }

// The largest single message we take from a server.
constexpr size_t MAX_MESSAGE_BYTES = size_t{64} << 20;

// A clipped string gets "..." appended, so the result can be three bytes over the limit: a
// 205-byte line with limit 200 comes out as 203 bytes.
std::string clip(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    return std::string(text.substr(0, limit)) + "...";
}

}  // namespace

// ---- transports ----

using Deadline = std::chrono::steady_clock::time_point;

// A message could not be sent, or its answer read, before its deadline.
class McpTimeout : public McpError {
public:
    // Thrown by a transport's send() when its deadline passes. request() turns it into
    // McpRequestTimedOut naming the method, and notify() turns it into a plain runtime error.
    McpTimeout() : McpError("RuntimeError", "the time limit was reached") {}
};

// A request was given up at its own time limit (the message says how long).
class McpRequestTimedOut : public McpError {
public:
    // Raised only by request(). list_tools catches this type to tell a later page's time-out apart
    // from a first-page one.
    explicit McpRequestTimedOut(const std::string& msg) : McpError("RuntimeError", msg) {}
};

namespace {

// Milliseconds left until `deadline`, at least 1 (0 would mean "no limit"
// to the HTTP client).
long ms_until(Deadline deadline) {
    // With 250 ms left this gives 250. A deadline already past gives a negative count, which is
    // raised to 1 so the exchange still ends almost at once instead of running without a limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<long>(1, static_cast<long>(left.count()));
}

// The limits of one HTTP exchange with a server: the connection within the
// connect limit, the whole exchange by the deadline.
void limit_request(HttpRequest& req, Deadline deadline) {
    req.timeout_ms = ms_until(deadline);
    // The connect limit never exceeds the overall one: with 800 ms left and MCP_CONNECT_TIMEOUT
    // above 800 ms, both limits become 800.
    req.connect_timeout_ms = std::min<long>(req.timeout_ms, MCP_CONNECT_TIMEOUT.count());
}

}  // namespace

// The session starts a transport once, then sends from any thread, then closes it. Answers arrive
// on reader threads for stdio and SSE, and within send() itself for streamable HTTP.
class McpTransport {
public:
    using MessageFn = std::function<void(Value)>;
    using ClosedFn = std::function<void(const std::string&)>;
    virtual ~McpTransport() = default;
    // Connects; incoming messages and the end of the connection are reported
    // through the callbacks, from the transport's threads or from send().
    virtual void start(MessageFn on_message, ClosedFn on_closed, std::chrono::milliseconds timeout) = 0;
    // Sends one message; gives up at `deadline` (McpTimeout).
    virtual void send(const Value& message, std::stop_token stop, Deadline deadline) = 0;
    // Only streamable HTTP uses the negotiated version, as a request header; the other transports
    // keep this empty default.
    virtual void set_protocol_version(const std::string&) {}
    // True when the answer to a request arrives within send() or not at all.
    virtual bool answers_in_send() const { return false; }
    // Each implementation tolerates repeated calls: the destructors call it again after
    // McpSession::close has.
    virtual void close() = 0;
};

namespace {

// ---- stdio ----

// The environment a stdio server gets: a few harmless variables of ours, then
// the configured ones.
std::vector<std::string> server_environment(const std::map<std::string, std::string>& extra) {
    // A map, so a configured variable replaces an inherited one of the same name and the result
    // comes out sorted by name.
    std::map<std::string, std::string> env;
    for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"}) {
        const char* v = std::getenv(name);
        // Exported shell functions are not passed on.
        if (v && std::string_view(v).substr(0, 2) != "()") env[name] = v;
    }
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    // Each entry becomes NAME=value, the form an environment block takes.
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Runs the server as a child with stdin, stdout and stderr on pipes. One thread parses stdout
// lines as JSON messages, another logs stderr and keeps its last line for the closing reason. An
// eventfd wakes both threads when the transport closes.
class StdioTransport : public McpTransport {
public:
    StdioTransport(std::string server, McpConnection conn) : server_(std::move(server)), conn_(std::move(conn)) {}
    // Destruction ends the child and joins both reader threads before any member they use is
    // destroyed.
    ~StdioTransport() override { close(); }

    void start(MessageFn on_message, ClosedFn on_closed, std::chrono::milliseconds) override {
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
        // The command is resolved before any pipe is made, so a missing program fails with its own
        // message and nothing to release.
        auto program = find_on_path(conn_.command);
        if (!program)
            throw runtime_error(fmt::format("cannot start '{}': not found on PATH or not executable", conn_.command));
        // All three pipes are close-on-exec. Each failure path closes every descriptor already
        // opened before throwing.
        int in_pipe[2], out_pipe[2], err_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw runtime_error(std::string("pipe: ") + strerror(errno));
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
            ::close(in_pipe[0]);
            ::close(in_pipe[1]);
            throw runtime_error(std::string("pipe: ") + strerror(errno));
        }
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
            for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
            throw runtime_error(std::string("pipe: ") + strerror(errno));
        }
        // argv[0] is the resolved path, followed by the configured arguments in order.
        std::vector<std::string> argv{*program};
        argv.insert(argv.end(), conn_.args.begin(), conn_.args.end());
        ChildSpec spec;
        spec.argv = std::move(argv);
        spec.program = *program;
        spec.env = server_environment(conn_.env);
        // The child gets the read end of its stdin pipe and the write ends of its stdout and
        // stderr pipes.
        spec.in = ChildStream::from(in_pipe[0]);
        spec.out = ChildStream::from(out_pipe[1]);
        spec.err = ChildStream::from(err_pipe[1]);
        // A session of its own: no terminal to draw on or to read a password
        // from, the terminal's Ctrl-C does not reach it, and closing the
        // connection ends everything the server started.
        spec.group = ChildGroup::session;
        // spawn_child reports failure by throwing system_error. The text is kept and pid stays -1,
        // so the child-side ends below are closed on both paths before the failure is raised.
        pid_t pid = -1;
        std::string failure;
        try {
            pid = spawn_child(spec);
        } catch (const std::system_error& e) {
            failure = std::strerror(e.code().value());
        }
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        if (pid < 0) {
            for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) ::close(fd);
            throw runtime_error(fmt::format("cannot start '{}': {}", conn_.command, failure));
        }
        // From here the server runs. Our copies of its pipe ends are closed, so the readers see
        // end of file when it exits, and the server's stdin ends when in_fd_ is closed.
        pid_ = pid;
        // A signal to us ends the server's group at once, even if we never
        // get to close the session.
        register_child_group(pid_, false);
        // in_fd_ is written by send() and closed by close(), both under write_mu_.
        in_fd_ = in_pipe[1];
        // Written without blocking, so that a server that stops reading
        // cannot hold a request past its limit.
        ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        // close() writes this eventfd once to wake both readers out of poll. If it could not be
        // made (-1), each reader polls only its own pipe.
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        mcp_log().debug(fmt::format("started MCP server '{}' (pid {})", server_, pid_));
        // The readers start last, after every descriptor and callback they use is set.
        reader_ = std::thread([this] { read_output(); });
        err_reader_ = std::thread([this] { read_errors(); });
    }

    // Writes one JSON line. write_mu_ keeps messages from different threads from interleaving and
    // orders each write against close().
    void send(const Value& message, std::stop_token stop, Deadline deadline) override {
        // Messages are newline-delimited, and the reader side splits on newlines the same way.
        std::string line = json_dumps(message) + "\n";
        std::lock_guard<std::mutex> lock(write_mu_);
        // close() sets this to -1, so a send after closing fails here instead of writing to a
        // closed descriptor.
        if (in_fd_ < 0) throw runtime_error("Connection closed");
        // A server that went away must give an error here, not end us with
        // SIGPIPE: the signal is blocked for this thread while writing and a
        // pending one is taken back before it is unblocked.
        sigset_t pipe_set, old;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        // done counts bytes already written; after a partial write the loop continues from there.
        size_t done = 0;
        int err = 0;
        bool late = false, stopped = false;
        while (done < line.size()) {
            ssize_t w = ::write(in_fd_, line.data() + done, line.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    // A server that reads nothing: wait for room in short
                    // slices, until the deadline, a stop or a signal.
                    if (std::chrono::steady_clock::now() >= deadline) {
                        late = true;
                        break;
                    }
                    if (stop.stop_requested() || interrupted()) {
                        stopped = true;
                        break;
                    }
                    pollfd p{in_fd_, POLLOUT, 0};
                    ::poll(&p, 1, static_cast<int>(std::min<long>(ms_until(deadline), 100)));
                    // Each poll waits at most 100 ms, so with 2 s left the wait for room takes up
                    // to 20 rounds, each one checking the deadline, the stop token and the
                    // interrupt flag.
                    continue;
                }
                err = errno;
                break;
            }
            done += static_cast<size_t>(w);
        }
        // Only a broken pipe can have left a SIGPIPE pending. sigtimedwait with a zero wait takes
        // each pending one without blocking, until none remain.
        if (err == EPIPE) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
            }
        }
        // The old mask is restored whatever happened. The outcome is then raised in this order:
        // deadline, stop, write error.
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (late) throw McpTimeout();
        if (stopped) throw McpError("RuntimeError", "the request was cancelled");
        if (err) throw runtime_error(err == EPIPE ? "Connection closed" : std::string("write: ") + strerror(err));
    }

    // After the first close pid_ is -1 and the reader is joined, so later calls return here at
    // once.
    void close() override {
        if (pid_ < 0 && !reader_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(write_mu_);
            // closing_ tells read_output that the end was ours, so it reports a plain "Connection
            // closed" without the server's last error text.
            closing_ = true;
            if (in_fd_ >= 0) ::close(in_fd_);
            in_fd_ = -1;
        }
        if (pid_ > 0) {
            // Closing its input asks the server to end; one that does not is
            // ended with its whole group. After an interrupt it is not waited for.
            if (interrupt_pending() || !wait_exit(std::chrono::seconds(2))) {
                ::kill(-pid_, SIGTERM);
                // SIGTERM gets 2 s, or 1 s after an interrupt, before SIGKILL. Without an
                // interrupt, a server that ignores both its closed input and SIGTERM is killed
                // after about 4 s.
                if (!wait_exit(std::chrono::seconds(interrupt_pending() ? 1 : 2))) ::kill(-pid_, SIGKILL);
            }
            // The leader is not reaped yet, so the group id is still ours:
            // end whatever the server left running in it.
            wait_exit(std::chrono::hours(1));
            end_child_tree(pid_);
            int status = 0;
            // Reaps the leader and retries when a signal interrupts waitpid. The group is
            // unregistered only once its leader is gone.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            unregister_child_group(pid_);
            mcp_log().debug(fmt::format("MCP server '{}' (pid {}) ended", server_, pid_));
            pid_ = -1;
        }
        // The eventfd counter is never read, so it stays readable for both threads. This wakes
        // both readers even if a pipe has not reached end of file, and the joins below can return.
        if (wake_fd_ >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
        }
        if (reader_.joinable()) reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
        // The read ends and the eventfd are closed only after the threads that poll them have been
        // joined.
        for (int* fd : {&out_fd_, &err_fd_, &wake_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    // True when the server has ended (not yet reaped) within `limit`.
    bool wait_exit(std::chrono::milliseconds limit) {
        // Polls every 10 ms. WNOWAIT leaves the child unreaped, so its pid and group id stay valid
        // for the kills and for end_child_tree that follow.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            siginfo_t info{};
            int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            if (rc == 0 && info.si_pid == pid_) return true;
            if (rc < 0 && errno != EINTR) return true;  // nothing left to wait for
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::usleep(10000);
        }
    }

    // Reads `fd` until its end or the wake-up; calls `line` for each line.
    void read_lines(int fd, const std::function<void(std::string_view)>& line) {
        // partial holds bytes not yet ended by a newline and is carried across reads.
        std::string partial;
        char buf[65536];
        for (;;) {
            // Waits without limit; only data, end of file or an error on fd, or the wake-up, ends
            // the wait.
            pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            int pr = ::poll(pfds, wake_fd_ >= 0 ? 2 : 1, -1);
            if (pr < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The wake-up takes precedence even when data is waiting, so after close() unread
            // output is left behind.
            if (pfds[1].revents & POLLIN) break;
            if (!(pfds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // r == 0 is end of file, and any other read error also ends the loop.
            if (r <= 0) break;
            // scanned marks where the new bytes begin, so the newline search skips old bytes known
            // to hold none. Partial "ab" plus a read of "c\nd" gives scanned 2, one line "abc",
            // and "d" kept.
            size_t scanned = partial.size();
            partial.append(buf, static_cast<size_t>(r));
            size_t start = 0;
            for (size_t nl; (nl = partial.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
                line(std::string_view(partial).substr(start, nl - start));
                scanned = nl + 1;
            }
            partial.erase(0, start);
            // The cap applies to the unended rest. Once it passes MAX_MESSAGE_BYTES everything
            // held is dropped, and bytes of that line arriving later are treated as a new line.
            if (partial.size() > MAX_MESSAGE_BYTES) {
                // A message this large is dropped rather than kept growing.
                mcp_log().warning(fmt::format("MCP server '{}' sent a line over {} bytes; dropped", server_,
                                              MAX_MESSAGE_BYTES));
                partial.clear();
            }
        }
        // A last line without a newline is still delivered when the loop ends by end of file or by
        // the wake-up.
        if (!partial.empty()) line(partial);
    }

    // Runs on reader_. Each stdout line is trimmed, checked for depth, parsed and handed to the
    // session, and the end of the stream is reported to on_closed_.
    void read_output() {
        read_lines(out_fd_, [this](std::string_view l) {
            while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
            if (l.empty()) return;
            // Depth is checked on the raw text before parsing, so a deeply nested message is
            // refused without being built.
            if (json_nesting_exceeds(l)) {
                mcp_log().warning(fmt::format("MCP server '{}' sent a message nested deeper than {} levels; dropped",
                                              server_, MAX_OUTSIDE_JSON_DEPTH));
                return;
            }
            // Parsed with exceptions off and no callback: a bad line gives a discarded value
            // instead of throwing on the reader thread.
            Value msg = Value::parse(l.begin(), l.end(), nullptr, false);
            if (msg.is_discarded()) {
                mcp_log().debug(fmt::format("MCP server '{}' wrote a line that is no JSON: {}", server_, clip(l, 200)));
                return;
            }
            on_message_(std::move(msg));
        });
        std::string reason = "Connection closed";
        {
            std::lock_guard<std::mutex> lock(write_mu_);
            // A close we asked for reports the plain reason. Otherwise the server's last stderr
            // line is added as a clue.
            if (closing_) {
                on_closed_(reason);
                return;
            }
        }
        std::lock_guard<std::mutex> lock(err_mu_);
        if (!last_error_.empty()) reason += " (the server's last error output: " + last_error_ + ")";
        on_closed_(reason);
    }

    // Runs on err_reader_. stderr lines are only logged at debug level, and the last one, clipped
    // to 300 bytes, is kept for read_output's closing reason.
    void read_errors() {
        read_lines(err_fd_, [this](std::string_view l) {
            while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
            if (l.empty()) return;
            mcp_log().debug(fmt::format("[{} stderr] {}", server_, clip(l, 2000)));
            std::lock_guard<std::mutex> lock(err_mu_);
            last_error_ = clip(l, 300);
        });
    }

    std::string server_;
    McpConnection conn_;
    MessageFn on_message_;
    ClosedFn on_closed_;
    // -1 before start, and again after close() has reaped the child.
    pid_t pid_ = -1;
    // Each descriptor is -1 when it is closed or was never opened.
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1, wake_fd_ = -1;
    // Guards in_fd_ and closing_.
    std::mutex write_mu_;
    bool closing_ = false;
    // Guards last_error_, written by the stderr reader and read by the stdout reader.
    std::mutex err_mu_;
    std::string last_error_;
    std::thread reader_, err_reader_;
};

// ---- HTTP helpers ----

// scheme://authority of an address ("" when it has none).
std::string url_origin(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    size_t end = url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end);
    std::transform(origin.begin(), origin.begin() + static_cast<long>(scheme), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

// An address announced by a server, taken relative to `base`.
std::string resolve_url(const std::string& base, const std::string& ref) {
    if (ref.find("://") != std::string::npos) return ref;
    std::string origin = url_origin(base);
    if (!ref.empty() && ref[0] == '/') return origin + ref;
    std::string path = base.substr(origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    return origin + path + ref;
}

// Used for case-insensitive checks of header values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Used by both HTTP transports: the same depth check and non-throwing parse as the stdio reader,
// with unparsable messages logged at debug level and dropped.
void deliver_json(const std::string& server, std::string_view text, const McpTransport::MessageFn& on_message) {
    if (json_nesting_exceeds(text)) {
        mcp_log().warning(fmt::format("MCP server '{}' sent a message nested deeper than {} levels; dropped", server,
                                      MAX_OUTSIDE_JSON_DEPTH));
        return;
    }
    Value msg = Value::parse(text.begin(), text.end(), nullptr, false);
    if (msg.is_discarded()) {
        mcp_log().debug(fmt::format("MCP server '{}' sent a message that is no JSON: {}", server, clip(text, 200)));
        return;
    }
    on_message(std::move(msg));
}

// Sends `req`, following redirects (up to five; "/mcp" answered by "307
// /mcp/", say) only within the first address's origin, so the configured
// headers (API keys) never reach another host. The method and body are kept.
HttpResponse perform_in_origin(HttpRequest req, const std::function<void()>& before_each = {}) {
    const std::string origin = url_origin(req.url);
    for (int hop = 0;; ++hop) {
        // before_each runs before every attempt, redirects included, so callers can reset what
        // their streaming callbacks collected on an earlier hop.
        if (before_each) before_each();
        HttpResponse resp = HttpClient::perform(req);
        auto location = resp.header("Location");
        // A redirect status without a Location header is returned as the response itself.
        bool moved = resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 ||
                     resp.status == 308;
        if (!moved || !location) return resp;
        // hop counts the redirects already followed. The sixth redirect (at hop 5) throws, so at
        // most five are followed.
        if (hop == 5) throw HttpError("too many redirects (" + req.url + ")");
        std::string next = resolve_url(req.url, *location);
        if (url_origin(next) != origin) throw HttpError("the server redirected to another origin: " + next);
        req.url = next;
    }
}

// A stop source that follows the caller's token and the transport's own.
struct JointStop {
    // source is declared before a and b, so it already exists when a callback runs straight from
    // their constructors, as it does for a token already stopped. A token without stop state never
    // triggers its callback.
    std::stop_source source;
    std::stop_callback<std::function<void()>> a, b;
    JointStop(std::stop_token x, std::stop_token y)
        : a(x, std::function<void()>([this] { source.request_stop(); })),
          b(y, std::function<void()>([this] { source.request_stop(); })) {}
};

// ---- streamable HTTP ----

class StreamableHttpTransport : public McpTransport {
public:
    // Each message is one POST to the configured address. The answer comes back in the same
    // response, as a JSON body or an event stream, and is delivered from within send(). A session
    // id handed out by the server is sent on later posts and deleted on close.
    StreamableHttpTransport(std::string server, McpConnection conn)
        : server_(std::move(server)), conn_(std::move(conn)) {}
    ~StreamableHttpTransport() override { close(); }

    // No connection is made at start: the handshake's first POST is the first contact, so the
    // timeout goes unused here.
    void start(MessageFn on_message, ClosedFn on_closed, std::chrono::milliseconds) override {
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
    }

    void set_protocol_version(const std::string& v) override {
        std::lock_guard<std::mutex> lock(mu_);
        protocol_version_ = v;
    }
    bool answers_in_send() const override { return true; }

    void send(const Value& message, std::stop_token stop, Deadline deadline) override {
        HttpRequest req;
        req.method = "POST";
        req.url = conn_.url;
        req.body = json_dumps(message);
        req.headers = conn_.headers;
        req.headers.emplace_back("Content-Type", "application/json");
        req.headers.emplace_back("Accept", "application/json, text/event-stream");
        limit_request(req, deadline);
        add_session_headers(req);
        // The transfer is cancelled by either the caller's stop or close().
        JointStop joint(stop, closing_.get_token());
        req.stop = joint.source.get_token();

        bool event_stream = false;
        long status = 0;
        std::string body;
        bool too_large = false;
        // Event-stream data is parsed as it arrives. Each unnamed or "message" event becomes a
        // message, and events of other names are ignored.
        SseReader sse(
            [this](std::string_view event, std::string_view data) {
                if (event.empty() || event == "message") deliver_json(server_, data, on_message_);
            },
            MAX_MESSAGE_BYTES);
        // Reset before each redirect hop, so only the final response's head and body count.
        auto before_each = [&] {
            event_stream = false;
            status = 0;
            body.clear();
            too_large = false;
        };
        // The Content-Type decides how the body is handled. A session id is picked up even from a
        // response that later fails.
        req.on_head = [&](const HttpResponse& head) {
            status = head.status;
            auto type = head.header("Content-Type");
            event_stream = type && lower(*type).find("text/event-stream") != std::string::npos;
            remember_session(head);
        };
        // Only a 2xx event stream goes to the SSE parser. Any other body, errors included, is kept
        // up to MAX_MESSAGE_BYTES. Returning false aborts the transfer.
        req.on_body = [&](std::string_view data, long) {
            if (event_stream && status >= 200 && status < 300) {
                sse.feed(data);
                if (sse.overflowed()) {
                    too_large = true;
                    return false;
                }
            } else if (body.size() + data.size() > MAX_MESSAGE_BYTES) {
                too_large = true;
                return false;
            } else {
                body.append(data);
            }
            return true;
        };
        HttpResponse resp;
        try {
            resp = perform_in_origin(req, before_each);
        } catch (const HttpCancelled&) {
            throw McpError("RuntimeError", "the request was cancelled");
        } catch (const HttpTimeout&) {
            throw McpTimeout();
        } catch (const HttpError& e) {
            // When the transfer failed after on_body refused more data, the size is given as the
            // reason.
            if (too_large) throw runtime_error(fmt::format("the server's answer is larger than {} bytes", MAX_MESSAGE_BYTES));
            throw runtime_error(e.what());
        }
        remember_session(resp);
        // A 404 means the session ended only once a session id had been given; before that it is
        // an ordinary HTTP error. on_closed_ marks the session closed, so no later request waits
        // on it.
        if (resp.status == 404 && had_session()) {
            on_closed_("the server ended the session (HTTP 404)");
            throw runtime_error("the server ended the session (HTTP 404)");
        }
        if (resp.status >= 400) {
            // The error detail prefers the body, clipped to 300 bytes, and falls back to the
            // status reason.
            std::string detail = body.empty() ? resp.reason : clip(body, 300);
            throw runtime_error(fmt::format("HTTP {} from {}{}", resp.status, conn_.url,
                                            detail.empty() ? "" : ": " + detail));
        }
        // A plain body is delivered only if it holds non-whitespace text, so an empty answer, as
        // to a notification, delivers nothing.
        if (event_stream) {
            sse.finish();
        } else if (!body.empty() && body.find_first_not_of(" \t\r\n") != std::string::npos) {
            deliver_json(server_, body, on_message_);
        }
    }

    // Stops any transfer in progress first, then takes the session id under the lock, so
    // remember_session cannot store a new one afterwards.
    void close() override {
        closing_.request_stop();
        std::string session;
        {
            std::lock_guard<std::mutex> lock(mu_);
            session.swap(session_id_);
        }
        if (session.empty()) return;
        // Ends the session on the server; a server that does not allow it
        // (405) or is gone changes nothing for us.
        HttpRequest req;
        req.method = "DELETE";
        req.url = conn_.url;
        req.headers = conn_.headers;
        req.headers.emplace_back("Mcp-Session-Id", session);
        req.connect_timeout_ms = 1000;
        req.timeout_ms = 2000;
        try {
            // Part of the clean-up, so it is sent after an interrupt too,
            // under its own short limit.
            InterruptShield shield;
            perform_in_origin(req);
        } catch (const HttpError& e) {
            mcp_log().debug(fmt::format("ending the session of MCP server '{}': {}", server_, e.what()));
        } catch (...) {
            mcp_log().debug(fmt::format("ending the session of MCP server '{}' failed", server_));
        }
    }

private:
    // Both values are read under mu_ because remember_session, close() and set_protocol_version
    // write them under it.
    void add_session_headers(HttpRequest& req) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!session_id_.empty()) req.headers.emplace_back("Mcp-Session-Id", session_id_);
        if (!protocol_version_.empty()) req.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    }
    // A missing or empty id leaves the kept one. Once close() has started no id is stored, so a
    // late response cannot bring back the session that was just deleted.
    void remember_session(const HttpResponse& resp) {
        auto id = resp.header("Mcp-Session-Id");
        if (!id || id->empty()) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (closing_.stop_requested()) return;
        session_id_ = *id;
        had_session_ = true;
    }
    // True once any id was received, even after close() cleared it; send() uses this to read a 404
    // as the end of the session.
    bool had_session() {
        std::lock_guard<std::mutex> lock(mu_);
        return had_session_;
    }

    std::string server_;
    McpConnection conn_;
    MessageFn on_message_;
    ClosedFn on_closed_;
    std::mutex mu_;
    std::string session_id_;
    bool had_session_ = false;
    std::string protocol_version_;
    std::stop_source closing_;
};

// ---- SSE ----

class SseTransport : public McpTransport {
public:
    // A GET holds an event stream open on reader_. The server announces a message address with an
    // "endpoint" event, and messages are POSTed there while answers arrive on the stream.
    SseTransport(std::string server, McpConnection conn) : server_(std::move(server)), conn_(std::move(conn)) {}
    ~SseTransport() override { close(); }

    // Blocks until the endpoint is known, the stream has ended, or the timeout has passed. On
    // failure it closes, joining the reader, before throwing.
    void start(MessageFn on_message, ClosedFn on_closed, std::chrono::milliseconds timeout) override {
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
        reader_ = std::thread([this] { read_stream(); });
        std::unique_lock<std::mutex> lock(mu_);
        // ready is false only when the wait timed out. The message is then about time; otherwise
        // it is the stream's error or a generic end.
        bool ready = cv_.wait_for(lock, timeout, [this] { return !endpoint_.empty() || ended_; });
        if (!endpoint_.empty()) return;
        std::string why = !ready ? "the server announced no message endpoint in time"
                                 : (stream_error_.empty() ? "the event stream ended before the server announced "
                                                            "its message endpoint"
                                                          : stream_error_);
        // The lock is released before close(), because the reader thread takes mu_ before it can
        // end and be joined.
        lock.unlock();
        close();
        throw runtime_error(why);
    }

    // Does not wait for the answer: it comes on the stream and reaches the session through
    // on_message_.
    void send(const Value& message, std::stop_token stop, Deadline deadline) override {
        std::string endpoint;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Copied under mu_ because the reader thread writes it. After a successful start() it
            // is never empty.
            endpoint = endpoint_;
        }
        HttpRequest req;
        req.method = "POST";
        req.url = endpoint;
        req.body = json_dumps(message);
        req.headers = conn_.headers;
        req.headers.emplace_back("Content-Type", "application/json");
        limit_request(req, deadline);
        JointStop joint(stop, closing_.get_token());
        req.stop = joint.source.get_token();
        HttpResponse resp;
        try {
            resp = perform_in_origin(req);
        } catch (const HttpCancelled&) {
            throw McpError("RuntimeError", "the request was cancelled");
        } catch (const HttpTimeout&) {
            throw McpTimeout();
        } catch (const HttpError& e) {
            throw runtime_error(e.what());
        }
        if (resp.status >= 400) {
            std::string detail = resp.body.empty() ? resp.reason : clip(resp.body, 300);
            throw runtime_error(
                fmt::format("HTTP {} from {}{}", resp.status, endpoint, detail.empty() ? "" : ": " + detail));
        }
    }

    // The join is skipped on the reader thread itself, where joining would throw
    // std::system_error.
    void close() override {
        closing_.request_stop();
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    }

private:
    // Runs the whole stream on reader_ until it ends, fails or is stopped, then records why and
    // reports the close.
    void read_stream() {
        SseReader sse([this](std::string_view event, std::string_view data) {
            // An endpoint on another origin stops the stream instead of being used, so the
            // configured headers are never posted elsewhere. start() then fails with
            // stream_error_.
            if (event == "endpoint") {
                std::string url = resolve_url(conn_.url, std::string(data));
                std::lock_guard<std::mutex> lock(mu_);
                if (url_origin(url) != url_origin(conn_.url)) {
                    stream_error_ = "Endpoint origin does not match connection origin: " + url;
                    ended_ = true;
                    closing_.request_stop();
                } else {
                    endpoint_ = url;
                }
                cv_.notify_all();
            } else if (event.empty() || event == "message") {
                deliver_json(server_, data, on_message_);
            }
        }, MAX_MESSAGE_BYTES);
        HttpRequest req;
        req.url = conn_.url;
        req.headers = conn_.headers;
        req.headers.emplace_back("Accept", "text/event-stream");
        req.headers.emplace_back("Cache-Control", "no-store");
        // Only a connect limit is set; no overall time limit is given for the stream.
        req.connect_timeout_ms = MCP_CONNECT_TIMEOUT.count();
        req.stop = closing_.get_token();
        long status = 0;
        std::string body;
        // Bodies that are not 2xx are kept, to roughly 4 KiB, for the error message. Returning
        // false after an oversized event aborts the stream.
        req.on_body = [&](std::string_view data, long st) {
            status = st;
            if (st >= 200 && st < 300) {
                sse.feed(data);
                if (sse.overflowed()) return false;
            } else if (body.size() < 4096) {
                body.append(data);
            }
            return true;
        };
        std::string error;
        try {
            // body is cleared before each hop, so a redirect's body does not end up in the error.
            HttpResponse resp = perform_in_origin(req, [&] { body.clear(); });
            if (resp.status >= 400) {
                std::string detail = body.empty() ? resp.reason : clip(body, 300);
                error = fmt::format("HTTP {} from {}{}", resp.status, conn_.url, detail.empty() ? "" : ": " + detail);
            }
        } catch (const HttpCancelled&) {
        } catch (const HttpError& e) {
            error = sse.overflowed() ? fmt::format("the server sent an event larger than {} bytes", MAX_MESSAGE_BYTES)
                                     : std::string(e.what());
        } catch (const InterruptedError&) {
            error = "interrupted";
        }
        // Read before taking mu_. A cancel, from close() or from the endpoint check above, leaves
        // error empty.
        bool closing = closing_.stop_requested();
        {
            std::lock_guard<std::mutex> lock(mu_);
            // An error set earlier by the endpoint check takes precedence over the one from the
            // transfer.
            if (stream_error_.empty()) stream_error_ = error;
            ended_ = true;
            cv_.notify_all();
        }
        (void)status;
        // A close we asked for is reported plainly, even if the transfer also failed.
        on_closed_(closing || error.empty() ? "Connection closed" : "Connection closed: " + error);
    }

    std::string server_;
    McpConnection conn_;
    MessageFn on_message_;
    ClosedFn on_closed_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string endpoint_;
    std::string stream_error_;
    bool ended_ = false;
    std::stop_source closing_;
    std::thread reader_;
};

}  // namespace

// ---- the session ----

struct McpSession::Pending {
    // Filled once by on_message; a request waits on State::cv until done is set.
    bool done = false;
    Value message;
};

// Shared by the session and its transport callbacks. mu guards every field, and cv is notified on
// each answer and on each close.
struct McpSession::State {
    std::mutex mu;
    std::condition_variable_any cv;
    // Requests awaiting an answer, keyed by JSON-RPC id. Each request removes its own entry on
    // every path out of request().
    std::map<int64_t, std::shared_ptr<Pending>> pending;
    // Ids start at 1 and only grow, so none is reused within a session.
    int64_t next_id = 1;
    // closed and close_reason are set once; later closes keep the first reason.
    bool closed = false;
    std::string close_reason;
};

McpSession::McpSession(std::string server_name)
    : server_name_(std::move(server_name)), state_(std::make_shared<State>()) {}

McpSession::~McpSession() {
    try {
        close();
    } catch (...) {
        // Nothing leaves a destructor; the transport has ended its server.
    }
}

std::shared_ptr<McpSession> McpSession::open(const std::string& server_name, const McpConnection& connection,
                                             std::chrono::milliseconds handshake_timeout) {
    std::shared_ptr<McpSession> s(new McpSession(server_name));
    if (connection.transport == "stdio") {
        s->transport_ = std::make_unique<StdioTransport>(server_name, connection);
    } else if (connection.transport == "http") {
        s->transport_ = std::make_unique<StreamableHttpTransport>(server_name, connection);
    } else if (connection.transport == "sse") {
        s->transport_ = std::make_unique<SseTransport>(server_name, connection);
    } else {
        throw McpError("ValueError", fmt::format("unsupported transport '{}'", connection.transport));
    }
    // The callbacks hold a raw pointer. ~McpSession calls close(), which closes the transport and
    // joins its reader threads before the session goes away.
    McpSession* raw = s.get();
    s->transport_->start([raw](Value m) { raw->on_message(std::move(m)); },
                         [raw](const std::string& reason) { raw->on_closed(reason); }, handshake_timeout);
    // capabilities is empty: the client offers the server nothing. That is why on_message answers
    // every server request except ping with method-not-found.
    Value params = {{"protocolVersion", MCP_PROTOCOL_VERSION},
                    {"capabilities", Value::object()},
                    {"clientInfo", {{"name", "vxdiag"}, {"version", VXDIAG_VERSION}}}};
    // The same timeout bounds the transport's start and the initialize request, so for SSE the
    // handshake can take up to twice it.
    Value result = s->request("initialize", std::move(params), handshake_timeout);
    // A missing version gives "", which is not in the list and fails the check.
    std::string version = result.value("protocolVersion", "");
    if (std::find(MCP_SUPPORTED_PROTOCOL_VERSIONS.begin(), MCP_SUPPORTED_PROTOCOL_VERSIONS.end(), version) ==
        MCP_SUPPORTED_PROTOCOL_VERSIONS.end()) {
        // Closed before throwing, so a started server is ended.
        s->close();
        throw runtime_error(fmt::format("Unsupported protocol version from the server: {}", version));
    }
    s->init_result_ = std::move(result);
    // The version is set before the initialized notice, so on HTTP that notice already carries the
    // version header.
    s->transport_->set_protocol_version(version);
    s->notify("notifications/initialized", nullptr);
    return s;
}

void McpSession::send(const Value& message, std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    transport_->send(message, std::move(stop), deadline);
}

// The pending entry is registered before sending, so an answer that arrives during send() is not
// lost; on streamable HTTP it always arrives there.
Value McpSession::request(const std::string& method, Value params, std::chrono::milliseconds timeout,
                          std::stop_token stop) {
    auto p = std::make_shared<Pending>();
    int64_t id;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (state_->closed) throw runtime_error(state_->close_reason);
        id = state_->next_id++;
        state_->pending[id] = p;
    }
    auto forget = [&] {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->pending.erase(id);
    };
    // One limit for the whole request: sending it and waiting for its answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The wait is reported in seconds: a 1500 ms timeout reads as 1.5.
    auto timed_out = [&] {
        return McpRequestTimedOut(fmt::format("Timed out while waiting for response to {}. Waited {} seconds.",
                                              method, timeout.count() / 1000.0));
    };
    Value msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // A null params is left out of the message rather than sent as null.
    if (!params.is_null()) msg["params"] = std::move(params);
    try {
        send(msg, stop, deadline);
    } catch (const McpTimeout&) {
        forget();
        if (interrupted()) throw InterruptedError();
        cancel_request(id, "the request timed out");
        throw timed_out();
    } catch (...) {
        forget();
        // A signal also ends the servers: their closing is no failure of its own.
        if (interrupted()) throw InterruptedError();
        // A stop that broke the send is reported as a cancel, not as the transport's error.
        if (stop.stop_requested()) throw McpError("RuntimeError", "the call was cancelled");
        throw;
    }
    // The lock is taken before done is checked, so an answer cannot slip in between the check and
    // the wait.
    std::unique_lock<std::mutex> lock(state_->mu);
    if (transport_->answers_in_send() && !p->done && !state_->closed) {
        // Nothing more can come: waiting would never end.
        state_->pending.erase(id);
        throw runtime_error("the server's reply to " + method + " carried no answer");
    }
    // The wait ends on an answer or on the session closing. wait_for with the stop token also
    // returns early when a stop is requested.
    auto ready = [&] { return p->done || state_->closed; };
    // Waited in short slices so that an interrupt ends the wait (a server
    // that never answers its handshake included).
    bool ok = false;
    bool stopped_by_signal = false;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100));
        // ok is the predicate's value: true on an answer or on close, false when a slice runs out
        // or a stop arrives.
        if ((ok = state_->cv.wait_for(lock, stop, slice, ready))) break;
        if (stop.stop_requested()) break;
        if (interrupted()) {
            stopped_by_signal = true;
            break;
        }
    }
    // The entry is removed under the lock, so an answer arriving later finds nothing and
    // on_message drops it.
    state_->pending.erase(id);
    if (!p->done) {
        std::string reason = state_->close_reason;
        bool closed = state_->closed;
        lock.unlock();
        // A signal also ends the servers: their closing is no failure of its own.
        if (interrupted()) stopped_by_signal = true;
        // Closed without an answer and without a signal: the transport's reason, which may include
        // the server's last stderr line, becomes the error.
        if (ok && closed && !stopped_by_signal) throw runtime_error(reason);
        if (stopped_by_signal) {
            {
                InterruptShield shield;
                cancel_request(id, "cancelled by the user");
            }
            throw InterruptedError();
        }
        if (stop.stop_requested()) {
            cancel_request(id, "cancelled by the user");
            throw McpError("RuntimeError", "the call was cancelled");
        }
        // Reaching here means the deadline passed with the session still open. The server is told
        // to cancel, and the caller gets the method's time-out.
        cancel_request(id, "the request timed out");
        throw timed_out();
    }
    lock.unlock();
    // An "error" member takes precedence over "result"; an answer with neither gives an empty
    // object.
    const Value& answer = p->message;
    if (answer.contains("error")) {
        const Value& err = answer["error"];
        // Uses the error's message text when it has one, otherwise the whole error value as text.
        std::string text = err.is_object() && err.contains("message") ? value_text(err["message"]) : value_text(err);
        throw McpError("McpError", text);
    }
    return answer.contains("result") ? answer["result"] : Value::object();
}

// Sent under MCP_CANCEL_NOTICE_TIMEOUT, so a server that stopped reading cannot hold the caller
// for long. Every failure is swallowed.
void McpSession::cancel_request(int64_t id, const std::string& reason) {
    try {
        notify("notifications/cancelled", {{"requestId", id}, {"reason", reason}}, MCP_CANCEL_NOTICE_TIMEOUT);
    } catch (...) {
        // The server may be the reason: telling it is a courtesy.
    }
}

// Nothing waits for an answer; only the send itself is bounded by timeout.
void McpSession::notify(const std::string& method, Value params, std::chrono::milliseconds timeout) {
    Value msg = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) msg["params"] = std::move(params);
    try {
        send(msg, {}, std::chrono::steady_clock::now() + timeout);
    } catch (const McpTimeout&) {
        throw runtime_error(fmt::format("Timed out while sending {}. Waited {} seconds.", method, timeout.count() / 1000.0));
    }
}

// Called from transport threads, or from within send() on streamable HTTP. A batch array is
// unrolled into its members.
void McpSession::on_message(Value message) {
    if (message.is_array()) {
        for (auto& m : message) on_message(std::move(m));
        return;
    }
    if (!message.is_object()) return;
    // A message with a method comes from the server. Notifications are only logged. Requests are
    // answered: ping with an empty result, anything else with JSON-RPC method-not-found (-32601).
    if (message.contains("method")) {
        std::string method = value_text(message["method"]);
        if (!message.contains("id")) {
            mcp_log().debug(fmt::format("MCP server '{}' notification {}", server_name_, method));
            return;
        }
        Value reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
        if (method == "ping")
            reply["result"] = Value::object();
        else
            reply["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
        try {
            // The reply is sent from the callback's own thread. Failures are only logged, since no
            // caller waits on the server's request.
            send(reply, {}, std::chrono::steady_clock::now() + MCP_NOTIFY_TIMEOUT);
        } catch (const McpError& e) {
            mcp_log().debug(fmt::format("answering {} of MCP server '{}': {}", method, server_name_, e.what()));
        }
        return;
    }
    // Answers must carry an integer id. Other ids are dropped, and so are ids no request is
    // waiting for, whether late, cancelled or unknown.
    if (!message.contains("id") || !message["id"].is_number_integer()) return;
    int64_t id = message["id"].get<int64_t>();
    std::lock_guard<std::mutex> lock(state_->mu);
    auto it = state_->pending.find(id);
    if (it == state_->pending.end()) return;
    it->second->message = std::move(message);
    it->second->done = true;
    state_->cv.notify_all();
}

// Only the first reason is kept: a transport that reports the end twice, or after close(), does
// not overwrite it.
void McpSession::on_closed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->closed) {
        state_->closed = true;
        state_->close_reason = reason;
    }
    state_->cv.notify_all();
}

// The session is marked closed before the transport is, so waiting requests end with "the session
// was closed" rather than the transport's later reason.
void McpSession::close() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (!state_->closed) {
            state_->closed = true;
            state_->close_reason = "the session was closed";
        }
        state_->cv.notify_all();
    }
    if (transport_) transport_->close();
}

bool McpSession::closed() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->closed;
}

std::vector<Value> McpSession::list_tools(std::chrono::milliseconds timeout) {
    // One limit for the whole listing, however many pages the server cuts it
    // into, and a byte cap on what is kept of it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Value> tools;
    size_t kept = 0;
    std::optional<std::string> cursor;
    int pages = 0;
    // A 60 s listing whose pages arrive 25 s apart has 10 s left for the third page. If that third
    // page times out, the listing fails reporting 2 pages.
    auto too_long = [&] {
        return runtime_error(fmt::format("the server's tool list did not end within {} seconds ({} pages, {} tools)",
                                         timeout.count() / 1000.0, pages, tools.size()));
    };
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Checked before each page, so a deadline that passed between pages fails with the
        // listing's message.
        if (left.count() <= 0) throw too_long();
        Value params = Value::object();
        if (cursor) params["cursor"] = *cursor;
        Value result;
        try {
            // The first page has the whole limit (its time-out says so).
            result = request("tools/list", std::move(params), pages == 0 ? timeout : left);
        } catch (const McpRequestTimedOut&) {
            // A later page had only what was left of the whole limit: its
            // time-out is the listing's (a clock check here could fall a
            // fraction of a millisecond short of the deadline).
            if (pages > 0) throw too_long();
            throw;
        }
        ++pages;
        if (result.contains("tools") && result["tools"].is_array())
            for (auto& t : result["tools"]) {
                // Entries that are not objects with a string name are skipped and do not count
                // toward the cap.
                if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
                // The cap counts the serialized size of every kept tool across all pages. A third
                // page that pushes the total past MAX_MESSAGE_BYTES fails the listing with pages =
                // 3.
                kept += json_dumps(t).size();
                if (kept > MAX_MESSAGE_BYTES)
                    throw runtime_error(fmt::format("the server's tool list is larger than {} bytes ({} pages)",
                                                    MAX_MESSAGE_BYTES, pages));
                tools.push_back(std::move(t));
            }
        // A missing or non-string nextCursor ends the listing.
        if (!result.contains("nextCursor") || !result["nextCursor"].is_string()) return tools;
        std::string next = result["nextCursor"].get<std::string>();
        // Only a cursor equal to the previous one is caught; a longer cycle ends at the deadline.
        if (cursor && next == *cursor) throw runtime_error("the server repeated its tool-list cursor " + next);
        cursor = next;
    }
}

Value McpSession::call_tool(const std::string& name, const Value& arguments, std::stop_token stop,
                           std::chrono::milliseconds timeout) {
    // Arguments that are not an object are sent as an empty object.
    Value params = {{"name", name}, {"arguments", arguments.is_object() ? arguments : Value::object()}};
    return request("tools/call", std::move(params), timeout, std::move(stop));
}

// ---- tools ----

std::string mcp_tool_name(const std::string& server_name, const std::string& tool_name) {
    // Server "my.srv" and tool "get data" give "my_srv__get_data": every character other than
    // letters, digits, '_' and '-' becomes '_', so different names can map to the same result.
    std::string out = server_name + "__" + tool_name;
    for (char& c : out)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) c = '_';
    return out;
}

namespace {

// Text-only content becomes one string, with blocks joined by newlines. Any image turns the output
// into a list of text and image_url blocks in their original order.
ToolOutput convert_result(const Value& result) {
    std::vector<Value> blocks;
    std::string text;
    bool only_text = true;
    bool first = true;
    auto add_text = [&](const std::string& t) {
        if (!first) text += "\n";
        text += t;
        first = false;
        blocks.push_back({{"type", "text"}, {"text", t}});
    };
    if (result.contains("content") && result["content"].is_array()) {
        for (const auto& block : result["content"]) {
            // Blocks that are not objects, or have an unknown type, are passed on as their JSON
            // text.
            std::string type = block.is_object() ? block.value("type", "") : "";
            if (type == "text") {
                add_text(value_text(block.value("text", Value(""))));
            } else if (type == "image" && block.contains("data")) {
                only_text = false;
                // Image data is wrapped as a data: URL, with the MIME type defaulting to
                // image/png.
                std::string mime = block.value("mimeType", "image/png");
                blocks.push_back(
                    {{"type", "image_url"},
                     {"image_url", {{"url", "data:" + mime + ";base64," + value_text(block["data"])}}}});
            } else if (type == "resource" && block.contains("resource") && block["resource"].is_object() &&
                       block["resource"].contains("text")) {
                add_text(value_text(block["resource"]["text"]));
            } else {
                add_text(json_dumps(block));
            }
        }
    }
    // structuredContent is used only when the content produced no block.
    if (blocks.empty() && result.contains("structuredContent")) add_text(json_dumps(result["structuredContent"]));
    // isError counts only as a true boolean. An error result keeps just its text; any images are
    // dropped.
    bool is_error = result.contains("isError") && result["isError"].is_boolean() && result["isError"].get<bool>();
    if (is_error) return ToolOutput::error(text.empty() ? "Error: the tool failed" : text);
    if (only_text) return ToolOutput(text);
    Value list = Value::array();
    for (auto& b : blocks) list.push_back(std::move(b));
    return ToolOutput(std::move(list));
}

}  // namespace

// The tool keeps only a weak reference, so it does not keep the session or its server alive. Once
// the session is gone, calls return an error output.
ToolPtr make_mcp_tool(const std::shared_ptr<McpSession>& session, const Value& tool) {
    std::string remote = value_text(tool["name"]);
    std::string description = tool.contains("description") && tool["description"].is_string()
                                  ? tool["description"].get<std::string>()
                                  : "";
    Value schema = tool.contains("inputSchema") && tool["inputSchema"].is_object() ? tool["inputSchema"]
                                                                                   : Value::object();
    // A schema without a type is given type object.
    if (!schema.contains("type")) schema["type"] = "object";
    std::weak_ptr<McpSession> weak = session;
    std::string server = session->server_name();
    return make_tool(mcp_tool_name(server, remote), description, std::move(schema),
                     [weak, remote, server](const Value& args, ToolContext& ctx) -> ToolOutput {
                         auto s = weak.lock();
                         if (!s) return ToolOutput::error("Error: the MCP server '" + server + "' is not connected");
                         try {
                             // McpErrors, time-outs and server error answers included, become
                             // error output; other exceptions pass on to the caller.
                             return convert_result(s->call_tool(remote, args, ctx.stop_token()));
                         } catch (const McpError& e) {
                             return ToolOutput::error(
                                 fmt::format("Error: MCP tool '{}' of server '{}' failed: {}", remote, server, e.what()));
                         }
                     });
}

// Transport names are checked once here, so a bad configuration fails before any server is
// started.
MultiServerMcpClient::MultiServerMcpClient(std::vector<std::pair<std::string, McpConnection>> connections)
    : connections_(std::move(connections)) {
    for (const auto& [name, c] : connections_)
        if (c.transport != "stdio" && c.transport != "http" && c.transport != "sse")
            throw McpError("ValueError", fmt::format("Server '{}' has unsupported transport '{}'", name, c.transport));
}

// Each call opens a new session, and with it a new process or connection; nothing is cached. The
// first server with a matching name is used.
std::shared_ptr<McpSession> MultiServerMcpClient::session(const std::string& server_name,
                                                          std::chrono::milliseconds handshake_timeout) const {
    for (const auto& [name, c] : connections_)
        if (name == server_name) return McpSession::open(name, c, handshake_timeout);
    throw McpError("ValueError", fmt::format("Couldn't find a server with name '{}'", server_name));
}

}  // namespace vxdiag::agent
