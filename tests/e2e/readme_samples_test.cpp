// The README's own example lines, run as the README writes them, with the
// built binaries: the samples of examples/ installed into a fresh HOME by the
// README's `install` lines, then every `build/vxdiag` line of those blocks
// against the test services (MariaDB as the sys tenant, a local node and the
// sshd node); and the assistant's settings file of the README with its first
// commands, against the scripted model server. The lines are read from
// README.md itself, so the README and this test cannot drift apart: a line
// that stops working fails here, a new line without a check below fails, and
// so does a check whose line the README no longer holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/cli_process.hpp"
#include "cli_result.hpp"
#include "scene_fixture.hpp"
#include "scripted_model_server.hpp"
#include "test_db.hpp"

namespace readme_samples_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kSource = VXDIAG_SOURCE_DIR;

// The fenced blocks of a Markdown text: the opening line's info text and the
// lines between the fences.
struct Block {
    std::string info;
    std::vector<std::string> lines;
};

std::vector<Block> fenced_blocks(const std::string& text) {
    std::vector<Block> out;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            if (!inside) out.push_back(Block{line.substr(3), {}});
            inside = !inside;
        } else if (inside) {
            out.back().lines.push_back(line);
        }
    }
    return out;
}

bool holds(const Block& b, const std::string& text) {
    for (const auto& l : b.lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The command lines of the blocks that install a sample, in README order
// (comments and empty lines left out).
std::vector<std::string> sample_lines(const std::vector<Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) {
        if (!holds(b, "install -D -m 0644 examples/")) continue;
        for (const auto& l : b.lines)
            if (!l.empty() && l[0] != '#') out.push_back(l);
    }
    return out;
}

// A shell line run as a user runs it: bash in the working directory, with
// the sandbox's HOME (the sandbox's program is bash).
CliRun shell(const CliSandbox& box, const std::string& line) { return box.run({"-c", line}); }

std::string dump(const Json& j) { return j.dump(); }

// The member at `pointer` ("/data/store_dir"), null when there is none: a
// result of another shape fails the check instead of the test program.
Json at(const Json& doc, const std::string& pointer) {
    const Json::json_pointer p(pointer);
    return doc.contains(p) ? doc.at(p) : Json();
}

int number_at(const Json& doc, const std::string& pointer) {
    Json v = at(doc, pointer);
    return v.is_number_integer() ? v.get<int>() : -1;
}

std::string text_at(const Json& doc, const std::string& pointer) {
    Json v = at(doc, pointer);
    return v.is_string() ? v.get<std::string>() : v.dump();
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The text of every member of the archives `*.tar.gz` under `dir` (relative:
// to the sandbox's working directory, where the lines run).
std::string archive_texts(const CliSandbox& box, const std::string& dir) {
    auto r = vxtest::run_shell("cd " + vxdiag::shell_quote(box.work) + " && cd " + vxdiag::shell_quote(dir) +
                               " && for a in *.tar.gz; do tar -xzOf \"$a\"; done");
    return r.output;
}

// The check of one `build/vxdiag` line: its silent result (code 200 already
// checked) and the sandbox. Keyed by a text found in exactly one line.
using Check = std::function<void(const Json& doc, const CliSandbox& box)>;

const std::vector<std::pair<std::string, Check>>& checks() {
    static const std::vector<std::pair<std::string, Check>> table = {
        {"build/vxdiag check list --all",
         [](const Json& doc, const CliSandbox&) {
             EXPECT_EQ(at(doc, "/data/vxserver/commands/0/name"), "sample") << dump(doc);
             EXPECT_FALSE(at(doc, "/data/vxserver/tasks/system.ulimit_nofile").is_null()) << dump(doc);
         }},
        {"build/vxdiag check run --cases=sample",
         [](const Json& doc, const CliSandbox&) {
             // One finding per server node, each an open-file limit (normal or critical by its size).
             const Json found = at(doc, "/data/vxserver/all/system.ulimit_nofile");
             ASSERT_EQ(found.size(), 2u) << dump(doc);
             EXPECT_TRUE(contains(text_at(found, "/0"), "127.0.0.1: open-file limit ")) << dump(found);
             EXPECT_TRUE(contains(text_at(found, "/1"), "127.0.0.2: open-file limit ")) << dump(found);
             EXPECT_TRUE(fs::is_regular_file(text_at(doc, "/data/vxserver_report_path"))) << dump(doc);
         }},
        {"build/vxdiag rca list",
         [](const Json& doc, const CliSandbox&) {
             EXPECT_EQ(at(doc, "/data/error_codes/command"), "vxdiag rca run --scene=error_codes --env since=1h")
                 << dump(doc);
         }},
        {"build/vxdiag rca run --scene=error_codes --env since=1h",
         [](const Json& doc, const CliSandbox&) {
             EXPECT_TRUE(contains(dump(at(doc, "/data/record")), "error code -4012: ")) << dump(doc);
         }},
        {"build/vxdiag rca run --scene=error_codes --env 'from=2026-12-01 00:00:00'",
         [](const Json& doc, const CliSandbox&) {
             EXPECT_TRUE(contains(dump(at(doc, "/data/record")), "error code -4012: ")) << dump(doc);
             EXPECT_TRUE(contains(dump(at(doc, "/data/record")), "look up error code -4012 first")) << dump(doc);
         }},
        {"build/vxdiag gather scene list",
         [](const Json& doc, const CliSandbox&) {
             EXPECT_FALSE(at(doc, "/data/sorted_vxserver_tasks/vxserver.base").is_null()) << dump(doc);
         }},
        {"build/vxdiag gather scene run --scene=vxserver.base",
         [](const Json& doc, const CliSandbox&) {
             const std::string pack = text_at(doc, "/data/store_dir");
             const std::string shell_out = cli_test::read_file(pack + "/shell_result.txt");
             EXPECT_TRUE(contains(shell_out, "[127.0.0.1] shell > ulimit -n")) << shell_out;
             EXPECT_TRUE(contains(shell_out, "[127.0.0.2] shell > ulimit -n")) << shell_out;
             const std::string sql = cli_test::read_file(pack + "/sql_result.txt");
             EXPECT_TRUE(contains(sql, "vxclient > select version()")) << sql;
             EXPECT_TRUE(std::regex_search(sql, std::regex("\\|\\s+1002 \\| t1\\s"))) << sql;
         }},
        {"build/vxdiag display scene list",
         [](const Json& doc, const CliSandbox&) {
             EXPECT_FALSE(at(doc, "/data/sorted_vxserver_tasks/vxserver.tenants").is_null()) << dump(doc);
         }},
        {"build/vxdiag display scene run --scene=vxserver.tenants --env tenant=sys",
         [](const Json& doc, const CliSandbox&) {
             const std::string shown = text_at(doc, "/data/display_data");
             EXPECT_TRUE(contains(shown, "[vxdiag display]: tenants \n")) << shown;
             EXPECT_TRUE(contains(shown, "| 1002      | t1          | USER        | NORMAL |")) << shown;
             EXPECT_TRUE(contains(shown, "[vxdiag display]: units of tenant sys \n")) << shown;
             EXPECT_TRUE(contains(shown, "| 127.0.0.1 | zone1 |")) << shown;
         }},
        {"build/vxdiag gather log --since 1h --redact mask_ip",
         [](const Json& doc, const CliSandbox& box) {
             EXPECT_GE(number_at(doc, "/data/redacted_files"), 1) << dump(doc);
             const std::string text = archive_texts(box, text_at(doc, "/data/redact_dir"));
             EXPECT_TRUE(contains(text, "connected from x.x.x.x:2882")) << text.substr(0, 2000);
             EXPECT_FALSE(contains(text, "10.186.7.21")) << "an address left in the redacted pack";
         }},
        {"--from '2026-12-01 00:00:00' --to '2026-12-01 23:59:59' --redact mask_ip",
         [](const Json& doc, const CliSandbox&) {
             EXPECT_GE(number_at(doc, "/data/files"), 4) << dump(doc);
             EXPECT_EQ(at(doc, "/data/redacted_files"), at(doc, "/data/files")) << dump(doc);
         }},
    };
    return table;
}

TEST(ReadmeSamples, EveryLineRunsAsTheReadmeShowsIt) {
    const std::vector<std::string> lines = sample_lines(fenced_blocks(cli_test::read_file(kSource + "/README.md")));
    ASSERT_GE(lines.size(), 10u) << "the README's sample blocks were not found";

    // Every check names one line, every command line has one check.
    std::map<std::string, int> uses;
    for (const auto& line : lines) {
        if (line.rfind("build/vxdiag ", 0) != 0) continue;
        int matched = 0;
        for (const auto& [key, check] : checks())
            if (contains(line, key)) ++matched, ++uses[key];
        EXPECT_EQ(matched, 1) << "a README line with " << matched << " checks here: " << line;
    }
    for (const auto& [key, check] : checks()) EXPECT_EQ(uses[key], 1) << "no README line holds: " << key;

    // The checkout as a user has it: examples/ (fresh copies, so the demo's
    // logs are the current ones of a node) and build/ with the binaries.
    CliSandbox box;
    box.program = "/bin/bash";
    fs::copy(kSource + "/examples", box.work + "/examples", fs::copy_options::recursive);
    fs::create_directory_symlink(fs::path(VXDIAG_BINARY).parent_path(), box.work + "/build");
    // The user's own cluster: the test database as the sys tenant, and two
    // server nodes (this host, and the sshd on 127.0.0.2) whose logs are the
    // demo's, with an address to redact.
    const std::string node = box.work + "/node";
    fs::copy(kSource + "/examples/demo_cluster/vxserver", node, fs::copy_options::recursive);
    {
        std::ofstream log(node + "/log/vxserver.log", std::ios::app);
        log << "[2026-12-01 23:59:00.000000] ERROR [RPC] on_connect (vx_rpc.cpp:12) [1][T1_Rpc][T1]"
               "[Y0-0000000000000009-0-0] connected from 10.186.7.21:2882 ret=-4012\n";
    }
    fs::create_directories(box.home + "/.vxdiag");
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         vxdiag::scene_test::config_yaml(vxtest::TestDb::port(),
                                                         {vxdiag::scene_test::local_node(node),
                                                          vxdiag::scene_test::sshd_node("127.0.0.2", node)}));

    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        if (line.rfind("install ", 0) == 0) {
            CliRun r = shell(box, line);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            // install -D -m 0644 examples/<rel> ~/.vxdiag/<dest>
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, std::regex("install -D -m 0644 (examples/\\S+) ~/(\\.vxdiag/\\S+)")));
            const std::string dest = box.home + "/" + m[2].str();
            struct stat st{};
            ASSERT_EQ(::stat(dest.c_str(), &st), 0) << dest;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << dest;
            EXPECT_EQ(cli_test::read_file(dest), cli_test::read_file(kSource + "/" + m[1].str()));
        } else if (line.rfind("build/vxdiag ", 0) == 0) {
            CliRun r = shell(box, line + " --inner_config vxdiag.logger.silent=true");
            Json doc = vxtest::silent_result(r.out);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            ASSERT_EQ(at(doc, "/code"), 200) << r.out << r.err;
            for (const auto& [key, check] : checks())
                if (contains(line, key)) check(doc, box);
        } else {
            ADD_FAILURE() << "a line of the README's sample blocks this test does not know how to run";
        }
    }
}

// The settings file the README shows before the first assistant command,
// with its address pointed at the scripted model server, and the README's
// one-task commands of both entries with the key in OPENAI_API_KEY.
TEST(ReadmeSamples, AssistantSettingsOfTheReadmeReachTheModel) {
    const std::vector<Block> blocks = fenced_blocks(cli_test::read_file(kSource + "/README.md"));
    size_t at = 0;
    while (at < blocks.size() && !(blocks[at].lines.size() > 1 && blocks[at].lines[0] == "# ~/.vxdiag/config/agent.yml"))
        ++at;
    ASSERT_LT(at + 1, blocks.size()) << "the README's agent.yml block (and the commands after it) were not found";

    vxdiag::testing_util::ScriptedModelServer server(Json{{"turns", {{{"text", "Answered."}}}}});
    server.start();
    std::string yaml, model;
    for (const auto& l : blocks[at].lines) {
        std::smatch m;
        if (std::regex_search(l, m, std::regex("^(\\s*base_url:\\s*)\\S+"))) {
            yaml += m[1].str() + server.base_url() + m.suffix().str() + "\n";
            continue;
        }
        if (std::regex_search(l, m, std::regex("^\\s*model:\\s*(\\S+)"))) model = m[1];
        yaml += l + "\n";
    }
    ASSERT_FALSE(model.empty()) << yaml;
    ASSERT_TRUE(contains(yaml, server.base_url())) << "no base_url in the README's agent.yml";

    CliSandbox box;
    box.program = "/bin/bash";
    box.write_default_config();  // `vxdiag agent` needs a cluster description
    fs::create_directories(box.home + "/.vxdiag/config");
    cli_test::write_file(box.home + "/.vxdiag/config/agent.yml", yaml);
    fs::create_directory_symlink(fs::path(VXDIAG_BINARY).parent_path(), box.work + "/build");
    size_t ran = 0;
    for (const auto& line : blocks[at + 1].lines) {
        if (line.find(" -n ") == std::string::npos) continue;  // the full-screen chat needs a terminal
        SCOPED_TRACE(line);
        const size_t before = server.requests().size();
        CliRun r = shell(box, "export OPENAI_API_KEY=sk-docs-check-1; " + line);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Answered.")) << r.out << r.err;
        Json reqs = server.requests();
        ASSERT_GT(reqs.size(), before) << r.err;
        EXPECT_EQ(reqs.back()["body"]["model"], model);
        EXPECT_EQ(reqs.back()["headers"]["Authorization"], "Bearer sk-docs-check-1");
        ++ran;
    }
    EXPECT_EQ(ran, 2u) << "the README's one-task commands of both entries";
}

}  // namespace readme_samples_test
