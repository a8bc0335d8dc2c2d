#pragma once
// The `llm` section of agent.yml as model access for both entries of the
// assistant: `api_key`, `base_url` and `headers` become OPENAI_API_KEY,
// OPENAI_BASE_URL and _VXDIAG_LLM_HEADERS, each only when that variable is
// unset or empty (a variable already set always wins); `llm.model` is read by
// the default-model rule of model_creation. Exported before the process
// settings are first made, so one file means the same model in `vxdiag agent`
// and in `zorvane`.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag::agent {

// The file the section is read from: `config/agent.yml` under the work
// directory (VXDIAG_HOME, else ~/.vxdiag), the file llm.model comes from too.
std::string llm_section_path();

// Exports the section of the file at `config_path`. A missing, unreadable or
// unparsable file, or an `llm` that is no map, changes nothing. `note` gets
// one line per variable set (never its value). Returns the names it set;
// the caller keeps them out of every child it starts.
std::vector<std::string> export_llm_section(const std::string& config_path,
                                            const std::function<void(std::string_view)>& note = nullptr);

// In a process started by one that exported the section (the graph server
// of `zorvane`): the names whose value is still the one the file gives, so
// that they are kept out of that process's children as well.
std::vector<std::string> llm_section_names_in_env(const std::string& config_path);

}  // namespace vxdiag::agent
