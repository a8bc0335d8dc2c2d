#pragma once
// The tool's own tuning values: built-in defaults, merged with
// "conf/inner_config.yml" beside the executable, merged with the
// --inner_config items of the command line.
#include <optional>
#include <string>
#include <vector>

#include "common/config/manager.hpp"

namespace vxdiag {

// The built-in map, sections in the order vxdiag, analyze, check, gather, rca.
const Value& DEFAULT_INNER_CONFIG();

// Directory of the running executable (from /proc/self/exe).
std::string executable_dir();

class InnerConfigManager : public Manager {
public:
    // `change_map`: the merged --inner_config items (empty/null when none).
    // `config_path`: the file to read instead of the one beside the executable
    // (tests use it).
    InnerConfigManager(IOPtr stdio, const Value& change_map = Value::object(),
                       std::optional<std::string> config_path = std::nullopt);

    const Value& config() const { return config_; }

    // The file's place: <exe dir>/conf/inner_config.yml, else
    // <exe dir>/../../conf/inner_config.yml, else <exe dir>/../conf/inner_config.yml
    // (the last one is used when none exists); absolute.
    static std::string default_path();

    // Turns --inner_config items ("a.b.c=value") into one change map. An item
    // with an empty key counts for nothing; a refused item throws
    // VXDIAGInvalidArgs with "Key or val (<item>) is illegal: <reason>".
    static Value parse_items(const std::vector<std::string>& items);

private:
    Value config_;
};

}  // namespace vxdiag
