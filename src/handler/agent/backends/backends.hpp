#pragma once
// Where the agent's file tools read and write, and where its shell commands
// run: a file backend over a directory, a local shell backend that adds
// command execution, and a composite that sends paths to backends by prefix.
//
// Operations report failures as texts in their results (the tools hand them
// to the model); they throw only on programming errors.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vxdiag::agent {

struct FileInfo {
    std::string path;  // as the caller addresses it (virtual in virtual mode)
    bool is_dir = false;
    int64_t size = 0;
};

struct LsResult {
    std::string error;
    std::vector<FileInfo> entries;  // sorted by path
};

struct ReadResult {
    std::string error;
    // The lines asked for, joined by line feeds; for a binary file the whole
    // file in base64.
    std::string content;
    std::string encoding = "utf-8";  // "utf-8" or "base64"
    size_t total_lines = 0;
};

struct WriteResult {
    std::string error;
    std::string path;
};

struct EditResult {
    std::string error;
    std::string path;
    int occurrences = 0;
};

struct GrepMatch {
    std::string path;
    int64_t line = 0;
    std::string text;  // the whole line, bytes as found
};

struct GrepResult {
    std::string error;
    std::vector<GrepMatch> matches;  // by path, then line
};

struct GlobResult {
    std::string error;
    std::vector<FileInfo> files;  // sorted by path
};

struct FileDownload {
    std::string path;
    std::string content;  // bytes
    std::string error;
};

struct FileUpload {
    std::string path;
    std::string error;
};

struct ExecuteResponse {
    std::string output;  // standard output and standard error together
    int exit_code = -1;
    bool truncated = false;
    bool timed_out = false;
};

// The exact-text replacement of edits and edit previews: an error text, or
// the new text and the number of occurrences replaced.
struct Replacement {
    std::string error;
    std::string text;
    int occurrences = 0;
};
Replacement replace_text(const std::string& content, const std::string& old_text, const std::string& new_text,
                         bool replace_all);

class Backend {
public:
    virtual ~Backend() = default;

    virtual LsResult ls(const std::string& path) = 0;
    // Lines [offset, offset + limit) of a text file.
    virtual ReadResult read(const std::string& path, size_t offset = 0, size_t limit = 2000) = 0;
    // Creates or overwrites the file (and its missing parent directories).
    virtual WriteResult write(const std::string& path, const std::string& content) = 0;
    virtual EditResult edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                            bool replace_all) = 0;
    // Files under `path` whose path relative to it matches `pattern`
    // ("*", "?", "[...]" within a name, "**" for any number of directories).
    virtual GlobResult glob(const std::string& pattern, const std::string& path) = 0;
    // Lines holding the literal text `pattern` in the files under `path`
    // (hidden files included, binary files skipped), optionally only files
    // whose name matches `glob`.
    virtual GrepResult grep(const std::string& pattern, const std::string& path, const std::string& glob) = 0;
    virtual std::vector<FileDownload> download(const std::vector<std::string>& paths) = 0;
    virtual std::vector<FileUpload> upload(const std::vector<std::pair<std::string, std::string>>& files) = 0;

    virtual bool can_execute() const { return false; }
    // Runs a shell command; only when can_execute().
    virtual ExecuteResponse execute(const std::string& command, std::optional<double> timeout_seconds,
                                    std::stop_token stop = {});
};
using BackendPtr = std::shared_ptr<Backend>;

// A directory tree. With real paths, absolute paths are used as they are and
// relative ones are taken from the root. In virtual mode every path is read
// as below the root ("/" is the root): ".." steps and links that lead out of
// the root are refused, and results name virtual paths.
class FileBackend : public Backend {
public:
    explicit FileBackend(std::string root, bool virtual_mode = false);

    LsResult ls(const std::string& path) override;
    ReadResult read(const std::string& path, size_t offset = 0, size_t limit = 2000) override;
    WriteResult write(const std::string& path, const std::string& content) override;
    EditResult edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                    bool replace_all) override;
    GlobResult glob(const std::string& pattern, const std::string& path) override;
    GrepResult grep(const std::string& pattern, const std::string& path, const std::string& glob) override;
    std::vector<FileDownload> download(const std::vector<std::string>& paths) override;
    std::vector<FileUpload> upload(const std::vector<std::pair<std::string, std::string>>& files) override;

    const std::string& root() const { return root_; }
    bool virtual_mode() const { return virtual_; }

    // The file system path of `path`, or an error text ("Error: ...").
    std::pair<std::string, std::string> resolve(const std::string& path) const;
    // The caller's name of a file system path found under the root.
    std::string to_caller_path(const std::string& real) const;

    // Which search grep uses: "rg" when ripgrep is on PATH, else our own.
    // Tests and benchmarks may force one ("rg", "own"); "" restores the
    // automatic choice.
    static void set_grep_engine(std::string engine);

private:
    std::string root_;
    bool virtual_;
};

// A file backend with real paths that also runs shell commands: `bash -c` in
// the root directory, in a process group of its own, with the child
// environment (child_env.hpp) plus `extra_env`.
class LocalShellBackend : public FileBackend {
public:
    static constexpr double kDefaultTimeout = 120;
    static constexpr size_t kOutputCap = 1'000'000;  // bytes kept of a command's output

    explicit LocalShellBackend(std::string root, std::map<std::string, std::string> extra_env = {});

    bool can_execute() const override { return true; }
    ExecuteResponse execute(const std::string& command, std::optional<double> timeout_seconds,
                            std::stop_token stop = {}) override;
    // The variables laid over the inherited environment of its commands.
    const std::map<std::string, std::string>& extra_env() const { return extra_env_; }

private:
    std::map<std::string, std::string> extra_env_;
};

// A default backend plus backends chosen by path prefix ("/large_tool_results/"):
// a routed path reaches its backend without the prefix ("/x"), and the
// paths in results get the prefix back.
class CompositeBackend : public Backend {
public:
    CompositeBackend(BackendPtr default_backend, std::vector<std::pair<std::string, BackendPtr>> routes);

    LsResult ls(const std::string& path) override;
    ReadResult read(const std::string& path, size_t offset = 0, size_t limit = 2000) override;
    WriteResult write(const std::string& path, const std::string& content) override;
    EditResult edit(const std::string& path, const std::string& old_text, const std::string& new_text,
                    bool replace_all) override;
    GlobResult glob(const std::string& pattern, const std::string& path) override;
    GrepResult grep(const std::string& pattern, const std::string& path, const std::string& glob) override;
    std::vector<FileDownload> download(const std::vector<std::string>& paths) override;
    std::vector<FileUpload> upload(const std::vector<std::pair<std::string, std::string>>& files) override;
    bool can_execute() const override;
    ExecuteResponse execute(const std::string& command, std::optional<double> timeout_seconds,
                            std::stop_token stop = {}) override;

    const BackendPtr& default_backend() const { return default_; }
    // The backend `path` reaches and the path it sees there.
    std::pair<Backend*, std::string> routed(const std::string& path) const {
        Route r = route(path);
        return {r.backend, r.path};
    }

private:
    // The backend for `path`, the path it sees and the prefix to put back.
    struct Route {
        Backend* backend;
        std::string path;
        std::string prefix;
    };
    Route route(const std::string& path) const;

    BackendPtr default_;
    std::vector<std::pair<std::string, BackendPtr>> routes_;  // longest prefix first
};

// Matches `text` (a relative path with "/" separators) against a glob
// pattern as FileBackend::glob reads it.
bool glob_match(const std::string& pattern, const std::string& text);

}  // namespace vxdiag::agent
