/*
 * Implements the `zorvane agents` commands, which list the agent directories under the user's
 * program directory and reset one agent to a fresh AGENTS.md. run_agents_command parses the words
 * twice. A group parser stops at the first positional word, which names the subcommand, and a
 * strict parser for that subcommand takes the remaining words before calling list_agents or
 * reset_agent. Both commands read their paths from settings(). They print either styled text
 * through Console or one JSON result through write_json, chosen by the output format string.
 */
#include "handler/agent/cli/agent_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/command/allow_undefined_option_parser.hpp"
#include "common/tool/file_util.hpp"
#include "handler/agent/cli/cli_errors.hpp"
#include "handler/agent/cli/cli_output.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/display/theme.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

// The one agent name that is flagged as the default, as "is_default" in JSON and " (default)" in
// text.
constexpr const char* kDefaultAgent = "agent";

struct AgentEntry {
    std::string name;
    std::string path;
    bool has_memory;
};

// Returns an empty list when the root is not a directory. Each iteration error is kept in `ec`
// rather than thrown, so listing never throws here.
std::vector<AgentEntry> agent_entries(const Settings& s) {
    std::vector<AgentEntry> out;
    std::error_code ec;
    fs::path root = s.user_zorvane_dir();
    if (!fs::is_directory(root, ec)) return out;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::error_code e2;
        // Symlinked directories are skipped, so only real subdirectories count as agents.
        if (!entry.is_directory(e2) || entry.is_symlink(e2)) continue;
        std::string name = entry.path().filename().string();
        bool has_memory = fs::is_regular_file(entry.path() / "AGENTS.md", e2);
        // The user skills of the program's own assistant live in agent/skills.
        if (name == "skills" && !has_memory) continue;
        out.push_back({name, entry.path().string(), has_memory});
    }
    // Sorted by name so the output order does not depend on directory order; for example "zeta"
    // and "agent" are listed as "agent" then "zeta".
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

}  // namespace

// Returns 0 in every case, even when no agents exist. Any format other than "json" gets the text
// listing.
int list_agents(const std::string& output_format) {
    Settings& s = settings();
    auto agents = agent_entries(s);
    if (output_format == "json") {
        Value data = Value::array();
        for (const auto& a : agents)
            data.push_back(Value{{"name", a.name},
                                 {"path", a.path},
                                 {"is_default", a.name == kDefaultAgent},
                                 {"has_agents_md", a.has_memory}});
        write_json("agents list", data);
        return 0;
    }
    Console console(stdout);
    if (agents.empty()) {
        console.print("No agents found in " + s.user_zorvane_dir() + "/.", theme::WARNING);
        console.print("An agent's directory is created the first time it runs.", theme::MUTED);
        return 0;
    }
    console.print();
    console.print("Available Agents:", std::string("bold ") + theme::PRIMARY);
    console.print();
    for (const auto& a : agents) {
        Line line = {{"  " + get_glyphs().bullet + " ", ""}, {a.name, "bold"}};
        if (a.name == kDefaultAgent) line.push_back({" (default)", "green"});
        // An agent directory without AGENTS.md is still listed but marked incomplete.
        if (!a.has_memory) line.push_back({" (incomplete)", theme::WARNING});
        console.print(line);
        console.print("    " + a.path + "/", theme::MUTED);
    }
    console.print();
    return 0;
}

namespace {

// The files and directories under `dir`, relative, in walk order; links are
// listed, not followed.
std::vector<std::string> contents_of(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A link to a directory is not walked, so it yields an empty list.
    if (fs::is_symlink(dir, ec) || !fs::is_directory(dir, ec)) return out;
    // The walk stops at the first iteration error, and the entries gathered so far are still
    // returned.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        std::string rel = it->path().lexically_relative(dir).string();
        // Only real directories get a trailing slash, so a link to a directory shows as a plain
        // entry.
        if (it->is_directory(e2) && !it->is_symlink(e2)) rel += "/";
        out.push_back(std::move(rel));
    }
    return out;
}

// Caps the printed listing: with 25 entries, the first 20 are shown and then "... and 5 more".
constexpr size_t kShownEntries = 20;

}  // namespace

int reset_agent(const std::string& agent_name, const std::optional<std::string>& source_agent, bool dry_run,
                bool force, const std::string& output_format) {
    bool json = output_format == "json";
    Settings& s = settings();
    std::string dir;
    std::string content;
    std::string source_label = "default";
    // Exceptions from resolving either directory or reading the source file are printed as one CLI
    // error, and the function returns 1 before anything is touched.
    try {
        dir = s.get_agent_dir(agent_name);
        if (source_agent) {
            std::string source_md = s.get_agent_dir(*source_agent) + "/AGENTS.md";
            std::error_code ec;
            if (!fs::is_regular_file(source_md, ec)) {
                print_cli_error("Source agent '" + *source_agent + "' not found or has no AGENTS.md.");
                return 1;
            }
            content = FileUtil::read_file(source_md);
            source_label = *source_agent;
        } else {
            content = get_default_coding_instructions();
        }
    } catch (const std::exception& e) {
        print_cli_error(e.what());
        return 1;
    }
    std::string md = dir + "/AGENTS.md";
    std::error_code ec;
    // symlink_status does not follow links, so a link at the agent path counts as existing and is
    // removed itself rather than its target.
    bool exists = fs::exists(fs::symlink_status(dir, ec));
    Console console(stdout);
    // A dry run reports what would happen and returns 0 before any confirmation or change, even
    // for an existing directory without --force.
    if (dry_run) {
        if (json) {
            write_json("agents reset", Value{{"agent", agent_name},
                                             {"path", dir},
                                             {"source", source_label},
                                             {"exists", exists},
                                             {"dry_run", true}});
            return 0;
        }
        if (exists) console.print("Would delete " + dir + "/ and everything in it.");
        console.print("Would write " + md + " from " +
                      (source_agent ? "the AGENTS.md of agent '" + *source_agent + "'" : std::string("the defaults")) +
                      ".");
        console.print("No changes made.", "dim");
        return 0;
    }
    if (exists && !force) {
        // Everything under the directory goes: say what, and ask.
        if (json || ::isatty(STDIN_FILENO) != 1) {
            print_cli_error("Refusing to delete " + dir + "/ without confirmation. Run with --dry-run to see what "
                            "would be deleted, or with --force to delete it.");
            return 1;
        }
        std::vector<std::string> entries = contents_of(dir);
        console.print("This deletes " + dir + "/ and everything in it" +
                      (entries.empty() ? std::string(" (it is empty).")
                                       : " (" + std::to_string(entries.size()) + " entries):"));
        for (size_t i = 0; i < entries.size() && i < kShownEntries; ++i) console.print("  " + entries[i], theme::MUTED);
        if (entries.size() > kShownEntries)
            console.print("  ... and " + std::to_string(entries.size() - kShownEntries) + " more", theme::MUTED);
        // Declining the prompt returns 1 with nothing deleted.
        if (!confirm(console, "Delete it and reset agent '" + agent_name + "'? (y/N)")) {
            console.print();
            console.print("Cancelled; nothing was deleted.");
            return 1;
        }
    }
    // The order matters: the old tree is removed before the directory is recreated and the file is
    // written. Any exception in these steps is reported with status 1.
    try {
        if (exists) fs::remove_all(dir);
        fs::create_directories(dir);
        FileUtil::write_file_atomic(md, content, 0644);
    } catch (const std::exception& e) {
        print_cli_error("Could not reset agent '" + agent_name + "': " + e.what());
        return 1;
    }
    if (json) {
        write_json("agents reset", Value{{"agent", agent_name}, {"path", dir}, {"source", source_label}, {"reset", true}});
        return 0;
    }
    console.print(Line{{get_glyphs().checkmark + " ", "green"},
                       {"Agent '" + agent_name + "' reset" +
                            (source_agent ? " from agent '" + *source_agent + "'." : std::string(" to the defaults.")),
                        "bold"}});
    console.print("Location: " + md, theme::MUTED);
    return 0;
}

// The group parser stops at the first positional word so that options after the subcommand reach
// the subcommand's own parser. The format parsed at group level is handed to that parser through
// add_json_output_arg. With no subcommand, help is shown and 0 is returned.
int run_agents_command(const std::vector<std::string>& words, const std::string& output_format) {
    AllowUndefinedOptionParser group;
    group.set_prog("zorvane agents");
    group.set_usage("zorvane agents {list,ls,reset} ...");
    group.set_strict(true);
    group.set_stop_at_positional(true);
    add_help_option(group, HelpScreen::Agents);
    add_json_output_arg(group, output_format);
    auto top = group.parse_args(words);
    std::string format = top.opts["output_format"].get<std::string>();
    if (top.positionals.empty()) {
        show_help(HelpScreen::Agents);
        return 0;
    }
    std::string sub = top.positionals.front();
    std::vector<std::string> rest(top.positionals.begin() + 1, top.positionals.end());
    AllowUndefinedOptionParser p;
    p.set_strict(true);
    if (sub == "list" || sub == "ls") {
        p.set_prog("zorvane agents list");
        p.set_usage("zorvane agents list");
        add_help_option(p, HelpScreen::AgentsList);
        add_json_output_arg(p, format);
        auto r = p.parse_args(rest);
        // Any extra word after "list" is reported through the parser's error.
        if (!r.positionals.empty()) p.error("unrecognized arguments: " + r.positionals.front());
        return list_agents(r.opts["output_format"].get<std::string>());
    }
    if (sub == "reset") {
        p.set_prog("zorvane agents reset");
        p.set_usage("zorvane agents reset --agent NAME [--target SRC] [--dry-run] [--force]");
        add_help_option(p, HelpScreen::AgentsReset);
        add_json_output_arg(p, format);
        p.add_option(OptionSpec{.strings = {"--agent"}, .dest = "agent", .metavar = "NAME"});
        p.add_option(OptionSpec{.strings = {"--target"}, .dest = "target", .metavar = "SRC"});
        p.add_option(OptionSpec{.strings = {"--dry-run"}, .dest = "dry_run", .action = OptionSpec::Action::StoreTrue,
                                .default_value = false});
        p.add_option(OptionSpec{.strings = {"--force"}, .dest = "force", .action = OptionSpec::Action::StoreTrue,
                                .default_value = false});
        auto r = p.parse_args(rest);
        if (!r.positionals.empty()) p.error("unrecognized arguments: " + r.positionals.front());
        // --agent is mandatory, and a non-string value is reported as a missing argument.
        if (!r.opts["agent"].is_string()) p.error("the following arguments are required: --agent");
        std::optional<std::string> target;
        // --target stays unset unless a string was given, which makes reset_agent fall back to the
        // default instructions.
        if (r.opts["target"].is_string()) target = r.opts["target"].get<std::string>();
        return reset_agent(r.opts["agent"].get<std::string>(), target, r.opts["dry_run"].get<bool>(),
                           r.opts["force"].get<bool>(), r.opts["output_format"].get<std::string>());
    }
    // Any other subcommand word is reported as an invalid choice, naming the accepted ones.
    group.error("argument agents_command: invalid choice: '" + sub + "' (choose from 'list', 'ls', 'reset')");
}

}  // namespace vxdiag::agent
