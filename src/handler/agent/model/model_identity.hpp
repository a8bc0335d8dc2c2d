#pragma once
// The "### Model Identity" section of a system prompt: which model the agent
// runs as, its context window and the input kinds it cannot take. A model
// switch rewrites the section in place.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace vxdiag::agent {

inline constexpr const char* MODEL_IDENTITY_HEADING = "### Model Identity";

// "" for an absent or empty name.
std::string build_model_identity_section(const std::optional<std::string>& name,
                                         const std::optional<std::string>& provider = std::nullopt,
                                         std::optional<int64_t> context_limit = std::nullopt,
                                         const std::set<std::string>& unsupported_modalities = {});

// `prompt` with its first identity section (the heading, two line feeds, and
// everything up to the next "###" or the end) replaced by `section`; the
// prompt unchanged when it holds none.
std::string replace_model_identity(const std::string& prompt, const std::string& section);

}  // namespace vxdiag::agent
