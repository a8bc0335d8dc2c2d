#include "common/ssh_client/remote_client.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/tool/shell_quote.hpp"

namespace vxdiag {

// One libssh session. libssh sessions are not thread-safe: every libssh call on
// `session` (and its channels) is made holding `mu`. Waiting for data happens
// outside the lock, so commands on separate channels proceed side by side.
struct SshConnection {
    std::mutex mu;
    ssh_session session = nullptr;
    ssh_event event = nullptr;  // drives the session without blocking
    int fd = -1;
    bool closed = false;        // ended by this client

    ~SshConnection() {
        if (event) {
            if (session) ssh_event_remove_session(event, session);
            ssh_event_free(event);
        }
        if (session) {
            if (ssh_is_connected(session)) ssh_disconnect(session);
            ssh_free(session);
        }
    }

    void disconnect_locked() {
        if (closed) return;
        closed = true;
        if (event) {
            ssh_event_remove_session(event, session);
            ssh_event_free(event);
            event = nullptr;
        }
        if (ssh_is_connected(session)) ssh_disconnect(session);
    }
};

namespace {

std::once_flag g_ssh_init;
// Password prompts from parallel logins appear one at a time.
std::mutex g_prompt_mu;

// State of one command's channel, filled by libssh callbacks (which run only
// inside libssh calls, so always under the connection lock).
struct ChannelState {
    std::string out, err;
    const RemoteClient::ChannelHooks* hooks = nullptr;
    int exit_status = -1;
    bool exit_seen = false;
    bool eof = false;
    bool closed = false;
    ssh_channel_callbacks_struct cb{};
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
    auto* st = static_cast<ChannelState*>(ud);
    const auto* hook = st->hooks ? (is_stderr ? &st->hooks->on_err : &st->hooks->on_out) : nullptr;
    if (hook && *hook)
        (*hook)(std::string_view(static_cast<const char*>(data), len));
    else
        (is_stderr ? st->err : st->out).append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
}
void on_eof(ssh_session, ssh_channel, void* ud) { static_cast<ChannelState*>(ud)->eof = true; }
void on_close(ssh_session, ssh_channel, void* ud) { static_cast<ChannelState*>(ud)->closed = true; }
void on_exit_status(ssh_session, ssh_channel, int status, void* ud) {
    auto* st = static_cast<ChannelState*>(ud);
    st->exit_status = status;
    st->exit_seen = true;
}
void on_exit_signal(ssh_session, ssh_channel, const char*, int, const char*, const char*, void* ud) {
    static_cast<ChannelState*>(ud)->exit_seen = true;
}

std::string ssh_error_text(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "unknown SSH error";
}

std::string sftp_error_text(sftp_session sftp, ssh_session s) {
    int code = sftp ? sftp_get_error(sftp) : 0;
    static const char* names[] = {"ok", "end of file", "no such file", "permission denied", "failure",
                                  "bad message", "no connection", "connection lost", "operation unsupported",
                                  "invalid handle", "no such path", "file already exists", "write protected",
                                  "no media"};
    std::string t = ssh_error_text(s);
    if (code > 0 && code < static_cast<int>(sizeof names / sizeof names[0])) t = std::string(names[code]) + " (" + t + ")";
    return t;
}

// Switches may come as text from --inner_config: "false", "0", "no", "off"
// and "" are off there, like everywhere else.
bool inner_switch_on(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return text_to_bool(v.get<std::string>());
    return value_truthy(v);
}

std::string server_key_fingerprint(ssh_session s) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK) return "unknown";
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    std::string fp = "unknown";
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == SSH_OK) {
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
        if (text) {
            fp = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key)), text);
            ssh_string_free_char(text);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return fp;
}

}  // namespace

std::string strip_klist_notice(std::string text) {
    static const std::string head = "klist: No credentials cache found (filename: ";
    size_t pos = 0;
    while ((pos = text.find(head, pos)) != std::string::npos) {
        size_t start = pos + head.size();
        // At least one character of the file name, then the first ")" on the same line.
        size_t eol = text.find('\n', start);
        size_t close = start < text.size() && text[start] != '\n' ? text.find(')', start + 1) : std::string::npos;
        if (close == std::string::npos || (eol != std::string::npos && close > eol)) {
            pos = start;
            continue;
        }
        text.erase(pos, close + 1 - pos);
    }
    return text;
}

std::string expand_home(const std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + path.substr(1);
}

RemoteClient::RemoteClient(const HandlerContext& context, const Value& node) : SsherClient(context, node) {
    ssh_type_ = "remote";
    host_ip = node_text(node, "ip");
    username = node_text(node, "ssh_username");
    std::string port = node_text(node, "ssh_port");
    try {
        ssh_port = port.empty() ? 22 : std::stoi(port);
    } catch (const std::exception&) {
        throw VXDIAGSSHConnException(fmt::format("ssh {0} port {1} failed, exception:invalid ssh_port", host_ip, port));
    }
    password = node_text(node, "ssh_password");
    key_file = expand_home(node_text(node, "ssh_key_file"));
    remote_client_sudo_ = inner_switch_on(vxdiag_inner_key(inner_config_manager, "ssh_client", "remote_client_sudo"));
    strict_host_key_checking_ =
        inner_switch_on(vxdiag_inner_key(inner_config_manager, "basic", "strict_host_key_checking"));
    if (inner_switch_on(vxdiag_inner_key(inner_config_manager, "basic", "dis_rsa_algorithms")))
        disabled_rsa_algorithms_ = std::set<std::string>{"rsa-sha2-512", "rsa-sha2-256"};
    login();
}

RemoteClient::~RemoteClient() = default;

void RemoteClient::login() {
    std::call_once(g_ssh_init, [] { ssh_init(); });
    auto conn = std::make_shared<SshConnection>();
    ssh_session s = ssh_new();
    if (!s) throw VXDIAGSSHConnException(fmt::format("ssh {0} port {1} failed, exception:out of memory", host_ip, ssh_port));
    conn->session = s;
    auto fail = [&](const std::string& why) -> VXDIAGSSHConnException {
        return VXDIAGSSHConnException(fmt::format("ssh {0} port {1} failed, exception:{2}", host_ip, ssh_port, why));
    };

    // The control user's files follow $HOME, so that a run (or a test) with
    // another HOME uses that home's known-hosts file and identities.
    const char* home = std::getenv("HOME");
    std::string ssh_dir = std::string(home ? home : "") + "/.ssh";
    std::string known_hosts = ssh_dir + "/known_hosts";
    int process_config = 0;  // the node record says everything; ~/.ssh/config does not change it
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    ssh_options_set(s, SSH_OPTIONS_HOST, host_ip.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &ssh_port);
    // Small request/answer exchanges (channel opens, sftp writes) must not wait for Nagle.
    int nodelay = 1;
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
    if (!username.empty()) ssh_options_set(s, SSH_OPTIONS_USER, username.c_str());
    ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
    if (disabled_rsa_algorithms_) {
        // Public-key signatures without RFC 8332's rsa-sha2 algorithms.
        const char* types =
            "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
            "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,ssh-rsa";
        if (ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, types) != SSH_OK)
            throw fail("cannot set public-key algorithms: " + ssh_error_text(s));
    }

    if (ssh_connect(s) != SSH_OK) throw fail(ssh_error_text(s));

    // Host key: a changed key is always refused; an unknown one only when strict.
    switch (ssh_session_is_known_server(s)) {
        case SSH_KNOWN_HOSTS_OK:
            break;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER:
            throw fail(fmt::format("the host key of {0} port {1} differs from the one in {2} ({3}); refusing to connect",
                                   host_ip, ssh_port, known_hosts, server_key_fingerprint(s)));
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            if (strict_host_key_checking_)
                throw fail(fmt::format("the host key of {0} port {1} is not in {2} and strict_host_key_checking is "
                                       "on ({3})",
                                       host_ip, ssh_port, known_hosts, server_key_fingerprint(s)));
            stdio->log(INFO, fmt::format("accepting the unknown host key of {0} port {1} for this connection: {2}",
                                         host_ip, ssh_port, server_key_fingerprint(s)));
            break;
        default:
            throw fail("host key check failed: " + ssh_error_text(s));
    }

    auto denied = [&](int rc) -> bool {
        if (rc == SSH_AUTH_ERROR) throw fail(ssh_error_text(s));
        return rc != SSH_AUTH_SUCCESS;
    };
    // The key agent and the default keys of ~/.ssh. For a private key without its ".pub", the
    // library derives and writes that file, so another node's login started at the same moment
    // can read it half written: such an error is tried once more before it counts.
    auto auto_keys = [&]() -> int {
        int rc = ssh_userauth_publickey_auto(s, nullptr, nullptr);
        if (rc == SSH_AUTH_ERROR && ssh_is_connected(s)) rc = ssh_userauth_publickey_auto(s, nullptr, nullptr);
        return rc;
    };
    if (!key_file.empty()) {
        ssh_key priv = nullptr;
        if (ssh_pki_import_privkey_file(key_file.c_str(), nullptr, nullptr, nullptr, &priv) != SSH_OK)
            throw fail(fmt::format("cannot read the key file {0}", key_file));
        int rc = ssh_userauth_publickey(s, nullptr, priv);
        ssh_key_free(priv);
        if (denied(rc) && denied(auto_keys())) {
            // The prompt needs a person at a terminal; elsewhere the login fails plainly.
            if (!::isatty(STDIN_FILENO) || stdio->silent() || stdio->is_fake())
                throw fail(fmt::format("the server refused the key {0} for {1} and no terminal is there to ask for a "
                                       "password",
                                       key_file, username));
            {
                std::lock_guard<std::mutex> lk(g_prompt_mu);
                stdio->print(fmt::format("Authentication failed, Input {0}@{1} password:", username, host_ip));
                password = stdio->read_password("");
            }
            if (denied(ssh_userauth_password(s, nullptr, password.c_str())))
                throw VXDIAGSSHConnException(fmt::format("Authentication failed for {0}@{1}: {2}", username, host_ip,
                                                         ssh_error_text(s)));
        }
    } else {
        // With a password at hand, a default key that cannot be read is no reason to fail.
        int rc = auto_keys();
        bool ok = rc == SSH_AUTH_SUCCESS;
        if (rc == SSH_AUTH_ERROR && (password.empty() || !ssh_is_connected(s))) denied(rc);
        if (!ok && !password.empty()) ok = !denied(ssh_userauth_password(s, nullptr, password.c_str()));
        if (!ok)
            throw VXDIAGSSHConnException(fmt::format("Authentication failed for {0}@{1} port {2}: {3}", username,
                                                     host_ip, ssh_port, ssh_error_text(s)));
    }

    conn->fd = ssh_get_fd(s);
    conn->event = ssh_event_new();
    if (!conn->event || ssh_event_add_session(conn->event, s) != SSH_OK) throw fail("cannot watch the session");
    ssh_fd_ = std::move(conn);
}

bool RemoteClient::is_connection_alive() const {
    auto conn = ssh_fd_;
    if (!conn) return false;
    std::lock_guard<std::mutex> lk(conn->mu);
    return !conn->closed && ssh_is_connected(conn->session);
}

void RemoteClient::close_connection() {
    auto conn = ssh_fd_;
    if (!conn) return;
    std::lock_guard<std::mutex> lk(conn->mu);
    conn->disconnect_locked();
}

ExecResult RemoteClient::run_on_channel(const std::string& cmd, const ChannelHooks* hooks) {
    auto conn = ssh_fd_;  // kept alive by this call even if the client is replaced
    auto shell_fail = [&](const std::string& why) {
        return VXDIAGShellCmdException(
            fmt::format("Execute Shell command on server {0} failed, command=[{1}], exception:{2}", host_ip, cmd, why));
    };
    auto st = std::make_unique<ChannelState>();
    st->hooks = hooks;
    ssh_channel ch = nullptr;
    {
        std::lock_guard<std::mutex> lk(conn->mu);
        // A connection that is gone can only be replaced: the facade reconnects
        // when it sees "open_session" in the failure.
        if (conn->closed || !ssh_is_connected(conn->session))
            throw shell_fail("open_session: the SSH connection is closed");
        ch = ssh_channel_new(conn->session);
        if (!ch) throw shell_fail("open_session: " + ssh_error_text(conn->session));
        ssh_callbacks_init(&st->cb);
        st->cb.userdata = st.get();
        st->cb.channel_data_function = on_data;
        st->cb.channel_eof_function = on_eof;
        st->cb.channel_close_function = on_close;
        st->cb.channel_exit_status_function = on_exit_status;
        st->cb.channel_exit_signal_function = on_exit_signal;
        ssh_set_channel_callbacks(ch, &st->cb);
        if (ssh_channel_open_session(ch) != SSH_OK) {
            std::string why = ssh_error_text(conn->session);
            bool lost = !ssh_is_connected(conn->session);
            ssh_channel_free(ch);
            throw shell_fail((lost ? "open_session: " : "channel open failed: ") + why);
        }
        if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
            std::string why = ssh_error_text(conn->session);
            ssh_channel_close(ch);
            ssh_channel_free(ch);
            throw shell_fail(why);
        }
    }
    // Drive the session until the command's channel is done. Another thread may
    // process our packets while we wait; the poll then times out and we look again.
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(conn->mu);
            if (interrupted()) {
                // Ctrl-C: the command's process group is killed on the node
                // (OpenSSH honours channel signals for logins other than root)
                // and its channel closed; both are sent before the run ends.
                ssh_remove_channel_callbacks(ch, &st->cb);
                if (!st->closed && !conn->closed) {
                    ssh_channel_request_send_signal(ch, "KILL");
                    ssh_channel_close(ch);
                    ssh_blocking_flush(conn->session, 2000);
                }
                ssh_channel_free(ch);
                throw InterruptedError();
            }
            int rc = conn->closed || !conn->event ? SSH_ERROR : ssh_event_dopoll(conn->event, 0);
            if (st->closed || (st->eof && st->exit_seen)) {
                ssh_remove_channel_callbacks(ch, &st->cb);
                if (!st->closed) ssh_channel_close(ch);
                ssh_channel_free(ch);
                break;
            }
            if (rc == SSH_ERROR || !ssh_is_connected(conn->session)) {
                std::string why = conn->closed ? "the SSH connection was closed" : ssh_error_text(conn->session);
                ssh_remove_channel_callbacks(ch, &st->cb);
                ssh_channel_free(ch);
                throw shell_fail(why);
            }
        }
        pollfd p{conn->fd, POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    return {std::move(st->out), std::move(st->err), st->exit_status};
}

std::string RemoteClient::sudo_wrap(const std::string& cmd) {
    stdio->verbose("use remote_client_sudo");
    if (!sudo_probed_) {
        auto probe = run_on_channel("sudo -n true");
        if (!probe.err.empty() || probe.exit_status != 0)
            throw VXDIAGException(fmt::format("the node {0} does not have sudo permission without password", get_name()));
        sudo_probed_ = true;
    }
    // The whole line runs under one shell as root, so "cd", "export", pipes and
    // and-chains keep their meaning.
    return "sudo -n sh -c " + shell_quote(cmd);
}

ExecResult RemoteClient::exec(const std::string& cmd) {
    std::string sent = remote_client_sudo_ ? sudo_wrap(cmd) : cmd;
    stdio->verbose(fmt::format("Execute Shell command on server {0}:{1}", host_ip, sent));
    return run_on_channel(sent);
}

std::string RemoteClient::exec_cmd(const std::string& cmd) {
    return strip_klist_notice(utf8_drop_invalid(stderr_or_stdout(exec(cmd))));
}

void RemoteClient::exec_cmd_streamed(const std::string& cmd, OutputSink& sink) {
    std::string sent = remote_client_sudo_ ? sudo_wrap(cmd) : cmd;
    stdio->verbose(fmt::format("Execute Shell command on server {0}:{1}", host_ip, sent));
    // The text rule of exec_cmd, piece by piece: invalid UTF-8 dropped, then klist notices.
    KlistNoticeStream klist([&sink](std::string_view text) { sink.write(text); });
    Utf8DropStream out([&klist](std::string_view text) { klist.write(text); });
    SpillBuffer err;
    std::exception_ptr failure;
    ChannelHooks hooks;
    // Called from libssh's callbacks: nothing may leave them.
    hooks.on_out = [&](std::string_view bytes) {
        try {
            if (!failure) out.write(bytes);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    hooks.on_err = [&](std::string_view bytes) {
        try {
            if (!failure) err.append(bytes);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    run_on_channel(sent, &hooks);
    if (failure) std::rethrow_exception(failure);
    out.finish();
    klist.finish();
    if (!err.empty()) {
        sink.restart();
        KlistNoticeStream err_klist([&sink](std::string_view text) { sink.write(text); });
        Utf8DropStream err_text([&err_klist](std::string_view text) { err_klist.write(text); });
        err.replay([&err_text](std::string_view bytes) { err_text.write(bytes); });
        err_text.finish();
        err_klist.finish();
    }
}

std::pair<std::string, std::string> RemoteClient::exec_cmd_v2(const std::string& cmd) {
    auto r = exec(cmd);
    if (!r.err.empty()) return {"", std::move(r.err)};
    return {std::move(r.out), ""};
}

namespace {

// An SFTP channel on the connection, used under the connection lock.
struct SftpGuard {
    SshConnection& conn;
    sftp_session sftp = nullptr;
    sftp_file file = nullptr;
    ~SftpGuard() {
        std::lock_guard<std::mutex> lk(conn.mu);
        if (file) sftp_close(file);
        if (sftp) sftp_free(sftp);
    }
};

constexpr uint32_t kChunk = 64 * 1024;  // sftp servers answer up to ~255 KiB; 64 KiB is widely safe
constexpr size_t kInFlight = 32;        // pipelined read requests (2 MiB in the air)

}  // namespace

void RemoteClient::download(const std::string& remote_path, const std::string& local_path) {
    auto conn = ssh_fd_;
    stdio->verbose(fmt::format("Download {0}:{1}", host_ip, remote_path));
    auto fail = [&](const std::string& why) {
        return VXDIAGException(fmt::format("download {0}:{1} to {2} failed: {3}", host_ip, remote_path, local_path, why));
    };
    SftpGuard g{*conn};
    uint64_t size = 0;
    bool size_known = false;
    {
        std::lock_guard<std::mutex> lk(conn->mu);
        if (conn->closed || !ssh_is_connected(conn->session)) throw fail("the SSH connection is closed");
        g.sftp = sftp_new(conn->session);
        if (!g.sftp || sftp_init(g.sftp) != SSH_OK) throw fail(sftp_error_text(g.sftp, conn->session));
        g.file = sftp_open(g.sftp, remote_path.c_str(), O_RDONLY, 0);
        if (!g.file) throw fail(sftp_error_text(g.sftp, conn->session));
        if (sftp_attributes a = sftp_fstat(g.file)) {
            if (a->flags & SSH_FILEXFER_ATTR_SIZE) {
                size = a->size;
                size_known = true;
            }
            sftp_attributes_free(a);
        }
    }
    // Written beside the target and renamed only once complete: a transfer that
    // breaks off (disk full, file-size limit, lost connection) leaves no
    // truncated file that passes for the download.
    const std::string part = local_path + ".part";
    int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw fail(fmt::format("cannot write {0}: {1}", part, std::strerror(errno)));
    struct Req {
        uint32_t id;
        uint64_t offset;
    };
    std::deque<Req> pending;
    std::vector<char> buf(kChunk);
    uint64_t next = 0;  // offset of the next request
    uint64_t written = 0;
    bool eof = false;
    std::string error;
    auto issue = [&]() {
        while (!eof && pending.size() < kInFlight && (!size_known || next < size)) {
            int id = sftp_async_read_begin(g.file, kChunk);
            if (id < 0) {
                error = sftp_error_text(g.sftp, conn->session);
                return;
            }
            pending.push_back({static_cast<uint32_t>(id), next});
            next += kChunk;
        }
    };
    {
        std::unique_lock<std::mutex> lk(conn->mu);
        issue();
        while (error.empty() && !pending.empty()) {
            Req r = pending.front();
            pending.pop_front();
            int n = sftp_async_read(g.file, buf.data(), kChunk, r.id);
            if (n < 0) {
                error = sftp_error_text(g.sftp, conn->session);
                break;
            }
            if (n > 0) {
                // Write outside the lock: a slow disk must not hold up other commands.
                lk.unlock();
                const char* p = buf.data();
                size_t left = static_cast<size_t>(n);
                while (left > 0) {
                    ssize_t w = ::write(out, p, left);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        error = fmt::format("cannot write {0}: {1}", part, std::strerror(errno));
                        break;
                    }
                    p += w;
                    left -= static_cast<size_t>(w);
                }
                written += static_cast<uint64_t>(n);
                lk.lock();
                if (!error.empty()) break;
            }
            if (n == 0 || static_cast<uint32_t>(n) < kChunk) {
                // End of file, or a short answer inside it: drop the requests after
                // it and, unless at the end, go on from the first missing byte.
                for (const auto& q : pending) sftp_async_read(g.file, buf.data(), kChunk, q.id);
                pending.clear();
                if (n == 0 || (size_known && written >= size)) {
                    eof = true;
                } else {
                    next = written;
                    sftp_seek64(g.file, next);
                }
            }
            issue();
        }
        // Answers still due after a failure are read and dropped so the channel stays clean.
        for (const auto& q : pending) sftp_async_read(g.file, buf.data(), kChunk, q.id);
    }
    if (::close(out) != 0 && error.empty()) error = fmt::format("cannot write {0}: {1}", part, std::strerror(errno));
    if (error.empty() && size_known && written != size)
        error = fmt::format("received {0} of {1} bytes", written, size);
    if (error.empty() && ::rename(part.c_str(), local_path.c_str()) != 0)
        error = fmt::format("cannot rename {0}: {1}", part, std::strerror(errno));
    if (!error.empty()) {
        ::unlink(part.c_str());
        throw fail(error);
    }
}

void RemoteClient::upload(const std::string& remote_path, const std::string& local_path) {
    auto conn = ssh_fd_;
    auto fail = [&](const std::string& why) {
        return VXDIAGException(fmt::format("upload {0} to {1}:{2} failed: {3}", local_path, host_ip, remote_path, why));
    };
    int in = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw fail(fmt::format("cannot read {0}: {1}", local_path, std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    SftpGuard g{*conn};
    {
        std::lock_guard<std::mutex> lk(conn->mu);
        if (conn->closed || !ssh_is_connected(conn->session)) throw fail("the SSH connection is closed");
        g.sftp = sftp_new(conn->session);
        if (!g.sftp || sftp_init(g.sftp) != SSH_OK) throw fail(sftp_error_text(g.sftp, conn->session));
        g.file = sftp_open(g.sftp, remote_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!g.file) throw fail(sftp_error_text(g.sftp, conn->session));
    }
    std::vector<char> buf(kChunk);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fail(fmt::format("cannot read {0}: {1}", local_path, std::strerror(errno)));
        }
        if (n == 0) break;
        std::lock_guard<std::mutex> lk(conn->mu);
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
            ssize_t w = sftp_write(g.file, buf.data() + off, static_cast<size_t>(n) - off);
            if (w < 0) throw fail(sftp_error_text(g.sftp, conn->session));
            off += static_cast<size_t>(w);
        }
    }
}

std::string RemoteClient::ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd,
                                                       int time_out) {
    auto conn = ssh_fd_;
    auto shell_fail = [&](const std::string& why) {
        return VXDIAGShellCmdException(
            fmt::format("Execute Shell command on server {0} failed, command=[{1}], exception:{2}", host_ip, cmd, why));
    };
    // The command's own end: a line the shell prints after it. The terminal
    // echoes the printf line with a blank inside the marker, so only the
    // printed marker matches.
    std::random_device rd;
    std::string tag = fmt::format("{:08x}{:08x}", rd(), rd());
    const std::string marker = "__VXDIAG_SWITCH_DONE_" + tag;
    ssh_channel ch = nullptr;
    {
        std::lock_guard<std::mutex> lk(conn->mu);
        if (conn->closed || !ssh_is_connected(conn->session)) throw shell_fail("open_session: the SSH connection is closed");
        ch = ssh_channel_new(conn->session);
        std::string lines = "su " + shell_quote(new_user) + "\n" + cmd + "\n" +
                            "printf '%s%s\\n' __VXDIAG_SWITCH_DONE_ " + tag + "\n";
        if (!ch || ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_pty(ch) != SSH_OK ||
            ssh_channel_request_shell(ch) != SSH_OK ||
            ssh_channel_write(ch, lines.data(), static_cast<uint32_t>(lines.size())) < 0) {
            std::string why = ssh_error_text(conn->session);
            if (ch) ssh_channel_free(ch);
            throw shell_fail(why);
        }
    }
    // Read until the marker comes, the command's time limit passes or Ctrl-C;
    // at most 65535 bytes are kept. The connection is closed in every case.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(0, time_out));
    std::string out, tail;
    bool done = false, stopped = false;
    while (!done && !stopped) {
        {
            std::lock_guard<std::mutex> lk(conn->mu);
            char buf[4096];
            for (;;) {
                int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
                if (n < 0 || (n == 0 && ssh_channel_is_eof(ch))) {
                    stopped = true;  // the shell ended (or the connection broke)
                    break;
                }
                if (n == 0) break;
                std::string_view piece(buf, static_cast<size_t>(n));
                if (out.size() < 65535) out.append(piece.substr(0, 65535 - out.size()));
                tail.append(piece);
                if (tail.find(marker) != std::string::npos) {
                    done = true;
                    break;
                }
                if (tail.size() > 2 * marker.size()) tail.erase(0, tail.size() - 2 * marker.size());
            }
            if (done || stopped || interrupted() || std::chrono::steady_clock::now() >= deadline) {
                ssh_channel_close(ch);
                ssh_channel_free(ch);
                conn->disconnect_locked();
                if (!done && !stopped && interrupted()) throw InterruptedError();
                break;
            }
        }
        pollfd p{conn->fd, POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    // What the terminal showed up to the marker, without the marker's own line.
    if (size_t m = out.find(marker); m != std::string::npos) out.erase(m);
    return utf8_drop_invalid(out);
}

}  // namespace vxdiag
