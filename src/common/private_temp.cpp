/*
 * Makes private temporary directories and files for a run under the absolute temp directory and
 * registers each path with the guardian, so that it is removed even if the program ends first;
 * remove() removes the path and unregisters it. A directory of the if_empty kind is flocked by its
 * maker for as long as the maker lives. remove_stale_private_dirs, which the constructor runs
 * before it makes its own directory, deletes sibling directories of the same prefix that are
 * empty, unlocked, ours and old enough.
 */
#include "common/private_temp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/guardian.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

constexpr size_t kRandomPart = 6;  // the XXXXXX of the templates

// Accepts only a name of exactly the prefix plus six letters or digits: with prefix "vx-",
// "vx-a1B2c3" passes, "vx-a1B2c3d" fails on length and "vx-a1-2c3" fails on the '-'.
bool random_part(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kRandomPart || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

std::string temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    // Falls back to /tmp when the standard library cannot find a usable temp directory.
    if (ec) p = "/tmp";
    fs::path abs = fs::absolute(p, ec);
    // If making the path absolute fails, the normalized path is returned as it stands.
    return (ec ? p : abs).lexically_normal().string();
}

void remove_stale_private_dirs(std::string_view prefix, long min_age_seconds) {
    const std::string dir = temp_dir();
    // Every later openat and unlinkat is relative to this descriptor, so names resolve in the
    // directory that was scanned; closedir also closes dfd.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    const time_t now = std::time(nullptr);
    const uid_t me = ::geteuid();
    while (dirent* e = ::readdir(d)) {
        if (!random_part(e->d_name, prefix)) continue;
        // O_NOFOLLOW makes the open fail on a symlink with a matching name, so only a real
        // directory is locked and removed.
        int fd = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // A living maker holds LOCK_EX on its own descriptor, so the non-blocking lock fails and
        // its directory is kept. The ctime check spares a directory younger than min_age_seconds,
        // which its maker may not have locked yet.
        if (::fstat(fd, &st) == 0 && st.st_uid == me && now - st.st_ctime >= min_age_seconds &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dfd, e->d_name, AT_REMOVEDIR);  // only when empty
        ::close(fd);
    }
    ::closedir(d);
}

PrivateDir::PrivateDir(std::string_view prefix, Leftover leftover) : leftover_(leftover) {
    if (leftover_ == Leftover::if_empty) remove_stale_private_dirs(prefix);
    std::string tmpl = temp_dir() + "/" + std::string(prefix) + "XXXXXX";
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so tmpl then holds the real path.
    if (!::mkdtemp(tmpl.data()))
        throw std::system_error(errno, std::generic_category(), "cannot make a directory in " + temp_dir());
    path_ = std::move(tmpl);
    if (leftover_ == Leftover::if_empty) {
        lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX | LOCK_NB);
    }
    // The guardian's removal mode follows leftover_: a tree is removed whole, anything else only
    // when empty.
    guardian::add_path(path_, leftover_ == Leftover::tree ? guardian::PathRemoval::tree
                                                            : guardian::PathRemoval::if_empty);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)), leftover_(other.leftover_), lock_fd_(other.lock_fd_) {
    // The moved-from object is emptied, so its destructor's remove() returns at once and leaves
    // the directory alone.
    other.path_.clear();
    other.lock_fd_ = -1;
}

PrivateDir::~PrivateDir() { remove(); }

void PrivateDir::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    // remove_all errors are swallowed through ec. rmdir fails on a non-empty directory, which then
    // stays.
    if (leftover_ == Leftover::tree) fs::remove_all(path_, ec);
    else ::rmdir(path_.c_str());
    // The try block keeps this noexcept function from letting an exception escape.
    try {
        guardian::forget_path(path_);
    } catch (...) {
    }
    // The lock is released only after the directory is gone, so another run's sweep cannot remove
    // it while we still hold it.
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
    path_.clear();
}

PrivateFile::PrivateFile(std::string_view prefix, std::string_view suffix) {
    std::string tmpl = temp_dir() + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
    // The suffix length tells mkostemps where the XXXXXX ends: with suffix ".json", the 5
    // characters before the end stay fixed.
    fd_ = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot make a file in " + temp_dir());
    ::fchmod(fd_, 0600);
    path_ = std::move(tmpl);
    guardian::add_path(path_, guardian::PathRemoval::file);
}

PrivateFile::~PrivateFile() { remove(); }

void PrivateFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PrivateFile::remove() noexcept {
    // The path is cleared at the end, so a second remove() or the destructor does nothing.
    close();
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    try {
        guardian::forget_path(path_);
    } catch (...) {
    }
    path_.clear();
}

}  // namespace vxdiag
