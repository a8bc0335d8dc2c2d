#pragma once
// Choosing a scene's step set by the cluster's version.
#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

// The index of the first step set (a map) in `steps` that admits the
// version held by `cluster["version"]`: a step set without "version" admits
// every version; otherwise "version" is a range such as "[4.0.0.0,4.2.0.0)"
// ("[" "]" include an end, "(" ")" exclude it, "*" leaves it open; blanks are
// ignored). 0 when the cluster has no version, -1 when no step set admits
// it. A malformed range or version fails with VXDIAGException
// "filter_by_version Exception : <reason>".
int filter_by_version(const Value& steps, const Value& cluster, const IOPtr& io = nullptr);

}  // namespace vxdiag
