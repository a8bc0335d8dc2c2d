#pragma once
// The program's only door to YAML. Documents become Values; plain scalars are
// typed the way a YAML 1.1 loader types them, and text that would read back as
// another type is quoted on output, so a round trip never changes a type.
// yaml-cpp stays inside yaml_utils.cpp.
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace vxdiag {

// A document that does not parse, or holds what a safe loader refuses.
// The message names the source (file path) and the line and column.
class YamlError : public VXDIAGException {
public:
    YamlError(const std::string& msg, int line = 0, int column = 0)
        : VXDIAGException(msg), line_(line), column_(column) {}
    const char* kind() const override { return "YAMLError"; }
    int line() const { return line_; }      // 1-based; 0 when unknown
    int column() const { return column_; }  // 1-based; 0 when unknown

private:
    int line_;
    int column_;
};

class YamlUtils {
public:
    // Parses one document (an empty text gives null). `source` names it in errors.
    static Value load(std::string_view text, const std::string& source = "<string>");
    // Reads and parses a file; a missing or unreadable file is a YamlError too.
    static Value load_file(const std::string& path);
    // Block style, keys in insertion order (or sorted), UTF-8 unescaped (or,
    // with `ascii`, every non-ASCII character written as an escape).
    static std::string dump(const Value& data, bool sort_keys = false, bool ascii = false);

    // The YAML 1.1 reading of a plain (unquoted, untagged) scalar.
    static Value resolve_plain(std::string_view scalar);
    // True when `text`, written plain, would read back as something other than
    // the same text (so it must be quoted).
    static bool needs_quotes(std::string_view text);

    // True for an existing regular file whose name ends in ".yaml" or ".yml".
    static bool is_yaml_file(const std::string& path);
    // The parsed document, or nothing when the path is not such a file. A parse
    // error fails with "Error loading YAML from file, error: {0}".
    static std::optional<Value> read_yaml_data(const std::string& path);
    // Writes the file anew / appends one more block to it.
    static void write_yaml_data(const Value& data, const std::string& path);
    static void write_yaml_data_append(const Value& data, const std::string& path);
};

}  // namespace vxdiag
