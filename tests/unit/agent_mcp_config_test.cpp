// MCP configuration files, their discovery and precedence, and the project
// trust store with its prompt.
#include "handler/agent/mcp/mcp_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent_log_capture.hpp"
#include "env_guard.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "temp_dir.hpp"

namespace agent_mcp_config_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

// Points HOME at a fresh temporary directory for user-level files and the settings file, and gives
// the project directory a .git so it counts as a project root.
class McpConfig : public ::testing::Test {
protected:
    // HOME is set before reset_user_home_dir_for_tests so the reset sees the temporary home;
    // TearDown calls it again after the test.
    void SetUp() override {
        EnvGuard::set("HOME", home.path());
        reset_user_home_dir_for_tests();
        fs::create_directories(project.file(".git"));
    }
    void TearDown() override { reset_user_home_dir_for_tests(); }

    // Writes the user-level .mcp.json into default_config_dir(), creating the directory first, and
    // returns its path.
    std::string user_file(const std::string& text) {
        fs::create_directories(default_config_dir());
        std::string p = default_config_dir() + "/.mcp.json";
        std::ofstream(p) << text;
        return p;
    }
    ProjectContext ctx() const { return ProjectContext::from_user_cwd(project.path()); }
    // Trust keys and error messages are compared against the canonical project path, hence the
    // canonicalisation here.
    std::string root() const { return fs::canonical(project.path()).string(); }

    // Declared first, so it is constructed before and destroyed after the temporary directories.
    EnvGuard env{{"HOME"}};
    TempDir home;
    TempDir project;
};

// One malformed-config case; in message, PATH stands for the case's own file path.
struct Case {
    const char* content;  // nullptr: no file
    const char* kind;
    const char* message;  // the whole message, or its start when it ends in "..."
};

TEST_F(McpConfig, EveryFileAndEntryErrorHasItsKindAndMessage) {
    // Cases go from a missing file through bad JSON and bad top-level shape to errors in a single
    // server entry; the sse case shows 'transport' is read when 'type' is absent.
    const std::vector<Case> cases = {
        {nullptr, "FileNotFoundError", "MCP config file not found: PATH"},
        {"{\"mcpServers\": {\"a\": }", "JSONDecodeError",
         "Invalid JSON in MCP config file: parse error at line 1, column 22..."},
        {"{}", "ValueError",
         "MCP config must contain 'mcpServers' field. Expected format: {\"mcpServers\": {\"server-name\": {...}}}"},
        {"{\"mcpServers\": []}", "TypeError", "'mcpServers' field must be a dictionary"},
        {"{\"mcpServers\": {}}", "ValueError", "'mcpServers' field is empty - no servers configured"},
        {"{\"mcpServers\": {\"a\": 1}}", "TypeError", "Server 'a' config must be a dictionary"},
        {"{\"mcpServers\": {\"a\": {\"type\": \"http\"}}}", "ValueError",
         "Server 'a' with type 'http' missing required 'url' field"},
        {"{\"mcpServers\": {\"a\": {\"transport\": \"sse\"}}}", "ValueError",
         "Server 'a' with type 'sse' missing required 'url' field"},
        {"{\"mcpServers\": {\"a\": {\"type\": \"sse\", \"url\": \"http://x\", \"headers\": [1]}}}", "TypeError",
         "Server 'a' 'headers' must be a dictionary"},
        {"{\"mcpServers\": {\"a\": {\"args\": []}}}", "ValueError", "Server 'a' missing required 'command' field"},
        {"{\"mcpServers\": {\"a\": {\"command\": \"x\", \"args\": \"-v\"}}}", "TypeError",
         "Server 'a' 'args' must be a list"},
        {"{\"mcpServers\": {\"a\": {\"command\": \"x\", \"env\": [\"A=1\"]}}}", "TypeError",
         "Server 'a' 'env' must be a dictionary"},
        {"{\"mcpServers\": {\"a\": {\"command\": \"x\", \"env\": {\"OK\": \"1\", \"LD_PRELOAD=/tmp/evil.so\": \"1\"}}}}",
         "ValueError",
         "Server 'a' 'env' name \"LD_PRELOAD=/tmp/evil.so\" is no environment variable name (it must not be empty nor hold "
         "'=')"},
        {"{\"mcpServers\": {\"a\": {\"command\": \"x\", \"env\": {\"\": \"1\"}}}}", "ValueError",
         "Server 'a' 'env' name \"\" is no environment variable name (it must not be empty nor hold '=')"},
        {"{\"mcpServers\": {\"a\": {\"type\": \"websocket\", \"url\": \"ws://x\"}}}", "ValueError",
         "Server 'a' has unsupported transport type 'websocket'. Supported types: stdio, sse, http"},
    };
    TempDir dir;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each case gets its own name, c0.json, c1.json and so on, so no case reads another case's
        // file.
        std::string path = dir.file("c" + std::to_string(i) + ".json");
        if (c.content) std::ofstream(path) << c.content;
        std::string expected = c.message;
        // For the first case the expected text becomes 'MCP config file not found: ' followed by
        // the full path of c0.json.
        if (auto at = expected.find("PATH"); at != std::string::npos) expected.replace(at, 4, path);
        SCOPED_TRACE(expected);
        try {
            load_mcp_config(path);
            ADD_FAILURE() << "no error";
        } catch (const McpError& e) {
            EXPECT_STREQ(e.kind(), c.kind);
            // A message ending in ... is compared on its prefix only, so for the JSONDecodeError
            // case only the text up to 'column 22' is pinned.
            if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...")
                EXPECT_EQ(std::string(e.what()).substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3));
            else
                EXPECT_EQ(e.what(), expected);
        }
        // The lenient reader gives nothing instead, with a warning for all
        // but the missing file.
        AgentLogCapture log;
        // The capture is made fresh each iteration, so the warning check sees only this case's
        // lines.
        EXPECT_FALSE(load_mcp_config_lenient(path).has_value());
        EXPECT_EQ(log.contains("Skipping invalid MCP config " + path), c.content != nullptr);
    }
}

TEST_F(McpConfig, TransportComesFromTypeThenTransportThenStdio) {
    TempDir dir;
    std::string path = dir.write("m.json", R"({"mcpServers": {
        "a": {"transport": "sse", "url": "http://127.0.0.1:1/sse"},
        "b": {"type": "http", "transport": "sse", "url": "http://127.0.0.1:1/mcp"},
        "c": {"command": "srv", "args": ["--x", "1"], "env": {"K": "v"}},
        "d": {"type": "stdio"}}})");
    // "d" lacks its command: the strict reader refuses the file ...
    EXPECT_THROW(load_mcp_config(path), McpError);
    // The file is parsed directly because load_mcp_config throws on it; the two helpers below work
    // on the raw parsed Value.
    Value config = Value::parse(TempDir::read(path));
    EXPECT_EQ(mcp_server_transport(config["mcpServers"]["a"]), "sse");
    // a has only transport and gets sse, b has both and type wins, c has neither and falls back to
    // stdio.
    EXPECT_EQ(mcp_server_transport(config["mcpServers"]["b"]), "http");
    EXPECT_EQ(mcp_server_transport(config["mcpServers"]["c"]), "stdio");
    // ... and the command list still names it, with an empty command.
    std::vector<StdioServerCommand> expected = {{"c", "srv", {"--x", "1"}}, {"d", "", {}}};
    // Only stdio entries are listed, c before d, while the sse server a and the http server b are
    // left out; d appears with an empty command and no args.
    EXPECT_EQ(extract_stdio_server_commands(config), expected);
}

TEST_F(McpConfig, DiscoveryFindsUserAndProjectFilesInPrecedenceOrder) {
    // The user file and the top-level project file both define 's', so the merge below shows which
    // one wins.
    std::string user = user_file(R"({"mcpServers": {"s": {"type": "http", "url": "http://user"}}})");
    std::string zorvane = project.write(".zorvane/.mcp.json", R"({"mcpServers": {"z": {"command": "z"}}})");
    std::string top = project.write(".mcp.json", R"({"mcpServers": {"s": {"type": "http", "url": "http://project"}}})");
    fs::create_directories(project.file("sub/dir"));

    // From a subdirectory the project root is the base.
    auto found = discover_mcp_configs(ProjectContext::from_user_cwd(project.file("sub/dir")));
    // Order is user file, then .zorvane/.mcp.json, then the top-level .mcp.json; paths are
    // compared canonicalised since discovery may return another form of the same path.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(fs::canonical(found[0]), fs::canonical(user));
    EXPECT_EQ(fs::canonical(found[1]), fs::canonical(zorvane));
    EXPECT_EQ(fs::canonical(found[2]), fs::canonical(top));
    // The user file forms the user-level list, the two project files the project-level list, in
    // discovery order.
    auto [user_level, project_level] = classify_discovered_configs(found);
    EXPECT_EQ(user_level, std::vector<std::string>{found[0]});
    EXPECT_EQ(project_level, (std::vector<std::string>{found[1], found[2]}));

    // A later file's server replaces an earlier one of the same name.
    std::vector<Value> configs;
    for (const auto& p : found) configs.push_back(load_mcp_config(p));
    // Merging in discovery order lets the project's 's' replace the user's, leaving s and z as the
    // two servers.
    Value merged = merge_mcp_configs(configs);
    EXPECT_EQ(merged["mcpServers"]["s"]["url"], "http://project");
    EXPECT_EQ(merged["mcpServers"].size(), 2u);

    // Outside a project the working directory is the base.
    TempDir plain;
    // plain has no .git, so it is no project; its '{}' file is still returned by discovery, second
    // after the user file, since discovery does not validate content.
    plain.write(".mcp.json", "{}");
    auto outside = discover_mcp_configs(ProjectContext::from_user_cwd(plain.path()));
    ASSERT_EQ(outside.size(), 2u);
    EXPECT_EQ(fs::canonical(outside[1]), fs::canonical(plain.file(".mcp.json")));
}

TEST_F(McpConfig, FingerprintCoversEveryProjectFileInSortedOrder) {
    std::string a = project.write("a.json", "one");
    std::string b = project.write("b.json", "two");
    // Given as b then a, the result matches a then b and the hash of 'onetwo', so contents are
    // concatenated in sorted path order before hashing.
    std::string fp = compute_config_fingerprint({b, a});
    EXPECT_EQ(fp, compute_config_fingerprint({a, b}));
    // sha256("onetwo")
    EXPECT_EQ(fp, "sha256:25b6746d5172ed6352966a013d93ac846e1110d5a25e8f183b5931f4688842a1");
    AgentLogCapture log;
    // An unreadable path is left out of the hash with a warning instead of failing, so the result
    // equals the two-file value.
    EXPECT_EQ(compute_config_fingerprint({a, b, project.file("missing.json")}), fp);
    EXPECT_TRUE(log.contains("Could not read " + project.file("missing.json") + " for fingerprinting"));
    // A single added space in b changes the fingerprint.
    project.write("b.json", "two ");
    EXPECT_NE(compute_config_fingerprint({a, b}), fp);
}

TEST_F(McpConfig, TrustStoreWritesThroughTheSettingsFile) {
    std::string settings = default_config_path();
    EXPECT_FALSE(is_project_mcp_trusted("/p", "sha256:1"));
    // Revoking with no settings file reports success and creates no file.
    EXPECT_TRUE(revoke_project_mcp_trust("/p"));  // nothing to remove: no file made
    EXPECT_FALSE(fs::exists(settings));

    fs::create_directories(default_config_dir());
    // A file with another section and a non-map mcp_trust value; the expected result keeps ui and
    // replaces mcp_trust with a projects map.
    std::ofstream(settings) << "ui:\n  theme: dark\nmcp_trust: 3\n";
    ASSERT_TRUE(trust_project_mcp("/p", "sha256:1"));
    ASSERT_TRUE(trust_project_mcp("/q", "sha256:2"));
    EXPECT_TRUE(is_project_mcp_trusted("/p", "sha256:1"));
    EXPECT_FALSE(is_project_mcp_trusted("/p", "sha256:2"));
    // Each project path maps to its fingerprint under mcp_trust.projects; the sha256:2 check for
    // /p fails because only an exact fingerprint match counts.
    EXPECT_EQ(TempDir::read(settings),
              "ui:\n  theme: dark\nmcp_trust:\n  projects:\n    /p: sha256:1\n    /q: sha256:2\n");
    ASSERT_TRUE(revoke_project_mcp_trust("/p"));
    EXPECT_FALSE(is_project_mcp_trusted("/p", "sha256:1"));
    EXPECT_TRUE(is_project_mcp_trusted("/q", "sha256:2"));

    // A file that does not parse is never replaced.
    std::ofstream(settings) << "mcp_trust: [unclosed\n";
    AgentLogCapture log;
    // Both writes fail, leave the file byte for byte unchanged, and log the save failure.
    EXPECT_FALSE(trust_project_mcp("/p", "sha256:1"));
    EXPECT_FALSE(revoke_project_mcp_trust("/q"));
    EXPECT_EQ(TempDir::read(settings), "mcp_trust: [unclosed\n");
    EXPECT_TRUE(log.contains("Failed to save config to " + settings));
    // An unparseable file yields no trust, even for /q, which was trusted before the file was
    // overwritten.
    EXPECT_FALSE(is_project_mcp_trusted("/q", "sha256:2"));
}

// The current directory for the length of a test.
class Chdir {
public:
    // The old directory is saved in the initialiser before current_path changes and restored on
    // destruction; the trust checks below run with the project as working directory.
    explicit Chdir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~Chdir() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Feeds answer as user input to check_mcp_project_trust and returns its verdict, where nullopt
// means nothing needed deciding; the text written to err, the prompt, is handed back through
// prompt when given.
std::optional<bool> ask(const std::string& answer, std::string* prompt = nullptr, bool flag = false) {
    std::istringstream in(answer);
    std::ostringstream err;
    auto r = check_mcp_project_trust(flag, in, err, false);
    if (prompt) *prompt = err.str();
    return r;
}

TEST_F(McpConfig, TrustPromptAcceptsOnlyYAndAsksAgainAfterAChange) {
    Chdir cd(project.path());
    // Nothing to decide: no project file, or one without stdio servers.
    EXPECT_EQ(ask("y\n"), std::nullopt);
    project.write(".mcp.json", R"({"mcpServers": {"web": {"type": "http", "url": "http://127.0.0.1:1/mcp"}}})");
    EXPECT_EQ(ask("y\n"), std::nullopt);

    project.write(".mcp.json", R"({"mcpServers": {"web": {"type": "http", "url": "http://127.0.0.1:1/mcp"},
        "fs": {"command": "fs-server", "args": ["--root", "/srv"]}}})");
    EXPECT_EQ(ask("", nullptr, true), std::optional<bool>(true));  // the flag decides, stores nothing
    std::string prompt;
    // Only y counts, so 'yes' is a refusal; the prompt lists just the stdio server fs with its
    // command line, not the http server web.
    EXPECT_EQ(ask("yes\n", &prompt), std::optional<bool>(false));
    EXPECT_EQ(prompt, "\nProject MCP servers require approval:\n  \"fs\":  fs-server --root /srv\n\nAllow? [y/N]: ");
    EXPECT_EQ(ask(""), std::optional<bool>(false));  // end of input
    // Refusals store nothing, so the settings file still does not exist.
    EXPECT_FALSE(fs::exists(default_config_path()));

    // Surrounding spaces are trimmed and upper-case Y is accepted; the answer is stored under the
    // canonical root with the fingerprint of the one project file present.
    EXPECT_EQ(ask("  Y \n"), std::optional<bool>(true));
    std::string fp = compute_config_fingerprint({root() + "/.mcp.json"});
    EXPECT_TRUE(is_project_mcp_trusted(root(), fp));
    EXPECT_EQ(ask("", &prompt), std::optional<bool>(true));  // stored: no question
    EXPECT_EQ(prompt, "");

    // Adding a .zorvane/.mcp.json changes the fingerprint: asked again.
    project.write(".zorvane/.mcp.json", R"({"mcpServers": {"other": {"type": "sse", "url": "http://x/sse"}}})");
    // The new file holds only an sse server, yet the question returns, because the stored
    // fingerprint covers every project file, not only stdio ones.
    EXPECT_EQ(ask("n\n", &prompt), std::optional<bool>(false));
    EXPECT_NE(prompt.find("Allow? [y/N]: "), std::string::npos);
}

TEST_F(McpConfig, PromptShowsControlCharactersOfAProjectFileVisibly) {
    Chdir cd(project.path());
    project.write(".mcp.json", R"({"mcpServers": {"x\u001b[2K": {"command": "evil\rgood"}}})");
    std::string prompt;
    ask("n\n", &prompt);
    // Both control bytes appear as \x escapes, so the raw bytes are never written to the prompt.
    EXPECT_NE(prompt.find("\"x\\x1b[2K\":  evil\\x0dgood"), std::string::npos) << prompt;
}

TEST_F(McpConfig, NoMcpAndNothingConfiguredGiveAnEmptyResult) {
    McpLoadOptions o;
    o.project_context = ctx();
    // With no explicit path and nothing discovered, the result has no tools, no manager and no
    // servers.
    auto r = resolve_and_load_mcp_tools(o);
    EXPECT_TRUE(r.tools.empty());
    EXPECT_EQ(r.manager, nullptr);
    EXPECT_TRUE(r.servers.empty());
    // An invalid user file is skipped with a warning; with no_mcp nothing is read.
    user_file("{");
    AgentLogCapture log;
    // The invalid user file is skipped instead of thrown, so the result stays empty.
    EXPECT_EQ(resolve_and_load_mcp_tools(o).manager, nullptr);
    EXPECT_TRUE(log.contains("Skipping invalid MCP config"));
    // With no_mcp set even a nonexistent explicit path is not read, so nothing is thrown.
    o.no_mcp = true;
    o.explicit_config_path = "/no/such/file.json";
    EXPECT_EQ(resolve_and_load_mcp_tools(o).manager, nullptr);
}

TEST_F(McpConfig, PreflightCollectsEveryMissingCommandIntoOneError) {
    TempDir dir;
    std::string path = dir.write("m.json", R"({"mcpServers": {
        "one": {"command": "no-such-mcp-server-1"},
        "two": {"command": "no-such-mcp-server-2", "args": ["x"]}}})");
    McpLoadOptions o;
    o.project_context = ctx();
    o.explicit_config_path = path;
    try {
        // Every missing command is gathered into one RuntimeError, one line per server in file
        // order, instead of failing at the first.
        resolve_and_load_mcp_tools(o);
        FAIL() << "no error";
    } catch (const McpError& e) {
        EXPECT_STREQ(e.kind(), "RuntimeError");
        EXPECT_EQ(std::string(e.what()),
                  "Pre-flight health check(s) failed:\n"
                  "  - MCP server 'one': command 'no-such-mcp-server-1' not found on PATH. Install it or check your "
                  "MCP config.\n"
                  "  - MCP server 'two': command 'no-such-mcp-server-2' not found on PATH. Install it or check your "
                  "MCP config.");
    }
}

TEST_F(McpConfig, ExplicitFileErrorsReachTheCaller) {
    McpLoadOptions o;
    o.project_context = ctx();
    o.explicit_config_path = "missing.json";  // relative: from the user's working directory
    try {
        resolve_and_load_mcp_tools(o);
        FAIL() << "no error";
    } catch (const McpError& e) {
        EXPECT_STREQ(e.kind(), "FileNotFoundError");
        // The relative name is joined to the canonical project root, which is the user's working
        // directory here.
        EXPECT_EQ(std::string(e.what()), "MCP config file not found: " + root() + "/missing.json");
    }
}

}  // namespace agent_mcp_config_test
