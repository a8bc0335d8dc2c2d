/*
 * Tests the HTTP client's settings helper and its failure paths against loopback only. An
 * update-server setting is turned into an https base URL, and a refused connection surfaces as an
 * error, not a response. Headers holding a CR, LF or NUL are refused before any connection is
 * opened.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/tool/http_client.hpp"

namespace http_client_test {

using namespace vxdiag;

TEST(HttpClient, HttpsBaseFromSetting) {
    EXPECT_EQ(HttpClient::https_base(""), std::nullopt);
    EXPECT_EQ(HttpClient::https_base("  / "), std::nullopt);
    EXPECT_EQ(HttpClient::https_base("updates.example.com"), "https://updates.example.com");
    EXPECT_EQ(HttpClient::https_base(" https://127.0.0.1:8443/ "), "https://127.0.0.1:8443");
    EXPECT_EQ(HttpClient::https_base("HTTPS://h/base//"), "HTTPS://h/base");
    EXPECT_THROW(HttpClient::https_base("http://updates.example.com"), VXDIAGException);
    EXPECT_THROW(HttpClient::https_base("ftp://h"), VXDIAGException);
}

TEST(HttpClient, NoAnswerIsAnError) {
    // Port 1 on loopback refuses at once.
    EXPECT_FALSE(HttpClient::probe("https://127.0.0.1:1/", 2000));
    // probe reports a refusal as false, whereas perform throws HttpError.
    HttpRequest req;
    req.url = "https://127.0.0.1:1/";
    EXPECT_THROW(HttpClient::perform(req), HttpError);
}

// A header from a configuration that holds a line break (it would add
// headers of its own) or a NUL is refused before any connection is made.
TEST(HttpClient, HeadersWithLineBreaksAreRefusedBeforeConnecting) {
    // The port in the zeroed address is 0, so the kernel picks a free one, which getsockname reads
    // back. Non-blocking lets the final accept return at once instead of waiting.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    // Four bad byte sequences, three positions and name-or-value give the 24 cases counted at the
    // end.
    int cases = 0;
    for (std::string bad : {std::string("\r"), std::string("\n"), std::string("\r\n"), std::string(1, '\0')})
        for (const std::string& at : {std::string("start"), std::string("middle"), std::string("end")})
            for (bool in_name : {false, true}) {
                std::string text = at == "start" ? bad + "X-Injected: 1" : at == "end" ? "v" + bad : "v" + bad + "X-Injected: 1";
                HttpRequest req;
                req.url = url;
                // The short timeout keeps the test bounded even if a request were sent to the
                // silent listener.
                req.timeout_ms = 300;  // the listener never answers
                req.headers.emplace_back(in_name ? "X-A" + text : "X-A", in_name ? "v" : text);
                try {
                    HttpClient::perform(req);
                    ADD_FAILURE() << "sent a header holding a control byte (" << at << ", name " << in_name << ")";
                } catch (const HttpError& e) {
                    // The error must state that nothing was sent, and must not echo the injected
                    // header text.
                    EXPECT_NE(std::string(e.what()).find("nothing was sent"), std::string::npos) << e.what();
                    EXPECT_EQ(std::string(e.what()).find("X-Injected"), std::string::npos) << e.what();
                }
                ++cases;
            }
    EXPECT_EQ(cases, 24);
    // No connection ever reached the listener.
    EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
    ::close(fd);
}

}  // namespace http_client_test
