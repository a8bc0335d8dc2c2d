/*
 * PendingFile writes a file no reader sees yet, unnamed through O_TMPFILE or under a ".partial-"
 * name, and publish links it to the target in one step; the destructor closes it and removes any
 * leftover name. ScratchFile is a nameless temporary in TMPDIR or /tmp, for write, rewind and
 * read. open_part_file and sweep_part_files share flock on ".part" files. A writer keeps its
 * exclusive lock while writing, and a sweep removes only files it can lock that still sit at their
 * name.
 */
#include "common/pending_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace vxdiag {

namespace {

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void write_all(int fd, std::string_view data, const std::string& name) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is treated as a failure too, so the loop cannot spin.
        if (n <= 0) throw VXDIAGException(fmt::format("cannot write '{}': {}", name, std::strerror(errno)));
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// An unnamed file in `dir`, else a named one (its name in `named`).
int open_unnamed(const std::string& dir, const std::string& fallback_stem, std::string& named) {
    // Fails where O_TMPFILE is not supported; the named fallback is built from fallback_stem,
    // which callers place in the intended directory.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    named = fallback_stem + ".partial-XXXXXX";
    fd = ::mkostemp(named.data(), O_CLOEXEC);
    if (fd < 0) {
        named.clear();
        return -1;
    }
    ::fchmod(fd, 0600);
    return fd;
}

}  // namespace

PendingFile::PendingFile(std::string target) : target_(std::move(target)) {
    // temp_ stays empty for an unnamed file; publish and the destructor test it.
    fd_ = open_unnamed(dir_of(target_), target_, temp_);
    if (fd_ < 0) throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    // After publish the target is a second link, so removing the temporary name leaves the
    // published file in place.
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void PendingFile::write(std::string_view data) { write_all(fd_, data, target_); }

void PendingFile::append_file(int fd) {
    // The source is read from its start whatever its offset; with null offsets copy_file_range
    // advances both descriptors' offsets, up to 1 GiB a call, until it returns 0 at the end.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
    for (;;) {
        ssize_t n = ::copy_file_range(fd, nullptr, fd_, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        // Only these errors mean the kernel cannot copy between the two; any other one is a real
        // failure.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
        break;  // no kernel copy here: the bytes go through us
    }
    char buf[1 << 16];
    // Reads from the source's current offset, so bytes the kernel already copied are not copied
    // twice.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
        if (n == 0) return;
        write(std::string_view(buf, static_cast<size_t>(n)));
    }
}

bool PendingFile::publish(bool durable, bool replace) {
    // With durable, the data reach the disk before any name points at them.
    if (durable && ::fsync(fd_) != 0)
        throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
    auto link_once = [&] {
        // An unnamed file can only be linked through its /proc/self/fd entry, with
        // AT_SYMLINK_FOLLOW.
        return temp_.empty() ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd_)).c_str(), AT_FDCWD,
                                        target_.c_str(), AT_SYMLINK_FOLLOW)
                             : ::link(temp_.c_str(), target_.c_str());
    };
    int rc = link_once();
    // replace removes the existing target and tries once more; if another file appears at the name
    // in between, publish returns false.
    if (rc != 0 && errno == EEXIST && replace) {
        ::unlink(target_.c_str());
        rc = link_once();
    }
    if (rc == 0) return true;
    if (errno == EEXIST) return false;
    throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
}

ScratchFile::ScratchFile(const std::string& dir_in) {
    std::string dir = dir_in;
    if (dir.empty()) {
        const char* t = std::getenv("TMPDIR");
        dir = t && *t ? t : "/tmp";
    }
    std::string named;
    fd_ = open_unnamed(dir, dir + "/.scratch", named);
    if (fd_ < 0) throw VXDIAGException(fmt::format("cannot make a scratch file in '{}': {}", dir, std::strerror(errno)));
    if (!named.empty()) ::unlink(named.c_str());  // open until the descriptor closes
}

ScratchFile::~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::write(std::string_view data) { write_all(fd_, data, "scratch file"); }

void ScratchFile::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0)
        throw VXDIAGException(fmt::format("cannot read the scratch file: {}", std::strerror(errno)));
}

size_t ScratchFile::read(char* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw VXDIAGException(fmt::format("cannot read the scratch file: {}", std::strerror(errno)));
        return static_cast<size_t>(r);
    }
}

namespace {

// lstat, not stat, so a symbolic link placed at the name never matches the locked file.
bool same_file(int fd, const std::string& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void sweep(const std::string& dir, int depth, std::vector<std::string>& removed) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // depth 0 sweeps only dir itself; each level down uses one.
            if (depth > 0) sweep(path, depth - 1, removed);
            continue;
        }
        // Only regular files longer than ".part" and ending in it; a file named just ".part" is
        // skipped.
        if (!S_ISREG(st.st_mode) || name.size() <= 5 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // A writer holds its lock until it renames or removes the file: a
        // file we can lock has no writer left.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, path) && ::unlink(path.c_str()) == 0)
            removed.push_back(path);
        ::close(fd);
    }
}

}  // namespace

// Up to 50 tries 2 ms apart, about 100 ms, before giving up on a file another process holds
// locked.
int open_part_file(const std::string& part, int mode) {
    // The lock is taken after the open; a sweep holds its lock only for a
    // moment, and should it remove the file in between, the file is made
    // again. A file locked for longer belongs to another live download.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) throw VXDIAGException(fmt::format("cannot write {0}: {1}", part, std::strerror(errno)));
        // same_file catches a sweep that removed the name between open and lock; the loop then
        // creates it again.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, part)) {
            // The file is truncated only once locked, so a file another writer is still filling is
            // never emptied.
            if (::ftruncate(fd, 0) != 0) {
                int err = errno;
                ::close(fd);
                throw VXDIAGException(fmt::format("cannot write {0}: {1}", part, std::strerror(err)));
            }
            return fd;
        }
        ::close(fd);
        ::usleep(2000);
    }
    throw VXDIAGException(fmt::format("cannot write {0}: another process is writing it", part));
}

std::vector<std::string> sweep_part_files(const std::string& dir, int depth) {
    std::vector<std::string> removed;
    sweep(dir, depth, removed);
    return removed;
}

}  // namespace vxdiag
