// The standalone console entry `zorvane`, run as the built binary with a
// temporary HOME: version lines, usage errors, piped input, the default-model
// options, the thread and agent sub-commands and the missing-tool warnings.
// The piped-input merge is also checked in process over a real pipe.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli_process.hpp"
#include "common/value.hpp"
#include "handler/agent/runtime/checkpoint.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/cli/cli_args.hpp"
#include "handler/agent/cli/stdin_pipe.hpp"

namespace zorvane_cli_test {

using cli_test::CliRun;
using cli_test::CliSandbox;
using vxdiag::Value;
namespace fs = std::filesystem;
namespace agent = vxdiag::agent;

// Runs the built binary inside the sandbox. Each run_with call sets the piped stdin, or none when
// given nullopt, before starting, so input from one call never carries into the next run.
struct Zorvane : CliSandbox {
    Zorvane() { program = ZORVANE_BINARY; }
    CliRun run_with(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    std::optional<std::string> piped = std::nullopt) {
        input = std::move(piped);
        return start(args, "", false, env).wait();
    }
    // Configuration directory under the sandbox HOME; the tests write agent.yml and sessions.db
    // here.
    std::string config_dir() const { return home + "/.vxdiag/config"; }
};

// Returns null for output that is not JSON. A later is_object check then fails with the output
// shown, instead of the test stopping on an exception.
Value json_line(const std::string& out) {
    try {
        return Value::parse(out);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Regex_match needs the whole output to match. Both flags must therefore print exactly two lines,
// the CLI version and the SDK version, each with three dotted numbers and nothing else.
TEST(ZorvaneCli, VersionLines) {
    Zorvane z;
    for (const char* flag : {"-v", "--version"}) {
        CliRun r = z.run_with({flag});
        EXPECT_EQ(r.status, 0);
        // Two lines, each a name and a dotted version.
        EXPECT_TRUE(std::regex_match(r.out, std::regex("zorvane-cli [0-9]+\\.[0-9]+\\.[0-9]+\nzorvane \\(SDK\\) "
                                                       "[0-9]+\\.[0-9]+\\.[0-9]+\n")))
            << r.out;
    }
}

// Each case checks the exit status, a piece of the standard-error message, and that standard
// output stays empty. Parse errors exit 2. Options that parse but fail later, such as
// --model-params holding a JSON array or --profile-override holding broken JSON, exit 1, and so
// does --acp with no credentials in the fresh HOME.
TEST(ZorvaneCli, UsageErrorsGoToStandardErrorWithTheirStatus) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, 2, "no such option: --bogus"},
        {{"-n"}, 2, "-n option requires 1 argument"},
        {{"frobnicate"}, 2, "invalid choice: 'frobnicate'"},
        {{"--sandbox", "cloud", "-n", "x"}, 2, "argument --sandbox: invalid choice: 'cloud'"},
        {{"-q"}, 2, "--quiet requires --non-interactive (-n) or piped stdin"},
        {{"-q", "--no-stream"}, 2, "--quiet and --no-stream requires --non-interactive (-n) or piped stdin"},
        {{"--skill", "review", "--no-stream"}, 2,
         "--skill requires --non-interactive (-n) when combined with --quiet or --no-stream."},
        {{"--no-mcp", "--mcp-config", "m.json", "-n", "x"}, 2,
         "--no-mcp and --mcp-config are mutually exclusive. Use one or the other."},
        {{"-S", "all,ls", "-n", "x"}, 2, "--shell-allow-list"},
        {{"--model-params", "[1]", "-n", "x"}, 1, "Error: --model-params must be a JSON object"},
        {{"--profile-override", "{bad", "-n", "x"}, 1, "Error: --profile-override is not valid JSON: "},
        {{"--acp", "--no-mcp", "--mcp-config", "m.json"}, 2,
         "--no-mcp and --mcp-config are mutually exclusive. Use one or the other."},
        {{"--acp"}, 1, "Error: No credentials configured."},
        {{"threads", "purge"}, 2, "invalid choice: 'purge'"},
        {{"threads", "delete"}, 2, "the following arguments are required: thread_id"},
        {{"agents", "reset"}, 2, "the following arguments are required: --agent"},
    };
    Zorvane z;
    for (const auto& c : cases) {
        CliRun r = z.run_with(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
    }
}

// Every help screen, from the top level down to sub-sub-commands, must exit 0, contain its own
// marker text and contain the shared --json and -h lines in the same column layout.
TEST(ZorvaneCli, HelpScreensAtEveryLevel) {
    Zorvane z;
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{{"-h"}, "zorvane-cli " + cli_test::zorvane_cli_version()},
                                           {{"help"}, "Non-interactive examples:"},
                                           {{"threads"}, "zorvane threads delete ID"},
                                           {{"threads", "list", "--help"}, "--sort {created,updated}"},
                                           {{"skills", "delete", "-h"}, "-f, --force"},
                                           {{"agents", "reset", "-h"}, "--target SRC"},
                                           {{"-h"}, "  zorvane update "},
                                           {{"-h"}, "  --update "},
                                           {{"update", "--help"}, "Nothing is downloaded or changed."}}) {
        CliRun r = z.run_with(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  --json                  Emit machine-readable JSON\n"
                             "  -h, --help              Show this help message\n"),
                  std::string::npos)
            << r.out;
    }
}

// `update` and `--update`, as the help screens list them: this build says
// how it is updated and changes nothing.
TEST(ZorvaneCli, UpdateSaysHowThisBuildIsUpdated) {
    Zorvane z;
    // The text forms exit 0 with the notice to install a newer build.
    for (const auto& args : std::vector<std::vector<std::string>>{{"update"}, {"--update"}}) {
        CliRun r = z.run_with(args);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        EXPECT_NE(r.out.find("is updated with it: install a newer vxdiag build. Nothing was downloaded or changed."),
                  std::string::npos)
            << r.out;
    }
    // --json works before or after update, and the JSON reports updated as false along with the
    // build's version.
    for (const auto& args : std::vector<std::vector<std::string>>{{"update", "--json"}, {"--json", "--update"}}) {
        CliRun r = z.run_with(args);
        EXPECT_EQ(r.status, 0) << r.err;
        Value doc = json_line(r.out);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_EQ(doc["command"], "update");
        EXPECT_EQ(doc["data"]["updated"], false);
        EXPECT_EQ(doc["data"]["vxdiag_version"], "5.0.0");
    }
    // An argument after update, or a sub-command after --update, is a usage error with status 2
    // and no output.
    for (const auto& args : std::vector<std::vector<std::string>>{{"update", "now"}, {"--update", "threads", "list"}}) {
        CliRun r = z.run_with(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.out, "");
    }
    // No form may create ~/.vxdiag in the sandbox HOME.
    EXPECT_FALSE(fs::exists(z.home + "/.vxdiag")) << "update touched the work directory";
}

// Piped text over a real pipe, merged into the parsed options.
struct PipeCase {
    std::vector<std::string> args;
    std::string piped;
    // Expected non_interactive_message and initial_prompt after the merge; nullopt means the field
    // stays unset.
    std::optional<std::string> message;
    std::optional<std::string> prompt;
};

// With -n, the trimmed piped text comes first, then a blank line, then the message: "diff text\n"
// and "review it" give "diff text\n\nreview it". With no flags, the trimmed text alone becomes the
// message. With -m, the text goes to the initial prompt instead, and stands alone when -m is empty
// or only --skill is given. Input that is only whitespace leaves the -n message as it was.
TEST(ZorvaneCli, PipedInputMergesIntoTheRightField) {
    const std::vector<PipeCase> cases = {
        {{"-n", "review it"}, "diff text\n", "diff text\n\nreview it", std::nullopt},
        {{}, "  just this  \n", "just this", std::nullopt},
        {{"-m", "explain"}, "code", std::nullopt, "code\n\nexplain"},
        {{"-m", ""}, "code", std::nullopt, "code"},
        {{"--skill", "review"}, "code", std::nullopt, "code"},
        {{"-n", "keep"}, " \n\t\n", "keep", std::nullopt},
    };
    for (const auto& c : cases) {
        agent::CliArgs args = agent::parse_cli_args(c.args);
        int fds[2];
        // The cases are small enough to fit the pipe buffer, so writing before any reader runs
        // does not block. Closing the write end lets apply_stdin_pipe read to end of file, and a
        // nullopt result means no refusal.
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.piped.data(), c.piped.size()), static_cast<ssize_t>(c.piped.size()));
        close(fds[1]);
        EXPECT_EQ(agent::apply_stdin_pipe(args, fds[0]), std::nullopt);
        close(fds[0]);
        EXPECT_EQ(args.non_interactive_message, c.message) << c.piped;
        EXPECT_EQ(args.initial_prompt, c.prompt) << c.piped;
    }
}

// Both refusals end the run with status 1 and a message on standard error. One input is a byte
// past MAX_STDIN_BYTES; the other holds a lone 0xE9 byte, which is not valid UTF-8.
TEST(ZorvaneCli, PipedInputRefusals) {
    Zorvane z;
    CliRun big = z.run_with({"-n", "x"}, {}, std::string(agent::MAX_STDIN_BYTES + 1, 'a'));
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("Piped input exceeds 10 MiB limit. Consider writing the content to a file"),
              std::string::npos)
        << big.err;
    CliRun bad = z.run_with({"-n", "x"}, {}, std::string("caf\xe9\n"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Could not read piped input \u2014 ensure the input is valid text"), std::string::npos)
        << bad.err;
    // Exactly 10 MiB is accepted (the run then goes on to the one-shot step).
    CliRun limit = z.run_with({"-n", "x"}, {}, std::string(agent::MAX_STDIN_BYTES, 'a'));
    // Only the absence of the size refusal is checked, since the status then depends on the later
    // one-shot step.
    EXPECT_EQ(limit.err.find("exceeds"), std::string::npos);
}

// Each step is a separate run sharing the sandbox HOME, so each run sees what the one before wrote
// to agent.yml.
TEST(ZorvaneCli, DefaultModelSetShownAndCleared) {
    Zorvane z;
    CliRun none = z.run_with({"--default-model"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "No default model set.\n");
    CliRun set = z.run_with({"--default-model", "openai:gpt-test"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Default model set to openai:gpt-test\n");
    EXPECT_NE(cli_test::read_file(z.config_dir() + "/agent.yml").find("default: openai:gpt-test"), std::string::npos);
    EXPECT_EQ(z.run_with({"--default-model"}).out, "Default model: openai:gpt-test\n");
    CliRun cleared = z.run_with({"--clear-default-model"});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_EQ(cleared.out, "Default model cleared.\n");
    EXPECT_EQ(z.run_with({"--default-model"}).out, "No default model set.\n");

    // A configuration directory that cannot be written: the permissions hint, status 1.
    fs::permissions(z.config_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    // The directory is read-only just for this run and is restored at once, so later runs and the
    // sandbox cleanup can still write there.
    CliRun denied = z.run_with({"--default-model", "openai:other"});
    fs::permissions(z.config_dir(), fs::perms::owner_all);
    // Root ignores the permission bits, so the refusal is expected only for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(denied.status, 1);
        EXPECT_NE(denied.err.find("Check the permissions of the agent configuration directory"), std::string::npos)
            << denied.err;
    }
}

// Two threads written by the agent's own checkpoint store into the
// sandbox's sessions.db: "older" of agent "agent", "newer" of agent "ops".
void seed_threads(const Zorvane& z) {
    fs::create_directories(z.config_dir());
    agent::SqliteCheckpointStore store(z.config_dir() + "/sessions.db");
    // Newest maps each thread to its last checkpoint id. Std::exchange makes the previous id the
    // new checkpoint's parent and records the new one; the first checkpoint of a thread gets an
    // empty parent.
    std::map<std::string, std::string> newest;
    auto put = [&](const std::string& thread, const std::string& id, const std::string& agent_name,
                   const std::string& when, Value messages) {
        agent::Checkpoint cp;
        cp.id = id;
        cp.parent_id = std::exchange(newest[thread], id);
        cp.ts = when;
        cp.channel_values = Value{{"messages", std::move(messages)}};
        cp.metadata = Value{{"agent_name", agent_name}, {"updated_at", when}, {"git_branch", "main"}, {"cwd", z.home}};
        store.put(thread, cp);
    };
    // Older gets two checkpoints, the second holding both messages. Its latest state therefore has
    // 2 messages, while its created time stays the first timestamp.
    Value first = Value::array({Value{{"type", "human"}, {"content", "find the slow queries"}}});
    put("older", "0001", "agent", "2026-01-01T10:00:00+00:00", first);
    Value both = first;
    both.push_back(Value{{"type", "ai"}, {"content", "Looking."}});
    put("older", "0002", "agent", "2026-01-02T10:00:00+00:00", both);
    // The prompt holds a run of spaces and a newline, which the verbose text listing must show
    // collapsed to single spaces and cut with an ellipsis.
    put("newer", "0003", "ops", "2026-01-03T10:00:00+00:00",
        Value::array({Value{{"type", "human"}, {"content", "check   disk\nusage on every node please, all of them now"}}}));
}

// Both the plain empty listing and the one filtered by agent and branch are checked before any
// thread exists.
TEST(ZorvaneCli, ThreadsListInTextAndJson) {
    Zorvane z;
    CliRun empty = z.run_with({"threads", "list"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_NE(empty.out.find("No threads found.\nStart a conversation with: zorvane\n"), std::string::npos)
        << empty.out;
    EXPECT_NE(z.run_with({"threads", "ls", "--agent", "ops", "--branch", "dev"}).out.find(
                  "No threads found for agent 'ops' and branch 'dev'."),
              std::string::npos);

    seed_threads(z);
    CliRun json = z.run_with({"--json", "threads", "list"});
    EXPECT_EQ(json.status, 0) << json.err;
    Value doc = json_line(json.out);
    ASSERT_TRUE(doc.is_object()) << json.out;
    EXPECT_EQ(doc["schema_version"], 1);
    EXPECT_EQ(doc["command"], "threads list");
    // Threads come most recently updated first, so newer comes before older.
    ASSERT_EQ(doc["data"].size(), 2u);
    EXPECT_EQ(doc["data"][0]["thread_id"], "newer");
    EXPECT_EQ(doc["data"][1]["thread_id"], "older");
    EXPECT_EQ(doc["data"][1]["message_count"], 2);
    EXPECT_EQ(doc["data"][1]["created_at"], "2026-01-01T10:00:00+00:00");

    // Coming after the list sub-command, -n 2 is the thread limit, not the non-interactive flag.
    // Both the header and the footer name that limit.
    CliRun text = z.run_with({"threads", "list", "-v", "--no-relative", "-n", "2"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Recent Threads (last 2, by updated)"), std::string::npos) << text.out;
    for (const char* column : {"Thread ID", "Agent", "Messages", "Created", "Updated", "Branch", "Location", "Prompt"})
        EXPECT_NE(text.out.find(column), std::string::npos) << column;
    EXPECT_NE(text.out.find("check disk usage on every node please..."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Showing last 2 threads. Override with -n/--limit or ZV_CLI_RECENT_THREADS."),
              std::string::npos);

    // Sorting by created brings in a Last Used column, the agent filter drops the ops thread, and
    // the header shows the default limit of 20.
    CliRun by_created = z.run_with({"threads", "list", "--sort", "created", "--agent", "agent"});
    EXPECT_NE(by_created.out.find("Recent Threads for agent 'agent' (last 20, by created)"), std::string::npos)
        << by_created.out;
    EXPECT_NE(by_created.out.find("Last Used"), std::string::npos);
    EXPECT_EQ(by_created.out.find("newer"), std::string::npos);
}

// Dry runs report in text and in JSON without deleting. Deleting an unknown or already deleted
// thread is not an error and still exits 0.
TEST(ZorvaneCli, ThreadsDelete) {
    Zorvane z;
    seed_threads(z);
    CliRun dry = z.run_with({"threads", "delete", "older", "--dry-run"});
    EXPECT_EQ(dry.out, "Would delete thread 'older'.\nNo changes made.\n");
    Value dry_json = json_line(z.run_with({"threads", "delete", "older", "--dry-run", "--json"}).out);
    EXPECT_EQ(dry_json["data"], (Value{{"thread_id", "older"}, {"exists", true}, {"dry_run", true}}));
    EXPECT_EQ(z.run_with({"threads", "delete", "nope", "--dry-run"}).out,
              "Thread 'nope' not found. Nothing to delete.\nNo changes made.\n");

    CliRun gone = z.run_with({"threads", "delete", "older"});
    EXPECT_EQ(gone.status, 0);
    EXPECT_EQ(gone.out, "Thread 'older' deleted.\n");
    CliRun again = z.run_with({"threads", "delete", "older"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Thread 'older' not found or already deleted.\n");
    Value json = json_line(z.run_with({"--json", "threads", "delete", "newer"}).out);
    EXPECT_EQ(json["command"], "threads delete");
    EXPECT_EQ(json["data"], (Value{{"thread_id", "newer"}, {"deleted", true}}));
}

// Agent has an AGENTS.md and ops has only a skills folder, so ops is listed as incomplete with
// has_agents_md false, and agent is first and the default.
TEST(ZorvaneCli, AgentsListAndReset) {
    Zorvane z;
    const std::string agents = z.home + "/.vxdiag/agent";
    fs::create_directories(agents + "/agent");
    cli_test::write_file(agents + "/agent/AGENTS.md", "default memory\n");
    fs::create_directories(agents + "/ops/skills");
    cli_test::write_file(agents + "/ops/skills/keep.md", "x");

    Value list = json_line(z.run_with({"agents", "list", "--json"}).out);
    EXPECT_EQ(list["command"], "agents list");
    ASSERT_EQ(list["data"].size(), 2u);
    EXPECT_EQ(list["data"][0]["name"], "agent");
    EXPECT_EQ(list["data"][0]["is_default"], true);
    EXPECT_EQ(list["data"][1]["has_agents_md"], false);
    CliRun text = z.run_with({"agents", "ls"});
    EXPECT_NE(text.out.find("agent (default)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("ops (incomplete)"), std::string::npos) << text.out;

    // The dry run names the ops directory to be deleted and leaves its files in place.
    CliRun dry = z.run_with({"agents", "reset", "--agent", "ops", "--target", "agent", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("Would delete " + agents + "/ops/"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("No changes made."), std::string::npos);
    EXPECT_TRUE(fs::exists(agents + "/ops/skills/keep.md"));

    // Nobody at a terminal to ask, no --force: nothing is deleted.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"agents", "reset", "--agent", "ops", "--target", "agent"},
             {"agents", "reset", "--agent", "ops", "--json"}}) {
        CliRun refused = z.run_with(args);
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_NE(refused.err.find("Refusing to delete " + agents + "/ops/ without confirmation"), std::string::npos)
            << refused.err;
        EXPECT_TRUE(fs::exists(agents + "/ops/skills/keep.md"));
    }

    // With --force, ops is rebuilt from the target agent: its skills folder is gone and its
    // AGENTS.md matches the one in agent.
    CliRun reset = z.run_with({"agents", "reset", "--agent", "ops", "--target", "agent", "--force"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_FALSE(fs::exists(agents + "/ops/skills"));
    EXPECT_EQ(cli_test::read_file(agents + "/ops/AGENTS.md"), "default memory\n");

    // "skills" is the directory of the vxdiag assistant's own skills.
    fs::create_directories(agents + "/skills/mine");
    cli_test::write_file(agents + "/skills/mine/SKILL.md", "---\nname: mine\ndescription: d\n---\n");
    // A refusal names why and changes nothing under the agents' directory.
    const std::string reserved = ". The name is reserved: " + agents + "/skills holds the skills";
    // ' Skills', with a leading space and a capital letter, is still refused as the reserved name.
    const struct {
        std::vector<std::string> args;
        std::string why;
    } refusals[] = {
        {{"agents", "reset", "--agent", "ops", "--target", "missing"},
         "Source agent 'missing' not found or has no AGENTS.md."},
        {{"agents", "reset", "--agent", "../etc", "--force"},
         "Invalid agent name: '../etc'. Agent names can only contain letters, numbers, hyphens, underscores, and "
         "spaces."},
        {{"agents", "reset", "--agent", "skills", "--force"}, "Invalid agent name: 'skills'" + reserved},
        {{"agents", "reset", "--agent", " Skills", "--force"}, "Invalid agent name: ' Skills'" + reserved},
        {{"agents", "reset", "--agent", "ops", "--target", "skills", "--force"},
         "Invalid agent name: 'skills'" + reserved},
    };
    // Every path under the agents directory, with the content of each file, sorted so that two
    // snapshots are equal only when nothing was added, removed or changed.
    auto tree = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(agents))
            out.push_back(e.path().string() + (e.is_regular_file() ? ":" + cli_test::read_file(e.path()) : ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = tree();
    // Each refusal must exit 1 and leave the snapshot unchanged; c.args[3] is the --agent value,
    // which labels a failing case.
    for (const auto& c : refusals) {
        CliRun r = z.run_with(c.args);
        EXPECT_EQ(r.status, 1) << c.args[3];
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(tree(), before) << c.args[3];
    }
    // The ../etc name must not create a sibling of the agents directory.
    EXPECT_FALSE(fs::exists(fs::path(agents).parent_path() / "etc"));
    EXPECT_TRUE(fs::exists(agents + "/skills/mine/SKILL.md"));
}

// PATH points nowhere and both search keys are empty, so both warnings appear on standard error
// along with a hint that names the suppress list. Standard output must hold no warning at all.
TEST(ZorvaneCli, MissingToolWarningsAndTheirSuppression) {
    Zorvane z;
    // No rg (and no package manager) on the search path, no search key.
    const std::vector<std::string> env = {"PATH=/nonexistent", "TAVILY_API_KEY=", "ZORVANE_CLI_TAVILY_API_KEY="};
    CliRun r = z.run_with({"-n", "hello"}, env);
    EXPECT_NE(r.err.find("Warning: ripgrep is not installed; the grep tool will use a slower fallback.\n"
                         "Install: https://github.com/BurntSushi/ripgrep#installation\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Warning: Web search is disabled \u2014 TAVILY_API_KEY is not set."), std::string::npos);
    EXPECT_NE(r.err.find("add 'ripgrep' to the list 'suppress' under 'warnings' in ~/.vxdiag/config/agent.yml"),
              std::string::npos);
    EXPECT_EQ(r.out.find("Warning"), std::string::npos);

    fs::create_directories(z.config_dir());
    // Listing both names under warnings.suppress silences every warning line for the same
    // environment.
    cli_test::write_file(z.config_dir() + "/agent.yml", "warnings:\n  suppress:\n  - ripgrep\n  - tavily\n");
    CliRun quiet = z.run_with({"-n", "hello"}, env);
    EXPECT_EQ(quiet.err.find("Warning:"), std::string::npos) << quiet.err;
}

// The skill lands under the default agent's skills directory, with a SKILL.md whose front matter
// starts with its name.
TEST(ZorvaneCli, SkillsCreate) {
    Zorvane z;
    const std::string dir = z.home + "/.vxdiag/agent/agent/skills/web-research";
    CliRun made = z.run_with({"skills", "create", "web-research"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("Skill 'web-research' created successfully!"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("Location: " + dir), std::string::npos) << made.out;
    EXPECT_EQ(cli_test::read_file(dir + "/SKILL.md").rfind("---\nname: web-research\n", 0), 0u);

    // An existing skill is left as it is, with status 0.
    cli_test::write_file(dir + "/SKILL.md", "mine");
    // A second create keeps the edited SKILL.md. It reports already_existed in JSON and an
    // already-exists line in text, with status 0.
    Value again = json_line(z.run_with({"skills", "create", "web-research", "--json"}).out);
    EXPECT_EQ(again["command"], "skills create");
    EXPECT_EQ(again["data"],
              (Value{{"name", "web-research"}, {"path", dir}, {"project", false}, {"already_existed", true}}));
    EXPECT_EQ(cli_test::read_file(dir + "/SKILL.md"), "mine");
    EXPECT_EQ(z.run_with({"skills", "create", "web-research"}).out,
              "Skill 'web-research' already exists at " + dir + "\n");

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    // Each refusal exits 1: an uppercase name, a name with a slash, --project outside any project,
    // and a bad agent name.
    for (const auto& c : std::vector<Refusal>{
             {{"skills", "create", "Web"}, "Invalid skill name: must be lowercase alphanumeric with single hyphens only"},
             {{"skills", "create", "a/b"}, "Invalid skill name: cannot contain path components"},
             {{"skills", "create", "ok", "--project"}, "Not in a project directory."},
             {{"skills", "create", "ok", "--agent", "../x"}, "Invalid agent name: "},
         }) {
        CliRun r = z.run_with(c.args);
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }

    // Inside a project, --project creates under .zorvane/skills of its root.
    fs::create_directories(z.work + "/.git");
    // A .git directory in the sandbox work directory marks it as a project root, so --project now
    // succeeds.
    CliRun project = z.run_with({"skills", "create", "lint-fix", "--project"});
    EXPECT_EQ(project.status, 0) << project.err;
    EXPECT_TRUE(fs::exists(z.work + "/.zorvane/skills/lint-fix/SKILL.md"));
}

// Front matter with name, description and an MIT license, then a body heading; skills info shows
// all of these.
void write_skill(const std::string& dir, const std::string& name, const std::string& description) {
    fs::create_directories(dir);
    cli_test::write_file(dir + "/SKILL.md",
                         "---\nname: " + name + "\ndescription: " + description + "\nlicense: MIT\n---\n\n# Body\n");
}

// Skills from the user directory and from ~/.agents/skills both appear in the JSON list. The text
// listing shows each path with a trailing slash and the description indented below it.
TEST(ZorvaneCli, SkillsListAndInfo) {
    Zorvane z;
    const std::string user = z.home + "/.vxdiag/agent/agent/skills";
    write_skill(user + "/log-triage", "log-triage", "Find errors in logs");
    cli_test::write_file(user + "/log-triage/patterns.txt", "x");
    write_skill(z.home + "/.agents/skills/shared-one", "shared-one", "Shared between tools");

    Value list = json_line(z.run_with({"skills", "list", "--json"}).out);
    EXPECT_EQ(list["command"], "skills list");
    std::vector<std::string> names;
    for (const auto& rec : list["data"]) names.push_back(rec["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "log-triage"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "shared-one"), names.end());

    CliRun text = z.run_with({"skills", "ls"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Available Skills:"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("User Skills:"), std::string::npos);
    EXPECT_NE(text.out.find(user + "/log-triage/\n\n    Find errors in logs\n"), std::string::npos) << text.out;

    // This sandbox has no project marker, so --project answers that it is not in a project
    // directory.
    CliRun project = z.run_with({"skills", "list", "--project"});
    EXPECT_NE(project.out.find("Not in a project directory."), std::string::npos) << project.out;

    CliRun info = z.run_with({"skills", "info", "log-triage"});
    EXPECT_EQ(info.status, 0) << info.err;
    for (const char* part : {"Skill: log-triage", "User Skill", "Location:", "Description: Find errors in logs",
                             "License: MIT", "Supporting Files:", "patterns.txt", "Full SKILL.md Content:", "# Body"})
        EXPECT_NE(info.out.find(part), std::string::npos) << part << "\n" << info.out;
    // Lookup is case-sensitive: Log-Triage is not found, exits 1, and the error lists the
    // available names.
    CliRun missing = z.run_with({"skills", "info", "Log-Triage"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Skill 'Log-Triage' not found.\nAvailable skills:\n"), std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find("  - log-triage"), std::string::npos);
}

// Interactive delete reads its answer from piped stdin, so each run here supplies one.
TEST(ZorvaneCli, SkillsDelete) {
    Zorvane z;
    const std::string user = z.home + "/.vxdiag/agent/agent/skills";
    write_skill(user + "/old-notes", "old-notes", "Obsolete");

    CliRun dry = z.run_with({"skills", "delete", "old-notes", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, "Would delete skill 'old-notes' at " + user + "/old-notes\nNo changes made.\n");
    EXPECT_TRUE(fs::exists(user + "/old-notes/SKILL.md"));

    // Anything but y or yes (any case) keeps the skill.
    for (const char* answer : {"n\n", "\n", ""}) {
        CliRun kept = z.run_with({"skills", "delete", "old-notes"}, {}, std::string(answer));
        EXPECT_EQ(kept.status, 0) << kept.err;
        EXPECT_NE(kept.out.find("Files: 1 file(s) will be deleted"), std::string::npos) << kept.out;
        EXPECT_NE(kept.out.find("Are you sure you want to delete this skill? (y/N)"), std::string::npos);
        EXPECT_NE(kept.out.find("Cancelled."), std::string::npos) << kept.out;
        EXPECT_TRUE(fs::exists(user + "/old-notes/SKILL.md"));
    }
    // ' YES ', with spaces and in capitals, counts as yes.
    CliRun gone = z.run_with({"skills", "delete", "old-notes"}, {}, std::string(" YES \n"));
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_NE(gone.out.find("Skill 'old-notes' deleted successfully!"), std::string::npos) << gone.out;
    EXPECT_FALSE(fs::exists(user + "/old-notes"));

    // JSON asks nothing.
    write_skill(user + "/quick", "quick", "Quick");
    // With --json no question is asked, so no stdin is needed.
    Value json = json_line(z.run_with({"skills", "delete", "quick", "--json"}).out);
    EXPECT_EQ(json["data"], (Value{{"name", "quick"}, {"path", user + "/quick"}, {"deleted", true}}));

    // A skill of ~/.agents/skills lies outside the agent's own directory.
    write_skill(z.home + "/.agents/skills/shared-one", "shared-one", "Shared");
    // The shared skill is found by name but lies outside the agent's skills directory, so even
    // --force refuses it and keeps its files.
    CliRun alias = z.run_with({"skills", "delete", "shared-one", "--force"});
    EXPECT_EQ(alias.status, 1);
    EXPECT_NE(alias.err.find("Skill directory must be within " + user), std::string::npos) << alias.err;
    EXPECT_TRUE(fs::exists(z.home + "/.agents/skills/shared-one/SKILL.md"));

    // A skill directory that is a link is not removed, nor what it points to.
    write_skill(z.home + "/elsewhere/linked", "linked", "Linked");
    // The link sits in the user skills directory, pointing to a skill outside it; deletion must
    // fail, leaving both the link and its target.
    fs::create_directory_symlink(z.home + "/elsewhere/linked", user + "/linked");
    CliRun linked = z.run_with({"skills", "delete", "linked", "--force"});
    EXPECT_EQ(linked.status, 1) << linked.out;
    EXPECT_NE(linked.err.find("Error:"), std::string::npos);
    EXPECT_TRUE(fs::exists(z.home + "/elsewhere/linked/SKILL.md"));
    EXPECT_TRUE(fs::is_symlink(user + "/linked"));

    // The not-found error lists the remaining skills with their source, so the linked one shows as
    // [user].
    CliRun unknown = z.run_with({"skills", "delete", "nothing-here", "--force"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("Skill 'nothing-here' not found."), std::string::npos);
    EXPECT_NE(unknown.err.find("  - linked [user]"), std::string::npos) << unknown.err;
}

}  // namespace zorvane_cli_test
