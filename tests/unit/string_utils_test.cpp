#include <gtest/gtest.h>

#include "common/tool/string_utils.hpp"

using namespace vxdiag;
namespace SU = vxdiag::StringUtils;

TEST(StringUtilsMask, MaskValueCountsCharactersAndNeverShowsEmpty) {
    EXPECT_EQ(SU::mask_value("abc"), "***");
    EXPECT_EQ(SU::mask_value(""), "*");
    EXPECT_EQ(SU::mask_value("密码"), "**");
}

TEST(StringUtilsMask, SecretKeys) {
    for (auto k : {"password", "SSH_Password", "tenant_sys.password", "pwd", "passwd", "api_key", "API-Key",
                   "apiKey", "access_token", "token", "client_secret", "private_key"}) {
        EXPECT_TRUE(SU::is_secret_key(k)) << k;
    }
    for (auto k : {"user", "host", "max_tokens", "ssh_key_file", "port", "keyword"}) {
        EXPECT_FALSE(SU::is_secret_key(k)) << k;
    }
}

TEST(StringUtilsMask, MapMaskedAtAnyDepthInputUntouched) {
    Value in = Value::parse(R"({"db_host": "1.2.3.4", "tenant_sys": {"user": "root@sys", "password": ""},
        "nodes": [{"ip": "h1", "SSH_Password": "abc"}, [{"llm": {"api_key": "sk-12345"}}]],
        "port": 2881, "admin_password": 1234, "secret": {"a": 1}})");
    Value before = in;
    Value out = SU::mask_secret_map(in);
    EXPECT_EQ(in, before);
    EXPECT_EQ(out["tenant_sys"]["password"], "*");
    EXPECT_EQ(out["tenant_sys"]["user"], "root@sys");
    EXPECT_EQ(out["nodes"][0]["SSH_Password"], "***");
    EXPECT_EQ(out["nodes"][1][0]["llm"]["api_key"], "********");
    EXPECT_EQ(out["admin_password"], "****");
    EXPECT_EQ(out["secret"], "********");  // the text form {"a": 1} of a map value
    EXPECT_EQ(out["port"], 2881);
    EXPECT_EQ(out["db_host"], "1.2.3.4");
}

TEST(StringUtilsMask, CommandLineWords) {
    struct Case {
        std::vector<std::string> in, want;
    };
    std::vector<Case> cases = {
        {{"vxdiag", "gather", "log", "--config_password", "s3cret", "--since", "30m"},
         {"vxdiag", "gather", "log", "--config_password", "******", "--since", "30m"}},
        {{"vxdiag", "gather", "log", "--config_password=s3cret"}, {"vxdiag", "gather", "log", "--config_password=******"}},
        {{"vxdiag", "gather", "log", "--config_pass", "ab"}, {"vxdiag", "gather", "log", "--config_pass", "**"}},
        {{"vxdiag", "config", "-h", "127.0.0.1", "-p", "pw1"}, {"vxdiag", "config", "-h", "127.0.0.1", "-p", "***"}},
        {{"vxdiag", "config", "-ppw1"}, {"vxdiag", "config", "-p***"}},
        {{"vxdiag", "gather", "log", "-p", "8080"}, {"vxdiag", "gather", "log", "-p", "8080"}},
        {{"vxdiag", "tool", "crypto_config", "--key", "k1", "--file", "f"},
         {"vxdiag", "tool", "crypto_config", "--key", "**", "--file", "f"}},
        {{"vxdiag", "tool", "crypto_config", "--key=k1"}, {"vxdiag", "tool", "crypto_config", "--key=**"}},
        {{"vxdiag", "gather", "log", "--key", "k1"}, {"vxdiag", "gather", "log", "--key", "k1"}},
        {{"vxdiag", "check", "--config", "tenant_sys.password=abc", "--config", "db_host=h"},
         {"vxdiag", "check", "--config", "tenant_sys.password=***", "--config", "db_host=h"}},
        {{"vxdiag", "check", "--config=nodes[0].ssh_password=a=b"}, {"vxdiag", "check", "--config=nodes[0].ssh_password=***"}},
        {{"vxdiag", "display", "--env", "pwd=xy", "--env", "password='p w'", "--env", "user=root"},
         {"vxdiag", "display", "--env", "pwd=**", "--env", "password=*****", "--env", "user=root"}},
        {{"vxdiag", "check", "--inner_config", "vxdiag.llm.api_key=zz", "--inner_config", "check.max_workers=2"},
         {"vxdiag", "check", "--inner_config", "vxdiag.llm.api_key=**", "--inner_config", "check.max_workers=2"}},
        {{"vxdiag", "gather", "log", "--config_password"}, {"vxdiag", "gather", "log", "--config_password"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SU::mask_argv(c.in), c.want) << c.in[3];
}
