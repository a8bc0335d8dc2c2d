// HTTP peers on loopback that page forever or send huge answers, against the
// agent's clients: MCP tool lists (one limit for every page, a byte cap on
// what is kept) and the tools of remote asynchronous subagents (a huge
// answer streamed through, only what the model gets kept).
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "handler/agent/graph/async_subagents.hpp"
#include "handler/agent/mcp/mcp_client.hpp"
#include "handler/agent/runtime/agent_state.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"
#include "handler/agent/server/async_subagent_tools.hpp"
#include "sanitizer.hpp"

namespace agent_http_caps_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using Json = nlohmann::ordered_json;

namespace {

class Peer {
public:
    ~Peer() { stop(); }
    httplib::Server& svr() { return svr_; }
    void start() {
        port_ = svr_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        for (int i = 0; i < 500 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void stop() {
        stopping = true;
        if (thread_.joinable()) {
            svr_.stop();
            thread_.join();
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::atomic<bool> stopping{false};

private:
    httplib::Server svr_;
    std::thread thread_;
    int port_ = 0;
};

long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A streamable-HTTP MCP server whose tools/list answers come from `page`
// (the page's number; its result object), as JSON or as one event.
struct McpPeer {
    Peer peer;
    std::atomic<int> pages{0};
    std::function<Json(int)> page;
    bool as_event = false;

    void start() {
        peer.svr().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            Json msg = Json::parse(req.body);
            if (!msg.contains("id")) {
                res.status = 202;
                return;
            }
            Json result;
            std::string method = msg["method"];
            if (method == "initialize") {
                result = {{"protocolVersion", MCP_PROTOCOL_VERSION},
                          {"capabilities", Json::object()},
                          {"serverInfo", {{"name", "peer"}, {"version", "1"}}}};
            } else if (method == "tools/list") {
                result = page(pages++);
            } else {
                result = Json::object();
            }
            std::string body = Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump();
            if (as_event)
                res.set_content("event: message\ndata: " + body + "\n\n", "text/event-stream");
            else
                res.set_content(body, "application/json");
        });
        peer.start();
    }
    std::shared_ptr<McpSession> open() {
        McpConnection c;
        c.transport = "http";
        c.url = peer.url("/mcp");
        return McpSession::open("peer", c);
    }
};

Json tool(int n, size_t description_bytes = 10) {
    return {{"name", "t" + std::to_string(n)},
            {"description", std::string(description_bytes, 'd')},
            {"inputSchema", {{"type", "object"}}}};
}

std::string list_error(McpSession& s, std::chrono::milliseconds limit) {
    try {
        s.list_tools(limit);
    } catch (const McpError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// A server whose list never ends: all pages together end at the listing's
// limit, with the pages and tools it got so far.
TEST(McpToolList, EndlessPagesEndAtTheWholeLimit) {
    McpPeer m;
    m.page = [](int n) { return Json{{"tools", Json::array({tool(n)})}, {"nextCursor", std::to_string(n + 1)}}; };
    m.start();
    auto s = m.open();
    std::string error = list_error(*s, std::chrono::milliseconds(1500));
    EXPECT_EQ(error.rfind("the server's tool list did not end within 1.5 seconds (", 0), 0u) << error;
    EXPECT_GT(m.pages.load(), 2);
    EXPECT_NE(error.find(" pages, "), std::string::npos);
}

// What is kept of a list has a byte cap, per answer and over all pages:
// pages 10x apart in size (7 MiB kept; 70 MiB refused while it arrives),
// as JSON and as an event, and 1 MiB pages that never end (refused when the
// kept tools pass the cap, long before the time limit).
TEST(McpToolList, HugeAnswersAndPagesStopAtTheByteCap) {
    for (bool as_event : {false, true}) {
        SCOPED_TRACE(as_event ? "event stream" : "JSON");
        for (size_t mib : {size_t{7}, size_t{70}}) {
            SCOPED_TRACE(mib);
            McpPeer m;
            m.as_event = as_event;
            m.page = [mib](int n) { return Json{{"tools", Json::array({tool(n, mib << 20)})}}; };
            m.start();
            auto s = m.open();
            if (mib == 7) {
                auto tools = s->list_tools(std::chrono::milliseconds(60000));
                ASSERT_EQ(tools.size(), 1u);
                EXPECT_EQ(tools[0]["description"].get<std::string>().size(), mib << 20);
            } else {
                EXPECT_EQ(list_error(*s, std::chrono::milliseconds(60000)),
                          "the server's answer is larger than 67108864 bytes");
            }
        }
    }
    McpPeer m;
    m.page = [](int n) {
        return Json{{"tools", Json::array({tool(n, size_t{1} << 20)})}, {"nextCursor", std::to_string(n + 1)}};
    };
    m.start();
    auto s = m.open();
    std::string error = list_error(*s, std::chrono::milliseconds(600000));
    EXPECT_EQ(error.rfind("the server's tool list is larger than 67108864 bytes (", 0), 0u) << error;
    EXPECT_LT(m.pages.load(), 70);
}

// A subagent's answer of 30 MiB and of 300 MiB (texts with escapes and
// characters outside the basic plane): the whole body is read, the model
// gets the first 20,000 bytes of the answer and the cut note, and the
// process never holds the answer whole.
TEST(AsyncSubagentAnswer, HugeAnswerIsStreamedThroughAndCut) {
    // 16 bytes of JSON text per piece: "ab\n" é and one emoji as a pair.
    const std::string piece = "ab\\n\\u00e9\\ud83d\\ude00";
    const std::string decoded_piece = "ab\né\xF0\x9F\x98\x80";
    // A sanitizer build (whose peak memory is not measured) reads 300 MiB in
    // about the request's 30 s limit: it takes sizes ten times smaller.
    const size_t scale = vxtest::kPeakMemoryMeasurable ? 10 : 1;
    for (size_t mib : {3 * scale, 30 * scale}) {
        SCOPED_TRACE(mib);
        Peer p;
        std::atomic<size_t> sent{0};
        const size_t pieces = (mib << 20) / piece.size();
        p.svr().Get(R"(/threads/([^/]+)/runs)", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"run_id": "r1", "status": "success"}])", "application/json");
        });
        p.svr().Get(R"(/threads/([^/]+)/state)", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json", [&, i = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                if (p.stopping) return false;
                std::string out;
                if (i == 0) out = R"({"values": {"messages": [{"type": "human", "content": "q"}, {"type": "ai", "content": ")";
                const size_t batch = std::min<size_t>(4096, pieces - std::min(i, pieces));
                for (size_t k = 0; k < batch; ++k) out += piece;
                i += batch;
                bool last = i >= pieces;
                if (last) out += R"("}]}})";
                sent += out.size();
                if (!sink.write(out.data(), out.size())) return false;
                if (last) sink.done();
                return true;
            });
        });
        p.start();
        AsyncSubAgent entry{"big", "Answers at length", "agent", p.url(""), Value::object()};
        auto tools = make_async_subagent_tools({entry});
        Runtime rt("t", nullptr, Value::object(), {}, {}, nullptr);
        AgentState st;
        ToolContext ctx(rt, st, "c1", "update_async_subagent");
        long before = max_rss_kib();
        std::string text = tools[1]->func(Value{{"task_id", "big:t1"}}, ctx).to_result("c1", "update_async_subagent").message->text();
        long grown_mib = (max_rss_kib() - before) / 1024;

        const std::string head = "Task big:t1: success.\nLatest answer:\n";
        ASSERT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 300);
        std::string answer = text.substr(head.size());
        const std::string cut = "\n... [answer cut]";
        // 20,000 bytes end inside the 2,223rd piece's "ab": the cut is where the limit is.
        ASSERT_EQ(answer.size(), ASYNC_SUBAGENT_ANSWER_LIMIT + cut.size());
        EXPECT_EQ(answer.substr(answer.size() - cut.size()), cut);
        EXPECT_EQ(answer.substr(0, 2 * decoded_piece.size()), decoded_piece + decoded_piece);
        EXPECT_GE(sent.load(), mib << 20);  // the whole answer was read
        if (vxtest::kPeakMemoryMeasurable) {
            EXPECT_LT(grown_mib, 64) << "memory grew by " << grown_mib << " MiB";
        }
    }
}

}  // namespace agent_http_caps_test
