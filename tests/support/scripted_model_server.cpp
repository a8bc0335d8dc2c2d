/*
 * Serves a chat-completions streaming endpoint on loopback that answers each request from a JSON
 * script. A POST to any path ending in /chat/completions is logged, matched to the first usable
 * turn by `choose`, and answered either with a plain status reply or with server-sent events from
 * `reply_events`, cached once per turn. `Impl` keeps the script, the per-turn use counts, the
 * event cache, the request log and the `stopping` flag under one mutex. Every log change notifies
 * one condition variable, which `wait_for` and `pause` wait on. `start` must run before `port` or
 * `base_url` mean anything, and `stop` ends pauses and endless streams.
 */
#include "scripted_model_server.hpp"

#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <stdexcept>

namespace vxdiag::testing_util {

using Json = ScriptedModelServer::Json;

namespace {

// A plain string is returned whole; an array yields its string parts and the "text" of its object
// parts, joined. For example [{"type":"text","text":"a"},"b"] gives "ab", and any other shape
// gives "".
std::string content_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array()) {
        for (const auto& p : content) {
            if (p.is_string()) out += p.get<std::string>();
            else if (p.is_object() && p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
        }
    }
    return out;
}

// One string gives one fragment and an array keeps only its strings, so a number or null gives
// none.
std::vector<std::string> fragments(const Json& v) {
    std::vector<std::string> out;
    if (v.is_string()) out.push_back(v.get<std::string>());
    if (v.is_array())
        for (const auto& f : v)
            if (f.is_string()) out.push_back(f.get<std::string>());
    return out;
}

// Wraps one delta in a one-choice chunk; `finish_reason` defaults to JSON null, so the field is
// always present.
Json chunk(const std::string& model, Json delta, Json finish_reason = nullptr) {
    return Json{{"id", "chatcmpl-scripted"},
                {"object", "chat.completion.chunk"},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}})}};
}

std::string text_event(const std::string& model, const std::string& text) {
    return chunk(model, Json{{"content", text}}).dump();
}

// The data texts of a reply's events, in order (forever-replies: the events
// before the endless part).
std::vector<std::string> reply_events(const Json& reply, const std::string& model) {
    std::vector<std::string> ev;
    // A raw reply is only its own events: no role chunk, finish chunk or usage chunk is added.
    if (reply.contains("raw")) {
        for (const auto& r : fragments(reply["raw"])) ev.push_back(r);
        return ev;
    }
    // The first event opens the message with the assistant role and empty content.
    ev.push_back(chunk(model, Json{{"role", "assistant"}, {"content", ""}}).dump());
    auto text = fragments(reply.value("text", Json()));
    // Forever replies send no text here; `chat` streams their text endlessly after these events.
    // With repeat 2 and text ["a","b"], the text events are a, b, a, b.
    if (!reply.value("forever", false)) {
        int64_t repeat = reply.value("repeat", int64_t{1});
        for (int64_t i = 0; i < repeat; ++i)
            for (const auto& t : text) ev.push_back(text_event(model, t));
    }
    bool has_calls = false;
    if (reply.contains("tool_calls") && reply["tool_calls"].is_array()) {
        int index = 0;
        for (const auto& call : reply["tool_calls"]) {
            has_calls = true;
            bool repeat_header = call.value("repeat_header", false);
            auto args = fragments(call.value("args", Json("")));
            // A call without arguments still sends one chunk, so its id and name reach the client.
            if (args.empty()) args.push_back("");
            for (size_t i = 0; i < args.size(); ++i) {
                Json tc{{"index", index}};
                Json fn{{"arguments", args[i]}};
                // Only the first fragment carries id, type and name unless repeat_header is set; a
                // missing id becomes "call_" plus the call's position, for example "call_0".
                if (i == 0 || repeat_header) {
                    tc["id"] = call.value("id", "call_" + std::to_string(index));
                    tc["type"] = "function";
                    fn["name"] = call.value("name", "");
                }
                tc["function"] = std::move(fn);
                ev.push_back(chunk(model, Json{{"tool_calls", Json::array({tc})}}).dump());
            }
            ++index;
        }
    }
    // An explicit null finish_reason yields no finish chunk, and a forever reply never gets one.
    Json finish = reply.contains("finish_reason") ? reply["finish_reason"] : Json(has_calls ? "tool_calls" : "stop");
    if (!reply.value("forever", false) && !finish.is_null()) ev.push_back(chunk(model, Json::object(), finish).dump());
    if (reply.contains("usage")) {
        Json u = reply["usage"];
        // A missing total is derived: prompt 10 and completion 5 give total_tokens 15. The usage
        // event has an empty choices list.
        if (u.is_object() && !u.contains("total_tokens"))
            u["total_tokens"] = u.value("prompt_tokens", 0) + u.value("completion_tokens", 0);
        ev.push_back(Json{{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"model", model},
                          {"choices", Json::array()}, {"usage", u}}.dump());
    }
    return ev;
}

// One server-sent event: a data line ended by a blank line.
std::string frame(const std::string& data) { return "data: " + data + "\n\n"; }

}  // namespace

struct ScriptedModelServer::Impl {
    Options opt;
    std::unique_ptr<httplib::Server> svr;
    std::thread thread;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // `uses` runs parallel to `turns`, and `rendered` is keyed by turn index; `log` only grows, so
    // an entry's index stays valid for `update`.
    Json turns = Json::array();
    std::vector<int64_t> uses;
    std::map<int, std::shared_ptr<const std::vector<std::string>>> rendered;
    Json log = Json::array();
    bool stopping = false;

    // Resets use counts and the event cache so a new script starts fresh; the request log is kept.
    void set_script(Json script) {
        std::lock_guard<std::mutex> lock(mu);
        turns = script.is_object() ? script.value("turns", Json::array()) : script;
        if (!turns.is_array()) throw std::invalid_argument("a script is a list of turns or {\"turns\": [...]}");
        uses.assign(turns.size(), 0);
        rendered.clear();
    }

    void update(size_t idx, const std::function<void(Json&)>& f) {
        {
            std::lock_guard<std::mutex> lock(mu);
            // The change is made under the lock and the notify comes after it, so waiters in
            // `wait_for` re-check the new log.
            f(log[idx]);
        }
        cv.notify_all();
    }

    // Sleeps unless the server stops first; false when it stops.
    bool pause(int64_t ms) {
        if (ms <= 0) return true;
        std::unique_lock<std::mutex> lock(mu);
        // The predicate turns true only when `stopping` is set, so a full sleep returns true and a
        // stop returns false.
        return !cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }

    // The first usable turn for a request, marked as used; -1 when none.
    int choose(const Json& body, std::string* why) {
        // A body without a messages array counts as an empty conversation, so every last_* value
        // stays empty.
        Json messages = body.is_object() && body.contains("messages") && body["messages"].is_array() ? body["messages"]
                                                                                                     : Json::array();
        std::string last_role, last_text, last_tool_call_id, system_text;
        if (!messages.empty() && messages.back().is_object()) {
            const Json& last = messages.back();
            last_role = last.value("role", "");
            last_text = content_text(last.value("content", Json()));
            last_tool_call_id = last.value("tool_call_id", "");
        }
        for (const auto& m : messages)
            if (m.is_object() && m.value("role", "") == "system") system_text += content_text(m.value("content", Json()));
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 0; i < turns.size(); ++i) {
            const Json& t = turns[i];
            // The limit check and the increment share one lock, so two requests at once cannot
            // both take a turn's last use.
            if (t.contains("times") && uses[i] >= t["times"].get<int64_t>()) continue;
            Json match = t.value("match", Json::object());
            // Only the keys present in "match" are checked; a turn without "match" fits every
            // request.
            if (match.contains("last_role") && match["last_role"] != last_role) continue;
            if (match.contains("contains") && last_text.find(match["contains"].get<std::string>()) == std::string::npos)
                continue;
            if (match.contains("tool_call_id") && match["tool_call_id"] != last_tool_call_id) continue;
            if (match.contains("system_contains") &&
                system_text.find(match["system_contains"].get<std::string>()) == std::string::npos)
                continue;
            ++uses[i];
            return static_cast<int>(i);
        }
        *why = "no scripted turn matches the request (last role '" + last_role + "', last message '" +
               last_text.substr(0, 200) + "', tool_call_id '" + last_tool_call_id + "', " +
               std::to_string(messages.size()) + " messages)";
        return -1;
    }

    void chat(const httplib::Request& req, httplib::Response& res) {
        // Parsing does not throw: a body that is not JSON is logged as its raw text and matched as
        // an empty object.
        Json body = Json::parse(req.body, nullptr, false);
        Json headers = Json::object();
        for (const auto& [k, v] : req.headers) headers[k] = v;
        size_t idx;
        {
            std::lock_guard<std::mutex> lock(mu);
            // The entry is logged before matching, so even unmatched requests appear in
            // /__requests.
            idx = log.size();
            log.push_back(Json{{"method", req.method}, {"path", req.path}, {"headers", headers},
                               {"body", body.is_discarded() ? Json(req.body) : body}, {"turn", nullptr},
                               {"events", 0}, {"finished", false}, {"disconnected", false}});
        }
        cv.notify_all();
        std::string why;
        int turn = choose(body.is_discarded() ? Json::object() : body, &why);
        if (turn < 0) {
            res.status = 599;
            res.set_content(Json{{"error", Json{{"message", why}, {"type", "scripted_server"}}}}.dump(), "application/json");
            // Unmatched requests are marked finished, since their whole reply is sent.
            update(idx, [](Json& r) { r["finished"] = true; });
            return;
        }
        Json reply = Json::object();
        {
            // The reply's settings without its (maybe long) text and events.
            std::lock_guard<std::mutex> lock(mu);
            // The copy is captured by value in the stream callback and outlives this lock; only
            // "raw" is dropped, since `forever` still needs "text" and the pacing keys.
            const Json& t = turns[static_cast<size_t>(turn)];
            // A turn without a "reply" key is its own reply.
            const Json& full = t.contains("reply") ? t["reply"] : t;
            for (auto it = full.begin(); it != full.end(); ++it)
                if (it.key() != "raw") reply[it.key()] = *it;
        }
        update(idx, [turn](Json& r) { r["turn"] = turn; });
        if (reply.contains("status")) {
            // A string body is sent as text/plain, any other non-null body as JSON, and a null
            // body as none.
            res.status = reply["status"].get<int>();
            Json b = reply.value("body", Json());
            if (b.is_string())
                res.set_content(b.get<std::string>(), "text/plain");
            else if (!b.is_null())
                res.set_content(b.dump(), "application/json");
            update(idx, [](Json& r) { r["finished"] = true; });
            return;
        }
        std::shared_ptr<const std::vector<std::string>> events;
        {
            // Long scripted replies are rendered once per turn.
            std::lock_guard<std::mutex> lock(mu);
            // The shared pointer lets concurrent streams of one turn share the events, and keeps
            // them alive if `set_script` clears the map mid-stream.
            auto& cached = rendered[turn];
            if (!cached) {
                const Json& t = turns[static_cast<size_t>(turn)];
                cached = std::make_shared<const std::vector<std::string>>(
                    reply_events(t.contains("reply") ? t["reply"] : t, opt.model));
            }
            events = cached;
        }
        // The whole reply is written in one call; returning false makes the library drop the
        // connection, while true follows `sink.done()`.
        res.set_chunked_content_provider("text/event-stream", [this, idx, reply, events](size_t, httplib::DataSink& sink) {
            int64_t delay = reply.value("delay_ms", int64_t{0});
            int64_t first_delay = reply.value("first_delay_ms", int64_t{0});
            int64_t drop_after = reply.value("drop_after", int64_t{-1});
            int64_t sent = 0;
            auto send = [&](const std::string& data) {
                // A positive first_delay_ms applies to the first event only; every other event
                // waits delay_ms. A false from `pause` means the server is stopping.
                if (!pause(sent == 0 && first_delay > 0 ? first_delay : delay)) return false;
                // With drop_after 2, two events are sent and the third attempt cuts the
                // connection, so "finished" stays false.
                if (drop_after >= 0 && sent >= drop_after) return false;
                std::string f = frame(data);
                if (!sink.write(f.data(), f.size())) {
                    update(idx, [](Json& r) { r["disconnected"] = true; });
                    return false;
                }
                ++sent;
                // Paced replies count every event; fast ones now and then, so
                // that a waiting test sees a long stream still moving.
                if (delay > 0 || first_delay > 0 || sent % 1024 == 0) update(idx, [sent](Json& r) { r["events"] = sent; });
                return true;
            };
            for (const auto& e : *events)
                if (!send(e)) return false;
            // Text fragments are cycled (default "x") until a write fails or the server stops.
            if (reply.value("forever", false)) {
                auto text = fragments(reply.value("text", Json("x")));
                if (text.empty()) text.push_back("x");
                for (size_t i = 0;; ++i) {
                    {
                        std::lock_guard<std::mutex> lock(mu);
                        // Checked here as well because with no delay `pause` returns at once
                        // without looking at `stopping`.
                        if (stopping) return false;
                    }
                    if (!send(text_event(opt.model, text[i % text.size()]))) return false;
                }
            }
            // "[DONE]" goes through `send`, so it counts toward "events" and drop_after.
            if (reply.value("done", true) && !send("[DONE]")) return false;
            // Marked finished before any hold_open wait, so a test sees the reply complete while
            // the connection is still open.
            update(idx, [sent](Json& r) {
                r["events"] = sent;
                r["finished"] = true;
            });
            if (reply.value("hold_open", false)) {
                // The connection stays open, with a comment line now and then,
                // until the client goes away or the server stops.
                static const std::string keep_alive = ": keep-alive\n\n";
                for (;;) {
                    {
                        std::lock_guard<std::mutex> lock(mu);
                        if (stopping) return false;
                    }
                    if (!pause(200)) return false;
                    if (!sink.write(keep_alive.data(), keep_alive.size())) {
                        update(idx, [](Json& r) { r["disconnected"] = true; });
                        return false;
                    }
                }
            }
            sink.done();
            return true;
        });
    }
};

// `set_script` validates the script, so a malformed one throws here rather than at the first
// request.
ScriptedModelServer::ScriptedModelServer(Json script, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->opt = std::move(options);
    impl_->set_script(std::move(script));
}

// Stopping first ensures the listener thread is joined before `impl_` is destroyed.
ScriptedModelServer::~ScriptedModelServer() { stop(); }

void ScriptedModelServer::start() {
    // A client that goes away during a TLS write must not end the process.
    signal(SIGPIPE, SIG_IGN);
    Impl& d = *impl_;
    // TLS needs both files; `base_url` uses the same test to choose the scheme.
    if (!d.opt.cert_file.empty() && !d.opt.key_file.empty()) {
        auto s = std::make_unique<httplib::SSLServer>(d.opt.cert_file.c_str(), d.opt.key_file.c_str());
        if (!s->is_valid()) throw std::runtime_error("scripted model server: cannot load the certificate");
        d.svr = std::move(s);
    } else {
        d.svr = std::make_unique<httplib::Server>();
    }
    // The path pattern accepts any prefix, such as /v1/chat/completions.
    d.svr->Post(R"(.*/chat/completions)", [&d](const httplib::Request& req, httplib::Response& res) { d.chat(req, res); });
    d.svr->Get("/__requests", [&d](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(d.mu);
        res.set_content(d.log.dump(), "application/json");
    });
    // The system picks a free port; a non-positive result means binding failed.
    port_ = d.svr->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("scripted model server: cannot bind 127.0.0.1");
    // The lambda holds `d` by reference, which is valid because `stop` joins this thread before
    // `impl_` goes away.
    d.thread = std::thread([&d] { d.svr->listen_after_bind(); });
    // Waits up to 3000 × 5 ms = 15 s for the listener, and returns without an error if it is still
    // not running.
    for (int i = 0; i < 3000 && !d.svr->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Setting `stopping` and notifying wakes every `pause` and ends the forever and hold_open loops.
// The listener is stopped only if it was started, and after the join a second call finds nothing
// to join.
void ScriptedModelServer::stop() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.stopping = true;
    }
    d.cv.notify_all();
    if (d.thread.joinable()) {
        d.svr->stop();
        d.thread.join();
    }
}

std::string ScriptedModelServer::base_url() const {
    bool tls = !impl_->opt.cert_file.empty() && !impl_->opt.key_file.empty();
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/v1";
}

// The port goes to a temporary file that is then renamed over `path`, so a reader polling for the
// file sees either no file or the whole line.
void ScriptedModelServer::write_port_file(const std::string& path) const {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << port_ << "\n";
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

void ScriptedModelServer::set_script(Json script) { impl_->set_script(std::move(script)); }

Json ScriptedModelServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->log;
}

// `pred` runs under the mutex on the live log, and again after each notification from a new
// request or `update`.
bool ScriptedModelServer::wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->log); });
}

// Gives the same events a request would get, framed and joined, but without pacing, drop_after,
// forever text or hold_open.
std::string ScriptedModelServer::render_stream(const Json& reply, const std::string& model) {
    std::string out;
    for (const auto& e : reply_events(reply, model)) out += frame(e);
    if (reply.value("done", true)) out += frame("[DONE]");
    return out;
}

}  // namespace vxdiag::testing_util
