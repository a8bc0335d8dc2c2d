#pragma once
// Where a program would be found on the search path.
#include <optional>
#include <string>

namespace vxdiag {

// The first executable regular file `program` in the directories of PATH, or
// nullopt (also when PATH is unset). A name holding a "/" is taken as it
// stands.
std::optional<std::string> find_on_path(const std::string& program);

}  // namespace vxdiag
