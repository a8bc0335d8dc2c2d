/*
 * Finds which optional helpers are unavailable, skipping any whose warning agent.yml suppresses:
 * the rg program on the search path and a configured Tavily key. It also builds the warning text
 * for each. tool_text supplies a shared summary and hint, which format_tool_warning_tui renders as
 * one string with blank-line separators and format_tool_warning_cli renders as console spans with
 * a hyperlink for addresses. The ripgrep hint is the first install command whose package manager
 * is found on the search path, with the platform's own list.
 */
#include "handler/agent/cli/optional_tools.hpp"

#include <utility>

#include "common/tool/find_program.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/display/console.hpp"
#include "handler/agent/session/settings.hpp"

namespace vxdiag::agent {

namespace {

struct Hint {
    const char* program;
    const char* command;
};

struct ToolText {
    std::string summary;
    std::string hint_label;  // "Install: " or ""
    std::string hint;        // a command or an address
};

// rfind with position 0 matches only at the start, so this is a prefix test.
bool is_address(const std::string& text) { return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0; }

ToolText tool_text(const std::string& tool) {
    if (tool == "ripgrep")
        return {"ripgrep is not installed; the grep tool will use a slower fallback.", "Install: ", ripgrep_install_hint()};
    if (tool == "tavily")
        return {"Web search is disabled \u2014 TAVILY_API_KEY is not set.", "Get an API key at ", TAVILY_SIGNUP_URL};
    // An unknown tool gets a bare summary and no hint, so both formatters leave out the hint
    // block.
    return {tool + " is not installed.", "", ""};
}

// Settings that cannot be read count as no key, so the warning is shown.
bool tavily_key_set() {
    try {
        return settings().has_tavily();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::string ripgrep_install_hint() {
#if defined(__APPLE__)
    static const std::vector<Hint> kHints = {{"brew", "brew install ripgrep"}, {"port", "sudo port install ripgrep"},
                                             {"cargo", "cargo install ripgrep"},
                                             {"conda", "conda install -c conda-forge ripgrep"}};
#else
    static const std::vector<Hint> kHints = {
        {"apt-get", "sudo apt-get install ripgrep"}, {"dnf", "sudo dnf install ripgrep"},
        {"pacman", "sudo pacman -S ripgrep"},        {"zypper", "sudo zypper install ripgrep"},
        {"apk", "sudo apk add ripgrep"},             {"nix-env", "nix-env -iA nixpkgs.ripgrep"},
        {"cargo", "cargo install ripgrep"},          {"conda", "conda install -c conda-forge ripgrep"}};
#endif
    // The list order decides the result. For example, on Linux with both apt-get and cargo
    // present, the apt-get command is returned.
    for (const auto& h : kHints)
        if (find_on_path(h.program)) return h.command;
    return RIPGREP_INSTALL_URL;
}

std::vector<std::string> check_optional_tools(const std::optional<std::string>& config_path) {
    std::vector<std::string> missing;
    // The program looked for is "rg", while the warning and suppression key is "ripgrep".
    if (!find_on_path("rg") && !is_warning_suppressed("ripgrep", config_path)) missing.push_back("ripgrep");
    if (!tavily_key_set() && !is_warning_suppressed("tavily", config_path)) missing.push_back("tavily");
    return missing;
}

std::string format_tool_warning_tui(const std::string& tool) {
    ToolText t = tool_text(tool);
    std::string out = t.summary;
    if (!t.hint.empty()) out += "\n\n" + t.hint_label + t.hint;
    return out + "\n\nUse /notifications to manage warnings.";
}

Line format_tool_warning_cli(const std::string& tool) {
    ToolText t = tool_text(tool);
    Line out{{t.summary, ""}};
    if (!t.hint.empty()) {
        out.push_back({"\n" + t.hint_label, ""});
        Span hint{t.hint, ""};
        // Only an address becomes a link. A command stays plain text to be copied.
        if (is_address(t.hint)) hint.url = t.hint;
        out.push_back(std::move(hint));
    }
    out.push_back({"\nTo hide this warning, add '" + tool + "' to the list 'suppress' under 'warnings' in "
                   "~/.vxdiag/config/agent.yml.",
                   ""});
    return out;
}

}  // namespace vxdiag::agent
