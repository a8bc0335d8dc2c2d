/*
 * Runs the `threads` sub-commands. run_threads_command parses in two stages: a group parser stops
 * at the first positional, then a parser specific to the sub-command reads the remaining words.
 * From these it builds ThreadListOptions or the arguments for a delete. list_threads_command fills
 * unset options from the thread config and agent.yml, queries the ThreadStore, and prints either a
 * JSON envelope or a ConsoleTable. delete_thread_command either checks whether the thread exists
 * (dry run) or deletes it. Both return 0 whether or not a thread was found; the outcome appears
 * only in the printed text or the JSON fields.
 */
#include "handler/agent/cli/thread_commands.hpp"

#include <algorithm>

#include "common/command/allow_undefined_option_parser.hpp"
#include "common/errors.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/cli/cli_output.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/session/sessions.hpp"
#include "handler/agent/display/theme.hpp"

namespace vxdiag::agent {

namespace {

// White space collapsed to single blanks, cut to 40 columns.
std::string prompt_cell(const std::optional<std::optional<std::string>>& prompt) {
    // An empty optional at either level gives an empty cell.
    if (!prompt || !*prompt) return "";
    std::string out;
    bool blank = false;
    for (char c : **prompt) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // blank is set only once some text is kept, so leading whitespace is dropped, runs
            // collapse to one space and trailing whitespace is never written: "  fix \n the bug  "
            // becomes "fix the bug".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return truncate_text(out, 40);
}

// With agent "a" and branch "main" this gives "agent 'a' and branch 'main'"; with no filters it is
// empty, and callers test that to leave out the " for ..." phrases.
std::string filters_text(const ThreadListOptions& o) {
    std::vector<std::string> parts;
    if (o.agent_name) parts.push_back("agent '" + *o.agent_name + "'");
    if (o.branch) parts.push_back("branch '" + *o.branch + "'");
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " and ") + p;
    return out;
}

}  // namespace

int list_threads_command(ThreadStore& store, const ThreadListOptions& options) {
    ThreadConfig prefs = load_thread_config();
    // Parsed limits may be 0 or -1, and this raises them to 1, so the query always asks for at
    // least one row.
    int limit = std::max(1, options.limit.value_or(get_thread_limit()));
    // The stored preference uses "created_at" while the command uses "created"; any other stored
    // value means "updated".
    std::string sort_by = options.sort_by.value_or(prefs.sort_order == "created_at" ? "created" : "updated");
    bool relative = options.relative.value_or(prefs.relative_time);

    ListThreadsOptions query;
    query.agent_name = options.agent_name;
    query.branch = options.branch;
    query.limit = limit;
    query.include_message_count = true;
    query.sort_by = sort_by;
    std::vector<ThreadInfo> rows = store.list_threads(query);
    // Checkpoint details are fetched only for verbose output and only when there are rows to fill.
    if (options.verbose && !rows.empty()) store.populate_thread_checkpoint_details(rows, false, true);

    // The JSON path returns before any console output, so standard output carries only the
    // envelope.
    if (options.output_format == "json") {
        Value data = Value::array();
        for (const auto& r : rows) data.push_back(r.to_value());
        write_json("threads list", data);
        return 0;
    }

    Console console(stdout);
    std::string filters = filters_text(options);
    console.print();
    if (rows.empty()) {
        console.print(filters.empty() ? "No threads found." : "No threads found for " + filters + ".", theme::WARNING);
        console.print("Start a conversation with: zorvane", theme::MUTED);
        console.print();
        return 0;
    }
    auto when = [&](const std::optional<std::string>& t) {
        return relative ? format_relative_timestamp(t) : format_timestamp(t);
    };
    ConsoleTable table;
    table.title = "Recent Threads" + (filters.empty() ? "" : " for " + filters) + " (last " + std::to_string(limit) +
                  ", by " + sort_by + ")";
    table.header_style = std::string("bold ") + theme::PRIMARY;
    table.columns.push_back({"Thread ID", "bold"});
    table.columns.push_back({"Agent", ""});
    // The third field right-aligns the message counts.
    table.columns.push_back({"Messages", "", true});
    if (options.verbose) table.columns.push_back({"Created", ""});
    table.columns.push_back({sort_by == "created" ? "Last Used" : "Updated", ""});
    if (options.verbose) {
        table.columns.push_back({"Branch", ""});
        table.columns.push_back({"Location", ""});
        // The Prompt column is capped at 40 columns, the same cut prompt_cell applies.
        table.columns.push_back({"Prompt", "", false, 40});
    }
    // Cells must be pushed in column order, so each verbose condition here mirrors the matching
    // column push above; changing one requires changing the other.
    for (const auto& r : rows) {
        std::vector<std::string> cells = {r.thread_id, r.agent_name.value_or("unknown"),
                                          std::to_string(r.message_count.value_or(0))};
        if (options.verbose) cells.push_back(when(r.created_at));
        cells.push_back(when(r.updated_at));
        if (options.verbose) {
            cells.push_back(r.git_branch.value_or(""));
            cells.push_back(format_path(r.cwd));
            cells.push_back(prompt_cell(r.initial_prompt));
        }
        table.rows.push_back(std::move(cells));
    }
    table.print(console);
    // A full page means more threads may exist, so the hint is shown; it also appears when exactly
    // `limit` threads exist.
    if (static_cast<int>(rows.size()) == limit) {
        console.print();
        console.print("Showing last " + std::to_string(limit) +
                          " threads. Override with -n/--limit or ZV_CLI_RECENT_THREADS.",
                      "dim");
    }
    console.print();
    return 0;
}

int delete_thread_command(ThreadStore& store, const std::string& thread_id, bool dry_run,
                          const std::string& output_format) {
    bool json = output_format == "json";
    Console console(stdout);
    if (dry_run) {
        // A dry run only reads the store and reports whether the thread exists.
        bool exists = store.thread_exists(thread_id);
        if (json) {
            write_json("threads delete", Value{{"thread_id", thread_id}, {"exists", exists}, {"dry_run", true}});
            return 0;
        }
        console.print(exists ? "Would delete thread '" + thread_id + "'."
                             : "Thread '" + thread_id + "' not found. Nothing to delete.");
        console.print("No changes made.", "dim");
        return 0;
    }
    // A missing thread makes this false; that is reported as text or as the "deleted" field, and
    // the exit status stays 0.
    bool deleted = store.delete_thread(thread_id);
    if (json) {
        write_json("threads delete", Value{{"thread_id", thread_id}, {"deleted", deleted}});
        return 0;
    }
    if (deleted) console.print("Thread '" + thread_id + "' deleted.", "green");
    else console.print("Thread '" + thread_id + "' not found or already deleted.", theme::MUTED);
    return 0;
}

int run_threads_command(const std::vector<std::string>& words, const std::string& output_format) {
    AllowUndefinedOptionParser group;
    group.set_prog("zorvane threads");
    group.set_usage("zorvane threads {list,ls,delete} ...");
    group.set_strict(true);
    // Stopping at the first positional leaves options after the sub-command word to the second
    // parser.
    group.set_stop_at_positional(true);
    add_help_option(group, HelpScreen::Threads);
    // The caller's output format is the default here, and the parsed value becomes the
    // sub-parser's default, so the format option works before or after the sub-command.
    add_json_output_arg(group, output_format);
    auto top = group.parse_args(words);
    std::string format = top.opts["output_format"].get<std::string>();
    if (top.positionals.empty()) {
        show_help(HelpScreen::Threads);
        return 0;
    }
    std::string sub = top.positionals.front();
    std::vector<std::string> rest(top.positionals.begin() + 1, top.positionals.end());

    AllowUndefinedOptionParser p;
    p.set_strict(true);
    if (sub == "list" || sub == "ls") {
        p.set_prog("zorvane threads list");
        p.set_usage("zorvane threads list [OPTIONS]");
        add_help_option(p, HelpScreen::ThreadsList);
        add_json_output_arg(p, format);
        p.add_option(OptionSpec{.strings = {"--agent"}, .dest = "agent", .metavar = "NAME"});
        p.add_option(OptionSpec{.strings = {"--branch"}, .dest = "branch", .metavar = "NAME"});
        p.add_option(OptionSpec{.strings = {"--sort"}, .dest = "sort", .metavar = "{created,updated}"});
        p.add_option(OptionSpec{.strings = {"-n", "--limit"}, .dest = "limit", .type = OptionSpec::Type::Integer,
                                .metavar = "N"});
        p.add_option(OptionSpec{.strings = {"-v", "--verbose"}, .dest = "verbose",
                                .action = OptionSpec::Action::StoreTrue, .default_value = false});
        p.add_option(OptionSpec{.strings = {"-r", "--relative"}, .dest = "relative",
                                .action = OptionSpec::Action::StoreTrue});
        // --no-relative writes false into the same "relative" slot that -r sets, so the later flag
        // wins; with neither flag the slot stays non-boolean, and the list options then fall back
        // to the config.
        OptionSpec no_relative{.strings = {"--no-relative"}, .action = OptionSpec::Action::Callback,
                               .takes_value = false};
        no_relative.callback = [](const std::string&, const std::optional<std::string>&,
                                  AllowUndefinedOptionParser& parser) { parser.values()["relative"] = false; };
        p.add_option(std::move(no_relative));
        auto r = p.parse_args(rest);
        // list accepts no positional words.
        if (!r.positionals.empty()) p.error("unrecognized arguments: " + r.positionals.front());
        ThreadListOptions o;
        const Value& v = r.opts;
        if (v["agent"].is_string()) o.agent_name = v["agent"].get<std::string>();
        if (v["branch"].is_string()) o.branch = v["branch"].get<std::string>();
        if (v["sort"].is_string()) {
            std::string s = v["sort"].get<std::string>();
            if (s != "created" && s != "updated")
                p.error("argument --sort: invalid choice: '" + s + "' (choose from 'created', 'updated')");
            o.sort_by = s;
        }
        // The limit is clamped before narrowing to int so large values cannot overflow; anything
        // below 1 is raised later by list_threads_command.
        if (v["limit"].is_number_integer()) o.limit = static_cast<int>(std::clamp<int64_t>(v["limit"].get<int64_t>(), -1, 1000000));
        o.verbose = v["verbose"].get<bool>();
        if (v["relative"].is_boolean()) o.relative = v["relative"].get<bool>();
        o.output_format = v["output_format"].get<std::string>();
        return list_threads_command(thread_store(), o);
    }
    if (sub == "delete") {
        p.set_prog("zorvane threads delete");
        p.set_usage("zorvane threads delete ID [--dry-run]");
        add_help_option(p, HelpScreen::ThreadsDelete);
        add_json_output_arg(p, format);
        p.add_option(OptionSpec{.strings = {"--dry-run"}, .dest = "dry_run", .action = OptionSpec::Action::StoreTrue,
                                .default_value = false});
        auto r = p.parse_args(rest);
        if (r.positionals.empty()) p.error("the following arguments are required: thread_id");
        if (r.positionals.size() > 1) p.error("unrecognized arguments: " + r.positionals[1]);
        return delete_thread_command(thread_store(), r.positionals.front(), r.opts["dry_run"].get<bool>(),
                                     r.opts["output_format"].get<std::string>());
    }
    // Any other sub-command word is rejected through the group parser, so the message carries the
    // threads usage.
    group.error("argument threads_command: invalid choice: '" + sub + "' (choose from 'list', 'ls', 'delete')");
}

}  // namespace vxdiag::agent
