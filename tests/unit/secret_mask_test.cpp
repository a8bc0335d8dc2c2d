// The one masking of secrets: a table of argument shapes and option forms,
// each with secrets of sizes 10x apart, through the masking itself and the
// displays built on it. No secret may survive in any text they make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tool/secret_mask.hpp"
#include "handler/agent/display/tool_display.hpp"
#include "handler/agent/runtime/approval.hpp"

namespace secret_mask_test {

using namespace vxdiag;

// A secret of `size` characters none of the keys, words or masks contain.
std::string secret_of(size_t size) {
    std::string s;
    while (s.size() < size) s += "QjZ";
    return s.substr(0, size);
}

const std::vector<std::string> kSecretKeys = {"password", "db_password", "SSH_Password", "api_key", "API-Key",
                                             "apiKey",   "token",       "access_token", "client_secret",
                                             "credential", "authorization", "pwd"};

// Argument maps holding `s` under `key` in every shape a tool call or an
// option record takes.
std::vector<Value> shapes(const std::string& key, const std::string& s) {
    return {
        Value{{key, s}, {"host", "h1"}},
        Value{{"outer", {{key, s}}}},
        Value{{"list", Value::array({Value{{"a", 1}}, Value{{key, s}}})}},
        Value{{"deep", {{"l", Value::array({Value::array({Value{{"m", {{key, s}}}}})})}}}},
        Value{{key, {{"inner", s}}}},
        Value{{key, Value::array({s, s})}},
        Value{{key, ""}, {"other", {{key, s}}}},
        Value{{"env", Value::array({"host=h", key + "=" + s})}},
        Value{{"conf", "{\"" + key + "\": \"" + s + "\", \"port\": 1}"}},
        Value{{"argv", Value::array({"--" + key, s, "--port", "1"})}},
        Value{{"url", "https://user:" + s + "@host.example/x"}},
    };
}

TEST(SecretMask, NoSecretSurvivesAnyShapeOrDisplay) {
    for (size_t size : {1u, 10u, 100u, 1000u}) {
        const std::string s = secret_of(size);
        for (const auto& key : kSecretKeys) {
            for (const Value& args : shapes(key, s)) {
                SCOPED_TRACE(json_dumps(args).substr(0, 200));
                const Value masked = mask_secrets(args);
                const std::string texts[] = {
                    json_dumps(masked),
                    agent::format_tool_display("probe_tool", args),
                    agent::default_approval_description(agent::ToolCall{"call_1", "probe_tool", args}),
                };
                for (const auto& text : texts) {
                    EXPECT_EQ(text.find(s), std::string::npos) << text;
                    EXPECT_EQ(text.find("QjZ"), std::string::npos) << text;
                }
                EXPECT_NE(json_dumps(masked).find("***"), std::string::npos) << json_dumps(masked);
            }
        }
    }
}

TEST(SecretMask, EveryMaskIsTheFixedOne) {
    for (size_t size : {0u, 1u, 10u, 100u}) {
        const std::string s = secret_of(size);
        Value out = mask_secrets(Value{{"password", s}, {"n", {{"token", 12345}}}, {"k", {{"api_key", nullptr}}}});
        EXPECT_EQ(out, (Value{{"password", "***"}, {"n", {{"token", "***"}}}, {"k", {{"api_key", "***"}}}}));
    }
}

TEST(SecretMask, WhatIsNoSecretStaysAsItWas) {
    const Value plain{{"host", "h1"},          {"max_tokens", 512},        {"sql", "select a=b from t"},
                      {"note", "x = password"}, {"path", "/etc/passwords.txt"}, {"url", "https://host.example/a@b"},
                      {"items", {"a=b", "-v"}}, {"count", {{"total_tokens", 3}}}};
    EXPECT_EQ(mask_secrets(plain), plain);
}

TEST(SecretMask, OptionFormsOfEveryLeaf) {
    struct Form {
        std::vector<std::string> words;  // "@" stands for the secret
    };
    const std::vector<Form> forms = {
        {{"vxdiag", "gather", "log", "--password", "@"}},
        {{"vxdiag", "gather", "log", "--password=@"}},
        {{"vxdiag", "analyze", "sql", "--pa", "@"}},
        {{"vxdiag", "gather", "log", "--config_password", "@"}},
        {{"vxdiag", "gather", "log", "--config_p=@"}},
        {{"vxdiag", "gather", "log", "--config", "tenant_sys.password=@"}},
        {{"vxdiag", "gather", "log", "--config=vxcluster.servers.nodes[0].ssh_password=@"}},
        {{"vxdiag", "display", "--env", "password=@"}},
        {{"vxdiag", "display", "--env", "pwd=@"}},
        {{"vxdiag", "display", "--env", "{\"host\": \"h\", \"password\": \"@\"}"}},
        {{"vxdiag", "display", "--env", "{\"db\": {\"pwd\": \"@\"}}"}},
        {{"vxdiag", "check", "--inner_config", "vxdiag.llm.api_key=@"}},
        {{"vxdiag", "config", "-p", "@"}},
        {{"vxdiag", "config", "-p@"}},
        {{"vxdiag", "config", "-p=@"}},
        {{"vxdiag", "tool", "crypto_config", "--key", "@"}},
        {{"vxdiag", "tool", "crypto_config", "--ke=@"}},
        {{"zorvane", "--api_key", "@"}},
        {{"mysql", "-u", "root", "-p@", "db"}},
        {{"/usr/bin/mysqldump", "--password=@"}},
        {{"sh", "-c", "curl -H 'x: y' https://u:@@host.example/"}},
        {{"zorvane", "--mcp-url=https://u:@@host.example/mcp"}},
    };
    for (size_t size : {1u, 10u, 100u}) {
        const std::string s = secret_of(size);
        for (const auto& f : forms) {
            std::vector<std::string> words;
            for (std::string w : f.words) {
                for (size_t at; (at = w.find('@')) != std::string::npos && w.find("@host") != at;)
                    w.replace(at, 1, s);
                words.push_back(w);
            }
            std::string shown;
            for (const auto& w : mask_argv(words)) shown += w + " ";
            EXPECT_EQ(shown.find("QjZ"), std::string::npos) << shown;
            EXPECT_NE(shown.find("***"), std::string::npos) << shown;
            // A list of words inside a value is masked the same way.
            Value as_value = Value::array();
            for (const auto& w : words) as_value.push_back(w);
            EXPECT_EQ(json_dumps(mask_secrets(as_value)).find("QjZ"), std::string::npos);
        }
    }
}

// Texts that hold a secret somewhere inside: commands, option values, SQL,
// log lines. "%S" stands for the secret.
const std::vector<std::string> kFreeTextForms = {
    "curl https://admin:%S@host.example/x",
    "curl -s 'https://admin:%S@host.example:8080/x?y=1'",
    "git clone https://u:%S@host.example/repo.git && cd repo",
    "export DATABASE_URL=mysql://root:%S@db/x",
    "url=mysql://root:%S@h",
    "mysql --password=%S -e 'select 1'",
    "mysql --password='%S' -h h",
    "mysql -u root --password %S db",
    "mysql -uroot -p%S -h 127.0.0.1",
    "cd /tmp; sudo mysqldump -p%S db > d.sql",
    "/usr/bin/mariadb -p'%S'",
    "MYSQL_PWD=%S mysql -u root",
    "db_pass=%S ./run.sh",
    "env API_TOKEN=\"%S\" ./x",
    "CREATE USER u IDENTIFIED BY '%S'",
    "alter user u identified   by password \"%S\";",
    "line one\nclient_secret=%S\nline three",
    "run --db-passwd %S --port 1",
    // Inside quotes: a statement given to a program, a command given to a shell.
    "echo \"CREATE USER u IDENTIFIED BY '%S'\" | mysql",
    "sh -c \"mysql -uroot -p%S -e 'select 1'\"",
    "bash -c 'DB_PASS=%S ./run.sh'",
    "ssh host \"mysql --password=%S\"",
    "su - app -c \"sh -c 'export API_TOKEN=%S; ./x'\"",
    "curl -H 'Authorization: Bearer %S' https://host.example/x",
    "curl -H \"X-Api-Key: %S\" https://host.example/x",
    "curl -d '{\"user\": \"u\", \"password\": \"%S\"}' https://host.example/x",
    // Escaped quotes inside double quotes, as a shell reads them.
    "curl -d \"{\\\"password\\\": \\\"%S\\\"}\" https://host.example/x",
    "sh -c \"curl -H \\\"Authorization: Bearer %S\\\"\"",
    "mysql -e \"CREATE USER u IDENTIFIED BY \\\"%S\\\"\"",
    "sh -c \"sh -c \\\"mysql --password=\\\\\\\"%S\\\\\\\"\\\"\"",
};

TEST(SecretMask, SecretsAnywhereInAText) {
    for (size_t size : {1u, 10u, 100u, 1000u}) {
        const std::string s = secret_of(size);
        for (const auto& form : kFreeTextForms) {
            std::string text = form;
            for (size_t at; (at = text.find("%S")) != std::string::npos;) text.replace(at, 2, s);
            SCOPED_TRACE(form);
            const Value args{{"command", text}};
            const std::string shown[] = {
                mask_secret_text(text),
                json_dumps(mask_secrets(args)),
                agent::format_tool_display("execute", args),
                agent::default_approval_description(agent::ToolCall{"call_1", "execute", args}),
            };
            for (const auto& out : shown) {
                EXPECT_EQ(out.find("QjZ"), std::string::npos) << out;
                EXPECT_NE(out.find("***"), std::string::npos) << out;
            }
        }
    }
}

TEST(SecretMask, SecretsByShape) {
    const std::string s = secret_of(30);
    const std::vector<Value> shaped = {
        Value{{"headers", Value::array({Value{{"name", "Accept"}, {"value", "json"}},
                                        Value{{"name", "Authorization"}, {"value", "Bearer " + s}}})}},
        Value{{"headers", Value::array({Value{{"key", "X-Api-Key"}, {"value", s}}})}},
        Value{{"tokens", Value::array({s, s})}},
        Value{{"refresh_tokens", s}},
    };
    for (const auto& args : shaped) {
        const std::string shown[] = {json_dumps(mask_secrets(args)), agent::format_tool_display("http_request", args)};
        for (const auto& out : shown) EXPECT_EQ(out.find("QjZ"), std::string::npos) << out;
    }
    // The label stays readable; a harmless pair is untouched.
    EXPECT_EQ(mask_secrets(shaped[0]),
              (Value{{"headers", Value::array({Value{{"name", "Accept"}, {"value", "json"}},
                                               Value{{"name", "Authorization"}, {"value", "***"}}})}}));
}

TEST(SecretMask, OneRuleForNamesAndValues) {
    for (const char* name : {"MYSQL_PWD", "db_pass", "OPENAI_API_KEY", "GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY",
                             "PGPASSWORD", "DB_PASSWD", "GOOGLE_APPLICATION_CREDENTIALS", "ssh-key"})
        EXPECT_TRUE(is_secret_name(name)) << name;
    for (const char* name : {"HOME", "PATH", "DATABASE_URL", "ssh_key_file", "global_ssh_key_file", "keyword", "host"})
        EXPECT_FALSE(is_secret_name(name)) << name;
    EXPECT_TRUE(is_secret_entry("DATABASE_URL", "mysql://root:pw@host/x"));
    EXPECT_TRUE(is_secret_entry("X", "jdbc:mysql://u:pw@h/db"));
    EXPECT_FALSE(is_secret_entry("DATABASE_URL", "mysql://root@host/x"));
    EXPECT_FALSE(is_secret_entry("HOME", "/home/u"));
    EXPECT_FALSE(is_secret_key("max_tokens"));
    EXPECT_TRUE(is_secret_key("access_token"));
}

TEST(SecretMask, CommandsWithoutSecretsStayAsTheyWere) {
    for (const char* text : {"mkdir -pv /tmp/x", "ssh -p 22 host", "cp -pr a b", "ls --color=auto /x",
                             "curl https://host.example/a@b", "grep -r pass_count src | head", "echo 000000000",
                             "ps -p 12", "select a=b from t where k = 'v'", "echo \"hello world\"",
                             "sh -c 'ls -la /tmp'", "curl -H 'Accept: text/plain' https://host.example/",
                             "jq '{\"name\": .x, \"count\": 1}' f.json", "echo 'a \"b\" c'"})
        EXPECT_EQ(mask_secret_text(text), text);
}

}  // namespace secret_mask_test
