/*
 * Serves the Agent Client Protocol as line-delimited JSON-RPC: the reader loop parses each line
 * and dispatches it, answering initialize inline and running session/new and session/prompt on
 * worker threads. Each session holds an agent from the options' make_agent, and a prompt claims
 * the session's TurnControl so that session/cancel and the client's answers can wake it. A Turn
 * streams the agent's graph, turns its messages and updates into session/update notifications,
 * asks the client for approvals through call(), and resumes until the run ends. run_acp_cli
 * prepares the protocol descriptors, model, tools and a prebuilt spare agent before it serves.
 */
#include "handler/agent/cli/acp_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/secret_mask.hpp"
#include "common/tool/url_parts.hpp"
#include "common/tool/websocket_client.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/cli/cli_args.hpp"
#include "handler/agent/cli/cli_errors.hpp"
#include "handler/agent/cli/json_rpc.hpp"
#include "handler/agent/cli/non_interactive.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/display/tool_display.hpp"
#include "handler/agent/graph/async_subagents.hpp"
#include "handler/agent/media/media_utils.hpp"
#include "handler/agent/media/referenced_files.hpp"
#include "handler/agent/model/model_config.hpp"
#include "handler/agent/model/model_creation.hpp"
#include "handler/agent/runtime/approval.hpp"
#include "handler/agent/server/async_subagent_tools.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tools/file_ops.hpp"
#include "handler/agent/tools/web_tools.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;
namespace rpc = jsonrpc;

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.acp"); }

// The longest single sleep of the read loop, call() and a turn's pass before they re-check for
// cancellation, stopping or a closed writer, so a cancel takes effect within about 100 ms even
// without a notify.
constexpr auto kSlice = std::chrono::milliseconds(100);
// The text a call that a cancelled turn left open ends with (the runtime's
// answer to such a call).
constexpr const char* kCancelledCallText = "Tool call was cancelled";

// A failure answered to the client with its JSON-RPC code.
struct RpcFailure {
    // A JSON-RPC error code such as INVALID_PARAMS; answer() sends code and message unchanged.
    int code;
    std::string message;
};

// Every message built here starts with "Invalid params: ", and the acp_* converters cut that
// prefix off by its length.
[[noreturn]] void invalid_params(const std::string& why) { throw RpcFailure{rpc::INVALID_PARAMS, "Invalid params: " + why}; }

// Text of the client that becomes a path, a program, its arguments or its
// environment: the system would cut it at a NUL byte and act on the part
// before it, so such text is refused whole.
void check_os_text(const std::string& text, const std::string& what) {
    if (text.find('\0') != std::string::npos) invalid_params(what + " must not hold a NUL character");
}

// A name the client gives (an MCP server's, its program, its address, the
// names of its environment and headers): it stands in logs, messages, a
// child's environment or a request line, so no control character may hide
// in it (a NUL would cut it, a line break start another line).
void check_name_text(const std::string& text, const std::string& what) {
    check_os_text(text, what);
    // Bytes are read unsigned, so bytes of 0x80 and above pass and only ASCII controls below 0x20
    // and DEL are refused (a tab included); line breaks are tested first to give the more specific
    // message.
    for (unsigned char c : text) {
        if (c == '\n' || c == '\r') invalid_params(what + " must not hold a line break");
        if (c < 0x20 || c == 0x7f)
            invalid_params(what + fmt::format(" must not hold a control character (U+{:04X})", static_cast<unsigned>(c)));
    }
}

// A value that becomes a line of a request (a header's, an address): a line
// break would end it and start another.
void check_line_text(const std::string& text, const std::string& what) {
    check_os_text(text, what);
    if (text.find_first_of("\r\n") != std::string::npos) invalid_params(what + " must not hold a line break");
}

// A prefix longer than `s` yields a shorter substring, so the test is false instead of reading out
// of range.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Null when `v` is not an object, lacks the key or holds a non-text there; the pointer refers into
// `v` and lives only as long as it.
const std::string* text_member(const Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The local path a resource's URI names: a file URI on this host, or an
// absolute path given as it is; nullopt for anything else.
std::optional<std::string> local_path_of(const std::string& uri) {
    // A leading slash takes the text as a path verbatim, without percent-decoding: "/a%20b" stays
    // "/a%20b".
    if (starts_with(uri, "/")) return uri;
    UrlParts url;
    try {
        url = split_url(uri);
    } catch (const UrlParseError&) {
        // A URI that split_url cannot parse is treated as not local, not as an error.
        return std::nullopt;
    }
    if (url.scheme != "file") return std::nullopt;
    std::string host = lower_ascii(url.netloc.value_or(""));
    if (!host.empty() && host != "localhost") return std::nullopt;
    std::string path = percent_decode(std::string_view(url.rest).substr(0, url.rest.find_first_of("?#")));
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::string last_component(const std::string& path_or_uri) {
    std::string s = path_or_uri.substr(0, path_or_uri.find_first_of("?#"));
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    size_t slash = s.rfind('/');
    std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
    return name.empty() ? path_or_uri : name;
}

// Decoded image bytes of a block's base64 data, checked as the media Part
// checks an attached file.
ImageData image_of(const std::string& data, const std::string& where) {
    std::string bytes;
    try {
        bytes = base64_decode(data);
    } catch (const std::exception&) {
        invalid_params(where + ": the image data is not Base64");
    }
    if (bytes.empty()) invalid_params(where + ": the image is empty");
    // The limit applies to the decoded bytes, not to the Base64 text, which is about a third
    // longer.
    if (static_cast<int64_t>(bytes.size()) > MAX_MEDIA_BYTES)
        invalid_params(where + fmt::format(": the image is larger than {} MB", MAX_MEDIA_BYTES / (1024 * 1024)));
    auto format = identify_image_format(bytes);
    if (!format) invalid_params(where + ": the data is no image of a known format (PNG, JPEG, GIF, BMP, TIFF, WebP, ICO)");
    ImageData image;
    // The stored Base64 is made from the decoded bytes, not copied from the client's text.
    image.base64_data = encode_to_base64(bytes);
    image.format = *format;
    return image;
}

// What the values of a list of pairs become.
enum class PairKind { Environment, Headers };

// Pairs [{name, value}, ...] as a map: an environment's names must be ones a
// child's environment can hold, and its values may span lines; a header's
// name is an HTTP token and its value one line.
Value pairs_to_map(const Value& list, const std::string& where, PairKind kind) {
    Value out = Value::object();
    // A missing or null list gives an empty object, which callers then leave out of the entry.
    if (list.is_null()) return out;
    if (!list.is_array()) throw RpcFailure{rpc::INVALID_PARAMS, "Invalid params: " + where + " must be a list"};
    for (size_t i = 0; i < list.size(); ++i) {
        const Value& item = list[i];
        const std::string* name = text_member(item, "name");
        const std::string* value = text_member(item, "value");
        if (!name || !value)
            throw RpcFailure{rpc::INVALID_PARAMS,
                             "Invalid params: each item of " + where + " needs a text \"name\" and \"value\""};
        const std::string label = where + " item " + std::to_string(i + 1);
        check_name_text(*name, label + ": \"name\"");
        if (kind == PairKind::Environment && !is_environment_name(*name))
            invalid_params(label + ": \"name\" " + json_dumps(Value(*name)) +
                           " is no environment variable name (it must not be empty nor hold \"=\")");
        if (kind == PairKind::Headers) {
            // Besides letters and digits, a header name may hold only these marks, so a space or
            // colon in a name is refused.
            static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
            const bool token = !name->empty() && std::all_of(name->begin(), name->end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || kTokenMarks.find(c) != std::string_view::npos;
            });
            if (!token)
                invalid_params(label + ": \"name\" " + json_dumps(Value(*name)) +
                               " is no header name (letters, digits and !#$%&'*+-.^_`|~ only)");
            check_line_text(*value, label + ": \"value\"");
        } else {
            // Environment values may span lines; only a NUL is refused, since the system would cut
            // the value there.
            check_os_text(*value, label + ": \"value\"");
        }
        // A repeated name keeps its last value: [{a,1},{a,2}] gives {a:2}.
        out[*name] = *value;
    }
    return out;
}

// An empty namespace (the main agent) gives "", which acp_id uses to leave the main agent's call
// ids without a prefix.
std::string nskey_of(const Namespace& ns) {
    std::string key;
    for (const auto& part : ns) key += (key.empty() ? "" : "/") + part;
    return key;
}

// Wakes a turn when its run has events, an answer arrived or it was cancelled.
struct TurnControl {
    // Read without the mutex by call() and stop_asked; cancel sets it before notifying, so a woken
    // waiter sees it.
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable cv;
    // Remembers a notify that came before wait, so it is not lost; wait clears it, so several
    // notifies between two waits count as one.
    bool ready = false;

    void notify() {
        {
            std::lock_guard<std::mutex> lock(mu);
            ready = true;
        }
        cv.notify_all();
    }
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu);
        // Returns at the limit when nothing notified; every caller re-checks its own conditions
        // either way.
        cv.wait_for(lock, limit, [this] { return ready; });
        ready = false;
    }
    void cancel() {
        cancelled = true;
        notify();
    }
};

struct Session {
    std::string id;
    std::string cwd;
    // Declared before the agent, so the agent (whose tools use the sessions)
    // goes first.
    std::shared_ptr<MCPSessionManager> mcp;
    // Empty only until new_session fills it from make_agent; a Turn dereferences it without
    // checking.
    std::optional<CliAgent> agent;

    // Guards `turn` only: claim_session, cancel, shutdown and the release after an answer take it.
    std::mutex mu;
    std::shared_ptr<TurnControl> turn;  // while a prompt runs
    // Touched only by the running turn (one at a time).
    std::set<std::string> always_allow;
    std::set<std::string> always_reject;
};

// An answer we wait for from the client.
struct PendingCall {
    // `done` and `response` are written by the reader thread in on_response and read by the
    // waiting turn in call(), both under `mu`; `control` is the turn to wake.
    std::mutex mu;
    bool done = false;
    rpc::Message response;
    std::shared_ptr<TurnControl> control;
};

}  // namespace

// ---- protocol pieces ------------------------------------------------------------------

std::string acp_tool_kind(std::string_view name) {
    // Any tool not named here, such as an MCP or subagent tool, is of kind "other".
    if (name == "read_file" || name == "ls") return "read";
    if (name == "write_file" || name == "edit_file") return "edit";
    if (name == "execute") return "execute";
    if (name == "fetch_url") return "fetch";
    if (name == "grep" || name == "glob" || name == "web_search") return "search";
    return "other";
}

std::string acp_tool_title(std::string_view name, const Value& args) {
    // Reuses the terminal's display text of the call and strips the glyph prefix the terminal puts
    // in front; a title without that prefix is kept as it is.
    std::string title = format_tool_display(name, args);
    const std::string prefix = get_glyphs().tool_prefix + " ";
    if (starts_with(title, prefix)) title.erase(0, prefix.size());
    return title;
}

std::optional<Value> acp_prompt_content(const Value& blocks, bool images, std::string* error) {
    try {
        if (!blocks.is_array()) invalid_params("\"prompt\" must be a list of content blocks");
        std::string text;
        // Consecutive text blocks join with a line feed, but a text after a link or resource
        // follows its "@" mention directly: [text "a", text "b"] gives "a\nb", while [link to
        // "/p", text "x"] gives "@/px".
        bool after_text = false;
        std::vector<std::string> sections;
        std::vector<ImageData> attached;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Value& b = blocks[i];
            const std::string where = "prompt block " + std::to_string(i + 1);
            const std::string* type = text_member(b, "type");
            if (!type) invalid_params(where + " needs a text \"type\"");
            if (*type == "text") {
                const std::string* t = text_member(b, "text");
                if (!t) invalid_params(where + " needs a text \"text\"");
                if (after_text) text += "\n";
                text += *t;
                after_text = true;
                continue;
            }
            after_text = false;
            if (*type == "image") {
                // Images are refused when the model takes none, matching the image capability that
                // initialize announced.
                if (!images) invalid_params(where + ": the model takes no images");
                const std::string* data = text_member(b, "data");
                if (!data) invalid_params(where + " needs its Base64 \"data\"");
                attached.push_back(image_of(*data, where));
            } else if (*type == "resource_link") {
                const std::string* uri = text_member(b, "uri");
                if (!uri) invalid_params(where + " needs a text \"uri\"");
                const std::string* name = text_member(b, "name");
                std::string shown = name && !name->empty() ? *name : last_component(*uri);
                // A local file is mentioned with "@" and read by format_referenced_file; a remote
                // URI is only named and never fetched.
                if (auto path = local_path_of(*uri)) {
                    text += "@" + *path;
                    sections.push_back(format_referenced_file(*path));
                } else {
                    text += "@" + *uri;
                    sections.push_back("\n### " + shown + "\nURI: `" + *uri + "` (not a local file; not read)");
                }
            } else if (*type == "resource") {
                const Value* res = b.contains("resource") && b["resource"].is_object() ? &b["resource"] : nullptr;
                const std::string* uri = res ? text_member(*res, "uri") : nullptr;
                if (!uri) invalid_params(where + " needs a \"resource\" with a text \"uri\"");
                // An embedded resource is named by its local path when it has one, else by its
                // URI; its text comes from the client, not from disk.
                std::string located = local_path_of(*uri).value_or(*uri);
                text += "@" + located;
                if (const std::string* t = text_member(*res, "text")) {
                    sections.push_back(format_embedded_text(last_component(*uri), located, *t));
                } else if (const std::string* blob = text_member(*res, "blob")) {
                    const std::string* mime = text_member(*res, "mimeType");
                    // An image blob is attached only when the model takes images; any other blob,
                    // or an image for a text-only model, is noted as binary and left out.
                    if (images && mime && starts_with(*mime, "image/")) {
                        attached.push_back(image_of(*blob, where));
                    } else {
                        sections.push_back("\n### " + last_component(*uri) + "\nPath: `" + located +
                                           "`\n[Binary content, not embedded]");
                    }
                } else {
                    invalid_params(where + ": the resource needs a text \"text\" or \"blob\"");
                }
            } else {
                invalid_params(where + ": content of type '" + *type + "' is not supported");
            }
        }
        std::string all = with_referenced_files(text, sections);
        if (attached.empty()) {
            // The emptiness check holds only without images: an image with no text is a valid
            // prompt.
            if (all.find_first_not_of(" \t\r\n") == std::string::npos) invalid_params("the prompt is empty");
            return Value(all);
        }
        return create_multimodal_content(all, attached);
    } catch (const RpcFailure& f) {
        // The prefix is removed because the callers raise the text again through invalid_params,
        // which adds it back.
        if (error) *error = f.message.substr(std::string("Invalid params: ").size());
        return std::nullopt;
    }
}

std::optional<Value> acp_mcp_servers_config(const Value& servers, std::string* error) {
    try {
        // The result has the shape of an MCP config file, {"mcpServers": {name: entry}}; a null
        // list gives an empty map.
        Value config = Value{{"mcpServers", Value::object()}};
        if (servers.is_null()) return config;
        if (!servers.is_array()) invalid_params("\"mcpServers\" must be a list");
        for (size_t i = 0; i < servers.size(); ++i) {
            const Value& s = servers[i];
            const std::string where = "MCP server " + std::to_string(i + 1);
            const std::string* name = text_member(s, "name");
            if (!name || name->empty()) invalid_params(where + " needs a text \"name\"");
            check_name_text(*name, where + ": \"name\"");
            // Names must be unique within the list: a second server named "x" is refused instead
            // of replacing the first.
            if (config["mcpServers"].contains(*name))
                invalid_params(where + ": the name '" + *name + "' is already used by another server of the list");
            const std::string* type = text_member(s, "type");
            // A server without "type" is a stdio one.
            std::string transport = type ? *type : "stdio";
            Value entry;
            if (transport == "stdio") {
                const std::string* command = text_member(s, "command");
                if (!command || command->empty()) invalid_params(where + " ('" + *name + "') needs a text \"command\"");
                check_name_text(*command, where + " ('" + *name + "'): \"command\"");
                Value args = Value::array();
                // "args" may be absent or null; each argument must be a text and is checked only
                // for NUL, since it is handed on whole as one argument.
                if (s.contains("args") && !s["args"].is_null()) {
                    if (!s["args"].is_array()) invalid_params(where + " ('" + *name + "'): \"args\" must be a list");
                    for (const auto& a : s["args"]) {
                        if (!a.is_string()) invalid_params(where + " ('" + *name + "'): \"args\" must hold texts");
                        check_os_text(a.get_ref<const std::string&>(), where + " ('" + *name + "'): each of \"args\"");
                        args.push_back(a);
                    }
                }
                entry = Value{{"command", *command}, {"args", args}};
                Value env =
                    pairs_to_map(s.contains("env") ? s["env"] : Value(), where + " ('" + *name + "') env", PairKind::Environment);
                // Empty env and headers are left out of the entry.
                if (!env.empty()) entry["env"] = env;
            } else if (transport == "http" || transport == "sse") {
                const std::string* url = text_member(s, "url");
                if (!url || url->empty()) invalid_params(where + " ('" + *name + "') needs a text \"url\"");
                check_name_text(*url, where + " ('" + *name + "'): \"url\"");
                // http and sse entries keep their transport as "type"; stdio entries carry none.
                entry = Value{{"type", transport}, {"url", *url}};
                Value headers =
                    pairs_to_map(s.contains("headers") ? s["headers"] : Value(), where + " ('" + *name + "') headers", PairKind::Headers);
                if (!headers.empty()) entry["headers"] = headers;
            } else {
                invalid_params(where + " ('" + *name + "'): transport '" + transport +
                               "' is not supported (stdio, http, sse)");
            }
            config["mcpServers"][*name] = std::move(entry);
        }
        return config;
    } catch (const RpcFailure& f) {
        if (error) *error = f.message.substr(std::string("Invalid params: ").size());
        return std::nullopt;
    }
}

// ---- the server -------------------------------------------------------------------------

struct AcpServer::Impl {
    explicit Impl(AcpServerOptions o) : options(std::move(o)) {}

    AcpServerOptions options;
    // Made in serve, so send, fail, update and call() may run only after serve has started.
    std::unique_ptr<rpc::LineWriter> writer;
    // Set by shutdown; call() and each turn's stop_asked check it to stop waiting.
    std::atomic<bool> stopping{false};

    std::mutex sessions_mu;
    std::map<std::string, std::shared_ptr<Session>> sessions;

    std::mutex calls_mu;
    // The key is the id's JSON text, so a request sent with id 5 is matched by an answer with id 5
    // but not by one with id "5".
    std::map<std::string, std::shared_ptr<PendingCall>> calls;  // by the JSON text of the id
    // Incremented only under calls_mu; the first request gets id 1.
    int64_t next_call_id = 0;

    struct Worker {
        std::thread thread;
        // Shared with the thread's lambda and set as its last step, so reap joins only threads
        // that have finished.
        std::shared_ptr<std::atomic<bool>> done;
    };
    // A list, so erasing a finished worker leaves the others' iterators valid; only the reader's
    // thread (dispatch, reap, shutdown) touches it.
    std::list<Worker> workers;

    // ---- output ----
    void send(const std::string& line) { writer->write_line(line); }
    void fail(const Value& id, int code, const std::string& message) { send(rpc::encode_error(id, code, message)); }
    void update(const std::string& session_id, Value update) {
        send(rpc::encode_notification("session/update", Value{{"sessionId", session_id}, {"update", std::move(update)}}));
    }

    // Sends a request to the client and waits for its answer; nullopt when
    // the turn was cancelled, the server stops or the client is gone.
    std::optional<rpc::Message> call(const std::string& method, const Value& params,
                                     const std::shared_ptr<TurnControl>& control) {
        auto pending = std::make_shared<PendingCall>();
        pending->control = control;
        std::string key;
        Value id;
        {
            std::lock_guard<std::mutex> lock(calls_mu);
            // Ids count up from 1 for the whole server; the key is their JSON text, as on_response
            // looks them up.
            id = ++next_call_id;
            key = json_dumps(id);
            // Registered before the request is written, so an answer that comes back at once finds
            // it.
            calls[key] = pending;
        }
        auto forget = [&] {
            std::lock_guard<std::mutex> lock(calls_mu);
            calls.erase(key);
        };
        // A failed write means the client cannot be reached; the entry is removed so that no stale
        // call remains.
        if (!writer->write_line(rpc::encode_request(id, method, params))) {
            forget();
            return std::nullopt;
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(pending->mu);
                // `done` is checked before cancellation, so an answer that arrived together with a
                // cancel is still returned.
                if (pending->done) {
                    forget();
                    return pending->response;
                }
            }
            if (control->cancelled || stopping || writer->closed()) {
                forget();
                return std::nullopt;
            }
            // Woken early by on_response, by a cancel, or by the run's own events, which share
            // this TurnControl; any wakeup only re-checks.
            control->wait(kSlice);
        }
    }

    void on_response(rpc::Message m) {
        std::shared_ptr<PendingCall> pending;
        {
            std::lock_guard<std::mutex> lock(calls_mu);
            // An answer to a call that already gave up (its entry erased by forget) finds nothing
            // and is dropped.
            auto it = calls.find(json_dumps(m.id));
            if (it == calls.end()) {
                log().debug("Answer to no pending request (id " + json_dumps(m.id) + "), ignored");
                return;
            }
            pending = it->second;
        }
        {
            std::lock_guard<std::mutex> lock(pending->mu);
            pending->done = true;
            pending->response = std::move(m);
        }
        // Notified after `mu` is released, so the woken turn can take it at once.
        pending->control->notify();
    }

    std::shared_ptr<Session> find_session(const std::string& id) {
        std::lock_guard<std::mutex> lock(sessions_mu);
        auto it = sessions.find(id);
        // A shared pointer, so the session stays alive for a caller even if shutdown swaps the map
        // away.
        return it == sessions.end() ? nullptr : it->second;
    }

    // ---- workers ----
    void spawn(std::function<void()> work) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The work runs on its own thread and the Worker stays until reap or shutdown joins it;
        // the thread's constructor may throw, which dispatch catches.
        workers.push_back(Worker{std::thread([work = std::move(work), done] {
                                     try {
                                         work();
                                     } catch (...) {
                                         // Answers are sent by the work itself; nothing may leave a thread.
                                     }
                                     *done = true;
                                 }),
                                 done});
    }
    // Joins only threads that have set `done`, so it never blocks; the read loop calls it while
    // idle.
    void reap() {
        for (auto it = workers.begin(); it != workers.end();) {
            if (*it->done) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Runs `work` answering request `id`, with the failures as errors;
    // `settle` runs before the answer is sent.
    void answer(const Value& id, const std::function<Value()>& work, const std::function<void()>& settle = {}) {
        std::string line;
        try {
            // The result of `work`, or the failure it raised, becomes the one line sent for `id`.
            line = rpc::encode_result(id, work());
        } catch (const RpcFailure& f) {
            // An RpcFailure keeps its own code and message, so invalid parameters reach the client
            // as INVALID_PARAMS.
            line = rpc::encode_error(id, f.code, f.message);
        } catch (const InterruptedError&) {
            line = rpc::encode_error(id, rpc::INTERNAL_ERROR, "Internal error: interrupted");
        } catch (const std::exception& e) {
            log().error(std::string("Request failed: ") + e.what());
            line = rpc::encode_error(id, rpc::INTERNAL_ERROR, std::string("Internal error: ") + e.what());
        }
        // `settle` runs before the answer is sent: for a prompt it clears the session's turn, so a
        // prompt the client sends right after the answer finds the session free.
        if (settle) settle();
        send(line);
    }

    // ---- methods ----
    Value initialize(const Value& params) {
        // protocolVersion is only checked for type; the answer always names this server's
        // ACP_PROTOCOL_VERSION.
        if (params.is_object() && params.contains("protocolVersion") && !params["protocolVersion"].is_number_integer())
            invalid_params("\"protocolVersion\" must be an integer");
        // No session loading is offered, so each session starts with session/new; the image
        // capability is the options' image_input, which acp_prompt_content enforces.
        return Value{{"protocolVersion", ACP_PROTOCOL_VERSION},
                     {"agentCapabilities",
                      {{"loadSession", false},
                       {"promptCapabilities",
                        {{"image", options.image_input}, {"audio", false}, {"embeddedContext", true}}}}},
                     {"authMethods", Value::array()}};
    }

    Value new_session(const Value& params) {
        if (!params.is_object()) invalid_params("session/new takes an object");
        const std::string* cwd = text_member(params, "cwd");
        if (!cwd) invalid_params("\"cwd\" must be a text");
        check_os_text(*cwd, "\"cwd\"");
        // The cwd must be absolute and a directory; the error_code form of is_directory gives
        // false instead of throwing for a missing or unreadable path.
        if (cwd->empty() || (*cwd)[0] != '/') invalid_params("\"cwd\" must be an absolute path, got '" + *cwd + "'");
        std::error_code ec;
        if (!fs::is_directory(*cwd, ec)) invalid_params("\"cwd\" is not a directory: " + *cwd);
        std::string why;
        auto mcp_config = acp_mcp_servers_config(params.contains("mcpServers") ? params["mcpServers"] : Value(), &why);
        if (!mcp_config) invalid_params(why);

        auto session = std::make_shared<Session>();
        session->id = generate_thread_id();
        // Normalised so that "/a/./b/" and "/a/b" give the same cwd, which the spare agent's cwd
        // comparison relies on; lexically_normal keeps a trailing slash, which is removed next,
        // except for "/".
        session->cwd = fs::path(*cwd).lexically_normal().string();
        if (session->cwd.size() > 1 && session->cwd.back() == '/') session->cwd.pop_back();
        AcpSessionSetup setup;
        setup.session_id = session->id;
        setup.cwd = session->cwd;
        // MCP servers load only when the client listed some; their names go to replaced_servers so
        // that configured servers of the same name lose their tools.
        if (!(*mcp_config)["mcpServers"].empty()) {
            McpLoadResult loaded;
            try {
                loaded = options.load_mcp(*mcp_config);
            } catch (const McpError& e) {
                // Errors of kind ValueError or TypeError count as a bad entry from the client
                // (INVALID_PARAMS); any other load failure is an internal error.
                bool bad_entry = std::string(e.kind()) == "ValueError" || std::string(e.kind()) == "TypeError";
                throw RpcFailure{bad_entry ? rpc::INVALID_PARAMS : rpc::INTERNAL_ERROR,
                                 std::string(bad_entry ? "Invalid params: " : "Failed to load MCP tools: ") + e.what()};
            }
            session->mcp = loaded.manager;
            setup.mcp_tools = loaded.tools;
            for (const auto& [name, entry] : (*mcp_config)["mcpServers"].items()) setup.replaced_servers.push_back(name);
        }
        try {
            // make_agent may hand back the spare agent built at start-up; any exception it throws
            // becomes an internal error.
            session->agent = options.make_agent(setup);
        } catch (const std::exception& e) {
            throw RpcFailure{rpc::INTERNAL_ERROR, std::string("failed to create agent: ") + e.what()};
        }
        {
            // The session is published only once its agent exists, so a prompt never finds it half
            // built.
            std::lock_guard<std::mutex> lock(sessions_mu);
            sessions[session->id] = session;
        }
        log().info("Session " + session->id + " opened in " + session->cwd);
        return Value{{"sessionId", session->id}};
    }

    // Checked on the reader's thread, so a cancel that follows finds the turn.
    std::pair<std::shared_ptr<Session>, std::shared_ptr<TurnControl>> claim_session(const Value& params) {
        if (!params.is_object()) invalid_params("session/prompt takes an object");
        const std::string* id = text_member(params, "sessionId");
        if (!id) invalid_params("\"sessionId\" must be a text");
        auto session = find_session(*id);
        if (!session) invalid_params("unknown session '" + *id + "'");
        if (!params.contains("prompt")) invalid_params("\"prompt\" is missing");
        std::lock_guard<std::mutex> lock(session->mu);
        // One prompt at a time per session: a second prompt while `turn` is set is refused, not
        // queued.
        if (session->turn)
            invalid_params("session '" + *id + "' is already running a prompt; wait for its answer or cancel it");
        // Installed under `mu` before any worker starts, so a session/cancel read right after the
        // prompt already finds the turn.
        session->turn = std::make_shared<TurnControl>();
        return {session, session->turn};
    }

    Value prompt(Session& session, const std::shared_ptr<TurnControl>& control, const Value& params);

    void cancel(const Value& params) {
        const std::string* id = text_member(params, "sessionId");
        auto session = id ? find_session(*id) : nullptr;
        // Cancels for unknown or idle sessions change nothing; a notification gets no answer in
        // any case.
        if (!session) {
            log().debug("session/cancel for no known session, ignored");
            return;
        }
        std::lock_guard<std::mutex> lock(session->mu);
        if (session->turn) session->turn->cancel();
    }

    // ---- dispatch ----
    void dispatch(rpc::Message m) {
        switch (m.kind) {
            case rpc::Message::Kind::Invalid:
                // A line parse_message could not read is answered with the code and message it
                // gave.
                fail(m.id, m.error_code, m.error_message);
                return;
            case rpc::Message::Kind::Response:
                // Responses are the client's answers to call()'s requests, such as permission
                // requests.
                on_response(std::move(m));
                return;
            case rpc::Message::Kind::Notification:
                if (m.method == "session/cancel") cancel(m.params);
                else log().debug("Notification " + m.method + " ignored");
                return;
            case rpc::Message::Kind::Request:
                break;
        }
        const Value id = m.id;
        // initialize is answered on the reader's thread; session/new and session/prompt go to
        // workers, so the reader keeps reading cancels and permission answers meanwhile.
        if (m.method == "initialize") {
            answer(id, [&] { return initialize(m.params); });
        } else if (m.method == "session/new") {
            try {
                spawn([this, id, params = m.params] { answer(id, [&] { return new_session(params); }); });
            } catch (const std::exception& e) {
                fail(id, rpc::INTERNAL_ERROR, std::string("Internal error: ") + e.what());
            }
        } else if (m.method == "session/prompt") {
            std::shared_ptr<Session> session;
            std::shared_ptr<TurnControl> control;
            try {
                // Claimed on the reader's thread, so two prompts for the same session cannot both
                // pass the check.
                std::tie(session, control) = claim_session(m.params);
            } catch (const RpcFailure& f) {
                fail(id, f.code, f.message);
                return;
            }
            auto release = [session] {
                std::lock_guard<std::mutex> lock(session->mu);
                session->turn.reset();
            };
            try {
                // The session takes the next prompt once this one is answered.
                spawn([this, id, params = m.params, session, control, release] {
                    answer(id, [&] { return prompt(*session, control, params); }, release);
                });
            } catch (const std::exception& e) {
                // When the thread cannot be started no answer() runs its settle, so the claim is
                // released here.
                release();
                fail(id, rpc::INTERNAL_ERROR, std::string("Internal error: ") + e.what());
            }
        } else {
            // Unknown methods get METHOD_NOT_FOUND; unknown notifications are only logged above.
            fail(id, rpc::METHOD_NOT_FOUND, "Method not found: " + m.method);
        }
    }

    bool serve(int in_fd, int out_fd) {
        writer = std::make_unique<rpc::LineWriter>(out_fd);
        bool by_interrupt = false;
        try {
            by_interrupt = read_loop(in_fd);
        } catch (...) {
            // shutdown runs on every way out, then the exception goes on to the caller.
            shutdown();
            throw;
        }
        shutdown();
        return by_interrupt || interrupt_pending();
    }

    // Reads and dispatches messages until the client leaves; true when an
    // interrupt ended it.
    bool read_loop(int in_fd) {
        rpc::LineReader reader(in_fd, ACP_MAX_LINE_BYTES);
        std::string line;
        for (;;) {
            // The interrupt flag is checked once per slice, since next waits at most kSlice.
            if (interrupted()) return true;
            if (writer->closed()) return false;
            auto status = reader.next(line, kSlice);
            if (status == rpc::LineReader::Status::End) return false;
            if (status == rpc::LineReader::Status::TooLong) {
                // The id of an over-long line was never read, so the error is sent with a null id;
                // the loop goes on with the next line.
                fail(nullptr, rpc::INVALID_REQUEST,
                     fmt::format("Invalid Request: the message is longer than {} bytes; it was skipped", ACP_MAX_LINE_BYTES));
                continue;
            }
            if (status == rpc::LineReader::Status::Idle) {
                // Idle means no full line arrived within the slice; the time is used to join
                // finished workers.
                reap();
                continue;
            }
            if (line.find_first_not_of(" \t") == std::string::npos) continue;  // blank lines carry nothing
            dispatch(rpc::parse_message(line));
        }
    }

    // Cancels every turn and waits for them; the sessions (and their MCP
    // servers) go with the server.
    void shutdown() {
        // Makes every call() and every turn's pass give up within one slice, so the joins below
        // can end.
        stopping = true;
        {
            std::lock_guard<std::mutex> lock(sessions_mu);
            for (auto& [id, s] : sessions) {
                // Locks are taken sessions_mu first, then the session's `mu`; elsewhere a
                // session's `mu` is taken alone.
                std::lock_guard<std::mutex> slock(s->mu);
                if (s->turn) s->turn->cancel();
            }
        }
        // Every worker is joined, so each finishes its answer (a cancelled prompt answers
        // "cancelled") before the sessions go.
        for (auto& w : workers) w.thread.join();
        workers.clear();
        std::map<std::string, std::shared_ptr<Session>> closing;
        {
            std::lock_guard<std::mutex> lock(sessions_mu);
            // Swapped out so the agents and MCP managers are torn down without sessions_mu held.
            closing.swap(sessions);
        }
        InterruptShield shield;  // the servers' clean-up runs to its end
        for (auto& [id, s] : closing) {
            // The agent goes before its MCP manager's clean-up, since the agent's tools use the
            // MCP sessions.
            s->agent.reset();
            if (s->mcp) s->mcp->cleanup();
        }
    }
};

// ---- one turn -----------------------------------------------------------------------------

namespace {

// One prompt of one session: it lives on that prompt's worker thread for the length of the prompt
// and is not shared.
class Turn {
public:
    Turn(AcpServer::Impl& server, Session& session, std::shared_ptr<TurnControl> control)
        : server_(server),
          session_(session),
          control_(std::move(control)),
          agent_(*session.agent),
          tracker_(server.options.assistant_id, session.agent->backend) {}

    // The stop reason. Throws for a failure of the run.
    std::string run(const Value& content) {
        // The prompt content becomes one user message; the run config comes from the session id
        // and assistant id, so every turn of a session is built the same way.
        Value record = Value{{"role", "user"}, {"content", content}};
        StreamInput input = StreamInput::from_value(Value{{"messages", Value::array({record})}});
        config_ = RunConfig::from_value(build_stream_config(session_.id, server_.options.assistant_id));
        try {
            End end = pass(std::move(input));
            int rounds = 0;
            // Each pause is answered and resumed; after MAX_HITL_ITERATIONS rounds the turn stops
            // with "max_turn_requests".
            while (end == End::Paused) {
                if (++rounds > MAX_HITL_ITERATIONS) {
                    close_open_calls("The turn asked for approval too many times; it was stopped.");
                    return "max_turn_requests";
                }
                auto resume = decide();
                // No decision means the turn was cancelled while a permission request was open.
                if (!resume) {
                    end = End::Cancelled;
                    break;
                }
                end = pass(StreamInput::of_resume(std::move(*resume)));
            }
            if (end == End::Cancelled) {
                close_open_calls(kCancelledCallText);
                return "cancelled";
            }
            if (end == End::RecursionLimit) {
                close_open_calls("The turn reached its step limit; the call did not finish.");
                return "max_turn_requests";
            }
            return "end_turn";
        } catch (...) {
            // Open calls are closed before the exception goes on, so the client's list shows none
            // still running; answer() turns the exception into an error reply.
            close_open_calls("The turn failed before the call finished.");
            throw;
        }
    }

private:
    enum class End { Done, Paused, Cancelled, RecursionLimit };

    struct OpenCall {
        std::string name;
        Value args;
    };
    struct Pending {
        // The interrupt's id, the key the resume map answers it under.
        std::string id;
        std::string nskey;
        std::optional<ApprovalRequest> request;  // nullopt: malformed
    };

    bool stop_asked() const { return control_->cancelled || server_.stopping || server_.writer->closed(); }

    End pass(StreamInput input) {
        // Only interrupts raised in this pass are answered by the decide that follows it.
        pending_.clear();
        RunStream run = agent_.graph.stream(std::move(input), config_, nullptr);
        auto control = control_;
        // The run notifies the same TurnControl that cancels and answers use, so one wait covers
        // all three.
        run.on_ready([control] { control->notify(); });
        for (;;) {
            if (stop_asked()) {
                // Stops the model's reply and the tools with their process
                // groups, then waits for the run to write its checkpoint.
                run.cancel();
                try {
                    // The run is drained after cancel; errors it throws now are logged, not
                    // raised.
                    while (run.next()) {
                    }
                } catch (const std::exception& e) {
                    log().debug(std::string("Run ended with an error after cancellation: ") + e.what());
                }
                return End::Cancelled;
            }
            StreamEvent event;
            RunStream::Poll p;
            try {
                p = run.poll(event);
            } catch (const GraphRecursionError&) {
                return End::RecursionLimit;
            }
            if (p == RunStream::Poll::End) break;
            if (p == RunStream::Poll::Event) {
                handle(event);
                continue;
            }
            control_->wait(kSlice);
        }
        // A run that ended with collected interrupts is paused for approvals; without them it is
        // done.
        return pending_.empty() ? End::Done : End::Paused;
    }

    void handle(const StreamEvent& e) {
        if (e.mode == "messages") {
            if (!e.message) return;
            // Messages of the summarization step are not shown to the client.
            if (e.metadata.is_object() && e.metadata.contains("vu_source") && e.metadata["vu_source"] == "summarization")
                return;
            const Message& m = *e.message;
            // Only the main agent's AI text reaches the client, as text chunks; subagents' texts
            // are not shown, though their tool messages are handled.
            if (m.type == MessageType::Ai && e.main_agent()) {
                Value blocks = m.content_blocks();
                if (!blocks.is_array()) return;
                for (const auto& b : blocks) {
                    const std::string* type = text_member(b, "type");
                    const std::string* text = text_member(b, "text");
                    if (type && *type == "text" && text && !text->empty())
                        send_update(Value{{"sessionUpdate", "agent_message_chunk"},
                                          {"content", {{"type", "text"}, {"text", *text}}}});
                }
            } else if (m.type == MessageType::Tool) {
                on_tool_message(nskey_of(e.ns), m);
            }
        } else if (e.mode == "updates" && e.data.is_object()) {
            // Interrupts are taken only from the main agent's updates, while model updates of
            // every namespace are recorded.
            if (e.main_agent() && e.data.contains("__interrupt__")) collect(e.data["__interrupt__"]);
            if (e.data.contains("model")) on_model_update(e.ns, e.data["model"]);
        }
    }

    // E.g. namespace "a/b" and call "c1" give "a/b/c1"; the main agent's calls keep their own ids.
    static std::string acp_id(const std::string& nskey, const std::string& call_id) {
        return nskey.empty() ? call_id : nskey + "/" + call_id;
    }

    void send_update(Value update) { server_.update(session_.id, std::move(update)); }

    void announce(const std::string& id, const std::string& name, const Value& args) {
        // The call is recorded as open, so on_tool_message and close_open_calls find it; its
        // arguments go out through mask_sensitive_args.
        open_[id] = OpenCall{name, args};
        send_update(Value{{"sessionUpdate", "tool_call"},
                          {"toolCallId", id},
                          {"title", acp_tool_title(name, args)},
                          {"kind", acp_tool_kind(name)},
                          {"status", "pending"},
                          {"rawInput", mask_sensitive_args(args)}});
    }

    void set_status(const std::string& id, const char* status) {
        send_update(Value{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}});
    }

    // The finished model step of some agent: its calls, as the model gave
    // them. The main agent's are shown at once; a subagent's only when one
    // of them asks for approval.
    void on_model_update(const Namespace& ns, const Value& delta) {
        if (!delta.is_object() || !delta.contains("messages") || !delta["messages"].is_array()) return;
        const std::string key = nskey_of(ns);
        for (const auto& stored : delta["messages"]) {
            Message m;
            try {
                m = Message::from_json(stored);
            } catch (const std::exception& e) {
                log().debug(std::string("Unreadable model message skipped: ") + e.what());
                continue;
            }
            if (m.type != MessageType::Ai || !m.has_tool_calls()) continue;
            std::vector<ToolCall> calls = m.tool_calls;
            // Invalid calls are kept with empty arguments, so they are announced and a tool
            // message answering them finds its open call.
            for (const auto& bad : m.invalid_tool_calls) calls.push_back(ToolCall{bad.id, bad.name, Value::object()});
            // Calls of every namespace are kept, so decide can map a subagent's approval request
            // to the call it belongs to.
            last_calls_[key] = calls;
            // A subagent's calls are not announced here; decide announces one only when it asks
            // for approval.
            if (!ns.empty()) continue;
            const ApprovalTable& gates = agent_.graph.options().interrupt_on;
            bool gated = false;
            for (const auto& c : calls) {
                announce(c.id, c.name, c.args);
                tracker_.start_operation(c.name, c.args, c.id);
                // The message is gated when any of its calls names a tool in interrupt_on.
                gated = gated || gates.count(c.name);
            }
            // The texts before the calls are in before any of them runs.
            tracker_.wait_for_reads();
            // A message with a gated call waits as a whole for the decisions.
            waiting_.clear();
            for (const auto& c : calls) {
                if (gated) waiting_.push_back(c.id);
                else set_status(c.id, "in_progress");
            }
        }
    }

    void on_tool_message(const std::string& key, const Message& m) {
        const std::string id = acp_id(key, m.tool_call_id);
        auto it = open_.find(id);
        if (it == open_.end()) return;  // a subagent's call that was never shown
        // Copied before erase, since the iterator's value is gone afterwards.
        const OpenCall call = it->second;
        open_.erase(it);
        const std::string text = format_tool_message_content(m.content);
        // A call fails when its status is not "success" or its text starts with "error" in any
        // case, e.g. "Error: no such file".
        const bool failed = m.status != "success" || starts_with(lower_ascii(text.substr(0, 5)), "error");
        Value content = Value::array();
        if (!text.empty()) content.push_back(Value{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}});
        // Diffs come only for the main agent's calls, the only ones tracker_ started.
        if (key.empty()) {
            auto record = tracker_.complete_with_message(m);
            if (record && record->status == FileOpStatus::Success && record->diff && record->after_content) {
                if (auto diff = diff_content(*record)) content.push_back(std::move(*diff));
            }
        }
        send_update(Value{{"sessionUpdate", "tool_call_update"},
                          {"toolCallId", id},
                          {"status", failed ? "failed" : "completed"},
                          {"content", std::move(content)}});
        if (call.name == "write_todos" && !failed && key.empty()) send_plan(call.args);
    }

    std::optional<Value> diff_content(const FileOperationRecord& r) const {
        std::string path = file_tool_path(*r.args);
        if (path.empty()) return std::nullopt;
        // A relative path is resolved against the session's cwd, so the diff names an absolute
        // path.
        if (path[0] != '/') path = (fs::path(session_.cwd) / path).lexically_normal().string();
        const std::string before = r.before_content.value_or("");
        // When before and after together exceed ACP_MAX_DIFF_BYTES the diff is left out; the call
        // still reports completed.
        if (before.size() + r.after_content->size() > ACP_MAX_DIFF_BYTES) return std::nullopt;
        return Value{{"type", "diff"},
                     {"path", path},
                     {"oldText", before.empty() ? Value(nullptr) : Value(before)},
                     {"newText", *r.after_content}};
    }

    void send_plan(const Value& args) {
        if (!args.is_object() || !args.contains("todos") || !args["todos"].is_array()) return;
        Value entries = Value::array();
        for (const auto& t : args["todos"]) {
            const std::string* content = text_member(t, "content");
            const std::string* status = text_member(t, "status");
            if (!content) continue;
            entries.push_back(Value{{"content", *content}, {"priority", "medium"}, {"status", status ? *status : "pending"}});
        }
        send_update(Value{{"sessionUpdate", "plan"}, {"entries", std::move(entries)}});
    }

    void collect(const Value& interrupts) {
        if (!interrupts.is_array()) return;
        for (const auto& item : interrupts) {
            Interrupt in = Interrupt::from_json(item);
            std::string why;
            // A malformed request is still recorded with no request, so decide rejects it instead
            // of leaving its interrupt unanswered.
            auto request = validate_approval_request(in.value, &why);
            if (!request)
                log().warning(fmt::format("Rejecting malformed tool approval request (interrupt {}): {}", in.id, why));
            pending_.push_back(Pending{in.id, nskey_of(in.ns), std::move(request)});
        }
    }

    // The resume map answering every approval request of the pass; nullopt
    // when the turn was cancelled while it asked.
    std::optional<Value> decide() {
        Value resume = Value::object();
        std::set<std::string> rejected;
        std::vector<std::string> approved_elsewhere;
        for (const auto& p : pending_) {
            if (!p.request) {
                // A malformed request gets one reject decision whatever its number of actions.
                resume[p.id] = Value{{"decisions", Value::array({Value{{"type", "reject"}, {"message", "Malformed interrupt"}}})}};
                continue;
            }
            const auto calls_it = last_calls_.find(p.nskey);
            // The cursor walks the paused message's calls in order, so with calls [ls, execute,
            // execute] and two execute actions, the first maps to the second call and the second
            // to the third.
            size_t cursor = 0;
            Value decisions = Value::array();
            for (size_t i = 0; i < p.request->action_requests.size(); ++i) {
                const ActionRequest& action = p.request->action_requests[i];
                // The action's call: the next one of that tool in the paused message.
                std::string id;
                if (calls_it != last_calls_.end()) {
                    const auto& calls = calls_it->second;
                    while (cursor < calls.size() && calls[cursor].name != action.name) ++cursor;
                    if (cursor < calls.size()) id = acp_id(p.nskey, calls[cursor++].id);
                }
                // With no matching call the id is made from the interrupt id and the action's
                // 1-based index.
                if (id.empty()) id = "approval-" + p.id + "-" + std::to_string(i + 1);
                // An action whose call was not announced (a subagent's, or one without a match) is
                // shown now, before permission is asked.
                if (!open_.count(id)) announce(id, action.name, action.args);
                auto verdict = verdict_for(id, action);
                // A cancel drops every decision made so far; run then ends the turn as cancelled.
                if (!verdict) return std::nullopt;
                decisions.push_back(Value{{"type", *verdict ? "approve" : "reject"}});
                if (!*verdict) rejected.insert(id);
                else if (!p.nskey.empty() || std::find(waiting_.begin(), waiting_.end(), id) == waiting_.end())
                    approved_elsewhere.push_back(id);
                // Approved file writes and edits are marked in the tracker by tool and arguments.
                if (*verdict && (action.name == "write_file" || action.name == "edit_file"))
                    tracker_.mark_hitl_approved(action.name, action.args);
            }
            resume[p.id] = Value{{"decisions", std::move(decisions)}};
        }
        // The calls that run now: the approved ones and their ungated siblings.
        for (const auto& id : waiting_)
            if (!rejected.count(id) && open_.count(id)) set_status(id, "in_progress");
        for (const auto& id : approved_elsewhere)
            if (open_.count(id)) set_status(id, "in_progress");
        waiting_.clear();
        return resume;
    }

    // true: approve, false: reject, nullopt: the turn was cancelled meanwhile.
    std::optional<bool> verdict_for(const std::string& id, const ActionRequest& action) {
        // Standing choices come first and ask nothing: a reject-always beats an allow-always for
        // the same tool.
        if (session_.always_reject.count(action.name)) return false;
        if (session_.always_allow.count(action.name)) return true;
        Value tool_call = Value{{"toolCallId", id},
                                {"title", acp_tool_title(action.name, action.args)},
                                {"kind", acp_tool_kind(action.name)},
                                {"status", "pending"},
                                {"rawInput", mask_sensitive_args(action.args)}};
        if (action.description && !action.description->empty())
            tool_call["content"] = Value::array(
                {Value{{"type", "content"}, {"content", {{"type", "text"}, {"text", mask_secrets_in_text(*action.description)}}}}});
        Value options = Value::array({
            Value{{"optionId", "allow_once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
            Value{{"optionId", "allow_always"}, {"name", "Always allow " + action.name}, {"kind", "allow_always"}},
            Value{{"optionId", "reject_once"}, {"name", "Reject once"}, {"kind", "reject_once"}},
            Value{{"optionId", "reject_always"}, {"name", "Always reject " + action.name}, {"kind", "reject_always"}},
        });
        auto answer = server_.call("session/request_permission",
                                   Value{{"sessionId", session_.id}, {"toolCall", tool_call}, {"options", options}},
                                   control_);
        if (!answer) return std::nullopt;
        // A client that answers with an error rejects the call instead of failing the turn.
        if (!answer->error.is_null()) {
            log().warning("The client answered a permission request with an error: " + json_dumps(answer->error));
            return false;
        }
        const Value* outcome = answer->result.is_object() ? find_path(answer->result, {"outcome"}) : nullptr;
        const std::string* kind = outcome ? text_member(*outcome, "outcome") : nullptr;
        const std::string* option = outcome ? text_member(*outcome, "optionId") : nullptr;
        if (!kind || *kind != "selected" || !option) return false;  // "cancelled" and anything unreadable reject
        if (*option == "allow_once") return true;
        if (*option == "allow_always") {
            session_.always_allow.insert(action.name);
            return true;
        }
        // The standing choice applies to the tool's name for the rest of the session, across its
        // turns.
        if (*option == "reject_always") session_.always_reject.insert(action.name);
        else if (*option != "reject_once") log().warning("Unknown permission option '" + *option + "' taken as a rejection");
        return false;
    }

    // Calls a turn leaves without an answer end as failed, so the editor
    // shows none of them running.
    void close_open_calls(const std::string& why) {
        // Every call still open is reported failed with the reason, then forgotten.
        for (const auto& [id, call] : open_)
            send_update(Value{{"sessionUpdate", "tool_call_update"},
                              {"toolCallId", id},
                              {"status", "failed"},
                              {"content", Value::array({Value{{"type", "content"},
                                                              {"content", {{"type", "text"}, {"text", why}}}}})}});
        open_.clear();
    }

    AcpServer::Impl& server_;
    Session& session_;
    std::shared_ptr<TurnControl> control_;
    const CliAgent& agent_;
    // Built with the agent's backend; it records the main agent's file operations to produce
    // diffs.
    FileOpTracker tracker_;
    RunConfig config_;
    // The interrupts of the current pass, in the order the run raised them.
    std::vector<Pending> pending_;
    std::map<std::string, std::vector<ToolCall>> last_calls_;  // by namespace
    std::map<std::string, OpenCall> open_;                     // shown and unanswered, by ACP id
    // Ids of the main agent's latest model step, held pending until decide answers.
    std::vector<std::string> waiting_;                         // main calls held for approval
};

}  // namespace

Value AcpServer::Impl::prompt(Session& session, const std::shared_ptr<TurnControl>& control, const Value& params) {
    std::string why;
    // The prompt is checked before a Turn exists; an invalid one fails with INVALID_PARAMS, and
    // answer's settle still releases the session.
    auto content = acp_prompt_content(params["prompt"], options.image_input, &why);
    if (!content) invalid_params(why);
    Turn turn(*this, session, control);
    return Value{{"stopReason", turn.run(*content)}};
}

AcpServer::AcpServer(AcpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

AcpServer::~AcpServer() = default;

bool AcpServer::serve(int in_fd, int out_fd) { return impl_->serve(in_fd, out_fd); }

int AcpServer::output_failure() const {
    // EPIPE counts as no failure, since the client closing its end is how a session usually ends;
    // other write errors go back to run_acp_cli to report.
    const int failure = impl_->writer ? impl_->writer->failure() : 0;
    return failure == EPIPE ? 0 : failure;
}

// ---- the entry ----------------------------------------------------------------------------

namespace {

void print_error_line(const std::string& text) {
    try {
        // Exceptions are swallowed, as the callers are already on a failure path.
        print_cli_error(text);
    } catch (...) {
    }
}

// Protocol lines keep descriptors of their own; the program's standard
// output becomes standard error and its standard input /dev/null, so neither
// a stray print nor a child that reads or writes them can touch the stream.
bool take_protocol_streams(int& in_fd, int& out_fd, std::string& error) {
    // Buffered stdio output is flushed while descriptor 1 is still the protocol stream, before it
    // is redirected.
    std::fflush(stdout);
    // F_DUPFD_CLOEXEC copies to a descriptor of 3 or above that is closed on exec, so children
    // never inherit the protocol streams.
    in_fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Descriptor 0 then reads /dev/null and descriptor 1 writes to standard error.
    if (in_fd < 0 || out_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 ||
        ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        error = std::strerror(errno);
        if (null_fd >= 0) ::close(null_fd);
        return false;
    }
    ::close(null_fd);
    return true;
}

}  // namespace

int run_acp_cli(const CliArgs& a) {
    int in_fd = -1, out_fd = -1;
    std::string error;
    if (!take_protocol_streams(in_fd, out_fd, error)) {
        print_error_line("ACP server failed: " + error);
        return 1;
    }

    // What the first turn needs starts meanwhile: the look at the working
    // directory (where editors usually open their session), the model
    // request's library (it pulls in dozens of others) and the branch the
    // thread's metadata names.
    std::shared_ptr<LocalContextPrefetch> early_context;
    try {
        // Started before the slow model and tool set-up; the result is handed to the spare agent's
        // build.
        early_context = start_local_context_detection();
    } catch (const std::exception& e) {
        log().debug(std::string("Local context detection not started early: ") + e.what());
    }
    // The jthread joins when it leaves scope at the end of this function.
    std::jthread http_library = HttpClient::prepare_in_background();
    prefetch_git_branch();

    ModelResult model;
    try {
        // A model that cannot be created ends the program before anything is served.
        model = create_model(a.model, a.model_params.is_object() ? a.model_params : Value::object(),
                             a.profile_override.is_object() ? std::optional<Value>(a.profile_override) : std::nullopt);
    } catch (const std::exception& e) {
        print_error_line(e.what());
        return 1;
    }
    model.apply_to_settings();
    // With a provider the spec reads "p:m", else the model name alone.
    const std::string spec = model.provider.empty() ? model.model_name : model.provider + ":" + model.model_name;
    if (!save_recent_model(spec)) log().warning("Could not save " + spec + " as the recent model");

    std::vector<ToolPtr> tools;
    tools.push_back(make_fetch_url_tool());
    // Web search is offered only when a search client is configured; fetch_url always is.
    if (get_tavily_client()) tools.push_back(make_web_search_tool());

    McpLoadResult mcp;
    if (!a.no_mcp) {
        McpLoadOptions mo;
        mo.explicit_config_path = a.mcp_config;
        if (a.trust_project_mcp) mo.trust_project_mcp = true;
        try {
            mcp = resolve_and_load_mcp_tools(mo);
        } catch (const McpError& e) {
            // A missing file's error already reads "MCP config file not found: <path>".
            print_error_line(std::string(std::string(e.kind()) == "FileNotFoundError" ? "" : "Failed to load MCP tools: ") +
                             e.what());
            return 1;
        } catch (const std::exception& e) {
            print_error_line(std::string("Failed to load MCP tools: ") + e.what());
            return 1;
        }
    }
    struct McpCleanup {
        std::shared_ptr<MCPSessionManager> manager;
        // Runs the configured servers' clean-up on every return from run_acp_cli, under an
        // InterruptShield so an interrupt cannot cut it short.
        ~McpCleanup() {
            if (!manager) return;
            InterruptShield shield;
            manager->cleanup();
        }
    } mcp_cleanup{mcp.manager};

    // The remote async subagents of agent.yml, as in server mode.
    for (auto& t : make_async_subagent_tools(load_async_subagents())) tools.push_back(std::move(t));

    // Tools of a configured server that an editor's server of the same name replaces.
    std::map<std::string, std::set<std::string>> server_tools;
    // Maps each configured server to its tools' names so build can drop them when an editor server
    // of the same name replaces it.
    for (const auto& s : mcp.servers)
        for (const auto& t : s.tools) server_tools[s.name].insert(t.name);
    std::vector<ToolPtr> base = tools;
    base.insert(base.end(), mcp.tools.begin(), mcp.tools.end());

    AcpServerOptions options;
    options.assistant_id = a.agent;
    // Images are offered unless the model lists them as unsupported.
    options.image_input = !model.unsupported_modalities.count("image");
    // One checkpoint store is shared by every session's agent.
    auto checkpoints = std::make_shared<InMemoryCheckpointStore>();
    auto chat_model = model.model;
    const std::string assistant_id = a.agent;
    auto build = [=](const AcpSessionSetup& setup, std::shared_ptr<LocalContextPrefetch> context) {
        std::set<std::string> dropped;
        // E.g. an editor server named "git" drops every tool the configured "git" server brought;
        // other configured servers keep theirs.
        for (const auto& server : setup.replaced_servers) {
            auto it = server_tools.find(server);
            if (it != server_tools.end()) dropped.insert(it->second.begin(), it->second.end());
        }
        CliAgentOptions o;
        for (const auto& t : base)
            if (!dropped.count(t->name)) o.tools.push_back(t);
        o.tools.insert(o.tools.end(), setup.mcp_tools.begin(), setup.mcp_tools.end());
        // Shell on and approvals asked, not automatic: gated calls pause for
        // session/request_permission.
        o.interactive = true;
        o.auto_approve = false;
        o.enable_ask_user = false;
        o.enable_shell = true;
        o.checkpointer = checkpoints;
        o.cwd = setup.cwd;
        o.project_context = ProjectContext::from_user_cwd(setup.cwd);
        // The first turn's look at the directory runs beside the rest of the
        // session's preparation.
        if (!context) {
            try {
                context = start_local_context_detection(setup.cwd);
            } catch (const std::exception& e) {
                log().debug(std::string("Local context detection not started early: ") + e.what());
            }
        }
        o.local_context_prefetch = std::move(context);
        return create_cli_agent(chat_model, assistant_id, std::move(o));
    };

    // The graph must build before the editor is told anything. It is kept
    // for the first session in this directory without MCP servers of the
    // editor's, where editors usually open one.
    struct Spare {
        std::mutex mu;
        std::string cwd;
        std::optional<CliAgent> agent;
    };
    auto spare = std::make_shared<Spare>();
    try {
        std::error_code ec;
        spare->cwd = fs::current_path(ec).string();
        if (ec) throw std::runtime_error("cannot read the working directory: " + ec.message());
        // The spare is built in the process's cwd; a failure here ends the program before anything
        // is served.
        spare->agent = build(AcpSessionSetup{"", spare->cwd, {}, {}}, std::move(early_context));
    } catch (const std::exception& e) {
        print_error_line(std::string("failed to create agent: ") + e.what());
        return 1;
    }
    options.make_agent = [spare, build](const AcpSessionSetup& setup) {
        // Only a setup without editor MCP servers in the same cwd takes the spare, and only once;
        // every other session builds its own agent.
        if (setup.mcp_tools.empty() && setup.replaced_servers.empty()) {
            std::lock_guard<std::mutex> lock(spare->mu);
            if (spare->agent && spare->cwd == setup.cwd) {
                CliAgent agent = std::move(*spare->agent);
                spare->agent.reset();
                return agent;
            }
        }
        return build(setup, nullptr);
    };

    try {
        AcpServer server(std::move(options));
        server.serve(in_fd, out_fd);
        // A failure writing the protocol stream makes the program exit with 1, other than a closed
        // pipe.
        if (int failure = server.output_failure()) {
            print_error_line(std::string("cannot write standard output: ") + std::strerror(failure));
            ::close(in_fd);
            ::close(out_fd);
            return 1;
        }
    } catch (const InterruptedError&) {
        // An interrupt ends the server quietly.
    } catch (const std::exception& e) {
        log().error(std::string("ACP server failed: ") + e.what());
        print_error_line(std::string("ACP server failed: ") + e.what());
        return 1;
    }
    ::close(in_fd);
    ::close(out_fd);
    return 0;
}

}  // namespace vxdiag::agent
