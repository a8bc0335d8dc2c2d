#include "common/ssh_client/remote_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/deadline.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/sftp_transfer.hpp"
#include "common/ssh_client/ssh_connection.hpp"
#include "common/ssh_client/transfer_watch.hpp"
#include "common/tool/checked_number.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

// ---- the connection -----------------------------------------------------------

namespace {

void end_transport_locked(SshConnection& c) {
    if (c.disconnected) return;
    c.disconnected = true;
    if (c.event) {
        ssh_event_remove_session(c.event, c.session);
        ssh_event_free(c.event);
        c.event = nullptr;
    }
    if (ssh_is_connected(c.session)) ssh_disconnect(c.session);
}

}  // namespace

SshConnection::~SshConnection() {
    if (event) {
        if (session) ssh_event_remove_session(event, session);
        ssh_event_free(event);
    }
    if (session) {
        if (!disconnected && ssh_is_connected(session)) ssh_disconnect(session);
        ssh_free(session);
    }
}

void SshConnection::close_locked() {
    closed = true;
    if (guards == 0) end_transport_locked(*this);
}

void SshConnection::release_guard_locked() {
    if (guards > 0) --guards;
    if (closed && guards == 0) end_transport_locked(*this);
}

std::string ssh_error_text(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "unknown SSH error";
}

void wait_readable(const SshConnection& conn, int ms) {
    pollfd p{conn.fd, POLLIN, 0};
    ::poll(&p, 1, ms);
}

void drop_channel(SshConnection& conn, ssh_channel ch) {
    if (!ch) return;
    if (!conn.disconnected && ssh_is_connected(conn.session)) {
        NonBlocking nb(conn.session);
        if (ssh_channel_is_open(ch)) ssh_channel_close(ch);
        ssh_channel_free(ch);
    } else {
        ssh_channel_free(ch);
    }
}

ssh_channel open_channel(SshConnection& conn, std::unique_lock<std::mutex>& lk, ssh_channel_callbacks callbacks,
                         const std::vector<ChannelStep>& steps, const OpenOptions& options, const FailFn& fail) {
    auto gone = [&]() { return conn.closed || conn.disconnected || !ssh_is_connected(conn.session); };
    // A connection that is gone can only be replaced: the facade reconnects
    // when it sees "open_session" in the failure.
    if (gone()) fail("open_session: the SSH connection is closed");
    ssh_channel ch = ssh_channel_new(conn.session);
    if (!ch) fail("open_session: " + ssh_error_text(conn.session));
    if (callbacks) ssh_set_channel_callbacks(ch, callbacks);
    auto give_up = [&](const std::string& why) {
        if (callbacks) ssh_remove_channel_callbacks(ch, callbacks);
        drop_channel(conn, ch);
        fail(why);
    };
    const auto limit = options.answer_limit.count() > 0 ? options.answer_limit : conn.answer_wait();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t step = 0;  // 0: the open itself, then steps[step - 1]
    while (step <= steps.size()) {
        int rc;
        {
            NonBlocking nb(conn.session);
            rc = step == 0 ? ssh_channel_open_session(ch) : steps[step - 1](ch);
        }
        if (rc == SSH_OK) {
            ++step;
            continue;
        }
        if (rc != SSH_AGAIN || gone()) {
            std::string why = ssh_error_text(conn.session);
            give_up(gone() || step == 0 ? "open_session: " + why : why);
        }
        // Waiting for the server's answer, outside the lock.
        lk.unlock();
        wait_readable(conn, 20);
        lk.lock();
        if (options.watch_interrupt && interrupted()) {
            if (callbacks) ssh_remove_channel_callbacks(ch, callbacks);
            drop_channel(conn, ch);
            throw InterruptedError();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A server that does not answer a channel request cannot be
            // trusted with the next one either: the connection goes, and the
            // facade's next command logs in again.
            if (callbacks) ssh_remove_channel_callbacks(ch, callbacks);
            ssh_channel_free(ch);
            conn.close_locked();
            fail(fmt::format("open_session: the server did not answer within {0} s; the connection was closed",
                             std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        }
        if (gone()) give_up("open_session: " + ssh_error_text(conn.session));
    }
    return ch;
}

namespace {

std::once_flag g_ssh_init;

// Passwords and key passphrases typed at the terminal during this run, so
// that a later login to the same place asks no more (`gather all` logs in to
// a node once per stage). Memory only: never logged nor written anywhere.
struct TypedSecrets {
    // Held while a login looks for, asks for and tries a typed secret: a
    // second login to the same node waits for the first one's answer and
    // takes it instead of asking again.
    std::mutex mu;
    std::map<std::tuple<std::string, std::string, int>, std::string> passwords;  // user, address, port
    std::map<std::string, std::string> passphrases;                               // key file
};

TypedSecrets& typed_secrets() {
    static TypedSecrets* secrets = new TypedSecrets();  // never destroyed: a late login may still look
    return *secrets;
}

// Tries of a typed secret before the login gives up, as an SSH client allows.
constexpr int kTypedTries = 3;

// The key file's private key, or null. `wants_passphrase`: the library asked
// for a passphrase (none given), so a passphrase protects the key; a file
// that cannot be read or parsed leaves it false.
ssh_key import_key_file(const std::string& path, const std::string* passphrase, bool& wants_passphrase) {
    wants_passphrase = false;
    ssh_auth_callback note_asked = [](const char*, char*, size_t, int, int, void* asked) -> int {
        *static_cast<bool*>(asked) = true;
        return -1;
    };
    ssh_key priv = nullptr;
    if (ssh_pki_import_privkey_file(path.c_str(), passphrase ? passphrase->c_str() : nullptr,
                                    passphrase ? nullptr : note_asked, &wants_passphrase, &priv) != SSH_OK) {
        return nullptr;
    }
    return priv;
}

// Every command runs in a small POSIX wrapper inside the login shell (one
// shell start, as before): it reports its process group on the first line of
// standard output, so that a stop can end the whole group over a second
// channel whatever the login (OpenSSH does not deliver channel signals to
// root's processes); it runs the command in a subshell (so "exit" in it ends
// only the command) with standard input from /dev/null; and a watcher reading
// the channel's input kills the group when that input ends: when the channel
// is closed by a stop, or when the connection drops because vxdiag was
// killed. After a normal end the watcher is ended first, so nothing the
// command left behind is touched. The wrapper's own messages go to
// /dev/null; the command keeps the real error stream.
// A marked command (__vx_x, a run's mark, and __vx_n, the command's own end
// token, set) runs with the mark in its environment (kRunMarkVar), and once
// its shell has exited (and the watcher is gone) the wrapper writes an end
// line on each stream: the command is over there, whatever still holds the
// streams open.
constexpr std::string_view kPgidMarker = "\036vxdiag-pgid ";
constexpr std::string_view kEndMarker = "\036vxdiag-end-";
constexpr const char* kWrapperBody =
    "__vx_g=$$; { read -r _ _ _ _ __vx_g _ </proc/$$/stat; } 2>/dev/null; "
    "case $__vx_g in ''|*[!0-9]*) __vx_g=$$;; esac; "
    "printf '\\036vxdiag-pgid %s\\n' \"$__vx_g\"; "
    "exec 3<&0 4>&2 2>/dev/null; "
    "{ while read -r _; do :; done; kill -s KILL 0; } <&3 >/dev/null 2>&1 & __vx_w=$!; "
    "(if [ -n \"${__vx_x-}\" ]; then VXDIAG_RUN_MARK=$__vx_x; export VXDIAG_RUN_MARK; fi; eval \"$__vx_c\") "
    "</dev/null 2>&4 3<&- 4>&-; __vx_r=$?; "
    "kill $__vx_w; wait $__vx_w; "
    "if [ -n \"${__vx_n-}\" ]; then printf '\\036vxdiag-end-%s %s\\n' \"$__vx_n\" \"$__vx_r\"; "
    "printf '\\036vxdiag-end-%s\\n' \"$__vx_n\" >&4; fi; exit $__vx_r";

// State of one command's channel, filled by libssh callbacks (which run only
// inside libssh calls, so always under the connection lock).
struct ChannelState {
    std::string out, err;
    const RemoteClient::ChannelHooks* hooks = nullptr;
    int exit_status = -1;
    bool exit_seen = false;
    bool eof = false;
    bool closed = false;
    // The wrapper's first line: held until it is complete.
    bool wrapped = false;
    bool marker_done = false;
    std::string held;
    long pgid = 0;
    // A marked command's end lines ("\036vxdiag-end-<token>"): what may
    // begin one is held until it is known whether it does.
    std::string end_mark;
    std::string out_tail, err_tail;
    bool out_ended = false, err_ended = false;
    ssh_channel_callbacks_struct cb{};
};

void hand_over(ChannelState* st, bool is_stderr, std::string_view bytes) {
    if (bytes.empty()) return;
    const auto* hook = st->hooks ? (is_stderr ? &st->hooks->on_err : &st->hooks->on_out) : nullptr;
    if (hook && *hook)
        (*hook)(bytes);
    else
        (is_stderr ? st->err : st->out).append(bytes);
}

// The command's bytes, up to its end line when it is marked; what comes
// after that line (a leftover still writing) is not the command's.
void deliver(ChannelState* st, bool is_stderr, std::string_view bytes) {
    if (st->end_mark.empty()) return hand_over(st, is_stderr, bytes);
    bool& ended = is_stderr ? st->err_ended : st->out_ended;
    std::string& tail = is_stderr ? st->err_tail : st->out_tail;
    if (ended || bytes.empty()) return;
    tail.append(bytes);
    const std::string& mark = st->end_mark;
    size_t m = tail.find(mark);
    if (m != std::string::npos) {
        hand_over(st, is_stderr, std::string_view(tail).substr(0, m));
        tail.erase(0, m);
        size_t nl = tail.find('\n');
        if (nl == std::string::npos) return;  // the rest of the line comes later
        if (!is_stderr) {
            // "<mark> <status>"
            std::string digits = tail.substr(mark.size() + 1, nl > mark.size() + 1 ? nl - mark.size() - 1 : 0);
            st->exit_status = !digits.empty() && digits.size() < 4 &&
                                      digits.find_first_not_of("0123456789") == std::string::npos
                                  ? std::stoi(digits)
                                  : -1;
        }
        tail.clear();
        ended = true;
        return;
    }
    // Everything but the longest end of the text that may begin the mark.
    size_t keep = std::min(tail.size(), mark.size() - 1);
    while (keep > 0 && tail.compare(tail.size() - keep, keep, mark, 0, keep) != 0) --keep;
    hand_over(st, is_stderr, std::string_view(tail).substr(0, tail.size() - keep));
    tail.erase(0, tail.size() - keep);
}

// The channel ended without the end lines: what was held is output after all.
void flush_tails(ChannelState* st) {
    if (!st->out_ended) hand_over(st, false, st->out_tail);
    if (!st->err_ended) hand_over(st, true, st->err_tail);
    st->out_tail.clear();
    st->err_tail.clear();
}

// Takes the marker line out of the first bytes of standard output. Whatever
// a login script printed before it is output as before; a wrapper that never
// printed it (some other shell) leaves the output untouched.
void filter_marker(ChannelState* st, std::string_view bytes, bool at_end) {
    st->held.append(bytes);
    size_t m = st->held.find(kPgidMarker);
    if (m != std::string::npos) {
        size_t nl = st->held.find('\n', m);
        if (nl == std::string::npos && !at_end) return;
        std::string digits = st->held.substr(m + kPgidMarker.size(), (nl == std::string::npos ? st->held.size() : nl) -
                                                                         m - kPgidMarker.size());
        // Group 0 or 1 would make the later kill reach every process the
        // login may signal: such a marker is no group of ours.
        if (!digits.empty() && digits.size() < 12 && digits.find_first_not_of("0123456789") == std::string::npos &&
            std::stol(digits) > 1)
            st->pgid = std::stol(digits);
        std::string rest = st->held.substr(0, m) + (nl == std::string::npos ? "" : st->held.substr(nl + 1));
        st->held.clear();
        st->marker_done = true;
        deliver(st, false, rest);
        return;
    }
    if (at_end || st->held.size() >= 4096) {
        st->marker_done = true;
        std::string rest = std::move(st->held);
        st->held.clear();
        deliver(st, false, rest);
    }
}

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
    auto* st = static_cast<ChannelState*>(ud);
    std::string_view bytes(static_cast<const char*>(data), len);
    if (!is_stderr && st->wrapped && !st->marker_done)
        filter_marker(st, bytes, false);
    else
        deliver(st, is_stderr != 0, bytes);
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

void init_callbacks(ChannelState* st) {
    ssh_callbacks_init(&st->cb);
    st->cb.userdata = st;
    st->cb.channel_data_function = on_data;
    st->cb.channel_eof_function = on_eof;
    st->cb.channel_close_function = on_close;
    st->cb.channel_exit_status_function = on_exit_status;
    st->cb.channel_exit_signal_function = on_exit_signal;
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

// The whole login (connect, key exchange, authentication) ends within twice
// the stall limit, however the server spreads its answers.
std::chrono::milliseconds login_limit(int stall_seconds) { return std::chrono::seconds(2LL * stall_seconds); }

ChannelStep exec_step(std::string cmd) {
    return [cmd = std::move(cmd)](ssh_channel ch) { return ssh_channel_request_exec(ch, cmd.c_str()); };
}

}  // namespace

bool run_short_command(SshConnection& conn, const std::string& cmd, int limit_ms) {
    std::unique_lock<std::mutex> lk(conn.mu);
    auto st = std::make_unique<ChannelState>();
    init_callbacks(st.get());
    ssh_channel ch = nullptr;
    try {
        OpenOptions opts;
        opts.watch_interrupt = false;
        opts.answer_limit = std::chrono::milliseconds(limit_ms);
        ch = open_channel(conn, lk, &st->cb, {exec_step(cmd)}, opts,
                          [](const std::string& why) { throw VXDIAGException(why); });
    } catch (const std::exception&) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    bool done = false;
    for (;;) {
        int rc = conn.disconnected || !conn.event ? SSH_ERROR : ssh_event_dopoll(conn.event, 0);
        if (st->closed || (st->eof && st->exit_seen)) {
            done = true;
            break;
        }
        if (rc == SSH_ERROR || std::chrono::steady_clock::now() >= deadline) break;
        lk.unlock();
        wait_readable(conn, 20);
        lk.lock();
    }
    ssh_remove_channel_callbacks(ch, &st->cb);
    drop_channel(conn, ch);
    return done;
}

// ---- the client kind ----------------------------------------------------------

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

std::string remote_command_line(const std::string& cmd, bool sudo, const std::string& mark,
                                const std::string& end_token) {
    // Under sudo the command travels as an argument of the root shell, so it
    // is quoted once, as without sudo.
    if (sudo)
        return "exec sudo -n sh -c " + shell_quote(std::string("__vx_c=$1; __vx_x=$2; __vx_n=$3; ") + kWrapperBody) +
               " vxdiag " + shell_quote(cmd) + " " + shell_quote(mark) + " " + shell_quote(end_token);
    return "__vx_c=" + shell_quote(cmd) + "; __vx_x=" + shell_quote(mark) + "; __vx_n=" + shell_quote(end_token) +
           "; " + kWrapperBody;
}

std::string leftover_keeper_script(const std::string& mark) {
    // Until its input ends (or says "end"), nothing; then every process of
    // the host whose environment holds the mark, whatever its group,
    // session or parent, is killed, looked for again until none is left (a
    // process may start another while it is killed). The keeper itself and
    // its grep carry no mark. "ended" says it is done.
    return fmt::format(
        "__vx_m={0}; while read -r __vx_l; do [ \"$__vx_l\" = end ] && break; done; __vx_i=0; "
        "while [ \"$__vx_i\" -lt 100 ]; do __vx_p=; "
        "for __vx_f in $(grep -l -s -z -x -F -e \"{1}=$__vx_m\" /proc/[0-9]*/environ); do "
        "__vx_f=${{__vx_f#/proc/}}; __vx_f=${{__vx_f%/environ}}; "
        "case $__vx_f in ''|*[!0-9]*|$$) ;; *) __vx_p=\"$__vx_p $__vx_f\";; esac; done; "
        "[ -n \"$__vx_p\" ] || break; kill -s KILL $__vx_p 2>/dev/null; __vx_i=$((__vx_i + 1)); done; "
        "echo ended",
        shell_quote(mark), kRunMarkVar);
}

namespace {

std::string random_marker(const char* head) {
    std::random_device rd;
    return fmt::format("{0}{1:08x}{2:08x}", head, rd(), rd());
}

}  // namespace

RemoteInputCommand remote_command_from_input(const std::string& cmd, bool sudo, const std::string& mark,
                                             const std::string& end_token) {
    // The command is what the first bytes of the channel's input hold, ended
    // by a trailer of our own: input cut short (a dropped connection) runs
    // nothing. The wrapper's watcher then reads the rest of the input as usual.
    std::string trailer = "#" + random_marker("vxdiag-end-");
    RemoteInputCommand r;
    r.input = cmd + "\n" + trailer;
    std::string reader = fmt::format(
        "__vx_x={2}; __vx_n={3}; __vx_c=$(head -c {0}); case $__vx_c in *'{1}') ;; *) exit 126;; esac; ",
        r.input.size(), trailer, shell_quote(mark), shell_quote(end_token));
    r.line = sudo ? "exec sudo -n sh -c " + shell_quote(reader + kWrapperBody) : reader + kWrapperBody;
    return r;
}

std::string remote_session_line(const std::string& marker, bool sudo) {
    // One login-shell start for several scripts: each arrives on the input as
    // a line with its length in bytes, its length in lines and its kind, then
    // its text (ended by a line "#<marker>"). A short text of a few lines is
    // read by the shell itself (no program started), a longer one by head. A
    // script (kind 0) runs in a subshell of its own and is followed by
    // "\0<marker>:<status>\0" on standard output and "\0<marker>\0" on the
    // error stream ("\0<marker>+\0" on standard output says it started); a
    // control text (kind 1) runs in the session's shell itself and answers
    // nothing (it names the directory the session guards).
    // While a script runs, a watcher reads the input; its end (the channel
    // closed, or the connection dropped because vxdiag was killed) ends the
    // script's processes (the session itself outlives its TERM). At the end
    // of the input the session removes the directory it guards. The watcher
    // is gone before the end marks are printed, so it never takes the next
    // script's bytes.
    std::string body = fmt::format(
        "__vx_g=$$; {{ read -r _ _ _ _ __vx_g _ </proc/$$/stat; }} 2>/dev/null; "
        "case $__vx_g in ''|*[!0-9]*) __vx_g=$$;; esac; "
        "printf '\\036vxdiag-pgid %s\\n' \"$__vx_g\"; "
        "exec 3<&0 4>&2 2>/dev/null </dev/null; "
        "__vx_d=; __vx_e=; trap : TERM; trap '__vx_e=1' USR1; "
        "while IFS= read -r __vx_h <&3; do "
        "__vx_n=${{__vx_h%% *}}; __vx_m=${{__vx_h##* }}; __vx_l=${{__vx_h#* }}; __vx_l=${{__vx_l%% *}}; "
        "case $__vx_n in ''|*[!0-9]*) break;; esac; case $__vx_l in ''|*[!0-9]*) break;; esac; "
        "if [ \"$__vx_l\" -le 64 ] && [ \"$__vx_n\" -le 65536 ]; then __vx_c=; __vx_i=0; "
        "while [ \"$__vx_i\" -lt \"$__vx_l\" ] && IFS= read -r __vx_x <&3; do "
        "__vx_c=\"$__vx_c$__vx_x\n\"; __vx_i=$((__vx_i + 1)); done; "
        "else __vx_c=$(head -c \"$__vx_n\" <&3); fi; "
        "case $__vx_c in *'#{0}'|*'#{0}\n') ;; *) break;; esac; "
        "if [ \"$__vx_m\" = 1 ]; then eval \"$__vx_c\"; continue; fi; "
        "printf '\\0{0}+\\0'; "
        "(eval \"$__vx_c\") 2>&4 3<&- 4>&- & __vx_p=$!; "
        "{{ while read -r _; do :; done; kill -s USR1 $$; }} <&3 >/dev/null 2>&1 & __vx_w=$!; "
        "wait \"$__vx_p\"; __vx_r=$?; "
        "if [ -n \"$__vx_e\" ]; then kill -s TERM 0; wait; break; fi; "
        "kill \"$__vx_w\"; wait \"$__vx_w\"; "
        "printf '\\0{0}:%s\\0' \"$__vx_r\"; printf '\\0{0}\\0' >&4; "
        "done; "
        "[ -z \"$__vx_d\" ] || [ ! -e \"$__vx_d\" ] || rm -rf -- \"$__vx_d\" 2>/dev/null || "
        "{{ sleep 1; rm -rf -- \"$__vx_d\"; }}",
        marker);
    return sudo ? "exec sudo -n sh -c " + shell_quote(body) : body;
}

std::string session_guard_text(const std::string& dir) {
    // The session records itself as the directory's owner, as a path guard does.
    return fmt::format(
        "__vx_d={0}; if [ -f \"$__vx_d\"/{1} ]; then __vx_s=; read -r __vx_s < /proc/$$/stat 2>/dev/null; "
        "__vx_s=${{__vx_s##*\") \"}}; set -f; set -- $__vx_s; set +f; __vx_k=; "
        "read -r __vx_k < /proc/sys/kernel/random/boot_id 2>/dev/null; "
        "printf '%s %s %s\\n' \"$$\" \"${{20}}\" \"$__vx_k\" > \"$__vx_d\"/{1}.$$ 2>/dev/null && "
        "mv -f -- \"$__vx_d\"/{1}.$$ \"$__vx_d\"/{1} 2>/dev/null; fi",
        shell_quote(dir), kWorkDirOwnerFile);
}

RemoteClient::RemoteClient(const HandlerContext& context, const Value& node) : SsherClient(context, node) {
    ssh_type_ = "remote";
    host_ip = node_text(node, "ip");
    username = node_text(node, "ssh_username");
    std::string port = node_text(node, "ssh_port");
    try {
        ssh_port = port.empty() ? 22 : checked_port(Value(port), "ssh_port");
    } catch (const std::exception& e) {
        throw VXDIAGSSHConnException(fmt::format("ssh {0} port {1} failed, exception:invalid ssh_port: {2}", host_ip,
                                                 port, e.what()));
    }
    password = node_text(node, "ssh_password");
    key_file = expand_home(node_text(node, "ssh_key_file"));
    remote_client_sudo_ = inner_switch_on(vxdiag_inner_key(inner_config_manager, "ssh_client", "remote_client_sudo"));
    strict_host_key_checking_ =
        inner_switch_on(vxdiag_inner_key(inner_config_manager, "basic", "strict_host_key_checking"));
    if (inner_switch_on(vxdiag_inner_key(inner_config_manager, "basic", "dis_rsa_algorithms")))
        disabled_rsa_algorithms_ = std::set<std::string>{"rsa-sha2-512", "rsa-sha2-256"};
    stall_seconds_ = transfer_stall_setting(inner_config_manager);
    login();
}

RemoteClient::~RemoteClient() = default;

void RemoteClient::login() {
    std::call_once(g_ssh_init, [] { ssh_init(); });
    auto conn = std::make_shared<SshConnection>();
    conn->answer_limit = std::chrono::seconds(stall_seconds_);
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

    // The connect, the key exchange and the authentication run without
    // blocking, under one deadline for the whole login: a node that answers
    // slowly (a busy host, a slow key lookup or directory service) is waited
    // for while it makes progress, one that stops answering fails after the
    // stall limit, one that drips fails at the login deadline, and Ctrl-C
    // ends every wait.
    const auto stall = std::chrono::seconds(stall_seconds_);
    Deadline login_deadline(login_limit(stall_seconds_), fmt::format("the login to {0} port {1}", host_ip, ssh_port));
    auto drive = [&](const char* step, auto&& call, int again) -> int {
        NonBlocking nb(s);
        auto last_progress = std::chrono::steady_clock::now();
        for (;;) {
            int rc = call();
            if (rc != again) return rc;
            pollfd p{ssh_get_fd(s), POLLIN, 0};
            int slice = login_deadline.wait_ms(20);
            if (p.fd >= 0 && ::poll(&p, 1, slice) > 0) last_progress = std::chrono::steady_clock::now();
            else if (p.fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            if (interrupted()) throw InterruptedError();
            if (std::chrono::steady_clock::now() - last_progress >= stall)
                throw fail(fmt::format("no answer{0}{1} for {2} s (vxdiag.ssh_client.transfer_stall_timeout)",
                                       step ? " to the " : "", step ? step : "", stall_seconds_));
            if (login_deadline.expired())
                throw fail(login_deadline.message() + " (twice vxdiag.ssh_client.transfer_stall_timeout)");
        }
    };
    {
        int rc = drive(nullptr, [&] { return ssh_connect(s); }, SSH_AGAIN);
        if (rc != SSH_OK) throw fail(ssh_error_text(s));
    }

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

    auto password_auth = [&] {
        return drive("authentication", [&] { return ssh_userauth_password(s, nullptr, password.c_str()); },
                     SSH_AUTH_AGAIN);
    };
    auto denied = [&](int rc) -> bool {
        if (rc == SSH_AUTH_ERROR) throw fail(ssh_error_text(s));
        return rc != SSH_AUTH_SUCCESS;
    };
    // The key agent and the default keys of ~/.ssh. For a private key without its ".pub", the
    // library derives and writes that file, so another node's login started at the same moment
    // can read it half written: such an error is tried once more before it counts.
    auto auto_keys = [&]() -> int {
        auto once = [&] {
            return drive("authentication", [&] { return ssh_userauth_publickey_auto(s, nullptr, nullptr); },
                         SSH_AUTH_AGAIN);
        };
        int rc = once();
        if (rc == SSH_AUTH_ERROR && ssh_is_connected(s)) rc = once();
        return rc;
    };
    if (!key_file.empty()) {
        TypedSecrets& typed = typed_secrets();
        // The passphrase typed earlier in the run, tried first.
        std::string phrase;
        bool have_phrase = false;
        // The typing time does not count against the login.
        auto typed_now = [&] { login_deadline = Deadline(login_limit(stall_seconds_), login_deadline.what()); };
        auto offer_key = [&](ssh_key priv) -> bool {
            int rc = SSH_AUTH_ERROR;
            try {
                rc = drive("authentication", [&] { return ssh_userauth_publickey(s, nullptr, priv); }, SSH_AUTH_AGAIN);
            } catch (...) {
                ssh_key_free(priv);
                throw;
            }
            ssh_key_free(priv);
            return !denied(rc);
        };
        // A key that a passphrase protects: the passphrase typed earlier in the run (for another
        // node meanwhile), or asked for. The lock keeps one question at a time; the key is
        // offered after it.
        auto unlock_key = [&]() -> bool {
            ssh_key priv = nullptr;
            {
                std::lock_guard<std::mutex> lk(typed.mu);
                typed_now();
                bool asked = false;
                if (auto it = typed.passphrases.find(key_file); it != typed.passphrases.end()) {
                    if (!have_phrase || it->second != phrase) priv = import_key_file(key_file, &it->second, asked);
                    if (!priv) typed.passphrases.erase(it);
                }
                // A passphrase that failed tells nothing of the file: one that no longer asks for a
                // passphrase cannot be read.
                if (!priv && have_phrase) {
                    priv = import_key_file(key_file, nullptr, asked);
                    if (!priv && !asked) throw fail(fmt::format("cannot read the key file {0}", key_file));
                }
                for (int tries = 0; !priv; ++tries) {
                    if (!stdio->can_ask())
                        throw fail(fmt::format("the key file {0} is protected by a passphrase, no terminal is there "
                                               "to ask for it, and no SSH agent offered a key that {1} may log in "
                                               "with",
                                               key_file, username));
                    if (tries == kTypedTries)
                        throw fail(fmt::format("the passphrase typed does not open the key file {0}", key_file));
                    std::optional<std::string> typed_phrase = stdio->ask(
                        fmt::format("{0}Input the passphrase of the key file {1}: ", tries ? "Wrong passphrase, " : "",
                                    echoed(key_file)),
                        true);
                    if (!typed_phrase)
                        throw fail(
                            fmt::format("the key file {0} is protected by a passphrase and none was typed", key_file));
                    priv = import_key_file(key_file, &*typed_phrase, asked);
                    if (priv) typed.passphrases[key_file] = std::move(*typed_phrase);
                }
                typed_now();
            }
            return offer_key(priv);
        };
        // After a refused key: the node's own password, the one typed earlier in the run, or one asked for.
        auto password_login = [&]() -> bool {
            if (!password.empty() && !denied(password_auth())) return true;
            std::lock_guard<std::mutex> lk(typed.mu);
            typed_now();  // waiting for another node's question does not count against this login
            const auto where = std::make_tuple(username, host_ip, ssh_port);
            if (auto it = typed.passwords.find(where); it != typed.passwords.end()) {
                password = it->second;
                if (!denied(password_auth())) return true;
                typed.passwords.erase(it);
            }
            // The question needs a person at a terminal; elsewhere the login fails plainly.
            if (!stdio->can_ask())
                throw fail(fmt::format("the server refused the key {0} for {1} and no terminal is there to ask for a "
                                       "password",
                                       key_file, username));
            for (int tries = 1;; ++tries) {
                std::optional<std::string> typed_password =
                    stdio->ask(fmt::format("{0}, Input {1}@{2} password: ",
                                           tries == 1 ? "Authentication failed" : "Password refused", echoed(username),
                                           echoed(host_ip)),
                               true);
                if (!typed_password)
                    throw VXDIAGSSHConnException(
                        fmt::format("Authentication failed for {0}@{1}: no password was typed", username, host_ip));
                password = std::move(*typed_password);
                typed_now();
                if (!denied(password_auth())) {
                    typed.passwords[where] = password;
                    return true;
                }
                if (tries == kTypedTries)
                    throw VXDIAGSSHConnException(fmt::format("Authentication failed for {0}@{1}: {2}", username,
                                                             host_ip, ssh_error_text(s)));
            }
        };

        {
            std::lock_guard<std::mutex> lk(typed.mu);
            if (auto it = typed.passphrases.find(key_file); it != typed.passphrases.end()) {
                phrase = it->second;
                have_phrase = true;
            }
        }
        bool wants_passphrase = false;
        ssh_key priv = import_key_file(key_file, have_phrase ? &phrase : nullptr, wants_passphrase);
        if (!priv && !wants_passphrase && !have_phrase)
            throw fail(fmt::format("cannot read the key file {0}", key_file));
        // Then the agent's keys and the default ones, also when a passphrase keeps the key file closed.
        if (priv && offer_key(priv)) {
        } else if (!denied(auto_keys())) {
        } else if (!priv && unlock_key()) {
        } else {
            password_login();
        }
    } else {
        // With a password at hand, a default key that cannot be read is no reason to fail.
        int rc = auto_keys();
        bool ok = rc == SSH_AUTH_SUCCESS;
        if (rc == SSH_AUTH_ERROR && (password.empty() || !ssh_is_connected(s))) denied(rc);
        if (!ok && !password.empty()) ok = !denied(password_auth());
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
    return !conn->closed && !conn->disconnected && ssh_is_connected(conn->session);
}

void RemoteClient::close_connection() {
    auto conn = ssh_fd_;
    if (!conn) return;
    std::lock_guard<std::mutex> lk(conn->mu);
    conn->close_locked();
}

std::string RemoteClient::kill_command(long pgid) const {
    return fmt::format("{0}kill -s KILL -- -{1}", remote_client_sudo_ ? "sudo -n " : "", pgid);
}

namespace {

// Writes what the server's window allows of `input` from `pos` (under the lock).
void feed_input_locked(SshConnection& conn, ssh_channel ch, std::string_view input, size_t& pos, const FailFn& fail) {
    while (pos < input.size()) {
        uint32_t window = ssh_channel_window_size(ch);
        if (window == 0) return;
        size_t n = std::min<size_t>({input.size() - pos, static_cast<size_t>(window), size_t{1} << 16});
        int w;
        {
            NonBlocking nb(conn.session);
            w = ssh_channel_write(ch, input.data() + pos, static_cast<uint32_t>(n));
        }
        if (w < 0) fail("writing to the channel: " + ssh_error_text(conn.session));
        if (w == 0) return;
        pos += static_cast<size_t>(w);
    }
}

// Ctrl-C or a time limit: the command's process group is killed over a
// fresh channel, then its channel is closed (its end of input tells the
// wrapper's watcher to kill the group too). Both happen before the run goes
// on. The channel is freed.
void stop_channel_locked(SshConnection& conn, std::unique_lock<std::mutex>& lk, ssh_channel ch, ChannelState* st,
                         const std::string& kill_cmd) {
    ssh_remove_channel_callbacks(ch, &st->cb);
    if (!st->closed && !conn.closed && !conn.disconnected) {
        if (st->pgid > 0) {
            lk.unlock();
            run_short_command(conn, kill_cmd, 2000);
            lk.lock();
        }
        if (!conn.disconnected) {
            NonBlocking nb(conn.session);
            ssh_channel_request_send_signal(ch, "KILL");
        }
        drop_channel(conn, ch);
        if (!conn.disconnected) ssh_blocking_flush(conn.session, 2000);
    } else {
        drop_channel(conn, ch);
    }
}

}  // namespace

ExecResult RemoteClient::run_on_channel(const std::string& cmd, const ChannelHooks* hooks, bool wrap,
                                        const std::string& mark) {
    auto conn = ssh_fd_;  // kept alive by this call even if the client is replaced
    auto shell_fail = [&](const std::string& why) {
        throw VXDIAGShellCmdException(fmt::format("Execute Shell command on server {0} failed, command=[{1}], exception:{2}",
                                                  host_ip, shown_command(cmd), why));
    };
    auto st = std::make_unique<ChannelState>();
    st->hooks = hooks;
    st->wrapped = wrap;
    init_callbacks(st.get());
    const std::string end_token = wrap && !mark.empty() ? random_marker("") : "";
    if (!end_token.empty()) st->end_mark = std::string(kEndMarker) + end_token;
    std::string line = wrap ? remote_command_line(cmd, remote_client_sudo_, mark, end_token) : cmd;
    // A command too long to be one argument of the node's shell (E2BIG)
    // travels on the channel's input instead.
    std::string input;
    if (wrap && line.size() > kCommandArgBudget) {
        RemoteInputCommand r = remote_command_from_input(cmd, remote_client_sudo_, mark, end_token);
        line = std::move(r.line);
        input = std::move(r.input);
    }
    size_t input_pos = 0;
    std::unique_lock<std::mutex> lk(conn->mu);
    ssh_channel ch = open_channel(*conn, lk, &st->cb, {exec_step(line)}, OpenOptions{}, shell_fail);
    // Drive the session until the command's channel is done. Another thread may
    // process our packets while we wait; the poll then times out and we look again.
    for (;;) {
        if (interrupted()) {
            stop_channel_locked(*conn, lk, ch, st.get(), kill_command(st->pgid));
            throw InterruptedError();
        }
        if (input_pos < input.size() && !st->closed && !conn->disconnected) {
            try {
                feed_input_locked(*conn, ch, input, input_pos, shell_fail);
            } catch (...) {
                ssh_remove_channel_callbacks(ch, &st->cb);
                drop_channel(*conn, ch);
                throw;
            }
        }
        int rc = conn->disconnected || !conn->event ? SSH_ERROR : ssh_event_dopoll(conn->event, 0);
        // A marked command is over once both end lines came, whatever still
        // holds its streams open on the node.
        if (st->closed || (st->eof && st->exit_seen) || (st->out_ended && st->err_ended)) {
            if (st->wrapped && !st->marker_done) filter_marker(st.get(), "", true);
            flush_tails(st.get());
            ssh_remove_channel_callbacks(ch, &st->cb);
            drop_channel(*conn, ch);
            break;
        }
        if (rc == SSH_ERROR || conn->disconnected || !ssh_is_connected(conn->session)) {
            std::string why = conn->closed ? "the SSH connection was closed" : ssh_error_text(conn->session);
            ssh_remove_channel_callbacks(ch, &st->cb);
            ssh_channel_free(ch);
            shell_fail(why);
        }
        lk.unlock();
        wait_readable(*conn, 100);
        lk.lock();
    }
    return {std::move(st->out), std::move(st->err), st->exit_status};
}

// ---- one shell for several scripts -----------------------------------------------

namespace {

class RemoteSession : public HostSession {
public:
    RemoteSession(std::shared_ptr<SshConnection> conn, std::string host, bool sudo, IOPtr io)
        : conn_(std::move(conn)), host_(std::move(host)), sudo_(sudo), marker_(random_marker("vxs")),
          io_(get_stdio(io)) {}
    ~RemoteSession() override {
        std::lock_guard<std::mutex> lk(conn_->mu);
        if (!ch_) return;
        ssh_remove_channel_callbacks(ch_, &st_->cb);
        // The end of its input ends the session's shell (between scripts it
        // just leaves; in a script, its watcher ends the group).
        drop_channel(*conn_, ch_);
        ch_ = nullptr;
    }

    bool alive() const override { return !dead_; }

    ExecResult run(const std::string& script) override {
        auto fail = [&](const std::string& why) {
            throw VXDIAGShellCmdException(fmt::format("Execute Shell command on server {0} failed, command=[{1}], "
                                                      "exception:{2}",
                                                      host_, shown_command(script), why));
        };
        if (dead_) fail("the host session has ended");
        io_->verbose(fmt::format("Execute Shell command on server {0} (session):{1}", host_, shown_command(script)));
        std::unique_lock<std::mutex> lk(conn_->mu);
        if (!ch_) {
            st_ = std::make_unique<ChannelState>();
            st_->wrapped = true;
            init_callbacks(st_.get());
            try {
                ch_ = open_channel(*conn_, lk, &st_->cb, {exec_step(remote_session_line(marker_, sudo_))},
                                   OpenOptions{}, [&](const std::string& why) {
                                       throw SessionUnavailable(why);
                                   });
            } catch (...) {
                dead_ = true;
                throw;
            }
        }
        const std::string input = framed(script, 0);
        size_t input_pos = 0;
        const std::string started = std::string(1, '\0') + marker_ + "+" + std::string(1, '\0');
        const std::string out_end = std::string(1, '\0') + marker_ + ":";
        const std::string err_end = std::string(1, '\0') + marker_ + std::string(1, '\0');
        size_t out_scan = 0, err_scan = 0;
        bool began = false;
        for (;;) {
            if (interrupted()) {
                dead_ = true;
                stop_channel_locked(*conn_, lk, ch_, st_.get(), kill_command(st_->pgid));
                ch_ = nullptr;
                throw InterruptedError();
            }
            if (input_pos < input.size() && !st_->closed && !conn_->disconnected) {
                try {
                    feed_input_locked(*conn_, ch_, input, input_pos, fail);
                } catch (...) {
                    end_locked();
                    throw;
                }
            }
            int rc = conn_->disconnected || !conn_->event ? SSH_ERROR : ssh_event_dopoll(conn_->event, 0);
            // The end marks, looked for only in what arrived since the last look.
            std::string& out = st_->out;
            std::string& err = st_->err;
            if (!began) {
                size_t b = out.find(started, out_scan > started.size() ? out_scan - started.size() : 0);
                if (b != std::string::npos) {
                    began = true;
                    out.erase(b, started.size());
                }
            }
            if (began) {
                size_t o = out.find(out_end, out_scan > out_end.size() + 12 ? out_scan - out_end.size() - 12 : 0);
                size_t stop = o == std::string::npos ? std::string::npos : out.find('\0', o + out_end.size());
                size_t e = err.find(err_end, err_scan > err_end.size() ? err_scan - err_end.size() : 0);
                if (stop != std::string::npos && e != std::string::npos) {
                    ExecResult r;
                    std::string digits = out.substr(o + out_end.size(), stop - o - out_end.size());
                    r.exit_status = !digits.empty() && digits.size() < 5 &&
                                            digits.find_first_not_of("0123456789") == std::string::npos
                                        ? std::stoi(digits)
                                        : -1;
                    r.out = out.substr(0, o);
                    r.err = err.substr(0, e);
                    out.erase(0, stop + 1);
                    err.erase(0, e + err_end.size());
                    return r;
                }
            }
            out_scan = st_->out.size();
            err_scan = st_->err.size();
            if (st_->closed || (st_->eof && st_->exit_seen) || rc == SSH_ERROR || conn_->disconnected ||
                !ssh_is_connected(conn_->session)) {
                std::string why = st_->closed || st_->eof ? "the host session ended" : ssh_error_text(conn_->session);
                std::string said(StringUtils::trim(st_->err));
                if (!said.empty()) why += ": " + said.substr(0, said.find('\n'));
                end_locked();
                // A script that never started may run elsewhere instead.
                if (!began) throw SessionUnavailable(why);
                fail(why);
            }
            lk.unlock();
            wait_readable(*conn_, 100);
            lk.lock();
        }
    }

    bool guard(const std::string& dir) override {
        if (dead_ || !ch_) return false;
        const std::string input = framed(session_guard_text(dir), 1);
        size_t pos = 0;
        bool failed = false;
        auto fail = [&](const std::string&) {
            failed = true;
            throw VXDIAGShellCmdException("");
        };
        std::unique_lock<std::mutex> lk(conn_->mu);
        const auto deadline = std::chrono::steady_clock::now() + conn_->answer_wait();
        while (pos < input.size() && !dead_) {
            if (st_->closed || conn_->disconnected || std::chrono::steady_clock::now() >= deadline) return false;
            try {
                feed_input_locked(*conn_, ch_, input, pos, fail);
            } catch (const VXDIAGShellCmdException&) {
                if (failed) return false;
                throw;
            }
            if (pos >= input.size()) break;
            if (conn_->event) ssh_event_dopoll(conn_->event, 0);
            lk.unlock();
            wait_readable(*conn_, 20);
            lk.lock();
        }
        return pos >= input.size();
    }

private:
    // The text as the session reads it: its header, then the text ended by
    // the marker's line.
    std::string framed(const std::string& text, int kind) const {
        const std::string body = text + "\n#" + marker_ + "\n";
        return fmt::format("{0} {1} {2}\n", body.size(), std::count(body.begin(), body.end(), '\n'), kind) + body;
    }
    std::string kill_command(long pgid) const {
        return fmt::format("{0}kill -s KILL -- -{1}", sudo_ ? "sudo -n " : "", pgid);
    }
    void end_locked() {
        dead_ = true;
        if (!ch_) return;
        ssh_remove_channel_callbacks(ch_, &st_->cb);
        drop_channel(*conn_, ch_);
        ch_ = nullptr;
    }

    std::shared_ptr<SshConnection> conn_;
    std::string host_;
    bool sudo_;
    std::string marker_;
    ssh_channel ch_ = nullptr;
    std::unique_ptr<ChannelState> st_;
    bool dead_ = false;
    IOPtr io_;
};

}  // namespace

std::shared_ptr<HostSession> RemoteClient::open_session() {
    if (remote_client_sudo_) sudo_probe();
    return std::make_shared<RemoteSession>(ssh_fd_, host_ip, remote_client_sudo_, stdio);
}

void RemoteClient::sudo_probe() {
    stdio->verbose("use remote_client_sudo");
    if (!sudo_probed_) {
        auto probe = run_on_channel("sudo -n true", nullptr, false);
        if (!probe.err.empty() || probe.exit_status != 0)
            throw VXDIAGException(fmt::format("the node {0} does not have sudo permission without password", get_name()));
        sudo_probed_ = true;
    }
}

ExecResult RemoteClient::exec(const std::string& cmd) {
    // The whole line runs under one root shell, so "cd", "export", pipes and
    // and-chains keep their meaning.
    if (remote_client_sudo_) sudo_probe();
    stdio->verbose(fmt::format("Execute Shell command on server {0}:{1}", host_ip,
                               shown_command(remote_client_sudo_ ? "sudo -n sh -c " + shell_quote(cmd) : cmd)));
    return run_on_channel(cmd, nullptr, true, run_mark());
}

std::string RemoteClient::exec_cmd(const std::string& cmd) {
    return strip_klist_notice(utf8_drop_invalid(stderr_or_stdout(exec(cmd))));
}

void RemoteClient::exec_cmd_streamed(const std::string& cmd, OutputSink& sink) {
    if (remote_client_sudo_) sudo_probe();
    stdio->verbose(fmt::format("Execute Shell command on server {0}:{1}", host_ip,
                               shown_command(remote_client_sudo_ ? "sudo -n sh -c " + shell_quote(cmd) : cmd)));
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
    const std::string mark = run_mark();
    run_on_channel(cmd, &hooks, true, mark);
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

// The node's name as the facade shows it ("remote_10_0_0_5"), for messages.
std::string RemoteClient::shown_name() const {
    std::string n = get_name();
    for (char& c : n)
        if (c == '.' || c == ':') c = '_';
    return n;
}

void RemoteClient::download(const std::string& remote_path, const std::string& local_path,
                            std::optional<uint64_t> size_on_node) {
    stdio->verbose(fmt::format("Download {0}:{1}", host_ip, remote_path));
    sftp_download({ssh_fd_, shown_name(), stall_seconds_}, remote_path, local_path, size_on_node);
}

void RemoteClient::upload(const std::string& remote_path, const std::string& local_path) {
    sftp_upload({ssh_fd_, shown_name(), stall_seconds_}, remote_path, local_path);
}

namespace {

// Writes `word` to the shell on `ch` and waits (`limit` at most) until it
// has said `answer` or, without one, until it has ended (the channel's end
// of output): the host is in the state the word asks for when this returns.
// Under the lock (`lk`), released while waiting; no interrupt ends the wait
// (it is clean-up).
void tell_and_wait(SshConnection& conn, std::unique_lock<std::mutex>& lk, ssh_channel ch, std::string_view word,
                   std::string_view answer, std::chrono::seconds limit) {
    if (conn.disconnected || !ssh_is_connected(conn.session) || !ssh_channel_is_open(ch)) return;
    int w;
    {
        NonBlocking nb(conn.session);
        w = ssh_channel_write(ch, word.data(), static_cast<uint32_t>(word.size()));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string said;
    while (w >= 0 && (answer.empty() || said.find(answer) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
        char buf[64];
        int n;
        {
            NonBlocking nb(conn.session);
            n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
        }
        if (n > 0) {
            said.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 || ssh_channel_is_eof(ch) || conn.disconnected) break;
        lk.unlock();
        wait_readable(conn, 50);
        lk.lock();
    }
}

// The host-side process that removes a path when its channel's input ends.
class RemoteHostPathGuard : public HostPathGuard {
public:
    RemoteHostPathGuard(std::shared_ptr<SshConnection> conn, ssh_channel ch) : conn_(std::move(conn)), ch_(ch) {}
    ~RemoteHostPathGuard() override { release(false); }
    void keep() override { release(true); }

private:
    void release(bool keep) {
        if (!ch_) return;
        std::unique_lock<std::mutex> lk(conn_->mu);
        // A kept directory is left as it is to stay (its record gone) before
        // anyone is told of it.
        if (keep) tell_and_wait(*conn_, lk, ch_, "keep\n", "", std::chrono::seconds(5));
        drop_channel(*conn_, ch_);
        ch_ = nullptr;
        conn_->release_guard_locked();
    }

    std::shared_ptr<SshConnection> conn_;
    ssh_channel ch_;
};

}  // namespace

namespace {

// The channel whose shell keeps watch over what one run's commands leave on
// the host (leftover_keeper_script). Its channel keeps the connection up
// after the commands' clients are gone; while the run goes on, what the
// server sends on the idle connection (keep-alive requests) is answered.
class RemoteLeftoverKeeper : public HostLeftovers {
public:
    RemoteLeftoverKeeper(std::shared_ptr<SshConnection> conn, ssh_channel ch, std::string mark, std::string host)
        : conn_(std::move(conn)), ch_(ch), mark_(std::move(mark)), host_(std::move(host)),
          tend_([this](std::stop_token stop) { tend(stop); }) {}
    ~RemoteLeftoverKeeper() override { end(); }
    const std::string& mark() const override { return mark_; }
    bool alive() const override {
        std::lock_guard<std::mutex> lk(conn_->mu);
        return ch_ && !conn_->disconnected && ssh_is_connected(conn_->session) && ssh_channel_is_open(ch_) &&
               !ssh_channel_is_eof(ch_);
    }

private:
    void tend(std::stop_token stop) noexcept try {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> wait(mu);
        for (;;) {
            cv.wait_for(wait, stop, std::chrono::seconds(1), [] { return false; });
            if (stop.stop_requested()) return;
            std::lock_guard<std::mutex> lk(conn_->mu);
            if (!conn_->disconnected && conn_->event) ssh_event_dopoll(conn_->event, 0);
        }
    } catch (...) {
    }
    // Tells the keeper to end them and waits (a few seconds at most) for its
    // word; the channel goes in any case, and its end does the same.
    void end() noexcept {
        tend_.request_stop();
        if (tend_.joinable()) tend_.join();
        try {
            PendingCleanup named(fmt::format("the end of what the commands left on {0}", host_));
            std::unique_lock<std::mutex> lk(conn_->mu);
            if (!ch_) return;
            tell_and_wait(*conn_, lk, ch_, "end\n", "ended", std::chrono::seconds(10));
            drop_channel(*conn_, ch_);
            ch_ = nullptr;
            conn_->release_guard_locked();
        } catch (...) {
        }
    }

    std::shared_ptr<SshConnection> conn_;
    ssh_channel ch_;
    std::string mark_;
    std::string host_;
    std::jthread tend_;  // last: it starts once the rest is there
};

}  // namespace

std::string RemoteClient::run_mark() {
    if (!leftovers_) return "";
    const std::string key = fmt::format("{0}@{1}:{2}{3}", username, host_ip, ssh_port, remote_client_sudo_ ? " sudo" : "");
    return leftovers_->host_mark(key, [&]() -> std::unique_ptr<HostLeftovers> {
        std::string mark = random_marker("");
        std::string line = leftover_keeper_script(mark);
        if (remote_client_sudo_) line = "exec sudo -n sh -c " + shell_quote(line);
        auto conn = ssh_fd_;
        std::unique_lock<std::mutex> lk(conn->mu);
        ssh_channel ch = open_channel(*conn, lk, nullptr, {exec_step(line)}, OpenOptions{}, [&](const std::string& why) {
            throw VXDIAGShellCmdException(
                fmt::format("cannot watch what the commands leave on server {0}: {1}", host_ip, why));
        });
        ++conn->guards;
        lk.unlock();
        try {
            return std::make_unique<RemoteLeftoverKeeper>(conn, ch, mark, host_ip);
        } catch (...) {
            lk.lock();
            drop_channel(*conn, ch);
            conn->release_guard_locked();
            throw;
        }
    });
}

std::unique_ptr<HostPathGuard> RemoteClient::guard_path(const std::string& path) {
    std::string line = path_guard_script(shell_quote(path));
    if (remote_client_sudo_) line = "exec sudo -n sh -c " + shell_quote(line);
    auto conn = ssh_fd_;
    std::unique_lock<std::mutex> lk(conn->mu);
    ssh_channel ch = open_channel(*conn, lk, nullptr, {exec_step(line)}, OpenOptions{}, [&](const std::string& why) {
        throw VXDIAGShellCmdException(fmt::format("cannot watch {0} on server {1}: {2}", path, host_ip, why));
    });
    ++conn->guards;
    return std::make_unique<RemoteHostPathGuard>(conn, ch);
}

std::string RemoteClient::ssh_invoke_shell_switch_user(const std::string& new_user, const std::string& cmd,
                                                       int time_out) {
    auto conn = ssh_fd_;
    auto shell_fail = [&](const std::string& why) {
        throw VXDIAGShellCmdException(
            fmt::format("Execute Shell command on server {0} failed, command=[{1}], exception:{2}", host_ip,
                        echoed(cmd, kEchoedCommandChars), why));
    };
    // The command's own end: a line the shell prints after it. The terminal
    // echoes the printf line with a blank inside the marker, so only the
    // printed marker matches.
    std::random_device rd;
    std::string tag = fmt::format("{:08x}{:08x}", rd(), rd());
    const std::string marker = "__VXDIAG_SWITCH_DONE_" + tag;
    std::unique_lock<std::mutex> lk(conn->mu);
    ssh_channel ch = open_channel(
        *conn, lk, nullptr,
        {[](ssh_channel c) { return ssh_channel_request_pty(c); }, [](ssh_channel c) { return ssh_channel_request_shell(c); }},
        OpenOptions{}, shell_fail);
    {
        std::string lines =
            "su " + shell_quote(new_user) + "\n" + cmd + "\n" + "printf '%s%s\\n' __VXDIAG_SWITCH_DONE_ " + tag + "\n";
        NonBlocking nb(conn->session);
        if (ssh_channel_write(ch, lines.data(), static_cast<uint32_t>(lines.size())) < 0) {
            std::string why = ssh_error_text(conn->session);
            drop_channel(*conn, ch);
            shell_fail(why);
        }
    }
    // Read until the marker comes, the command's time limit passes or Ctrl-C;
    // at most 65535 bytes are kept. The connection is closed in every case
    // (the terminal's hang-up ends what the shell started).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(0, time_out));
    std::string out, tail;
    bool done = false, stopped = false;
    while (!done && !stopped) {
        char buf[4096];
        for (;;) {
            int n;
            {
                NonBlocking nb(conn->session);
                n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
            }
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
            drop_channel(*conn, ch);
            conn->close_locked();
            if (!done && !stopped && interrupted()) throw InterruptedError();
            break;
        }
        lk.unlock();
        wait_readable(*conn, 100);
        lk.lock();
    }
    // What the terminal showed up to the marker, without the marker's own line.
    if (size_t m = out.find(marker); m != std::string::npos) out.erase(m);
    return utf8_drop_invalid(out);
}

}  // namespace vxdiag
