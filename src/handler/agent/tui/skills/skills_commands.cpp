/*
 * Implements the skills command group of the command line. run_skills_command parses the group's
 * own options with a strict parser that stops at the first positional word, picks the subcommand,
 * builds a second parser with that subcommand's options, and checks the number of names given.
 * Only `create` does any work; every other accepted subcommand prints an error and returns 1.
 * skills_create validates the name, resolves the base skills directory from freshly read settings
 * (the project's or the agent's user directory), confirms that the joined path stays inside that
 * base, and writes a SKILL.md template. The validators return nullopt for a valid value and a
 * reason text otherwise.
 */
#include "handler/agent/tui/skills/skills_commands.hpp"

#include <utf8proc.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/command/allow_undefined_option_parser.hpp"
#include "common/tool/file_util.hpp"
#include "handler/agent/tui/cli/cli_errors.hpp"
#include "handler/agent/tui/cli_output.hpp"
#include "handler/agent/tui/console.hpp"
#include "handler/agent/tui/glyphs.hpp"
#include "handler/agent/tui/settings.hpp"
#include "handler/agent/tui/theme.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

// The shared reason for names that break the character rules: validate_skill_name returns it for
// invalid UTF-8, for a hyphen at either end or doubled, and for any code point that is not a
// lowercase letter or a decimal digit.
constexpr const char* kNameRule = "must be lowercase alphanumeric with single hyphens only";

// Code points of a UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::vector<utf8proc_int32_t>> code_points(const std::string& text) {
    std::vector<utf8proc_int32_t> out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        // utf8proc_iterate returns the number of bytes it consumed, or a negative error code for a
        // malformed sequence, so any n <= 0 rejects the whole text instead of skipping the bad
        // bytes.
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return std::nullopt;
        out.push_back(cp);
        p += n;
        left -= n;
    }
    return out;
}

// Returns true for an empty string as well, since the loop then never runs. Each byte is cast to
// unsigned char before std::isspace, because passing a negative char to it is undefined.
bool is_blank(const std::string& s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

// Each word of a hyphenated name capitalised: "web-research" -> "Web Research".
std::string title_from_name(const std::string& name) {
    // Only the first byte after a hyphen, or at the start, goes through std::toupper; digits pass
    // unchanged, so "sql-tuning2" becomes "Sql Tuning2".
    std::string out;
    bool start = true;
    for (char c : name) {
        if (c == '-') {
            out += ' ';
            start = true;
            continue;
        }
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        start = false;
    }
    return out;
}

// Settings are read from the environment on every call, so each command sees the current values
// rather than a cached copy.
Settings fresh_settings() { return Settings::from_environment(); }

// Prints the reason and a hint to stderr and returns that reason; the caller treats any returned
// value as failure and exits with 1.
std::optional<std::string> check_agent(const std::string& agent) {
    if (auto why = validate_agent_option(agent)) {
        Console err(stderr);
        err.print(Line{{"Error:", "bold red"}, {" Invalid agent name: " + *why, ""}});
        err.print("Agent names must only contain letters, numbers, hyphens, and underscores.", "dim");
        return why;
    }
    return std::nullopt;
}

}  // namespace

// The checks run in order: empty or blank, valid UTF-8, length, path characters, hyphen placement,
// character categories. The first failure decides the message, so "a/b" reports path components
// and "web--x" reports the character rule.
std::optional<std::string> validate_skill_name(const std::string& name) {
    if (name.empty() || is_blank(name)) return "cannot be empty";
    auto cps = code_points(name);
    if (!cps) return kNameRule;
    // The length is counted in code points, not bytes, so a two-byte letter such as "é" counts as
    // one of the 64.
    if (cps->size() > MAX_SKILL_NAME_LENGTH) return "cannot exceed 64 characters";
    if (name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
        return "cannot contain path components";
    // These byte tests hold for UTF-8 text because '-' is ASCII and can never appear inside a
    // multi-byte sequence.
    if (name.front() == '-' || name.back() == '-' || name.find("--") != std::string::npos) return kNameRule;
    for (utf8proc_int32_t cp : *cps) {
        if (cp == '-') continue;
        utf8proc_category_t cat = utf8proc_category(cp);
        // Only lowercase letters (Ll) and decimal digits (Nd) pass, so "Web" fails on 'W' (Lu),
        // while non-ASCII lowercase letters are accepted.
        if (cat != UTF8PROC_CATEGORY_LL && cat != UTF8PROC_CATEGORY_ND) return kNameRule;
    }
    return std::nullopt;
}

// Unlike skill names, the length here is counted in bytes. The c >= 0x80 test rejects every
// non-ASCII byte even when std::isalnum accepts it under the current locale.
std::optional<std::string> validate_agent_option(const std::string& name) {
    if (name.empty() || is_blank(name)) return "cannot be empty";
    if (name.size() > MAX_SKILL_NAME_LENGTH) return "cannot exceed 64 characters";
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '_') || c >= 0x80)
            return "must contain only letters, numbers, hyphens, and underscores";
    return std::nullopt;
}

// weakly_canonical resolves the parts of each path that exist, including symlinks, before the
// comparison. For example, base /h/skills and skill /h/skills/../x become /h/x, whose path
// relative to base starts with "..", so it is rejected.
std::optional<std::string> validate_skill_path(const std::string& skill_dir, const std::string& base_dir) {
    std::error_code ec;
    fs::path skill = fs::weakly_canonical(skill_dir, ec);
    if (ec) return "Invalid path: " + ec.message();
    fs::path base = fs::weakly_canonical(base_dir, ec);
    if (ec) return "Invalid path: " + ec.message();
    auto rel = skill.lexically_relative(base);
    if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) return "Skill directory must be within " + base_dir;
    return std::nullopt;
}

// In this file the function is called only after validate_skill_name has passed, so `name`
// contains only lowercase letters, digits and single hyphens when it is placed unquoted into the
// YAML front matter.
std::string generate_skill_template(const std::string& name) {
    return "---\n"
           "name: " + name + "\n"
           "description: \"TODO: Explain what this skill does and when to use it. Name the situations that should "
           "trigger it, for example: 'Use when the user asks to summarise a log file or find the errors in it.'\"\n"
           "# SKILL.md files larger than 10 MB are skipped when skills are loaded.\n"
           "# Optional fields:\n"
           "# license: Apache-2.0\n"
           "# compatibility: Needs network access and the 'jq' program\n"
           "# metadata:\n"
           "#   author: your-name\n"
           "#   version: \"1.0\"\n"
           "# allowed-tools: read_file grep\n"
           "---\n"
           "\n"
           "# " + title_from_name(name) + "\n"
           "\n"
           "## Overview\n"
           "\n"
           "[Describe what this skill helps with and the result it produces.]\n"
           "\n"
           "## Instructions\n"
           "\n"
           "### Step 1: [First Action]\n"
           "[What to do first.]\n"
           "\n"
           "### Step 2: [Second Action]\n"
           "[What to do next.]\n"
           "\n"
           "### Step 3: [Final Action]\n"
           "[How to finish and what to report.]\n"
           "\n"
           "## Best Practices\n"
           "\n"
           "- [A practice to follow]\n"
           "- [A mistake to avoid]\n"
           "- [How to check the result]\n"
           "\n"
           "## Examples\n"
           "\n"
           "### Example 1\n"
           "\n"
           "**User Request:** [What the user asks]\n"
           "\n"
           "**Approach:** [How this skill handles it]\n";
}

// Returns the process exit code: 0 when the skill was created or already existed, 1 on any error,
// with the error already printed.
int skills_create(const std::string& name, const SkillsCommandOptions& o) {
    bool json = o.output_format == "json";
    if (auto why = validate_skill_name(name)) {
        print_cli_error("Invalid skill name: " + *why);
        Console(stderr).print(
            "Skill names must be lowercase alphanumeric with hyphens, e.g. web-research, code-review, sql-tuning2.",
            "dim");
        return 1;
    }
    Settings s = fresh_settings();
    std::string base;
    // The outer try turns any failure while resolving the user skills directory into a printed
    // error. The inner try gives project directory creation a fixed message of its own.
    try {
        if (o.project) {
            if (!s.project_root) {
                print_cli_error("Not in a project directory.");
                return 1;
            }
            try {
                base = *s.ensure_project_skills_dir();
            } catch (const std::exception&) {
                print_cli_error("Could not create project skills directory.");
                return 1;
            }
        } else {
            base = s.ensure_user_skills_dir(o.agent);
        }
    } catch (const std::exception& e) {
        print_cli_error(e.what());
        return 1;
    }
    std::string dir = (fs::path(base) / name).string();
    // The joined path is checked again after canonicalisation, so a symlink inside the base that
    // points elsewhere is caught as well.
    if (auto why = validate_skill_path(dir, base)) {
        print_cli_error(*why);
        return 1;
    }
    std::error_code ec;
    Console console(stdout);
    // symlink_status does not follow a link, so a dangling symlink at the target still counts as
    // existing and is left untouched. If the status cannot be read, ec is set, the status reads as
    // not found, and creation goes ahead.
    if (fs::exists(fs::symlink_status(dir, ec))) {
        if (json) {
            write_json("skills create",
                       Value{{"name", name}, {"path", dir}, {"project", o.project}, {"already_existed", true}});
        } else {
            console.print("Skill '" + name + "' already exists at " + dir, theme::WARNING);
        }
        // An existing skill is reported, with already_existed in the JSON form, and counts as
        // success; nothing in it is changed.
        return 0;
    }
    try {
        fs::create_directories(dir);
        // Any failure here, in creating the directory or in writing the template, is printed with
        // the skill's name and gives exit code 1.
        FileUtil::write_file_exclusive(dir + "/SKILL.md", generate_skill_template(name), 0644);
    } catch (const std::exception& e) {
        print_cli_error("Could not create skill '" + name + "': " + e.what());
        return 1;
    }
    if (json) {
        write_json("skills create", Value{{"name", name}, {"path", dir}, {"project", o.project}});
        return 0;
    }
    console.print(Line{{get_glyphs().checkmark + " ", "green"}, {"Skill '" + name + "' created successfully!", "bold"}});
    console.print("Location: " + dir);
    console.print();
    console.print("Next steps:", "dim");
    console.print("  1. Edit SKILL.md: replace the TODO description with what the skill does and when to use it.", "dim");
    console.print("  2. Write the instructions the agent should follow.", "dim");
    console.print("  3. Put any scripts, templates or reference files the skill needs beside SKILL.md.", "dim");
    return 0;
}

namespace {

// Every subcommand accepts --agent (default "agent") and --project, even those that ignore them.
void add_agent_project(AllowUndefinedOptionParser& p) {
    p.add_option(OptionSpec{.strings = {"--agent"}, .dest = "agent", .default_value = "agent", .metavar = "NAME"});
    p.add_option(OptionSpec{.strings = {"--project"}, .dest = "project", .action = OptionSpec::Action::StoreTrue,
                            .default_value = false});
}

}  // namespace

// Returns the exit code of the chosen subcommand, or 0 after showing the group help when no
// subcommand is given.
int run_skills_command(const std::vector<std::string>& words, const std::string& output_format) {
    AllowUndefinedOptionParser group;
    group.set_prog("zorvane skills");
    group.set_usage("zorvane skills {list,ls,create,info,delete} ...");
    group.set_strict(true);
    // Parsing stops at the first positional word, so the options that follow the subcommand are
    // left for the subcommand's own parser.
    group.set_stop_at_positional(true);
    add_help_option(group, HelpScreen::Skills);
    add_json_output_arg(group, output_format);
    auto top = group.parse_args(words);
    // The output format chosen at group level is passed to the subcommand's parser through
    // add_json_output_arg.
    std::string format = top.opts["output_format"].get<std::string>();
    if (top.positionals.empty()) {
        show_help(HelpScreen::Skills);
        return 0;
    }
    std::string sub = top.positionals.front();
    std::vector<std::string> rest(top.positionals.begin() + 1, top.positionals.end());
    AllowUndefinedOptionParser p;
    p.set_strict(true);
    add_json_output_arg(p, format);
    add_agent_project(p);
    HelpScreen screen;
    bool needs_name = true;
    if (sub == "list" || sub == "ls") {
        screen = HelpScreen::SkillsList;
        needs_name = false;
    } else if (sub == "create") {
        screen = HelpScreen::SkillsCreate;
    } else if (sub == "info") {
        screen = HelpScreen::SkillsInfo;
    } else if (sub == "delete") {
        screen = HelpScreen::SkillsDelete;
        p.add_option(OptionSpec{.strings = {"-f", "--force"}, .dest = "force", .action = OptionSpec::Action::StoreTrue,
                                .default_value = false});
        p.add_option(OptionSpec{.strings = {"--dry-run"}, .dest = "dry_run", .action = OptionSpec::Action::StoreTrue,
                                .default_value = false});
    } else {
        // An unknown subcommand is reported through the group parser's error, which lists the
        // accepted choices.
        group.error("argument skills_command: invalid choice: '" + sub +
                    "' (choose from 'list', 'ls', 'create', 'info', 'delete')");
    }
    // The alias "ls" is shown as "list" in usage and error text, e.g. "zorvane skills list".
    std::string prog = "zorvane skills " + (sub == "ls" ? std::string("list") : sub);
    p.set_prog(prog);
    p.set_usage(prog + (needs_name ? " NAME" : "") + " [OPTIONS]");
    add_help_option(p, screen);
    auto r = p.parse_args(rest);
    // Subcommands that take a name need exactly one positional and "list" takes none; extra words
    // are reported by naming the first one beyond the limit.
    size_t want = needs_name ? 1 : 0;
    if (r.positionals.size() < want) p.error("the following arguments are required: name");
    if (r.positionals.size() > want) p.error("unrecognized arguments: " + r.positionals[want]);

    SkillsCommandOptions o;
    o.agent = r.opts["agent"].get<std::string>();
    o.project = r.opts["project"].get<bool>();
    o.output_format = r.opts["output_format"].get<std::string>();
    // The force and dry_run options exist only on the delete parser, so other subcommands keep the
    // defaults in SkillsCommandOptions.
    if (r.opts.contains("force")) o.force = r.opts["force"].get<bool>();
    if (r.opts.contains("dry_run")) o.dry_run = r.opts["dry_run"].get<bool>();
    // The agent name is validated for every subcommand, even one that does not use it.
    if (check_agent(o.agent)) return 1;

    if (sub == "create") return skills_create(r.positionals.front(), o);
    // substr(15) removes the 15-character "zorvane skills " prefix and leaves the subcommand name,
    // e.g. "info".
    print_cli_error("'zorvane skills " + prog.substr(15) +
                    "' is not available in this build: skill discovery is not built yet.");
    return 1;
}

}  // namespace vxdiag::agent
