#pragma once
// Local directory operations that report through an optional console and
// answer true/false instead of failing.
#include <string>

#include "common/io/io.hpp"

namespace vxdiag {

class DirectoryUtil {
public:
    // Makes the directory and its missing parents (mode subject to the umask).
    // True also when the path already exists, even as a file.
    static bool mkdir(const std::string& path, unsigned mode = 0755, const IOPtr& stdio = nullptr);
    // Removes a directory tree, or only the link when the path is a symbolic
    // link. True when removed or when nothing was there.
    static bool rm(const std::string& path, const IOPtr& stdio = nullptr);
};

}  // namespace vxdiag
