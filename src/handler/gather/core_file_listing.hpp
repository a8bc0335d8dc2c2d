#pragma once
// Reading what a node says about its core files: the `find -ls` listing, the
// core pattern of /etc/sysctl.conf and the listing's modification times.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace vxdiag {

struct CoreFileRecord {
    std::string path;   // full path on the host, unescaped
    int64_t size = 0;   // bytes
    std::string mtime;  // as listed: "Dec 14 11:50" or "Jun  1 2026" (blanks squeezed)
    std::string inode;
    Value as_value() const;  // {"path", "size", "mtime", "inode"}
};

// Where the kernel writes core files, as far as /etc/sysctl.conf tells.
struct CoreDirectory {
    std::optional<std::string> dir;  // an absolute directory to search
    std::string note;                // why there is none, or how the pattern was read; empty when plain
};

class CoreFileListing {
public:
    // Lines of `find ... -type f -ls`: field 1 the inode, field 7 the size,
    // fields 8 to 10 the time, the rest of the line the path (escapes of the
    // listing undone, so blanks and other characters stay part of it). Lines
    // with fewer fields are passed over.
    static std::vector<CoreFileRecord> parse_find_ls(const std::string& text);
    // Undoes the C-style escapes `find -ls` writes ("\ ", "\n", "\\", "\303").
    static std::string unescape(const std::string& listed);

    // The last uncommented "kernel.core_pattern = ..." line of a sysctl.conf
    // text. A pattern that pipes cores to a program ("|...") or names no
    // directory gives none; a directory part holding a "%" specifier is cut
    // before that component (the search below it finds the files).
    static CoreDirectory core_dir_from_sysctl(const std::string& sysctl_text);

    // The listed time as local microseconds at the start of its minute (a time
    // of day gets `current_year`); nullopt when it cannot be read (month names
    // are English).
    static std::optional<int64_t> listed_time_us(const std::string& mtime, int current_year);

    // "y" or "yes" in any case with blanks around.
    static bool is_yes(const std::string& answer);
};

}  // namespace vxdiag
