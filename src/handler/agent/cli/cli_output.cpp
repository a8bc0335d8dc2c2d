/*
 * Builds the outputs of the `zorvane` entry: a single JSON envelope written to standard output,
 * the exit status decided after all writing is done, yes/no questions, the "--json" and
 * "-h/--help" options, and the help screens. The help screens are built once, as a list of
 * `HelpLine` records by `screen_lines`. Both `help_text` (plain text) and `show_help` (styled
 * console output) read that list. The help option's callback prints a screen and then throws
 * `ExitRequest(0)`, so parsing stops at that point. `finish_output` belongs at the very end of a
 * run, because it inspects the error state that earlier writes left on both streams.
 */
#include "handler/agent/cli/cli_output.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/command/allow_undefined_option_parser.hpp"
#include "common/errors.hpp"
#include "common/io/io.hpp"
#include "common/stdout_outcome.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/display/output_check.hpp"
#include "handler/agent/session/session_stats.hpp"
#include "handler/agent/display/theme.hpp"

namespace vxdiag::agent {

// The envelope always has three keys, with "schema_version" fixed at 1 for every command. The
// caller's `data` is copied into the envelope whole, so building it does not change the caller's
// value.
std::string json_envelope(std::string_view command, const Value& data) {
    Value envelope = Value::object();
    envelope["schema_version"] = 1;
    envelope["command"] = std::string(command);
    envelope["data"] = data;
    return json_dumps(envelope);
}

void write_json(std::string_view command, const Value& data) {
    // The line end is added here, not inside `json_envelope`, so tests and other callers can get
    // the bare text.
    write_stream(stdout, json_envelope(command, data) + "\n");
}

int finish_output(int status, std::string_view program) {
    // `stream_failure` gives an error number for each stream, or 0 when nothing failed. For
    // example, `out` = ENOSPC with `status` 0 prints a message and returns 1, while `out` = EPIPE
    // leaves the status alone.
    const int out = stream_failure(stdout);
    const int err = stream_failure(stderr);
    // A reader that went away (`zorvane threads list | head -1`) took what it
    // wanted; any other failure lost output the user asked for, said here
    // unless the run said it already.
    const bool out_lost = out != 0 && out != EPIPE;
    // A lost standard error gets no message, since the message would have to go to that same
    // stream, but it still counts toward the exit status.
    const bool err_lost = err != 0 && err != EPIPE;
    // `stdout_loss_told()` keeps a second message from appearing when the run already reported the
    // loss.
    if (out_lost && !stdout_loss_told()) {
        std::string text = std::string(program) + ": cannot write standard output: " + std::strerror(out) + "\n";
        write_stream(stderr, text);
    }
    // Only a success is turned into 1. A run that already failed keeps its own status, so status 2
    // with lost output still exits 2.
    if ((out_lost || err_lost) && status == 0) return 1;
    return status;
}

bool confirm(Console& out, const std::string& question) {
    // Asked where the console asks every question: typed at a terminal, on
    // the controlling terminal, so output sent to a file still shows it.
    std::optional<std::string> line;
    try {
        // A fresh root IO is built on the console's file for this one question. The space added
        // after the question separates it from the typed answer.
        IOPtr io = IO::create_root(DEBUG, false, 0, out.file(), out.file());
        line = io->ask(question + " ");
    } catch (const InterruptedError&) {
        return false;
    }
    // An empty optional means input ended before an answer arrived, which also counts as a no.
    if (!line) return false;
    // The answer is trimmed and lowercased before comparison: " YES " becomes "yes" and returns
    // true, while "yep" or "y es" returns false.
    std::string answer(StringUtils::trim(*line));
    // The cast to `unsigned char` keeps `std::tolower` away from negative `char` values, which the
    // function does not accept.
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return answer == "y" || answer == "yes";
}

void add_json_output_arg(AllowUndefinedOptionParser& parser, std::string_view inherited) {
    OptionSpec spec;
    spec.strings = {"--json"};
    spec.dest = "output_format";
    spec.action = OptionSpec::Action::Callback;
    spec.takes_value = false;
    // The default is the parent parser's value, so a sub-command without its own "--json" keeps
    // the parent's choice. For example, `zorvane --json threads list` still yields "json".
    spec.default_value = std::string(inherited);
    spec.help = "Emit machine-readable JSON for this command";
    // The callback writes the key directly, and the key matches `dest`. That way the default and
    // the flag fill the same "output_format" entry, and the flag never consumes an argument.
    spec.callback = [](const std::string&, const std::optional<std::string>&, AllowUndefinedOptionParser& p) {
        p.values()["output_format"] = "json";
    };
    parser.add_option(std::move(spec));
}

void add_help_option(AllowUndefinedOptionParser& parser, HelpScreen screen) {
    OptionSpec s;
    s.strings = {"-h", "--help"};
    s.action = OptionSpec::Action::Callback;
    s.takes_value = false;
    // The screen is captured by value, so the callback does not depend on anything that outlives
    // `add_help_option`.
    s.callback = [screen](const std::string&, const std::optional<std::string>&, AllowUndefinedOptionParser&) {
        show_help(screen);
        // Throwing ends parsing at "-h" itself, so options after it are never reached. The caller
        // turns the request into exit status 0 after the help is already printed.
        throw ExitRequest(0);
    };
    parser.add_option(std::move(s));
}

namespace {

// `heading` only changes the style in `show_help`; `help_text` drops it.
struct HelpLine {
    std::string text;
    bool heading = false;
};

// Two blanks, the option padded to 24 columns, its help.
HelpLine opt(const std::string& option, const std::string& help) {
    std::string line = "  " + option;
    // An option of 24 characters or more gets two blanks instead of padding, so its help never
    // touches it. For example, "--agent NAME" (12 characters) gets 12 blanks, while "--sort
    // {created,updated}" (24 characters) gets two.
    if (option.size() < 24) line += std::string(24 - option.size(), ' ');
    else line += "  ";
    return {line + help};
}

// Every line built through `head` is styled as a heading. Lines built from plain braces are not.
HelpLine head(std::string text) { return {std::move(text), true}; }

// These lines are padded by hand to the same 24-column layout that `opt` produces. Every screen
// ends its option list with them.
void shared_options(std::vector<HelpLine>& lines) {
    lines.push_back({"  --json                  Emit machine-readable JSON"});
    lines.push_back({"  -h, --help              Show this help message"});
}

// Only the "--project" help differs from screen to screen. The "--agent" line is the same on all
// five skill screens.
void agent_project_options(std::vector<HelpLine>& lines, const std::string& project_help) {
    lines.push_back(opt("--agent NAME", "Agent whose skills to use (default: agent)"));
    lines.push_back(opt("--project", project_help));
}

// There is one case per `HelpScreen` value. The switch has no default, so a value missing here
// would yield no lines at all rather than a compile-time refusal.
std::vector<HelpLine> screen_lines(HelpScreen screen) {
    std::vector<HelpLine> l;
    switch (screen) {
        case HelpScreen::Main:
            // The Main screen is the only one that opens with the version, taken from
            // `CLI_VERSION`.
            l.push_back(head("zorvane-cli " + std::string(CLI_VERSION)));
            l.push_back({""});
            l.push_back(head("Usage:"));
            // The usage lines are aligned by hand, so a longer sub-command name needs the others
            // re-padded to keep the help column straight.
            l.push_back({"  zorvane [OPTIONS]                       Start an interactive session"});
            l.push_back({"  zorvane agents <list|reset>             Manage agents"});
            l.push_back({"  zorvane skills <list|create|info|delete> Manage skills"});
            l.push_back({"  zorvane threads <list|delete>           Manage conversation threads"});
            l.push_back({"  zorvane update                          How this build is updated"});
            l.push_back({""});
            l.push_back(head("Options:"));
            l.push_back(opt("-r, --resume [ID]", "Resume a thread (the most recent without an ID)"));
            l.push_back(opt("-a, --agent NAME", "Agent to use (default: agent)"));
            l.push_back(opt("-M, --model MODEL", "Model to use, e.g. openai:gpt-5.2"));
            l.push_back(opt("--model-params JSON", "Extra model arguments as a JSON object"));
            l.push_back(opt("--profile-override JSON", "Model profile fields as a JSON object"));
            l.push_back(opt("-m, --message TEXT", "First prompt of the interactive session"));
            l.push_back(opt("--skill NAME", "Invoke a skill when the session starts"));
            l.push_back(opt("-y, --auto-approve", "Approve every tool call without asking"));
            l.push_back(opt("--sandbox TYPE", "none (default), agentcore, modal, daytona, runloop, langsmith"));
            l.push_back(opt("--sandbox-id ID", "Reuse an existing sandbox"));
            l.push_back(opt("--sandbox-setup PATH", "Script run in the sandbox after it is created"));
            l.push_back(opt("--mcp-config PATH", "MCP servers configuration file"));
            l.push_back(opt("--no-mcp", "Load no MCP servers"));
            l.push_back(opt("--trust-project-mcp", "Trust the project's MCP servers without asking"));
            l.push_back(opt("-n, --non-interactive TEXT", "Run a single task non-interactively and exit"));
            l.push_back(opt("-q, --quiet", "Only the answer on standard output (with -n)"));
            l.push_back(opt("--no-stream", "Write the answer at once at the end (with -n)"));
            l.push_back(opt("--stdin", "Read the input from standard input"));
            l.push_back(opt("-S, --shell-allow-list LIST", "Commands the shell may run: names, 'recommended' or 'all'"));
            l.push_back(opt("--default-model [MODEL]", "Save the default model; without a value, show it"));
            l.push_back(opt("--clear-default-model", "Remove the default model"));
            l.push_back(opt("--update", "How this build is updated (as `zorvane update`)"));
            l.push_back(opt("--acp", "Run as an Agent Client Protocol server"));
            l.push_back(opt("-v, --version", "Show the version"));
            shared_options(l);
            l.push_back({""});
            l.push_back(head("Non-interactive examples:"));
            l.push_back({"  zorvane -n \"Summarise the README\""});
            l.push_back({"  zorvane -n \"List the files here\" -S ls,cat"});
            l.push_back({"  git diff | zorvane -q -n \"Review this change\""});
            l.push_back({"  zorvane -n \"Run the tests\" --no-stream -S recommended"});
            break;
        case HelpScreen::Agents:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane agents list (or ls)             List the agents"});
            l.push_back({"  zorvane agents reset --agent NAME       Reset an agent's memory file"});
            l.push_back({""});
            l.push_back(head("Options:"));
            shared_options(l);
            break;
        case HelpScreen::AgentsList:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane agents list"});
            l.push_back({""});
            l.push_back({"Lists the agents under ~/.vxdiag/agent/."});
            l.push_back({""});
            l.push_back(head("Options:"));
            shared_options(l);
            break;
        case HelpScreen::AgentsReset:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane agents reset --agent NAME [--target SRC] [--dry-run] [--force]"});
            l.push_back({""});
            l.push_back({"Deletes the agent's directory and writes its AGENTS.md afresh from the"});
            l.push_back({"default instructions, or from the AGENTS.md of agent SRC. Shows what it"});
            l.push_back({"will delete and asks first."});
            l.push_back({""});
            l.push_back(head("Options:"));
            l.push_back(opt("--agent NAME", "Agent to reset (required)"));
            l.push_back(opt("--target SRC", "Copy the AGENTS.md of this agent"));
            l.push_back(opt("--dry-run", "Show what would happen, change nothing"));
            l.push_back(opt("--force", "Delete without asking"));
            shared_options(l);
            break;
        case HelpScreen::Skills:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane skills list (or ls)             List the skills"});
            l.push_back({"  zorvane skills create NAME              Create a skill from a template"});
            l.push_back({"  zorvane skills info NAME                Show a skill"});
            l.push_back({"  zorvane skills delete NAME              Delete a skill"});
            l.push_back({""});
            l.push_back(head("Options:"));
            agent_project_options(l, "Project skills only");
            shared_options(l);
            l.push_back({""});
            // These lines are text only; reordering them changes nothing about how skills are
            // found.
            l.push_back(head("Skill directories (highest precedence first):"));
            l.push_back({"  <project>/.agents/skills/"});
            l.push_back({"  <project>/.zorvane/skills/"});
            l.push_back({"  ~/.agents/skills/"});
            l.push_back({"  ~/.vxdiag/agent/<agent>/skills/"});
            l.push_back({"  built-in skills"});
            break;
        case HelpScreen::SkillsList:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane skills list [--agent NAME] [--project]"});
            l.push_back({""});
            l.push_back(head("Options:"));
            agent_project_options(l, "List project skills only");
            shared_options(l);
            break;
        case HelpScreen::SkillsCreate:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane skills create NAME [--agent NAME] [--project]"});
            l.push_back({""});
            l.push_back(head("Options:"));
            agent_project_options(l, "Create the skill in the project's skills directory");
            shared_options(l);
            break;
        case HelpScreen::SkillsInfo:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane skills info NAME [--agent NAME] [--project]"});
            l.push_back({""});
            l.push_back(head("Options:"));
            agent_project_options(l, "Search project skills only");
            shared_options(l);
            break;
        case HelpScreen::SkillsDelete:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane skills delete NAME [--agent NAME] [--project] [-f] [--dry-run]"});
            l.push_back({""});
            l.push_back(head("Options:"));
            agent_project_options(l, "Delete a project skill");
            l.push_back(opt("-f, --force", "Delete without asking"));
            l.push_back(opt("--dry-run", "Show what would be deleted, change nothing"));
            shared_options(l);
            break;
        case HelpScreen::Threads:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane threads list (or ls)            List conversation threads"});
            l.push_back({"  zorvane threads delete ID               Delete a thread"});
            l.push_back({""});
            l.push_back(head("Options:"));
            shared_options(l);
            break;
        case HelpScreen::ThreadsList:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane threads list [OPTIONS]"});
            l.push_back({""});
            l.push_back(head("Options:"));
            l.push_back(opt("--agent NAME", "Only threads of this agent"));
            l.push_back(opt("--branch NAME", "Only threads started on this git branch"));
            l.push_back(opt("--sort {created,updated}", "Sort order (default: from agent.yml, else updated)"));
            l.push_back(opt("-n, --limit N", "Threads to show (default 20)"));
            l.push_back(opt("-v, --verbose", "Show creation time, branch, location and prompt"));
            l.push_back(opt("-r, --relative", "Relative times (--no-relative for absolute)"));
            shared_options(l);
            break;
        case HelpScreen::Update:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane update"});
            l.push_back({""});
            l.push_back({"Says how this build is updated: zorvane comes with vxdiag and is updated"});
            l.push_back({"with it. Nothing is downloaded or changed."});
            l.push_back({""});
            l.push_back(head("Options:"));
            shared_options(l);
            break;
        case HelpScreen::ThreadsDelete:
            l.push_back(head("Usage:"));
            l.push_back({"  zorvane threads delete ID [--dry-run]"});
            l.push_back({""});
            l.push_back(head("Options:"));
            l.push_back(opt("--dry-run", "Show what would be deleted, change nothing"));
            shared_options(l);
            break;
    }
    return l;
}

}  // namespace

std::string help_text(HelpScreen screen) {
    std::string out;
    // Every line, blank ones included, ends with its own line feed, so the text always ends in
    // one.
    for (const auto& line : screen_lines(screen)) out += line.text + "\n";
    return out;
}

void show_help(HelpScreen screen) {
    // A reader that went away (`zorvane -h | head -1`) is no error: the
    // writes fail quietly with SIGPIPE ignored by the entry.
    Console console(stdout);
    for (const auto& line : screen_lines(screen)) {
        // Headings get "bold " followed by the theme's primary colour. Every other line gets an
        // empty style, meaning plain text.
        console.print(line.text, line.heading ? std::string("bold ") + theme::PRIMARY : std::string());
    }
}

}  // namespace vxdiag::agent
