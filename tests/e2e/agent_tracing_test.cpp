// The tracing project look-up against a local HTTPS server answering the
// tracing service's read-project-by-name request.
#include <gtest/gtest.h>

#include <chrono>

#include "../unit/agent_log_capture.hpp"
#include "../unit/env_guard.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/settings.hpp"
#include "outside_test_server.hpp"

namespace agent_tracing_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using namespace vxdiag::testing_util;

namespace {

// Each test starts with no tracing project, key or endpoint inherited from the shell, since both
// the plain names and the ZORVANE_CLI_ twins are cleared. HOME points at a temporary directory,
// and SSL_CERT_FILE points at the test CA, which lets the TlsServer's certificate verify. The URL
// cache is cleared on both sides of a test, so an address cached by one test is never answered
// without a request in the next.
class AgentTracing : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n : {"LANGSMITH_PROJECT", "ZORVANE_CLI_LANGSMITH_PROJECT", "ZORVANE_CLI_LANGSMITH_API_KEY",
                              "ZORVANE_CLI_LANGSMITH_ENDPOINT", "LANGSMITH_ENDPOINT"})
            EnvGuard::set(n, std::nullopt);
        EnvGuard::set("HOME", home.path());
        EnvGuard::set("SSL_CERT_FILE", certs.ca_file);
        EnvGuard::set("LANGSMITH_API_KEY", "lsv2-test-key-123");
        EnvGuard::set("LANGSMITH_TRACING", "true");
        reset_user_home_dir_for_tests();
        reset_settings_for_tests();
        // If a cached address were left over, a look-up would skip the server and the request
        // counts asserted below would come out wrong.
        clear_langsmith_url_cache();
    }
    void TearDown() override {
        clear_langsmith_url_cache();
        reset_settings_for_tests();
        reset_user_home_dir_for_tests();
    }
    // LANGSMITH_ENDPOINT is set only here. The test that must first run with no endpoint calls
    // server.start() itself instead of this.
    void serve(TlsServer& server) {
        server.start();
        EnvGuard::set("LANGSMITH_ENDPOINT", server.base());
    }

    // Lists every variable the fixture or a test changes, including ZORVANE_CLI_LANGSMITH_ENDPOINT
    // set inside a test, so each one is restored afterwards.
    EnvGuard env{{"HOME", "SSL_CERT_FILE", "LANGSMITH_API_KEY", "LANGSMITH_TRACING", "LANGSMITH_ENDPOINT",
                  "LANGSMITH_PROJECT", "ZORVANE_CLI_LANGSMITH_PROJECT", "ZORVANE_CLI_LANGSMITH_API_KEY",
                  "ZORVANE_CLI_LANGSMITH_ENDPOINT"}};
    TempDir home;
    TestCerts certs;
};

// With no project variable set, the name falls back to "zorvane-cli". The handler records the
// x-api-key header and echoes the requested name back in a one-element list.
TEST_F(AgentTracing, FoundProjectGivesItsAddressOnce) {
    TlsServer server(certs);
    std::string seen_key;
    server.svr().Get("/api/v1/sessions", [&](const httplib::Request& req, httplib::Response& res) {
        seen_key = req.get_header_value("x-api-key");
        std::string name = req.get_param_value("name");
        // Worked example: the name "zorvane-cli" comes back with tenant "t-9" and id "p-1", and
        // the expected address is base + "/o/t-9/projects/p/p-1".
        res.set_content(R"([{"id": "p-1", "tenant_id": "t-9", "name": ")" + name + R"("}])", "application/json");
    });
    serve(server);
    // The capture is started before the look-up, so any log line carrying the API key would be
    // caught by the last check.
    AgentLogCapture log;
    EXPECT_EQ(get_langsmith_project_name(), "zorvane-cli");
    auto url = fetch_langsmith_project_url("zorvane-cli");
    EXPECT_EQ(url, server.base() + "/o/t-9/projects/p/p-1");
    EXPECT_EQ(seen_key, "lsv2-test-key-123");
    EXPECT_EQ(fetch_langsmith_project_url("zorvane-cli"), url);
    EXPECT_EQ(server.count("GET", "/api/v1/sessions"), 1u) << "the address is cached";
    EXPECT_EQ(build_langsmith_thread_url("th-1"), *url + "/t/th-1?utm_source=vxdiag-agent");
    EXPECT_FALSE(log.contains("lsv2-test-key-123"));
}

// An empty list means no project. Because no answer is not cached, the second call asks again and
// the count reaches 2.
TEST_F(AgentTracing, UnknownProjectGivesNoAddress) {
    TlsServer server(certs);
    server.svr().Get("/api/v1/sessions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    serve(server);
    EXPECT_FALSE(fetch_langsmith_project_url("nothing"));
    EXPECT_FALSE(fetch_langsmith_project_url("nothing"));
    EXPECT_EQ(server.count("GET", "/api/v1/sessions"), 2u) << "no answer is not cached";
}

// The handler holds the request for 20 s. Returning no address in under 15 s shows the caller
// stopped waiting before the server answered.
TEST_F(AgentTracing, SlowServiceDoesNotHoldTheCaller) {
    TlsServer server(certs);
    server.svr().Get("/api/v1/sessions", [&](const httplib::Request&, httplib::Response& res) {
        server.hang(std::chrono::seconds(20));
        res.set_content(R"([{"id": "p", "tenant_id": "t", "name": "slow"}])", "application/json");
    });
    serve(server);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch_langsmith_project_url("slow"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A single server serves both steps. Every project in its answer is "p" in tenant "t", so each
// successful look-up gives base + "/o/t/projects/p/p".
TEST_F(AgentTracing, AddressFromTheTwinOrTheInnerSettingAndNoneWithout) {
    TlsServer server(certs);
    server.svr().Get("/api/v1/sessions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"([{"id": "p", "tenant_id": "t", "name": "x"}])", "application/json");
    });
    // server.start() is called directly, not through serve(), so LANGSMITH_ENDPOINT stays unset
    // for the first check.
    server.start();
    // Nothing names an address: no look-up at all.
    EXPECT_FALSE(fetch_langsmith_project_url("x"));
    EXPECT_EQ(server.count("GET", "/api/v1/sessions"), 0u);
    // The inner setting, then our twin of the service's variable.
    set_tracing_endpoint_setting(server.base());
    EXPECT_EQ(fetch_langsmith_project_url("x"), server.base() + "/o/t/projects/p/p");
    // Without clearing the cache, the second look-up would return the cached address with no
    // request, and the count would stay at 1.
    clear_langsmith_url_cache();
    // The inner setting is still in place here. The twin variable given with a trailing slash must
    // still yield the same address, with no doubled slash.
    EnvGuard::set("ZORVANE_CLI_LANGSMITH_ENDPOINT", server.base() + "/");
    EXPECT_EQ(fetch_langsmith_project_url("x"), server.base() + "/o/t/projects/p/p");
    EXPECT_EQ(server.count("GET", "/api/v1/sessions"), 2u);
}

// The server is built with the extra true argument, and the look-up must end with no address
// rather than an error thrown at the caller.
TEST_F(AgentTracing, UntrustedCertificateGivesNoAddress) {
    TlsServer server(certs, true);
    server.svr().Get("/api/v1/sessions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"([{"id": "p", "tenant_id": "t", "name": "x"}])", "application/json");
    });
    serve(server);
    EXPECT_FALSE(fetch_langsmith_project_url("x"));
}

}  // namespace

}  // namespace agent_tracing_test
