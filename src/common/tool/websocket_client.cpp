/*
 * Implements a WebSocket client that speaks only over TLS, using OpenSSL on a blocking socket.
 * connect parses the address, builds a verifying TLS context with an optional client certificate,
 * opens TCP under a time limit, runs the TLS handshake and the HTTP upgrade, and checks the accept
 * key before marking the Impl established. Impl owns the socket, context and SSL object and keeps
 * a receive buffer (rbuf, rpos) shared by fill, take, the upgrade parser and receive. Once
 * established, reads and writes time out every 100 ms so check_interrupt can run. receive joins
 * fragments and answers pings and close frames; close sends a normal closure and shuts the socket
 * down.
 */
#include "common/tool/websocket_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/signals.hpp"
#include "common/tool/string_utils.hpp"
#include "common/value.hpp"

namespace vxdiag {

namespace {

// A message larger than this is refused rather than buffered: the servers we
// talk to send output in small chunks.
constexpr size_t kMaxMessage = 64u << 20;

// Drains the whole OpenSSL error queue, joining entries with "; ", so later ERR_peek_error checks
// see no stale entries; an empty queue still yields a message.
std::string ssl_errors() {
    std::string out;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown TLS error" : out;
}

// The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns an empty string when the text holds only spaces, tabs and line ends.
std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Socket writes that never raise SIGPIPE: a peer that went away must become an
// error, not the end of the process.
int nosig_write(BIO* b, const char* data, int len) {
    // Sends on the BIO's descriptor directly so MSG_NOSIGNAL can be passed; the retry flag makes
    // SSL_write report WANT_WRITE on a send time-out instead of a hard failure.
    int fd = -1;
    BIO_get_fd(b, &fd);
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

// Built once and shared by every connection: a copy of the standard socket method in which only
// write is replaced by nosig_write.
BIO_METHOD* nosig_socket_method() {
    static BIO_METHOD* m = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* meth = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        BIO_meth_set_write(meth, nosig_write);
        BIO_meth_set_read(meth, BIO_meth_get_read(base));
        BIO_meth_set_puts(meth, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(meth, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(meth, BIO_meth_get_create(base));
        BIO_meth_set_destroy(meth, BIO_meth_get_destroy(base));
        return meth;
    }();
    return m;
}

struct Url {
    std::string host;  // without brackets
    std::string port;
    std::string target;  // path and query
};

Url parse_url(const std::string& url) {
    // Messages never carry a user name or password written into the address.
    const std::string shown = StringUtils::mask_url_credentials(url);
    std::string rest;
    if (url.rfind("wss://", 0) == 0)
        rest = url.substr(6);
    else if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else
        throw WebSocketError(fmt::format("{0}: only wss:// or https:// addresses are supported", shown));
    Url u;
    size_t slash = rest.find_first_of("/?");
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.target[0] == '?') u.target = "/" + u.target;
    if (authority.find('@') != std::string::npos)
        throw WebSocketError(fmt::format("{0}: credentials in the address are not supported", shown));
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) throw WebSocketError(fmt::format("{0}: bad IPv6 address", shown));
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') throw WebSocketError(fmt::format("{0}: bad address", shown));
            u.port = authority.substr(close + 2);
        }
    } else {
        // The last colon separates the port; without one, substr with npos keeps the whole
        // authority as host.
        size_t colon = authority.rfind(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) u.port = authority.substr(colon + 1);
    }
    if (u.port.empty()) u.port = "443";
    // A port of anything but digits, or an empty host, is refused here rather than by getaddrinfo.
    if (u.host.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
        throw WebSocketError(fmt::format("{0}: bad address", shown));
    return u;
}

// Decides below whether the certificate is checked against an IP address or a host name; SNI is
// sent only for names.
bool is_ip_literal(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Tries each resolved address in turn, giving every one its own connect time limit, and keeps the
// last error for the message. The returned socket is blocking, with TCP_NODELAY and keepalive set.
int connect_tcp(const Url& u, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res);
    if (rc != 0) throw WebSocketError(fmt::format("cannot resolve {0}: {1}", u.host, gai_strerror(rc)));
    std::string last = "no address";
    int fd = -1;
    for (addrinfo* p = res; p; p = p->ai_next) {
        fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int r = ::connect(fd, p->ai_addr, p->ai_addrlen);
        // Non-blocking connect lets poll bound the wait; writability alone does not mean success.
        if (r != 0 && errno == EINPROGRESS) {
            pollfd pf{fd, POLLOUT, 0};
            r = ::poll(&pf, 1, timeout_ms);
            if (r == 0) {
                last = "connection timed out";
                r = -1;
            } else if (r > 0) {
                // SO_ERROR holds the outcome of the pending connect once poll reports the socket
                // writable.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    last = std::strerror(err);
                    r = -1;
                } else {
                    r = 0;
                }
            } else {
                last = std::strerror(errno);
            }
        } else if (r != 0) {
            last = std::strerror(errno);
        }
        // The socket goes back to blocking mode; later time limits come from SO_RCVTIMEO and
        // SO_SNDTIMEO.
        if (r == 0) {
            ::fcntl(fd, F_SETFL, flags);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
            break;
        }
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) throw WebSocketError(fmt::format("cannot connect to {0}:{1}: {2}", u.host, u.port, last));
    return fd;
}

// Computes the expected Sec-WebSocket-Accept: SHA-1 of the key plus the protocol's fixed GUID, in
// Base64.
std::string sha1_base64(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Adds every certificate of a PEM text to the store; fails when there is none.
void add_pem_certs(X509_STORE* store, const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    int count = 0;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // The store keeps its own reference, so the local one is released right away.
        X509_STORE_add_cert(store, x);
        X509_free(x);
        ++count;
    }
    ERR_clear_error();  // the end of the text reads as an error
    if (count == 0) throw WebSocketError("the CA data holds no PEM certificate");
}

}  // namespace

// EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL; the buffer allows for
// both, then is cut to the returned length. Example: a 16-byte nonce gets a 25-byte buffer and 24
// characters.
std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Whitespace is dropped first, so line-wrapped PEM-style text decodes; the rest must come in
// groups of four.
std::string base64_decode(std::string_view text) {
    std::string in;
    in.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') in.push_back(c);
    if (in.size() % 4 != 0) throw VXDIAGException("not Base64 (bad length)");
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) throw VXDIAGException("not Base64 (bad character)");
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t pad = 0;
    // Example: "QQ==" decodes to 3 bytes, of which 2 are padding, leaving "A".
    if (!in.empty() && in.back() == '=') pad = (in.size() > 1 && in[in.size() - 2] == '=') ? 2 : 1;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Connection state. rpos never exceeds rbuf.size(); bytes before rpos are consumed. eof marks that
// no more bytes will come (end, or a failed read or write); closed marks a finished close
// handshake or a call to close.
struct WebSocketClient::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string rbuf;  // received bytes not yet consumed
    size_t rpos = 0;
    bool eof = false;
    bool closed = false;
    // The sub-protocol the server chose, empty when it named none.
    std::string protocol;
    std::string where;  // host:port, for messages
    // After the handshake reads wake up every 100 ms to look at the
    // interrupt: a read may block on bytes that poll() reported but that
    // carry no application data (a TLS session ticket, half a record).
    bool established = false;

    // SSL_free also frees the BIO attached by SSL_set_bio; that BIO was made with BIO_NOCLOSE, so
    // the descriptor is closed only here.
    ~Impl() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    size_t buffered() const { return rbuf.size() - rpos; }

    // Reads more bytes into rbuf; false at the end of the connection.
    bool fill() {
        if (eof) return false;
        // Bytes already handed out are dropped before more come in: records need
        // not end where frames end, and a long stream must not pile up here.
        if (rpos > 0) {
            rbuf.erase(0, rpos);
            rpos = 0;
        }
        char tmp[65536];
        size_t got = 0;
        for (;;) {
            // Cleared so the errno checks below reflect this read only.
            errno = 0;
            int r = SSL_read_ex(ssl, tmp, sizeof tmp, &got);
            if (r == 1) {
                rbuf.append(tmp, got);
                return true;
            }
            int err = SSL_get_error(ssl, r);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                // The socket is blocking: only the handshake's time limit, or
                // the wake-ups after it, get here.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!established) throw WebSocketError(fmt::format("{0} did not answer in time", where));
                    check_interrupt();
                }
                continue;
            }
            if (err == SSL_ERROR_ZERO_RETURN) {
                eof = true;
                return false;
            }
            if (err == SSL_ERROR_SYSCALL && errno == EINTR) {
                if (established) check_interrupt();
                continue;
            }
            // Set before throwing so later calls see the end at once and send_binary refuses.
            eof = true;
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                // A reset may have dropped data the peer sent: that is a failure, not an end.
                if (errno == 0) return false;
                throw WebSocketError(fmt::format("reading from {0}: {1}", where, std::strerror(errno)));
            }
            throw WebSocketError(fmt::format("reading from {0}: {1}", where, ssl_errors()));
        }
    }

    // Takes exactly n bytes; fails when the connection ends first.
    std::string take(size_t n) {
        // Returns a copy and advances rpos; since fill compacts rbuf, offsets into rbuf held
        // across a take are no longer valid.
        while (buffered() < n)
            if (!fill()) throw WebSocketError(fmt::format("{0} ended the connection in the middle of a frame", where));
        std::string s = rbuf.substr(rpos, n);
        rpos += n;
        return s;
    }

    // Returns only when the whole buffer is written; a failure marks the connection ended and
    // throws.
    void write_all(const void* data, size_t size) {
        size_t written = 0;
        if (size == 0) return;
        for (;;) {
            errno = 0;
            int r = SSL_write_ex(ssl, data, size, &written);
            if (r == 1 && written == size) return;
            int err = SSL_get_error(ssl, r);
            // After the handshake writes wake up every 100 ms too: a peer that
            // takes nothing must not hold an interrupted (or stalled) sender.
            // OpenSSL wants the same buffer again.
            if (established && (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) &&
                (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                check_interrupt();
                continue;
            }
            std::string why = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? std::strerror(errno) : ssl_errors();
            eof = true;
            throw WebSocketError(fmt::format("writing to {0}: {1}", where, why));
        }
    }

    // One client frame: FIN set, masked as the protocol requires of clients.
    void send_frame(unsigned char opcode, const void* data, size_t size) {
        std::string f;
        f.reserve(size + 14);
        f.push_back(static_cast<char>(0x80 | opcode));
        if (size < 126) {
            f.push_back(static_cast<char>(0x80 | size));
        } else if (size <= 0xFFFF) {
            f.push_back(static_cast<char>(0x80 | 126));
            f.push_back(static_cast<char>(size >> 8));
            f.push_back(static_cast<char>(size & 0xFF));
        } else {
            f.push_back(static_cast<char>(0x80 | 127));
            for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(size) >> (8 * i)) & 0xFF));
        }
        unsigned char mask[4];
        // A fresh 4-byte mask per frame; payload byte i is XORed with mask[i & 3].
        if (RAND_bytes(mask, 4) != 1) throw WebSocketError("no random bytes for the frame mask");
        f.append(reinterpret_cast<char*>(mask), 4);
        size_t start = f.size();
        f.append(static_cast<const char*>(data), size);
        for (size_t i = 0; i < size; ++i) f[start + i] = static_cast<char>(f[start + i] ^ mask[i & 3]);
        write_all(f.data(), f.size());
    }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketClient::~WebSocketClient() = default;

// Every setup step throws WebSocketError on failure; the Impl and what it already owns are
// released by its destructor on the way out.
std::unique_ptr<WebSocketClient> WebSocketClient::connect(const WebSocketRequest& req) {
    Url u = parse_url(req.url);
    auto impl = std::make_unique<Impl>();
    // IPv6 hosts get brackets back for messages and the Host header, e.g. "[::1]:443".
    impl->where = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;

    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (!impl->ctx) throw WebSocketError(ssl_errors());
    SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
    // A peer that closes without a TLS close_notify is then reported by OpenSSL as a normal end
    // instead of an error.
    SSL_CTX_set_options(impl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
    // Without CA data the system's default trust paths are used; with it, only the given
    // certificates are trusted.
    if (req.tls.ca_pem.empty()) {
        if (SSL_CTX_set_default_verify_paths(impl->ctx) != 1) throw WebSocketError(ssl_errors());
    } else {
        add_pem_certs(SSL_CTX_get_cert_store(impl->ctx), req.tls.ca_pem);
    }
    // Either both the certificate and its key are given or neither.
    if (!req.tls.client_cert_pem.empty() || !req.tls.client_key_pem.empty()) {
        if (req.tls.client_cert_pem.empty() || req.tls.client_key_pem.empty())
            throw WebSocketError("a client certificate needs both the certificate and its key");
        std::unique_ptr<BIO, decltype(&BIO_free)> cb(
            BIO_new_mem_buf(req.tls.client_cert_pem.data(), static_cast<int>(req.tls.client_cert_pem.size())),
            BIO_free);
        X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
        if (!cert) throw WebSocketError("the client certificate is not a PEM certificate");
        int ok = SSL_CTX_use_certificate(impl->ctx, cert);
        X509_free(cert);
        if (ok != 1) throw WebSocketError("client certificate: " + ssl_errors());
        // Intermediate certificates that follow the first one.
        while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr))
            if (SSL_CTX_add0_chain_cert(impl->ctx, extra) != 1) X509_free(extra);
        // Reading past the last certificate queues an error that must not leak into later checks.
        ERR_clear_error();
        std::unique_ptr<BIO, decltype(&BIO_free)> kb(
            BIO_new_mem_buf(req.tls.client_key_pem.data(), static_cast<int>(req.tls.client_key_pem.size())), BIO_free);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
        // No password callback is given, so an encrypted key cannot be read.
        if (!key) throw WebSocketError("the client key is not an unencrypted PEM private key");
        ok = SSL_CTX_use_PrivateKey(impl->ctx, key);
        EVP_PKEY_free(key);
        if (ok != 1 || SSL_CTX_check_private_key(impl->ctx) != 1)
            throw WebSocketError("the client key does not match the client certificate: " + ssl_errors());
    }

    // TLS settings are checked first, so a bad certificate fails before any network traffic.
    impl->fd = connect_tcp(u, req.connect_timeout_ms);
    // A server that accepts but never speaks must not hold us forever: the
    // handshakes get the connect time limit; the stream afterwards has none.
    auto set_io_limit = [&](int ms) {
        // Example: 2500 ms gives {2 s, 500000 us}; 0 lifts the limit.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(impl->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    };
    set_io_limit(req.connect_timeout_ms);
    impl->ssl = SSL_new(impl->ctx);
    if (!impl->ssl) throw WebSocketError(ssl_errors());
    BIO* bio = BIO_new(nosig_socket_method());
    BIO_set_fd(bio, impl->fd, BIO_NOCLOSE);
    SSL_set_bio(impl->ssl, bio, bio);
    // A configured server name replaces the host for SNI and certificate checks alike.
    const std::string& name = req.tls.server_name.empty() ? u.host : req.tls.server_name;
    if (is_ip_literal(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), name.c_str());
    } else {
        SSL_set_tlsext_host_name(impl->ssl, name.c_str());
        SSL_set_hostflags(impl->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(impl->ssl, name.c_str()) != 1) throw WebSocketError(ssl_errors());
    }
    // Cleared so that after a failed handshake EAGAIN means the time limit ran out.
    errno = 0;
    if (SSL_connect(impl->ssl) != 1) {
        // A verification failure is reported with its own reason before the generic TLS errors.
        long v = SSL_get_verify_result(impl->ssl);
        if (v != X509_V_OK)
            throw WebSocketError(fmt::format("TLS handshake with {0} failed: certificate verify failed ({1})",
                                             impl->where, X509_verify_cert_error_string(v)));
        std::string why = ERR_peek_error()                      ? ssl_errors()
                          : (errno == EAGAIN || errno == EWOULDBLOCK) ? "no answer in time"
                                                                      : "the server ended the connection";
        throw WebSocketError(fmt::format("TLS handshake with {0} failed: {1}", impl->where, why));
    }

    // The upgrade request.
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw WebSocketError("no random bytes for the handshake");
    std::string key = base64_encode(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
    std::string host_header = impl->where;
    // The Host header omits the default port: "example.org:443" becomes "example.org", "[::1]:443"
    // becomes "[::1]".
    if (u.port == "443") host_header = host_header.substr(0, host_header.rfind(':'));
    std::string head = fmt::format(
        "GET {0} HTTP/1.1\r\nHost: {1}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {2}\r\nSec-WebSocket-Version: 13\r\n",
        u.target, host_header, key);
    if (!req.protocols.empty()) {
        head += "Sec-WebSocket-Protocol: ";
        for (size_t i = 0; i < req.protocols.size(); ++i) head += (i ? ", " : "") + req.protocols[i];
        head += "\r\n";
    }
    for (const auto& [k, v] : req.headers) {
        // Names with CR, LF or a colon and values with CR or LF are refused, so every header stays
        // one line of the request.
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
            throw WebSocketError(fmt::format("header {0} holds a line break", k));
        head += k + ": " + v + "\r\n";
    }
    head += "\r\n";
    impl->write_all(head.data(), head.size());

    // The answer's head.
    size_t end;
    // Reads until the blank line that ends the head, refusing more than 64 KiB without one. Frame
    // bytes read past it stay in rbuf for receive.
    while ((end = impl->rbuf.find("\r\n\r\n")) == std::string::npos) {
        if (impl->rbuf.size() > 65536) throw WebSocketError(fmt::format("{0} sent an oversized HTTP head", impl->where));
        if (!impl->fill())
            throw WebSocketError(fmt::format("{0} ended the connection without answering the upgrade", impl->where));
    }
    std::string answer = impl->rbuf.substr(0, end);
    impl->rpos = end + 4;
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
    {
        size_t line_end = answer.find("\r\n");
        std::string status_line = answer.substr(0, line_end);
        // In "HTTP/1.1 101 Switching Protocols" the code starts at offset 9 and the reason at 13;
        // 12 characters are needed for a three-digit code.
        if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12)
            throw WebSocketError(fmt::format("{0} did not answer with HTTP: {1}", impl->where, status_line));
        status = std::atoi(status_line.c_str() + 9);
        reason = status_line.size() > 13 ? status_line.substr(13) : "";
        size_t pos = line_end == std::string::npos ? answer.size() : line_end + 2;
        while (pos < answer.size()) {
            size_t e = answer.find("\r\n", pos);
            if (e == std::string::npos) e = answer.size();
            std::string line = answer.substr(pos, e - pos);
            size_t colon = line.find(':');
            // Names are lowered and trimmed, lines without a colon skipped; with repeated names
            // field returns the first.
            if (colon != std::string::npos) fields.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
            pos = e + 2;
        }
    }
    auto field = [&](const std::string& n) -> std::string {
        for (const auto& [k, v] : fields)
            if (k == n) return v;
        return "";
    };
    // A refused upgrade reads up to 1 MiB of the error body so the exception can show the server's
    // reason.
    if (status != 101) {
        // The error body, bounded: by its length, by chunks, or by the end of the connection.
        std::string body;
        constexpr size_t kCap = 1 << 20;
        std::string cl = field("content-length");
        try {
            if (!cl.empty()) {
                // Content-Length is capped at kCap; a non-number reads as 0.
                size_t n = std::min<size_t>(std::strtoull(cl.c_str(), nullptr, 10), kCap);
                body = impl->take(n);
            } else if (lower(field("transfer-encoding")).find("chunked") != std::string::npos) {
                for (;;) {
                    size_t e;
                    while ((e = impl->rbuf.find("\r\n", impl->rpos)) == std::string::npos)
                        if (!impl->fill()) break;
                    if (e == std::string::npos) break;
                    // The chunk size is hex; strtoull stops at any extension after it. A zero-size
                    // chunk, or one that would pass kCap, ends the body.
                    size_t n = std::strtoull(impl->rbuf.c_str() + impl->rpos, nullptr, 16);
                    impl->rpos = e + 2;
                    if (n == 0 || body.size() + n > kCap) break;
                    body += impl->take(n);
                    // Drops the CRLF that follows each chunk's data.
                    impl->take(2);
                }
            } else {
                // Without length or chunking the body runs to the end of the connection or kCap.
                while (impl->buffered() < kCap && impl->fill()) {
                }
                body = impl->rbuf.substr(impl->rpos, kCap);
            }
        } catch (const WebSocketError&) {
            // A read that fails midway still leaves whatever arrived as the body.
            body = impl->rbuf.substr(std::min(impl->rpos, impl->rbuf.size()), kCap);
        }
        std::string msg = fmt::format("{0} {1}", status, reason);
        std::string detail = trim(body);
        try {
            // A JSON object with a string "message" gives a shorter detail than the raw body.
            Value v = Value::parse(body);
            if (v.is_object() && v.contains("message") && v["message"].is_string())
                detail = v["message"].get<std::string>();
        } catch (const std::exception&) {
        }
        if (detail.size() > 1000) detail = detail.substr(0, 1000) + "...";
        if (!detail.empty()) msg += ": " + detail;
        // The status and the full body travel with the exception for callers that need them.
        throw WebSocketHandshakeError(msg, status, body);
    }
    if (lower(field("upgrade")) != "websocket")
        throw WebSocketError(fmt::format("{0} answered 101 without upgrading to websocket", impl->where));
    if (field("sec-websocket-accept") != sha1_base64(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"))
        throw WebSocketError(fmt::format("{0} answered the upgrade with a wrong Sec-WebSocket-Accept", impl->where));
    impl->protocol = field("sec-websocket-protocol");
    // A chosen sub-protocol must be one of those offered; when none was offered, any choice is
    // accepted.
    if (!impl->protocol.empty() && !req.protocols.empty()) {
        bool offered = false;
        for (const auto& p : req.protocols) offered = offered || p == impl->protocol;
        if (!offered)
            throw WebSocketError(fmt::format("{0} chose the sub-protocol {1}, which was not offered", impl->where,
                                             impl->protocol));
    }
    // Writes wait as long as they must; reads wake up to look at the interrupt.
    set_io_limit(0);
    // From here both reads and writes time out every 100 ms, which fill and write_all turn into
    // check_interrupt calls once established is set.
    timeval wake{0, 100 * 1000};
    ::setsockopt(impl->fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    ::setsockopt(impl->fd, SOL_SOCKET, SO_SNDTIMEO, &wake, sizeof wake);
    impl->established = true;
    return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

const std::string& WebSocketClient::protocol() const { return impl_->protocol; }

// Frames already buffered stay readable after the end of the stream; only then is the client
// disconnected.
bool WebSocketClient::connected() const { return !impl_->closed && !(impl_->eof && impl_->buffered() == 0); }

bool WebSocketClient::wait_readable(int timeout_ms) {
    // SSL_pending counts bytes OpenSSL has decrypted but not handed out, which poll on the socket
    // cannot see.
    if (impl_->buffered() > 0 || SSL_pending(impl_->ssl) > 0) return true;
    if (impl_->eof || impl_->closed) return true;  // receive() reports the end at once
    pollfd pf{impl_->fd, POLLIN, 0};
    for (;;) {
        // A negative timeout waits without limit; after a signal the poll restarts with the full
        // timeout.
        int r = ::poll(&pf, 1, timeout_ms < 0 ? -1 : timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// Reads frames until a data message is complete, handling control frames that arrive between its
// fragments.
WebSocketMessage WebSocketClient::receive() {
    Impl& s = *impl_;
    WebSocketMessage msg;
    if (s.closed) {
        msg.kind = WebSocketMessage::Kind::close;
        return msg;
    }
    bool started = false;
    for (;;) {
        // An end of stream between frames is returned as a close message with no data.
        if (s.buffered() == 0 && !s.fill()) {
            s.closed = true;
            msg.kind = WebSocketMessage::Kind::close;
            msg.data.clear();
            return msg;
        }
        std::string h = s.take(2);
        auto b0 = static_cast<unsigned char>(h[0]);
        auto b1 = static_cast<unsigned char>(h[1]);
        bool fin = b0 & 0x80;
        unsigned opcode = b0 & 0x0F;
        if (b0 & 0x70) throw WebSocketError(fmt::format("{0} sent a frame with reserved bits set", s.where));
        // Server frames must come unmasked; masked ones are refused.
        if (b1 & 0x80) throw WebSocketError(fmt::format("{0} sent a masked frame", s.where));
        uint64_t len = b1 & 0x7F;
        if (len == 126) {
            std::string e = s.take(2);
            len = (uint64_t(static_cast<unsigned char>(e[0])) << 8) | static_cast<unsigned char>(e[1]);
        } else if (len == 127) {
            std::string e = s.take(8);
            len = 0;
            for (char c : e) len = (len << 8) | static_cast<unsigned char>(c);
        }
        // The limit covers the whole message across fragments, not only one frame.
        if (len > kMaxMessage || msg.data.size() + len > kMaxMessage)
            throw WebSocketError(fmt::format("{0} sent a message larger than {1} bytes", s.where, kMaxMessage));
        std::string payload = s.take(static_cast<size_t>(len));
        if (opcode >= 0x8) {  // control frames may come between fragments
            if (opcode == 0x9) {
                // Pings are answered with a pong carrying the same payload.
                s.send_frame(0xA, payload.data(), payload.size());
            } else if (opcode == 0x8) {
                try {
                    // The reply echoes only the status code, the first two bytes; a failed send is
                    // ignored since the connection ends anyway.
                    s.send_frame(0x8, payload.data(), std::min<size_t>(payload.size(), 2));
                } catch (const WebSocketError&) {
                }
                s.closed = true;
                msg.kind = WebSocketMessage::Kind::close;
                // data holds the peer's status code and reason as sent.
                msg.data = payload;
                return msg;
            }
            continue;
        }
        if (!started) {
            if (opcode == 0x0) throw WebSocketError(fmt::format("{0} sent a continuation without a start", s.where));
            // Opcode 1 makes a text message; any other data opcode is treated as binary.
            msg.kind = opcode == 0x1 ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
            started = true;
        } else if (opcode != 0x0) {
            throw WebSocketError(fmt::format("{0} started a message inside another", s.where));
        }
        msg.data += payload;
        // Non-final fragments loop back for the next frame, appending their payloads.
        if (fin) return msg;
    }
}

void WebSocketClient::send_binary(const void* data, size_t size) {
    // Sending after the end or after close fails at once instead of writing to a dead socket.
    if (impl_->closed || impl_->eof) throw WebSocketError(fmt::format("the connection to {0} is closed", impl_->where));
    impl_->send_frame(0x2, data, size);
}

// Best-effort shutdown: a close frame with code 1000 if the stream is still open, then the TLS
// close and a socket shutdown; the descriptor itself is closed by the destructor. A second call
// only repeats the socket shutdown.
void WebSocketClient::close() {
    Impl& s = *impl_;
    if (!s.closed && !s.eof) {
        try {
            const unsigned char normal[2] = {0x03, 0xE8};  // 1000: normal closure
            s.send_frame(0x8, normal, 2);
        } catch (...) {  // best effort: a peer that takes nothing, or Ctrl-C meanwhile
        }
    }
    s.closed = true;
    if (s.ssl && !s.eof) SSL_shutdown(s.ssl);
    if (s.fd >= 0) {
        ::shutdown(s.fd, SHUT_RDWR);
    }
    s.eof = true;
}

}  // namespace vxdiag
