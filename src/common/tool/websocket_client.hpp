#pragma once
// A small WebSocket client (RFC 6455) over TLS, for services that stream over
// WebSocket (the Kubernetes exec channels). The server certificate is always
// verified, host name included; there is no switch to turn that off. One
// connection is used by one thread at a time. OpenSSL stays in the .cpp.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace vxdiag {

// No connection, a refused TLS handshake, a broken stream or a protocol fault.
class WebSocketError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "WebSocketError"; }
};

// The server answered the upgrade request with an HTTP status other than 101.
class WebSocketHandshakeError : public WebSocketError {
public:
    WebSocketHandshakeError(const std::string& msg, int status, std::string body)
        : WebSocketError(msg), status_(status), body_(std::move(body)) {}
    int status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    int status_;
    std::string body_;
};

struct WebSocketTls {
    // PEM texts. An empty CA means the system's trust store.
    std::string ca_pem;
    std::string client_cert_pem;
    std::string client_key_pem;
    // Name checked against the certificate (and sent as SNI) instead of the
    // URL's host, when not empty.
    std::string server_name;
};

struct WebSocketRequest {
    std::string url;  // wss://host[:port]/path?query or https://... (same thing)
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> protocols;  // Sec-WebSocket-Protocol offers
    WebSocketTls tls;
    int connect_timeout_ms = 10000;
};

struct WebSocketMessage {
    enum class Kind { text, binary, close };
    Kind kind = Kind::binary;
    std::string data;  // for close: the close code (2 bytes) and reason, if any
};

class WebSocketClient {
public:
    // Connects, verifies the server and completes the upgrade handshake.
    static std::unique_ptr<WebSocketClient> connect(const WebSocketRequest& request);
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // The sub-protocol the server chose (empty when none).
    const std::string& protocol() const;
    // False once the peer ended the connection or a close was exchanged.
    bool connected() const;
    // True when a message (or part of one) can be read without waiting longer
    // than `timeout_ms` (negative: wait as long as it takes).
    bool wait_readable(int timeout_ms);
    // Reads one whole message (fragments joined); pings are answered on the
    // way. A close from the server is answered and returned as Kind::close;
    // the end of the connection also returns Kind::close.
    WebSocketMessage receive();
    void send_binary(const void* data, size_t size);
    // Sends a normal close (when still connected) and ends the connection.
    void close();

private:
    struct Impl;
    explicit WebSocketClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Standard Base64 (RFC 4648) of bytes, and back; decoding skips line breaks
// and fails with VXDIAGException on anything that is not Base64.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

}  // namespace vxdiag
