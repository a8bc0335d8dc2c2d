/*
 * Builds the identity section a system prompt carries and swaps it into an existing prompt:
 * build_model_identity_section renders the name, provider, context window and unsupported input
 * kinds, and replace_model_identity puts that text over the first section found. The model
 * middleware calls both when a run switches model.
 */
#include "handler/agent/model/model_identity.hpp"

#include <cctype>
#include <string_view>
#include <vector>

namespace vxdiag::agent {

namespace {

// 1234567 -> "1,234,567"
std::string with_commas(int64_t n) {
    // Only the magnitude's digits are grouped; the sign is put back in front afterwards, so -1234
    // gives "-1,234".
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit whose count of remaining digits is a multiple of three:
        // for "1234567", before the 2 (six left) and the 5 (three left).
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

}  // namespace

std::string build_model_identity_section(const std::optional<std::string>& name, const std::optional<std::string>& provider,
                                         std::optional<int64_t> context_limit,
                                         const std::set<std::string>& unsupported_modalities) {
    if (!name || name->empty()) return {};
    std::string out = std::string(MODEL_IDENTITY_HEADING) + "\n\nYou are running as model `" + *name + "`";
    if (provider && !provider->empty()) out += " (provider: " + *provider + ")";
    out += ".\n";
    if (context_limit) out += "Your context window is " + with_commas(*context_limit) + " tokens.\n";
    if (!unsupported_modalities.empty()) {
        // The set keeps its kinds sorted, so {"video", "audio", "pdf"} reads "Audio, pdf, and
        // video input ...": the whole list is lowercased and only its first letter raised.
        std::vector<std::string> kinds(unsupported_modalities.begin(), unsupported_modalities.end());  // sorted
        std::string joined;
        if (kinds.size() == 1) {
            joined = kinds[0];
        } else if (kinds.size() == 2) {
            joined = kinds[0] + " and " + kinds[1];
        } else {
            for (size_t i = 0; i + 1 < kinds.size(); ++i) joined += kinds[i] + ", ";
            joined += "and " + kinds.back();
        }
        for (auto& c : joined) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!joined.empty()) joined[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(joined[0])));
        out += joined + " input may not be available for this model. Do not attempt to read or process these content types.\n";
    }
    out += "\n";
    return out;
}

std::string replace_model_identity(const std::string& prompt, const std::string& section) {
    const std::string head = std::string(MODEL_IDENTITY_HEADING) + "\n\n";
    size_t start = prompt.find(head);
    if (start == std::string::npos) return prompt;
    // The section ends at the next "###" after the heading and its two line feeds, or at the
    // prompt's end; the trailing blank line comes with `section` itself.
    size_t end = prompt.find("###", start + head.size());
    if (end == std::string::npos) end = prompt.size();
    return prompt.substr(0, start) + section + prompt.substr(end);
}

}  // namespace vxdiag::agent
