#pragma once
// Private files and directories of a run under the temporary directory
// ($TMPDIR, else /tmp): made for our user alone and removed by whoever
// outlives the run. The owner removes them when done; the guardian
// (guardian.hpp) removes them when the program ends first, however it ends.
// A directory that may stay (it holds what the user was told about) is only
// removed while empty; such a directory is also locked (flock) while its
// maker lives, so that the next run making one of the same prefix removes
// the empty ones whose maker is gone (a program that started no child has no
// guardian).
#include <string>
#include <string_view>

namespace vxdiag {

// The temporary directory, absolute.
std::string temp_dir();

class PrivateDir {
public:
    enum class Leftover {
        tree,      // removed with everything in it
        if_empty,  // removed only when empty
    };
    // Makes "<temp dir>/<prefix>XXXXXX" (mode 0700). Throws std::system_error.
    explicit PrivateDir(std::string_view prefix, Leftover leftover = Leftover::tree);
    ~PrivateDir();  // remove()
    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&&) = delete;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    const std::string& path() const { return path_; }
    // Removes it now (a tree, or the directory when empty). Never throws.
    void remove() noexcept;

private:
    std::string path_;
    Leftover leftover_;
    int lock_fd_ = -1;
};

class PrivateFile {
public:
    // Makes "<temp dir>/<prefix>XXXXXX<suffix>" (mode 0600), open for
    // reading and writing (fd()). Throws std::system_error.
    PrivateFile(std::string_view prefix, std::string_view suffix);
    ~PrivateFile();  // remove()
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    // Closes our descriptor (the file stays until remove()).
    void close() noexcept;
    void remove() noexcept;

private:
    std::string path_;
    int fd_ = -1;
};

// Removes the empty directories "<temp dir>/<prefix>XXXXXX" left by runs that
// are gone (unlocked, unchanged for `min_age_seconds`: one made a moment ago
// may not be locked yet); PrivateDir does it for its prefix.
void remove_stale_private_dirs(std::string_view prefix, long min_age_seconds = 60);

}  // namespace vxdiag
