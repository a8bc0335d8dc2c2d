#pragma once
// The hint at the end of a run that a newer release of the tool is
// recommended. Asks the release service set in the inner configuration; with
// no service set it does nothing. It never fails a run.
#include <string>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

class ReleaseCheck {
public:
    static constexpr const char* PATH = "/api/v1/download-center/releases";

    // The hint lines for the service's answer: one per product of the fourth
    // category whose description names vxdiag and whose recommended version
    // is greater than `current`. Throws VXDIAGException when the answer lacks
    // a member the check needs.
    static std::vector<std::string> hints(const Value& answer, const std::string& current);
};

// Asks the release service and prints the hints. An unreachable service is
// silent; any other failure is one verbose line "Error: {e}".
void check_new_vxdiag_version(const IOPtr& stdio, const Value& inner_config);

}  // namespace vxdiag
