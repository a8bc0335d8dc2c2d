#pragma once
// Choosing a scene's step set by the cluster's version.
#include <string>

#include "common/context.hpp"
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

// The version text of the component a scene targets: "vxserver" or "other" for
// the database server, "vxproxy" for the proxy; absent when the component
// printed nothing (filter_by_version then treats the version as missing).
// Prints through the context's console; `io` is accepted for callers that
// pass one and not used. Fails with VXDIAGException
// "can't get <type> version, Exception: <reason>".
std::optional<std::string> get_version_by_type(const HandlerContext& context, const std::string& type,
                                               const IOPtr& io = nullptr);

}  // namespace vxdiag
