/*
 * Creates and removes local directories. Each failure is caught inside the call and turned into a
 * console message and a false result. mkdir builds the path one component at a time; rm deletes a
 * whole tree, or only the link when the path is one.
 */
#include "common/tool/directory_util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace vxdiag {
namespace fs = std::filesystem;

namespace {
// A failure type of its own, so the catch in mkdir meets only the failures raised here.
struct FsFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace

bool DirectoryUtil::mkdir(const std::string& path, unsigned mode, const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    io->verbose(fmt::format("mkdir {}", path));
    std::error_code ec;
    // symlink_status does not follow links, so any entry already at the path counts as done
    // without further checks, even a dangling link or a plain file.
    if (fs::exists(fs::symlink_status(path, ec))) return true;
    // Walk the parents so that each new directory gets `mode`, and so that a
    // file in the way is named precisely.
    fs::path p = fs::path(path).lexically_normal();
    fs::path cur;
    try {
        for (const auto& part : p) {
            if (part.empty()) continue;
            cur /= part;
            struct stat st {};
            if (::stat(cur.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) throw FsFailure(fmt::format("{} is not a directory", cur.string()));
                continue;
            }
            // EEXIST is accepted, so a directory made by someone else between the stat and this
            // call is no error.
            if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
                throw FsFailure(fmt::format("failed to create directory {}: {}", cur.string(), std::strerror(errno)));
        }
        return true;
    } catch (const FsFailure& e) {
        std::string what = e.what();
        // The console message names the requested path, not the component that failed. The text of
        // the caught message decides which of the two wordings is used.
        if (what.find(" is not a directory") != std::string::npos) {
            io->error(fmt::format("{} is not a directory", path));
        } else {
            io->error(fmt::format("failed to create directory {}", path));
        }
        io->exception();
        return false;
    }
}

bool DirectoryUtil::rm(const std::string& path, const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    io->verbose(fmt::format("rm {}", path));
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return true;
    try {
        // The link itself is unlinked and never followed, so the tree it points to is left intact.
        if (fs::is_symlink(st)) {
            if (::unlink(path.c_str()) != 0) throw FsFailure(std::strerror(errno));
            return true;
        }
        if (!fs::is_directory(st)) throw FsFailure(fmt::format("{}: not a directory", path));
        // remove_all throws filesystem_error on failure, which the catch below reports like the
        // other failures.
        fs::remove_all(path);
        return true;
    } catch (const std::exception&) {
        io->error(fmt::format("failed to remove {}", path));
        io->exception();
        return false;
    }
}

}  // namespace vxdiag
