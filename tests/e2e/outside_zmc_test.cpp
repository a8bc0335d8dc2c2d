// The management-console task client against a local HTTPS console.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "common/errors.hpp"
#include "common/tool/http_client.hpp"
#include "common/zmc/zmc_api.hpp"
#include "common/zmc/zmc_task.hpp"
#include "outside_test_server.hpp"

namespace outside_zmc_test {

using namespace vxdiag;
using namespace vxdiag::testing_util;
using ::testing::HasSubstr;

namespace {

// The one task the console serves. The retry endpoint is this path plus "/retry", and the id 42
// matches the "id" in task_json and the id each Task is built with.
const std::string TASK_PATH = "/api/v2/tasks/instances/42";

// A console that answers the task fetches with the scripted bodies in turn
// (the last one repeats) and counts retry requests.
struct Console {
    // Declared before `server` on purpose: members are initialized in declaration order, and
    // `server` is built from `certs`.
    TestCerts certs;
    TlsServer server{certs};
    // Handlers run on the server's threads. This mutex guards `next` and `answers` in the GET
    // handler and `retries` in the POST handler.
    std::mutex mu;
    // A status of 0 means "do not answer" rather than an HTTP code; see the GET handler.
    std::vector<std::pair<int, std::string>> answers;  // status, body
    // Counts served GETs, including ones past the end of `answers`, which the clamp below maps to
    // the last entry.
    size_t next = 0;
    int retries = 0;
    // Each entry is the warning flag and the line the task passed to its sink, in order.
    std::vector<std::pair<bool, std::string>> log;

    // The name and status are spliced in raw, so they must hold no quote or backslash.
    // "extraMember" has no matching field and lets a test check that unknown members survive
    // parsing.
    static std::string task_json(const std::string& name, const std::string& status) {
        return R"({"data": {"id": 42, "name": ")" + name + R"(", "status": ")" + status +
               R"(", "subtasks": [{"seriesId": 2}], "extraMember": "x"}})";
    }

    // Both routes are registered before start(), so the Task's first fetch, made in its
    // constructor, already finds them.
    explicit Console(std::vector<std::pair<int, std::string>> scripted) : answers(std::move(scripted)) {
        server.svr().Get(TASK_PATH, [this](const httplib::Request& req, httplib::Response& res) {
            // A request without exactly this header gets 401 and consumes no scripted answer.
            if (req.get_header_value("Authorization") != "Basic YWRtaW46czNjcmV0") {  // admin:s3cret
                res.status = 401;
                return;
            }
            std::pair<int, std::string> a;
            {
                std::lock_guard<std::mutex> lock(mu);
                // The index is clamped, so answers {A, B} serve A, B, B, B…: on the third fetch
                // next=2 and size()-1=1. Every Console in this file is built with at least one
                // answer, which keeps size()-1 from wrapping.
                a = answers[std::min(next, answers.size() - 1)];
                ++next;
            }
            // Status 0 hands the request to server.hang() and sets no response. The hung-console
            // test relies on this to hit the client's request timeout.
            if (a.first == 0) {
                server.hang();
                return;
            }
            res.status = a.first;
            res.set_content(a.second, "application/json");
        });
        // Each POST to the retry path only bumps `retries` and answers an empty object. It checks
        // no credentials.
        server.svr().Post(TASK_PATH + "/retry", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mu);
            ++retries;
            res.set_content("{}", "application/json");
        });
        server.start();
    }

    // Times are in seconds. `ca_file` is the test CA, so the client can verify this server's
    // certificate.
    zmc::ClientOptions options(double request_timeout = 5, double max_wait = 60) {
        zmc::ClientOptions o;
        o.ca_file = certs.ca_file;
        o.request_timeout = request_timeout;
        o.max_wait = max_wait;
        return o;
    }
    // The sink captures `this`, so the Console must outlive every Task made with it.
    zmc::LogSink sink() {
        return [this](bool warning, const std::string& line) { log.emplace_back(warning, line); };
    }
    // The Task fetches once in its constructor; the tests below count that fetch and see its
    // failures thrown from here.
    std::unique_ptr<zmc::Task> task(double request_timeout = 5, double max_wait = 60) {
        return std::make_unique<zmc::Task>(server.base(), std::make_pair(std::string("admin"), std::string("s3cret")),
                                           "42", options(request_timeout, max_wait), sink());
    }
};

}  // namespace

// Four answers are consumed: PENDING by the constructor, then PENDING, RUNNING and SUCCESSFUL
// during wait_done.
TEST(ZmcTask, WaitsThroughPendingAndRunningUntilSuccessful) {
    Console c({{200, Console::task_json("Create report", "PENDING")},
               {200, Console::task_json("Create report", "PENDING")},
               {200, Console::task_json("Create report", "RUNNING")},
               {200, Console::task_json("Create report", "SUCCESSFUL")}});
    auto t = c.task();
    EXPECT_EQ(t->name(), "Create report");
    // The retry allowance depends on the task name: 0 for "Create report", 3 for "Task retry" in
    // the next test.
    EXPECT_EQ(t->retry_permit(), 0);
    EXPECT_EQ(t->fields()["extraMember"], "x");  // members without a field are kept
    // A field missing from the console's body reads back as -1.
    EXPECT_EQ(t->fields()["taskDefinitionId"], -1);
    EXPECT_EQ(t->wait_done(0.05), "SUCCESSFUL");
    // Four GETs: one from the constructor plus three while waiting, each answer served exactly
    // once.
    EXPECT_EQ(c.server.count("GET", TASK_PATH), 4u);
    ASSERT_FALSE(c.log.empty());
    EXPECT_EQ(c.log.back(), std::make_pair(false, std::string("task(42:Create report) success")));
}

// The single FAILED answer repeats, so every retry is followed by another FAILED status. After
// three POSTs the allowance is used up and wait_done throws.
TEST(ZmcTask, FailedTaskRetriedByItsAllowanceThenFails) {
    Console c({{200, Console::task_json("Task retry", "FAILED")}});
    auto t = c.task();
    EXPECT_EQ(t->retry_permit(), 3);
    try {
        t->wait_done(0.01);
        FAIL() << "expected a failure";
    } catch (const VXDIAGException& e) {
        EXPECT_STREQ(e.what(), "task failed! name:Task retry id:42");
    }
    EXPECT_EQ(c.retries, 3);
    // The first log line is a warning, and its counter starts at 1 of the 3 allowed retries.
    EXPECT_EQ(c.log[0], std::make_pair(true, std::string("task Task retry failed,but allowed retry 3 times, now retry 1 time")));

    // A permit of 0 means the same FAILED status throws at once, with no POST to the retry path.
    Console other({{200, Console::task_json("Create report", "FAILED")}});
    auto t2 = other.task();
    EXPECT_THROW(t2->wait_done(0.01), VXDIAGException);
    EXPECT_EQ(other.retries, 0);
}

TEST(ZmcTask, BadAnswersEndTheWaitWithTheLastStatus) {
    struct Case {
        const char* what;
        std::pair<int, std::string> bad;
    };
    // HTTP 500 counts as a bad answer even though its body carries a SUCCESSFUL status.
    for (const Case& k : {Case{"non-JSON", {200, "<html>oops</html>"}}, Case{"no data", {200, R"({"code": 1})"}},
                          Case{"HTTP 500", {500, R"({"data": {"status": "SUCCESSFUL"}})"}}}) {
        SCOPED_TRACE(k.what);
        // The constructor takes the RUNNING answer; every later fetch gets the bad one. wait_done
        // then stops and returns the last good status instead of polling on.
        Console c({{200, Console::task_json("Create report", "RUNNING")}, k.bad});
        auto t = c.task();
        EXPECT_EQ(t->wait_done(0.01), "RUNNING");
        // Exactly one warning: the wait ends at the first bad fetch.
        ASSERT_EQ(c.log.size(), 1u);
        EXPECT_TRUE(c.log[0].first);
        EXPECT_THAT(c.log[0].second, HasSubstr("task(42:Create report) get statsu failed, error:"));
    }
    // The same failure on the first fetch reaches the caller.
    Console first({{200, "not json"}});
    // A bad first fetch leaves no earlier status to fall back on, so the constructor throws.
    EXPECT_THROW(first.task(), VXDIAGException);
}

TEST(ZmcTask, HungConsoleAndEndlessTaskAreBounded) {
    // A console that accepts the request and never answers: the request limit ends it.
    Console hung({{200, Console::task_json("Create report", "RUNNING")}, {0, ""}});
    // With a 1-second request limit, the hanging second fetch ends well inside the 10-second bound
    // checked below. That shows a silent console cannot hold the wait.
    auto t = hung.task(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t->wait_done(0.01), "RUNNING");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A task that stays running: the overall limit ends the wait with a
    // time-out failure, never with a status a caller could take for the end.
    Console endless({{200, Console::task_json("Create report", "RUNNING")}});
    // The request limit stays 5 s but the overall limit is 0.3 s. The repeating RUNNING answer
    // means only that overall limit can end the wait.
    auto t2 = endless.task(5, 0.3);
    try {
        t2->wait_done(0.05);
        FAIL() << "expected a time-out failure";
    } catch (const zmc::TaskTimeoutError& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("task(42:Create report) still RUNNING after waiting"));
    }
    EXPECT_THAT(endless.log.back().second, HasSubstr("stop waiting"));
}

TEST(ZmcTask, CertificatesAreVerified) {
    TestCerts certs;
    // The client trusts only certs.ca_file. The server made with the flag set to true must fail
    // that check, so building the Task throws HttpError.
    TlsServer rogue(certs, true);
    rogue.svr().Get(TASK_PATH, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(Console::task_json("x", "SUCCESSFUL"), "application/json");
    });
    rogue.start();
    zmc::ClientOptions o;
    o.ca_file = certs.ca_file;
    EXPECT_THROW(zmc::Task(rogue.base(), {"admin", "s3cret"}, "42", o, [](bool, const std::string&) {}), HttpError);
    // No GET reaches the handler: verification fails before any request is sent.
    EXPECT_EQ(rogue.count("GET", TASK_PATH), 0u);
}

TEST(ZmcTask, PlainHttpConsoleWarnsOnce) {
    httplib::Server plain;
    plain.Get(TASK_PATH, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(Console::task_json("x", "SUCCESSFUL"), "application/json");
    });
    // An unencrypted server on a free loopback port. It listens on its own thread so this thread
    // can run the Task constructors against it.
    int port = plain.bind_to_any_port("127.0.0.1");
    std::thread th([&] { plain.listen_after_bind(); });
    FILE* out = std::tmpfile();
    zmc::ClientOptions o;
    // Both streams go to the temp file, so the warning text can be read back below.
    o.stdio = IO::create_root(DEBUG, false, 0, out, out);
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    zmc::Task a(url, {"admin", "s3cret"}, "42", o, [](bool, const std::string&) {});
    // A second Task with the same options. The assertion at the end requires the clear-text
    // warning to appear only once across both.
    zmc::Task b(url, {"admin", "s3cret"}, "42", o, [](bool, const std::string&) {});
    plain.stop();
    th.join();
    // Flush before rewinding; otherwise buffered text may not be in the file yet.
    o.stdio->flush();
    std::rewind(out);
    std::string text(4096, '\0');
    // Reads at most 4096 bytes, then shrinks the string to the count fread returned.
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    EXPECT_THAT(text, HasSubstr("password is sent in the clear"));
    // The first and last positions are equal only if the phrase appears once. The line above
    // already proved it appears at least once.
    EXPECT_EQ(text.find("in the clear"), text.rfind("in the clear"));
}

}  // namespace outside_zmc_test
