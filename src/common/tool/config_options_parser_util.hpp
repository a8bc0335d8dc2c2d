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
    // Largest node index an item may name (4,096 nodes). A cluster's server
    // hosts number in the hundreds at most, and a list typed on a command
    // line far fewer; an index past this is a slip (a stray digit), and every
    // index below it makes an empty node that each command then visits.
    static constexpr size_t kMaxNodeIndex = 4095;

    ConfigOptionsParserUtil() = default;
    // Throws ValueError "Invalid input format for item '<item>'" for an item
    // without "=", a bad nodes[N] step, or a path that walks through a value.
    Value parse_config(const std::vector<std::string>& items) const;
};

}  // namespace vxdiag
