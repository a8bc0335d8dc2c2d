#pragma once
// The one HTTP(S) client of the program, over libcurl. Server certificates
// are always verified (against the system store, or an extra CA file when a
// caller names one); there is no switch to turn verification off.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace vxdiag {

// A request that got no HTTP answer (refused, time-out, certificate, ...) or,
// from the helpers that want one, an answer with an error status.
class HttpError : public VXDIAGException {
public:
    explicit HttpError(const std::string& msg, long status = 0) : VXDIAGException(msg), status_(status) {}
    // The HTTP status when the server answered, else 0.
    long status() const { return status_; }
    const char* kind() const override { return "HttpError"; }

private:
    long status_;
};

// A time limit of the request (connect or whole exchange) was reached.
class HttpTimeout : public HttpError {
public:
    explicit HttpTimeout(const std::string& msg) : HttpError(msg) {}
    const char* kind() const override { return "HttpTimeout"; }
};

// The request's stop token was triggered; the transfer was abandoned.
class HttpCancelled : public HttpError {
public:
    HttpCancelled() : HttpError("the request was cancelled") {}
    const char* kind() const override { return "HttpCancelled"; }
};

struct HttpResponse;

struct HttpRequest {
    // "HEAD" asks for the header only (no body is read).
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Limits in milliseconds; 0 means none. `timeout_ms` bounds the whole
    // exchange, `stall_ms` a transfer that stops moving data.
    long connect_timeout_ms = 10000;
    long timeout_ms = 0;
    long stall_ms = 0;
    // Extra CA bundle (PEM) trusted for this request; empty: system store.
    std::string ca_file;
    // HTTP basic authentication (user, password).
    std::optional<std::pair<std::string, std::string>> basic_auth;
    // Follows up to `max_redirects` redirects; from an https address only
    // to https ones.
    bool follow_redirects = false;
    long max_redirects = 5;
    // When set, the body is streamed into this file (through a temporary
    // sibling renamed into place only when the transfer completed).
    std::string output_file;
    // Connects to the address itself, never through a proxy named by the
    // environment (a local server that a bearer token protects).
    bool no_proxy = false;
    // When set, the body is handed over piece by piece as it arrives (with
    // the answer's status) instead of being kept; returning false ends the
    // transfer with an HttpError.
    std::function<bool(std::string_view data, long status)> on_body;
    // With `on_body`: called once with the answer's status and headers
    // before its first piece of body.
    std::function<void(const HttpResponse& head)> on_head;
    // With `on_body`: asked after every piece and about once a second while
    // the transfer waits; true means the reader has the whole answer (a
    // stream's end marker), so the transfer ends there and perform()
    // returns the answer as complete, even if the server keeps it open.
    std::function<bool()> finished;
    // Stopping it abandons the transfer at once (the connection is shut down)
    // and perform() throws HttpCancelled.
    std::stop_token stop;
};

struct HttpResponse {
    long status = 0;
    std::string body;    // empty when streamed to a file
    std::string reason;  // reason phrase of the status line ("Not Found"), may be empty
    std::string effective_url;  // the address that answered, after redirects
    // Header fields of the final answer, names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header named `name` (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    // Sends the request; any HTTP answer comes back, whatever its status.
    // Throws HttpError when there is no answer, InterruptedError on Ctrl-C.
    static HttpResponse perform(const HttpRequest& request);

    // perform(), then an error status (400 and above) becomes HttpError
    // "<status> Client Error: <reason> for url: <url>" ("Server" from 500 on;
    // ": <reason>" only when the answer gave one).
    static HttpResponse perform_checked(const HttpRequest& request);

    // Loads and initialises the HTTP library (once). A caller that will send
    // a request soon runs it on a thread of its own beside its other
    // preparation, so the request does not wait for the library.
    static void prepare();
    // prepare() on a thread of its own, after `first` (work the load must
    // not hold up: loading a library holds up every thread being created
    // meanwhile). Failures are left to the first request to report.
    static std::jthread prepare_in_background(std::function<void()> first = {});

    // True when a GET of `url` gets any HTTP answer within `timeout_ms`.
    static bool probe(const std::string& url, long timeout_ms, const std::string& ca_file = "");

    // The base address of one of the maker's services from a setting: blanks
    // and trailing "/" removed, "https://" put in front when no scheme is
    // given. nullopt for an empty setting. Anything but https is refused
    // (VXDIAGException), since these services are only trusted over TLS.
    static std::optional<std::string> https_base(const std::string& setting);
};

}  // namespace vxdiag
