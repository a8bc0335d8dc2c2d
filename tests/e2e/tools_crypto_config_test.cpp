// `tool crypto_config` with the built binary: the hidden key prompts on a
// real terminal (tmux), the operations chosen by the options, their
// refusals, a run without a terminal, silent mode, and the key never on
// the screen or in the trace log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "tmux_terminal.hpp"

namespace tools_crypto_config_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::testing_util::TmuxTerminal;
namespace fs = std::filesystem;

const std::string kKey = "S3cret-key_9";
const std::string kDbPassword = "Cfg-db-Pw_77";

std::string plain_config() {
    return "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n    password: " +
           kDbPassword + "\n";
}

// The binary on a terminal; its exit status lands in rc.txt.
class TerminalRun {
public:
    TerminalRun(const CliSandbox& box, const std::vector<std::string>& args)
        : rc_(box.home + "/rc.txt"), term_([&] {
              fs::remove(box.home + "/rc.txt");
              std::string cmd = "cd " + TmuxTerminal::quote(box.work) + " && HOME=" + TmuxTerminal::quote(box.home) +
                                " " + TmuxTerminal::quote(VXDIAG_BINARY) + " tool crypto_config";
              for (const auto& a : args) cmd += " " + TmuxTerminal::quote(a);
              return cmd + "; echo $? > " + TmuxTerminal::quote(box.home + "/rc.txt") + "; sleep 600";
          }()) {}
    const TmuxTerminal& term() const { return term_; }
    bool wait_end() const {
        for (int i = 0; i < 600 && cli_test::read_file(rc_).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return cli_test::read_file(rc_) == "0\n";
    }

private:
    std::string rc_;
    TmuxTerminal term_;
};

#define NEED_TMUX() \
    if (!TmuxTerminal::available()) GTEST_SKIP() << "tmux is not installed"

TEST(ToolCryptoConfigE2E, FileAloneAsksTwiceAndEncrypts) {
    NEED_TMUX();
    CliSandbox box;
    std::string file = box.work + "/cfg.yml";
    cli_test::write_file(file, plain_config());
    {
        TerminalRun run(box, {"--file", "cfg.yml"});
        ASSERT_TRUE(run.term().wait_for("please input key: ")) << run.term().screen();
        run.term().answer(kKey);
        ASSERT_TRUE(run.term().wait_for("please input key again: ")) << run.term().screen();
        run.term().answer(kKey);
        ASSERT_TRUE(run.wait_end()) << run.term().screen();
        std::string screen = run.term().screen();
        EXPECT_NE(screen.find("file path is empty or key is empty. need input key"), std::string::npos) << screen;
        EXPECT_NE(screen.find("File encrypted successfully: " + file + ".encrypted. Please remember your password"),
                  std::string::npos)
            << screen;
        EXPECT_EQ(screen.find(kKey), std::string::npos) << screen;
    }
    ASSERT_TRUE(fs::exists(file + ".encrypted"));
    EXPECT_EQ(fs::status(file + ".encrypted").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(cli_test::read_file(file), plain_config());

    // Every command reads it given the key.
    CliRun check = box.run({"tool", "config_check", "-c", file + ".encrypted", "--config_password", kKey});
    EXPECT_NE(check.out.find("  Host: 127.0.0.1\n  Port: 1\n  User: root@sys\n  Password: ***\n"),
              std::string::npos)
        << check.out << check.err;
    std::string log = box.trace_log();
    EXPECT_EQ(log.find(kKey), std::string::npos);
    EXPECT_EQ(log.find(kDbPassword), std::string::npos);

    // The file, the key and the encrypted file belong together (one prompt).
    {
        TerminalRun run(box, {"--file", file, "--encrypted_file", file + ".encrypted"});
        ASSERT_TRUE(run.term().wait_for("please input key: "));
        run.term().answer(kKey);
        ASSERT_TRUE(run.wait_end());
        EXPECT_NE(run.term().screen().find("The file, password, and encrypted file maintain consistency."),
                  std::string::npos);
    }
    {
        TerminalRun run(box, {"--file", file, "--encrypted_file", file + ".encrypted"});
        ASSERT_TRUE(run.term().wait_for("please input key: "));
        run.term().answer("another-key");
        ASSERT_TRUE(run.wait_end());
        std::string screen = run.term().screen();
        EXPECT_NE(screen.find(file + " and " + file + ".encrypted is not same"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("another-key"), std::string::npos);
    }
    // The encrypted file alone: one prompt, then the plain text.
    {
        TerminalRun run(box, {"--encrypted_file", file + ".encrypted"});
        ASSERT_TRUE(run.term().wait_for("please input key: "));
        run.term().answer(kKey);
        ASSERT_TRUE(run.wait_end());
        EXPECT_NE(run.term().screen().find("    password: " + kDbPassword), std::string::npos) << run.term().screen();
    }
    EXPECT_EQ(box.trace_log().find(kKey), std::string::npos);
    EXPECT_EQ(box.trace_log().find(kDbPassword), std::string::npos);
}

TEST(ToolCryptoConfigE2E, DifferentKeysEncryptNothing) {
    NEED_TMUX();
    CliSandbox box;
    std::string file = box.work + "/cfg.yml";
    cli_test::write_file(file, plain_config());
    TerminalRun run(box, {"--file", file});
    ASSERT_TRUE(run.term().wait_for("please input key: "));
    run.term().answer(kKey);
    ASSERT_TRUE(run.term().wait_for("please input key again: "));
    run.term().answer(kKey + "x");
    ASSERT_TRUE(run.wait_end());
    EXPECT_NE(run.term().screen().find("key is not same"), std::string::npos) << run.term().screen();
    EXPECT_FALSE(fs::exists(file + ".encrypted"));
}

TEST(ToolCryptoConfigE2E, OperationsWithTheKeyGiven) {
    CliSandbox box;
    fs::create_directories(box.work + "/conf");
    std::string file = box.work + "/conf/cfg.yml";
    cli_test::write_file(file, plain_config());
    auto has = [](const CliRun& r, const std::string& s) { return (r.out + r.err).find(s) != std::string::npos; };

    // A relative path is resolved against the current directory.
    CliRun r = box.run({"tool", "crypto_config", "--file", "conf/cfg.yml", "--key", kKey});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r, "File encrypted successfully: " + file + ".encrypted. Please remember your password"))
        << r.out << r.err;
    std::string token = cli_test::read_file(file + ".encrypted");
    ASSERT_FALSE(token.empty());

    // An existing companion is never replaced.
    r = box.run({"tool", "crypto_config", "--file", file, "--key", "other"});
    EXPECT_TRUE(has(r, "Encrypted file '" + file + ".encrypted' already exists. Please backup it first"));
    EXPECT_EQ(cli_test::read_file(file + ".encrypted"), token);

    // Decrypting prints the plain text and writes nothing.
    auto before = std::distance(fs::directory_iterator(box.work + "/conf"), {});
    r = box.run({"tool", "crypto_config", "--encrypted_file", file + ".encrypted", "--key", kKey});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(plain_config()), std::string::npos) << r.out;
    EXPECT_EQ(std::distance(fs::directory_iterator(box.work + "/conf"), {}), before);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--encrypted_file", file + ".encrypted", "--key", "wrong"}, "Decryption failed: "},
        {{"--encrypted_file", file, "--key", kKey}, "Error: File '" + file + "' is not an encrypted file"},
        {{}, "file path is empty or encrypted_file_path is empty"},
        {{"--key", kKey}, "file path is empty or encrypted_file_path is empty"},
        // No terminal to type a key on.
        {{"--encrypted_file", file + ".encrypted"}, "give it with --key"},
        {{"--file", file}, "give it with --key"},
        {{"--file", file, "--encrypted_file", file + ".encrypted"}, "give it with --key"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"tool", "crypto_config"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = box.run(args);
        EXPECT_EQ(r.status, 0) << c.message;
        EXPECT_TRUE(has(r, c.message)) << c.message << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find(kDbPassword), std::string::npos) << c.message;
    }

    // Silent mode: the command gives no result record.
    r = box.run({"tool", "crypto_config", "--encrypted_file", file + ".encrypted", "--key", kKey, "--inner_config",
                 "vxdiag.logger.silent=true"});
    auto doc = vxtest::silent_result(r.out);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["code"], 500);
    EXPECT_NE(r.status, 0);

    std::string log = box.trace_log();
    EXPECT_EQ(log.find(kKey), std::string::npos);
    EXPECT_EQ(log.find(kDbPassword), std::string::npos);
}

// Bytes the process has read so far (its /proc io counter); -1 once gone.
long long bytes_read(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    return -1;
}

// Sends `sig` once the process has read 64 MiB (well into its work); false
// when it ended before.
bool signal_after_64_mib(pid_t pid, int sig) {
    bool working = false;
    for (int i = 0; i < 12000 && !working; ++i) {
        long long n = bytes_read(pid);
        if (n < 0) break;
        working = n > (64ll << 20);
        if (!working) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, sig);
    return working;
}

// Every stop during the encryption of a large file ends the run with a
// failure status, no success line and no file beside the plain one, whole
// or partial.
TEST(ToolCryptoConfigE2E, StopsLeaveNoEncryptedFile) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        CliSandbox box;
        const std::string file = box.work + "/large.yml";
        // 1 GiB without using the disk: a sparse file reads as zeros.
        fs::resize_file((std::ofstream(file), file), 1ll << 30);
        // A runner started in the background may hand SIGINT down ignored,
        // which the program rightly keeps: the child gets it at its default.
        struct sigaction before {};
        ::sigaction(SIGINT, nullptr, &before);
        if (before.sa_handler == SIG_IGN) ::signal(SIGINT, SIG_DFL);
        auto child = box.start({"tool", "crypto_config", "--file", file, "--key", kKey});
        ::sigaction(SIGINT, &before, nullptr);
        ASSERT_GT(child.pid, 0);
        bool working = signal_after_64_mib(child.pid, sig);
        CliRun r = child.wait();
        ASSERT_TRUE(working) << r.out << r.err;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("successfully"), std::string::npos) << r.out << r.err;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(box.work)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"large.yml"});
    }
}

// A stop while a large file is decrypted or checked ends the run with a
// failure status before anything of the plain text is shown, and leaves no
// file behind.
TEST(ToolCryptoConfigE2E, StopsDuringDecryptionShowNothing) {
    CliSandbox box;
    const std::string file = box.work + "/large.yml";
    fs::resize_file((std::ofstream(file), file), 384ll << 20);
    ASSERT_EQ(box.run({"tool", "crypto_config", "--file", file, "--key", kKey}).status, 0);
    struct sigaction before {};
    ::sigaction(SIGINT, nullptr, &before);
    const std::vector<std::vector<std::string>> operations = {
        {"--encrypted_file", file + ".encrypted"}, {"--file", file, "--encrypted_file", file + ".encrypted"}};
    for (const auto& op : operations) {
        for (int sig : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(op.size() == 2 ? "decrypt" : "check");
            SCOPED_TRACE(strsignal(sig));
            std::vector<std::string> args{"tool", "crypto_config", "--key", kKey};
            args.insert(args.end(), op.begin(), op.end());
            if (before.sa_handler == SIG_IGN) ::signal(SIGINT, SIG_DFL);
            auto child = box.start(args);
            ::sigaction(SIGINT, &before, nullptr);
            ASSERT_GT(child.pid, 0);
            bool working = signal_after_64_mib(child.pid, sig);
            CliRun r = child.wait();
            ASSERT_TRUE(working) << r.err;
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_LT(r.out.size(), 4096u) << "plain text shown";
            EXPECT_EQ(r.out.find("consistency"), std::string::npos);
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(box.work)) left.push_back(e.path().filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{"large.yml", "large.yml.encrypted"}));
        }
    }
}

}  // namespace tools_crypto_config_test
