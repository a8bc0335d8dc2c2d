/*
 * Copies files on the control host and starts path guards there as child shells. copy_file_watched
 * reads the source in 1 MiB pieces, checks Ctrl-C and reports progress to a TransferWatch after
 * each piece, and renames the ".part" file into place only once every byte is written. Small scope
 * guards close the descriptors and unlink the part file whenever an exception leaves the function.
 * make_local_path_guard forks a shell whose standard input is a pipe, and LocalHostPathGuard holds
 * the write end of that pipe until it is released.
 */
#include "common/ssh_client/local_transfer.hpp"

#include "common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/pending_file.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/transfer_watch.hpp"

namespace vxdiag {

void copy_file_watched(const std::string& from, const std::string& to, const std::string& what, int stall_seconds,
                       bool keep_mode, std::optional<uint64_t> max_bytes) {
    // The message reads errno when it is thrown, so fail must be called right after the call that
    // failed.
    auto fail = [&](const std::string& step, const std::string& path) {
        throw VXDIAGException(fmt::format("{0} {1}: {2}", step, path, std::strerror(errno)));
    };
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail("cannot read", from);
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    } in_fd{in};
    struct stat st {};
    if (::fstat(in, &st) != 0) fail("cannot read", from);
    // A directory or device is refused before any part file exists.
    if (!S_ISREG(st.st_mode)) throw VXDIAGException(fmt::format("{0} is not a regular file", from));
    const std::string part = to + ".part";
    // Held locked while it is written: a later run removes only a ".part" nobody holds.
    int out = open_part_file(part, keep_mode ? static_cast<int>(st.st_mode & 07777) : 0644);
    Fd out_fd{out};
    bool done = false;
    // This is destroyed before out_fd, so on failure the part is unlinked while it is still open
    // and locked.
    struct Remove {
        const std::string& path;
        const bool& done;
        ~Remove() {
            if (!done) ::unlink(path.c_str());
        }
    } remove_part{part, done};
    TransferWatch watch(what, stall_seconds);
    std::vector<char> buf(1 << 20);
    try {
        for (;;) {
            if (interrupted()) throw InterruptedError();
            size_t want = buf.size();
            if (max_bytes) {
                // A limit that has been used up ends the copy without another read. For example,
                // max_bytes 2.5 MiB reads 1 MiB, 1 MiB, then 0.5 MiB, and stops at zero.
                if (*max_bytes == 0) break;
                want = static_cast<size_t>(std::min<uint64_t>(want, *max_bytes));
            }
            ssize_t n = ::read(in, buf.data(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot read", from);
            }
            if (n == 0) break;
            if (max_bytes) *max_bytes -= static_cast<uint64_t>(n);
            // write may take fewer bytes than offered, so the rest of the piece is written again
            // until all n bytes are out.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    fail("cannot write", part);
                }
                off += w;
            }
            watch.progress();
        }
    } catch (const InterruptedError&) {
        watch.rethrow_stop();
    }
    if (keep_mode) ::fchmod(out, st.st_mode & 07777);
    // Renamed while still held, so no sweep can take the finished file.
    if (::rename(part.c_str(), to.c_str()) != 0) fail("cannot rename to", to);
    done = true;
    // This stops the Fd guard from closing the descriptor a second time. The close result is
    // checked here because a write error can first show up at close.
    out_fd.fd = -1;
    if (::close(out) != 0) {
        int err = errno;
        ::unlink(to.c_str());
        // unlink may change errno, so the close error is put back for fail.
        errno = err;
        fail("cannot write", to);
    }
}

namespace {

class LocalHostPathGuard : public HostPathGuard {
public:
    LocalHostPathGuard(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    ~LocalHostPathGuard() override { release(false); }
    void keep() override { release(true); }

private:
    // Setting fd_ to -1 makes any later release do nothing, so keep followed by the destructor
    // sends "keep" once and waits for the child once.
    void release(bool keep) {
        if (fd_ < 0) return;
        if (keep) (void)!::write(fd_, "keep\n", 5);
        ::close(fd_);
        fd_ = -1;
        // The removal is quick (the owner removed the path already, or keeps it).
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_t pid_;
    int fd_;
};

}  // namespace

std::unique_ptr<HostPathGuard> make_local_path_guard(const std::string& path) {
    int p[2];
    // O_CLOEXEC stops other programs started by vxdiag from inheriting the write end, which would
    // keep the pipe open after the guard is gone.
    if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
    static const std::string script = path_guard_script("\"$1\"");
    // The path is passed as $1, with "vxdiag" as $0, so it is never quoted into the script text.
    std::vector<const char*> argv = {"/bin/sh", "-c", script.c_str(), "vxdiag", path.c_str(), nullptr};
    pid_t pid = fork_caller_reaped();
    if (pid < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return nullptr;
    }
    if (pid == 0) {
        // Its own session: the terminal's Ctrl-C and hang-up are not for it.
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Signals that were ignored or blocked would carry over into the shell through exec, so
        // the defaults are set back first.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
        // dup2 drops O_CLOEXEC, so the pipe's read end stays open across exec as the shell's
        // input.
        if (::dup2(p[0], 0) < 0) ::_exit(127);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(p[0]);
    // The write end is the only end this process still holds, so closing it, even by process
    // death, is the shell's cue to act.
    return std::make_unique<LocalHostPathGuard>(pid, p[1]);
}

}  // namespace vxdiag
