/*
 * Finds where a program would run from. A name holding a slash is only checked in place; any other
 * name is tried under each non-empty PATH entry, left to right, and the first executable regular
 * file is returned.
 */
#include "common/tool/find_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vxdiag {

namespace {

// An executable regular file (a directory of that name is no program).
bool runnable(const std::string& path) {
    struct stat st {};
    // Passing access with X_OK alone is not enough: a searchable directory of that name passes
    // too, so stat must also show a regular file.
    return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return runnable(program) ? std::optional(program) : std::nullopt;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string p(path);
    size_t start = 0;
    // The <= lets the text after the last colon be tried. Empty entries (as in "/bin::/usr/bin")
    // are skipped, not read as the current directory.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + program;
            if (runnable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace vxdiag
