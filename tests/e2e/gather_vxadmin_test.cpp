// `gather clog` / `gather slog` through the built binary: a local node and an
// SSH node (127.0.0.2) with a fake admin utility and commit/storage-log
// fixtures. Older cluster versions come from a fake `bin/vxserver` banner (the
// database port is closed, so the version lookup falls back to the node); the
// MariaDB service itself reports a 4.x version.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "../unit/cli_process.hpp"
#include "test_db.hpp"

namespace gather_vxadmin_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

fs::path sshd_dir() { return fs::path(env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services")) / "sshd"; }

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

int sh_status(const std::string& cmd) {
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void make_exec(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    cli_test::write_file(p.string(), text);
    fs::permissions(p, fs::perms(0755));
}

// Stands in for the admin utility: one dump file per listed file and its own log.
const char* FAKE_VX_ADMIN = R"(#!/bin/sh
tool="$1"; shift
case "$tool" in
  clog_tool) [ "$1" = dump_all ] || exit 2 ;;
  slog_tool) [ "$1" = -f ] || exit 2 ;;
  *) exit 2 ;;
esac
f="$2"
[ -f "$f" ] || { echo "cannot open $f" >&2; exit 1; }
echo "$tool $(basename "$f") lib=$LD_LIBRARY_PATH" >> vx_admin.log
cat "$f" > "dump_$(basename "$f").txt"
)";

struct NodeSpec {
    bool over_ssh = false;
    int files_in_window = 3;
    bool with_vx_admin = true;
    bool ipv6_local = false;  // an IPv6 address reached through the local client kind
};

// A cluster under the sandbox: one home and data directory per node.
class AdminCluster {
public:
    // `version`: what the nodes' vxserver banner reports; "" = ask the database service.
    AdminCluster(const std::vector<NodeSpec>& nodes, const std::string& version) {
        fs::path root = fs::path(box.home) / "cluster";
        std::string yaml = "vxcluster:\n  db_host: 127.0.0.1\n";
        yaml += version.empty() ? "  db_port: " + std::to_string(vxtest::TestDb::port()) +
                                      "\n  tenant_sys:\n    user: 'root@sys'\n    password: '" +
                                      env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881") + "'\n"
                                : std::string("  db_port: 1\n  tenant_sys:\n    user: 'root@sys'\n    password: ''\n");
        yaml += "  servers:\n    nodes:\n";
        for (size_t i = 0; i < nodes.size(); ++i) {
            fs::path home = root / ("node" + std::to_string(i)) / "home";
            fs::path data = root / ("node" + std::to_string(i)) / "data";
            make_exec(home / "bin" / "vxserver", "#!/bin/sh\necho 'vxserver (Vexora_CE " + version + ")'\n");
            if (nodes[i].with_vx_admin) make_exec(home / "bin" / "vx_admin", FAKE_VX_ADMIN);
            for (const char* mode : {"clog", "slog"}) {
                fs::create_directories(data / mode);
                for (int f = 1; f <= nodes[i].files_in_window; ++f)
                    touch(data / mode / std::to_string(f), "2026-01-01 10:30:00", std::string(mode) + " record\n");
                // Outside the window, and exactly on its ends (both excluded).
                touch(data / mode / "900", "2026-01-01 09:00:00", "old\n");
                touch(data / mode / "901", "2026-01-01 10:00:00", "edge\n");
                touch(data / mode / "902", "2026-01-01 11:00:00", "edge\n");
            }
            yaml += "      - ip: " + std::string(nodes[i].ipv6_local ? "'2001:db8::7'\n        ssh_type: local"
                                          : nodes[i].over_ssh   ? "127.0.0.2"
                                                                : "127.0.0.1") +
                    "\n";
            yaml += "        home_path: '" + home.string() + "'\n        data_dir: '" + data.string() + "'\n";
            if (nodes[i].over_ssh)
                yaml += "        ssh_port: " + vxtest::TestSshd::port_text() + "\n        ssh_username: root\n        ssh_key_file: '" +
                        (sshd_dir() / "client_key").string() + "'\n";
        }
        config = box.home + "/config.yml";
        cli_test::write_file(config, yaml);
        store = box.home + "/out";
    }

    CliRun run(const std::string& leaf, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"gather", leaf, "-c", config, "--store_dir", store};
        bool window = true;
        for (auto& a : extra) window = window && a != "--since";
        if (window) args.insert(args.end(), {"--from", from, "--to", to});
        args.insert(args.end(), extra.begin(), extra.end());
        return box.run(args);
    }

    // The one pack directory of the run, or "" when none was made.
    std::string pack_dir() const {
        if (!fs::is_directory(store)) return "";
        for (auto& e : fs::directory_iterator(store))
            if (e.path().filename().string().rfind("vxdiag_gather_pack_", 0) == 0) return e.path().string();
        return "";
    }
    std::vector<std::string> zips() const {
        std::vector<std::string> out;
        std::string pack = pack_dir();
        if (pack.empty()) return out;
        for (auto& e : fs::directory_iterator(pack))
            if (e.path().extension() == ".zip") out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    CliSandbox box;
    std::string config;
    std::string store;
    std::string from = "2026-01-01 10:00:00", to = "2026-01-01 11:00:00";

private:
    static void touch(const fs::path& p, const std::string& when, const std::string& text) {
        cli_test::write_file(p.string(), text);
        sh("touch -d '" + when + "' '" + p.string() + "'");
    }
};

// Passwords of the console table's "Password" column, in row order.
std::vector<std::string> passwords_in(const std::string& console) {
    std::vector<std::string> out;
    static const std::regex row(R"(\|\s*127\.0\.0\.\d\s*\|\s*Completed\s*\|[^|]*\|\s*([A-Za-z0-9]{16})\s*\|)");
    for (std::sregex_iterator it(console.begin(), console.end(), row), end; it != end; ++it)
        out.push_back((*it)[1].str());
    return out;
}

}  // namespace

TEST(GatherVxAdminE2E, EncryptedClogOnLocalAndSshNodes) {
    AdminCluster c({{false, 3, true}, {true, 2, true}}, "3.2.4.0");
    CliRun r = c.run("clog", {"--encrypt=true", "-v"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto zips = c.zips();
    ASSERT_EQ(zips.size(), 2u) << r.out;
    auto pw = passwords_in(r.out);
    ASSERT_EQ(pw.size(), 2u) << r.out;
    EXPECT_NE(pw[0], pw[1]);
    // Zips named after the node's work directory; no ":" and no tar.gz left beside them.
    std::string listing;
    for (size_t i = 0; i < 2; ++i) {
        std::string name = fs::path(zips[i]).filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(clog_127\.0\.0\.[12]_\d{14}\.zip)"))) << name;
        // Which password belongs to which zip: the summary row names the path.
        std::string p = r.out.find(zips[i]) < r.out.find(zips[1 - i]) ? pw[0] : pw[1];
        EXPECT_EQ(sh_status("unzip -P " + p + " -t '" + zips[i] + "'"), 0) << zips[i];
        EXPECT_NE(sh_status("unzip -P wrongpassword1234 -t '" + zips[i] + "'"), 0);
        listing += sh("unzip -l '" + zips[i] + "'");
    }
    for (const char* member : {"dump_1.txt", "dump_2.txt", "vx_admin_clog.log"})
        EXPECT_NE(listing.find(member), std::string::npos) << listing;
    EXPECT_EQ(listing.find("dump_3.txt", listing.find("dump_3.txt") + 1), std::string::npos);  // 3 files on node 0 only
    EXPECT_EQ(listing.find("dump_90"), std::string::npos) << "files outside or on the window's ends were dumped";
    for (auto& e : fs::directory_iterator(c.pack_dir())) EXPECT_NE(e.path().extension(), ".gz") << e.path();

    // The password is shown once: console only.
    std::string summary = cli_test::read_file(c.pack_dir() + "/result_summary.txt");
    std::string trace = c.box.trace_log();
    EXPECT_NE(summary.find("Gather clog Summary:"), std::string::npos);
    EXPECT_EQ(summary.find("Password"), std::string::npos) << summary;
    EXPECT_NE(trace.find("Gather clog Summary:"), std::string::npos);
    for (const auto& p : pw) {
        EXPECT_EQ(cli_test::count(r.out, p), 1u) << r.out;
        EXPECT_EQ(trace.find(p), std::string::npos) << "password in the trace log";
        EXPECT_EQ(summary.find(p), std::string::npos);
        EXPECT_EQ(sh("grep -rl " + p + " '" + c.box.home + "'"), "") << "password in a file";
    }
    // The nodes' work directories (dumps and archives) are gone.
    std::smatch m;
    std::string rest = trace;
    size_t roots = 0;
    static const std::regex tar_line(R"(tar the pack by cd '?(/tmp/vxdiag_clog_[0-9a-f]{6}))");
    while (std::regex_search(rest, m, tar_line)) {
        ++roots;
        EXPECT_FALSE(fs::exists(m[1].str())) << m[1].str();
        rest = m.suffix();
    }
    EXPECT_EQ(roots, 2u);
}

// Two nodes on one host take their turns within a second: each keeps its own
// zip, which opens with the password shown in its own row.
TEST(GatherVxAdminE2E, TwoNodesOnOneHostKeepTheirOwnZips) {
    AdminCluster c({{false, 1, true}, {false, 2, true}}, "3.2.4.0");
    CliRun r = c.run("clog", {"--encrypt=true"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto zips = c.zips();
    ASSERT_EQ(zips.size(), 2u) << r.out;
    auto pw = passwords_in(r.out);
    ASSERT_EQ(pw.size(), 2u) << r.out;
    size_t dumps = 0;
    for (size_t i = 0; i < 2; ++i) {
        std::string p = r.out.find(zips[i] + " ") < r.out.find(zips[1 - i] + " ") ? pw[0] : pw[1];
        EXPECT_EQ(sh_status("unzip -P " + p + " -t '" + zips[i] + "'"), 0) << zips[i] << r.out;
        dumps += cli_test::count(sh("unzip -l '" + zips[i] + "'"), "dump_");
    }
    EXPECT_EQ(dumps, 3u);  // one file from the first node, two from the second
}

// Also: an IPv6 node's colons never reach a file name (tar would read "host:path" as remote).
TEST(GatherVxAdminE2E, SlogWithoutPasswordWhenEncryptIsNotExactlyTrue) {
    AdminCluster c({{true, 1, true}, {false, 1, true, true}}, "3.1.0");
    for (const char* flag : {"--encrypt=yes", "--encrypt"}) {
        fs::remove_all(c.store);
        if (std::string(flag) == "--encrypt") c.from = "2026-1-1 10:0:0", c.to = "2026-1-1 11:0:0";  // one-digit fields
        CliRun r = c.run("slog", {flag});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto zips = c.zips();
        ASSERT_EQ(zips.size(), 2u) << flag << r.out;
        EXPECT_EQ(r.out.find("Password"), std::string::npos) << flag;
        EXPECT_NE(r.out.find("Gather slog Summary:"), std::string::npos);
        EXPECT_NE(r.out.find("| 2001:db8::7 | Completed"), std::string::npos) << r.out;
        EXPECT_TRUE(std::regex_match(fs::path(zips[0]).filename().string(),
                                     std::regex(R"(slog_127\.0\.0\.2_\d{14}\.zip)")));
        EXPECT_TRUE(std::regex_match(fs::path(zips[1]).filename().string(),
                                     std::regex(R"(slog_2001_db8__7_\d{14}\.zip)")));
        for (const auto& z : zips) EXPECT_EQ(sh_status("unzip -t '" + z + "'"), 0) << flag;  // no password needed
        std::string log = sh("unzip -p '" + zips[0] + "' '*vx_admin_slog.log'");
        EXPECT_NE(log.find("slog_tool 1 lib=" + c.box.home + "/cluster/node0/home/lib"), std::string::npos) << log;
    }
}

// Per-node outcomes: 21 files, exactly 20 files, no files, no admin utility.
TEST(GatherVxAdminE2E, NodeErrorsGoIntoTheSummary) {
    AdminCluster c({{false, 21, true}, {true, 20, true}, {false, 0, true}, {false, 2, false}}, "3.2.4.0");
    CliRun r = c.run("clog");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string summary = cli_test::read_file(c.pack_dir() + "/result_summary.txt");
    EXPECT_NE(summary.find("Error:Too many files 21 > 20"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Error:No files found"), std::string::npos) << summary;
    EXPECT_NE(summary.find("Error:gather failed, folder is empty"), std::string::npos) << summary;
    EXPECT_NE(r.out.find("127.0.0.1 The number of log files is 21, out of range (0,20]"), std::string::npos);
    EXPECT_NE(r.out.find("vx_admin failed on"), std::string::npos) << r.out;
    auto zips = c.zips();
    ASSERT_EQ(zips.size(), 1u);  // the 20-file node
    std::string listing = sh("unzip -l '" + zips[0] + "'");
    EXPECT_EQ(cli_test::count(listing, "dump_"), 20u) << listing;
}

// The database service reports 4.x: every node refused, nothing dumped.
TEST(GatherVxAdminE2E, NewerClusterIsRefusedPerNode) {
    AdminCluster c({{false, 2, true}, {true, 2, true}}, "");
    CliRun r = c.run("clog", {"-v"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string summary = cli_test::read_file(c.pack_dir() + "/result_summary.txt");
    EXPECT_EQ(cli_test::count(summary, "Error:4.2.1.0 not support gather clog/slog"), 2u) << summary;
    EXPECT_NE(r.out.find("This version 4.2.1.0 does not support gather clog/slog . The max supported version less "
                         "than 4.0.0"),
              std::string::npos);
    EXPECT_EQ(r.out.find("vx_admin clog_tool"), std::string::npos);
    EXPECT_TRUE(c.zips().empty());
}

TEST(GatherVxAdminE2E, RefusedOptions) {
    AdminCluster c({{false, 2, true}}, "3.2.4.0");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--from", "2026-13-01 10:00:00", "--to", "2026-01-01 11:00:00"},
         "Error: Datetime is invalid. Must be in format yyyy-mm-dd hh:mm:ss. from_datetime=2026-13-01 10:00:00, "
         "to_datetime=2026-01-01 11:00:00"},
        {{"--from", "2026-01-01 11:00:00", "--to", "2026-01-01 10:00:00"},
         "Error: from datetime is larger than to datetime, please check."},
        {{"--from", "2026-01-01 10:00:00", "--to", "2026-01-01 10:00:00"},
         "Error: from datetime is larger than to datetime, please check."},
    };
    for (const auto& tc : cases) {
        std::vector<std::string> args{"gather", "clog", "-c", c.config, "--store_dir", c.store,
                                      "--inner_config", "vxdiag.logger.silent=true"};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        CliRun r = c.box.run(args);
        EXPECT_EQ(r.status, 1) << tc.message;
        auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_EQ(doc["code"], 500);
        EXPECT_EQ(doc["error_data"], "init option failed: " + std::string(tc.message));
        EXPECT_NE(c.box.trace_log().find(tc.message), std::string::npos) << tc.message;
        EXPECT_EQ(c.pack_dir(), "");
    }
}

// Silent mode has no console to show a password on: refused before any node is visited.
TEST(GatherVxAdminE2E, SilentModeRefusesEncryption) {
    AdminCluster c({{false, 2, true}}, "3.2.4.0");
    CliRun r = c.run("clog", {"--encrypt=true", "--inner_config", "vxdiag.logger.silent=true"});
    EXPECT_EQ(r.status, 1);
    // The parser's warning about the undeclared option comes before the document.
    std::string out = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
    auto doc = nlohmann::ordered_json::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["code"], 400);
    EXPECT_NE(doc["error_data"].get<std::string>().find("--encrypt=true is not allowed in silent mode"),
              std::string::npos);
    EXPECT_EQ(c.pack_dir(), "");
}

}  // namespace gather_vxadmin_test
