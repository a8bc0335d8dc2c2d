#include <gtest/gtest.h>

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
    HttpRequest req;
    req.url = "https://127.0.0.1:1/";
    EXPECT_THROW(HttpClient::perform(req), HttpError);
}

}  // namespace http_client_test
