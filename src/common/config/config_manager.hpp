#pragma once
// The cluster configuration: ~/.vxdiag/config.yml (or a -c file, possibly
// encrypted, or only --config items) and its four views, in which every host
// is a node record with all its keys filled in.
#include <optional>
#include <string>
#include <vector>

#include "common/config/manager.hpp"

namespace vxdiag {

class ConfigManager : public Manager {
public:
    // The most a cluster configuration file may hold. A file of thousands of
    // fully written node records stays well below a megabyte; a file past
    // this is no cluster description (a log or a dump named by mistake) and
    // would cost seconds and hundreds of megabytes to read.
    static constexpr size_t kMaxFileBytes = 4u << 20;

    // The template written when the default file is missing.
    static const Value& DEFAULT_CONFIG_DATA();
    // "~/.vxdiag/config.yml" with the home directory expanded.
    static std::string default_config_path();

    // With `config_items`, the document is built from them alone (no file is
    // read or written). Otherwise `config_file` (or the default file, written
    // from the template when missing) is read; a name ending in ".encrypted"
    // needs `config_password`. `inner_config` supplies the encryption salt.
    // Throws VXDIAGException when an encrypted file cannot be opened and
    // ValueError for a bad item.
    explicit ConfigManager(const std::string& config_file = "", IOPtr stdio = nullptr,
                           const std::vector<std::string>& config_items = {},
                           const std::optional<std::string>& config_password = std::nullopt,
                           const Value& inner_config = Value());

    Value& config_data() { return config_data_; }
    const Value& config_data() const { return config_data_; }
    // The path read; nothing when the items were used.
    const std::optional<std::string>& config_file() const { return config_file_; }
    // Why the file could not be used (unreadable, not a file, not YAML, not a
    // mapping), with the parser's line and column; nothing when it loaded.
    // The document is then empty.
    const std::optional<std::string>& load_error() const { return load_error_; }

    // Views, computed anew from the document on every call.
    Value get_vx_cluster_config() const;
    Value get_vxproxy_config() const;
    Value get_wqm_config() const;
    Value get_zmc_config() const;

    // Replaces each top-level section named in `new_data` (a map, else
    // ValueError "new_config_data must be a dictionary"). With `save`, writes
    // the whole document to the file (keys sorted, 0600, replaced atomically;
    // an encrypted file is written encrypted again).
    void update_config_data(const Value& new_data, bool save = false);

    // One key of the record with that address in the server ("vxcluster") or
    // proxy ("vxproxy") view; null when there is none.
    Value get_node_config(const std::string& kind, const std::string& ip, const std::string& key) const;

    // A node record of a section ("vxcluster", "vxproxy" or "wqm").
    static Value node_record(const std::string& section, const Value& node, const Value& global);

private:
    void load_file(const std::string& path);
    Value servers_of(const std::string& section) const;

    // A file of up to this many bytes is written whole to the trace log.
    static constexpr size_t kLoggedWhole = 64u << 10;

    Value config_data_ = Value::object();
    size_t text_bytes_ = 0;  // of the file's text (decrypted), once read
    std::optional<std::string> config_file_;
    std::optional<std::string> load_error_;
    std::optional<std::string> password_;
    std::string salt_;
};

}  // namespace vxdiag
