#pragma once
// Files that are written in pieces and must never be seen half done.
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

// A file that becomes visible under its name only when complete: written
// unnamed in the target's directory (O_TMPFILE) and linked at the end, so a
// stop, a failure or even a kill leaves nothing behind. Where the file system
// has no unnamed files, a hidden name in the same directory is used and
// removed on failure. Mode 0600.
class PendingFile {
public:
    explicit PendingFile(std::string target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    void write(std::string_view data);
    // Appends the bytes of `fd` from its start to its end (the kernel copies
    // them where it can).
    void append_file(int fd);
    int fd() const { return fd_; }

    // Gives the file its name. False when the target exists: nothing is
    // replaced unless `replace`. With `durable`, the data reach the disk first.
    bool publish(bool durable = true, bool replace = false);

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
};

// An unnamed scratch file in `dir` (the file system's temporary directory
// when empty), gone with its descriptor whatever ends the process. Mode 0600.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& dir = {});
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    void write(std::string_view data);
    // Back to the start, for reading what was written.
    void rewind();
    // Up to `n` bytes into `buf`; 0 at the end.
    size_t read(char* buf, size_t n);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A download's "<target>.part": created (or truncated) for writing and held
// under a lock (flock) for as long as the descriptor is open, so that a
// later run can tell a live download from the leftover of a run that was
// killed. Throws VXDIAGException naming the file when it cannot be made.
int open_part_file(const std::string& part, int mode = 0644);

// Removes every "*.part" file up to `depth` directory levels below `dir`
// that no live process holds (see open_part_file); returns the paths
// removed. Symbolic links are not followed.
std::vector<std::string> sweep_part_files(const std::string& dir, int depth = 4);

}  // namespace vxdiag
