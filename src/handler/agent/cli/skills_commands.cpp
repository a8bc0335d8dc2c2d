/*
 * Implements the `skills` subcommands: name, agent and path checks, the SKILL.md template, and the
 * create, list, info and delete actions with their dispatcher. run_skills_command parses the words
 * in two stages (the group, then the chosen subcommand), fills a SkillsCommandOptions and calls
 * exactly one action. Each action loads fresh Settings from the environment and narrows the skill
 * directories with scope_dirs before calling list_skills. create and delete both pass their target
 * directory through validate_skill_path before touching the disk. Results go to the console or,
 * with JSON output, to a write_json envelope named after the command; failures print to standard
 * error and return 1.
 */
#include "handler/agent/cli/skills_commands.hpp"

#include <utf8proc.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/command/allow_undefined_option_parser.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "handler/agent/cli/cli_errors.hpp"
#include "handler/agent/cli/cli_output.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "common/signals.hpp"
#include "handler/agent/session/settings.hpp"
#include "handler/agent/skills/skill_loader.hpp"
#include "handler/agent/display/theme.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

// Returned for several different failures (invalid UTF-8, a leading, trailing or doubled hyphen, a
// character that is not a lowercase letter or digit), so callers cannot tell these cases apart.
constexpr const char* kNameRule = "must be lowercase alphanumeric with single hyphens only";

// Code points of a UTF-8 text; nullopt when it is not valid UTF-8.
std::optional<std::vector<utf8proc_int32_t>> code_points(const std::string& text) {
    // An empty text yields an empty vector, not nullopt; only a broken byte sequence yields
    // nullopt.
    std::vector<utf8proc_int32_t> out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        // utf8proc_iterate returns the number of bytes it consumed, or a negative error code; for
        // example "é" consumes 2 bytes and gives one code point.
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // A result of zero or less means an invalid or truncated sequence, so the whole text is
        // refused rather than partly decoded.
        if (n <= 0) return std::nullopt;
        out.push_back(cp);
        p += n;
        left -= n;
    }
    return out;
}

// Also true for the empty string; each byte is cast to unsigned char because std::isspace on a
// negative char is undefined.
bool is_blank(const std::string& s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

// Each word of a hyphenated name capitalised: "web-research" -> "Web Research".
std::string title_from_name(const std::string& name) {
    // Works byte by byte rather than by code point; `start` marks the first byte after the
    // beginning or after a hyphen. Example: "web-research" gives W, e, b, then a space for '-',
    // then R, e, s, and so on, producing "Web Research".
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

// A new Settings is read from the environment on every command, so each one sees the current
// directory and variables rather than a cached copy.
Settings fresh_settings() { return Settings::from_environment(); }

// Prints the reason and a hint to standard error; the caller treats any returned value as a
// failure.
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

// The checks run in a fixed order, and the first failure decides the message. The length limit
// counts code points, not bytes, so 64 two-byte lowercase letters (128 bytes) still pass. Path
// pieces are checked before the hyphen rules, so "a..b" reports path components. The final loop
// admits only Unicode lowercase letters (Ll) and decimal digits (Nd): "sql-tuning2" passes, while
// "Web" fails at 'W' (Lu) and "a_b" fails at '_'.
std::optional<std::string> validate_skill_name(const std::string& name) {
    if (name.empty() || is_blank(name)) return "cannot be empty";
    auto cps = code_points(name);
    if (!cps) return kNameRule;
    if (cps->size() > MAX_SKILL_NAME_LENGTH) return "cannot exceed 64 characters";
    if (name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
        return "cannot contain path components";
    // front() and back() are safe here because the empty name was already refused above.
    if (name.front() == '-' || name.back() == '-' || name.find("--") != std::string::npos) return kNameRule;
    for (utf8proc_int32_t cp : *cps) {
        if (cp == '-') continue;
        utf8proc_category_t cat = utf8proc_category(cp);
        if (cat != UTF8PROC_CATEGORY_LL && cat != UTF8PROC_CATEGORY_ND) return kNameRule;
    }
    return std::nullopt;
}

// Unlike skill names, the length here is counted in bytes. The explicit `c >= 0x80` test refuses
// every non-ASCII byte even if std::isalnum would accept it in the current locale.
std::optional<std::string> validate_agent_option(const std::string& name) {
    if (name.empty() || is_blank(name)) return "cannot be empty";
    if (name.size() > MAX_SKILL_NAME_LENGTH) return "cannot exceed 64 characters";
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '_') || c >= 0x80)
            return "must contain only letters, numbers, hyphens, and underscores";
    return std::nullopt;
}

// weakly_canonical resolves symlinks and ".." for the part of each path that exists, so a link
// inside the base that points elsewhere is judged by its real target. Example: base /h/skills and
// dir /h/skills/web give the relative path "web" and pass; dir /h/other gives "../other" and is
// refused. An empty result means no relative path could be formed between the two.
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

// The name is inserted verbatim into the front matter, and title_from_name turns it into the top
// heading; callers pass a name that has already passed validate_skill_name.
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

// The name is validated before any directory is resolved or created, so an invalid name never
// causes a directory to be made.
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
    try {
        if (o.project) {
            // --project requires a detected project root; without one, nothing is created.
            if (!s.project_root) {
                print_cli_error("Not in a project directory.");
                return 1;
            }
            // The inner catch replaces any error from creating the project directory with a fixed
            // message; errors from ensure_user_skills_dir reach the outer catch and print their
            // own text.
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
    // The name cannot contain separators, but the base itself may resolve through symlinks, so the
    // joined path is still checked against the resolved base.
    if (auto why = validate_skill_path(dir, base)) {
        print_cli_error(*why);
        return 1;
    }
    std::error_code ec;
    Console console(stdout);
    // symlink_status does not follow links, so a symlink, even a dangling one, counts as an
    // existing skill and is left alone. An existing skill ends with status 0, and the JSON
    // envelope flags it with already_existed.
    if (fs::exists(fs::symlink_status(dir, ec))) {
        if (json) {
            write_json("skills create",
                       Value{{"name", name}, {"path", dir}, {"project", o.project}, {"already_existed", true}});
        } else {
            console.print("Skill '" + name + "' already exists at " + dir, theme::WARNING);
        }
        return 0;
    }
    try {
        // An exception from either step is reported with status 1; if only the file write fails,
        // the newly created directory is left behind.
        fs::create_directories(dir);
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

// Where skills are looked up: all (built-in, user, user alias, project,
// project alias), the project ones only, or every one that may be deleted
// (all but built-in).
enum class Scope { All, Project, Deletable };

// The Claude-named directories are always cleared, whatever the scope. Project keeps only the
// project and project-alias directories, and Deletable drops the built-in one.
SkillDirectories scope_dirs(const Settings& s, const std::string& agent, Scope scope) {
    SkillDirectories d = SkillDirectories::from_settings(s, agent);
    d.user_claude_skills_dir.reset();
    d.project_claude_skills_dir.reset();
    if (scope == Scope::Project) {
        d.built_in_skills_dir.reset();
        d.user_skills_dir.reset();
        d.user_agent_skills_dir.reset();
    } else if (scope == Scope::Deletable) {
        d.built_in_skills_dir.reset();
    }
    return d;
}

// skill.path names the SKILL.md file, so its parent is the skill's directory.
std::string skill_dir_of(const ExtendedSkillMetadata& skill) { return fs::path(skill.path).parent_path().string(); }

// Returns the first match in list order, which decides which of two same-named skills is shown or
// deleted. The pointer refers into `skills` and stays valid only while that vector is alive and
// unchanged.
const ExtendedSkillMetadata* find_skill(const std::vector<ExtendedSkillMetadata>& skills, const std::string& name) {
    for (const auto& sk : skills)
        if (sk.name == name) return &sk;
    return nullptr;
}

// Any source other than the three known ones gets the generic label.
std::pair<std::string, std::string> source_label(const std::string& source) {
    if (source == "project") return {"Project Skill", "green"};
    if (source == "user") return {"User Skill", "cyan"};
    if (source == "built-in") return {"Built-in Skill", "magenta"};
    return {"Skill", "dim"};
}

// "Skill 'x' not found." and the skills there are, on standard error.
void print_not_found(const std::string& name, const std::vector<ExtendedSkillMetadata>& skills, bool with_source) {
    // The error is always printed; the list of available skills is only added when there is at
    // least one.
    print_cli_error("Skill '" + name + "' not found.");
    Console err(stderr);
    if (skills.empty()) return;
    err.print("Available skills:");
    for (const auto& sk : skills)
        err.print("  - " + sk.name + (with_source ? (sk.source == "project" ? " [project]" : " [user]") : ""));
}

// Returns true when the caller should stop. In JSON mode it still writes an empty-array envelope
// so consumers always receive one; the caller then exits with status 0.
bool not_in_project(const Settings& s, bool json, const std::string& command) {
    if (s.project_root) return false;
    if (json) {
        write_json(command, Value::array());
    } else {
        Console out(stdout);
        out.print("Not in a project directory.", theme::WARNING);
        out.print("Project skills require a .git directory in the project root.", theme::MUTED);
    }
    return true;
}

}  // namespace

int skills_list(const SkillsCommandOptions& o) {
    bool json = o.output_format == "json";
    Settings s = fresh_settings();
    Console out(stdout);
    std::vector<ExtendedSkillMetadata> skills;
    try {
        // not_in_project is consulted only for --project; the default scope works outside a
        // project.
        if (o.project && not_in_project(s, json, "skills list")) return 0;
        skills = list_skills(scope_dirs(s, o.agent, o.project ? Scope::Project : Scope::All));
    } catch (const std::exception& e) {
        print_cli_error(e.what());
        return 1;
    }
    if (json) {
        Value data = Value::array();
        for (const auto& sk : skills) data.push_back(sk.to_json());
        write_json("skills list", data);
        return 0;
    }
    // Empty results print guidance instead of a list. The project case names where skills would
    // go, and value_or("") prints a bare "/" when no project skills directory is known.
    if (skills.empty()) {
        if (o.project) {
            out.print("No project skills found.", theme::WARNING);
            out.print("Project skills will be created in " + s.get_project_skills_dir().value_or("") + "/", theme::MUTED);
            out.print("Create one with: zorvane skills create <name> --project", "dim");
            return 0;
        }
        out.print("No skills found.", theme::WARNING);
        // The directories are listed in the same precedence order as the heading; the project
        // entries appear only when Settings can name them.
        std::vector<std::string> where;
        if (auto d = s.get_project_agent_skills_dir()) where.push_back(*d);
        if (auto d = s.get_project_skills_dir()) where.push_back(*d);
        where.push_back(s.get_user_agent_skills_dir());
        where.push_back(s.get_user_skills_dir(o.agent));
        where.push_back(s.get_built_in_skills_dir());
        out.print("Skills are read from (highest precedence first):", "dim");
        for (const auto& w : where) out.print("  " + w + "/", "dim");
        out.print("Create your first skill with: zorvane skills create <name>", "dim");
        return 0;
    }
    out.print();
    out.print(o.project ? "Project Skills:" : "Available Skills:", std::string("bold ") + theme::PRIMARY);
    struct Group {
        const char* source;
        const char* title;
        const char* style;
    };
    bool first = true;
    // Groups are printed in this fixed order whatever order list_skills returned; a skill whose
    // source matches none of the three is not printed.
    for (const Group& g : {Group{"user", "User Skills:", "bold cyan"}, Group{"project", "Project Skills:", "bold green"},
                           Group{"built-in", "Built-in Skills:", "bold magenta"}}) {
        std::vector<const ExtendedSkillMetadata*> members;
        for (const auto& sk : skills)
            if (sk.source == g.source) members.push_back(&sk);
        if (members.empty()) continue;
        // In project mode there is no group title and no blank line before the first group; in the
        // full listing each group is preceded by a blank line and its title.
        if (!first || !o.project) out.print();
        first = false;
        if (!o.project) out.print(g.title, g.style);
        for (const auto* sk : members) {
            out.print(Line{{"  " + get_glyphs().bullet + " ", ""}, {sk->name, "bold"}});
            // Built-in skills show no directory, only their name and description.
            if (sk->source != "built-in") out.print("    " + skill_dir_of(*sk) + "/", theme::MUTED);
            out.print();
            out.print("    " + sk->description);
            out.print();
        }
    }
    return 0;
}

int skills_info(const std::string& name, const SkillsCommandOptions& o) {
    bool json = o.output_format == "json";
    Settings s = fresh_settings();
    std::vector<ExtendedSkillMetadata> skills;
    std::vector<ExtendedSkillMetadata> user_skills;
    try {
        if (o.project && !s.project_root) {
            print_cli_error("Not in a project directory.");
            return 1;
        }
        // The second, user-only listing exists only to detect when a project skill hides a user
        // skill of the same name.
        skills = list_skills(scope_dirs(s, o.agent, o.project ? Scope::Project : Scope::All));
        if (!o.project) {
            SkillDirectories user_only;
            user_only.user_skills_dir = s.get_user_skills_dir(o.agent);
            user_only.user_agent_skills_dir = s.get_user_agent_skills_dir();
            user_skills = list_skills(user_only);
        }
    } catch (const std::exception& e) {
        print_cli_error(e.what());
        return 1;
    }
    const ExtendedSkillMetadata* skill = find_skill(skills, name);
    if (!skill) {
        print_not_found(name, skills, false);
        return 1;
    }
    if (json) {
        write_json("skills info", skill->to_json());
        return 0;
    }
    Console out(stdout);
    auto [label, style] = source_label(skill->source);
    out.print(Line{{"Skill: ", "bold"}, {skill->name, "bold"}, {"  ", ""}, {label, style}});
    // The override note is shown only when the project skill was found in the full scope, not with
    // --project.
    if (skill->source == "project" && !o.project && find_skill(user_skills, name))
        out.print("Note: Overrides user skill '" + name + "' of the same name", theme::WARNING);
    out.print();
    const std::string dir = skill_dir_of(*skill);
    out.print(Line{{"Location:", "bold"}, {" " + dir + "/", ""}});
    out.print(Line{{"Description:", "bold"}, {" " + skill->description, ""}});
    if (skill->license) out.print(Line{{"License:", "bold"}, {" " + *skill->license, ""}});
    if (skill->compatibility) out.print(Line{{"Compatibility:", "bold"}, {" " + *skill->compatibility, ""}});
    if (!skill->allowed_tools.empty()) {
        std::string tools;
        for (const auto& t : skill->allowed_tools) tools += (tools.empty() ? "" : ", ") + t;
        out.print(Line{{"Allowed Tools:", "bold"}, {" " + tools, ""}});
    }
    if (skill->metadata.is_object() && !skill->metadata.empty()) {
        std::string meta;
        for (const auto& [k, v] : skill->metadata.items()) meta += (meta.empty() ? "" : ", ") + k + "=" + value_text(v);
        out.print(Line{{"Metadata:", "bold"}, {" " + meta, ""}});
    }
    std::vector<std::string> others;
    std::error_code ec;
    // The error_code overload means an unreadable directory leaves the iterator at end, so the
    // supporting-file list is simply empty.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::string fname = entry.path().filename().string();
        if (fname != "SKILL.md") others.push_back(fname);
    }
    // The listing is sorted alphabetically because directory iteration order is unspecified.
    std::sort(others.begin(), others.end());
    if (!others.empty()) {
        out.print();
        out.print("Supporting Files:", "bold");
        for (const auto& f : others) out.print("  " + f);
    }
    out.print();
    out.print("Full SKILL.md Content:", "bold");
    out.print();
    std::string content;
    try {
        // The read is capped at MAX_SKILL_FILE_SIZE; a read failure is shown in place of the
        // content rather than failing the command.
        content = FileUtil::read_file(skill->path, MAX_SKILL_FILE_SIZE);
    } catch (const std::exception& e) {
        content = std::string("(could not read SKILL.md: ") + e.what() + ")";
    }
    out.write(content);
    // Adds a final newline so the prompt does not follow unterminated content.
    if (!content.empty() && content.back() != '\n') out.write("\n");
    return 0;
}

int skills_delete(const std::string& name, const SkillsCommandOptions& o) {
    bool json = o.output_format == "json";
    // The name is validated first, so it cannot name a path outside the skill directories.
    if (auto why = validate_skill_name(name)) {
        print_cli_error("Invalid skill name: " + *why);
        return 1;
    }
    Settings s = fresh_settings();
    std::vector<ExtendedSkillMetadata> skills;
    try {
        if (o.project && !s.project_root) {
            print_cli_error("Not in a project directory.");
            return 1;
        }
        // The Deletable scope leaves out built-in skills, so a built-in name is reported as not
        // found.
        skills = list_skills(scope_dirs(s, o.agent, o.project ? Scope::Project : Scope::Deletable));
    } catch (const std::exception& e) {
        print_cli_error(e.what());
        return 1;
    }
    const ExtendedSkillMetadata* skill = find_skill(skills, name);
    if (!skill) {
        print_not_found(name, skills, true);
        return 1;
    }
    std::optional<std::string> base;
    try {
        // A project skill is checked against the project skills directory, and every other source
        // against the agent's user skills directory; a skill found elsewhere then fails the path
        // check below. Exceptions are swallowed here and leave `base` empty, which leads to a
        // refusal.
        base = skill->source == "project" ? s.get_project_skills_dir() : std::optional(s.get_user_skills_dir(o.agent));
    } catch (const std::exception&) {
    }
    if (!base) {
        print_cli_error("Cannot determine base skills directory. Refusing to delete.");
        return 1;
    }
    const std::string dir = skill_dir_of(*skill);
    if (auto why = validate_skill_path(dir, *base)) {
        print_cli_error(*why);
        return 1;
    }
    Console out(stdout);
    // A dry run reports the target and returns before counting, prompting or deleting.
    if (o.dry_run) {
        if (json) {
            write_json("skills delete", Value{{"name", name}, {"path", dir}, {"dry_run", true}});
        } else {
            out.print("Would delete skill '" + name + "' at " + dir);
            out.print("No changes made.", "dim");
        }
        return 0;
    }
    // With JSON output there is no summary and no prompt, so the deletion proceeds directly.
    if (!json) {
        auto [label, style] = source_label(skill->source);
        out.print(Line{{"Skill:", "bold"}, {" " + name + "  ", ""}, {label, style}});
        out.print(Line{{"Location:", "bold"}, {" " + dir + "/", ""}});
        std::error_code ec;
        size_t files = 0;
        bool counted = true;
        // The count covers regular files in all subdirectories; any iteration error stops the loop
        // and shows "unable to count" instead of a partial number.
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) ++files;
        if (ec) counted = false;
        out.print(counted ? "Files: " + std::to_string(files) + " file(s) will be deleted"
                          : std::string("Files: (unable to count files)"));
        if (!o.force) {
            out.print();
            if (!confirm(out, "Are you sure you want to delete this skill? (y/N)")) {
                out.print();
                out.print("Cancelled.");
                return 0;
            }
        }
    }
    std::error_code ec;
    // These checks run again after the prompt, just before removal, because the directory may have
    // changed while the user was answering.
    if (fs::is_symlink(dir, ec)) {
        print_cli_error("Skill directory is a symlink. Refusing to delete for safety.");
        return 1;
    }
    if (auto why = validate_skill_path(dir, *base)) {
        print_cli_error(*why);
        return 1;
    }
    // remove_all stops at the first error, so some files may already be gone; the messages point
    // the user at the directory.
    fs::remove_all(dir, ec);
    if (ec) {
        print_cli_error("Failed to fully delete skill: " + ec.message());
        print_cli_warning("Some files may have been partially removed.");
        Console(stderr).print("Please inspect: " + dir + "/");
        return 1;
    }
    if (json) {
        write_json("skills delete", Value{{"name", name}, {"path", dir}, {"deleted", true}});
        return 0;
    }
    out.print(Line{{get_glyphs().checkmark + " ", "green"}, {"Skill '" + name + "' deleted successfully!", "bold"}});
    return 0;
}

namespace {

void add_agent_project(AllowUndefinedOptionParser& p) {
    // The default "agent" matches the default in SkillsCommandOptions.
    p.add_option(OptionSpec{.strings = {"--agent"}, .dest = "agent", .default_value = "agent", .metavar = "NAME"});
    p.add_option(OptionSpec{.strings = {"--project"}, .dest = "project", .action = OptionSpec::Action::StoreTrue,
                            .default_value = false});
}

}  // namespace

// Stage one parses only up to the first positional word (the subcommand); everything after it goes
// to a second parser built for that subcommand, so options such as --project are accepted only
// after the subcommand.
int run_skills_command(const std::vector<std::string>& words, const std::string& output_format) {
    AllowUndefinedOptionParser group;
    group.set_prog("zorvane skills");
    group.set_usage("zorvane skills {list,ls,create,info,delete} ...");
    group.set_strict(true);
    group.set_stop_at_positional(true);
    add_help_option(group, HelpScreen::Skills);
    add_json_output_arg(group, output_format);
    auto top = group.parse_args(words);
    // The output format from the group stage is passed to the second parser, which then supplies
    // the final value.
    std::string format = top.opts["output_format"].get<std::string>();
    // With no subcommand, help is shown and the status is 0.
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
        // --force and --dry-run are registered only for delete, which is why the options are read
        // with contains() further down.
        p.add_option(OptionSpec{.strings = {"-f", "--force"}, .dest = "force", .action = OptionSpec::Action::StoreTrue,
                                .default_value = false});
        p.add_option(OptionSpec{.strings = {"--dry-run"}, .dest = "dry_run", .action = OptionSpec::Action::StoreTrue,
                                .default_value = false});
    } else {
        group.error("argument skills_command: invalid choice: '" + sub +
                    "' (choose from 'list', 'ls', 'create', 'info', 'delete')");
    }
    // "ls" is an alias and is displayed as "list" in the program name and usage.
    std::string prog = "zorvane skills " + (sub == "ls" ? std::string("list") : sub);
    p.set_prog(prog);
    p.set_usage(prog + (needs_name ? " NAME" : "") + " [OPTIONS]");
    add_help_option(p, screen);
    auto r = p.parse_args(rest);
    // list takes no name and the others take exactly one; when there are extra words, the first
    // one is reported as unrecognized.
    size_t want = needs_name ? 1 : 0;
    if (r.positionals.size() < want) p.error("the following arguments are required: name");
    if (r.positionals.size() > want) p.error("unrecognized arguments: " + r.positionals[want]);

    SkillsCommandOptions o;
    o.agent = r.opts["agent"].get<std::string>();
    o.project = r.opts["project"].get<bool>();
    o.output_format = r.opts["output_format"].get<std::string>();
    if (r.opts.contains("force")) o.force = r.opts["force"].get<bool>();
    if (r.opts.contains("dry_run")) o.dry_run = r.opts["dry_run"].get<bool>();
    // An invalid --agent value stops every subcommand, including list, before any settings are
    // loaded.
    if (check_agent(o.agent)) return 1;

    if (sub == "create") return skills_create(r.positionals.front(), o);
    if (sub == "info") return skills_info(r.positionals.front(), o);
    if (sub == "delete") return skills_delete(r.positionals.front(), o);
    // Only list and ls reach this line, because any other unknown subcommand was handed to
    // group.error above.
    return skills_list(o);
}

}  // namespace vxdiag::agent
