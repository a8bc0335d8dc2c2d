/*
 * Builds the system prompt from a markdown template, read from beside the executable unless text
 * is given. Fixed placeholders are replaced with text chosen for the mode, the model identity, the
 * working directory or sandbox, and the skills path. Each placeholder is replaced wherever it
 * occurs. Any brace-enclosed name left afterwards is logged but stays in the prompt. A template
 * that cannot be read gives an empty prompt and a warning rather than an exception.
 */
#include "handler/agent/graph/standalone_prompt.hpp"

#include <filesystem>
#include <regex>

#include "common/config/inner_config_manager.hpp"
#include "common/tool/file_util.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/model/model_identity.hpp"
#include "handler/agent/session/settings.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. For example, "{x}" replaced by "{x}{x}" still terminates.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

std::string read_template() {
    // Read errors are caught here: the caller gets an empty template and the failure only appears
    // in the log.
    try {
        return FileUtil::read_file((fs::path(executable_dir()) / "conf" / "agent" / "system_prompt.md").string());
    } catch (const std::exception& e) {
        agent_logger("zorvane_cli.agent").warning(std::string("Could not read system_prompt.md: ") + e.what());
        return "";
    }
}

}  // namespace

std::string get_system_prompt(const std::string& assistant_id, const std::optional<std::string>& sandbox_type,
                              bool interactive, const std::optional<std::string>& cwd,
                              const std::optional<std::string>& template_text) {
    // A given template_text is used instead of the file, even when it is empty.
    std::string prompt = template_text ? *template_text : read_template();
    Settings& s = settings();

    // Each of the four mode texts has an interactive and a headless form. The interactive forms
    // invite questions and plan confirmation; the headless forms forbid waiting for input, because
    // a prompt would hang with nobody to answer.
    std::string mode = interactive
                           ? "You work in an interactive terminal session: the user sees your messages and the output "
                             "of the tools you run, and can answer your questions."
                           : "You work headless, in a one-shot run: nobody reads your messages until the task is "
                             "done, and nobody can answer questions.";
    std::string preamble =
        interactive ? "The user is at the terminal with you. When a request is unclear or a step is risky, ask."
                    : "Finish the task on your own. Never ask questions or wait for confirmation; use the "
                      "non-interactive form of every command (for example `--yes`, `-y`, `--no-pager`, "
                      "`--non-interactive`), since a command that waits for input will hang.";
    std::string ambiguity =
        interactive ? "Ask a short clarifying question when the request can be read in more than one way that "
                      "matters, instead of guessing."
                    : "Choose the most reasonable reading of the request, say which one you chose, and go on.";
    std::string todo = interactive
                           ? "For a task of several steps, write a to-do list with write_todos and ask the user to "
                             "confirm the plan before you start. Keep the list current as you work."
                           : "For a task of several steps, write a to-do list with write_todos and work through it "
                             "without waiting for confirmation. Keep the list current as you work.";
    std::string identity = build_model_identity_section(s.model_name, s.model_provider, s.model_context_limit,
                                                        s.model_unsupported_modalities);
    std::string working_dir;
    // A sandbox counts only when it is named and is not "none". Its directory defaults to "/" when
    // no cwd is given, while locally the process's current directory is used instead.
    if (sandbox_type && !sandbox_type->empty() && *sandbox_type != "none") {
        working_dir = "### Working Directory\n\nYou work inside a remote " + *sandbox_type +
                      " sandbox; its working directory is `" + (cwd ? *cwd : std::string("/")) +
                      "`. The user's local files are not reachable from there.\n";
    } else {
        std::string dir = cwd ? *cwd : fs::current_path().string();
        working_dir = "### Working Directory\n\nThe working directory is `" + dir +
                      "`. Use absolute paths in file tools.\n";
    }
    std::string skills_path = s.user_zorvane_dir() + "/" + assistant_id + "/skills";

    // The replacements run in this order over the whole prompt. Text inserted earlier, such as a
    // directory name containing "{skills_path}", is therefore searched by the later ones as well.
    replace_all(prompt, "{mode_description}", mode);
    replace_all(prompt, "{interactive_preamble}", preamble);
    replace_all(prompt, "{ambiguity_guidance}", ambiguity);
    replace_all(prompt, "{todo_guidance}", todo);
    replace_all(prompt, "{model_identity_section}", identity);
    replace_all(prompt, "{working_dir_section}", working_dir);
    replace_all(prompt, "{skills_path}", skills_path);

    // Only lower-case letters and underscores inside braces are reported, so an unknown or
    // misspelled placeholder lands in the warning. Braces holding digits, capitals or spaces are
    // not reported.
    static const std::regex kLeft(R"(\{[a-z_]+\})");
    std::string left;
    for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), kLeft); it != std::sregex_iterator(); ++it)
        left += (left.empty() ? "" : ", ") + it->str();
    if (!left.empty())
        agent_logger("zorvane_cli.agent").warning("System prompt has unfilled placeholders: " + left);
    return prompt;
}

}  // namespace vxdiag::agent
