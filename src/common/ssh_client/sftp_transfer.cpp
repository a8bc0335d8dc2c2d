// SFTP (protocol version 3, as every OpenSSH server speaks it) over a
// channel of the remote kind's connection. The protocol is small; keeping it
// here instead of in libssh's blocking SFTP calls lets every wait run outside
// the connection's lock, in short slices that watch Ctrl-C, the facade's time
// limit and the stall limit (TransferWatch), with many requests in flight in
// both directions.
#include "common/ssh_client/sftp_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/command_helpers.hpp"
#include "common/errors.hpp"
#include "common/pending_file.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/container_archive.hpp"
#include "common/ssh_client/ssh_connection.hpp"
#include "common/ssh_client/transfer_watch.hpp"
#include "common/tool/shell_quote.hpp"

namespace vxdiag {

namespace {

enum : uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_FSTAT = 8,
    FXP_REMOVE = 13,
    FXP_RENAME = 18,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
};
enum : uint32_t { FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_CREAT = 0x08, FXF_TRUNC = 0x10, FXF_EXCL = 0x20 };
enum : uint32_t { ATTR_SIZE = 0x1, ATTR_UIDGID = 0x2, ATTR_PERMISSIONS = 0x4, ATTR_ACMODTIME = 0x8, ATTR_EXTENDED = 0x80000000u };
enum : uint32_t { FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2 };

constexpr uint32_t kReadChunk = 64 * 1024;   // servers answer up to ~255 KiB; 64 KiB is widely safe
constexpr uint32_t kWriteChunk = 32 * 1024;
constexpr size_t kInFlight = 32;              // requests in the air (2 MiB of reads, 1 MiB of writes)
constexpr size_t kMaxPacket = 512 * 1024;     // larger answers are a broken server

void put_u32(std::string& b, uint32_t v) {
    char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    b.append(c, 4);
}
void put_u64(std::string& b, uint64_t v) {
    put_u32(b, static_cast<uint32_t>(v >> 32));
    put_u32(b, static_cast<uint32_t>(v));
}
void put_str(std::string& b, std::string_view s) {
    put_u32(b, static_cast<uint32_t>(s.size()));
    b.append(s);
}

// Reads the fields of one packet body; a body that ends early is a broken server.
class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    uint32_t u32() {
        need(4);
        auto p = reinterpret_cast<const unsigned char*>(b_.data() + pos_);
        pos_ += 4;
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    uint64_t u64() {
        uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string_view str() {
        uint32_t n = u32();
        need(n);
        std::string_view s = b_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    bool at_end() const { return pos_ >= b_.size(); }

private:
    void need(size_t n) const {
        if (b_.size() - pos_ < n) throw VXDIAGException("the SFTP server sent a malformed packet");
    }
    std::string_view b_;
    size_t pos_ = 0;
};

struct Packet {
    uint8_t type = 0;
    uint32_t id = 0;
    std::string body;  // after the id (after the version for FXP_VERSION)
};

std::string status_name(uint32_t code) {
    static const char* names[] = {"ok", "end of file", "no such file", "permission denied", "failure",
                                  "bad message", "no connection", "connection lost", "operation unsupported"};
    return code < sizeof names / sizeof names[0] ? names[code] : fmt::format("status {0}", code);
}

// The channel of one transfer and the packets that came on it.
class SftpChannel {
public:
    SftpChannel(const SftpTarget& target, TransferWatch& watch, FailFn fail)
        : conn_(target.conn), watch_(watch), fail_(std::move(fail)) {
        ssh_callbacks_init(&cb_);
        cb_.userdata = this;
        cb_.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                                       void* ud) -> int {
            auto* self = static_cast<SftpChannel*>(ud);
            if (!is_stderr)
                self->in_.append(static_cast<const char*>(data), len);
            else if (self->err_in_.size() < 4096)
                self->err_in_.append(static_cast<const char*>(data), std::min<size_t>(len, 4096));
            return static_cast<int>(len);
        };
        cb_.channel_eof_function = [](ssh_session, ssh_channel, void* ud) { static_cast<SftpChannel*>(ud)->eof_ = true; };
        cb_.channel_close_function = [](ssh_session, ssh_channel, void* ud) {
            static_cast<SftpChannel*>(ud)->eof_ = true;
        };
    }
    ~SftpChannel() { drop(); }
    SftpChannel(const SftpChannel&) = delete;
    SftpChannel& operator=(const SftpChannel&) = delete;

    // The channel, the subsystem and the version exchange.
    void open() {
        {
            std::unique_lock<std::mutex> lk(conn_->mu);
            ch_ = open_channel(*conn_, lk, &cb_, {[](ssh_channel c) { return ssh_channel_request_subsystem(c, "sftp"); }},
                               OpenOptions{}, fail_);
        }
        std::string init;
        put_u32(init, 3);
        send_raw(FXP_INIT, init);
        Packet v = next();
        if (v.type != FXP_VERSION) fail_("the SFTP server did not answer with its version");
        Reader r(v.body);
        while (!r.at_end()) {
            std::string name(r.str());
            r.str();
            extensions_.push_back(name);
        }
    }

    bool has_extension(std::string_view name) const {
        for (const auto& e : extensions_)
            if (e == name) return true;
        return false;
    }

    // Sends a request; returns its id.
    uint32_t send(uint8_t type, const std::string& rest) {
        uint32_t id = next_id_++;
        std::string body;
        put_u32(body, id);
        body += rest;
        send_raw(type, body);
        return id;
    }

    // The next packet, in arrival order.
    Packet next() {
        for (;;) {
            if (!packets_.empty()) {
                Packet p = std::move(packets_.front());
                packets_.pop_front();
                return p;
            }
            pump(100);
        }
    }

    // The answer to request `id` (others that come first are kept).
    Packet await(uint32_t id) {
        for (;;) {
            for (auto it = packets_.begin(); it != packets_.end(); ++it)
                if (it->id == id) {
                    Packet p = std::move(*it);
                    packets_.erase(it);
                    return p;
                }
            pump(100);
        }
    }

    // A STATUS answer that must be OK.
    void expect_ok(uint32_t id, const std::string& what) {
        Packet p = await(id);
        if (p.type != FXP_STATUS) fail_(what + ": the SFTP server gave an unexpected answer");
        auto [code, text] = status_of(p);
        if (code != FX_OK) fail_(fmt::format("{0}: {1}", what, describe(code, text)));
    }

    static std::pair<uint32_t, std::string> status_of(const Packet& p) {
        Reader r(p.body);
        uint32_t code = r.u32();
        std::string text = r.at_end() ? "" : std::string(r.str());
        return {code, text};
    }
    static std::string describe(uint32_t code, const std::string& text) {
        std::string name = status_name(code);
        return text.empty() || text == name ? name : fmt::format("{0} ({1})", name, text);
    }

    // Sends what is queued as far as the server's window allows.
    void flush() {
        std::lock_guard<std::mutex> lk(conn_->mu);
        flush_locked();
    }

    // Drops the channel without waiting for anything.
    void drop() {
        if (!ch_) return;
        std::lock_guard<std::mutex> lk(conn_->mu);
        ssh_remove_channel_callbacks(ch_, &cb_);
        drop_channel(*conn_, ch_);
        ch_ = nullptr;
    }

private:
    void send_raw(uint8_t type, const std::string& body) {
        put_u32(out_, static_cast<uint32_t>(body.size() + 1));
        out_.push_back(static_cast<char>(type));
        out_ += body;
        flush();
    }

    void flush_locked() {
        if (out_.empty() || !ch_ || conn_->disconnected) return;
        NonBlocking nb(conn_->session);
        while (out_pos_ < out_.size()) {
            uint32_t window = ssh_channel_window_size(ch_);
            if (window == 0) break;
            size_t n = std::min<size_t>(out_.size() - out_pos_, std::min<uint32_t>(window, 1u << 20));
            int w = ssh_channel_write(ch_, out_.data() + out_pos_, static_cast<uint32_t>(n));
            if (w < 0) fail_("writing to the SFTP channel: " + ssh_error_text(conn_->session));
            if (w == 0) break;
            out_pos_ += static_cast<size_t>(w);
        }
        if (out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
        } else if (out_pos_ > (1u << 20)) {
            out_.erase(0, out_pos_);
            out_pos_ = 0;
        }
    }

    // Drives the session once, takes what came and, when nothing did, waits
    // up to `wait_ms` for the socket.
    void pump(int wait_ms) {
        // The transfer's caller turns this into TransferStalled when the stall ended it.
        if (interrupted()) throw InterruptedError();
        std::string got;
        bool ended;
        bool progressed;
        {
            std::lock_guard<std::mutex> lk(conn_->mu);
            if (conn_->disconnected || !ssh_is_connected(conn_->session))
                fail_("the SSH connection was closed: " + ssh_error_text(conn_->session));
            int rc = conn_->event ? ssh_event_dopoll(conn_->event, 0) : SSH_ERROR;
            if (rc == SSH_ERROR) fail_("the SSH connection broke: " + ssh_error_text(conn_->session));
            flush_locked();
            got.swap(in_);
            ended = eof_;
            progressed = !got.empty();
        }
        if (!got.empty()) {
            watch_.progress();
            if (buf_.empty())
                buf_.swap(got);
            else
                buf_ += got;
            parse();
        }
        if (!packets_.empty()) return;
        if (ended) {
            std::string why = err_in_.empty() ? "the SFTP server ended the channel" : "the SFTP server ended: " + err_in_;
            fail_(why);
        }
        if (!progressed) wait_readable(*conn_, wait_ms);
    }

    void parse() {
        size_t pos = 0;
        while (buf_.size() - pos >= 4) {
            auto p = reinterpret_cast<const unsigned char*>(buf_.data() + pos);
            uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
            if (len < 1 || len > kMaxPacket) fail_(fmt::format("the SFTP server sent a packet of {0} bytes", len));
            if (buf_.size() - pos - 4 < len) break;
            Packet pk;
            pk.type = static_cast<uint8_t>(buf_[pos + 4]);
            std::string_view rest(buf_.data() + pos + 5, len - 1);
            if (rest.size() < 4) fail_("the SFTP server sent a malformed packet");
            Reader r(rest);
            pk.id = r.u32();  // for FXP_VERSION: the version
            pk.body.assign(rest.substr(4));
            packets_.push_back(std::move(pk));
            pos += 4 + len;
        }
        buf_.erase(0, pos);
    }

    std::shared_ptr<SshConnection> conn_;
    TransferWatch& watch_;
    FailFn fail_;
    ssh_channel_callbacks_struct cb_{};
    ssh_channel ch_ = nullptr;
    // Filled by the callbacks, under the connection's lock.
    std::string in_, err_in_;
    bool eof_ = false;
    std::string buf_;
    std::string out_;
    size_t out_pos_ = 0;
    std::deque<Packet> packets_;
    uint32_t next_id_ = 1;
    std::vector<std::string> extensions_;
};

std::string open_request(const std::string& path, uint32_t flags, std::optional<uint32_t> perms) {
    std::string b;
    put_str(b, path);
    put_u32(b, flags);
    if (perms) {
        put_u32(b, ATTR_PERMISSIONS);
        put_u32(b, *perms);
    } else {
        put_u32(b, 0);
    }
    return b;
}

std::string handle_of(SftpChannel& s, uint32_t id, const FailFn& fail) {
    Packet p = s.await(id);
    if (p.type == FXP_STATUS) {
        auto [code, text] = SftpChannel::status_of(p);
        fail(SftpChannel::describe(code, text));
    }
    if (p.type != FXP_HANDLE) fail("the SFTP server gave an unexpected answer to open");
    Reader r(p.body);
    return std::string(r.str());
}

// The file size from an ATTRS answer, when it has one.
std::optional<uint64_t> size_of(const Packet& p) {
    if (p.type != FXP_ATTRS) return std::nullopt;
    Reader r(p.body);
    uint32_t flags = r.u32();
    if (flags & ATTR_SIZE) return r.u64();
    return std::nullopt;
}

void write_all_at(int fd, const char* p, size_t n, uint64_t off, const std::string& part, const FailFn& fail) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(fmt::format("cannot write {0}: {1}", part, std::strerror(errno)));
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
    }
}

// A stop that came from a silent server leaves the connection suspect: the
// work after it (removing the node's work directory) opens its channel with
// a short wait and falls back to a fresh login.
void note_stop(const SftpTarget& t, const TransferWatch& watch) {
    if (watch.stalled() || watch.idle_ms() > 2000) {
        std::lock_guard<std::mutex> lk(t.conn->mu);
        t.conn->suspect = true;
    }
}

}  // namespace

void sftp_download(const SftpTarget& t, const std::string& remote_path, const std::string& local_path,
                   std::optional<uint64_t> size_on_node) {
    auto fail = [&](const std::string& why) {
        throw VXDIAGException(fmt::format("download of {0} from node {1} failed: {2}", remote_path, t.node, why));
    };
    TransferWatch watch(fmt::format("download of {0} from node {1}", remote_path, t.node), t.stall_seconds);
    // Written beside the target and renamed only once complete: a transfer that
    // breaks off (disk full, file-size limit, lost connection, Ctrl-C) leaves
    // no truncated file that passes for the download.
    const std::string part = local_path + ".part";
    FileRemover remove_part{""};
    int out = -1;
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{out};
    try {
        SftpChannel s(t, watch, fail);
        s.open();
        std::string handle = handle_of(s, s.send(FXP_OPEN, open_request(remote_path, FXF_READ, std::nullopt)), fail);
        std::string h;
        put_str(h, handle);
        std::optional<uint64_t> size = size_of(s.await(s.send(FXP_FSTAT, h)));
        // The size measured on the node bounds what is read: a server that
        // offers more (a lying peer, a file that grew) does not fill this
        // disk, and a larger file fails the node.
        const bool server_told_size = size.has_value();
        if (size_on_node) {
            if (size && *size > *size_on_node)
                fail(fmt::format("the SFTP server offers {0} bytes, but {1} were measured on the node", *size,
                                 *size_on_node));
            size = *size_on_node;
        }

        // Held locked while it is written: a later run removes only a ".part" nobody holds.
        try {
            out = open_part_file(part);
        } catch (const VXDIAGException& e) {
            fail(e.what());
        }
        remove_part.path = part;

        struct Req {
            uint64_t off;
            uint32_t len;
        };
        std::map<uint32_t, Req> flight;
        std::deque<Req> redo;  // remainders of short answers
        uint64_t next = 0, received = 0;
        bool eof = false;
        auto read_req = [&](const Req& q) {
            std::string b = h;
            put_u64(b, q.off);
            put_u32(b, q.len);
            flight[s.send(FXP_READ, b)] = q;
        };
        auto issue = [&]() {
            while (flight.size() < kInFlight && !redo.empty()) {
                read_req(redo.front());
                redo.pop_front();
            }
            while (!eof && flight.size() < kInFlight && (!size || next < *size)) {
                uint32_t len = size ? static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, *size - next)) : kReadChunk;
                read_req({next, len});
                next += len;
            }
        };
        issue();
        while (!flight.empty()) {
            Packet p = s.next();
            auto it = flight.find(p.id);
            if (it == flight.end()) fail("the SFTP server answered a request that was not made");
            Req q = it->second;
            flight.erase(it);
            if (p.type == FXP_DATA) {
                Reader r(p.body);
                std::string_view data = r.str();
                if (data.size() > q.len || data.empty()) fail("the SFTP server sent a malformed answer to read");
                write_all_at(out, data.data(), data.size(), q.off, part, fail);
                received += data.size();
                if (data.size() < q.len && !eof && (!size || q.off + data.size() < *size))
                    redo.push_back({q.off + data.size(), static_cast<uint32_t>(q.len - data.size())});
            } else if (p.type == FXP_STATUS) {
                auto [code, text] = SftpChannel::status_of(p);
                if (code != FX_EOF) fail(SftpChannel::describe(code, text));
                if (size && q.off < *size) fail(fmt::format("the file ended at {0} of {1} bytes", q.off, *size));
                eof = true;
            } else {
                fail("the SFTP server gave an unexpected answer to read");
            }
            issue();
        }
        if (size && received != *size) fail(fmt::format("received {0} of {1} bytes", received, *size));
        // A server that did not tell the size is asked once past the measured
        // end: offering more there is a file other than the one measured.
        if (size_on_node && !server_told_size && !eof) {
            std::string b = h;
            put_u64(b, *size_on_node);
            put_u32(b, 1);
            Packet p = s.await(s.send(FXP_READ, b));
            if (p.type == FXP_DATA)
                fail(fmt::format("the SFTP server offers more than the {0} bytes measured on the node", *size_on_node));
            if (p.type != FXP_STATUS || SftpChannel::status_of(p).first != FX_EOF)
                fail("the SFTP server gave an unexpected answer to read");
        }
        s.expect_ok(s.send(FXP_CLOSE, h), "close");
        s.drop();
        // Renamed while still held, so no sweep can take the finished file;
        // a failed close then takes the renamed file away.
        if (::rename(part.c_str(), local_path.c_str()) != 0)
            fail(fmt::format("cannot rename {0}: {1}", part, std::strerror(errno)));
        remove_part.path = local_path;
        int fd = out;
        out = -1;
        if (::close(fd) != 0) fail(fmt::format("cannot write {0}: {1}", local_path, std::strerror(errno)));
        remove_part.path.clear();
    } catch (const InterruptedError&) {
        note_stop(t, watch);
        watch.rethrow_stop();
    }
}

void sftp_upload(const SftpTarget& t, const std::string& remote_path, const std::string& local_path) {
    auto fail = [&](const std::string& why) {
        throw VXDIAGException(fmt::format("upload of {0} to node {1} ({2}) failed: {3}", local_path, t.node, remote_path, why));
    };
    int in = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(fmt::format("cannot read {0}: {1}", local_path, std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    TransferWatch watch(fmt::format("upload of {0} to node {1}", local_path, t.node), t.stall_seconds);
    // Written under a hidden name beside the target and renamed over it once
    // complete, so an upload that breaks off never leaves a truncated file
    // (a truncated tool would later pass for the real one).
    std::string prefix;
    if (remote_path.find('/') != std::string::npos) {
        std::string dir = path_dir_name(remote_path);
        prefix = dir == "/" ? "/" : dir + "/";
    }
    std::string tmp = prefix + "." + path_base_name(remote_path) + ".vxdiag-" + command::random_hex6() + ".part";
    bool tmp_made = false;
    try {
        SftpChannel s(t, watch, fail);
        s.open();
        std::string handle =
            handle_of(s, s.send(FXP_OPEN, open_request(tmp, FXF_WRITE | FXF_CREAT | FXF_TRUNC | FXF_EXCL, 0644)), fail);
        tmp_made = true;
        std::string h;
        put_str(h, handle);
        std::vector<char> buf(kWriteChunk);
        std::map<uint32_t, uint64_t> flight;
        uint64_t off = 0;
        bool done_reading = false;
        while (!done_reading || !flight.empty()) {
            while (!done_reading && flight.size() < kInFlight) {
                ssize_t n = ::read(in, buf.data(), buf.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    fail(fmt::format("cannot read {0}: {1}", local_path, std::strerror(errno)));
                }
                if (n == 0) {
                    done_reading = true;
                    break;
                }
                std::string b = h;
                put_u64(b, off);
                put_str(b, std::string_view(buf.data(), static_cast<size_t>(n)));
                flight[s.send(FXP_WRITE, b)] = off;
                off += static_cast<uint64_t>(n);
                if (interrupted()) throw InterruptedError();
            }
            if (flight.empty()) break;
            Packet p = s.next();
            if (!flight.erase(p.id)) fail("the SFTP server answered a request that was not made");
            if (p.type != FXP_STATUS) fail("the SFTP server gave an unexpected answer to write");
            auto [code, text] = SftpChannel::status_of(p);
            if (code != FX_OK) fail(SftpChannel::describe(code, text));
        }
        s.expect_ok(s.send(FXP_CLOSE, h), "close");
        std::string names;
        put_str(names, tmp);
        put_str(names, remote_path);
        if (s.has_extension("posix-rename@openssh.com")) {
            std::string b;
            put_str(b, "posix-rename@openssh.com");
            b += names;
            s.expect_ok(s.send(FXP_EXTENDED, b), "rename");
        } else {
            std::string target;
            put_str(target, remote_path);
            Packet p = s.await(s.send(FXP_REMOVE, target));
            if (p.type == FXP_STATUS) {
                auto [code, text] = SftpChannel::status_of(p);
                if (code != FX_OK && code != FX_NO_SUCH_FILE) fail(SftpChannel::describe(code, text));
            }
            s.expect_ok(s.send(FXP_RENAME, names), "rename");
        }
        tmp_made = false;
        s.drop();
    } catch (const InterruptedError&) {
        note_stop(t, watch);
        if (tmp_made) run_short_command(*t.conn, "rm -f -- " + shell_quote(tmp), 2000);
        watch.rethrow_stop();
    } catch (...) {
        if (tmp_made) run_short_command(*t.conn, "rm -f -- " + shell_quote(tmp), 5000);
        throw;
    }
}

}  // namespace vxdiag
