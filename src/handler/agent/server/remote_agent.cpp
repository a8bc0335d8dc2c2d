/*
 * Client side of the graph server. ServerAddress holds the URL and API key behind a mutex so they
 * can be replaced while requests run. GraphServerClient turns one request into a JSON answer or a
 * GraphServerError that carries its status, and its stream() feeds a run's server-sent events to a
 * callback. RemoteAgent builds run bodies and state requests on top of that. astream() performs
 * the whole streamed run on a worker thread, which converts events, pushes them into a RunStream
 * channel and cancels the run on the server when the reader stops. Runs and state updates on a
 * thread that is busy with an earlier run wait in in_thread_turn() while the server answers 409.
 */
#include "handler/agent/server/remote_agent.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/signals.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/sse_reader.hpp"
#include "common/tool/url_parts.hpp"
#include "handler/agent/server/json_text_cap.hpp"
#include "handler/agent/server/stream_wire.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

// The logger's debug configuration is applied once per process, on the first call, whichever
// thread makes it.
AgentLogger& log() {
    static std::once_flag once;
    AgentLogger& l = agent_logger("zorvane_cli.remote_client");
    std::call_once(once, [&] { configure_debug_logging(l); });
    return l;
}

// How long a cancelled run may take to stop on the server.
constexpr long kCancelWaitMs = 60000;
// Used as the stream's stall limit: a streamed answer silent for this long is given up.
constexpr long kStreamStallMs = 60000;
// How long a request on a thread that is busy with an earlier run (409) is
// tried again before it fails: an earlier run still stopping has the
// server's cancel wait to do so.
constexpr auto kBusyWait = std::chrono::milliseconds(kCancelWaitMs + 30000);
// The pause between two attempts while the thread stays busy.
constexpr auto kBusyRetry = std::chrono::milliseconds(50);

// Runs `attempt` until the server no longer answers that the thread is busy
// (409): the request waits its turn behind the thread's earlier run instead
// of failing or being lost. False when `stop` came first. After kBusyWait
// the last 409 is thrown with the wait named.
bool in_thread_turn(const std::string& thread_id, const std::function<void()>& attempt, std::stop_token stop = {}) {
    // The deadline is fixed before the first attempt, so the total wait, not each pause, is
    // bounded by kBusyWait.
    const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
    for (;;) {
        try {
            attempt();
            return true;
        } catch (const GraphServerError& e) {
            // Only 409 means "busy"; every other status and every other exception passes straight
            // to the caller.
            if (e.status() != 409) throw;
            if (std::chrono::steady_clock::now() >= deadline)
                throw GraphServerError(fmt::format("thread {} stayed busy with an earlier run for {} s: {}", thread_id,
                                                   kBusyWait.count() / 1000, e.what()),
                                       409);
            log().debug(fmt::format("Thread {} is busy; the request waits its turn", thread_id));
        }
        // A stop-aware sleep. The predicate never holds, so the wait ends either after kBusyRetry
        // or as soon as stop is requested, and stop_requested() tells which. A default stop_token
        // has no stop state, so for callers that pass none this is a plain pause.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, stop, kBusyRetry, [] { return false; }) || stop.stop_requested()) return false;
    }
}

// Keeps only letters, digits and - _ . ~, and writes every other byte as %XX in upper-case hex.
// For example, "a b/c" becomes "a%20b%2Fc", so a thread id with a slash stays one path segment.
std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The server's "detail" of an error answer, else its text.
// A redirect is no answer of a graph server: it is not followed (the
// request's headers carry credentials), and its body is not the answer.
std::string redirect_text(const std::string& what, long status, const std::optional<std::string>& location) {
    // For example, status 307 with a Location header gives "... (status 307 to <location>) ...",
    // and without a Location header the " to ..." part is left out.
    return fmt::format("{} was answered with a redirect (status {}{}): the address must name the graph server itself",
                       what, status, location ? " to " + *location : "");
}

std::string error_detail(const std::string& body) {
    // Parsed without throwing. A body that is not JSON, or not an object with "detail", falls
    // through to the raw text, cut to 500 bytes.
    Value v = Value::parse(body, nullptr, false);
    if (v.is_object() && v.contains("detail")) return value_text(v["detail"]);
    return body.size() > 500 ? body.substr(0, 500) : body;
}

// Our own server on the loopback address is reached directly: a proxy named
// by the environment must never see its token.
bool loopback_url(const std::string& url) {
    try {
        // An address that does not split into parts counts as not loopback, so its request may go
        // through a configured proxy.
        UrlParts parts = split_url(url);
        std::string host = parts.netloc ? authority_host(*parts.netloc) : "";
        // Host names are compared as returned by authority_host. Any 127.x address counts, so the
        // whole 127 block goes direct.
        return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

Value config_of(const RunConfig& rc) {
    Value config{{"configurable", {{"thread_id", rc.thread_id}}}, {"metadata", rc.metadata}};
    // recursion_limit is written only when set, so the server's own default applies otherwise.
    if (rc.recursion_limit) config["recursion_limit"] = *rc.recursion_limit;
    return config;
}

Namespace ns_of(const Value& data) {
    Namespace ns;
    // A missing or non-array "ns" gives an empty namespace, which is the root graph.
    if (data.is_object() && data.contains("ns") && data["ns"].is_array())
        for (const auto& part : data["ns"]) ns.push_back(value_text(part));
    return ns;
}

StateSnapshot snapshot_from_wire(const Value& v) {
    StateSnapshot snap;
    // Missing fields keep defaults: exists is false and checkpoint_id is empty.
    snap.exists = v.value("exists", false);
    if (v.contains("values") && v["values"].is_object()) snap.values = AgentState::from_json(v["values"]);
    if (v.contains("interrupts") && v["interrupts"].is_array()) snap.interrupts = v["interrupts"];
    snap.checkpoint_id = v.value("checkpoint_id", "");
    if (v.contains("metadata") && v["metadata"].is_object()) snap.metadata = v["metadata"];
    return snap;
}

}  // namespace

// ---- ServerAddress ----

ServerAddress::ServerAddress(std::string url, std::optional<std::string> api_key)
    : url_(std::move(url)), api_key_(std::move(api_key)) {}

std::string ServerAddress::url() const {
    // Each read takes the lock and returns a copy, so set() on another thread never tears a value
    // a request is using.
    std::lock_guard lock(mu_);
    return url_;
}

std::optional<std::string> ServerAddress::api_key() const {
    std::lock_guard lock(mu_);
    return api_key_;
}

void ServerAddress::set(std::string url, std::optional<std::string> api_key) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
    api_key_ = std::move(api_key);
}

void ServerAddress::set_end_probe(std::function<std::optional<std::string>()> probe) const {
    // The probe has its own mutex, separate from the address, so a running probe never blocks
    // url() or api_key().
    std::lock_guard lock(probe_mu_);
    probe_ = std::move(probe);
}

std::optional<std::string> ServerAddress::why_ended() const {
    std::lock_guard lock(probe_mu_);
    if (!probe_) return std::nullopt;
    // A probe that throws counts as giving no reason, so the caller falls back to its ordinary
    // error.
    try {
        return probe_();
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// A request that broke off: the server's end when that is the cause.
[[noreturn]] void throw_broken(const ServerAddress& address, const std::string& text) {
    // Status 0 marks a request that got no HTTP answer at all.
    if (std::optional<std::string> why = address.why_ended()) throw AgentServerEnded(*why);
    throw GraphServerError(text, 0);
}

}  // namespace

// ---- GraphServerClient ----

GraphServerClient::GraphServerClient(std::shared_ptr<const ServerAddress> address,
                                     std::map<std::string, std::string> headers)
    : address_(std::move(address)), headers_(std::move(headers)) {}

std::string GraphServerClient::thread_path(const std::string& thread_id) {
    // The id is percent-encoded so that characters such as '/' or '?' cannot change the route.
    return "/threads/" + percent_encode(thread_id);
}

std::vector<std::pair<std::string, std::string>> GraphServerClient::request_headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : headers_) out.emplace_back(k, v);
    // The token is read anew on each request, so a key replaced through ServerAddress::set()
    // applies from the next one.
    if (auto key = address_->api_key()) out.emplace_back("Authorization", "Bearer " + *key);
    out.emplace_back("Content-Type", "application/json");
    // Accept must stay the last header: stream() overwrites headers.back() to ask for an event
    // stream.
    out.emplace_back("Accept", "application/json");
    return out;
}

Value GraphServerClient::request(const std::string& method, const std::string& path, const std::optional<Value>& body,
                                 long timeout_ms, std::stop_token stop, std::optional<AnswerCap> cap) const {
    HttpRequest req;
    req.method = method;
    req.url = address_->url() + path;
    req.headers = request_headers();
    if (body) req.body = json_dumps(*body);
    req.timeout_ms = timeout_ms;
    // The connect limit is the request's timeout capped at 10 s. For example, 3000 gives 3000,
    // while 0 (no timeout) and 60000 both give 10000.
    req.connect_timeout_ms = std::min<long>(timeout_ms > 0 ? timeout_ms : 10000, 10000);
    req.no_proxy = loopback_url(req.url);
    req.stop = std::move(stop);
    std::optional<JsonTextCap> kept;
    std::string error_body;
    if (cap) {
        kept.emplace(cap->max_text, cap->max_kept);
        // Error answers are kept raw, up to 64 KiB, for the message. Successful answers go through
        // JsonTextCap, and returning false once it overflows makes the transfer break off.
        req.on_body = [&](std::string_view piece, long status) {
            if (status < 200 || status >= 300) {
                if (error_body.size() < 65536) error_body.append(piece.substr(0, 65536 - error_body.size()));
                return true;
            }
            kept->feed(piece);
            return !kept->overflowed();
        };
    }
    HttpResponse resp;
    try {
        resp = HttpClient::perform(req);
    } catch (const HttpCancelled&) {
        // A cancellation passes on unchanged, so the caller can tell its own stop from a failure.
        throw;
    } catch (const HttpError& e) {
        // A transfer broken because the cap overflowed is reported as too large, not as a lost
        // server.
        if (kept && kept->overflowed())
            throw GraphServerError(fmt::format("{} {}: the answer holds more than {} bytes besides its long texts",
                                               method, path, cap->max_kept),
                                   0);
        throw_broken(*address_, method + " " + path + " failed: " + e.what());
    }
    // With a cap, the body of the response is what the callback kept: the capped text on success,
    // the raw error text otherwise.
    if (kept) resp.body = resp.status >= 200 && resp.status < 300 ? kept->take() : std::move(error_body);
    // Statuses of 400 and above are checked first, so only answers outside both 2xx and 4xx/5xx
    // are reported as redirects.
    if (resp.status >= 400)
        throw GraphServerError(fmt::format("{} {} failed with status {}: {}", method, path, resp.status,
                                           error_detail(resp.body)),
                               resp.status);
    if (resp.status < 200 || resp.status >= 300)
        throw GraphServerError(redirect_text(method + " " + path, resp.status, resp.header("Location")), resp.status);
    // An empty successful answer yields a null Value rather than a parse error.
    if (resp.body.empty()) return nullptr;
    Value v = Value::parse(resp.body, nullptr, false);
    if (v.is_discarded()) throw GraphServerError(method + " " + path + ": the answer is not JSON", resp.status);
    return v;
}

void GraphServerClient::stream(const std::string& path, const Value& body,
                               const std::function<bool(std::string_view, const Value&)>& on_event,
                               std::stop_token stop, const std::function<void()>& after_piece) const {
    bool ended = false;
    bool stopped_by_reader = false;
    long status = 0;
    std::string error_body;
    // Nothing may be thrown through the transfer's callbacks: the reader's
    // failure is kept and thrown once the transfer has returned.
    std::exception_ptr reader_error;
    SseReader reader([&](std::string_view event, std::string_view data) {
        // Events after "end", or after the reader asked to stop, are ignored even if they are
        // already buffered.
        if (ended || stopped_by_reader) return;
        Value parsed = Value::parse(data, nullptr, false);
        if (parsed.is_discarded()) {
            log().debug(fmt::format("Skipping an event whose data is not JSON ({})", event));
            return;
        }
        // "end" is marked before on_event runs, so the transfer may finish even if on_event throws
        // on it.
        if (event == "end") ended = true;
        try {
            if (!on_event(event, parsed)) stopped_by_reader = true;
        } catch (...) {
            reader_error = std::current_exception();
            stopped_by_reader = true;
        }
    });
    HttpRequest req;
    req.method = "POST";
    req.url = address_->url() + path;
    req.headers = request_headers();
    // Replaces the Accept header that request_headers() always puts last.
    req.headers.back() = {"Accept", "text/event-stream"};
    req.body = json_dumps(body);
    req.no_proxy = loopback_url(req.url);
    // Our server writes a keep-alive line every second: a minute of silence
    // is a server that no longer answers.
    req.stall_ms = kStreamStallMs;
    req.stop = std::move(stop);
    std::optional<std::string> location;
    // Status and Location are taken from the head, so a redirect is still named when its body
    // never arrives.
    req.on_head = [&](const HttpResponse& head) {
        status = head.status;
        location = head.header("Location");
    };
    req.on_body = [&](std::string_view piece, long st) {
        status = st;
        if (st < 200 || st >= 300) {
            if (error_body.size() < 65536) error_body.append(piece);
            return true;
        }
        reader.feed(piece);
        // after_piece runs once per received piece. astream() passes its flush here, so all events
        // decoded from one piece reach the reader together.
        if (after_piece) {
            try {
                after_piece();
            } catch (...) {
                if (!reader_error) reader_error = std::current_exception();
                stopped_by_reader = true;
            }
        }
        return true;
    };
    // Lets the transfer end as soon as "end" has arrived or the reader has stopped, without
    // waiting for the server to close the connection.
    req.finished = [&] { return ended || stopped_by_reader; };
    try {
        HttpResponse resp = HttpClient::perform(req);
        status = resp.status;
        if (!location) location = resp.header("Location");
    } catch (const HttpCancelled&) {
        throw;
    } catch (const HttpError& e) {
        // A failure of the reader comes first, because a transfer it broke off is only its
        // consequence.
        if (reader_error) std::rethrow_exception(reader_error);
        // Once "end" arrived or the reader stopped, a broken connection is the expected way the
        // transfer ends.
        if (ended || stopped_by_reader) return;
        throw_broken(*address_, "POST " + path + " failed: " + e.what());
    }
    if (reader_error) std::rethrow_exception(reader_error);
    if (status >= 400)
        throw GraphServerError(fmt::format("POST {} failed with status {}: {}", path, status, error_detail(error_body)),
                               status);
    if (status != 0 && (status < 200 || status >= 300))
        throw GraphServerError(redirect_text("POST " + path, status, location), status);
    if (!ended && !stopped_by_reader) {
        // finish() delivers a last event that had no closing blank line. Only when even that was
        // not "end" was the stream cut short.
        reader.finish();
        if (!ended) {
            if (std::optional<std::string> why = address_->why_ended()) throw AgentServerEnded(*why);
            throw GraphServerError("the server ended the stream of " + path + " before its end", status);
        }
    }
}

// ---- RemoteAgent ----

RemoteAgent::RemoteAgent(std::string url, std::string graph_name, std::optional<std::string> api_key,
                         std::map<std::string, std::string> headers)
    : RemoteAgent(std::make_shared<ServerAddress>(std::move(url), std::move(api_key)), std::move(graph_name),
                  std::move(headers)) {}

RemoteAgent::RemoteAgent(std::shared_ptr<const ServerAddress> address, std::string graph_name,
                         std::map<std::string, std::string> headers)
    : client_(std::move(address), std::move(headers)), graph_name_(std::move(graph_name)) {
    // Calling log() here makes sure the debug log is set up before any request goes out.
    log();  // the debug log is attached when the first client is made
}

std::string require_thread_id(const Value& config) {
    const Value* id = config.is_object() ? find_path(config, {"configurable", "thread_id"}) : nullptr;
    // An empty thread id is refused just like a missing one.
    if (!id || !id->is_string() || id->get<std::string>().empty())
        throw AgentRuntimeError("thread_id is required in config.configurable");
    return id->get<std::string>();
}

Value run_request_body(const std::string& graph_id, const StreamInput& input, const Value& config,
                       const std::vector<std::string>& stream_mode, const Value& context) {
    Value body{{"assistant_id", graph_id}};
    // A resume map takes precedence over messages: the body then carries "input": null and a
    // "command". Null message pointers are skipped.
    if (input.resume) {
        body["input"] = nullptr;
        body["command"] = Value{{"resume", *input.resume}};
    } else {
        Value messages = Value::array();
        for (const auto& m : input.messages)
            if (m) messages.push_back(m->to_json());
        body["input"] = Value{{"messages", std::move(messages)}};
    }
    body["config"] = config;
    if (!context.is_null()) body["context"] = context;
    Value modes = Value::array();
    for (const auto& m : stream_mode) modes.push_back(m);
    body["stream_mode"] = std::move(modes);
    // if_not_exists "create" lets the run create an unknown thread, and stream_subgraphs asks for
    // subgraph events, whose ns names the subgraph.
    body["stream_subgraphs"] = true;
    body["if_not_exists"] = "create";
    return body;
}

RunStream RemoteAgent::astream(StreamInput input, const Value& config, std::vector<std::string> stream_mode,
                               Value context) const {
    Value cfg = config;  // the caller's map stays as it was
    const std::string thread_id = require_thread_id(cfg);
    Value body = run_request_body(graph_name_, input, cfg, stream_mode, context);
    if (log().debug_enabled())
        log().debug(fmt::format("Run of graph '{}' on thread {} at {} (context {})", graph_name_, thread_id,
                                client_.address().url(), json_dumps(context)));
    auto channel = std::make_shared<RunStream::Channel>();
    // The worker gets its own copy of the client, which shares the same ServerAddress through the
    // shared pointer.
    GraphServerClient client = client_;
    // The whole run lives on this thread. Its events and its final error reach the reader only
    // through the channel, and the RunStream owns the thread.
    std::thread worker([channel, client, thread_id, body = std::move(body)] {
        std::string run_id;
        size_t dropped = 0;
        // The events of one piece of the body reach the reader together.
        std::vector<StreamEvent> pending;
        auto flush = [&] { channel->push_all(std::exchange(pending, {})); };
        auto on_event = [&](std::string_view event, const Value& data) {
            if (event == "metadata") {
                // The run id from "metadata" is kept because a cancel needs it.
                if (data.is_object() && data.contains("run_id")) run_id = value_text(data["run_id"]);
            } else if (event == "messages") {
                StreamEvent e;
                e.ns = ns_of(data);
                e.mode = "messages";
                const Value& wire = data.is_object() && data.contains("message") ? data["message"] : Value(nullptr);
                e.message = message_from_wire(wire, log());
                // A message that does not convert is counted and reported once the stream is over,
                // instead of ending the run.
                if (!e.message) {
                    ++dropped;
                    return true;
                }
                e.metadata = data.is_object() && data.contains("metadata") ? data["metadata"] : Value::object();
                pending.push_back(std::move(e));
            } else if (event == "updates") {
                StreamEvent e;
                e.ns = ns_of(data);
                e.mode = "updates";
                e.data = update_from_wire(data.is_object() && data.contains("data") ? data["data"] : Value(nullptr));
                pending.push_back(std::move(e));
            } else if (event == "error") {
                // Events already read are flushed before the error. The exception thrown here is
                // held by stream() and rethrown after the transfer, and reaches the reader through
                // close().
                flush();
                std::string kind = data.is_object() ? data.value("error", "RuntimeError") : "RuntimeError";
                std::string message = data.is_object() ? data.value("message", "") : value_text(data);
                throw RemoteRunError(kind, message);
            } else if (event != "end") {
                StreamEvent e;
                e.ns = ns_of(data);
                e.mode = std::string(event);
                e.data = data.is_object() && data.contains("data") ? data["data"] : data;
                pending.push_back(std::move(e));
            }
            return true;
        };
        std::exception_ptr error;
        try {
            // A run on a busy thread waits behind the earlier one. A stop from the reader also
            // ends the waiting, and then the run simply closes without an error.
            in_thread_turn(
                thread_id,
                [&] {
                    client.stream(GraphServerClient::thread_path(thread_id) + "/runs/stream", body, on_event,
                                  channel->stop.get_token(), flush);
                },
                channel->stop.get_token());
            flush();
        } catch (const HttpCancelled&) {
            // Stopped by the reader: the run stops on the server too, and the
            // stream ends once it has (its checkpoint written).
            if (!run_id.empty()) {
                try {
                    // wait=true makes the stream end only once the server has stopped the run.
                    // This request has no stop token, so it is not cut off by the same stop.
                    // Without a run id (a stop before "metadata"), no cancel is sent.
                    client.request("POST",
                                   GraphServerClient::thread_path(thread_id) + "/runs/" + run_id + "/cancel?wait=true",
                                   Value::object(), kCancelWaitMs);
                } catch (const std::exception& e) {
                    log().warning(std::string("Could not cancel the run on the server: ") + e.what());
                } catch (...) {
                    // An interrupt: the server process is stopped with us.
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Events not yet flushed when an error or a cancel came are dropped.
        pending.clear();
        if (dropped > 0)
            log().warning(fmt::format("Dropped {} message(s) during stream due to conversion failures", dropped));
        // The error is null after a normal end or a cancel, so the reader sees an error only for a
        // real failure.
        channel->close(error);
    });
    return RunStream(std::move(channel), std::move(worker));
}

std::optional<StateSnapshot> RemoteAgent::aget_state(const Value& config) const {
    const std::string thread_id = require_thread_id(config);
    try {
        Value v = client_.request("GET", GraphServerClient::thread_path(thread_id) + "/state");
        return snapshot_from_wire(v);
    } catch (const GraphServerError& e) {
        // An unknown thread gives no snapshot rather than an error; get_state() turns that into a
        // default StateSnapshot.
        if (e.status() == 404) return std::nullopt;
        log().error(fmt::format("Failed to get the state of thread {}: {}", thread_id, e.what()));
        throw;
    }
}

void RemoteAgent::aupdate_state(const Value& config, const StateUpdate& values) const {
    const std::string thread_id = require_thread_id(config);
    Value body{{"values", values.to_json()}};
    if (config.contains("metadata") && config["metadata"].is_object()) body["metadata"] = config["metadata"];
    try {
        // An update waits its turn behind a run still busy on the thread, instead of failing with
        // 409.
        in_thread_turn(thread_id,
                       [&] { client_.request("POST", GraphServerClient::thread_path(thread_id) + "/state", body); });
    } catch (const GraphServerError& e) {
        log().error(fmt::format("Failed to update the state of thread {}: {}", thread_id, e.what()));
        throw;
    }
}

void RemoteAgent::aensure_thread(const Value& config) const {
    const std::string thread_id = require_thread_id(config);
    Value body{{"thread_id", thread_id},
               {"metadata", config.contains("metadata") && config["metadata"].is_object() ? config["metadata"]
                                                                                          : Value::object()},
               {"graph_id", graph_name_},
               {"if_exists", "do_nothing"}};
    // "do_nothing" makes the call succeed for a thread that already exists. Unlike runs and
    // updates, it is not retried on 409.
    client_.request("POST", "/threads", body);
}

// The config is ignored; the same agent is returned.
RemoteAgent& RemoteAgent::with_config(const Value&) { return *this; }

RunStream RemoteAgent::stream(StreamInput input, RunConfig config, Value context) const {
    // Only the "messages" and "updates" modes are requested here.
    return astream(std::move(input), config_of(config), {"messages", "updates"}, std::move(context));
}

StateSnapshot RemoteAgent::get_state(const std::string& thread_id) const {
    Value config{{"configurable", {{"thread_id", thread_id}}}};
    return aget_state(config).value_or(StateSnapshot{});
}

void RemoteAgent::update_state(const std::string& thread_id, const StateUpdate& update,
                               std::optional<Value> metadata) const {
    Value config{{"configurable", {{"thread_id", thread_id}}}};
    // Metadata that is not an object is dropped, not sent.
    if (metadata && metadata->is_object()) config["metadata"] = *metadata;
    aupdate_state(config, update);
}

}  // namespace vxdiag::agent
