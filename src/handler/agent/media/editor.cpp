/*
 * Lets the user edit chat text in their own editor. open_in_editor gets the editor words from
 * resolve_editor and writes the text into a private temporary file. It then adds flags with
 * editor_command_line, runs the command on the process's terminal through run_attached, waits for
 * it to exit, and reads the file back. Every failure after the editor is resolved becomes nullopt.
 * Most failures log a warning; a program that cannot be found (EditorNotFound) does not.
 * resolve_editor runs before the try block, so its splitting error reaches the caller.
 */
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/media/editor.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/private_temp.hpp"
#include "common/tool/shell_words.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

// Matched against the lower-cased stem of the first command word, so "/opt/bin/Subl" matches
// "subl". The flag is inserted only when no word of the command already equals it.
const std::vector<std::pair<std::string, std::string>> GUI_WAIT_FLAG = {
    {"code", "--wait"}, {"cursor", "--wait"}, {"zed", "--wait"}, {"atom", "--wait"}, {"windsurf", "--wait"},
    {"subl", "-w"}};
// Matched by the same lower-cased stem. "-i" and "NONE" are appended only when no word is exactly
// "-i".
const std::vector<std::string> VIM_EDITORS = {"vi", "vim", "nvim"};

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.editor"); }

// A program that could not be found: the input stays, without a log line.
struct EditorNotFound {};

// Joins words with single spaces for the warning line: {"vim", "-i", "NONE", "/tmp/x.md"} gives
// "vim -i NONE /tmp/x.md".
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Runs the command on the process's own terminal and waits for it.
int run_attached(const std::vector<std::string>& cmd) {
    // The child inherits stdin, stdout and stderr, so the editor draws on and reads from the same
    // terminal as the agent.
    ChildSpec spec;
    spec.argv = cmd;
    spec.in = spec.out = spec.err = ChildStream::inherit();
    // Our own group: the terminal's foreground, where it reads its keys.
    spec.group = ChildGroup::ours;
    // The environment every child of the agent gets: loaded keys kept out.
    spec.env = child_environment();
    pid_t pid = -1;
    try {
        pid = spawn_child(spec);
    } catch (const std::system_error& e) {
        // ENOENT means the program is missing; it becomes EditorNotFound so that open_in_editor
        // gives nullopt without a log line. Any other start error becomes a runtime_error carrying
        // the strerror text.
        if (e.code().value() == ENOENT) throw EditorNotFound{};
        throw std::runtime_error(std::string("cannot start ") + cmd[0] + ": " + std::strerror(e.code().value()));
    }
    int status = 0;
    // Retries when a signal interrupts the wait; any other waitpid error throws.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by a signal gives 128 plus the signal number, as shells report it: SIGKILL
    // (9) gives 137. That is non-zero, so the caller discards the edit.
    return 128 + WTERMSIG(status);
}

// Turns CR LF into one LF and a lone CR into LF: "a\r\nb\rc" becomes "a\nb\nc". The i + 1 bound
// stops a trailing CR from reading past the end.
std::string normalise_line_ends(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out += '\n';
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// The first of VISUAL and EDITOR that is set and not empty wins, so an empty VISUAL falls through
// to EDITOR.
std::optional<std::vector<std::string>> resolve_editor() {
    std::string value;
    for (const char* name : {"VISUAL", "EDITOR"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    if (value.empty()) value = "vi";
    std::vector<std::string> words = split_shell_words(value);
    // A value that splits into no words gives nullopt, and the caller then keeps its input.
    if (words.empty()) return std::nullopt;
    return words;
}

std::vector<std::string> editor_command_line(const std::vector<std::string>& editor, const std::string& file) {
    std::vector<std::string> cmd = editor;
    if (!cmd.empty()) {
        // The stem drops both the directory and the extension, and lower-casing follows, so
        // "/usr/local/bin/Code.exe" becomes "code".
        std::string name = std::filesystem::path(cmd[0]).stem().string();
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& [editor_name, flag] : GUI_WAIT_FLAG) {
            // Inserting at begin() + 1 puts the flag straight after the program word. For example,
            // {"subl"} with file "f.md" ends as {"subl", "-w", "f.md"}.
            if (name == editor_name && std::find(cmd.begin(), cmd.end(), flag) == cmd.end())
                cmd.insert(cmd.begin() + 1, flag);
        }
        if (std::find(VIM_EDITORS.begin(), VIM_EDITORS.end(), name) != VIM_EDITORS.end() &&
            std::find(cmd.begin(), cmd.end(), "-i") == cmd.end()) {
            cmd.push_back("-i");
            cmd.push_back("NONE");
        }
    }
    // The file always comes last, after any inserted or appended flags.
    cmd.push_back(file);
    return cmd;
}

std::optional<std::string> open_in_editor(const std::string& text) {
    auto editor = resolve_editor();
    if (!editor) return std::nullopt;

    // Removed when done, and by the guardian should the program end first.
    std::optional<PrivateFile> file;
    try {
        file.emplace("zorvane-edit-", ".md");
    } catch (const std::system_error& e) {
        log().warning(fmt::format("Editor failed: cannot make a temporary file: {}", std::strerror(e.code().value())));
        return std::nullopt;
    }
    const std::string path = file->path();
    const int fd = file->fd();

    try {
        size_t done = 0;
        // Resumes partial writes at the current offset and retries EINTR. A write of zero or fewer
        // bytes throws, and the catch below turns that into a warning and nullopt. Empty text
        // writes nothing, so the editor opens an empty file.
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error(std::string("cannot write the temporary file: ") + std::strerror(errno));
            done += static_cast<size_t>(n);
        }
        file->close();

        std::vector<std::string> cmd = editor_command_line(*editor, path);
        // A non-zero exit, including death by a signal, discards whatever was saved and logs the
        // full command line.
        int code = run_attached(cmd);
        if (code != 0) {
            log().warning(fmt::format("Editor exited with code {}: {}", code, joined(cmd)));
            return std::nullopt;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the edited file back");
        std::string edited = normalise_line_ends(std::string(std::istreambuf_iterator<char>(in), {}));
        // Only one final LF is dropped: "hi\n\n" comes back as "hi\n".
        if (!edited.empty() && edited.back() == '\n') edited.pop_back();
        // A file left empty or blank gives nullopt, so the caller's original input stays.
        if (edited.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::nullopt;
        return edited;
    } catch (const EditorNotFound&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        log().warning(std::string("Editor failed: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace vxdiag::agent
