#pragma once
// Base of the configuration loaders: a path, a console and YAML reading that
// reports problems on the console instead of failing.
#include <optional>
#include <string>

#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

class Manager : public SafeStdio {
public:
    // Creates the file's directory (or, for a path without a file extension,
    // the path itself as a directory); a failure is reported and loading goes on.
    Manager(std::string path, IOPtr stdio);
    virtual ~Manager() = default;

    const std::string& path() const { return path_; }

    // The file as a YAML document, or nothing after reporting
    // "Configuration file '<path>' not found." or "Error parsing YAML file: <why>".
    std::optional<Value> load_config();
    // The file merged one level deep over `defaults`: a section missing or
    // empty in the file comes whole from the defaults; a present section gets
    // only the keys it lacks; sections and keys only the file has stay.
    Value load_config_with_defaults(const Value& defaults);

    // The one-level merge itself (exposed for tests and other loaders).
    static Value merge_with_defaults(Value file_doc, const Value& defaults);
    // Deep merge of `change` into `base`: maps merge, anything else replaces.
    static void deep_merge(Value& base, const Value& change);

protected:
    // For loaders that may not use a file at all; call init_path() to take one.
    explicit Manager(IOPtr stdio) : SafeStdio(std::move(stdio)) {}
    void init_path(std::string path);

    std::string path_;
};

}  // namespace vxdiag
