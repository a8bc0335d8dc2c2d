// The one masking of secrets: a table of argument shapes and option forms,
// each with secrets of sizes 10x apart, through the masking itself and the
// displays built on it. No secret may survive in any text they make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/tool/secret_mask.hpp"
#include "handler/agent/cli/acp_server.hpp"
#include "handler/agent/display/tool_display.hpp"
#include "handler/agent/graph/cli_agent.hpp"
#include "handler/agent/runtime/approval.hpp"
#include "handler/agent/session/debug_log.hpp"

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
        {{"sshpass", "-p", "@", "ssh", "h"}},
        {{"sudo", "sshpass", "-p@", "ssh", "h"}},
        {{"curl", "--authorization", "Basic", "@", "https://host.example/"}},
        {{"tool", "--api-key=Bearer", "@"}},
        {{"http", "Authorization=Basic", "@"}},
        {{"curl", "https://host.example/x?access_token=@&a=1"}},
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
    // sshpass, a URL's first query parameter, a scheme word after "=".
    "sshpass -p %S ssh u@h",
    "sshpass -p%S",
    "curl 'https://host.example/x?token=%S&a=1'",
    "?token=%S&a=1",
    "Authorization=Basic %S",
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
    // The size of a secret is shown; text under such a name is still masked.
    for (const char* count : {"token_len", "password_length", "key-count", "secret_size"}) {
        EXPECT_FALSE(is_secret_key(count)) << count;
        EXPECT_EQ(mask_secret_text(std::string("x ") + count + "=14 y"), std::string("x ") + count + "=14 y");
        EXPECT_EQ(mask_secret_text(std::string(count) + "=hunter2"), std::string(count) + "=***");
    }
    EXPECT_EQ(mask_secret_text("token=14"), "token=***");
}

TEST(SecretMask, CommandsWithoutSecretsStayAsTheyWere) {
    for (const char* text : {"mkdir -pv /tmp/x", "ssh -p 22 host", "cp -pr a b", "ls --color=auto /x",
                             "curl https://host.example/a@b", "grep -r pass_count src | head", "echo 000000000",
                             "ps -p 12", "select a=b from t where k = 'v'", "echo \"hello world\"",
                             "sh -c 'ls -la /tmp'", "curl -H 'Accept: text/plain' https://host.example/",
                             "jq '{\"name\": .x, \"count\": 1}' f.json", "echo 'a \"b\" c'"})
        EXPECT_EQ(mask_secret_text(text), text);
}

// ---- secrets by shape: a table generated from where a secret is carried,
// the shape it has and how it is quoted, with secrets of sizes 10x apart ----

// A shape of secret: the text of a command or a line holding it, the same
// as command-line words, and as a value of a tool's arguments (each may be
// absent). `needle` is what of the secret must never show.
struct Shape {
    std::string name;
    std::function<std::string(const std::string&)> text;
    std::function<std::vector<std::string>(const std::string&)> words;
    std::function<Value(const std::string&)> value;
    std::string needle = "QjZ";
    size_t fixed_size = 0;  // a key of one length only
};

std::vector<Shape> secret_shapes() {
    std::vector<Shape> out;
    // {"name": "Authorization", "value": ...} pairs: every label and value key
    // in three cases, labels naming a secret, either order, with and without
    // blanks.
    const std::vector<std::string> label_keys = {"name", "Name", "NAME", "key", "Key", "header", "HEADER"};
    const std::vector<std::string> value_keys = {"value", "Value", "VALUE"};
    const std::vector<std::string> labels = {"Authorization", "X-Api-Key", "Cookie", "proxy-authorization", "Set-Cookie"};
    int n = 0;
    for (const auto& lk : label_keys)
        for (const auto& vk : value_keys) {
            const std::string label = labels[n % labels.size()];
            const bool value_first = n % 2 == 1, compact = n % 3 == 2;
            ++n;
            auto json = [=](const std::string& s) {
                const std::string sep = compact ? "," : ", ", colon = compact ? ":" : ": ";
                const std::string l = "\"" + lk + "\"" + colon + "\"" + label + "\"";
                const std::string v = "\"" + vk + "\"" + colon + "\"Bearer " + s + "\"";
                return "{" + (value_first ? v + sep + l : l + sep + v) + "}";
            };
            auto obj = [=](const std::string& s) {
                Value o = Value::object();
                if (value_first) append_member(o, vk, "Bearer " + s);
                append_member(o, lk, label);
                if (!value_first) append_member(o, vk, "Bearer " + s);
                return o;
            };
            out.push_back({"pair " + lk + "/" + vk + " " + label,
                           [=](const std::string& s) { return "curl -d '" + json(s) + "' https://h.example/x"; },
                           [=](const std::string& s) { return std::vector<std::string>{"curl", "-d", json(s), "https://h.example/x"}; },
                           [=](const std::string& s) {
                               return Value{{"headers", Value::array({Value{{"name", "Accept"}, {"value", "json"}}, obj(s)})},
                                            {"note", "sent as " + json(s)}};
                           }});
        }
    // "user:password" of an option.
    for (const std::string form : {"-u admin:@", "--user admin:@", "--user=admin:@", "-uadmin:@", "-U proxy:@",
                                   "--proxy-user=proxy:@", "-u 'admin:@'", "-u :@"}) {
        auto fill = [form](const std::string& s) {
            std::string f = form;
            f.replace(f.find('@'), 1, s);
            return f;
        };
        out.push_back({"option " + form, [=](const std::string& s) { return "curl -s " + fill(s) + " https://h.example/x"; },
                       [=](const std::string& s) {
                           std::vector<std::string> w = {"curl", "-s"};
                           std::string f = fill(s);
                           size_t sp = f.find(' ');
                           if (sp == std::string::npos) {
                               w.push_back(f);
                           } else {
                               w.push_back(f.substr(0, sp));
                               std::string v = f.substr(sp + 1);
                               if (v.front() == '\'') v = v.substr(1, v.size() - 2);
                               w.push_back(v);
                           }
                           w.push_back("https://h.example/x");
                           return w;
                       },
                       nullptr});
    }
    // Keys known by their prefix, where no name says what they are.
    struct Key {
        std::string prefix;
        size_t fixed = 0;
        std::string needle = "QjZ";
    };
    for (const Key& k : {Key{"sk-"}, Key{"sk-proj-"}, Key{"sk-ant-api03-"}, Key{"sk_live_"}, Key{"ghp_"}, Key{"gho_"},
                         Key{"github_pat_11A"}, Key{"xoxb-1234-"}, Key{"xoxp-"}, Key{"xoxa-2-"}, Key{"glpat-"},
                         Key{"nvapi-"}, Key{"tvly-dev-"}, Key{"lsv2_pt_"}, Key{"hf_"}, Key{"npm_"}, Key{"AIza", 35},
                         Key{"AKIA", 16, "QJZ7"}, Key{"eyJ"}}) {
        auto token = [k](const std::string& s) {
            if (k.prefix == "eyJ") return "eyJ" + s + ".eyJ" + s + "." + s;  // a signed token
            if (k.needle == "QJZ7") {
                std::string body;
                while (body.size() < k.fixed) body += "QJZ7";
                return k.prefix + body.substr(0, k.fixed);
            }
            return k.prefix + s;
        };
        const int v = static_cast<int>(out.size() % 4);
        out.push_back({"key " + k.prefix,
                       [=](const std::string& s) {
                           const std::string t = token(s);
                           return v == 0   ? "echo " + t + " | tee /tmp/x"
                                  : v == 1 ? "curl -H 'X-Auth: " + t + "' https://h.example/x"
                                  : v == 2 ? t
                                           : "export PLAIN_VAR=" + t + " && ./run";
                       },
                       [=](const std::string& s) { return std::vector<std::string>{"tool", "--header", "X-Auth: " + token(s), token(s)}; },
                       [=](const std::string& s) { return Value{{"note", "use " + token(s) + " here"}, {"list", Value::array({token(s), 1})}}; },
                       k.needle, k.fixed});
    }
    return out;
}

std::string double_quoted(const std::string& t) {
    std::string out = "\"";
    for (char c : t) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

// How a text is quoted or nested where it is found; nullopt: not this way.
const std::vector<std::pair<std::string, std::function<std::optional<std::string>(const std::string&)>>>& wraps() {
    static const std::vector<std::pair<std::string, std::function<std::optional<std::string>(const std::string&)>>> w = {
        {"as written", [](const std::string& t) { return t; }},
        {"sh -c \"...\"", [](const std::string& t) { return "sh -c " + double_quoted(t); }},
        {"bash -c '...'",
         [](const std::string& t) -> std::optional<std::string> {
             if (t.find('\'') != std::string::npos) return std::nullopt;
             return "bash -c '" + t + "'";
         }},
        {"nested twice", [](const std::string& t) { return "su app -c " + double_quoted("sh -c " + double_quoted(t)); }},
        {"a line of a log", [](const std::string& t) { return "2024-05-01 10:00:00 [agent] ran: " + t + "\nnext line"; }},
    };
    return w;
}

// Where a tool call carries a text: its tool and arguments.
std::vector<std::pair<std::string, Value>> text_carriers(const std::string& t) {
    return {
        {"execute", Value{{"command", t}}},
        {"probe_tool", Value{{"note", t}, {"host", "h1"}}},
        {"probe_tool", Value{{"payload", json_dumps(Value{{"cmd", t}, {"n", 1}})}}},
        {"probe_tool", Value{{"payload", json_dumps(Value{{"inner", json_dumps(Value{{"cmd", t}})}})}}},
        {"probe_tool", Value{{"steps", Value::array({Value{{"run", t}, {"n", 2}}})}}},
    };
}

// Where a tool call carries a value.
std::vector<Value> value_carriers(const Value& v) {
    return {v, Value{{"body", json_dumps(v)}}, Value{{"body", json_dumps(Value{{"inner", json_dumps(v)}})}},
            Value{{"outer", Value::array({v})}}};
}

// Every text shown of a call: the arguments masked (the previews, the
// editor's raw input, hook and log lines), the tool-call line, the approval
// description, the editor's title, and for a shell call the menu's command
// line and the description an editor is sent.
std::vector<std::string> displays_of(const std::string& tool, const Value& args) {
    std::vector<std::string> out = {json_dumps(mask_secrets(args)),
                                    agent::format_tool_display(tool, args),
                                    agent::default_approval_description(agent::ToolCall{"call_1", tool, args}),
                                    agent::acp_tool_title(tool, args)};
    if (tool == "execute") {
        out.push_back(mask_secret_text(args["command"].get<std::string>()));
        out.push_back(agent::format_execute_description(agent::ToolCall{"call_1", tool, args}));
    }
    return out;
}

TEST(SecretMask, EveryShapeInEveryCarrierQuotingAndSize) {
    size_t rows = 0;
    for (const Shape& shape : secret_shapes()) {
        for (size_t size : {40u, 400u, 4000u}) {
            if (shape.fixed_size && size != 40u) continue;
            const std::string s = secret_of(shape.fixed_size ? shape.fixed_size : size);
            auto check = [&](const std::string& where, const std::vector<std::string>& shown) {
                ++rows;
                for (const auto& out : shown)
                    ASSERT_EQ(out.find(shape.needle), std::string::npos)
                        << shape.name << ", size " << size << ", " << where << ":\n" << out.substr(0, 600);
                // The first is whole (the others may be cut before the mask).
                ASSERT_NE(shown[0].find("***"), std::string::npos) << shape.name << ", " << where << ":\n"
                                                                  << shown[0].substr(0, 600);
            };
            if (shape.text) {
                for (const auto& [wrap, apply] : wraps()) {
                    const auto t = apply(shape.text(s));
                    if (!t) continue;
                    check("text " + wrap, {mask_secret_text(*t), mask_secrets_in_text(*t), agent::mask_log_secrets(*t)});
                    for (const auto& [tool, args] : text_carriers(*t)) check(wrap + " in " + json_dumps(args).substr(0, 60), displays_of(tool, args));
                }
            }
            if (shape.words) {
                const auto words = shape.words(s);
                std::string joined;
                for (const auto& w : mask_argv(words)) joined += w + " ";
                Value list = Value::array();
                for (const auto& w : words) list.push_back(w);
                check("words", {joined, json_dumps(mask_secrets(list))});
                check("words in a call", displays_of("probe_tool", Value{{"argv", list}}));
            }
            if (shape.value)
                for (const Value& args : value_carriers(shape.value(s))) check("value " + json_dumps(args).substr(0, 60), displays_of("probe_tool", args));
        }
    }
    EXPECT_GT(rows, 2000u);
}

// ---- the grammar of written forms, every combination ----

std::string filled(std::string text, const std::string& s) {
    for (size_t at; (at = text.find("%S")) != std::string::npos;) text.replace(at, 2, s);
    return text;
}

// A form as written ("%S" the secret) and what of it must still show.
struct WrittenForm {
    std::string text;
    std::vector<std::string> kept;
};

std::vector<WrittenForm> written_forms() {
    std::vector<WrittenForm> out;
    // A secret's name in any case, after each separator, its value alone or
    // after an Authorization scheme in any case; the form alone, before more
    // words and after another command.
    struct Sep {
        std::string form;  // N: the name, V: the value
        bool rest_of_line;  // a header with a blank: the rest of the line goes
    };
    const std::vector<Sep> seps = {{"N=V", false},        {"N: V", true},         {"N:V", false},
                                   {"--N V", false},      {"--N=V", false},       {"\"N\": \"V\"", false},
                                   {"N='V'", false},      {"'N: V'", false},      {"\"N=V\"", false}};
    const std::vector<std::string> names = {"Authorization", "authorization", "PROXY-AUTHORIZATION",
                                            "X-Api-Key",     "access_token",  "Password"};
    const std::vector<std::string> schemes = {"", "Bearer ", "basic ", "TOKEN ", "Digest "};
    const std::vector<std::pair<std::string, std::string>> places = {
        {"", ""}, {"curl -s ", " https://h.example/x"}, {"cd /tmp && tool ", ""}};
    size_t n = 0;
    for (const auto& sep : seps)
        for (const auto& name : names)
            for (const auto& scheme : schemes) {
                const auto& [before, after] = places[n++ % places.size()];
                std::string form = sep.form;
                form.replace(form.find('N'), 1, name);
                form.replace(form.find('V'), 1, scheme + "%S");
                WrittenForm f{before + form + after, {}};
                // One "name='value'" item alone is masked whole after "=".
                const bool item_alone = before.empty() && after.empty() && sep.form == "N='V'";
                if (!scheme.empty() && !item_alone) f.kept.push_back(scheme.substr(0, scheme.size() - 1));
                if (!before.empty()) f.kept.push_back(before);
                if (!after.empty() && !sep.rest_of_line) f.kept.push_back(after);
                out.push_back(std::move(f));
            }
    // A parameter of a URL's query or fragment: first, inside, last, alone;
    // bare or quoted.
    const std::vector<std::string> params = {"token", "ACCESS_TOKEN", "api_key", "Password", "client-secret"};
    const std::vector<std::string> queries = {"?N=%S", "?N=%S&a=1", "?a=1&N=%S", "?a=1&N=%S&b=2", "#N=%S", "#a=1&N=%S"};
    const std::vector<std::string> quotes = {"", "'", "\""};
    n = 0;
    for (const auto& param : params)
        for (const auto& query : queries) {
            const std::string q = quotes[n % quotes.size()];
            const std::string base = n++ % 2 ? "https://h.example/x" : "https://h.example:8443/a/b";
            std::string url = base + query;
            url.replace(url.find('N'), 1, param);
            WrittenForm f{"curl -s " + q + url + q + " | head", {base, "| head"}};
            if (query.find("a=1") != std::string::npos) f.kept.push_back("a=1");
            if (query.find("b=2") != std::string::npos) f.kept.push_back("b=2");
            out.push_back(std::move(f));
        }
    // The password options of the programs that take one: sshpass attached
    // or apart, a database client attached only; quoted or not, behind the
    // words that run another program.
    const std::string ssh_tail = " ssh -o ConnectTimeout=5 u@h uptime";
    for (const std::string program : {"sshpass", "/usr/bin/sshpass", "sudo sshpass", "env LC_ALL=C sshpass"})
        for (const std::string option : {"-p%S", "-p %S", "-p'%S'", "-p \"%S\"", "-p '%S'"})
            out.push_back({program + " " + option + ssh_tail, {program, ssh_tail}});
    for (const std::string program : {"mysql", "mariadb", "/usr/bin/mysqldump", "sudo mysql"})
        for (const std::string option : {"-p%S", "-p'%S'", "-p\"%S\""})
            out.push_back({program + " -uroot " + option + " -h 127.0.0.1 db", {program, "-h 127.0.0.1 db"}});
    return out;
}

TEST(SecretMask, EveryCombinationOfTheWrittenForms) {
    const auto forms = written_forms();
    for (size_t size : {1u, 10u, 100u, 1000u}) {
        const std::string s = secret_of(size);
        for (const auto& f : forms) {
            const std::string text = filled(f.text, s);
            for (const std::string& shown : {mask_secret_text(text), mask_secrets_in_text(text),
                                             agent::format_tool_display("execute", Value{{"command", text}})})
                ASSERT_EQ(shown.find("QjZ"), std::string::npos) << f.text << "\n" << shown;
            // Whole here (the tool-call line may cut before the mask).
            const std::string shown = mask_secret_text(text);
            ASSERT_NE(shown.find("***"), std::string::npos) << f.text;
            for (const auto& k : f.kept) EXPECT_NE(shown.find(k), std::string::npos) << f.text << " lost " << k << ": " << shown;
        }
    }
    // As the reported forms read once masked.
    const std::vector<std::pair<std::string, std::string>> exact = {
        {"sshpass -p pw1 ssh u@h", "sshpass -p *** ssh u@h"},
        {"sshpass -ppw1 ssh u@h", "sshpass -p*** ssh u@h"},
        {"sshpass -p pw1 ssh -p 22 u@h", "sshpass -p *** ssh -p 22 u@h"},  // ssh's "-p" is a port
        {"curl 'https://h.example/x?token=pw1&a=1'", "curl 'https://h.example/x?token=***&a=1'"},
        {"Authorization=Basic pw1 next", "Authorization=Basic *** next"},
        {"curl -H 'Authorization:Bearer pw1' h", "curl -H 'Authorization:Bearer ***' h"},
        {"tool --auth-token Bearer pw1 --port 1", "tool --auth-token Bearer *** --port 1"},
    };
    for (const auto& [text, shown] : exact) EXPECT_EQ(mask_secret_text(text), shown);
    EXPECT_EQ(mask_argv({"http", "Authorization=Basic", "pw1", "x"}),
              (std::vector<std::string>{"http", "Authorization=Basic", "***", "x"}));
    EXPECT_EQ(mask_argv({"sshpass", "-p", "pw1", "ssh", "-p", "22", "u@h"}),
              (std::vector<std::string>{"sshpass", "-p", "***", "ssh", "-p", "22", "u@h"}));
}

// What only looks like a secret is shown as it is: names of files and
// counts, words that start like a key, "-u" with a name or a uid:gid, pairs
// whose label names no secret.
TEST(SecretMask, WhatOnlyLooksLikeASecretStaysReadable) {
    const std::vector<std::string> texts = {
        "sk-learn is a library",
        "echo sk-some-long-kebab-case-identifier-name",
        "echo task-AbCdEf0123456789abcdefXYZ0 disk-AbCdEf0123456789abcdefXYZ0",
        "ghp_short xoxb-123 glpat-x tvly- hf_abc",
        "echo AKIAIOSFODNN7EXAMPL1X",
        "echo eyJhbGciOiJIUzI1NiJ9 eyJ.eyJ.x",
        "curl -u admin https://h.example/x",
        "curl -u admin: https://h.example/x",
        "docker run -u 1000:1000 img && docker exec --user=0:0 c ls",
        "mysql -u root -p -h 127.0.0.1",
        "sort -u names.txt; ls -U /tmp",
        "git log --user-agent=x --author=me",
        "curl -d '{\"name\": \"Accept\", \"value\": \"json\"}' https://h.example/x",
        "echo '{\"Name\":\"Content-Type\",\"Value\":\"text/plain\"}'",
        "jq '.[] | {\"name\": .n, \"value\": .v}' f.json",
        "[WARN] token expired at 10:00",
        "ssh -o ssh_key_file=/home/u/.ssh/id_rsa host keyword=timeout",
        "echo {\"header\": \"Content-Type\", \"value\": \"json\"}",
        "curl 'https://h.example/x?page=2&sort=asc#top'",
        "echo Basic auth is off; ls -p /tmp",
        "sshpass -f /home/u/.pw ssh host",
        "echo token_count:5 Content-Type:json",
    };
    for (const auto& t : texts) {
        EXPECT_EQ(mask_secret_text(t), t);
        EXPECT_EQ(mask_secrets_in_text(t), t);
        EXPECT_EQ(agent::mask_log_secrets(t), t);
        EXPECT_EQ(agent::format_tool_display("execute", Value{{"command", t}}).find("***"), std::string::npos) << t;
    }
    const std::vector<Value> values = {
        Value{{"ssh_key_file", "/home/u/.ssh/id_rsa"}, {"keyword", "timeout"}, {"max_tokens", 512}},
        Value{{"headers", Value::array({Value{{"Name", "Accept"}, {"Value", "json"}}})}},
        Value{{"header", "Content-Type"}, {"value", "text/plain"}},
        Value{{"note", "[1, 2, 3]"}, {"list", "[{\"name\": \"Accept\", \"value\": \"json\"}]"}},
        Value{{"run", Value::array({"docker", "run", "-u", "1000:1000", "img"})}},
        Value{{"run", Value::array({"curl", "-u", "admin", "--user=root", "-uroot", "https://h.example/x"})}},
        Value{{"pair", Value{{"name", "Authorization"}}}},
    };
    for (const auto& v : values) EXPECT_EQ(mask_secrets(v), v) << json_dumps(v);
    // The label of a masked pair stays readable.
    EXPECT_EQ(mask_secrets(Value{{"Header", "Authorization"}, {"Value", "Bearer x"}}),
              (Value{{"Header", "Authorization"}, {"Value", "***"}}));
    EXPECT_EQ(mask_secret_text("curl -d '{\"name\":\"Cookie\",\"value\":\"abc\"}' h"),
              "curl -d '{\"name\":\"Cookie\",\"value\":\"***\"}' h");
}

// A command that starts with an assignment shows the rest of its words:
// what runs is what the approval shows. One item alone is masked whole.
TEST(SecretMask, AnAssignmentBeforeACommandHidesOnlyItsValue) {
    EXPECT_EQ(mask_secret_text("DB_PASS=x1 rm -rf /tmp/x"), "DB_PASS=*** rm -rf /tmp/x");
    EXPECT_EQ(mask_secret_text("API_TOKEN='a b' ./run.sh --fast"), "API_TOKEN='***' ./run.sh --fast");
    EXPECT_EQ(mask_secret_text("tenant_sys.password=a1"), "tenant_sys.password=***");
    EXPECT_EQ(mask_argv({"--config", "tenant_sys.password=a b c"})[1], "tenant_sys.password=***");
    EXPECT_EQ(mask_argv({"vxdiag", "--env=password=a b"})[1], "--env=password=***");
    EXPECT_EQ(mask_secret_text("Authorization: Bearer abc.def"), "Authorization: Bearer ***");
}

}  // namespace secret_mask_test
