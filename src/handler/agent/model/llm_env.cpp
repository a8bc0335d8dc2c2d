/*
 * Mirrors the `llm` map of the agent config file into environment variables. export_llm_section
 * sets OPENAI_API_KEY, OPENAI_BASE_URL and _VXDIAG_LLM_HEADERS from api_key, base_url and headers,
 * each only when the variable is unset or empty, and returns the names it set.
 * llm_section_names_in_env derives the same values through llm_text and json_dumps. It reports the
 * variables whose current value equals them, so a child process can find the names its parent
 * injected.
 */
#include "handler/agent/model/llm_env.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/config/constants.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/yaml_utils.hpp"
#include "handler/agent/session/agent_settings_file.hpp"

namespace vxdiag::agent {

namespace {

// An llm value as text: null and false count as empty.
std::string llm_text(const Value& llm, const char* key) {
    // A missing key, null or false gives "", and any other value is trimmed: "  abc  " becomes
    // "abc".
    if (!llm.contains(key)) return "";
    const Value& v = llm[key];
    if (v.is_null() || v == false) return "";
    return std::string(StringUtils::trim(value_text(v)));
}

// Unset and empty count alike, so an empty OPENAI_API_KEY is overwritten from the file.
bool env_empty(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr || *v == '\0';
}

}  // namespace

std::string llm_section_path() { return vxdiag_path({"config", "agent.yml"}); }

std::vector<std::string> export_llm_section(const std::string& config_path,
                                            const std::function<void(std::string_view)>& note) {
    std::vector<std::string> injected;
    AgentConfigRead r = read_agent_config(config_path);
    if (r.status != AgentConfigRead::Status::Ok || !r.doc.contains("llm") || !r.doc["llm"].is_object())
        return injected;
    const Value& llm = r.doc["llm"];
    auto tell = [&](const std::string& line) {
        if (note) note(line);
    };
    // Set only when the file gives non-empty text. The overwrite flag of setenv matters only for a
    // variable that exists but is empty.
    if (std::string key = llm_text(llm, "api_key"); !key.empty() && env_empty("OPENAI_API_KEY")) {
        ::setenv("OPENAI_API_KEY", key.c_str(), 1);
        injected.push_back("OPENAI_API_KEY");
        tell("[agent] injected OPENAI_API_KEY from agent.yml [llm]");
    }
    if (std::string url = llm_text(llm, "base_url"); !url.empty() && env_empty("OPENAI_BASE_URL")) {
        ::setenv("OPENAI_BASE_URL", url.c_str(), 1);
        injected.push_back("OPENAI_BASE_URL");
        tell("[agent] injected OPENAI_BASE_URL from agent.yml [llm]");
    }
    // An empty headers map is skipped. The map is stored as its json_dumps text, and the note
    // reports only how many headers there are.
    if (llm.contains("headers") && llm["headers"].is_object() && !llm["headers"].empty() &&
        env_empty("_VXDIAG_LLM_HEADERS")) {
        ::setenv("_VXDIAG_LLM_HEADERS", json_dumps(llm["headers"]).c_str(), 1);
        injected.push_back("_VXDIAG_LLM_HEADERS");
        tell(fmt::format("[agent] injected {} custom header(s) from agent.yml [llm]", llm["headers"].size()));
    }
    return injected;
}

std::vector<std::string> llm_section_names_in_env(const std::string& config_path) {
    std::vector<std::string> names;
    AgentConfigRead r = read_agent_config(config_path);
    if (r.status != AgentConfigRead::Status::Ok || !r.doc.contains("llm") || !r.doc["llm"].is_object()) return names;
    const Value& llm = r.doc["llm"];
    // True only for a non-empty file value that equals the variable exactly, so a variable changed
    // after export is not reported.
    auto same = [](const char* name, const std::string& value) {
        const char* v = std::getenv(name);
        return !value.empty() && v && value == v;
    };
    if (same("OPENAI_API_KEY", llm_text(llm, "api_key"))) names.push_back("OPENAI_API_KEY");
    if (same("OPENAI_BASE_URL", llm_text(llm, "base_url"))) names.push_back("OPENAI_BASE_URL");
    // Compared as serialised text, so the match depends on json_dumps giving the same output here
    // as it did when exporting.
    if (llm.contains("headers") && llm["headers"].is_object() && !llm["headers"].empty() &&
        same("_VXDIAG_LLM_HEADERS", json_dumps(llm["headers"])))
        names.push_back("_VXDIAG_LLM_HEADERS");
    return names;
}

}  // namespace vxdiag::agent
