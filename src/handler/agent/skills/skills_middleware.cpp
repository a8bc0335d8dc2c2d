/*
 * Shows the model which skills are installed. before_agent lists every source through the backend
 * on each run and merges the results, so a later source overrides an earlier skill of the same
 * name in place. It stores their JSON records in the skills_metadata channel and returns no update
 * when the list is unchanged. wrap_model_call turns whatever that channel holds into a prompt
 * section listing the source directories, then each skill with its description and SKILL.md path.
 */
#include "handler/agent/skills/skills_middleware.hpp"

#include <map>

#include "handler/agent/runtime/prompt_sections.hpp"

namespace vxdiag::agent {
namespace {

constexpr const char* kChannel = "skills_metadata";

// Gives an empty string for a missing or non-string field, so a malformed record still renders.
std::string text_of(const Value& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

SkillsMiddleware::SkillsMiddleware(BackendPtr backend, std::vector<std::string> sources)
    : backend_(std::move(backend)), sources_(std::move(sources)) {}

std::vector<ChannelSpec> SkillsMiddleware::channels() const { return {ChannelSpec{kChannel, true}}; }

std::vector<SkillMetadata> SkillsMiddleware::load() const {
    std::vector<SkillMetadata> out;
    std::map<std::string, size_t> index;
    for (const auto& source : sources_) {
        // No skipped list is passed, so SKILL.md files that are left out are only logged as
        // warnings.
        for (auto& s : list_skills_from_backend(*backend_, source)) {
            auto it = index.find(s.name);
            if (it == index.end()) {
                index.emplace(s.name, out.size());
                out.push_back(std::move(s));
            } else {
                out[it->second] = std::move(s);
            }
        }
    }
    return out;
}

std::optional<StateUpdate> SkillsMiddleware::before_agent(const AgentState& state, const Runtime&) {
    Value skills = Value::array();
    for (const auto& s : load()) skills.push_back(s.to_json());
    const Value* old = state.get(kChannel);
    // An equal list produces no update, so the state is not rewritten when the skills have not
    // changed.
    if (old && *old == skills) return std::nullopt;
    StateUpdate u;
    u.channels[kChannel] = std::move(skills);
    return u;
}

std::string SkillsMiddleware::section(const Value& skills) const {
    std::string out =
        "## Skills\n\n"
        "Skills are folders of instructions, and sometimes scripts or reference files, for particular kinds of "
        "work. Each skill below is listed with its name, what it is for and the path of its SKILL.md file.\n\n"
        "When a task matches a skill, read the skill's SKILL.md file in full with `read_file` before you follow "
        "it; never act on a skill from its description alone. Its instructions may point to other files in the "
        "skill's folder (paths relative to that folder): read those only when the task needs them.\n\n"
        "Skill directories, where a later one overrides a skill of the same name in an earlier one:";
    for (const auto& s : sources_) out += "\n- `" + s + "`";
    // The source directories are listed even when no skills are found.
    if (!skills.is_array() || skills.empty()) return out + "\n\nNo skills are installed.";
    out += "\n\nAvailable skills:";
    for (const auto& s : skills)
        out += "\n- **" + text_of(s, "name") + "**: " + text_of(s, "description") + "\n  Read `" +
               text_of(s, "path") + "` before using it.";
    return out;
}

ModelResponse SkillsMiddleware::wrap_model_call(const ModelRequest& request, const ModelHandler& next) {
    auto it = request.state.find(kChannel);
    // Without the channel, the request passes through unchanged, with no skills section.
    if (it == request.state.end()) return next(request);
    return next(with_prompt_section(request, section(*it)));
}

}  // namespace vxdiag::agent
