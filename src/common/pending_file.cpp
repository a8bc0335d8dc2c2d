#include "common/pending_file.hpp"

#include <fcntl.h>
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
        if (n <= 0) throw VXDIAGException(fmt::format("cannot write '{}': {}", name, std::strerror(errno)));
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// An unnamed file in `dir`, else a named one (its name in `named`).
int open_unnamed(const std::string& dir, const std::string& fallback_stem, std::string& named) {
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
    fd_ = open_unnamed(dir_of(target_), target_, temp_);
    if (fd_ < 0) throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void PendingFile::write(std::string_view data) { write_all(fd_, data, target_); }

void PendingFile::append_file(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0)
        throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
    for (;;) {
        ssize_t n = ::copy_file_range(fd, nullptr, fd_, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
        break;  // no kernel copy here: the bytes go through us
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
        if (n == 0) return;
        write(std::string_view(buf, static_cast<size_t>(n)));
    }
}

bool PendingFile::publish(bool durable, bool replace) {
    if (durable && ::fsync(fd_) != 0)
        throw VXDIAGException(fmt::format("cannot write '{}': {}", target_, std::strerror(errno)));
    auto link_once = [&] {
        return temp_.empty() ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd_)).c_str(), AT_FDCWD,
                                        target_.c_str(), AT_SYMLINK_FOLLOW)
                             : ::link(temp_.c_str(), target_.c_str());
    };
    int rc = link_once();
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

}  // namespace vxdiag
