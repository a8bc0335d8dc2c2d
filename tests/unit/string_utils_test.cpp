/*
 * Exercises string helpers: secret masking in values, maps and command lines; reading key=value
 * items into database settings; placeholder filling for plain text, bound SQL and shell commands;
 * "?" parameter filling; version comparison; and small text utilities. Every check compares exact
 * output, so spacing and order are part of each contract.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "common/tool/placeholder_substitution.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"

namespace string_utils_test {

using namespace vxdiag;
namespace SU = vxdiag::StringUtils;

TEST(StringUtilsMask, MaskIsFixedWhateverTheSecret) {
    // The mask is always "***", so neither the length nor the emptiness of a secret shows.
    for (std::string_view secret : {"abc", "", "密码", "a-much-longer-secret-value"}) EXPECT_EQ(SU::mask_value(secret), "***");
}

// Matching ignores case and separators ("SSH_Password", "API-Key", "apiKey") and looks at the last
// part of a dotted path. Yet "max_tokens", "total_tokens", "ssh_key_file" and "keyword" are not
// secrets, while "token" and "refresh_token_value" are.
TEST(StringUtilsMask, SecretKeys) {
    for (auto k : {"password", "SSH_Password", "tenant_sys.password", "pwd", "passwd", "api_key", "API-Key",
                   "apiKey", "access_token", "token", "client_secret", "private_key", "aws_credentials",
                   "Authorization", "cookie", "refresh_token_value"}) {
        EXPECT_TRUE(SU::is_secret_key(k)) << k;
    }
    for (auto k : {"user", "host", "max_tokens", "total_tokens", "ssh_key_file", "port", "keyword"}) {
        EXPECT_FALSE(SU::is_secret_key(k)) << k;
    }
}

// The masked result is a copy. Keys are found inside arrays nested in arrays, and a secret whose
// value is empty, a number or a whole object becomes the plain string "***".
TEST(StringUtilsMask, MapMaskedAtAnyDepthInputUntouched) {
    Value in = Value::parse(R"({"db_host": "1.2.3.4", "tenant_sys": {"user": "root@sys", "password": ""},
        "nodes": [{"ip": "h1", "SSH_Password": "abc"}, [{"llm": {"api_key": "sk-12345"}}]],
        "port": 2881, "admin_password": 1234, "secret": {"a": 1}})");
    Value before = in;
    Value out = SU::mask_secret_map(in);
    EXPECT_EQ(in, before);
    // Nothing of the secret shows: not its length, its type, a map's shape, or that it is empty.
    for (const Value* v : {&out["tenant_sys"]["password"], &out["nodes"][0]["SSH_Password"],
                           &out["nodes"][1][0]["llm"]["api_key"], &out["admin_password"], &out["secret"]})
        EXPECT_EQ(*v, "***");
    EXPECT_EQ(out["tenant_sys"]["user"], "root@sys");
    EXPECT_EQ(out["port"], 2881);
    EXPECT_EQ(out["db_host"], "1.2.3.4");
}

// The cases show how values are found: after the option word or after "=", under unique long-name
// prefixes such as "--pa". A short "-p" is masked under "config" but not in "gather log -p 8080".
// Inside --config, --env and --inner_config items the masking follows the key, including indexed
// paths. A JSON --env value is rewritten with ", " and ": " spacing, a JSON value that fails to
// parse is masked whole, and a secret option with no value is left unchanged.
TEST(StringUtilsMask, CommandLineWords) {
    struct Case {
        std::vector<std::string> in, want;
    };
    std::vector<Case> cases = {
        {{"vxdiag", "gather", "log", "--config_password", "s3cret", "--since", "30m"},
         {"vxdiag", "gather", "log", "--config_password", "***", "--since", "30m"}},
        {{"vxdiag", "gather", "log", "--config_password=s3cret"}, {"vxdiag", "gather", "log", "--config_password=***"}},
        {{"vxdiag", "gather", "log", "--config_pass", "ab"}, {"vxdiag", "gather", "log", "--config_pass", "***"}},
        // Unique starts of the long names reach the same options.
        {{"vxdiag", "analyze", "sql", "--pa=s3cret"}, {"vxdiag", "analyze", "sql", "--pa=***"}},
        {{"vxdiag", "analyze", "sql", "--passw", "ab"}, {"vxdiag", "analyze", "sql", "--passw", "***"}},
        {{"vxdiag", "gather", "log", "--config_p", "ab"}, {"vxdiag", "gather", "log", "--config_p", "***"}},
        {{"vxdiag", "gather", "log", "--config", "db_host=h"}, {"vxdiag", "gather", "log", "--config", "db_host=h"}},
        {{"vxdiag", "config", "-h", "127.0.0.1", "-p", "pw1"}, {"vxdiag", "config", "-h", "127.0.0.1", "-p", "***"}},
        {{"vxdiag", "config", "-ppw1"}, {"vxdiag", "config", "-p***"}},
        {{"vxdiag", "gather", "log", "-p", "8080"}, {"vxdiag", "gather", "log", "-p", "8080"}},
        {{"vxdiag", "tool", "crypto_config", "--key", "k1", "--file", "f"},
         {"vxdiag", "tool", "crypto_config", "--key", "***", "--file", "f"}},
        {{"vxdiag", "tool", "crypto_config", "--key=k1"}, {"vxdiag", "tool", "crypto_config", "--key=***"}},
        // One rule for names: "--key" names a secret under every leaf.
        {{"vxdiag", "gather", "log", "--key", "k1"}, {"vxdiag", "gather", "log", "--key", "***"}},
        {{"vxdiag", "check", "--config", "tenant_sys.password=abc", "--config", "db_host=h"},
         {"vxdiag", "check", "--config", "tenant_sys.password=***", "--config", "db_host=h"}},
        {{"vxdiag", "check", "--config=nodes[0].ssh_password=a=b"}, {"vxdiag", "check", "--config=nodes[0].ssh_password=***"}},
        {{"vxdiag", "display", "--env", "pwd=xy", "--env", "password='p w'", "--env", "user=root"},
         {"vxdiag", "display", "--env", "pwd=***", "--env", "password=***", "--env", "user=root"}},
        {{"vxdiag", "check", "--inner_config", "vxdiag.llm.api_key=zz", "--inner_config", "check.max_workers=2"},
         {"vxdiag", "check", "--inner_config", "vxdiag.llm.api_key=***", "--inner_config", "check.max_workers=2"}},
        {{"vxdiag", "gather", "log", "--config_password"}, {"vxdiag", "gather", "log", "--config_password"}},
        // --env given as a JSON object: secret members masked, "=" inside a value no key/value split.
        {{"vxdiag", "display", "--env", R"({"host":"h","password":"p=w1","db":{"pwd":"xy"}})"},
         {"vxdiag", "display", "--env", R"({"host": "h", "password": "***", "db": {"pwd": "***"}})"}},
        {{"vxdiag", "display", "--env={\"password\": \"abc\"}"}, {"vxdiag", "display", "--env={\"password\": \"***\"}"}},
        {{"vxdiag", "display", "--env", R"({"user":"root"})"}, {"vxdiag", "display", "--env", R"({"user":"root"})"}},
        {{"vxdiag", "display", "--env", R"({"password": "ab)"}, {"vxdiag", "display", "--env", "***"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SU::mask_argv(c.in), c.want) << c.in[3];
}

// node_cut_passwd_for_log deletes secret keys at any depth. mask_passwords keeps each secret key
// and replaces its value with "***".
TEST(StringUtilsMask, NodeCutPasswordForLog) {
    Value nodes = Value::parse(R"([{"ip": "h1", "ssh_password": "x", "inner": {"password": "y", "user": "u"}}])");
    EXPECT_EQ(SU::node_cut_passwd_for_log(nodes), Value::parse(R"([{"ip": "h1", "inner": {"user": "u"}}])"));
    EXPECT_EQ(SU::mask_passwords(Value::parse(R"({"SSH_Password": "abc"})")), Value::parse(R"({"SSH_Password": "***"})"));
}

TEST(StringUtilsEnv, ItemsAndDatabaseSettings) {
    // Items split at the first "=". Blanks around the key and value are trimmed, and one pair of
    // surrounding quotes is removed. Items without "=" are skipped, and a repeated key takes its
    // last value, so db ends up "vexora".
    Value env = SU::parse_env_display({"host=127.0.0.1", "port=2881", "password='a=b'", "noequals", " user = root ",
                                       "db=\"x\"", "db=vexora"});
    EXPECT_EQ(env, Value::parse(R"({"host": "127.0.0.1", "port": "2881", "password": "a=b", "user": "root",
                                    "db": "vexora"})"));
    EXPECT_EQ(SU::parse_env_display({}), Value::object());

    // The port becomes a number, "pwd" serves as the password, and a missing password becomes "".
    // validate_db_info requires a database and a numeric port. A port that is not a whole number
    // yields an empty result.
    auto info = SU::build_db_info_from_env(env);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, Value::parse(R"({"host": "127.0.0.1", "port": 2881, "user": "root", "password": "a=b",
                                      "database": "vexora"})"));
    EXPECT_TRUE(SU::validate_db_info(*info));
    EXPECT_EQ((*SU::build_db_info_from_env(SU::parse_env_display({"pwd=p1"})))["password"], "p1");
    EXPECT_EQ((*SU::build_db_info_from_env(Value::object()))["password"], "");

    Value no_db = *info;
    no_db.erase("database");
    EXPECT_FALSE(SU::validate_db_info(no_db));
    Value text_port = *info;
    text_port["port"] = "2881";
    EXPECT_FALSE(SU::validate_db_info(text_port));

    auto io = IO::fake();
    EXPECT_FALSE(SU::build_db_info_from_env(SU::parse_env_display({"port=abc"}), io));
    EXPECT_FALSE(SU::build_db_info_from_env(SU::parse_env_display({"port=28 81"}), io));
}

TEST(StringUtilsPlaceholders, ExtractAndFillText) {
    // Names come back in order of appearance, duplicates included. "#{}" and a name with a blank
    // are not placeholders. In Text mode values go in verbatim even inside quotes, and unknown
    // names stay as written.
    EXPECT_EQ(SU::extract_parameters("select #{a}, #{b_1} from t where x = '#{a}' and #{} and #{x y}"),
              (std::vector<std::string>{"a", "b_1", "a"}));
    Value env = Value::parse(R"J({"ok": "abc", "q": "it's $(x)"})J");
    EXPECT_EQ(SU::fill_placeholders("Trace #{ok} 'q' #{q} #{nope}", env, SU::FillContext::Text),
              "Trace abc 'q' it's $(x) #{nope}");
}

TEST(StringUtilsPlaceholders, BoundSqlKeepsEveryValueApart) {
    // The SQL step's filling: values are Value texts bound in order (the
    // positions themselves are the engine's, placeholder_substitution_test).
    Value env = Value::parse(R"({"v": "it's 50%", "n": 42})");
    Value vars = Value::parse(R"({"from_time": "2025-01-02 03:04:05"})");
    // The number is written inline, while the string and the ${} variable become %s and are bound
    // in order. A literal "%" is doubled to "%%" so a %s-style formatter keeps it. A placeholder
    // inside a comment is refused.
    auto bound = SU::bind_sql_placeholders("select #{n}, #{v}, ${from_time} from t where x like 'a%'", env, vars);
    EXPECT_EQ(bound.sql, "select 42, %s, %s from t where x like 'a%%'");
    ASSERT_EQ(bound.params.size(), 2u);
    EXPECT_EQ(bound.params[0], "it's 50%");
    EXPECT_EQ(bound.params[1], "2025-01-02 03:04:05");
    EXPECT_THROW(SU::bind_sql_placeholders("select 1 /* #{v} */", env), placeholders::Refused);
}

TEST(StringUtilsPlaceholders, ShellValuesArriveLiterally) {
    // Each filled command prints its words one per line through a real shell.
    Value vars = Value::parse(R"({"v": "it's \"x\" $(id) `id` \\ ; a\nb $HOME", "plain": "/home/admin"})");
    const std::string want = vars["v"].get<std::string>();
    for (const char* tmpl : {"printf '%s\\n' #{v}", "printf '%s\\n' '#{v}'", "printf '%s\\n' \"#{v}\"",
                             "printf '%s\\n' pre#{v}post"}) {
        // Each template puts the placeholder bare, in single quotes, in double quotes or glued to
        // other text. In every form the shell must print the value unchanged, quotes, $(),
        // backticks, backslash and newline included.
        std::string cmd = SU::build_str_on_expr_by_dict(tmpl, vars);
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        std::string expect = std::string(tmpl).find("pre") != std::string::npos ? "pre" + want + "post" : want;
        EXPECT_EQ(out, expect + "\n") << cmd;
    }
}

TEST(StringUtilsPlaceholders, QuestionMarkParameters) {
    auto io = IO::fake();
    // Parameters split at commas outside quotes. Extra parameters are ignored, and a missing one
    // leaves its "?". A "?" inside a filled parameter is not filled again.
    EXPECT_EQ(SU::fill_sql_with_params("select * from t where a = ? and b = ?", "'a,b', 3", io),
              "select * from t where a = 'a,b' and b = 3");
    EXPECT_EQ(SU::fill_sql_with_params("select ?, ?", "'?', 1", io), "select '?', 1");
    EXPECT_EQ(SU::fill_sql_with_params("select ?, ?", "1, 2, 3", io), "select 1, 2");
    EXPECT_EQ(SU::fill_sql_with_params("select ?, ?", "1", io), "select 1, ?");
    EXPECT_EQ(SU::fill_sql_with_params("select ?", "", io), "select ?");
    // Backslash escapes inside a quoted parameter keep its comma and quote.
    EXPECT_EQ(SU::fill_sql_with_params("select ?, ?", "'it\\'s, ok', NULL", io), "select 'it\\'s, ok', NULL");
    // A parameter that is not one literal goes in as an escaped literal.
    EXPECT_EQ(SU::fill_sql_with_params("select ?", "1; drop table t", io), "select '1; drop table t'");
    EXPECT_EQ(SU::fill_sql_with_params("select ?", "'a' or '1'='1'", io), "select '\\'a\\' or \\'1\\'=\\'1\\''");
    // Every literal kind the server writes stays as written; anything else, a function call
    // included, becomes a quoted string.
    struct Case {
        const char *param, *filled;
    };
    // Hex, bit, binary, exponent, typed date and time, charset-introducer, N'' and boolean
    // literals stay as written. Function calls, malformed hex, a literal with trailing text and a
    // bare "1e" become escaped quoted strings.
    for (const Case& c : std::vector<Case>{
             {"X'0A'", "X'0A'"},
             {"x'ff00'", "x'ff00'"},
             {"B'101'", "B'101'"},
             {"0x1F", "0x1F"},
             {"0b101", "0b101"},
             {"1e3", "1e3"},
             {"-2.5E-4", "-2.5E-4"},
             {"DATE '2024-01-01'", "DATE '2024-01-01'"},
             {"TIMESTAMP '2024-01-01 10:00:00'", "TIMESTAMP '2024-01-01 10:00:00'"},
             {"time '10:00'", "time '10:00'"},
             {"_utf8mb4'caf\u00e9'", "_utf8mb4'caf\u00e9'"},
             {"N'text'", "N'text'"},
             {"TRUE", "TRUE"},
             {"now()", "'now()'"},
             {"sleep(10)", "'sleep(10)'"},
             {"X'0G'", "'X\\'0G\\''"},
             {"DATE '1' or 1", "'DATE \\'1\\' or 1'"},
             {"1e", "'1e'"},
         }) {
        EXPECT_EQ(SU::fill_sql_with_params("select ?", c.param, io), std::string("select ") + c.filled) << c.param;
    }
}

TEST(StringUtilsVersions, NumericPerPart) {
    struct Case {
        const char *a, *b;
        bool greater, lower;
    };
    for (Case c : {Case{"4.2.10.0", "4.2.5.0", true, false}, Case{"4.2.5.0", "4.2.10.0", false, true},
                   Case{"4.3", "4.2.9.9", true, false}, Case{"4.2.1.0", "4.2.1", true, false},
                   Case{"4.2.1", "4.2.1.0", false, true}, Case{"4.2.1.0", "4.2.1.0", false, false},
                   Case{"10.0", "9.99", true, false}}) {
        EXPECT_EQ(SU::compare_versions_greater(c.a, c.b), c.greater) << c.a << " " << c.b;
        EXPECT_EQ(SU::compare_versions_lower(c.a, c.b), c.lower) << c.a << " " << c.b;
    }
    EXPECT_THROW(SU::compare_versions_greater("4.2.x", "4.2.1"), std::invalid_argument);
    EXPECT_THROW(SU::compare_versions_lower("4..1", "4.2.1"), std::invalid_argument);
}

TEST(StringUtilsMisc, AddressesCodesAndText) {
    // Addresses are found across ";", "," and blanks. An octet of 300 is still accepted, while a
    // four-digit first group, a "v" prefix and the compressed IPv6 form are not found.
    EXPECT_EQ(SU::split_ip("10.0.0.1; 10.0.0.2 ,192.168.1.300"),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "192.168.1.300"}));
    EXPECT_EQ(SU::split_ip("host 2001:0db8:85a3:0000:0000:8a2e:0370:7334 and 1.2.3.4"),
              (std::vector<std::string>{"2001:0db8:85a3:0000:0000:8a2e:0370:7334", "1.2.3.4"}));
    EXPECT_EQ(SU::split_ip("1234.1.1.1 v1.2.3.4 fe80::1"), std::vector<std::string>{});
    EXPECT_TRUE(SU::is_chinese("数据库"));
    EXPECT_FALSE(SU::is_chinese("vexora"));

    // The code is 8 characters by default and only alphanumeric. Two 32-character codes are
    // expected to differ, and random_string draws only from the alphabet it is given.
    std::string code = SU::generate_alphanum_code();
    EXPECT_EQ(code.size(), 8u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    EXPECT_NE(SU::generate_alphanum_code(32), SU::generate_alphanum_code(32));
    EXPECT_EQ(SU::random_string(50, "ab").find_first_not_of("ab"), std::string::npos);
}

TEST(StringUtilsMisc, DropInvalidUtf8) {
    // Invalid bytes and a truncated sequence at the end are removed, while valid two- and
    // four-byte sequences stay.
    EXPECT_EQ(SU::drop_invalid_utf8("bad \xff in\xc3\xa9put \xe2\x82"), "bad  in\xc3\xa9put ");
    EXPECT_EQ(SU::drop_invalid_utf8("\xc0\xaf\xed\xa0\x80ok\xf0\x9f\x98\x80"), "ok\xf0\x9f\x98\x80");
}

TEST(StringUtilsStats, OptimizationInfo) {
    auto io = IO::fake();
    const std::string text =
        "| Optimization Info:                |\n"
        "| -------------------------         |\n"
        "|  t1:                              |\n"
        "|      table_rows:10                |\n"
        "|      stats version:0              |\n"
        "|  t2:                              |\n"
        "|      stats version:1600000000000000 |\n"
        "|  t3:                              |\n"
        "|      stats info:[version=2020-01-01 00:00:00.5, is_locked=0, is_expired=0] |\n"
        "|  t4:                              |\n"
        "|      table_rows:1                 |\n"
        "| Note:                             |\n"
        "|      stats version:0              |\n";
    // With no table names the result is empty. For the named tables there is one line per table
    // with a zero or old stats version, joined by "\n" with no trailing newline. t4 has no stats
    // line of its own, so the version under "Note:" is not given to it and it gets no line. The
    // expected time for t3 is built from the datetime without its fraction.
    EXPECT_EQ(SU::parse_optimization_info(text, io, {}), "");
    EXPECT_EQ(SU::parse_optimization_info(text, io, {"t1", "t2", "t3", "t4"}),
              "In explain extended [Optimization Info], the [stats version] for the t1 table is 0, indicating that "
              "statistics have not been collected. Please collect statistics.\n"
              "In explain extended [Optimization Info], the [stats version] time for the t2 table is 2020-09-13 "
              "12:26:40, indicating that statistics are over 24 hours old. Please collect statistics.\n"
              "In explain extended [Optimization Info], the [stats version] time for the t3 table is " +
                  TimeUtils::timestamp_to_text(TimeUtils::datetime_to_timestamp("2020-01-01 00:00:00")) + ", indicating that statistics are over 24 hours old. Please collect statistics.");
}

}  // namespace string_utils_test
