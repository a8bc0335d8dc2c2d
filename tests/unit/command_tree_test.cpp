// The whole command tree: every leaf reachable with its options, help texts
// against golden files, the parse-time forms of rca --env and agent -r, and the
// home object's dispatch as far as it goes without a database.
#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "cli_process.hpp"
#include "app/leaf_command.hpp"
#include "common/errors.hpp"
#include "app/vxdiag_home.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"

namespace command_tree_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using namespace vxdiag;

namespace {

// The built binary's path; help output names it after "Usage: ", and the golden comparison below
// replaces it with "vxdiag" so fixtures hold no build path.
const std::string kBin = VXDIAG_BINARY;
// A --config item naming one node directly, which lets a run skip the node query and so need no
// database.
const std::string kNodes = "vxcluster.servers.nodes[0].ip=127.0.0.1";
// An --inner_config item putting the logger in silent mode, in which a run prints a JSON result
// document that silent_doc reads.
const std::string kSilent = "vxdiag.logger.silent=True";

// Linear search of command_table by parent and name; an unknown pair throws, so a misspelled leaf
// fails the test instead of returning a bad reference.
const CommandEntry& entry_of(const std::string& parent, const std::string& name) {
    for (const auto& e : command_table())
        if (parent == e.parent && name == e.name) return e;
    throw std::runtime_error("no leaf " + parent + " " + name);
}

// Returns a leaf's command words: parent and name joined by one space (no space when the parent is
// empty), then split on spaces. Parent "gather", name "log" gives {"gather", "log"}; parent "" and
// name "config" gives {"config"}.
std::vector<std::string> words_of(const CommandEntry& e) {
    std::vector<std::string> w;
    std::string path = std::string(e.parent) + (std::string(e.parent).empty() ? "" : " ") + e.name;
    size_t start = 0;
    while (start <= path.size()) {
        size_t sp = path.find(' ', start);
        w.push_back(path.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        // The last word has no space after it, so the loop ends once it is pushed.
        if (sp == std::string::npos) break;
        start = sp + 1;
    }
    return w;
}

// Parses `args` as the leaf would; a parser refusal surfaces as ExitRequest.
struct Parsed {
    // Kept beside the options so a test can ask the parsed leaf for its function_type afterwards.
    std::unique_ptr<LeafCommand> leaf;
    Value opts;
};
// Builds the leaf on a fake IO, gives init an argument vector of "vxdiag", the leaf's command
// words and then args, and returns what parse_command yields.
Parsed parse(const std::string& parent, const std::string& name, const std::vector<std::string>& args) {
    Parsed p;
    p.leaf = std::make_unique<LeafCommand>(IO::fake(), entry_of(parent, name));
    std::vector<std::string> words = {"vxdiag"};
    for (auto& w : words_of(entry_of(parent, name))) words.push_back(w);
    p.leaf->init(words, args);
    p.opts = p.leaf->parse_command();
    return p;
}

nlohmann::ordered_json silent_doc(const CliRun& r) {
    // With exceptions off, malformed output gives a discarded value instead of throwing, so checks
    // on the document fail rather than abort the test.
    auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
    return doc;
}

}  // namespace

// Every leaf of the table answers --help with status 0 and lists each of its
// options; -h does the same everywhere but on `config`.
TEST(CommandTree, EveryLeafShowsItsOptions) {
    CliSandbox box;
    int leaves = 0;
    for (const auto& e : command_table()) {
        // Only entries with an operation are run and counted as leaves.
        if (!e.operation) continue;
        ++leaves;
        std::vector<std::string> args = words_of(e);
        // The root config leaf takes -h as the database host, so it alone is asked with --help.
        const bool is_config = std::string(e.name) == "config" && std::string(e.parent).empty();
        args.push_back(is_config ? "--help" : "-h");
        CliRun r = box.run(args);
        std::string label = std::string(e.parent) + " " + e.name;
        EXPECT_EQ(r.status, 0) << label << r.err;
        // rfind from position 0 checks that the output begins with the usage line.
        EXPECT_EQ(r.out.rfind("Usage: " + kBin + " ", 0), 0u) << label << r.out;
        LeafCommand leaf(IO::fake(), e);
        // declare_options fills the parser without parsing anything, so each declared option
        // string can be looked for in the help text.
        leaf.declare_options();
        for (const auto& spec : leaf.parser().options())
            for (const auto& s : spec->strings) EXPECT_NE(r.out.find(s), std::string::npos) << label << " lacks " << s;
        // Help output must not carry the version banner.
        EXPECT_EQ(r.out.find("vxdiag version"), std::string::npos) << label;
    }
    EXPECT_EQ(leaves, 21 + 21);  // gather and display, then the rest of the tree
}

TEST(CommandTree, GroupsListTheirLeavesWithSummaries) {
    CliSandbox box;
    // A group named without a leaf word lists its leaves with their summaries.
    CliRun r = box.run({"analyze", "parameter"});
    EXPECT_NE(r.out.find("default"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Analyze the parameter to identify parameters with non-default values"), std::string::npos);
    CliRun t = box.run({"tool"});
    EXPECT_NE(t.out.find("vxdiag tool sql_syntax. Validate SQL against a live Vexora instance using EXPLAIN"),
              std::string::npos)
        << t.out;
}

// Help listings compared whole; the program path is written as "vxdiag".
TEST(CommandTree, HelpMatchesGoldenFiles) {
    CliSandbox box;
    const std::string dir = std::string(VXDIAG_FIXTURES) + "/help/";
    struct Case {
        std::vector<std::string> args;
        std::string file;
    } cases[] = {
        {{"gather", "log", "-h"}, "gather_log.txt"},
        {{"gather", "ash", "-h"}, "gather_ash.txt"},
        {{"check", "run", "-h"}, "check_run.txt"},
        {{"agent", "-h"}, "agent.txt"},
        {{"config", "--help"}, "config.txt"},
        {{"analyze", "queue", "-h"}, "analyze_queue.txt"},
    };
    for (const auto& c : cases) {
        CliRun r = box.run(c.args);
        ASSERT_EQ(r.status, 0) << c.file;
        std::string out = r.out;
        // Each occurrence of the binary path becomes "vxdiag" before the whole text is compared
        // with the fixture.
        for (size_t p; (p = out.find(kBin)) != std::string::npos;) out.replace(p, kBin.size(), "vxdiag");
        EXPECT_EQ(out, cli_test::read_file(dir + c.file)) << c.file;
    }
}

TEST(CommandTree, OptionKindsAndDefaults) {
    auto perf = parse("gather", "perf", {});
    EXPECT_EQ(perf.opts["count"], 100000000);
    // Integer options accept a 0x prefix: "0x10" parses to 16.
    EXPECT_EQ(parse("gather", "perf", {"--count", "0x10"}).opts["count"], 16);
    // Text that is not an integer, and a fractional value for an integer option, are refused by
    // the parser.
    EXPECT_THROW(parse("gather", "perf", {"--count", "abc"}), ExitRequest);
    EXPECT_THROW(parse("gather", "log", {"--recent_count", "1.5"}), ExitRequest);

    auto log = parse("gather", "log", {"--grep", "b", "--grep", "a"});
    // A repeated --grep collects each value in the order given; without it the value is null.
    EXPECT_EQ(log.opts["grep"], Value::array({"b", "a"}));
    EXPECT_TRUE(parse("gather", "log", {}).opts["grep"].is_null());

    EXPECT_EQ(parse("gather", "tabledump", {}).opts["store_dir"], "./vxdiag_gather_report");
    auto ash = parse("gather", "ash", {});
    EXPECT_EQ(ash.opts["report_type"], "TEXT");
    // Some options without a default are left out of the options entirely rather than set to null.
    EXPECT_FALSE(ash.opts.contains("since"));
    EXPECT_FALSE(parse("gather", "vxproxy_log", {}).opts.contains("temp_dir"));
    EXPECT_FALSE(parse("gather", "all", {}).opts.contains("redact"));

    // Numbers by default, the written text when given.
    auto flt = parse("analyze", "flt_trace", {});
    EXPECT_EQ(flt.opts["top"], 5);
    // A given --top keeps its written text "7", while the default above stays the integer 5.
    EXPECT_EQ(parse("analyze", "flt_trace", {"--top", "7"}).opts["top"], "7");
    EXPECT_EQ(parse("analyze", "sql", {}).opts["limit"], 2000);
    EXPECT_EQ(parse("analyze", "queue", {}).opts["queue"], 50);

    // On config, -h is the database host.
    auto config = parse("", "config", {"-h", "127.0.0.1", "-P", "2881"});
    EXPECT_EQ(config.opts["h"], "127.0.0.1");
    // The port keeps its written text, and the user is "root@sys" when -u is absent.
    EXPECT_EQ(config.opts["P"], "2881");
    EXPECT_EQ(config.opts["u"], "root@sys");

    auto update = parse("", "update", {});
    // The --force flag is null when absent and true when given.
    EXPECT_TRUE(update.opts["force"].is_null());
    EXPECT_EQ(parse("", "update", {"--force"}).opts["force"], true);
}

TEST(CommandTree, AnalyzeOfflineChosenByTheFilesWord) {
    // Only --files as its own word, followed by the path, selects the offline function type;
    // --files=a.log still fills files but keeps the online type.
    EXPECT_EQ(parse("analyze", "log", {"--files", "a.log"}).leaf->function_type(), "analyze_log_offline");
    auto attached = parse("analyze", "log", {"--files=a.log"});
    EXPECT_EQ(attached.opts["files"], Value::array({"a.log"}));
    EXPECT_EQ(attached.leaf->function_type(), "analyze_log");
    EXPECT_EQ(parse("analyze", "memory", {"--files", "m.log"}).leaf->function_type(), "analyze_memory_offline");
    EXPECT_EQ(parse("analyze", "memory", {}).leaf->function_type(), "analyze_memory");
}

TEST(CommandTree, AgentResumeTakesAnOptionalWord) {
    struct Case {
        std::vector<std::string> args;
        Value resume;
        Value message;
    } cases[] = {
        {{"-r"}, "__MOST_RECENT__", nullptr},
        {{"-r", "20260313_142055"}, "20260313_142055", nullptr},
        {{"--resume", "abc"}, "abc", nullptr},
        {{"-r", "-n", "hello"}, "__MOST_RECENT__", "hello"},
        {{"-n", "", "-q"}, nullptr, ""},
        {{}, nullptr, nullptr},
    };
    // A bare -r, or one followed by another option, gives the "__MOST_RECENT__" marker; a
    // following plain word becomes the thread; -n takes its next word even when empty.
    for (const auto& c : cases) {
        auto p = parse("", "agent", c.args);
        EXPECT_EQ(p.opts["resume_thread"], c.resume) << c.args.size();
        EXPECT_EQ(p.opts["non_interactive_message"], c.message);
    }
    auto plain = parse("", "agent", {});
    EXPECT_EQ(plain.opts["quiet"], false);
    EXPECT_EQ(plain.opts["no_stream"], false);
    // -n with no word after it is refused, and --resume does not accept an attached =value.
    EXPECT_THROW(parse("", "agent", {"-n"}), ExitRequest);
    EXPECT_THROW(parse("", "agent", {"--resume=abc"}), ExitRequest);
}

TEST(RcaEnv, ItemsMergeInOrder) {
    struct Case {
        std::vector<std::string> items;
        Value expected;
    } cases[] = {
        {{}, Value::object()},
        {{"a.b=1", "a.c=2"}, {{"a", {{"b", "1"}, {"c", "2"}}}}},
        {{R"({"x": 1})", "y=2"}, {{"x", 1}, {"y", "2"}}},
        {{"y=2", R"({"x": 1})"}, {{"x", 1}}},
        {{"=1", "k=v=w"}, {{"k", "v=w"}}},
        {{"a=1", "a=2"}, {{"a", "2"}}},
        {{"a.b=1", "a=2"}, {{"a", "2"}}},
    };
    // Items merge left to right: dotted keys nest, a later key replaces an earlier one, a JSON
    // item replaces the whole environment, an item with an empty key is dropped, and only the
    // first '=' splits key from value, so k=v=w gives k "v=w".
    for (const auto& c : cases) {
        // An immediately called lambda builds the argument vector as --env, item pairs.
        auto p = parse("rca", "run", [&] {
            std::vector<std::string> args;
            for (const auto& i : c.items) args.insert(args.end(), {"--env", i});
            return args;
        }());
        EXPECT_EQ(p.opts["env"], c.expected) << json_dumps(c.expected);
    }

    struct Bad {
        std::string item;
        std::string reason;
    } bad[] = {{"a.b=", "val is None"}, {".a=1", "Key starts or ends '.'"}, {"a.=1", "Key starts or ends '.'"},
               {"a..b=1", "Key starts or ends '.'"}, {"noequals", "no '=' between key and val"}};
    // Each illegal item must make merge_env_item throw VXDIAGInvalidArgs naming the item and
    // reason; reaching ADD_FAILURE means nothing was thrown.
    for (const auto& b : bad) {
        Value env = Value::object();
        try {
            merge_env_item(env, b.item, IO::fake());
            ADD_FAILURE() << b.item;
        } catch (const VXDIAGInvalidArgs& e) {
            EXPECT_EQ(e.message().value_or(""), "Key or val (" + b.item + ") is illegal: " + b.reason);
        }
    }
}

// An illegal item ends the run while parsing: the text on stderr, status 1, no trace log.
TEST(RcaEnv, IllegalItemEndsTheRunAtParseTime) {
    CliSandbox box;
    box.write_default_config();
    // Only the second item is named in the error: a.b=2 is legal on its own but refused after a=1.
    CliRun r = box.run({"rca", "run", "--env", "a=1", "--env", "a.b=2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Key or val (a.b=2) is illegal: "), std::string::npos) << r.err;
    // No version banner reaches standard output either.
    EXPECT_EQ(r.out.find("vxdiag version"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(box.log_dir() + "/vxdiag.log"));
}

std::string upper_copy(std::string s) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// One query per version family; the one for 1.x to 3.x clusters names no
// DBA_ view (those came with 4.x). That both read the servers is checked on
// the database (tests/e2e/home_node_completion_test.cpp).
TEST(NodeCompletion, QueryByVersion) {
    const std::string old_family = node_query_for_version("3.1.4");
    const std::string new_family = node_query_for_version("4.2.1.0");
    for (const char* v : {"1.4.7", "2.2.77", "3.1.4"}) EXPECT_EQ(node_query_for_version(v), old_family) << v;
    // An empty version gets the newer family's query.
    for (const char* v : {"4.2.1.0", "5.0.0", ""}) EXPECT_EQ(node_query_for_version(v), new_family) << v;
    EXPECT_NE(old_family, new_family);
    // Upper-casing makes the DBA_ search ignore case.
    EXPECT_EQ(upper_copy(old_family).find("DBA_"), std::string::npos) << old_family;
}

TEST(NodeCompletion, RowsBecomeNodesAndNoRowsFail) {
    Value data = {{"vxcluster", {{"db_host", "h"}, {"servers", {{"global", {{"ssh_port", 22}}}}}}}};
    // Each row's first column becomes a node ip; the second column is not copied, and the existing
    // global section stays as it was.
    add_nodes_from_rows(data, {Value::array({"10.0.0.1", 2882}), Value::array({"10.0.0.2", 2882})}, "q");
    EXPECT_EQ(data["vxcluster"]["servers"]["nodes"], Value::parse(R"([{"ip": "10.0.0.1"}, {"ip": "10.0.0.2"}])"));
    EXPECT_EQ(data["vxcluster"]["servers"]["global"]["ssh_port"], 22);

    Value empty = Value::object();
    try {
        // No rows is an error whose message quotes the query passed as the third argument.
        add_nodes_from_rows(empty, {}, "select 1");
        ADD_FAILURE();
    } catch (const VXDIAGException& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to get the node from SQL [select 1], please check whether the --config option is "
                     "correct!!!");
    }
}

TEST(HomeDispatch, OperationTableIsComplete) {
    for (const auto& e : command_table()) {
        if (!e.operation) continue;
        std::string op = e.operation;
        // Gather, display and analyze leaves share an operation and are told apart by
        // function_type; every other leaf is looked up by its operation name.
        std::string key = op == "gather_function" || op == "display_function" || op == "analyze_fuction"
                              ? e.function_type
                              : op;
        if (key == "gather_all") continue;  // the home object runs its five steps itself
        EXPECT_NE(find_home_operation(key), nullptr) << key;
        // A leaf with an offline variant must have that variant registered too.
        if (e.offline_function_type) EXPECT_NE(find_home_operation(e.offline_function_type), nullptr);
    }
    Value opts = {{"from", "a"}, {"to", "b"}, {"scope", "all"}, {"temp_dir", "/x"}, {"wqm_component_id", "1"}};
    // For gather_log, from and to are renamed from_option and to_option, scope and temp_dir pass
    // through and wqm_component_id is dropped.
    EXPECT_EQ(log_gather_options("gather_log", opts),
              Value::parse(R"({"from_option": "a", "to_option": "b", "scope": "all", "temp_dir": "/x"})"));
    // The proxy log step uses /tmp whatever temp_dir was given.
    EXPECT_EQ(log_gather_options("gather_vxproxy_log", opts)["temp_dir"], "/tmp");
    // The wqm step keeps wqm_component_id.
    EXPECT_EQ(log_gather_options("gather_wqm_log", opts)["wqm_component_id"], "1");
}

// Runs that need no database: nodes given as items, missing settings, offline leaves.
TEST(HomeDispatch, RunsWithoutADatabase) {
    CliSandbox box;
    // Nodes as items: no query even with no database settings at all.
    CliRun items = box.run({"gather", "sysstat", "-v", "--config", kNodes});
    EXPECT_EQ(items.status, 0);
    // The verbose run prints the step start, the note that node information came from the items,
    // and the summary.
    EXPECT_NE(items.out.find("gather_sysstat start ..."), std::string::npos) << items.out;
    EXPECT_NE(items.out.find("You have already provided node information, so there is no need to query node "
                             "information from the sys tenant"),
              std::string::npos);
    EXPECT_NE(items.out.find("Gather Sysstat Summary:"), std::string::npos);
    EXPECT_EQ(items.out.find("Missing required"), std::string::npos);

    // A configuration without db_port.
    box.write_default_config();
    // Overwrites the default configuration with one that has a host and a sys user but no db_port.
    cli_test::write_file(box.home + "/.vxdiag/config.yml",
                         "vxcluster:\n  db_host: 127.0.0.1\n  tenant_sys:\n    user: root@sys\n");
    CliRun no_port = box.run({"gather", "log", "--inner_config", kSilent});
    EXPECT_EQ(no_port.status, 1);
    auto doc = silent_doc(no_port);
    // Code 500 in the result document, alongside process status 1.
    EXPECT_EQ(doc["code"], 500);
    // The user's own omission: said as what is missing, no call for help.
    EXPECT_EQ(doc["error_data"],
              "Missing required configuration values in vx_cluster or tenant_sys (excluding password)");

    // gather all names every step that failed in its result; the proxy step is
    // skipped on a cluster without proxy nodes and is no failure.
    CliRun all = box.run({"gather", "all", "--config", kNodes, "--inner_config", kSilent});
    auto all_doc = silent_doc(all);
    ASSERT_TRUE(all_doc.is_object()) << all.out;
    // gather all may fail here; only when it does must each failed step appear in error_data as
    // "<step> failed: ".
    if (all_doc["code"] != 200) {
        std::string err = all_doc["error_data"];
        ASSERT_FALSE(all_doc["data"]["failed_steps"].empty()) << all.out;
        for (const auto& step : all_doc["data"]["failed_steps"])
            EXPECT_NE(err.find(step.get<std::string>() + " failed: "), std::string::npos) << err;
    }
    // value() supplies an empty array when failed_steps is absent, so a run without it passes
    // these loops.
    for (const auto& step : all_doc["data"].value("failed_steps", nlohmann::ordered_json::array()))
        EXPECT_NE(step, "gather_vxproxy") << all.out;
    // The sysstat step gathers from the local node.
    for (const auto& step : all_doc["data"].value("failed_steps", nlohmann::ordered_json::array()))
        EXPECT_NE(step, "gather_sysstat") << all.out;

    // Offline leaves answer without node completion: `check list` only
    // misses its work directory here.
    CliRun list = box.run({"check", "list", "--inner_config", kSilent});
    // The error names the missing .vxdiag/check directory, showing the leaf ran without any
    // database step.
    EXPECT_NE(silent_doc(list)["error_data"].get<std::string>().find(".vxdiag/check"), std::string::npos) << list.out;

    // config -h takes the host and does not show the help.
    CliRun config = box.run({"config", "-h", "127.0.0.1"});
    EXPECT_EQ(config.status, 0);
    EXPECT_EQ(config.out.find("Usage:"), std::string::npos) << config.out;
    EXPECT_NE(config.out.find("Please give the database host with -h and its port with -P"), std::string::npos)
        << config.out;

    // A parser refusal: status 2.
    EXPECT_EQ(box.run({"gather", "perf", "--count", "abc"}).status, 2);
}

}  // namespace command_tree_test
