#pragma once
// The one confinement of every plug-in kind (gather code scenes, inspection
// tasks, root-cause scenes): a plug-in reaches only the hosts of the
// configuration and, on the control host, only the directory its run gives it.
#include <string>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::plugin_confinement {

// The configured node record a plug-in's node table stands for: one of the
// records of `node_lists` (lists of node records) with the same content,
// the secrets ("password", "ssh_password") and host clients ("ssher",
// "ssh_client") left out on both sides, so a record handed out without its
// passwords still names its node. The configured record is returned; a table
// that names no configured node (made up, or changed in any other key) is
// refused with VXDIAGInvalidArgs "<who>: the node is not a node record of
// <where>".
Value configured_node(const std::vector<const Value*>& node_lists, const Value& given, const std::string& who,
                      const std::string& where);

// `path` when it lies inside `root` once links are resolved, else
// VXDIAGInvalidArgs "path <path> lies outside <what> <root>". A relative path
// is taken from `base` (`root` when empty; "." for the current directory).
// The root is the caller's, never a plug-in's.
std::string local_path(const std::string& root, const std::string& path, const std::string& what,
                       const std::string& base = "");

// A new directory `name` under `parent` (made with its parents when
// missing), created exclusively: when the name is taken (another run in the
// same second), "_1", "_2", ... is appended until one is free. Returns its
// path; throws VXDIAGException when none can be made.
std::string make_run_dir(const std::string& parent, const std::string& name);

}  // namespace vxdiag::plugin_confinement
