// Command lines the program prints for the user to copy hold outside values
// (a store directory, a package name, option values) as single shell words:
// run by the shell, each does what it shows and nothing else.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli_process.hpp"
#include "cli_result.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/shell_words.hpp"

namespace suggested_commands_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kSilent = {"--inner_config", "vxdiag.logger.silent=true"};

std::string run_bash(const std::string& cmd, const std::string& cwd) {
    std::string line = "cd " + vxdiag::shell_quote(cwd) + " && bash -c " + vxdiag::shell_quote(cmd) + " 2>&1";
    FILE* p = popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
}

// The text between `start` and `end` on the line of the output holding `start`.
std::string between(const std::string& out, const std::string& start, const std::string& end) {
    size_t p = out.find(start);
    if (p == std::string::npos) return "";
    p += start.size();
    size_t eol = out.find('\n', p);
    std::string line = out.substr(p, eol == std::string::npos ? std::string::npos : eol - p);
    if (line.size() < end.size() || line.compare(line.size() - end.size(), end.size(), end) != 0) return "";
    return line.substr(0, line.size() - end.size());
}

}  // namespace

TEST(SuggestedCommands, ClosingHintsNameTheirFileAsOneShellWord) {
    CliSandbox box;
    const std::string pwned = box.work + "/pwned";
    // A store directory a shell would cut apart and run pieces of.
    const std::string store = box.work + "/out dir; $(touch " + pwned + ") `touch " + pwned + "` it's";
    const std::string logs = box.work + "/logs/vxserver.log";
    fs::create_directories(fs::path(logs).parent_path());
    cli_test::write_file(logs, "[2024-05-01 10:00:00.000001] WARN  [SQL] x (x.cpp:1) [7][T1][Y0-00A1-0-0] ret=-4012\n");
    fs::create_directories(box.home + "/.vxdiag/rca");
    cli_test::write_file(box.home + "/.vxdiag/rca/note_scene.lua",
                         "note_scene = RcaScene:new('note_scene')\n"
                         "function note_scene:get_scene_info() return {info_en = 'n', info_cn = 'n'} end\n"
                         "function note_scene:execute() self.record:add_record('noted') end\n");
    fs::permissions(box.home + "/.vxdiag/rca/note_scene.lua", fs::perms(0644));
    const std::vector<std::string> local_node = {"--config", "vxcluster.servers.nodes[0].ip=127.0.0.1", "--config",
                                                 "vxcluster.servers.nodes[0].ssh_type=local"};

    struct Case {
        std::vector<std::string> args;
        std::string start, end;  // what surrounds the command on its line
        std::string shows;       // what the command prints, in part
    };
    const Case cases[] = {
        {{"analyze", "log", "--files", logs, "--store_dir", store}, "please run cmd ' ", " '", "-4012"},
        {{"rca", "run", "--scene", "note_scene", "--store_dir", store}, "You can get the suggest by '", "'", "noted"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), local_node.begin(), local_node.end());
        CliRun r = box.run(args);
        std::string cmd = between(r.out, c.start, c.end);
        ASSERT_EQ(cmd.rfind("cat ", 0), 0u) << c.args[0] << "\n" << r.out << r.err;
        EXPECT_NE(run_bash(cmd, box.work).find(c.shows), std::string::npos) << cmd;
    }
    EXPECT_FALSE(fs::exists(pwned));
}

TEST(SuggestedCommands, PackageNamesAndTheSilentCommandSplitBackIntoTheirWords) {
    CliSandbox box;
    box.write_default_config();
    const std::string hostile = "x; rm -rf ~ #";
    fs::create_directories(box.home + "/.vxdiag/check");
    cli_test::write_file(box.home + "/.vxdiag/check/vxserver_check_package.yaml",
                         "'" + hostile + "':\n  info_en: hostile\n  tasks: [a]\n");
    std::vector<std::string> args = {"check", "list", "--inner_config", "vxdiag.logger.silent=true",
                                     "--config_password", "it's secret", "--note", "a b $(c)"};
    CliRun r = box.run(args);
    auto doc = vxtest::silent_result(r.out);
    ASSERT_EQ(doc["code"], 200) << r.out << r.err;
    std::string shown = doc["data"]["vxserver"]["commands"][0]["command"];
    EXPECT_EQ(vxdiag::split_shell_words(shown),
              (std::vector<std::string>{"vxdiag", "check", "run", "--cases=" + hostile}));
    // The document's own command: the words as given, the secret masked.
    std::vector<std::string> words = vxdiag::split_shell_words(doc["command"].get<std::string>());
    ASSERT_FALSE(words.empty());
    words.erase(words.begin());
    args[5] = "***";
    EXPECT_EQ(words, args);
}

}  // namespace suggested_commands_test
