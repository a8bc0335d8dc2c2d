// Reading /proc in tests. A process that ends while its file is read fails
// the read (ESRCH); a stream iterator throws on that, which turned a process
// that ended at the wrong moment into a failed test. Here it reads as gone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vxdiag::testing_util {

// The whole of `path` (a /proc file), or what was read before it vanished.
inline std::string read_proc(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace vxdiag::testing_util
