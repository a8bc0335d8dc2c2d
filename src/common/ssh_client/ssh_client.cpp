#include "common/ssh_client/ssh_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/lingering_work.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/docker_client.hpp"
#include "common/ssh_client/kubernetes_client.hpp"
#include "common/ssh_client/local_client.hpp"
#include "common/ssh_client/remote_client.hpp"
#include "common/ssh_client/transfer_watch.hpp"
#include "common/tool/echoed_value.hpp"

namespace vxdiag {

namespace {

std::string trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// A client kind's failure as the facade passes it on: each value of the node
// record in it (an address, a user, a port, a path of the cluster file, of
// any length) cut as every echoed value is.
std::string node_values_cut(std::string text, const Value& node) {
    if (!node.is_object()) return text;
    for (auto it = node.begin(); it != node.end(); ++it)
        if (it->is_string() && it.key().find("password") == std::string::npos)
            text = echoed_within(text, it->get_ref<const std::string&>());
    return text;
}

// The client kind for an ssh_type.
std::shared_ptr<SsherClient> make_client_kind(const std::string& type, const HandlerContext& ctx, const Value& node) {
    if (type == "local") return std::make_shared<LocalClient>(ctx, node);
    if (type == "remote" || type == "ssh") return std::make_shared<RemoteClient>(ctx, node);
    if (type == "docker") return std::make_shared<DockerClient>(ctx, node);
    if (type == "kubernetes") return std::make_shared<KubernetesClient>(ctx, node);
    throw VXDIAGException(fmt::format("the ssh type is not support: {0}", type));
}

}  // namespace

int SshClient::cmd_exec_timeout_setting(const Value& inner) {
    Value v = vxdiag_inner_key(inner, "ssh_client", "cmd_exec_timeout");
    if (v.is_null()) return SshClient::kDefaultCmdExecTimeout;
    long long n = 0;
    bool ok = false;
    if (v.is_number_integer()) {
        n = v.get<long long>();
        ok = true;
    } else if (v.is_number_float()) {
        n = static_cast<long long>(v.get<double>());
        ok = true;
    } else if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        try {
            size_t used = 0;
            n = std::stoll(t, &used);
            ok = used == t.size();
        } catch (const std::exception&) {
        }
    }
    if (!ok || n < 1 || n > 24LL * 3600 * 365)
        throw VXDIAGException(fmt::format(
            "inner configuration vxdiag.ssh_client.cmd_exec_timeout must be a whole number of seconds, got {0}",
            value_text(v)));
    return static_cast<int>(n);
}

SshClient::SshClient(const HandlerContext& context, const Value& node) : SafeStdio(context.stdio) {
    if (node.is_null()) throw VXDIAGException("SshHelper init error: node is None");
    node_ = node;
    context_.handler_name = context.handler_name;
    context_.stdio = context.stdio;
    context_.inner_config = context.inner_config;
    ssh_type_ = node_text(node, "ssh_type");
    if (ssh_type_.empty()) ssh_type_ = "remote";
    init();
    cmd_exec_timeout_ = cmd_exec_timeout_setting(context_.inner_config);
    transfer_stall_setting(context_.inner_config);  // an unusable value is refused here, naming the setting
}

std::vector<std::string> SshClient::local_ip() const {
    std::vector<std::string> ips;
    char host[256] = {0};
    std::string failure;
    if (::gethostname(host, sizeof host - 1) != 0) {
        failure = std::strerror(errno);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host, nullptr, &hints, &res);
        if (rc != 0) {
            failure = fmt::format("{0}: {1}", host, gai_strerror(rc));
        } else {
            for (addrinfo* p = res; p; p = p->ai_next) {
                char buf[INET6_ADDRSTRLEN] = {0};
                const void* addr = p->ai_family == AF_INET
                                       ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                                       : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
                if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) &&
                    ::inet_ntop(p->ai_family, addr, buf, sizeof buf))
                    ips.emplace_back(buf);
            }
            ::freeaddrinfo(res);
        }
    }
    if (!failure.empty()) {
        stdio->warn(fmt::format("get local ip warn: {} . Set local_ip Is 127.0.0.1", failure));
        ips.clear();
    }
    ips.emplace_back("127.0.0.1");
    std::sort(ips.begin(), ips.end());
    ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
    return ips;
}

void SshClient::init() {
    try {
        ssh_type_ = node_text(node_, "ssh_type");
        if (ssh_type_.empty()) ssh_type_ = "remote";
        if (ssh_type_ == "remote" || ssh_type_ == "ssh") {
            std::string ip = node_text(node_, "ip");
            if (ip.empty()) throw VXDIAGException("the node ip is None");
            auto locals = local_ip();
            if (std::find(locals.begin(), locals.end(), ip) != locals.end()) ssh_type_ = "local";
        }
        client_ = make_client_kind(ssh_type_, context_, node_);
        if (leftovers_) client_->keep_leftovers(leftovers_);
    } catch (const VXDIAGSSHConnException& e) {
        std::string msg = fmt::format("init ssh client error: {}", node_values_cut(e.what(), node_));
        stdio->error(msg);
        throw VXDIAGSSHConnException(msg);
    } catch (const std::exception& e) {
        std::string msg = fmt::format("init ssh client error: {}", node_values_cut(e.what(), node_));
        stdio->error(msg);
        throw VXDIAGException(msg);
    }
}

bool SshClient::is_cmd_denied(const std::string& t) {
    static const char* const kDenied[] = {"rm -rf /", ":(){:|:&};:", "reboot", "shutdown"};
    for (const char* d : kDenied)
        if (t == d) return true;
    // "kill -9 <digits>" at the start, whatever follows.
    static const std::string kill9 = "kill -9 ";
    return t.compare(0, kill9.size(), kill9) == 0 && t.size() > kill9.size() &&
           std::isdigit(static_cast<unsigned char>(t[kill9.size()]));
}

void SshClient::check_cmd_safe(const std::string& cmd) const {
    std::string t = trim(cmd);
    if (is_cmd_denied(t)) {
        std::string msg = fmt::format("cmd is not safe: {}", echoed(t, kEchoedCommandChars));
        stdio->error(msg);
        throw VXDIAGException(msg);
    }
    // A container's exec takes the command as one argument (in a URL for
    // Kubernetes): past what a shell takes it could only fail obscurely.
    if (cmd.size() > kCommandArgBudget && (ssh_type_ == "docker" || ssh_type_ == "kubernetes")) {
        std::string msg = fmt::format("the command is {0} bytes, more than the {1} bytes a {2} node takes: {3}",
                                      cmd.size(), kCommandArgBudget, ssh_type_, shown_command(cmd));
        stdio->error(msg);
        throw VXDIAGShellCmdException(msg);
    }
}

template <class R, class Fn>
R SshClient::run_limited(const std::string& cmd, int limit, Fn fn, bool may_retry) {
    // The slot and the kind are shared with the worker: a worker abandoned after
    // the limit keeps both alive until its command ends.
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<R> value;
        std::exception_ptr error;
        // Stopped at the time limit: the kind ends its command as it does
        // for an interrupt (local group killed, remote channel signalled and
        // closed) instead of leaving it running behind an abandoned thread.
        std::stop_source stop;
    };
    // One run on a worker thread; absent means "the connection was gone, retry".
    check_interrupt();
    // A caller that must finish its work after Ctrl-C (a clean-up) passes that on to its worker.
    const bool shielded = interrupt_shielded();
    auto attempt = [&](bool allow_retry) -> std::optional<R> {
        auto slot = std::make_shared<Slot>();
        std::shared_ptr<SsherClient> kind = client_;
        // Should the caller give up on it, the program still waits for its
        // end before it exits.
        start_lingering_thread([slot, kind, fn, cmd, shielded]() mutable {
            std::optional<R> v;
            std::exception_ptr err;
            try {
                std::optional<InterruptShield> shield;
                if (shielded) shield.emplace();
                CancelScope scope(slot->stop.get_token());
                v = fn(*kind, cmd);
            } catch (...) {
                err = std::current_exception();
            }
            // Once `done` is set the caller may drop its client: the
            // connection is closed on the caller's thread then, not here.
            kind.reset();
            std::lock_guard<std::mutex> lk(slot->mu);
            slot->value = std::move(v);
            slot->error = err;
            slot->done = true;
            slot->cv.notify_all();
        });
        // Waited in short slices: the first Ctrl-C ends the wait at once. The
        // kinds end their command on it themselves (the local child's process
        // group is killed, a remote channel or stream is closed); they are
        // given a moment for that before the interrupt goes on.
        std::unique_lock<std::mutex> lk(slot->mu);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
        bool done = false;
        while (!(done = slot->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return slot->done; })) &&
               std::chrono::steady_clock::now() < deadline) {
            if (interrupted()) {
                slot->cv.wait_for(lk, std::chrono::seconds(3), [&] { return slot->done; });
                throw InterruptedError();
            }
        }
        if (!done) {
            slot->stop.request_stop();
            slot->cv.wait_for(lk, std::chrono::seconds(3), [&] { return slot->done; });
            lk.unlock();
            stdio->error(fmt::format("Command execution timeout after {} seconds: {}", limit, shown_command(cmd)));
            throw TimeoutException(fmt::format("node: {} Command execution timeout after {} seconds: {}", get_name(),
                                               limit, shown_command(cmd)));
        }
        if (slot->error) {
            if (allow_retry) {
                try {
                    std::rethrow_exception(slot->error);
                } catch (const std::exception& e) {
                    if (std::string_view(e.what()).find("open_session") == std::string_view::npos) throw;
                    stdio->verbose(fmt::format("SSH connection failed, reconnecting and retrying: {}", e.what()));
                    return std::nullopt;
                }
            }
            std::rethrow_exception(slot->error);
        }
        return std::move(slot->value);
    };
    std::optional<R> r = attempt(may_retry);
    if (!r) {
        ssh_reconnect();
        r = attempt(false);
    }
    return std::move(*r);
}

std::string SshClient::exec_cmd(const std::string& cmd, std::optional<int> timeout) {
    check_cmd_safe(cmd);
    int limit = timeout.value_or(cmd_exec_timeout_);
    return trim(run_limited<std::string>(cmd, limit, [](SsherClient& k, const std::string& c) { return k.exec_cmd(c); }));
}

namespace {

// Stands between a client kind, which may run on after the caller gave up on
// it, and the caller's sink: trims the text and stops passing anything on
// once the caller detached. A failure of the sink is kept for the caller.
class StreamRelay : public OutputSink {
public:
    explicit StreamRelay(OutputSink& target) : trim_(target) {}
    void write(std::string_view piece) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!attached_ || error_) return;
        try {
            trim_.write(piece);
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    void restart() override {
        std::lock_guard<std::mutex> lock(mu_);
        if (!attached_ || error_) return;
        try {
            trim_.restart();
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    // A second attempt (after a reconnect) starts from nothing.
    void begin_attempt() {
        std::lock_guard<std::mutex> lock(mu_);
        if (attached_ && !error_ && trim_.wrote()) trim_.restart();
    }
    void detach() {
        std::lock_guard<std::mutex> lock(mu_);
        attached_ = false;
    }
    std::exception_ptr error() {
        std::lock_guard<std::mutex> lock(mu_);
        return error_;
    }

private:
    std::mutex mu_;
    bool attached_ = true;
    std::exception_ptr error_;
    TrimStream trim_;
};

}  // namespace

void SshClient::exec_cmd_streamed(const std::string& cmd, OutputSink& sink, std::optional<int> timeout) {
    check_cmd_safe(cmd);
    int limit = timeout.value_or(cmd_exec_timeout_);
    auto relay = std::make_shared<StreamRelay>(sink);
    struct Detach {
        std::shared_ptr<StreamRelay> relay;
        ~Detach() { relay->detach(); }
    } detach{relay};
    run_limited<bool>(cmd, limit, [relay](SsherClient& k, const std::string& c) {
        relay->begin_attempt();
        k.exec_cmd_streamed(c, *relay);
        return true;
    });
    if (auto error = relay->error()) std::rethrow_exception(error);
}

ExecResult SshClient::exec_cmd_result(const std::string& cmd, std::optional<int> timeout) {
    check_cmd_safe(cmd);
    int limit = timeout.value_or(cmd_exec_timeout_);
    return run_limited<ExecResult>(cmd, limit, [](SsherClient& k, const std::string& c) { return k.exec(c); });
}

std::shared_ptr<HostSession> SshClient::open_session() {
    try {
        return client_->open_session();
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->verbose(fmt::format("no host session on {0}: {1}", get_name(), e.what()));
        return nullptr;
    }
}

ExecResult SshClient::exec_in_session(const std::shared_ptr<HostSession>& session, const std::string& cmd,
                                      std::optional<int> timeout) {
    check_cmd_safe(cmd);
    int limit = timeout.value_or(cmd_exec_timeout_);
    // No reconnect and retry: the session belongs to the connection it began on.
    return run_limited<ExecResult>(
        cmd, limit, [session](SsherClient&, const std::string& c) { return session->run(c); }, false);
}

ExecResult HostCommands::run(const std::string& cmd, std::optional<int> timeout) {
    if (!opened_) {
        opened_ = true;
        session_ = client_.open_session();
    }
    if (session_ && session_->alive()) {
        try {
            return client_.exec_in_session(session_, cmd, timeout);
        } catch (const SessionUnavailable& e) {
            client_.stdio->verbose(
                fmt::format("the host session on {0} is not available ({1}): commands run on their own",
                            client_.get_name(), e.what()));
            session_.reset();
        }
    }
    return client_.exec_cmd_result(cmd, timeout);
}

bool HostCommands::guard(const std::string& dir) {
    if (!session_ || !session_->alive()) return false;
    try {
        return session_->guard(dir);
    } catch (const std::exception& e) {
        client_.stdio->verbose(fmt::format("the host session on {0} cannot guard {1}: {2}", client_.get_name(), dir,
                                           e.what()));
        return false;
    }
}

void SshClient::download(const std::string& remote_path, const std::string& local_path,
                         std::optional<uint64_t> size_on_node) {
    stdio->verbose(fmt::format("download file: {} to {}", remote_path, local_path));
    std::filesystem::path parent = std::filesystem::path(local_path).parent_path();
    if (!parent.empty()) {
        stdio->verbose(fmt::format("download file mkdir local dir {0}", parent.string()));
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) stdio->warn(fmt::format("mkdir local dir {0} error: {1}", parent.string(), ec.message()));
    }
    client_->download(remote_path, local_path, size_on_node);
}

void SshClient::upload(const std::string& remote_path, const std::string& local_path) {
    client_->upload(remote_path, local_path);
}

std::string SshClient::ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd,
                                                    int time_out) {
    return client_->ssh_invoke_shell_switch_user(new_user, cmd, time_out);
}

std::unique_ptr<HostPathGuard> SshClient::guard_path(const std::string& path) {
    try {
        return client_->guard_path(path);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio->verbose(fmt::format("no guard for {0} on {1}: {2}", path, get_name(), e.what()));
        return nullptr;
    }
}

void SshClient::keep_leftovers(std::shared_ptr<RunLeftovers> leftovers) {
    leftovers_ = std::move(leftovers);
    client_->keep_leftovers(leftovers_);
}

void SshClient::ssh_close() { client_->ssh_close(); }

void SshClient::ssh_reconnect() {
    // A reconnect that fails keeps the old kind: the facade must stay usable
    // (its failures, its name) for the caller that catches this failure.
    std::shared_ptr<SsherClient> old = std::move(client_);
    std::string old_type = ssh_type_;
    try {
        init();
    } catch (...) {
        client_ = std::move(old);
        ssh_type_ = old_type;
        throw;
    }
}

std::string SshClient::get_name() const {
    std::string n = client_->get_name();
    std::replace(n.begin(), n.end(), ':', '_');
    std::replace(n.begin(), n.end(), '.', '_');
    return n;
}

std::string SshClient::get_ip() const { return client_->get_ip(); }

}  // namespace vxdiag
