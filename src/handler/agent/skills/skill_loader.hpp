#pragma once
// Skills: directories holding a "SKILL.md" (YAML front matter with `name` and
// `description`, then Markdown instructions) found in seven skill
// directories; reading one skill under a containment check, with its body
// decrypted; and the prompt sent when the user invokes a skill by name.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "handler/agent/backends/backends.hpp"

namespace vxdiag::agent {

struct Settings;

// A "SKILL.md" above this size is skipped when skills are listed.
inline constexpr int64_t MAX_SKILL_FILE_SIZE = 10 * 1024 * 1024;

struct SkillMetadata {
    std::string name;
    std::string description;
    std::string path;  // the SKILL.md file
    Value metadata = Value::object();  // text values
    std::optional<std::string> license;
    std::optional<std::string> compatibility;
    std::vector<std::string> allowed_tools;

    Value to_json() const;
};

struct ExtendedSkillMetadata : SkillMetadata {
    std::string source;  // "built-in", "user", "project" or "claude (experimental)"

    Value to_json() const;
};

// The skill record of a SKILL.md text, or nullopt when it has no front
// matter, its YAML is broken or not a map, or `name` or `description` is
// missing or empty: the reason goes to `why` when given (the caller tells the
// user; the log gets an info line), else to the log as a warning.
std::optional<SkillMetadata> parse_skill_metadata(const std::string& content, const std::string& path,
                                                  std::string* why = nullptr);

// A SKILL.md that a listing left out, and why: not a regular file (a FIFO, a
// device, a directory), larger than MAX_SKILL_FILE_SIZE, unreadable, or a
// front matter that names no skill. The listing goes on without it; the
// callers that face the user show warning() (standard error, a notification).
struct SkippedSkill {
    std::string path;
    std::string reason;
    std::string warning() const { return "Skill skipped: " + path + " (" + reason + ")"; }
};
// The warnings of `skipped` as the user reads them: at most `limit` lines,
// then one saying how many more were skipped.
std::vector<std::string> skipped_skill_warnings(const std::vector<SkippedSkill>& skipped, size_t limit = 5);

// The skills of one skills directory as `backend` addresses it: every
// sub-directory holding a SKILL.md of at most MAX_SKILL_FILE_SIZE bytes with
// a valid front matter, by directory name. A directory that cannot be listed
// gives none. Each SKILL.md left out is added to `skipped` when given (the
// caller tells the user), else logged as a warning. A FIFO is never waited
// on and a file over the limit never read.
std::vector<SkillMetadata> list_skills_from_backend(Backend& backend, const std::string& source_path,
                                                    std::vector<SkippedSkill>* skipped = nullptr);

// The skills of the seven directories, lowest precedence first; a later
// directory's skill replaces an earlier one of the same name but keeps its
// position. Absent or missing directories are skipped.
struct SkillDirectories {
    std::optional<std::string> built_in_skills_dir;
    std::optional<std::string> user_skills_dir;
    std::optional<std::string> user_agent_skills_dir;
    std::optional<std::string> project_skills_dir;
    std::optional<std::string> project_agent_skills_dir;
    std::optional<std::string> user_claude_skills_dir;
    std::optional<std::string> project_claude_skills_dir;

    // The seven directories of the settings for an agent name (the project
    // ones only inside a project). Throws AgentNameError.
    static SkillDirectories from_settings(const Settings& settings, const std::string& assistant_id);
};
std::vector<ExtendedSkillMetadata> list_skills(const SkillDirectories& dirs,
                                               std::vector<SkippedSkill>* skipped = nullptr);

struct SkillDiscovery {
    std::vector<ExtendedSkillMetadata> skills;
    std::vector<std::string> roots;  // resolved containment roots
    std::vector<SkippedSkill> skipped;  // SKILL.md files left out, for a warning
};
// The skills of the seven directories for the agent name and the roots that
// skill files may resolve into: the present directories and the extra
// allowed ones, each absolute with links resolved. The one-argument form
// uses the process-wide settings.
SkillDiscovery discover_skills_and_roots(const std::string& assistant_id);
SkillDiscovery discover_skills_and_roots(const std::string& assistant_id, const Settings& settings);

// A skill file that resolves outside every allowed root.
class SkillPermissionError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "PermissionError"; }
};

// The whole SKILL.md text with the body decrypted, or nullopt when it cannot
// be read as UTF-8. With roots given, throws SkillPermissionError when the
// path (links followed) lies outside all of them.
std::optional<std::string> load_skill_content(const std::string& skill_path,
                                              const std::vector<std::string>& allowed_roots = {});

struct SkillInvocationEnvelope {
    std::string prompt;
    Value message_kwargs;  // merged into the user message record
};
SkillInvocationEnvelope build_skill_invocation_envelope(const SkillMetadata& skill, const std::string& content,
                                                        const std::string& args = "",
                                                        const std::string& source = "");
SkillInvocationEnvelope build_skill_invocation_envelope(const ExtendedSkillMetadata& skill,
                                                        const std::string& content, const std::string& args = "");

// One invocation of a skill by name, as "/skill:<name>" and the standalone
// entry's --skill perform it. `name` is trimmed and lower-cased, then looked
// up exactly in `cached` (when given) and, failing that, in a fresh
// discovery. On success `envelope` is set; otherwise `error` holds the text
// to show (`empty_name` when no name was given: the caller shows its usage).
struct SkillInvocation {
    std::optional<SkillInvocationEnvelope> envelope;
    std::string error;
    bool empty_name = false;
    std::string name;  // the name looked up
    // The discovery that was used: the cached one, or the fresh one.
    std::optional<SkillDiscovery> discovery;
    // On success: the skill's record and its SKILL.md text.
    std::optional<ExtendedSkillMetadata> skill;
    std::string content;
};
SkillInvocation prepare_skill_invocation(const std::string& name, const std::string& args,
                                         const std::string& assistant_id,
                                         const std::optional<SkillDiscovery>& cached = std::nullopt);
// The same with an explicit discovery function (tests, the application).
SkillInvocation prepare_skill_invocation(const std::string& name, const std::string& args,
                                         const std::function<SkillDiscovery()>& discover,
                                         const std::optional<SkillDiscovery>& cached = std::nullopt);

}  // namespace vxdiag::agent
