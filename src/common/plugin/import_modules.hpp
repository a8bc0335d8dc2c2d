#pragma once
// Loading every plug-in of one directory.
#include <map>
#include <string>

#include "common/errors.hpp"
#include "common/io/io.hpp"
#include "common/plugin/plugin_host.hpp"

namespace vxdiag {

class ImportModulesException : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ImportModulesException"; }
};

// Loads every `<stem>.lua` file lying directly in `dir` that defines a
// global table named like its stem, and returns them by stem. Other files,
// and plug-ins that fail to load, are reported and skipped; a directory that
// cannot be read fails with ImportModulesException.
std::map<std::string, PluginModulePtr> import_modules(const std::string& dir, const IOPtr& io = nullptr);

}  // namespace vxdiag
