#pragma once
// The skills middleware: the skills of its source directories (a later
// source's skill replaces an earlier one of the same name), listed at the
// start of every run through a file backend and shown in the system prompt
// of every model call with their names, descriptions and SKILL.md paths,
// with the rule to read a skill's SKILL.md before following it.
#include <string>
#include <vector>

#include "handler/agent/backends/backends.hpp"
#include "handler/agent/runtime/middleware.hpp"
#include "handler/agent/skills/skill_loader.hpp"

namespace vxdiag::agent {

class SkillsMiddleware : public AgentMiddleware {
public:
    // `backend`: normally a DecryptingFilesystemBackend over a file backend
    // with real paths; `sources`: skills directories, lowest precedence first.
    SkillsMiddleware(BackendPtr backend, std::vector<std::string> sources);

    std::string name() const override { return "SkillsMiddleware"; }
    std::vector<ChannelSpec> channels() const override;
    std::optional<StateUpdate> before_agent(const AgentState& state, const Runtime& runtime) override;
    ModelResponse wrap_model_call(const ModelRequest& request, const ModelHandler& next) override;

    // The skills of all sources, merged by name.
    std::vector<SkillMetadata> load() const;
    // The system prompt section for listed skills (records as to_json gives them).
    std::string section(const Value& skills) const;

    const std::vector<std::string>& sources() const { return sources_; }

private:
    BackendPtr backend_;
    std::vector<std::string> sources_;
};

}  // namespace vxdiag::agent
