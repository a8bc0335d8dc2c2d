#pragma once
// Tar helpers shared by the container kinds, whose transfers move one file
// inside a tar stream. Archives live in files, never whole in memory.
#include <cstdio>
#include <string>

struct archive;

namespace vxdiag {

// The last component of a path (trailing slashes ignored) and the directory
// above it ("." when there is none).
std::string path_base_name(const std::string& path);
std::string path_dir_name(const std::string& path);

// Writes to `out` a tar archive that holds the regular file `local_path` as
// `member_name`, with its permission bits and modification time.
void write_file_tar(FILE* out, const std::string& member_name, const std::string& local_path);

// Writes the data of the archive entry just read to `local_path`, through a
// sibling ".part" file renamed into place once complete. `what` names the
// archive in messages.
void extract_entry_to(archive* ar, const std::string& local_path, const std::string& what);

}  // namespace vxdiag
