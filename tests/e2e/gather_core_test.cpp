// `gather core` through the built binary: an SSH node (127.0.0.2) and a
// local node sharing one home with core files made by truncate and touch -d
// (one under a directory with blanks, one outside the window), answers on
// standard input or typed at a terminal (tmux), silent mode, and an
// unreachable node.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "../unit/cli_process.hpp"
#include "common/ssh_client/shell_process.hpp"
#include "common/tool/shell_quote.hpp"
#include "test_db.hpp"
#include "tmux_terminal.hpp"

extern char** environ;

namespace gather_core_test {

using vxdiag::ProcessResult;
using vxdiag::run_process;
using vxdiag::shell_quote;
namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

fs::path sshd_dir() { return fs::path(env_or("VXDIAG_SERVICES_DIR", "/tmp/vxdiag-services")) / "sshd"; }

int sh(const std::string& cmd) { return run_process({"/bin/sh", "-c", cmd}).exit_status; }

std::string node_yaml(const std::string& ip, const fs::path& home) {
    std::string y = "      - ip: " + ip + "\n        home_path: '" + home.string() + "'\n";
    if (ip == "127.0.0.2")
        y += "        ssh_port: " + vxtest::TestSshd::port_text() + "\n        ssh_username: root\n        ssh_key_file: '" +
             (sshd_dir() / "client_key").string() + "'\n";
    if (ip == "127.0.0.9") y += "        ssh_port: 1\n        ssh_username: root\n";
    return y;
}

class CoreCluster {
public:
    explicit CoreCluster(const std::vector<std::string>& ips) {
        home = fs::path(box.home) / "node home";
        fs::create_directories(home / "dir with blank");
        fs::create_directories(home / "log");
        fs::permissions(box.home, fs::perms(0755));
        EXPECT_EQ(sh("cd " + shell_quote(home.string()) +
                     " && truncate -s 3M core.4021 && touch -d '-5 minutes' core.4021"
                     " && truncate -s 1M 'dir with blank/core.4022 x' && touch -d '-10 minutes' 'dir with blank/core.4022 x'"
                     " && truncate -s 2M core.old && touch -d '-2 days' core.old"
                     " && printf 'CRASH ERROR one\\nok\\ncrash error two\\n' > log/vxserver.log"),
                  0);
        std::string yaml = "vxcluster:\n  db_host: 127.0.0.1\n  db_port: " + std::to_string(vxtest::TestDb::port()) +
                           "\n  tenant_sys:\n    user: 'root@sys'\n    password: '" +
                           env_or("VXDIAG_TEST_DB_PASSWORD", "Vx_test-2881") + "'\n  servers:\n    nodes:\n";
        for (const auto& ip : ips) yaml += node_yaml(ip, home);
        config = box.home + "/config.yml";
        cli_test::write_file(config, yaml);
        store = box.home + "/out";
    }

    // The binary with `input` on standard input (a file: its end is the end of input).
    cli_test::CliRun run(const std::string& input, std::vector<std::string> extra = {}) {
        cli_test::write_file(box.home + "/answers", input);
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$HOME\" && exec \"$0\" \"$@\" < \"$HOME/answers\"",
                                         VXDIAG_BINARY, "gather", "core", "-c", config, "--store_dir", store};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("HOME=", 0) != 0) env.push_back(*e);
        env.push_back("HOME=" + box.home);
        ProcessResult p = run_process(argv, env, 300.0);
        return {p.out, p.err, p.exit_status};
    }

    std::string pack_dir() const {
        if (!fs::is_directory(store)) return "";
        for (auto& e : fs::directory_iterator(store))
            if (e.path().filename().string().rfind("vxdiag_gather_pack_", 0) == 0) return e.path().string();
        return "";
    }
    // Local copies of core files in the pack directory, by name, with their sizes.
    std::map<std::string, std::uintmax_t> copies() const {
        std::map<std::string, std::uintmax_t> out;
        if (pack_dir().empty()) return out;
        for (auto& e : fs::directory_iterator(pack_dir()))
            if (e.path().filename() != "result_summary.txt") out[e.path().filename().string()] = e.file_size();
        return out;
    }
    std::string summary() const { return cli_test::read_file(pack_dir() + "/result_summary.txt"); }

    cli_test::CliSandbox box;
    fs::path home;
    std::string config;
    std::string store;
};

const char* kPrompt = "Do you want to download these core files? (y/n): ";

bool has_row(const std::string& text, const std::string& ip, const std::string& status) {
    std::string re = "\\|\\s*" + std::regex_replace(ip, std::regex("\\."), "\\.") + "\\s*\\|\\s*" +
                     std::regex_replace(status, std::regex("[.()]"), "\\$&") + "\\s*\\|";
    return std::regex_search(text, std::regex(re));
}

}  // namespace

// "y" and " YES " download every selected file of both nodes, each copy
// prefixed with its node's address; the old file is not offered, the path
// with blanks is kept whole; the crash lines of the log are counted.
TEST(GatherCoreE2E, YesDownloadsTheWindowsCoreFilesOfEveryNode) {
    CoreCluster c({"127.0.0.2", "127.0.0.1"});
    auto r = c.run("y\n  YES \n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(cli_test::count(r.out, kPrompt), 2u) << r.out;
    EXPECT_EQ(c.copies(), (std::map<std::string, std::uintmax_t>{{"127.0.0.1_core.4021", 3145728},
                                                                  {"127.0.0.1_core.4022 x", 1048576},
                                                                  {"127.0.0.2_core.4021", 3145728},
                                                                  {"127.0.0.2_core.4022 x", 1048576}}))
        << r.out;
    EXPECT_NE(r.out.find("=== Core Files Found on 127.0.0.2 ==="), std::string::npos);
    EXPECT_NE(r.out.find("Total files: 2, Total size: 0.00 GB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Selected core file: {\"path\": \"" + (c.home / "dir with blank/core.4022 x").string()),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Unselected core file: {\"path\": \"" + (c.home / "core.old").string() + "\", \"size\": 2097152"),
              std::string::npos);
    EXPECT_NE(r.out.find("CRASH ERROR count in " + (c.home / "log/vxserver.log").string() + ": 2"), std::string::npos);
    EXPECT_NE(r.out.find("3.00 MB"), std::string::npos);
    EXPECT_NE(r.out.find("Downloading file 1/2: core.4022 x (1.00 MB)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\u2713 Downloaded: " + c.pack_dir() + "/127.0.0.2_core.4021"), std::string::npos);
    std::string summary = c.summary();
    EXPECT_NE(summary.find("Gather Core Summary:"), std::string::npos);
    EXPECT_TRUE(has_row(summary, "127.0.0.2", "Completed")) << summary;
    EXPECT_TRUE(has_row(summary, "127.0.0.1", "Completed")) << summary;
    EXPECT_NE(summary.find("4.000M"), std::string::npos) << summary;
    // Piped output: the hint carries no colour codes.
    EXPECT_NE(r.out.find("For result details, please run cmd ' cat " + c.pack_dir() + "/result_summary.txt '"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
    // The files on the node are left as they were.
    EXPECT_TRUE(fs::exists(c.home / "core.4021"));
}

// "n", an empty line and the end of input decline; the next node is still asked.
TEST(GatherCoreE2E, AnythingButYesDeclines) {
    for (const char* input : {"n\n", "\n", "", "yes please\n"}) {
        CoreCluster c({"127.0.0.2"});
        auto r = c.run(input);
        ASSERT_EQ(r.status, 0) << input << r.out << r.err;
        EXPECT_EQ(cli_test::count(r.out, kPrompt), 1u) << input << r.out << r.err;
        EXPECT_NE(r.out.find("User declined to download core files, terminating collection."), std::string::npos);
        EXPECT_TRUE(c.copies().empty()) << input;
        EXPECT_TRUE(has_row(c.summary(), "127.0.0.2", "Error:User cancelled the download")) << c.summary();
    }
    CoreCluster c({"127.0.0.2", "127.0.0.1"});
    auto r = c.run("n\ny\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(c.copies().size(), 2u) << r.out;
    EXPECT_EQ(c.copies().count("127.0.0.1_core.4021"), 1u);
    EXPECT_TRUE(has_row(c.summary(), "127.0.0.2", "Error:User cancelled the download"));
    EXPECT_TRUE(has_row(c.summary(), "127.0.0.1", "Completed"));
}

// Silent mode: no question on standard output, which holds only the result;
// nothing is downloaded unless --yes says so, and the result says which.
TEST(GatherCoreE2E, SilentModeAsksNothing) {
    CoreCluster c({"127.0.0.2"});
    auto r = c.run("y\n", {"--inner_config", "vxdiag.logger.silent=true"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["code"], 200);
    EXPECT_EQ(doc["data"]["core_download_skipped"]["nodes"], nlohmann::json::array({"127.0.0.2"})) << r.out;
    EXPECT_EQ(r.out.find(kPrompt), std::string::npos);
    EXPECT_TRUE(c.copies().empty());
    EXPECT_TRUE(has_row(c.summary(), "127.0.0.2", "Error:Download not confirmed: silent mode asks no question (use --yes)"))
        << c.summary();

    CoreCluster y({"127.0.0.2"});
    r = y.run("", {"--inner_config", "vxdiag.logger.silent=true", "--yes"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["code"], 200);
    EXPECT_FALSE(doc["data"].contains("core_download_skipped"));
    EXPECT_EQ(y.copies().size(), 2u);
}

// No core file in the window: the row says so and nobody is asked.
TEST(GatherCoreE2E, NoCoreFileInTheWindow) {
    CoreCluster c({"127.0.0.2"});
    auto r = c.run("y\n", {"--from", "2020-01-01 00:00:00", "--to", "2020-01-02 00:00:00"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(kPrompt), std::string::npos);
    EXPECT_TRUE(has_row(c.summary(),
                        "127.0.0.2", "Error:No core files found within time range: 2020-01-01 00:00:00 to 2020-01-02 00:00:00"))
        << c.summary();
}

// A node that cannot be reached ends the run without a summary.
TEST(GatherCoreE2E, UnreachableNodeEndsTheRun) {
    CoreCluster c({"127.0.0.9", "127.0.0.2"});
    auto r = c.run("y\n");
    EXPECT_NE(r.out.find("ssh root@127.0.0.9: failed, Please check the node conf."), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Please check the node conf."), std::string::npos);
    EXPECT_EQ(r.out.find(kPrompt), std::string::npos);
    EXPECT_FALSE(fs::exists(c.pack_dir() + "/result_summary.txt"));
}

// At a terminal with the output in a file: each node's question shows on
// the terminal with what it is about (how many files, their size, which
// node), the answer typed there is taken, and the file holds the lists
// without a question.
TEST(GatherCoreE2E, AtATerminalTheQuestionSaysWhatItIsAbout) {
    using vxdiag::testing_util::TmuxTerminal;
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed";
    CoreCluster c({"127.0.0.2", "127.0.0.1"});
    const std::string rc = c.box.home + "/rc.txt";
    TmuxTerminal term("cd " + TmuxTerminal::quote(c.box.work) + " && HOME=" + TmuxTerminal::quote(c.box.home) + " " +
                      TmuxTerminal::quote(VXDIAG_BINARY) + " gather core -c " + TmuxTerminal::quote(c.config) +
                      " --store_dir " + TmuxTerminal::quote(c.store) + " > out.txt 2>&1; echo $? > " +
                      TmuxTerminal::quote(rc) + "; sleep 600");
    ASSERT_TRUE(term.started());
    const std::string file = c.box.work + "/out.txt";
    for (auto [ip, answer] : {std::pair{"127.0.0.2", "y"}, {"127.0.0.1", "n"}}) {
        const std::string asked = std::string("2 core files on ") + ip + ", 4.00 MB in total.\n" + kPrompt;
        ASSERT_TRUE(term.wait_for(asked)) << term.screen() << cli_test::read_file(file);
        term.answer(answer);
    }
    ASSERT_TRUE(TmuxTerminal::wait_until([&] { return !cli_test::read_file(rc).empty(); }, 120)) << term.screen();
    EXPECT_EQ(cli_test::read_file(rc), "0\n");
    EXPECT_EQ(c.copies(), (std::map<std::string, std::uintmax_t>{{"127.0.0.2_core.4021", 3145728},
                                                                  {"127.0.0.2_core.4022 x", 1048576}}));
    const std::string out = cli_test::read_file(file);
    EXPECT_NE(out.find("=== Core Files Found on 127.0.0.1 ==="), std::string::npos) << out;
    EXPECT_NE(out.find((c.home / "dir with blank/core.4022 x").string()), std::string::npos) << out;
    EXPECT_EQ(out.find("Do you want"), std::string::npos) << out;
    EXPECT_EQ(out.find("in total."), std::string::npos) << out;
    EXPECT_TRUE(has_row(c.summary(), "127.0.0.1", "Error:User cancelled the download")) << c.summary();
}

// Ctrl-C at the question ends the run at once (status 1), though standard
// input stays open and silent: nobody has to type an answer first.
TEST(GatherCoreE2E, InterruptAtTheQuestionEndsTheRun) {
    CoreCluster c({"127.0.0.2"});
    std::string out_file = c.box.home + "/stdout";
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const cli_test::ExecEnv env({"HOME=" + c.box.home});
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[1]);
        int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::signal(SIGINT, SIG_DFL);
        ::execle(VXDIAG_BINARY, VXDIAG_BINARY, "gather", "core", "-c", c.config.c_str(), "--store_dir",
                 c.store.c_str(), static_cast<char*>(nullptr), env.get());
        ::_exit(127);
    }
    ::close(in[0]);
    auto waited = [&](std::chrono::seconds limit, int& status) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (cli_test::read_file(out_file).find(kPrompt) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(cli_test::read_file(out_file).find(kPrompt), std::string::npos) << cli_test::read_file(out_file);
    ::kill(pid, SIGINT);
    int status = 0;
    bool ended = waited(std::chrono::seconds(10), status);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(in[1]);
    ASSERT_TRUE(ended) << "still waiting for an answer after Ctrl-C";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(c.copies().empty());
}

}  // namespace gather_core_test
