/*
 * Holds the checks that keep a plug-in to configured hosts and to a directory the caller chose.
 * configured_node compares a plug-in's node table with the configured records, with secrets and
 * host clients removed from both, and returns the configured record itself. local_path hands the
 * check to FileUtil::confined_path, with the base defaulting to the root. make_run_dir claims a
 * fresh directory by trying numbered names.
 */
#include "common/plugin/plugin_confinement.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag::plugin_confinement {

namespace {

// A node record as compared: no secrets, no host clients.
Value identity_of(const Value& node) {
    Value v = StringUtils::node_cut_passwd_for_log(node);
    if (v.is_object()) {
        v.erase("ssher");
        v.erase("ssh_client");
    }
    return v;
}

}  // namespace

Value configured_node(const std::vector<const Value*>& node_lists, const Value& given, const std::string& who,
                      const std::string& where) {
    // A given value that is not an object never matches and goes straight to the throw.
    if (given.is_object()) {
        Value wanted = identity_of(given);
        for (const Value* list : node_lists) {
            if (!list || !list->is_array()) continue;
            // The configured record is returned, passwords and clients included, never the
            // plug-in's own copy.
            for (const auto& node : *list)
                if (node.is_object() && same_content(identity_of(node), wanted)) return node;
        }
    }
    throw VXDIAGInvalidArgs(who + ": the node is not a node record of " + where);
}

std::string local_path(const std::string& root, const std::string& path, const std::string& what,
                       const std::string& base) {
    return FileUtil::confined_path(root, path, what, base.empty() ? root : base);
}

std::string make_run_dir(const std::string& parent, const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(parent, ec);
    // create_directories can report an error even though the directory exists by the time it
    // returns, so only a directory that is still missing is fatal.
    if (ec && !fs::is_directory(parent))
        throw VXDIAGException(fmt::format("cannot create {0}: {1}", parent, ec.message()));
    for (int n = 0; n < 10000; ++n) {
        std::string path = (fs::path(parent) / (n == 0 ? name : fmt::format("{0}_{1}", name, n))).string();
        // mkdir fails with EEXIST instead of reusing a directory, so two runs never share one.
        // With "run" and "run_1" taken, the loop returns "<parent>/run_2".
        if (::mkdir(path.c_str(), 0755) == 0) return path;
        if (errno != EEXIST)
            throw VXDIAGException(fmt::format("cannot create {0}: {1}", path, std::strerror(errno)));
    }
    throw VXDIAGException(fmt::format("cannot create a directory named {0} in {1}: every name is taken", name, parent));
}

}  // namespace vxdiag::plugin_confinement
