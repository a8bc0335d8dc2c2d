#pragma once
// Turns the --config items of the command line ("key=value", dotted key
// paths, nodes[N] indexes, a few short keys) into a cluster configuration.
#include <string>
#include <vector>

#include "common/tool/file_util.hpp"  // ValueError
#include "common/value.hpp"

namespace vxdiag {

class ConfigOptionsParserUtil {
public:
    // Largest node index an item may name; a larger one is refused rather than
    // making a sequence of millions of empty nodes.
    static constexpr size_t kMaxNodeIndex = 9999;

    ConfigOptionsParserUtil() = default;
    // Throws ValueError "Invalid input format for item '<item>'" for an item
    // without "=", a bad nodes[N] step, or a path that walks through a value.
    Value parse_config(const std::vector<std::string>& items) const;
};

}  // namespace vxdiag
