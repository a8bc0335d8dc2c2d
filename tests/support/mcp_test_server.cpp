/*
 * Serves one JSON-RPC tool core over streamable HTTP and the event-stream transport, on a loopback
 * port picked at bind time. McpTestCore::handle turns each message into its reply. The HTTP routes
 * registered in the constructor only parse the body, check the session and carry that reply, as a
 * JSON body, an event-stream body, or an event queued for a "/sse" stream. Impl holds all state
 * the listener's threads share, under one mutex: session tables, per-stream event queues, the
 * headers of every request and the count of deleted sessions. The constructor returns only once
 * the listener runs, and stop() wakes blocked handlers before it stops the server.
 */
#include "mcp_test_server.hpp"

#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace vxdiag::testing_util {

using Json = nlohmann::ordered_json;

namespace {

// Built once, on first use, and kept in this order. The order fixes which tools land on which
// tools/list page.
const Json& tool_table() {
    static const Json tools = Json::array({
        {{"name", "echo"},
         {"description", "Echo the text back"},
         {"inputSchema",
          {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}}}},
        {{"name", "fail"}, {"description", "Always fails"}, {"inputSchema", {{"type", "object"}}}},
        {{"name", "env"},
         {"description", "Read an environment variable"},
         {"inputSchema", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}},
        {{"name", "pid"}, {"inputSchema", {{"type", "object"}}}},
        {{"name", "spawn"}, {"description", "Start a long sleep"}, {"inputSchema", {{"type", "object"}}}},
        {{"name", "die"}, {"description", "End the server"}, {"inputSchema", {{"type", "object"}}}},
        {{"name", "hang"}, {"description", "Never answers"}, {"inputSchema", {{"type", "object"}}}},
    });
    return tools;
}

// Wraps text as the single text item of a tool result. isError is present only for failures, so
// successful results carry no such key.
Json text_result(const std::string& text, bool error = false) {
    Json r = {{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
    if (error) r["isError"] = true;
    return r;
}

}  // namespace

Json McpTestCore::handle(const Json& msg) {
    // A message without an id is a notification, and so is any non-object. Both get null, which
    // the HTTP routes turn into 202 with no body.
    if (!msg.is_object() || !msg.contains("method") || !msg.contains("id")) return nullptr;
    const std::string method = msg["method"].get<std::string>();
    const Json params = msg.value("params", Json::object());
    Json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (method == "initialize") {
        // Echoes the client's requested protocol version when one is sent, otherwise reports the
        // fixed default.
        reply["result"] = {{"protocolVersion", params.value("protocolVersion", "2025-03-26")},
                           {"capabilities", {{"tools", Json::object()}}},
                           {"serverInfo", {{"name", "mcp-test-server"}, {"version", "1.0"}}}};
    } else if (method == "ping") {
        reply["result"] = Json::object();
    } else if (method == "tools/list") {
        // _Exit ends the process at once, with no destructors or atexit handlers. Its status 3
        // tells this case apart from the "die" tool's 4.
        if (options_.die_on_list) std::_Exit(3);
        const Json& all = tool_table();
        // The cursor is the start index as a decimal string. With the default page_size 4 and
        // seven tools, the first call returns tools 0–3 and nextCursor "4". The call with "4"
        // returns 4–6, and since 4+4 is not below 7 it gets no nextCursor.
        size_t start = params.contains("cursor") ? std::stoul(params["cursor"].get<std::string>()) : 0;
        Json page = Json::array();
        for (size_t i = start; i < all.size() && i < start + options_.page_size; ++i) page.push_back(all[i]);
        reply["result"] = {{"tools", page}};
        if (start + options_.page_size < all.size())
            reply["result"]["nextCursor"] = std::to_string(start + options_.page_size);
    } else if (method == "tools/call") {
        const std::string name = params.value("name", "");
        const Json args = params.value("arguments", Json::object());
        if (name == "echo") {
            reply["result"] = text_result("echo: " + args.value("text", ""));
        } else if (name == "fail") {
            reply["result"] = text_result("boom: failed on purpose", true);
        } else if (name == "env") {
            // Reads the server process's own environment. A missing "name" argument looks up the
            // empty name.
            const char* v = std::getenv(args.value("name", "").c_str());
            reply["result"] = text_result(v ? v : "<unset>");
        } else if (name == "pid") {
            reply["result"] = text_result(std::to_string(::getpid()));
        } else if (name == "spawn") {
            pid_t child = -1;
            const char* argv[] = {"sleep", "300", nullptr};
            ::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
            reply["result"] = text_result(std::to_string(child));
        } else if (name == "die") {
            std::_Exit(4);
        } else if (name == "hang") {
            // Treated like a notification, so no reply is ever produced. Over HTTP the POST gets
            // 202, and on "/sse" nothing is queued.
            return nullptr;
        } else {
            // The codes are JSON-RPC's "invalid params" (-32602, for an unknown tool) and "method
            // not found" (-32601, for an unknown method).
            reply["error"] = {{"code", -32602}, {"message", "Unknown tool: " + name}};
        }
    } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    return reply;
}

struct McpTestHttpServer::Impl {
    Options options;
    McpTestCore core;
    httplib::Server svr;
    std::thread thread;
    int port = 0;
    // Guards every field below it. It is mutable so the const readers header_values and
    // deleted_sessions can lock it.
    mutable std::mutex mu;
    // Wakes stalled POSTs and waiting event-stream providers when stop() sets stopping or when
    // /messages queues an event.
    std::condition_variable cv;
    bool stopping = false;
    int next_session = 1;
    std::map<std::string, bool> http_sessions;                 // live streamable-HTTP sessions
    std::map<std::string, std::deque<std::string>> sse_queues;  // event-stream session -> pending events
    std::vector<httplib::Headers> seen;
    int deleted = 0;

    // Takes the lock itself, so callers must not hold mu. Both transports draw from one counter:
    // "session-1", "session-2", and so on.
    std::string new_session() {
        std::lock_guard<std::mutex> lock(mu);
        return "session-" + std::to_string(next_session++);
    }
};

McpTestHttpServer::McpTestHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.options = options;
    // Runs before routing for every request, including those that end in 404. It records the
    // headers, then returns Unhandled so the normal routes still run.
    d.svr.set_pre_routing_handler([&d](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(d.mu);
        d.seen.push_back(req.headers);
        return httplib::Server::HandlerResponse::Unhandled;
    });

    d.svr.Post("/mcp", [&d](const httplib::Request& req, httplib::Response& res) {
        Json msg = Json::parse(req.body, nullptr, false);
        if (msg.is_discarded()) {
            res.status = 400;
            return;
        }
        // A stall is checked before any session check, so even initialize can hang. The handler
        // blocks until stop() and only then answers 503.
        if (!d.options.stall_method.empty() && msg.is_object() && msg.value("method", "") == d.options.stall_method) {
            std::unique_lock<std::mutex> lock(d.mu);
            d.cv.wait(lock, [&] { return d.stopping; });
            res.status = 503;
            return;
        }
        bool is_init = msg.is_object() && msg.value("method", "") == "initialize";
        std::string session = req.get_header_value("Mcp-Session-Id");
        // Initialize always opens a new session, whatever header it carries. Any other message
        // needs a known id: a missing one gives 400, and an unknown or deleted one gives 404.
        if (is_init) {
            session = d.new_session();
            std::lock_guard<std::mutex> lock(d.mu);
            d.http_sessions[session] = true;
        } else {
            std::lock_guard<std::mutex> lock(d.mu);
            if (session.empty()) {
                res.status = 400;
                res.set_content("missing Mcp-Session-Id", "text/plain");
                return;
            }
            if (!d.http_sessions.count(session)) {
                res.status = 404;
                return;
            }
        }
        res.set_header("Mcp-Session-Id", session);
        Json reply = d.core.handle(msg);
        // Null from the core (a notification or "hang") answers 202 Accepted with no body, and no
        // reply follows.
        if (reply.is_null()) {
            res.status = 202;
            return;
        }
        if (d.options.sse_replies) {
            // A progress notification first, as servers send on long calls.
            std::string body = "event: message\ndata: {\"jsonrpc\": \"2.0\", \"method\": \"notifications/progress\", "
                               "\"params\": {\"progress\": 1}}\n\n";
            // Each event is a "message" event whose data is one JSON document on one line, ended
            // by a blank line.
            body += "event: message\ndata: " + reply.dump() + "\n\n";
            res.set_content(body, "text/event-stream");
        } else {
            res.set_content(reply.dump(), "application/json");
        }
    });

    // An old address that sends clients on, keeping the method and body.
    auto moved = [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/mcp");
    };
    d.svr.Post("/old-mcp", moved);
    d.svr.Delete("/old-mcp", moved);
    d.svr.Post("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "http://127.0.0.2:9/mcp");
    });

    d.svr.Delete("/mcp", [&d](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(d.mu);
        // Only erasing an existing session counts. The answer is 200 even for an unknown id.
        if (d.http_sessions.erase(req.get_header_value("Mcp-Session-Id"))) ++d.deleted;
        res.status = 200;
    });

    d.svr.Get("/sse", [&d](const httplib::Request&, httplib::Response& res) {
        // Each GET opens its own stream session. Its first queued event announces the message
        // endpoint; with an empty origin that is just a path.
        std::string session = d.new_session();
        {
            std::lock_guard<std::mutex> lock(d.mu);
            d.sse_queues[session].push_back("event: endpoint\ndata: " + d.options.sse_endpoint_origin +
                                             "/messages?session_id=" + session + "\n\n");
        }
        // The provider is called again and again while the stream lives. Each call waits at most
        // 50 ms for events or stop, writes whatever is queued and returns true to keep the stream
        // open. It returns false on stop or on a failed write, which ends the stream. The lock is
        // dropped around each write so /messages can queue meanwhile.
        res.set_chunked_content_provider("text/event-stream", [&d, session](size_t, httplib::DataSink& sink) {
            std::unique_lock<std::mutex> lock(d.mu);
            d.cv.wait_for(lock, std::chrono::milliseconds(50),
                          [&] { return d.stopping || !d.sse_queues[session].empty(); });
            if (d.stopping) return false;
            auto& q = d.sse_queues[session];
            while (!q.empty()) {
                std::string event = std::move(q.front());
                q.pop_front();
                lock.unlock();
                if (!sink.write(event.data(), event.size())) return false;
                lock.lock();
            }
            return true;
        });
    });

    d.svr.Post("/messages", [&d](const httplib::Request& req, httplib::Response& res) {
        std::string session = req.get_param_value("session_id");
        {
            std::lock_guard<std::mutex> lock(d.mu);
            // The session is checked before the body is parsed, so a bad id gets 404 even with a
            // broken body.
            if (!d.sse_queues.count(session)) {
                res.status = 404;
                return;
            }
        }
        Json msg = Json::parse(req.body, nullptr, false);
        if (msg.is_discarded()) {
            res.status = 400;
            return;
        }
        // The message is handled before the stall check, so the tool's effects still happen; only
        // the reply is withheld. Replies travel on the stream, and the POST itself always answers
        // 202.
        Json reply = d.core.handle(msg);
        res.status = 202;
        if (reply.is_null()) return;
        if (!d.options.stall_method.empty() && msg.is_object() && msg.value("method", "") == d.options.stall_method)
            return;
        std::lock_guard<std::mutex> lock(d.mu);
        d.sse_queues[session].push_back("event: message\ndata: " + reply.dump() + "\n\n");
        d.cv.notify_all();
    });

    // Binding to any port lets several servers run side by side.
    d.port = d.svr.bind_to_any_port("127.0.0.1");
    // The listen loop runs on its own thread, and the constructor spins until it has started.
    d.thread = std::thread([&d] { d.svr.listen_after_bind(); });
    // Started when the thread runs its loop; is_running turns true then.
    while (!d.svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() can run twice: after the first join the thread is no longer joinable.
McpTestHttpServer::~McpTestHttpServer() { stop(); }

void McpTestHttpServer::stop() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        // Set and notified before svr.stop(). Handlers blocked on the condition variable return
        // first; otherwise a stalled POST would keep the server from stopping.
        d.stopping = true;
        d.cv.notify_all();
    }
    if (d.thread.joinable()) {
        d.svr.stop();
        d.thread.join();
    }
}

int McpTestHttpServer::port() const { return impl_->port; }

std::string McpTestHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<std::string> McpTestHttpServer::header_values(const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<std::string> out;
    // Each request counts at most once: find gives only the first value of that header in a
    // request.
    for (const auto& h : impl_->seen) {
        auto it = h.find(name);
        if (it != h.end()) out.push_back(it->second);
    }
    return out;
}

int McpTestHttpServer::deleted_sessions() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->deleted;
}

}  // namespace vxdiag::testing_util
