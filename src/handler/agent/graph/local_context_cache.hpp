#pragma once
// Answers of the local-context detection's programs (git's discovery of the
// work tree, tree, a runtime's version) kept in a small file under the
// agent's configuration directory, each with the file-system entries it was
// read from. An answer is used again only while every one of those entries
// is as it was (kind, device, inode, owner, and for files and directories
// their size and change times), for the same directory, user and
// environment; anything else runs the program again. What cannot be checked
// that way (git's count of changes, which reads the whole work tree) is
// never kept.
#include <chrono>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::agent::context_cache {

// How an entry is looked at: `full` follows links and sees every change of
// its content or metadata; `link` the same without following the last link;
// `node` only which entry it is (kind, device, inode, owner), for directories
// whose content changes without changing the answer (a repository's objects);
// `kind` the same of what a link leads to.
enum class Look : char { full = 'F', link = 'L', node = 'N', kind = 'K' };

struct Source {
    Look look;
    std::string path;
};

// Changes made this close to the snapshot may share their time stamps with
// a later change (a file system's clock has a granularity): an answer read
// from such an entry is not kept.
inline constexpr std::chrono::seconds RACY_WINDOW{1};
// Bounds of the file and of what it holds.
inline constexpr size_t MAX_ENTRIES = 16;
inline constexpr size_t MAX_SOURCES = 400;
inline constexpr size_t MAX_ANSWER_BYTES = 64 * 1024;
inline constexpr size_t MAX_FILE_BYTES = 1024 * 1024;

// The state of the sources now, as one digest; `racy` (when given) is set
// when an entry changed within RACY_WINDOW of `since` or later.
struct Snapshot {
    std::string digest;
    bool racy = false;
    size_t count = 0;  // the sources it covers: the first ones of a later put()
};
Snapshot snapshot(const std::vector<Source>& sources,
                  std::chrono::system_clock::time_point since = std::chrono::system_clock::now());

// The environment the programs get, reduced to a digest: the variables that
// a shell changes between two commands without meaning anything to them
// (`_`, OLDPWD, SHLVL, terminal and session names) and secrets (which none
// of the programs reads for these answers, and which must not be written
// down even as a digest) are left out.
std::string environment_digest(const std::vector<std::string>& env);

// The cache file: default_config_dir()/local_context_cache.json.
std::string cache_path();

// The kept answers of one directory, user and environment.
class Store {
public:
    // Reads the file (a missing, unreadable or malformed one holds nothing).
    // `dir` is the physical directory, `shown` the name the answers use.
    Store(std::string path, const std::string& dir, const std::string& shown, const std::string& env_digest);

    // The answer kept as `piece` when its sources are unchanged; `bound`
    // must equal what it was kept with (the program's path, say).
    std::optional<Value> get(const std::string& piece, const std::string& bound = {});
    // Keeps `answer` for `piece`: `before` was taken of the first sources
    // before the program ran (the others, known only from its answer, were
    // looked at after it); they are looked at again now and the answer is
    // kept only when nothing changed meanwhile and nothing changed just
    // before. Safe from several threads at once.
    void put(const std::string& piece, const std::string& bound, std::vector<Source> sources,
             const Snapshot& before, Value answer);
    // Writes the file when anything was put (a failure is only logged).
    void save() noexcept;

    // What get() found and what it had to leave, for the log.
    const std::vector<std::string>& used() const { return used_; }

private:
    std::mutex mutex_;
    std::string path_;
    std::string key_;
    Value doc_;       // the whole file
    Value pieces_;    // this key's pieces, as read
    Value changed_;   // pieces put by this run
    std::chrono::system_clock::time_point started_;
    std::vector<std::string> used_;
};

}  // namespace vxdiag::agent::context_cache
