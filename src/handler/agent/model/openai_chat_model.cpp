/*
 * Implements an OpenAI-compatible chat model over streamed chat completions. The constructor
 * checks the client arguments of the provider's kwargs (address, key, headers, timeouts, retries)
 * and keeps every other key as a request body parameter; stream turns a ModelRequest into wire
 * messages and a body, posts it through HttpClient and feeds the server-sent events to a
 * ReplyReader, which hands each chunk to the caller and gathers the final message. Failures before
 * any reply byte and 429 or 5xx answers are retried with a doubling pause; other failures become
 * ModelCallError, and a stop request RunCancelled. A process-wide flag limits the plain-http
 * warning to once until forget_plain_http_warning clears it.
 */
#include "handler/agent/model/openai_chat_model.hpp"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "common/io/terminal_text.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/sse_reader.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

// Used when neither base_url nor OPENAI_BASE_URL gives an address.
constexpr const char* PUBLIC_BASE_URL = "https://api.openai.com/v1";
// Enough of an error answer to show its message; the rest is dropped.
constexpr size_t ERROR_BODY_LIMIT = 64 * 1024;

AgentLogger& log() { return agent_logger("agent.openai_model"); }

// An unset variable reads as an empty text, which the constructor treats the same as not given.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
    size_t n = strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// The host part of an http(s) address, without port or brackets.
std::string url_host(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    size_t colon = authority.find(':');
    return authority.substr(0, colon);
}

bool is_loopback_host(std::string host) {
    for (auto& c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Loopback is judged by name only: localhost, ::1, or any address starting with "127.", after
    // lowercasing.
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::atomic<bool> plain_http_warned{false};

// The key travels in every request; over plain http to another host anyone
// on the path can read it. Said once per run.
void warn_plain_http(const std::string& base_url) {
    if (!starts_with_nocase(base_url, "http://") || is_loopback_host(url_host(base_url))) return;
    // exchange returns the previous value, so only the first caller across threads gets past here.
    if (plain_http_warned.exchange(true)) return;
    std::string msg = fmt::format(
        "The model address {} uses http://: the API key and the conversation are sent in the clear. "
        "Use an https:// address to protect them.",
        base_url);
    log().warning(msg);
    // Goes to the log and to stderr, the printed text passed through terminal_text first.
    fprintf(stderr, "[WARN] %s\n", terminal_text(msg).c_str());
}

// Used to refuse keys and header names or values that would break the request's header lines.
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

long seconds_ms(const Value& v, const char* key) {
    // Seconds may be fractional and are truncated to milliseconds: 2.5 gives 2500. Zero, negative
    // values and NaN fail the s > 0 test.
    if (!v.is_number() || v.is_boolean()) throw std::invalid_argument(fmt::format("{} must be a number of seconds", key));
    double s = v.get<double>();
    if (!(s > 0)) throw std::invalid_argument(fmt::format("{} must be greater than 0", key));
    return static_cast<long>(s * 1000);
}

// Content of a human or system message in the endpoint's form: a text, or a
// list of parts (text and image_url parts pass through; other blocks with a
// text become text parts).
Value wire_content(const Message& m) {
    // A plain text content is sent as is; any other non-array content is flattened to the
    // message's text.
    if (m.content.is_string()) return m.content;
    if (!m.content.is_array()) return m.text();
    Value parts = Value::array();
    for (const auto& b : m.content) {
        if (b.is_string()) {
            parts.push_back(Value{{"type", "text"}, {"text", b}});
            continue;
        }
        if (!b.is_object()) continue;
        std::string type = b.value("type", "");
        if (type == "text") {
            parts.push_back(Value{{"type", "text"}, {"text", b.value("text", "")}});
        } else if (type == "image_url" || type == "input_audio" || type == "file") {
            parts.push_back(b);
        } else if (b.contains("text") && b["text"].is_string()) {
            parts.push_back(Value{{"type", "text"}, {"text", b["text"]}});
        }
    }
    return parts;
}

Value wire_tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
    return Value{{"id", id}, {"type", "function"}, {"function", Value{{"name", name}, {"arguments", arguments}}}};
}

// The provider's error text from an error answer: {"error": {"message"}},
// {"error": "text"}, {"message"}; else the status and the start of the body.
std::string error_text(long status, const std::string& body, const std::string& url) {
    // A body that is not JSON yields a discarded value and falls through to the raw text. Example:
    // {"error":{"message":"bad key"}} gives "bad key"; an empty body with status 502 gives "HTTP
    // 502 from" and the address.
    Value v = Value::parse(body, nullptr, false);
    if (v.is_object()) {
        if (v.contains("error")) {
            const Value& e = v["error"];
            if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
            if (e.is_string()) return e.get<std::string>();
        }
        if (v.contains("message") && v["message"].is_string()) return v["message"].get<std::string>();
    }
    // Only the first 300 bytes are shown, invalid UTF-8 replaced and trailing line feeds and
    // spaces trimmed.
    std::string shown = utf8_replace_invalid(body.substr(0, 300));
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r' || shown.back() == ' ')) shown.pop_back();
    if (shown.empty()) return fmt::format("HTTP {} from {}", status, url);
    return fmt::format("HTTP {} from {}: {}", status, url, shown);
}

Value usage_of(const nlohmann::json& u) {
    auto num = [&](const char* k) -> int64_t {
        auto it = u.find(k);
        return it != u.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    int64_t in = num("prompt_tokens"), out = num("completion_tokens");
    // A missing total is the sum: prompt 10 and completion 5 give 15; a present total that is not
    // an integer reads as 0.
    int64_t total = u.contains("total_tokens") ? num("total_tokens") : in + out;
    return Value{{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", total}};
}

// One reply as it streams in: SSE events become chunks handed to the
// caller and to the builder of the final message.
class ReplyReader {
public:
    // on_chunk_ is held by reference, so the callback must outlive the reader; the SSE reader
    // calls event with each data payload, the event name ignored.
    explicit ReplyReader(const ChunkCallback& on_chunk)
        : on_chunk_(on_chunk), sse_([this](std::string_view, std::string_view data) { event(data); }) {}

    // Bytes of a 2xx answer. False (with the failure kept) stops the transfer.
    bool feed(std::string_view bytes) {
        // Set on the first bytes of a 2xx answer; stream uses it to tell a broken reply from an
        // unreachable endpoint and to stop retrying.
        started_ = true;
        try {
            sse_.feed(bytes);
            return true;
        } catch (...) {
            // Exceptions thrown from event (bad JSON, an error event) are kept and rethrown by
            // stream after the transfer returns, ahead of the transport's own error.
            failure_ = std::current_exception();
            return false;
        }
    }
    bool started() const { return started_; }
    bool complete() const { return done_ || finished_; }
    // The reply is over: "[DONE]" came, or the reply gave its finish reason
    // and no event followed for a moment (the usage event, when sent, comes
    // right after it; keep-alive comments do not count). A server that keeps the connection open then does
    // not hold the answer back.
    bool ended() const {
        if (done_) return true;
        // Example: a finish reason at t and a usage event at t+0.1 s, which resets last_event_,
        // make the reply count as ended from t+2.1 s.
        return finished_ && std::chrono::steady_clock::now() - last_event_ >= std::chrono::seconds(2);
    }
    void rethrow_failure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

    MessagePtr finish() {
        // Flushes any event the SSE reader still holds before the final message is built.
        sse_.finish();
        // The last chunk carries no blocks, only the usage and the gathered model name and finish
        // reason; it is the one chunk passed to the caller from here.
        MessagePtr last = ai_chunk(Value::array(), {}, true, usage_);
        if (!response_metadata_.empty()) {
            Message copy = *last;
            copy.response_metadata = response_metadata_;
            last = make_message(std::move(copy));
        }
        // The whole reply goes through the builder once: text and call
        // fragments were gathered as they came.
        Value blocks = Value::array();
        if (!text_.empty()) blocks.push_back(Value{{"type", "text"}, {"text", std::move(text_)}});
        for (auto& b : call_blocks_) blocks.push_back(std::move(b));
        AiMessageBuilder builder;
        // The gathered text and calls form one chunk and the usage and metadata chunk another; the
        // builder merges the two into the final message.
        builder.add(*ai_chunk(std::move(blocks), {}));
        builder.add(*last);
        if (on_chunk_) on_chunk_(last);
        return make_message(builder.build());
    }

private:
    void event(std::string_view data) {
        // Events after "[DONE]" are ignored and do not reset the end timer.
        if (done_) return;
        last_event_ = std::chrono::steady_clock::now();
        if (data == "[DONE]") {
            done_ = true;
            return;
        }
        nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
        // A malformed event throws ModelCallError, which feed catches and keeps.
        if (j.is_discarded() || !j.is_object())
            throw ModelCallError(fmt::format("the model's reply stream holds an event that is not a JSON object: {}",
                                             utf8_replace_invalid(data.substr(0, 200))));
        // An "error" field that is present and not null ends the reply with its message, or with
        // its JSON text when it holds no text message.
        if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
            std::string msg = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                                  ? (*e)["message"].get<std::string>()
                                  : e->dump();
            throw ModelCallError(msg);
        }
        if (auto u = j.find("usage"); u != j.end() && u->is_object()) usage_ = usage_of(*u);
        if (auto m = j.find("model"); m != j.end() && m->is_string()) response_metadata_["model_name"] = m->get<std::string>();
        auto choices = j.find("choices");
        if (choices == j.end() || !choices->is_array() || choices->empty()) return;
        // Only the first choice is read; any others are ignored.
        const auto& choice = (*choices)[0];
        if (!choice.is_object()) return;
        if (auto f = choice.find("finish_reason"); f != choice.end() && f->is_string()) {
            finished_ = true;
            response_metadata_["finish_reason"] = f->get<std::string>();
        }
        auto delta = choice.find("delta");
        if (delta == choice.end() || !delta->is_object()) return;
        Value blocks = Value::array();
        if (auto c = delta->find("content"); c != delta->end() && c->is_string() && !c->get_ref<const std::string&>().empty())
            blocks.push_back(Value{{"type", "text"}, {"text", c->get<std::string>()}});
        if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
            for (const auto& tc : *calls) {
                if (!tc.is_object()) continue;
                // A fragment without an integer index takes the number of indexes seen so far, so
                // it is treated as a new call.
                int64_t index = tc.contains("index") && tc["index"].is_number_integer() ? tc["index"].get<int64_t>()
                                                                                        : static_cast<int64_t>(seen_.size());
                Value block{{"type", "tool_call_chunk"}, {"index", index}};
                // Some servers repeat the id and name with every fragment:
                // only the first sight of a call names it.
                bool first = seen_.insert(index).second;
                if (auto id = tc.find("id"); id != tc.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
                    // Only the first fragment of a call gets an id: both branches put the index
                    // into named_id_, so later ids are never repeated.
                    if (first || !named_id_.count(index)) block["id"] = id->get<std::string>();
                    named_id_.insert(index);
                } else if (first) {
                    // A server that names no call: the call gets an id of ours,
                    // which its result and the next request then carry.
                    block["id"] = new_tool_call_id();
                    named_id_.insert(index);
                }
                std::string args;
                if (auto fn = tc.find("function"); fn != tc.end() && fn->is_object()) {
                    if (auto n = fn->find("name"); n != fn->end() && n->is_string() && !n->get_ref<const std::string&>().empty()) {
                        // A name is set only from the first fragment that carries one; later
                        // repeats are dropped.
                        if (!named_.count(index)) block["name"] = n->get<std::string>();
                        named_.insert(index);
                    }
                    if (auto a = fn->find("arguments"); a != fn->end() && a->is_string()) args = a->get<std::string>();
                }
                // Every call fragment carries args, possibly "", so gather_call can always append
                // to it.
                block["args"] = args;
                blocks.push_back(std::move(block));
            }
        }
        if (blocks.empty()) return;
        for (const auto& b : blocks) {
            // Text and call fragments are gathered for finish as well as handed to the caller as
            // this event's chunk.
            if (b["type"] == "text") text_ += b["text"].get_ref<const std::string&>();
            else gather_call(b);
        }
        if (on_chunk_) on_chunk_(ai_chunk(std::move(blocks), {}));
    }

    // A call's fragments go into one block per call, appended: a call of
    // megabytes streamed in pieces of a few bytes is then one text, not a
    // block per piece.
    void gather_call(const Value& b) {
        const int64_t index = b["index"].get<int64_t>();
        // emplace leaves an existing entry alone, so `fresh` tells whether the index is new and
        // `at` points to its block either way.
        auto [at, fresh] = call_at_.emplace(index, call_blocks_.size());
        if (fresh) {
            call_blocks_.push_back(b);
            return;
        }
        Value& call = call_blocks_[at->second];
        if (auto id = b.find("id"); id != b.end()) call["id"] = *id;
        if (auto n = b.find("name"); n != b.end()) {
            if (call.contains("name")) call["name"].get_ref<std::string&>() += n->get_ref<const std::string&>();
            else call["name"] = *n;
        }
        // Arguments are joined in arrival order: fragments "{\"a\"" and ":1}" give "{\"a\":1}".
        call["args"].get_ref<std::string&>() += b["args"].get_ref<const std::string&>();
    }

    const ChunkCallback& on_chunk_;
    std::chrono::steady_clock::time_point last_event_{};
    SseReader sse_;
    std::string text_;
    std::vector<Value> call_blocks_;
    std::map<int64_t, size_t> call_at_;  // a call's index -> its block
    Value usage_;
    Value response_metadata_ = Value::object();
    // seen_ holds the indexes of calls met, named_ those given a name, named_id_ those given an
    // id.
    std::set<int64_t> seen_, named_, named_id_;
    bool started_ = false;
    bool done_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
};

// Waits `ms` unless the stop token is triggered first.
void pause_for(long ms, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds, so the wait ends only by timeout or the stop token; a stop then
    // raises RunCancelled.
    cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
    if (stop.stop_requested()) throw RunCancelled();
}

}  // namespace

OpenAIChatModel::OpenAIChatModel(std::string model, Value kwargs) : model_(std::move(model)) {
    if (model_.empty()) throw std::invalid_argument("the model name is empty");
    // A kwargs that is not a map counts as empty, leaving every setting at its default.
    if (!kwargs.is_object()) kwargs = Value::object();
    // A null and an absent key both count as not given; any other value that is not a text fails.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!kwargs.contains(key) || kwargs[key].is_null()) return std::nullopt;
        if (!kwargs[key].is_string()) throw std::invalid_argument(fmt::format("{} must be a text", key));
        return kwargs[key].get<std::string>();
    };
    std::string base = text("base_url").value_or(env_text("OPENAI_BASE_URL"));
    while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.pop_back();
    while (!base.empty() && base.front() == ' ') base.erase(0, 1);
    if (base.empty()) base = PUBLIC_BASE_URL;
    if (!starts_with_nocase(base, "http://") && !starts_with_nocase(base, "https://"))
        throw std::invalid_argument(fmt::format("base_url '{}' is not an http:// or https:// address", base));
    base_url_ = base;
    api_key_ = text("api_key").value_or(env_text("OPENAI_API_KEY"));
    if (has_line_break(api_key_)) throw std::invalid_argument("api_key holds a line break");
    if (kwargs.contains("default_headers") && !kwargs["default_headers"].is_null()) {
        const Value& h = kwargs["default_headers"];
        if (!h.is_object()) throw std::invalid_argument("default_headers must be a map of texts");
        for (auto it = h.begin(); it != h.end(); ++it) {
            if (!it->is_string()) throw std::invalid_argument(fmt::format("default_headers value of '{}' is not a text", it.key()));
            // A line break would let a value add headers or a body of its own.
            if (it.key().empty() || has_line_break(it.key()) || it.key().find(':') != std::string::npos ||
                has_line_break(it->get<std::string>()))
                throw std::invalid_argument(fmt::format("default_headers entry '{}' is not a valid header", it.key()));
            // Headers keep their map order and follow Content-Type, Accept and Authorization in
            // each request.
            headers_.emplace_back(it.key(), it->get<std::string>());
        }
    }
    ca_file_ = text("ca_file").value_or("");
    if (kwargs.contains("connect_timeout")) connect_timeout_ms_ = seconds_ms(kwargs["connect_timeout"], "connect_timeout");
    if (kwargs.contains("timeout")) idle_timeout_ms_ = seconds_ms(kwargs["timeout"], "timeout");
    if (kwargs.contains("max_retries")) {
        const Value& r = kwargs["max_retries"];
        // max_retries counts retries, not attempts: 2 allows up to three requests.
        if (!r.is_number_integer() || r.get<int64_t>() < 0 || r.get<int64_t>() > 10)
            throw std::invalid_argument("max_retries must be a whole number from 0 to 10");
        max_retries_ = static_cast<int>(r.get<int64_t>());
    }
    static const std::set<std::string> client_keys = {"model",   "base_url",        "api_key",    "default_headers",
                                                      "ca_file", "connect_timeout", "timeout",    "max_retries"};
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
        // Every other key, such as a temperature, is kept and written into each request body.
        if (!client_keys.count(it.key())) params_[it.key()] = *it;
    }
    warn_plain_http(base_url_);
}

Value OpenAIChatModel::to_wire_messages(const ModelRequest& request) {
    Value out = Value::array();
    // Calls stored without an id (threads of older builds) are sent with ids
    // made here, and their results, in order, with the same ones: an empty
    // id is never sent.
    std::deque<std::string> unnamed;
    size_t made = 0;
    // Example: an assistant message with two calls lacking ids sends call_unnamed_0 and
    // call_unnamed_1; the next two results lacking ids take those in order, and a third gets
    // call_unnamed_2.
    auto wire_id = [&](const std::string& id) {
        if (!id.empty()) return id;
        std::string made_id = "call_unnamed_" + std::to_string(made++);
        unnamed.push_back(made_id);
        return made_id;
    };
    if (!request.system_prompt.is_null()) {
        Message sys;
        sys.content = request.system_prompt;
        Value content = wire_content(sys);
        // A system prompt that renders as an empty text or an empty part list is left out.
        bool empty = (content.is_string() && content.get<std::string>().empty()) || (content.is_array() && content.empty());
        if (!empty) out.push_back(Value{{"role", "system"}, {"content", std::move(content)}});
    }
    for (const auto& mp : request.messages) {
        if (!mp) continue;
        const Message& m = *mp;
        switch (m.type) {
            case MessageType::System:
                out.push_back(Value{{"role", "system"}, {"content", wire_content(m)}});
                break;
            case MessageType::Human:
                out.push_back(Value{{"role", "user"}, {"content", wire_content(m)}});
                break;
            case MessageType::Tool: {
                std::string id = m.tool_call_id;
                if (id.empty() && !unnamed.empty()) {
                    id = unnamed.front();
                    unnamed.pop_front();
                }
                // A result with no id and no made id left still gets a fresh one, so no empty id
                // is sent.
                if (id.empty()) id = "call_unnamed_" + std::to_string(made++);
                out.push_back(Value{{"role", "tool"}, {"tool_call_id", id}, {"content", m.text()}});
                break;
            }
            case MessageType::Ai: {
                Value msg{{"role", "assistant"}};
                std::string text = m.text();
                Value calls = Value::array();
                // Made ids of an earlier assistant message are dropped, so results pair only with
                // the calls of the latest assistant message before them.
                unnamed.clear();
                for (const auto& c : m.tool_calls) calls.push_back(wire_tool_call(wire_id(c.id), c.name, json_dumps(c.args)));
                // The raw text goes back as the model wrote it, so the model
                // sees which call it got wrong.
                for (const auto& c : m.invalid_tool_calls) calls.push_back(wire_tool_call(wire_id(c.id), c.name, c.args));
                // With calls and no text the content is null rather than an empty text.
                if (text.empty() && !calls.empty())
                    msg["content"] = nullptr;
                else
                    msg["content"] = text;
                if (!calls.empty()) msg["tool_calls"] = std::move(calls);
                out.push_back(std::move(msg));
                break;
            }
        }
    }
    return out;
}

Value OpenAIChatModel::request_body(const ModelRequest& request) const {
    // The order of writes decides what wins: the fixed fields first, then the constructor's extra
    // params, then the request's settings, each replacing a same-named key written before.
    Value body{{"model", model_}, {"messages", to_wire_messages(request)}};
    if (!request.tools.empty()) {
        Value tools = Value::array();
        for (const auto& t : request.tools) {
            if (!t) continue;
            tools.push_back(Value{{"type", "function"},
                                  {"function", Value{{"name", t->name}, {"description", t->description}, {"parameters", t->parameters}}}});
        }
        body["tools"] = std::move(tools);
    }
    body["stream"] = true;
    // include_usage asks the server for a usage event, which ReplyReader turns into the reply's
    // usage.
    body["stream_options"] = Value{{"include_usage", true}};
    for (auto it = params_.begin(); it != params_.end(); ++it) body[it.key()] = *it;
    if (request.settings.is_object()) {
        for (auto it = request.settings.begin(); it != request.settings.end(); ++it) body[it.key()] = *it;
    }
    return body;
}

MessagePtr OpenAIChatModel::stream(const ModelRequest& request, const ChunkCallback& on_chunk, std::stop_token stop) {
    const std::string url = endpoint();
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = json_dumps(request_body(request));
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "text/event-stream");
    if (!api_key_.empty()) req.headers.emplace_back("Authorization", "Bearer " + api_key_);
    for (const auto& h : headers_) req.headers.push_back(h);
    req.connect_timeout_ms = connect_timeout_ms_;
    req.stall_ms = idle_timeout_ms_;
    req.ca_file = ca_file_;
    req.stop = stop;

    log().debug(fmt::format("Model request to {}: model {}, {} messages, {} tools", url, model_,
                            request.messages.size(), request.tools.size()));
    // Each attempt gets a fresh ReplyReader and error buffer, so nothing from a failed attempt
    // carries into the next.
    for (int attempt = 0;; ++attempt) {
        if (stop.stop_requested()) throw RunCancelled();
        ReplyReader reader(on_chunk);
        std::string error_body;
        req.on_body = [&](std::string_view data, long status) {
            if (status >= 300) {
                // Bodies of non-2xx answers are only collected, up to ERROR_BODY_LIMIT, for
                // error_text; they never reach the reader.
                if (error_body.size() < ERROR_BODY_LIMIT) error_body.append(data.substr(0, ERROR_BODY_LIMIT - error_body.size()));
                return true;
            }
            return reader.feed(data);
        };
        // Lets the client end the transfer once the reader sees the reply over, even when the
        // server keeps the connection open.
        req.finished = [&reader] { return reader.ended(); };
        bool retry_allowed = attempt < max_retries_;
        HttpResponse resp;
        try {
            resp = HttpClient::perform(req);
        } catch (const HttpCancelled&) {
            throw RunCancelled();
        } catch (const HttpError& e) {
            // A failure kept by the reader is raised first, then a stop request.
            reader.rethrow_failure();
            if (stop.stop_requested()) throw RunCancelled();
            // Only a failure before any reply bytes is retried; a reply that broke off mid-stream
            // has already handed chunks to the caller and fails instead.
            if (!reader.started() && retry_allowed) {
                log().warning(fmt::format("Model request failed ({}); retrying", e.what()));
                // The pause doubles per attempt: 500 ms, 1000 ms and 2000 ms for attempts 0, 1 and
                // 2.
                pause_for(500L << attempt, stop);
                continue;
            }
            if (reader.started()) throw ModelCallError(fmt::format("the model's reply broke off: {}", e.what()));
            throw ModelCallError(fmt::format("cannot reach the model endpoint: {}", e.what()));
        }
        reader.rethrow_failure();
        // Any status outside 2xx is an error; 429 and 5xx are retried while retries remain, the
        // rest fail at once with the status.
        if (resp.status >= 300 || resp.status < 200) {
            std::string msg = error_text(resp.status, error_body, url);
            if ((resp.status == 429 || resp.status >= 500) && retry_allowed) {
                log().warning(fmt::format("Model request answered {} ({}); retrying", resp.status, msg));
                pause_for(500L << attempt, stop);
                continue;
            }
            throw ModelCallError(msg, resp.status);
        }
        // A 2xx stream that closed without "[DONE]" or a finish reason counts as cut short.
        if (!reader.complete())
            throw ModelCallError("the model's reply stream ended before the reply was complete");
        MessagePtr reply = reader.finish();
        log().debug(fmt::format("Model reply from {} complete (status {})", url, resp.status));
        return reply;
    }
}

// Clears the once-per-run flag so the next plain-http address warns again.
void forget_plain_http_warning() { plain_http_warned.store(false); }

}  // namespace vxdiag::agent
