#pragma once
// Editing the chat input in the user's own editor: the text goes into a
// private temporary file, the editor runs on the terminal (the caller has
// suspended the full-screen interface), and the saved text comes back.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vxdiag::agent {

// Flags that make a windowed editor wait until the file is closed.
extern const std::vector<std::pair<std::string, std::string>> GUI_WAIT_FLAG;
// These get "-i" "NONE", so that no history file is written.
extern const std::vector<std::string> VIM_EDITORS;

// The editor command as words: VISUAL, else EDITOR (the first set and not
// empty), else "vi"; split as a POSIX shell would. nullopt when the value
// gives no words. Throws ShellWordsError for a value that cannot be split
// (an unclosed quote).
std::optional<std::vector<std::string>> resolve_editor();

// The command line for `file`: the wait flag after the program word for a
// windowed editor that does not have it yet, "-i NONE" for vi, vim and nvim
// without an "-i" word, then the file.
std::vector<std::string> editor_command_line(const std::vector<std::string>& editor, const std::string& file);

// Opens `text` in the editor and returns the saved text (CR LF and CR made
// LF, one final LF removed), or nullopt when the input should stay as it is:
// no editor, an editor that cannot be started or exits with a non-zero
// status, an empty or blank file. The temporary file ("zorvane-edit-*.md",
// mode 0600) is removed in every case. Throws only what resolve_editor
// throws.
std::optional<std::string> open_in_editor(const std::string& text);

}  // namespace vxdiag::agent
