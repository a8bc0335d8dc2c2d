// The agent's cluster registry without a database: short-name resolution,
// the listing of cluster files, switching and the active-cluster texts, and
// the agent settings record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "common/value.hpp"
#include "handler/agent/agent_dependencies.hpp"

namespace agent_dependencies_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using vxdiag::testing_util::ScopedEnv;
namespace fs = std::filesystem;

// A temporary work directory (VXDIAG_HOME) and home directory (HOME).
class Workspace {
public:
    // Makes a unique directory under /tmp with work and home inside it, and points VXDIAG_HOME and
    // HOME at them for the object's lifetime.
    Workspace() {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/vxdiag_agent_deps_XXXXXX";
        root = mkdtemp(tmpl);
        work = root + "/work";
        home = root + "/home";
        fs::create_directories(work);
        fs::create_directories(home);
        // The variables are set only after both directories exist; keeping the ScopedEnv objects
        // in optionals lets them be built here in the body.
        work_env_.emplace("VXDIAG_HOME", work);
        home_env_.emplace("HOME", home);
    }
    // The tree is removed first; afterwards the members are destroyed in reverse order, home_env_
    // before work_env_.
    ~Workspace() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(root, ec);
    }
    // Writes text to a path relative to the work directory, creating its parents, and returns the
    // full path.
    std::string write(const std::string& rel, const std::string& text) const {
        fs::path p = fs::path(work) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
    std::string root, work, home;

private:
    std::optional<ScopedEnv> work_env_, home_env_;
};

std::string section(const std::string& name, const std::string& host = "10.0.0.1") {
    return "vxcluster:\n  vx_cluster_name: " + name + "\n  db_host: " + host + "\n  db_port: 2881\n";
}

TEST(AgentClusterResolution, ShortNamesAndPaths) {
    Workspace ws;
    ws.write("prod.yml", section("p1"));
    ws.write("prod.yaml", section("p2"));
    ws.write("only.yaml", section("o"));
    ws.write("exact", section("e"));
    ws.write("exact.yml", section("e2"));
    ws.write("adir.yml/inner", "x");  // a directory named like a file is no candidate
    std::string abs = ws.write("sub/other.yml", section("s"));

    struct Case {
        std::string arg;
        std::optional<std::string> want;
    };
    // A bare name is looked up in the work directory with surrounding spaces ignored. When
    // prod.yml and prod.yaml both exist, .yml wins; only.yaml is used when it is the only file; a
    // file named exactly exact wins over exact.yml. A directory named adir.yml is skipped, and
    // blank input gives nothing. Absolute paths come back lexically normalised, and ~ resolves
    // only once the file exists.
    std::vector<Case> cases = {
        {"prod", ws.work + "/prod.yml"},
        {"  prod  ", ws.work + "/prod.yml"},
        {"prod.yaml", ws.work + "/prod.yaml"},
        {"only", ws.work + "/only.yaml"},
        {"exact", ws.work + "/exact"},
        {"adir", std::nullopt},
        {"missing", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {abs, abs},
        {ws.work + "/./sub/../prod.yml", ws.work + "/prod.yml"},
        {"~/x.yml", std::nullopt},
        {"sub/other.yml", std::nullopt},  // holds "/": a path relative to the current directory
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_cluster_config_path(c.arg), c.want) << "'" << c.arg << "'";

    // Now that x.yml exists under HOME, the same ~ argument that found nothing above resolves to
    // it.
    std::ofstream(ws.home + "/x.yml") << section("home");
    EXPECT_EQ(resolve_cluster_config_path("~/x.yml"), ws.home + "/x.yml");
}

TEST(AgentClusterResolution, ReadingASectionNeverFails) {
    Workspace ws;
    EXPECT_EQ(read_vxcluster_config(ws.write("ok.yml", section("a")))["vx_cluster_name"], "a");
    // Empty text, a scalar, a list, a list-valued or empty section, broken YAML and a file holding
    // only another section all give an empty object rather than an error.
    for (const char* text : {"", "just text\n", "- 1\n- 2\n", "vxcluster: [1, 2]\n", "vxcluster:\n", "a: [\n",
                                    "vxproxy:\n  x: 1\n"})
        EXPECT_EQ(read_vxcluster_config(ws.write("f.yml", text)), Value::object()) << text;
    // A missing file is treated the same way.
    EXPECT_EQ(read_vxcluster_config(ws.work + "/none.yml"), Value::object());
}

TEST(AgentClusterListing, DefaultFirstThenByNameWithoutCase) {
    Workspace ws;
    ws.write("config.yml", section("main"));
    ws.write("B.yml", "vxcluster:\n  vx_cluster_name: bee\n");
    ws.write("a.yaml", section("ay", "10.0.0.9"));
    ws.write("c.YML", section("cee"));
    ws.write(".hidden.yml", section("h"));
    ws.write("empty.yml", "vxproxy:\n  vxproxy_cluster_name: p\n");
    ws.write("broken.yml", "vxcluster: [\n");
    ws.write("notes.txt", section("t"));
    fs::create_directories(ws.work + "/dir.yml");

    // Hidden files, files without a non-empty vxcluster section, broken YAML, other extensions and
    // a directory named dir.yml are all left out; the .YML spelling is still listed.
    auto entries = discover_vxcluster_configs();
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.file_name);
    // config.yml comes first; the rest are ordered by name ignoring case: a.yaml, then B.yml, then
    // c.YML.
    EXPECT_EQ(names, (std::vector<std::string>{"config.yml", "a.yaml", "B.yml", "c.YML"}));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_TRUE(entries[0].is_default);
    EXPECT_EQ(entries[0].path, ws.work + "/config.yml");
    // short_name is the file name without its extension and keeps its case; a section without
    // db_host lists an empty host.
    EXPECT_EQ(entries[1].short_name, "a");
    EXPECT_EQ(entries[1].db_host, "10.0.0.9");
    EXPECT_EQ(entries[2].short_name, "B");
    EXPECT_EQ(entries[2].db_host, "");
    EXPECT_EQ(entries[3].short_name, "c");
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_FALSE(entries[i].is_default);

    // A VXDIAG_HOME that does not exist gives an empty list rather than a failure.
    ScopedEnv gone("VXDIAG_HOME", ws.root + "/no-such-dir");
    EXPECT_TRUE(discover_vxcluster_configs().empty());
}

TEST(AgentRegistry, SwitchClusterResultsAndTexts) {
    Workspace ws;
    std::string def = ws.work + "/config.yml";
    // No config.yml at all.
    AgentDependencies none(Value::object(), nullptr, def);
    EXPECT_EQ(none.current_cluster_info(),
              "No cluster configured. Default is ~/.vxdiag/config.yml when using vxdiag. Run ``list_vxdiag_clusters`` "
              "to discover existing config files.");
    // An empty path gives the same no-cluster text and no connector.
    AgentDependencies unset(Value::object(), nullptr, "");
    EXPECT_EQ(unset.current_cluster_info(), none.current_cluster_info());
    EXPECT_EQ(unset.get_db_connector(), nullptr);

    // The same object now describes the file, so the text is not fixed at construction; a file
    // without a vxcluster section gets its own message.
    ws.write("config.yml", "vxproxy: {}\n");
    EXPECT_EQ(none.current_cluster_info(),
              "Active config file: " + def +
                  "\nThe file exists but has no usable ``vxcluster`` section (missing or empty). Run "
                  "``list_vxdiag_clusters`` to see all configs or fix the YAML.");

    ws.write("prod.yml", section("prod-a"));
    ws.write("nameless.yml", "vxcluster:\n  db_host: h\n");
    ws.write("hollow.yml", "vxcluster: {}\n");

    struct Case {
        std::string arg;
        bool ok;
        std::string message;
    };
    // Blank arguments are refused, and a name is trimmed and reported with the names tried. ~ is
    // expanded and paths are normalised before the not-found message, even through a directory
    // that does not exist. An empty section is refused. A section without vx_cluster_name still
    // switches, but the message names the cluster by its path.
    std::vector<Case> cases = {
        {"", false, "config_path must be non-empty"},
        {"  ", false, "config_path must be non-empty"},
        {" nope ", false, "Config file not found under ~/.vxdiag/ (tried: nope, nope.yml)"},
        {"~/x.yml", false, "Config file not found: " + ws.home + "/x.yml"},
        {ws.work + "/gone/../none.yml", false, "Config file not found: " + ws.work + "/none.yml"},
        {"hollow", false, "No 'vxcluster' section found in " + ws.work + "/hollow.yml"},
        {"prod", true, "Switched to cluster 'prod-a' using config " + ws.work + "/prod.yml"},
        {"nameless", true,
         "Switched to cluster '" + ws.work + "/nameless.yml' using config " + ws.work + "/nameless.yml"},
    };
    AgentDependencies deps(Value::object(), nullptr, def);
    for (const auto& c : cases) {
        // Recorded before each call so that a failed switch can be checked against it.
        std::string before = deps.config_path();
        auto [ok, message] = deps.switch_cluster(c.arg);
        EXPECT_EQ(ok, c.ok) << c.arg;
        EXPECT_EQ(message, c.message) << c.arg;
        if (!ok) {
            EXPECT_EQ(deps.config_path(), before) << "a failed switch changes nothing";
        }
    }
    // nameless, the last row that succeeded, is the active config after the loop.
    EXPECT_EQ(deps.config_path(), ws.work + "/nameless.yml");
    // With no name the text shows (unnamed), and with no db_port the port shows as ?.
    EXPECT_EQ(deps.current_cluster_info(),
              "Active cluster: (unnamed)  host=h:?  config=" + ws.work + "/nameless.yml");
    // Switching back to prod fills in the name and host:port from its section.
    ASSERT_TRUE(deps.switch_cluster("prod").first);
    EXPECT_EQ(deps.current_cluster_info(), "Active cluster: prod-a  host=10.0.0.1:2881  config=" + ws.work + "/prod.yml");

    // A registry whose section was given at start shows the default path.
    AgentDependencies given(Value{{"vx_cluster_name", "g"}, {"db_host", "1.2.3.4"}, {"db_port", 1}}, nullptr, "");
    // def is VXDIAG_HOME/config.yml, the path shown when the registry was built with an empty
    // path.
    EXPECT_EQ(given.current_cluster_info(), "Active cluster: g  host=1.2.3.4:1  config=" + def);
}

TEST(AgentRegistry, NoConnectionWithoutHostPortOrUser) {
    Workspace ws;
    ws.write("nohost.yml", "vxcluster:\n  db_port: 2881\n");
    ws.write("nouser.yml", "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 2881\n  tenant_sys:\n    user: ''\n");
    ws.write("zero.yml", "vxcluster:\n  db_host: 127.0.0.1\n  db_port: 0\n");
    // The registry's default config.yml does not exist in this workspace.
    AgentDependencies deps(Value::object(), nullptr, ws.work + "/config.yml");
    // Each gives no connector: no db_host, an empty tenant_sys.user, port 0, a name with no file,
    // a ~ path with no file, and the work directory itself.
    for (const char* name : {"nohost", "nouser", "zero", "missing", "~/x.yml", ws.work.c_str()})
        EXPECT_EQ(deps.get_db_connector(std::string(name)), nullptr) << name;
    EXPECT_EQ(deps.get_db_connector(), nullptr) << "no config.yml";
}

TEST(AgentConfigRecord, FromDict) {
    // An empty dict yields the defaults checked below.
    AgentConfig d = AgentConfig::from_dict(Value::object());
    EXPECT_TRUE(d.mcp_enabled);
    EXPECT_TRUE(d.tool_approval);
    EXPECT_EQ(d.prompt, "vxdiag agent> ");
    EXPECT_EQ(d.skills_script_timeout, 60);
    EXPECT_EQ(d.auto_compact_threshold_ratio, 0.85);
    EXPECT_EQ(d.auto_compact_min_messages, 2);
    EXPECT_FALSE(d.context_window_tokens.has_value());
    EXPECT_FALSE(d.vexora_knowledge_enabled);
    EXPECT_EQ(d.vexora_knowledge_bearer_token, "");
    EXPECT_EQ(d.skills_directory, "");

    // Values arrive in loose forms: the timeout as the string 90, booleans as yes and off, and a
    // directory and token padded with spaces that get trimmed. The unknown key theme is ignored,
    // and mcp servers are kept as given.
    AgentConfig c = AgentConfig::from_dict(Value{
        {"mcp", {{"enabled", false}, {"servers", {{"s", {{"command", "x"}}}}}}},
        {"skills", {{"directory", "  /opt/skills  "}, {"script_timeout", "90"}, {"run_script_tool", "yes"}}},
        {"ui", {{"tool_approval", "off"}, {"prompt", "> "}, {"context_window_tokens", 200000},
                {"auto_compact_threshold_ratio", 0.5}, {"theme", "dark"}}},
        {"vexora_knowledge", {{"enabled", true}, {"bearer_token", "  tok  "}}},
    });
    EXPECT_FALSE(c.mcp_enabled);
    EXPECT_EQ(c.mcp_servers["s"]["command"], "x");
    EXPECT_EQ(c.skills_directory, "/opt/skills");
    EXPECT_EQ(c.skills_script_timeout, 90);
    EXPECT_TRUE(c.skills_run_script_tool);
    EXPECT_FALSE(c.tool_approval);
    EXPECT_EQ(c.prompt, "> ");
    EXPECT_EQ(c.context_window_tokens, 200000);
    EXPECT_EQ(c.auto_compact_threshold_ratio, 0.5);
    EXPECT_TRUE(c.vexora_knowledge_enabled);
    EXPECT_EQ(c.vexora_knowledge_bearer_token, "tok");

    // Truth of `enabled` as the program reads booleans: a quoted 'false' is false.
    struct Case {
        Value enabled;
        bool want;
    };
    // Strings are read by their words, so "false", "off", "no", "0" and "" are false even though
    // they are non-empty; null and 0 are false as well.
    for (const auto& k : std::vector<Case>{{"false", false}, {"False", false}, {"0", false}, {"no", false},
                                          {"off", false}, {"", false}, {nullptr, false}, {0, false},
                                          {"true", true}, {"yes", true}, {1, true}, {true, true}}) {
        AgentConfig a = AgentConfig::from_dict(Value{{"vexora_knowledge", {{"enabled", k.enabled}}}});
        EXPECT_EQ(a.vexora_knowledge_enabled, k.want) << k.enabled.dump();
    }
    // A section that is not a map gives the defaults.
    AgentConfig n = AgentConfig::from_dict(Value{{"vexora_knowledge", "on"}, {"ui", 3}});
    EXPECT_FALSE(n.vexora_knowledge_enabled);
    // tool_approval keeps its default of true although ui is the number 3.
    EXPECT_TRUE(n.tool_approval);
}

}  // namespace agent_dependencies_test
