// The llm section of agent.yml exported into the environment (both entries
// of the assistant): a variable already set wins, blank values and broken
// files change nothing, and a child process of ours finds again which
// variables came from the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "handler/agent/model/llm_env.hpp"
#include "temp_dir.hpp"

namespace agent_llm_env_test {

using namespace vxdiag::agent;
using vxdiag::testing_util::EnvGuard;
using vxdiag::testing_util::TempDir;

const std::vector<std::string> kNames = {"OPENAI_API_KEY", "OPENAI_BASE_URL", "_VXDIAG_LLM_HEADERS"};

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(LlmSection, ExportedWhereTheEnvironmentSetsNothing) {
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> key_before;  // OPENAI_API_KEY before the export
        std::vector<std::string> exported;
        std::optional<std::string> key, url, headers;  // after (nullopt: unset)
    } cases[] = {
        {"all three", "llm:\n  api_key: ' sk-file '\n  base_url: http://127.0.0.1:1/v1\n  headers: {X-Team: diag}\n",
         std::nullopt, {"OPENAI_API_KEY", "OPENAI_BASE_URL", "_VXDIAG_LLM_HEADERS"}, "sk-file",
         "http://127.0.0.1:1/v1", R"({"X-Team": "diag"})"},
        {"the environment's key wins", "llm:\n  api_key: sk-file\n  base_url: http://127.0.0.1:1/v1\n",
         "sk-env", {"OPENAI_BASE_URL"}, "sk-env", "http://127.0.0.1:1/v1", std::nullopt},
        {"an empty variable counts as unset", "llm:\n  api_key: sk-file\n", "", {"OPENAI_API_KEY"}, "sk-file",
         std::nullopt, std::nullopt},
        {"blank and empty values", "llm:\n  api_key: '  '\n  base_url: null\n  headers: {}\n", std::nullopt, {},
         std::nullopt, std::nullopt, std::nullopt},
        {"llm is no map", "llm: sk-file\n", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt},
        {"broken file", "llm: [\n", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt},
        {"no file", "", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard guard(kNames);
        for (const auto& n : kNames) EnvGuard::set(n, std::nullopt);
        EnvGuard::set("OPENAI_API_KEY", c.key_before);
        TempDir dir;
        const std::string path = dir.path() + "/agent.yml";
        if (!c.file.empty()) dir.write("agent.yml", c.file);
        std::vector<std::string> notes;
        EXPECT_EQ(export_llm_section(path, [&](std::string_view n) { notes.emplace_back(n); }), c.exported);
        EXPECT_EQ(notes.size(), c.exported.size());
        for (const auto& n : notes) EXPECT_EQ(n.find("sk-file"), std::string::npos) << n;
        EXPECT_EQ(env("OPENAI_API_KEY"), c.key);
        EXPECT_EQ(env("OPENAI_BASE_URL"), c.url);
        EXPECT_EQ(env("_VXDIAG_LLM_HEADERS"), c.headers);
        // What a child started with this environment finds again.
        EXPECT_EQ(llm_section_names_in_env(path), c.exported);
    }
}

}  // namespace agent_llm_env_test
