#pragma once
// Tar helpers shared by the container kinds, whose transfers move one file
// inside a tar stream. Archives live in files, never whole in memory.
#include <cstdio>
#include <memory>
#include <string>

struct archive;

namespace vxdiag {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
// A stdio file closed when it goes out of scope.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Removes a file when the scope ends; an empty path (set once the file is
// kept) removes nothing.
struct FileRemover {
    std::string path;
    ~FileRemover();
};

// The last component of a path (trailing slashes ignored) and the directory
// above it ("." when there is none).
std::string path_base_name(const std::string& path);
std::string path_dir_name(const std::string& path);

// Writes to `out` a tar archive that holds the regular file `local_path` as
// `member_name`, with its permission bits and modification time.
void write_file_tar(FILE* out, const std::string& member_name, const std::string& local_path);

// Fails a write to a spooled archive (a temporary file on the control host)
// with the system's reason: errno as the failed call left it.
[[noreturn]] void spool_write_failed();

// Writes the data of the archive entry just read to `local_path`, through a
// sibling ".part" file renamed into place once complete. `what` names the
// archive in messages.
void extract_entry_to(archive* ar, const std::string& local_path, const std::string& what);

}  // namespace vxdiag
