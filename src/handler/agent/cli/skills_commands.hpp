#pragma once
// `zorvane skills list|create|info|delete`: skills from the terminal, on the
// console or as JSON envelopes ("skills list", "skills create", "skills
// info", "skills delete"). Errors print "Error:" and end with status 1.
#include <optional>
#include <string>
#include <vector>

namespace vxdiag::agent {

inline constexpr size_t MAX_SKILL_NAME_LENGTH = 64;

// The reason a skill name is refused, or nullopt for a valid one: lowercase
// letters of any script, digits and single inner hyphens, at most 64
// characters.
std::optional<std::string> validate_skill_name(const std::string& name);
// The reason an agent name given to --agent is refused: letters, digits,
// hyphens and underscores, at most 64 characters.
std::optional<std::string> validate_agent_option(const std::string& name);
// The reason `skill_dir` (resolved) lies outside `base_dir` (resolved).
std::optional<std::string> validate_skill_path(const std::string& skill_dir, const std::string& base_dir);
// The SKILL.md of a new skill.
std::string generate_skill_template(const std::string& name);

struct SkillsCommandOptions {
    std::string agent = "agent";
    bool project = false;
    bool force = false;
    bool dry_run = false;
    std::string output_format = "text";
};

int skills_list(const SkillsCommandOptions& options);
int skills_create(const std::string& name, const SkillsCommandOptions& options);
int skills_info(const std::string& name, const SkillsCommandOptions& options);
// Asks on standard input unless `force` or JSON output.
int skills_delete(const std::string& name, const SkillsCommandOptions& options);

// `skills` with its words; reads the delete confirmation from standard input.
int run_skills_command(const std::vector<std::string>& words, const std::string& output_format);

}  // namespace vxdiag::agent
