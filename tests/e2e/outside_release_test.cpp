// The release hint against a local HTTPS release service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "../unit/cli_process.hpp"
#include "common/release_check.hpp"
#include "outside_test_server.hpp"

namespace outside_release_test {

using namespace vxdiag;
using namespace vxdiag::testing_util;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Route on the release service that the check posts to; the test servers answer only this path.
const char* RELEASES = "/api/v1/download-center/releases";

// Builds the service's JSON answer with `categories` entries in productCategoryList. Only the
// entry at index 3 carries `products`; the others hold empty lists. With categories=3 that fourth
// entry never appears, which one bad-answer case relies on.
std::string answer_with(const std::string& products, int categories = 4) {
    std::string list;
    for (int i = 0; i < categories; ++i) {
        if (i) list += ", ";
        list += i == 3 ? R"({"productList": )" + products + "}" : R"({"productList": []})";
    }
    return R"({"data": {"productCategoryList": [)" + list + "]}}";
}

// The description decides whether the check judges a product, so an entry with another description
// can sit beside it without being compared.
std::string product(const std::string& version, const std::string& description = "vxdiag tool") {
    return R"({"description": ")" + description + R"(", "recommendVersionVO": {"version": ")" + version + R"("}})";
}

// Member order matters: certs must exist before server is built from them. The handler captures
// this and reads body on each request, so the object must stay in place while the server runs.
struct ReleaseService {
    TestCerts certs;
    TlsServer server{certs};
    std::string body;
    explicit ReleaseService(std::string answer) : body(std::move(answer)) {
        server.svr().Post(RELEASES, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        server.start();
    }
    // Points the check at this server by host and port without a scheme, at the test CA file, and
    // at a fixed Referer that the test expects to see on the request.
    Value inner_config() const {
        return Value{{"vxdiag",
                      {{"services",
                        {{"release_server", server.host()},
                         {"release_referer", "https://www.example.com/"},
                         {"ca_file", certs.ca_file}}}}}};
    }
};

// Runs the check with a console writing into a file; returns what it printed.
std::string run_check(const Value& inner) {
    // One temporary FILE* takes both output streams, so everything the console prints at full
    // verbosity can be read back in order.
    FILE* out = std::tmpfile();
    IO::set_verbose_level(IO::VERBOSE_ALL);
    IOPtr io = IO::create_root(DEBUG, false, 0, out, out);
    check_new_vxdiag_version(io, inner);
    io->flush();
    std::rewind(out);
    // At most 64 KiB is read back; the resize trims the buffer to the byte count fread returned.
    std::string text(1 << 16, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    return text;
}

}  // namespace

TEST(ReleaseCheck, HintOnlyForANewerRecommendedRelease) {
    struct Case {
        std::string version;
        bool hint;
    };
    for (const Case& c : {Case{"5.0.1", true}, Case{"5.0.0", false}, Case{"4.9.9", false}, Case{"5.0.0.1", true}}) {
        SCOPED_TRACE(c.version);
        // The second product carries 9.9.9 under another description; that number must never reach
        // the output.
        ReleaseService svc(answer_with("[" + product(c.version) + ", " + product("9.9.9", "another tool") + "]"));
        std::string out = run_check(svc.inner_config());
        std::string hint = "vxdiag latest version is " + c.version + ", current version is 5.0.0, please update "
                           "vxdiag to the latest version";
        if (c.hint)
            EXPECT_THAT(out, HasSubstr(hint));
        else
            EXPECT_THAT(out, Not(HasSubstr("latest version")));
        EXPECT_THAT(out, Not(HasSubstr("9.9.9")));  // other products are not judged
        auto got = svc.server.received();
        ASSERT_FALSE(got.empty());
        // Only the last kept request is inspected for method, body and headers.
        const auto& post = got.back();
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.body, R"({"type": "community"})");
        EXPECT_EQ(post.headers.at("Referer"), "https://www.example.com/");
        EXPECT_EQ(post.headers.at("Content-Type"), "application/json; charset=utf-8");
    }
}

TEST(ReleaseCheck, BadAnswersGiveOneVerboseLine) {
    // Three bad answers: only three categories, so the fourth is missing; a non-JSON page; and a
    // data object without the category list.
    for (const std::string& answer : {answer_with("[" + product("6.0.0") + "]", 3), std::string("<html>"),
                                      std::string(R"({"data": {}})")}) {
        SCOPED_TRACE(answer);
        ReleaseService svc(answer);
        std::string out = run_check(svc.inner_config());
        EXPECT_THAT(out, HasSubstr("Error: "));
        EXPECT_THAT(out, Not(HasSubstr("latest version")));
    }
}

TEST(ReleaseCheck, UntrustedOrUnreachableServiceIsSilent) {
    TestCerts certs;
    // The rogue server shows a certificate from a CA that is not in ca_file. The zero POST count
    // shows no request got past the handshake to the route.
    TlsServer rogue(certs, true);
    rogue.svr().Post(RELEASES, [](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer_with("[" + product("6.0.0") + "]"), "application/json");
    });
    rogue.start();
    Value inner{{"vxdiag", {{"services", {{"release_server", rogue.base()}, {"ca_file", certs.ca_file}}}}}};
    std::string out = run_check(inner);
    EXPECT_THAT(out, Not(HasSubstr("latest version")));
    EXPECT_EQ(rogue.count("POST", RELEASES), 0u);

    // Nothing set: nothing asked, and the verbose output says why.
    EXPECT_THAT(run_check(Value::object()), HasSubstr("no release service is set"));
    // A plain-http address is refused rather than used without TLS.
    Value plain{{"vxdiag", {{"services", {{"release_server", "http://127.0.0.1:1"}}}}}};
    EXPECT_THAT(run_check(plain), HasSubstr("is not an https address"));
}

// Two runs of the built binary against one service. The count staying at 1 after the silent run
// shows silent mode skips the request, not just the printed hint.
TEST(ReleaseCheck, EndOfRunOutsideSilentModeOnly) {
    ReleaseService svc(answer_with("[" + product("5.1.0") + "]"));
    cli_test::CliSandbox box;
    std::vector<std::string> args = {"rca", "list", "--inner_config", "vxdiag.services.release_server=" + svc.server.host(),
                                     "--inner_config", "vxdiag.services.ca_file=" + svc.certs.ca_file};
    cli_test::CliRun r = box.run(args);
    EXPECT_THAT(r.out, HasSubstr("vxdiag latest version is 5.1.0, current version is 5.0.0"));
    EXPECT_EQ(svc.server.count("POST", RELEASES), 1u);

    // Appended after the earlier settings, so the server and CA stay the same and only silent mode
    // differs.
    args.insert(args.end(), {"--inner_config", "vxdiag.logger.silent=true"});
    cli_test::CliRun silent = box.run(args);
    EXPECT_THAT(silent.out, Not(HasSubstr("latest version")));
    EXPECT_EQ(svc.server.count("POST", RELEASES), 1u);
}

}  // namespace outside_release_test
