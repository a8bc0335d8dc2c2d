// The web tools against local servers: `fetch_url` against a plain HTTP
// server on loopback, `web_search` against an HTTPS server speaking the
// search service's request and answer, trusted through a test CA.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../unit/env_guard.hpp"
#include "../unit/temp_dir.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/tools/web_tools.hpp"
#include "outside_test_server.hpp"
#include "sanitizer.hpp"

namespace agent_web_tools_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using namespace vxdiag::testing_util;

namespace {

// A plain HTTP server on a free loopback port, serving the test's handlers.
class PageServer {
public:
    PageServer() = default;
    // Stopping in the destructor joins the listening thread before test locals that the handlers
    // capture by reference go away.
    ~PageServer() { stop(); }
    httplib::Server& svr() { return svr_; }
    // Binds a free loopback port, then listens on its own thread. It polls is_running for up to
    // 500 × 10 ms = 5 s so the first request does not race the listener. ASSERT_GT returns only
    // from start(), not from the test.
    void start() {
        port_ = svr_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        for (int i = 0; i < 500 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // stopping_ is raised before svr_.stop() so that chunked providers, which check it on every
    // call, return false instead of streaming for ever. The joinable check makes a second stop(),
    // such as the one in the destructor, do nothing.
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            svr_.stop();
            thread_.join();
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Public and atomic because handlers running on server threads read it while the test thread
    // writes it.
    std::atomic<bool> stopping_{false};

private:
    httplib::Server svr_;
    std::thread thread_;
    int port_ = 0;
};

// ru_maxrss is the peak resident size, in KiB on Linux. It never falls, so a difference between
// two readings measures growth of the peak.
long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

// The HTML becomes Markdown. The script and the title are dropped, h2 becomes "##", bold and links
// are kept with the href as given, list items become "*", pre becomes a fenced block and the table
// becomes a pipe table. content_length matches the Markdown's length.
TEST(FetchUrl, PageBecomesMarkdownWithTheFinalAddress) {
    PageServer s;
    std::string agent;
    s.svr().Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
        agent = req.get_header_value("User-Agent");
        res.set_content(
            "<html><head><title>t</title><script>alert(1)</script></head><body>"
            "<h2>Status</h2><p>All <b>good</b>, see <a href=\"/docs\">docs</a>.</p>"
            "<ul><li>one</li><li>two</li></ul><pre>x = 1\n  y = 2</pre>"
            "<table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td>1</td></tr></table></body></html>",
            "text/html; charset=utf-8");
    });
    s.svr().Get("/r1", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/r2", 302); });
    s.svr().Get("/r2", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/page", 301); });
    s.start();

    Value direct = fetch_url(s.url("/page"));
    EXPECT_EQ(agent, "Mozilla/5.0 (compatible; Zorvane/1.0)");
    EXPECT_EQ(direct["status_code"], 200);
    EXPECT_EQ(direct["markdown_content"],
              "## Status\n\nAll **good**, see [docs](/docs).\n\n* one\n* two\n\n```\nx = 1\n  y = 2\n```\n\n"
              "| k | v |\n| --- | --- |\n| a | 1 |");
    EXPECT_EQ(direct["content_length"], direct["markdown_content"].get<std::string>().size());

    // The second argument is the time-out in seconds. /r1 answers 302 to /r2, which answers 301 to
    // /page, and the reported url is the final one.
    Value redirected = fetch_url(s.url("/r1"), 5);
    EXPECT_EQ(redirected["url"], s.url("/page"));
    EXPECT_EQ(redirected["markdown_content"], direct["markdown_content"]);
    EXPECT_FALSE(redirected.contains("error"));
}

// The character set is taken from the Content-Type header, from a meta tag, or defaults to UTF-8.
// Plain text is wrapped in a fence with its markup characters left as they are.
TEST(FetchUrl, BodiesByTheirCharacterSet) {
    PageServer s;
    s.svr().Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
        // The literal is split after \xA3 so the escape does not also absorb the following '5' as
        // a hex digit.
        res.set_content("<p>caf\xE9 cr\xE8me \xA3" "5</p>", "text/html; charset=ISO-8859-1");
    });
    s.svr().Get("/meta", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><head><meta charset=\"windows-1252\"></head><p>\x93hi\x94</p>", "text/html");
    });
    s.svr().Get("/cjk", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<p>日本語のページ</p>", "text/html; charset=UTF-8");
    });
    s.svr().Get("/text", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("line *one*\n  line_two\n", "text/plain");
    });
    s.start();

    struct Case {
        std::string path, markdown;
        size_t chars;
    };
    // content_length counts characters. "café crème £5" is 13 characters but 16 bytes in UTF-8.
    // The /meta case is 4 characters and 8 bytes, the /cjk case 7 characters and 21 bytes. The
    // /text case is 3+1+10+1+10+1+3 = 29.
    const std::vector<Case> cases = {
        {"/latin1", "café crème £5", 13},
        {"/meta", "\xE2\x80\x9Chi\xE2\x80\x9D", 4},
        {"/cjk", "日本語のページ", 7},
        {"/text", "```\nline *one*\n  line_two\n```", 29},
    };
    for (const auto& c : cases) {
        Value r = fetch_url(s.url(c.path));
        EXPECT_EQ(r["markdown_content"], c.markdown) << c.path;
        EXPECT_EQ(r["content_length"], c.chars) << c.path << ": characters, not bytes";
    }
}

// Every failure returns a map holding only "error" and "url", with the same "Fetch URL error: "
// prefix. A time-out of 0 is refused before any request is made.
TEST(FetchUrl, FailuresComeBackAsErrorMaps) {
    PageServer s;
    s.svr().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<p>nothing here</p>", "text/html");
    });
    s.svr().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.start();

    Value gone = fetch_url(s.url("/gone"));
    EXPECT_EQ(gone, (Value{{"error", "Fetch URL error: 404 Client Error: Not Found for url: " + s.url("/gone")},
                           {"url", s.url("/gone")}}));

    Value loop = fetch_url(s.url("/loop"));
    EXPECT_EQ(loop["url"], s.url("/loop"));
    EXPECT_NE(loop["error"].get<std::string>().find("redirects"), std::string::npos) << loop["error"];

    // The address is taken while the port is known, and the server is stopped so the fetch meets a
    // closed port.
    std::string closed = s.url("/x");
    s.stop();
    Value refused = fetch_url(closed, 5);
    EXPECT_EQ(refused["error"].get<std::string>().rfind("Fetch URL error: ", 0), 0u) << refused;
    EXPECT_EQ(refused["url"], closed);

    EXPECT_EQ(fetch_url("ftp://127.0.0.1/x")["error"].get<std::string>().rfind("Fetch URL error: ", 0), 0u);
    EXPECT_EQ(fetch_url("http://127.0.0.1/x", 0)["error"], "Fetch URL error: timeout must be a positive number of seconds");
}

// Each chunk is 65536 'x' plus 7 bytes of tags, sent for as long as the client reads. Requiring at
// least FETCH_MAX_BYTES / 2 sent shows the body was read until the limit, not refused before it.
TEST(FetchUrl, EndlessBodyStopsAtTenMebibytes) {
    PageServer s;
    std::atomic<size_t> sent{0};
    s.svr().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/html", [&](size_t, httplib::DataSink& sink) {
            static const std::string chunk = "<p>" + std::string(65536, 'x') + "</p>";
            // Without this check, s.stop() could not end a provider that never runs out.
            if (s.stopping_) return false;
            sent += chunk.size();
            return sink.write(chunk.data(), chunk.size());
        });
    });
    s.start();
    long before = max_rss_kib();
    Value r = fetch_url(s.url("/endless"));
    // KiB / 1024 gives MiB. The peak-memory check runs only where kPeakMemoryMeasurable says the
    // build can measure it.
    long grown_mib = (max_rss_kib() - before) / 1024;
    EXPECT_EQ(r, (Value{{"error", "Fetch URL error: response larger than 10 MiB"}, {"url", s.url("/endless")}}));
    EXPECT_GE(sent.load(), FETCH_MAX_BYTES / 2);
    // The body is kept up to the limit and no further.
    if (vxtest::kPeakMemoryMeasurable) {
        EXPECT_LT(grown_mib, 64) << "memory grew by " << grown_mib << " MiB";
    }
}

// A server that sends a byte every 0.4 s is never stalled, yet the call
// ends at its whole limit (4 times the time-out) with what it waited for;
// the server sees the connection go. A page that trickles in within the
// limit arrives whole. Time-outs past the allowed range are refused.
TEST(FetchUrl, DrippingServerEndsAtTheCallsWholeLimit) {
    // ?n= sets how many bytes the response sends, one each 400 ms. dropped records that a write
    // found the client gone.
    PageServer s;
    std::atomic<bool> dropped{false};
    s.svr().Get("/drip", [&](const httplib::Request& req, httplib::Response& res) {
        const size_t bytes = std::stoul(req.get_param_value("n"));
        // bytes and the counter n are captured by value in a mutable lambda, so each response
        // keeps its own count across provider calls.
        res.set_chunked_content_provider("text/plain", [&, bytes, n = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            if (s.stopping_) return false;
            if (n == bytes) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            ++n;
            if (!sink.write("x", 1) || !sink.is_writable()) {
                dropped = true;
                return false;
            }
            return true;
        });
    });
    s.start();

    // A time-out of 2 s: the stall check (under 1 byte/s over the time-out)
    // never fires on a byte every 0.4 s, even on a busy machine.
    Value whole = fetch_url(s.url("/drip?n=3"), 2);
    EXPECT_NE(whole.value("markdown_content", "").find("xxx"), std::string::npos) << whole;

    // n=1000000 would take 400000 s. The fetch ends at 4 × 2 = 8 s with the message asserted
    // below.
    Value cut = fetch_url(s.url("/drip?n=1000000"), 2);
    std::string error = cut["error"].get<std::string>();
    EXPECT_EQ(error.rfind("Fetch URL error: the page did not arrive within 8 seconds (4 times the timeout of 2 s); ", 0),
              0u)
        << error;
    // The server notices on its next write that nobody reads any more.
    for (int i = 0; i < 400 && !dropped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(dropped.load());

    // 3601 is one past the 3600 s maximum. 2^40 and INT64_MAX check that huge values get the same
    // refusal.
    for (int64_t t : {int64_t{3601}, int64_t{1} << 40, INT64_MAX})
        EXPECT_EQ(fetch_url(s.url("/drip?n=1"), t)["error"], "Fetch URL error: timeout must be at most 3600 seconds");
}

// The API key comes only from TAVILY_API_KEY, the CA file makes the TLS server trusted, and the
// cached client is reset on both sides of a test because the client outlives a single call.
class WebSearch : public ::testing::Test {
protected:
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        EnvGuard::set("SSL_CERT_FILE", certs.ca_file);
        EnvGuard::set("TAVILY_API_KEY", "tvly-test-key");
        EnvGuard::set("ZORVANE_CLI_TAVILY_API_KEY", std::nullopt);
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
        reset_tavily_client_for_tests();
    }
    void TearDown() override {
        reset_tavily_client_for_tests();
        reset_settings_for_tests();
        reset_user_home_dir_for_tests();
    }
    // ZORVANE_CLI_TAVILY_BASE_URL sends web_search to the local server.
    void serve(TlsServer& server) {
        server.start();
        EnvGuard::set("ZORVANE_CLI_TAVILY_BASE_URL", server.base());
    }

    EnvGuard env{{"HOME", "SSL_CERT_FILE", "TAVILY_API_KEY", "ZORVANE_CLI_TAVILY_API_KEY", "ZORVANE_CLI_TAVILY_BASE_URL"}};
    TempDir home;
    TestCerts certs;
};

// The answer comes back parsed and unchanged. The request carries the key as a Bearer token and a
// JSON body built from the four arguments.
TEST_F(WebSearch, AnswerIsPassedOnUnchanged) {
    TlsServer server(certs);
    const std::string answer =
        R"({"query": "vexora clog", "results": [{"title": "Clog", "url": "https://docs.example/clog", "content": "About clogs", "score": 0.87}], "response_time": 0.5})";
    server.svr().Post("/search", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer, "application/json");
    });
    serve(server);
    Value r = web_search("vexora clog", 3, "news", true);
    EXPECT_EQ(r, Value::parse(answer));
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].headers["Authorization"], "Bearer tvly-test-key");
    EXPECT_EQ(Value::parse(got[0].body),
              (Value{{"query", "vexora clog"}, {"max_results", 3}, {"topic", "news"}, {"include_raw_content", true}}));
}

// For 400, 401 and 429 the message is taken from detail.error. A 500 with a non-JSON body gives a
// status-line message with the URL, and a 200 that is not JSON gives its own message. Each is
// prefixed "Web search error: " and paired with the query.
TEST_F(WebSearch, RefusalsBecomeErrorMaps) {
    TlsServer server(certs);
    server.svr().Post("/search", [](const httplib::Request& req, httplib::Response& res) {
        Value body = Value::parse(req.body);
        std::string q = body["query"];
        if (q == "bad") {
            res.status = 400;
            res.set_content(R"({"detail": {"error": "Query is invalid."}})", "application/json");
        } else if (q == "key") {
            res.status = 401;
            res.set_content(R"({"detail": {"error": "Unauthorized: missing or invalid API key."}})", "application/json");
        } else if (q == "limit") {
            res.status = 429;
            res.set_content(R"({"detail": {"error": "Your request has been blocked due to excessive requests."}})",
                            "application/json");
        } else if (q == "broken") {
            res.status = 500;
            res.set_content("oops", "text/plain");
        } else {
            res.set_content("not json", "text/plain");
        }
    });
    serve(server);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad", "Query is invalid."},
        {"key", "Unauthorized: missing or invalid API key."},
        {"limit", "Your request has been blocked due to excessive requests."},
        {"broken", "500 Server Error: Internal Server Error for url: " + server.base() + "/search"},
        {"garbage", "the search service answered with something that is not JSON"},
    };
    for (const auto& [query, why] : cases)
        EXPECT_EQ(web_search(query), (Value{{"error", "Web search error: " + why}, {"query", query}})) << query;
}

// The client is built directly with a 1 s time-out, so the timeout exception itself is seen rather
// than an error map. server.start() is called without serve() because the base is passed to the
// client.
TEST_F(WebSearch, SlowServiceTimesOut) {
    TlsServer server(certs);
    server.svr().Post("/search", [&](const httplib::Request&, httplib::Response& res) {
        server.hang();
        res.set_content("{}", "application/json");
    });
    server.start();
    TavilyClient client({"tvly-test-key", server.base(), certs.ca_file, 1});
    try {
        client.search("slow", 5, "general", false);
        FAIL() << "the search must time out";
    } catch (const TavilyError& e) {
        EXPECT_STREQ(e.what(), "Request timed out after 1 seconds.");
    }
    server.stop();
}

// The missing key is remembered by the client. Setting a key and resetting settings changes
// nothing and sends no request, and only reset_tavily_client_for_tests lets the later key be used.
TEST_F(WebSearch, MissingKeyIsRememberedAndSendsNothing) {
    TlsServer server(certs);
    server.svr().Post("/search", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"results": []})", "application/json");
    });
    serve(server);
    EnvGuard::set("TAVILY_API_KEY", std::nullopt);
    reset_settings_for_tests();
    const Value no_key = {{"error", "Tavily API key not configured. Please set TAVILY_API_KEY environment variable."},
                          {"query", "q"}};
    EXPECT_EQ(web_search("q"), no_key);
    // A key set later in the same process is not seen.
    EnvGuard::set("TAVILY_API_KEY", "tvly-late");
    reset_settings_for_tests();
    EXPECT_EQ(web_search("q"), no_key);
    EXPECT_EQ(server.count("POST", "/search"), 0u);

    reset_tavily_client_for_tests();
    EXPECT_EQ(web_search("q"), Value::parse(R"({"results": []})"));
}

// A base address that is not https is refused with an error map naming it.
TEST_F(WebSearch, PlainHttpAddressIsRefused) {
    EnvGuard::set("ZORVANE_CLI_TAVILY_BASE_URL", "http://127.0.0.1:9");
    Value r = web_search("q");
    EXPECT_EQ(r["error"], "Web search error: http://127.0.0.1:9 is not an https address; the service is only used over https");
}

}  // namespace agent_web_tools_test
