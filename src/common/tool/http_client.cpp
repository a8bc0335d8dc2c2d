/*
 * Sends HTTP(S) requests through libcurl's easy interface and turns the outcome into an
 * HttpResponse or an exception. perform() checks the caller's headers and sets up one handle per
 * call. A Sink routes the body to one of three places: a temporary file renamed into place, the
 * caller's on_body reader, or the response string. on_header fills in the reason phrase and the
 * header fields. A Canceller is shared by the socket, close and progress callbacks and by a
 * stop_callback, so the stop token, Ctrl-C or the reader's finished() can end a transfer early.
 * perform() then maps curl's result to HttpCancelled, InterruptedError, HttpTimeout or HttpError.
 */
#include "common/tool/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/signals.hpp"

namespace vxdiag {

namespace {

// curl_global_init is not thread-safe, so call_once runs it exactly once, even when prepare() on a
// background thread races the first perform(). Its return code is ignored, so a failure shows only
// later, when a handle cannot be made.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Write-callback state of one transfer. perform() sets exactly one of fd, on_body or body, and
// on_data tries them in the order on_body, fd, body. write_failed and reader_done tell perform()
// afterwards why a callback returned 0.
struct Sink {
    std::string* body = nullptr;
    int fd = -1;
    bool write_failed = false;
    const std::function<bool(std::string_view, long)>* on_body = nullptr;
    const std::function<void(const HttpResponse&)>* on_head = nullptr;
    HttpResponse* response = nullptr;
    // Makes on_head fire at most once per transfer, on the first piece of body.
    bool head_sent = false;
    CURL* handle = nullptr;
    // The reader has the whole answer (HttpRequest::finished): the transfer
    // ends there and counts as complete.
    const std::function<bool()>* finished = nullptr;
    bool reader_done = false;
};

// Returning any count other than n makes curl abort the transfer. Returning 0 is how a refusing
// reader, a failed file write or a finished reader stops it; perform() tells these apart by
// write_failed and reader_done.
size_t on_data(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* sink = static_cast<Sink*>(userdata);
    size_t n = size * nmemb;
    if (sink->on_body) {
        long status = 0;
        // The code is read from the handle on each piece rather than cached, so every call passes
        // the current response code.
        curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
        if (sink->on_head && *sink->on_head && !sink->head_sent) {
            sink->head_sent = true;
            // on_head gets the response with the status set here; its reason and headers were
            // already filled by on_header, which curl runs before any body data.
            sink->response->status = status;
            (*sink->on_head)(*sink->response);
        }
        if (!(*sink->on_body)(std::string_view(ptr, n), status)) {
            sink->write_failed = true;
            return 0;
        }
        // Asked only after the piece is delivered, so the piece holding the end marker reaches the
        // reader before the transfer stops.
        if (sink->finished && *sink->finished && (*sink->finished)()) {
            sink->reader_done = true;
            return 0;
        }
    } else if (sink->fd >= 0) {
        size_t done = 0;
        // write() may store fewer bytes than asked. The loop resumes from done and retries after
        // EINTR, so on success the whole piece is on disk.
        while (done < n) {
            ssize_t w = ::write(sink->fd, ptr + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                sink->write_failed = true;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    } else if (sink->body) {
        sink->body->append(ptr, n);
    }
    return n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found")
// and the header fields after it; after redirects those are the final
// answer's. HTTP/2 answers carry no reason phrase.
size_t on_header(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* resp = static_cast<HttpResponse*>(userdata);
    size_t n = size * nmemb;
    std::string_view line(ptr, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Each status line starts a new answer (a redirect or an interim 1xx), so the reason and
    // headers of the earlier one are dropped.
    if (line.size() > 5 && line.substr(0, 5) == "HTTP/") {
        resp->reason.clear();
        resp->headers.clear();
        size_t code = line.find(' ');
        // For "HTTP/1.1 404 Not Found", code is 8 and text is 12, giving "Not Found". "HTTP/2 200"
        // has no second space, so the reason stays empty.
        size_t text = code == std::string_view::npos ? code : line.find(' ', code + 1);
        if (text != std::string_view::npos) {
            std::string_view r = line.substr(text + 1);
            while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
            resp->reason.assign(r);
        }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Repeated fields are kept in arrival order; header() returns the first one.
        resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
}

// The open socket of a transfer, so that a stop request can shut it down
// from another thread: curl then returns at once instead of at its next
// progress call. The lock keeps a closed (and maybe reused) descriptor from
// being shut down.
struct Canceller {
    std::stop_token stop;
    Sink* sink = nullptr;
    std::mutex mu;
    // The socket curl last opened, or CURL_SOCKET_BAD once on_close_socket has closed it. It is
    // guarded by mu because shut() reads it from the thread that requests the stop.
    curl_socket_t fd = CURL_SOCKET_BAD;

    // shutdown() rather than close() leaves the descriptor itself to curl, which still owns it and
    // closes it through on_close_socket.
    void shut() {
        std::lock_guard<std::mutex> lock(mu);
        if (fd != CURL_SOCKET_BAD) ::shutdown(fd, SHUT_RDWR);
    }
};

// curl calls this for each socket it creates, before connecting. A stop that came before any
// socket existed had nothing to shut down, so the socket is refused here instead.
int on_sockopt(void* userdata, curl_socket_t fd, curlsocktype) {
    auto* c = static_cast<Canceller*>(userdata);
    std::lock_guard<std::mutex> lock(c->mu);
    c->fd = fd;
    return c->stop.stop_requested() ? CURL_SOCKOPT_ERROR : CURL_SOCKOPT_OK;
}

int on_close_socket(void* userdata, curl_socket_t fd) {
    auto* c = static_cast<Canceller*>(userdata);
    std::lock_guard<std::mutex> lock(c->mu);
    // fd is cleared only when it is the recorded socket, so closing an older connection does not
    // forget a newer one. It is cleared under the lock before close(), so shut() never reaches a
    // number the system may hand out again.
    if (c->fd == fd) c->fd = CURL_SOCKET_BAD;
    return ::close(fd);
}

// Lets Ctrl-C (or the request's stop token) end a transfer instead of
// waiting for its time limit.
int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* c = static_cast<Canceller*>(userdata);
    // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, which perform() turns into
    // HttpCancelled or InterruptedError.
    if (interrupted() || c->stop.stop_requested()) return 1;
    // Called about once a second while the transfer waits: a reader that
    // has its answer ends a transfer the server keeps open.
    Sink* sink = c->sink;
    if (sink && sink->finished && *sink->finished && (*sink->finished)()) {
        sink->reader_done = true;
        return 1;
    }
    return 0;
}

// Owns the easy handle and the header list, so every throw in perform() frees them. h may be null,
// and perform() checks this.
struct CurlHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

}  // namespace

void HttpClient::prepare() { global_init(); }

std::jthread HttpClient::prepare_in_background(std::function<void()> first) {
    // The lambda swallows every exception, so a failure cannot end the program from this thread.
    // The returned jthread joins when destroyed, so a caller that drops it waits for the
    // preparation.
    return std::jthread([first = std::move(first)] {
        try {
            if (first) first();
            prepare();
        } catch (...) {
        }
    });
}

HttpResponse HttpClient::perform(const HttpRequest& req) {
    // The headers are checked before anything is created, so a rejected header leaves no temporary
    // file behind.
    for (const auto& [k, v] : req.headers)
        // A header comes from a configuration or a peer: a line break in it
        // would add headers of its own (or end them), a NUL would cut it.
        if (k.empty() || k.find_first_of(std::string_view("\r\n:\0", 4)) != std::string::npos ||
            v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw HttpError(fmt::format("the header \"{0}\" holds a line break, a NUL or (in its name) a colon; nothing "
                                        "was sent ({1})",
                                        k.substr(0, std::min<size_t>(k.find_first_of(std::string_view("\r\n\0", 3)), 64)),
                                        req.url));
    global_init();
    // Declared before the handle: curl may close the socket in its clean-up.
    Canceller canceller;
    // The token is copied so that the progress and socket callbacks can poll it.
    canceller.stop = req.stop;
    CurlHandle c;
    if (!c.h) throw HttpError("cannot create an HTTP client");
    CURL* h = c.h;

    HttpResponse resp;
    Sink sink;
    std::string partial;
    if (!req.output_file.empty()) {
        // mkstemp replaces the trailing XXXXXX in place, which is why partial is a writable
        // string. The file lies beside the target so that rename() can move it into place.
        partial = req.output_file + ".partXXXXXX";
        sink.fd = ::mkstemp(partial.data());
        if (sink.fd < 0) throw HttpError(fmt::format("cannot write {}: {}", req.output_file, strerror(errno)));
    } else if (req.on_body) {
        sink.on_body = &req.on_body;
        sink.on_head = &req.on_head;
        sink.response = &resp;
        sink.handle = h;
        sink.finished = &req.finished;
        // Only the streaming path hands the sink to on_progress, since finished() is used only
        // there.
        canceller.sink = &sink;
    } else {
        sink.body = &resp.body;
    }

    // curl writes its detailed message here. The buffer must outlive curl_easy_perform, which it
    // does in this frame.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps curl from using signals for its time-outs, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "vxdiag");
    if (req.no_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (req.follow_redirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, req.max_redirects);
        // A redirect must not take a verified https exchange to plain http.
        bool tls = req.url.size() >= 8 && strncasecmp(req.url.c_str(), "https://", 8) == 0;
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
    if (req.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    if (req.timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    if (req.stall_ms > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // curl counts stalls in whole seconds. A stall_ms of 2500 gives 2 s, and anything below
        // 2000 gives 1 s. Less than one byte per second for that long ends the transfer as a
        // time-out.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, req.stall_ms / 1000));
    }
    if (req.basic_auth) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, req.basic_auth->first.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic_auth->second.c_str());
    }
    if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl does not copy POSTFIELDS, so req.body must stay unchanged until perform() returns.
        // The explicit size lets the body hold NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
        // Any other method is sent as written, with a body only when there is one.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (!req.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        }
    }
    for (const auto& [k, v] : req.headers) {
        // The values were checked for line breaks above, so each pair becomes exactly one header
        // line.
        c.headers = curl_slist_append(c.headers, (k + ": " + v).c_str());
    }
    // curl would otherwise wait for a "100 Continue" on larger bodies.
    c.headers = curl_slist_append(c.headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, c.headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp);
    // Progress callbacks are off by default. on_progress needs them to see Ctrl-C, the stop token
    // and finished().
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &canceller);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &canceller);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &canceller);

    CURLcode rc;
    {
        // The callback lives only for the transfer. If the token is already stopped, it runs
        // shut() at once, before any socket exists, and on_sockopt then refuses the socket.
        std::stop_callback on_stop(req.stop, [&canceller] { canceller.shut(); });
        rc = curl_easy_perform(h);
    }
    if (sink.fd >= 0) {
        if (::close(sink.fd) != 0) sink.write_failed = true;
    }
    auto drop_partial = [&] {
        if (!partial.empty()) ::unlink(partial.c_str());
    };
    // A reader that declared the answer complete made a callback return 0 or 1, which curl reports
    // as a write error or an abort. Either one counts as success.
    if (sink.reader_done && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK)) rc = CURLE_OK;
    // Stop is checked before Ctrl-C, so a request that is both cancelled and interrupted reports
    // HttpCancelled. A stop that arrives after a successful transfer is ignored.
    if (req.stop.stop_requested() && rc != CURLE_OK) {
        drop_partial();
        throw HttpCancelled();
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && interrupted()) {
        drop_partial();
        throw InterruptedError();
    }
    if (rc != CURLE_OK) {
        drop_partial();
        // write_failed together with on_body means the reader returned false.
        if (sink.write_failed && sink.on_body) throw HttpError(fmt::format("the reader stopped the transfer ({})", req.url));
        if (sink.write_failed) throw HttpError(fmt::format("cannot write {}", req.output_file));
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // This code after following redirects may come from the REDIR_PROTOCOLS limit. The
        // effective URL, or else the pending redirect URL, is compared with the request by scheme.
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && req.follow_redirects) {
            // Our own refusal of where a redirect led, not a missing feature of the client.
            const char* to = nullptr;
            curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &to);
            std::string target = to ? to : "";
            if (target.empty() || target == req.url) {
                to = nullptr;
                curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &to);
                target = to ? to : "";
            }
            std::string from_scheme = req.url.substr(0, req.url.find("://"));
            std::string to_scheme = target.substr(0, target.find("://"));
            for (auto* s : {&from_scheme, &to_scheme})
                for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // When the target is unknown or has the same scheme, the error falls through to the
            // generic curl message below.
            if (!target.empty() && target != req.url && to_scheme != from_scheme)
                throw HttpError(fmt::format("refused a redirect from {} to {} ({} to {})", from_scheme,
                                            to_scheme.empty() ? std::string("another scheme") : to_scheme, req.url,
                                            target));
        }
        if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpTimeout(fmt::format("{} ({})", detail, req.url));
        throw HttpError(fmt::format("{} ({})", detail, req.url));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
    const char* info = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &info) == CURLE_OK && info) resp.effective_url = info;
    if (!partial.empty()) {
        // An error answer is not the wanted file: keep the old one.
        if (resp.status >= 400 || ::rename(partial.c_str(), req.output_file.c_str()) != 0) {
            int err = errno;
            drop_partial();
            if (resp.status < 400)
                throw HttpError(fmt::format("cannot write {}: {}", req.output_file, strerror(err)));
        }
    }
    return resp;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

HttpResponse HttpClient::perform_checked(const HttpRequest& req) {
    HttpResponse resp = perform(req);
    if (resp.status >= 400) {
        // A 404 with reason "Not Found" gives "404 Client Error: Not Found for url: …".
        const char* kind = resp.status < 500 ? "Client" : "Server";
        std::string reason = resp.reason.empty() ? "" : ": " + resp.reason;
        throw HttpError(fmt::format("{} {} Error{} for url: {}", resp.status, kind, reason, req.url), resp.status);
    }
    return resp;
}

bool HttpClient::probe(const std::string& url, long timeout_ms, const std::string& ca_file) {
    HttpRequest req;
    req.url = url;
    req.connect_timeout_ms = timeout_ms;
    req.timeout_ms = timeout_ms;
    req.ca_file = ca_file;
    // Only HttpError counts as no answer. Any HTTP status, even 500, returns true.
    try {
        perform(req);
        return true;
    } catch (const HttpError&) {
        return false;
    }
}

std::optional<std::string> HttpClient::https_base(const std::string& setting) {
    size_t b = setting.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    size_t e = setting.find_last_not_of(" \t\r\n");
    std::string s = setting.substr(b, e - b + 1);
    while (!s.empty() && s.back() == '/') s.pop_back();
    // A setting of nothing but slashes ends up empty here and counts as none.
    if (s.empty()) return std::nullopt;
    auto scheme = s.find("://");
    if (scheme == std::string::npos) return "https://" + s;
    std::string lower;
    for (size_t i = 0; i < scheme; ++i) lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(s[i]))));
    if (lower != "https")
        throw VXDIAGException(fmt::format("{} is not an https address; the service is only used over https", s));
    return s;
}

}  // namespace vxdiag
