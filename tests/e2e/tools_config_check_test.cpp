// `tool config_check` with the built binary against the MariaDB service
// (through a relay) and an sshd of the test's own on many loopback
// addresses, whose sessions write to the error stream before every command
// (BASH_ENV), as some nodes' profile scripts do: every kind of node
// finding, 20 nodes checked at once, the golden report with and without
// colours, silent JSON without secrets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "private_sshd.hpp"
#include "tmux_terminal.hpp"
#include "sql_relay.hpp"
#include "test_db.hpp"

namespace tools_config_check_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::PrivateSshd;
using vxdiag::testing_util::PrivateSshdOptions;
using vxdiag::testing_util::TempDir;
using vxdiag::testing_util::TmuxTerminal;
using vxtest::SqlRelay;
using vxtest::TestDb;
namespace fs = std::filesystem;
namespace rr = vxtest::relay_rules;

// Writes `s` as a YAML single-quoted scalar: each single quote is doubled and the whole is wrapped
// in quotes, so it's becomes 'it''s'; paths with blanks or "$(", and passwords, reach the tool as
// plain strings.
std::string yq(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

// Quotes a POSIX shell word the way TmuxTerminal::quote does: wrapped in single quotes, each quote
// inside written as '\''.
std::string sh_quote(const std::string& s) { return TmuxTerminal::quote(s); }

// A fake server node's directories: bin/vxserver, sstable, clog.
std::string make_server_home(const TempDir& dir, const std::string& name, bool with_program = true) {
    // `name` may hold blanks and "$(...)"; the directories are created with it as given, so the
    // node's home_path carries those characters literally.
    std::string home = dir.file(name);
    fs::create_directories(home + "/bin");
    fs::create_directories(home + "/store/sstable");
    fs::create_directories(home + "/store/clog");
    // Only the file's existence is checked; with `with_program` false, bin stays empty and the
    // node fails with "bin/vxserver not found".
    if (with_program) dir.write(name + "/bin/vxserver", "#!/bin/sh\n");
    return home;
}

// One node record as YAML lines under "nodes:" (six blanks of indent).
std::string node_yaml(const std::vector<std::pair<std::string, std::string>>& keys) {
    // The first key opens a list item with "      - " and the rest get eight blanks so they line
    // up under it; {{"ip","a"},{"ssh_port","22"}} gives "      - ip: a\n        ssh_port: 22\n".
    // Values are written as given, so callers quote strings with yq.
    std::string s;
    for (size_t i = 0; i < keys.size(); ++i)
        s += std::string(i == 0 ? "      - " : "        ") + keys[i].first + ": " + keys[i].second + "\n";
    return s;
}

std::vector<std::pair<std::string, std::string>> server_keys(const std::string& ip, int port, const std::string& user,
                                                             const std::string& home) {
    // data_dir and redo_dir both name home/store, where make_server_home made sstable and clog, so
    // both path checks pass.
    return {{"ip", ip},
            {"ssh_port", std::to_string(port)},
            {"ssh_username", yq(user)},
            {"home_path", yq(home)},
            {"data_dir", yq(home + "/store")},
            {"redo_dir", yq(home + "/store")}};
}

// A config_check run's world: a temporary directory, the CLI sandbox, a SQL relay answering as the
// database and a private sshd. `dir` is declared before `sshd` because the sshd's options lambda
// writes into it during construction; reordering the members would use it unconstructed.
class ConfigCheck {
public:
    explicit ConfigCheck(std::vector<std::string> addresses = {"127.0.0.2"})
        : relay([] {
              auto r = rr::vexora("4.2.1.0");
              r.push_back(rr::answer(R"(select\s+vx_version\(\))", {"VX_VERSION()"}, {{"4.2.1.0"}}));
              return r;
          }()),
          sshd(dir, [&] {
              // Every session's shell writes to the error stream first.
              std::string noise = dir.write("noise.sh", "echo 'profile: locale not set' >&2\n");
              // The directory holding the script loses group and others write permission, leaving
              // it writable by its owner only.
              fs::permissions(dir.path(), fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
              return PrivateSshdOptions{std::move(addresses), "/usr/bin:/bin", noise};
          }()) {}

    // False when the private sshd did not start; NEED_SSHD then skips the test.
    bool up() const { return sshd.up(); }

    // Writes or overwrites the same config file in the sandbox's HOME, so each call replaces the
    // last. With `db` empty, the database part points at the relay's port with the test database's
    // user and password; otherwise `db` is used verbatim, so a case can leave fields out.
    void write_config(const std::string& servers, const std::string& db = "") {
        config = box.home + "/config.yml";
        std::string database =
            db.empty() ? "  db_host: 127.0.0.1\n  db_port: " + std::to_string(relay.port()) + "\n  tenant_sys:\n    user: " +
                             yq(TestDb::user()) + "\n    password: " + yq(TestDb::password()) + "\n"
                       : db;
        cli_test::write_file(config, "vxcluster:\n" + database + "  servers:\n    nodes:\n" + servers);
    }
    // With `silent`, the logger is made silent and the result comes as one JSON document, which
    // result_of reads from the last line of standard output.
    CliRun run(bool silent) {
        std::vector<std::string> args{"tool", "config_check", "-c", config};
        // Appends the inner-config option after the config path; the non-silent run leaves it out
        // and prints the console report instead.
        if (silent) args.insert(args.end(), {"--inner_config", "vxdiag.logger.silent=true"});
        return box.run(args);
    }

    TempDir dir;
    CliSandbox box;
    SqlRelay relay;
    PrivateSshd sshd;
    std::string config;
};

// Returned as read, trailing newline included; callers strip it before using it as a password or
// searching for it.
std::string test_password() {
    return cli_test::read_file((PrivateSshd::shared_dir() / "test_password").string());
}
std::string test_user() {
    std::string u = cli_test::read_file((PrivateSshd::shared_dir() / "test_user").string());
    while (!u.empty() && u.back() == '\n') u.pop_back();
    return u;
}

// The silent result document with its members in the order written.
nlohmann::ordered_json result_of(const CliRun& r) {
    // Trailing newlines go first, so "log\n{\"code\":200}\n" leaves "{\"code\":200}" after the
    // last remaining newline.
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    size_t nl = out.rfind('\n');
    // Parsing without exceptions turns bad JSON into a discarded value, which is no object: the
    // failure is recorded here and the caller's ASSERT on is_object stops the test.
    auto doc = nlohmann::ordered_json::parse(nl == std::string::npos ? out : out.substr(nl + 1), nullptr, false);
    if (!doc.is_object()) ADD_FAILURE() << "no JSON result: " << r.out << r.err;
    return doc;
}

// Skips when the private sshd is not up, so machines without root or sshd report a skip rather
// than a failure.
#define NEED_SSHD(t) \
    if (!(t).up()) GTEST_SKIP() << "needs root and /usr/sbin/sshd for a private sshd"

TEST(ToolConfigCheckE2E, EveryKindOfNodeFinding) {
    ConfigCheck t({"127.0.0.2", "127.0.0.3"});
    NEED_SSHD(t);
    int port = t.sshd.port();
    std::string good = make_server_home(t.dir, "good");
    std::string bare = make_server_home(t.dir, "bare", false);
    // A path that is data: a blank and a command substitution, checked literally.
    std::string odd = make_server_home(t.dir, "h o$(touch " + t.dir.file("pwned") + ")");
    std::string pw = test_password();
    while (!pw.empty() && pw.back() == '\n') pw.pop_back();
    // The default key of the run's HOME.
    fs::create_directories(t.box.home + "/.ssh");
    fs::copy_file(PrivateSshd::client_key(), t.box.home + "/.ssh/id_ed25519");
    fs::permissions(t.box.home + "/.ssh/id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
    // A 120-character user with password "x" gives node 9 an error longer than 100 characters, so
    // the console's 100- and 50-character cuts are both exercised.
    std::string long_user(120, 'u');

    // Takes both lists by value and returns the first with the second appended, leaving the
    // caller's lists untouched.
    auto with = [](std::vector<std::pair<std::string, std::string>> k,
                   std::vector<std::pair<std::string, std::string>> extra) {
        for (auto& e : extra) k.push_back(e);
        return k;
    };
    std::string key = yq(PrivateSshd::client_key());
    // Nine nodes in config order: 1, 2, 6 and 8 are meant to succeed; 3 has a wrong password, 4 a
    // closed port, 5 no user, 7 no program, 9 a long error.
    std::string servers =
        node_yaml(with(server_keys("127.0.0.2", port, "root", good), {{"ssh_key_file", key}})) +            // 1 ok
        node_yaml(with(server_keys("127.0.0.3", port, test_user(), good), {{"ssh_password", yq(pw)}})) +   // 2 ok
        node_yaml(with(server_keys("127.0.0.2", port, test_user(), good), {{"ssh_password", yq("wrong-pw")}})) +
        node_yaml(with(server_keys("127.0.0.2", 1, "root", good), {{"ssh_key_file", key}})) +              // 4 closed
        node_yaml({{"ip", "127.0.0.2"}, {"ssh_port", std::to_string(port)}, {"home_path", yq(good)}}) +  // 5 no user
        node_yaml(server_keys("127.0.0.3", port, "root", good)) +                                         // 6 default key
        node_yaml(with(server_keys("127.0.0.2", port, "root", bare), {{"ssh_key_file", key}})) +           // 7 no program
        node_yaml(with(server_keys("127.0.0.3", port, "root", odd), {{"ssh_key_file", key}})) +            // 8 odd path
        node_yaml(with(server_keys("127.0.0.2", port, long_user, good), {{"ssh_password", yq("x")}}));     // 9 long error
    t.write_config(servers);

    auto doc = result_of(t.run(true));
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["code"], 400);
    EXPECT_EQ(doc["error_data"], "Configuration check found 5 failed items");
    // 5 successes are the database and nodes 1, 2, 6, 8; 5 failures are nodes 3, 4, 5, 7, 9; the
    // one skip is the empty vxproxy list.
    EXPECT_EQ(doc["data"]["summary"].dump(), R"({"success":5,"failed":5,"skipped":1})");
    EXPECT_EQ(doc["data"]["db_connection"].dump(),
              R"({"status":"success","host":"127.0.0.1","port":)" + std::to_string(t.relay.port()) + "}");
    EXPECT_EQ(doc["data"]["vxproxy_nodes"].dump(), "[]");
    // Results are keyed by their 1-based index, so the checks below do not depend on where each
    // node sits in the array.
    std::map<int, nlohmann::ordered_json> by_index;
    for (const auto& n : doc["data"]["vxserver_nodes"]) by_index[n["index"].get<int>()] = n;
    ASSERT_EQ(by_index.size(), 9u);
    for (int ok : {1, 2, 6, 8}) EXPECT_EQ(by_index[ok]["status"], "success") << by_index[ok].dump();
    for (int bad : {3, 4, 5, 7, 9}) EXPECT_EQ(by_index[bad]["status"], "failed") << bad;
    EXPECT_EQ(by_index[5]["error"], "Missing: ssh_username");
    EXPECT_EQ(by_index[5]["ip"], "127.0.0.2");
    EXPECT_EQ(by_index[7]["error"], "bin/vxserver not found");
    // A successful node's whole record: exactly these members in this order, with no key file or
    // password among them.
    EXPECT_EQ(by_index[1].dump(), R"({"index":1,"ip":"127.0.0.2","ssh_port":)" + std::to_string(port) +
                                      R"(,"ssh_username":"root","home_path":)" + nlohmann::ordered_json(good).dump() +
                                      R"(,"status":"success"})");
    std::string long_error = by_index[9]["error"].get<std::string>();
    EXPECT_GT(long_error.size(), 100u);
    EXPECT_FALSE(fs::exists(t.dir.file("pwned")));
    // Neither the real ssh password, the wrong one nor the database password may appear anywhere
    // in the JSON.
    EXPECT_EQ(doc.dump().find(pw), std::string::npos);
    EXPECT_EQ(doc.dump().find("wrong-pw"), std::string::npos);
    EXPECT_EQ(doc.dump().find(TestDb::password()), std::string::npos);

    // The console: node blocks and the summary.
    CliRun r = t.run(false);
    // The console run exits 0 here even though the silent run reported code 400.
    EXPECT_EQ(r.status, 0);
    const std::string& out = r.out;
    auto has = [&](const std::string& s) { return out.find(s) != std::string::npos; };
    EXPECT_TRUE(has("  Password: ***\n")) << out;
    EXPECT_TRUE(has("  Vexora Version: 4.2.1.0\n"));
    EXPECT_TRUE(has("  [5] 127.0.0.2 (vxserver)\n      \u2717 FAILED - Missing: ssh_username\n"));
    EXPECT_TRUE(has("  [6] 127.0.0.3:" + std::to_string(port) +
                    " (vxserver)\n      \u2713 SSH connection established (using default SSH key)\n"))
        << out;
    EXPECT_TRUE(has("  [7] 127.0.0.2:" + std::to_string(port) + " (vxserver)\n      \u2713 SSH connection established\n"
                    "      \u2717 bin/vxserver not found in " + bare + "\n      \u2713 data_dir/sstable found\n"
                    "      \u2713 redo_dir/clog found\n      \u2717 FAILED - Path check errors found\n"));
    EXPECT_TRUE(has("  [4] 127.0.0.2:1 (vxserver)\n      \u2717 FAILED - SSH connection failed\n"));
    EXPECT_TRUE(has("        Error: " + long_error.substr(0, 100) + "\n")) << out;
    EXPECT_TRUE(has("  Vxserver Nodes:         5/9 FAILED\n"));
    EXPECT_TRUE(has("\n                            - [9] 127.0.0.2: " + long_error.substr(0, 50) + "\n")) << out;
    EXPECT_TRUE(has("  VXProxy Nodes:          \u26a0 SKIPPED (no nodes configured)\n"));
    EXPECT_TRUE(has("  Result: FAILED (5 success, 5 failed, 1 skipped)\n\n  Please check your configuration file "
                    "(~/.vxdiag/config.yml) and fix the errors above.\n"));
    // Standard output, standard error and the trace log together must hold neither password.
    EXPECT_EQ((out + r.err + t.box.trace_log()).find(pw), std::string::npos);
    EXPECT_EQ((out + r.err + t.box.trace_log()).find(TestDb::password()), std::string::npos);
}

TEST(ToolConfigCheckE2E, DatabaseFindings) {
    ConfigCheck t;
    NEED_SSHD(t);
    std::string good = make_server_home(t.dir, "good");
    std::string node = node_yaml(server_keys("127.0.0.2", t.sshd.port(), "root", good)) +
                       "        ssh_key_file: " + yq(PrivateSshd::client_key()) + "\n";
    struct Case {
        const char* what;
        std::string db;
        // The "error" member is removed before comparing, as its text comes from the database
        // side.
        std::string expected;  // the database check's data, the error left out
    };
    std::string port = std::to_string(t.relay.port());
    const Case cases[] = {
        {"no db_host", "  db_port: " + port + "\n  tenant_sys:\n    user: root@sys\n",
         R"({"status":"failed","message":"Missing required fields: db_host"})"},
        {"nothing at all", "  vx_cluster_name: c\n",
         R"({"status":"failed","message":"Missing required fields: db_host, db_port, tenant_sys.user"})"},
        {"a wrong password",
         "  db_host: 127.0.0.1\n  db_port: " + port + "\n  tenant_sys:\n    user: root@sys\n    password: 'bad-pw'\n",
         R"({"status":"failed","host":"127.0.0.1","port":)" + port + "}"},
    };
    // Each case rewrites the config with the same one good node, so the only failed item is the
    // database check.
    for (const auto& c : cases) {
        t.write_config(node, c.db);
        auto doc = result_of(t.run(true));
        ASSERT_TRUE(doc.is_object()) << c.what;
        EXPECT_EQ(doc["code"], 400) << c.what;
        EXPECT_EQ(doc["error_data"], "Configuration check found 1 failed items") << c.what;
        auto db = doc["data"]["db_connection"];
        // `db` is a copy; an absent "error" gives "", and erasing it leaves just the fields
        // compared against `expected`.
        std::string error = db.value("error", "");
        db.erase("error");
        EXPECT_EQ(db.dump(), c.expected) << c.what;
        // Only the wrong-password case has a host; for the others operator[] adds a null "host"
        // after the comparison, so is_string is false and the check is skipped.
        if (db["host"].is_string()) {
            EXPECT_NE(error.find("Access denied"), std::string::npos) << error;
        }
        EXPECT_EQ(doc["data"]["vxserver_nodes"][0]["status"], "success") << c.what;
    }
    // This run uses the config left by the last case, the wrong password, so the console shows the
    // connection failure and must not show "bad-pw".
    CliRun r = t.run(false);
    EXPECT_NE(r.out.find("  Password: ***\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \u2717 FAILED - Connection failed\n    Error: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Database Connection:    \u2717 FAILED\n"), std::string::npos);
    EXPECT_EQ((r.out + r.err + t.box.trace_log()).find("bad-pw"), std::string::npos);
}

TEST(ToolConfigCheckE2E, TwentyNodesAtOnce) {
    std::vector<std::string> addresses;
    for (int i = 2; i <= 21; ++i) addresses.push_back("127.0.0." + std::to_string(i));
    ConfigCheck t(addresses);
    NEED_SSHD(t);
    std::string good = make_server_home(t.dir, "good");
    std::string servers;
    for (const auto& a : addresses)
        servers += node_yaml(server_keys(a, t.sshd.port(), "root", good)) + "        ssh_key_file: " +
                   yq(PrivateSshd::client_key()) + "\n";
    t.write_config(servers);
    auto doc = result_of(t.run(true));
    ASSERT_TRUE(doc.is_object());
    ASSERT_EQ(doc["code"], 200) << doc.dump();
    std::set<int> indexes;
    std::set<std::string> ips;
    for (const auto& n : doc["data"]["vxserver_nodes"]) {
        EXPECT_EQ(n["status"], "success") << n.dump();
        indexes.insert(n["index"].get<int>());
        // Each result carries its own node's address.
        EXPECT_EQ(n["ip"], addresses[n["index"].get<int>() - 1]);
        ips.insert(n["ip"].get<std::string>());
    }
    EXPECT_EQ(indexes.size(), 20u);
    EXPECT_EQ(*indexes.begin(), 1);
    EXPECT_EQ(*indexes.rbegin(), 20);
    EXPECT_EQ(ips.size(), 20u);
    // 21 successes are the 20 nodes and the database; the skip is the empty vxproxy list.
    EXPECT_EQ(doc["data"]["summary"].dump(), R"({"success":21,"failed":0,"skipped":1})");
}

// The whole report of a one-node cluster, as text and as a terminal shows it.
TEST(ToolConfigCheckE2E, GoldenReport) {
    ConfigCheck t;
    NEED_SSHD(t);
    std::string good = make_server_home(t.dir, "good");
    t.write_config(node_yaml(server_keys("127.0.0.2", t.sshd.port(), "root", good)) + "        ssh_key_file: " +
                   yq(PrivateSshd::client_key()) + "\n");
    // Every rule in the report is 70 characters wide, "=" around titles and "-" under section
    // headings.
    std::string rule(70, '='), dashes(70, '-');
    std::string expected =
        "\n" + rule + "\n  vxdiag Configuration Check\n" + rule + "\n\n" +
        "[1/3] Checking Database Connection...\n" + dashes + "\n  Host: 127.0.0.1\n  Port: " +
        std::to_string(t.relay.port()) + "\n  User: root@sys\n  Password: ***\n" +
        "  \u2713 SUCCESS - Database connection established\n    Vexora Version: 4.2.1.0\n\n" +
        "[2/3] Checking Vxserver Nodes SSH Connection...\n" + dashes + "\n  Found 1 vxserver node(s) to check\n\n" +
        "  [1] 127.0.0.2:" + std::to_string(t.sshd.port()) + " (vxserver)\n      \u2713 SSH connection established\n" +
        "      \u2713 bin/vxserver found\n      \u2713 data_dir/sstable found\n      \u2713 redo_dir/clog found\n\n" +
        "[3/3] Checking VXProxy Nodes SSH Connection...\n" + dashes + "\n" +
        "  \u26a0 SKIPPED - No vxproxy nodes configured\n\n" + rule + "\n  Configuration Check Summary\n" + rule +
        "\n\n  Database Connection:    \u2713 SUCCESS\n  Vxserver Nodes:         \u2713 ALL 1 NODES OK\n" +
        "  VXProxy Nodes:          \u26a0 SKIPPED (no nodes configured)\n\n" + dashes +
        "\n  Result: ALL CHECKS PASSED (2 success, 1 skipped)\n" + dashes + "\n\n";
    CliRun r = t.run(false);
    EXPECT_EQ(r.status, 0);
    // The report follows a version line; only `expected.size()` characters after it are compared,
    // so output after the report does not fail the check.
    std::string head = "vxdiag version: 5.0.0\n";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(head.size(), expected.size()), expected);
    // Output to a non-terminal carries no escape sequence at all.
    EXPECT_EQ(r.out.find('\033'), std::string::npos);

    // On a terminal the same report is coloured.
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    // The shell writes the tool's exit status here after it ends, then sleeps so the pane and its
    // screen stay readable.
    std::string rc = t.box.home + "/rc.txt";
    TmuxTerminal term("cd " + sh_quote(t.box.work) + " && HOME=" + sh_quote(t.box.home) + " " +
                          sh_quote(VXDIAG_BINARY) + " tool config_check -c " + sh_quote(t.config) + "; echo $? > " +
                          sh_quote(rc) + "; sleep 600",
                      160, 50);
    ASSERT_TRUE(term.started());
    // Polls at most 1200 times 50 ms, 60 seconds, for the status file to become non-empty.
    for (int i = 0; i < 1200 && cli_test::read_file(rc).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string screen = term.screen(true);
    EXPECT_EQ(cli_test::read_file(rc), "0\n");
    // Colours as the terminal holds them: cyan (36) for rules, yellow (33) for headings and skips,
    // green (32) for successes.
    for (const char* painted : {"\033[36m=====", "\033[33m[1/3] Checking Database Connection...",
                                "\033[32m\u2713 SUCCESS", "\033[32m      \u2713 bin/vxserver found",
                                "\033[33m\u26a0 SKIPPED (no nodes configured)", "\033[32mALL CHECKS PASSED"})
        EXPECT_NE(screen.find(painted), std::string::npos) << painted << "\n" << screen;
}

}  // namespace tools_config_check_test
