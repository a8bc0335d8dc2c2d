/*
 * Supplies the shared base for configuration managers. It stores the config path, creates the
 * directory that path needs, loads a YAML document from it and completes it from a defaults map.
 * The two merge helpers differ in depth: merge_with_defaults fills only missing sections and their
 * missing top-level keys, while deep_merge overlays a change map recursively.
 */
#include "common/config/manager.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/yaml_utils.hpp"

namespace vxdiag {
namespace fs = std::filesystem;

Manager::Manager(std::string path, IOPtr stdio) : SafeStdio(std::move(stdio)) { init_path(std::move(path)); }

void Manager::init_path(std::string path) {
    path_ = std::move(path);
    fs::path p(path_);
    // "dir/config.yml" creates "dir", and a path without an extension such as "dir/store" is
    // created as a directory itself. "config.yml" alone creates nothing.
    if (p.has_parent_path() && p.has_extension()) {
        DirectoryUtil::mkdir(p.parent_path().string(), 0755, this->stdio);
    } else if (!p.has_extension()) {
        DirectoryUtil::mkdir(path_, 0755, this->stdio);
    }
}

std::optional<Value> Manager::load_config() {
    struct stat st {};
    // A missing file is reported through stdio and gives no document, as does a YAML parse error,
    // so callers fall back to the defaults alone.
    if (::stat(path_.c_str(), &st) != 0) {
        try {
            throw VXDIAGConfNotFoundException(fmt::format("Configuration file '{}' not found.", path_));
        } catch (const VXDIAGException&) {
            stdio->exception(fmt::format("Configuration file '{}' not found.", path_));
        }
        return std::nullopt;
    }
    try {
        return YamlUtils::load_file(path_);
    } catch (const YamlError& e) {
        stdio->exception(fmt::format("Error parsing YAML file: {}", e.what()));
        return std::nullopt;
    }
}

Value Manager::merge_with_defaults(Value doc, const Value& defaults) {
    if (!doc.is_object()) doc = Value::object();
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        const std::string& section = it.key();
        const Value& def = it.value();
        if (def.is_object()) {
            auto found = doc.find(section);
            // A section that is missing, null or an empty map takes its default whole. An existing
            // map gains only the keys it lacks, one level deep: {logger: {log_level: "DEBUG"}}
            // keeps DEBUG and gains the other logger keys.
            if (found == doc.end() || found->is_null() || (found->is_object() && found->empty())) {
                doc[section] = def;
            } else if (found->is_object()) {
                for (auto kv = def.begin(); kv != def.end(); ++kv)
                    if (!found->contains(kv.key())) (*found)[kv.key()] = kv.value();
            }
            // A section the file gives as a non-map is the file's choice; keep it.
        } else if (!doc.contains(section)) {
            // Defaults that are not maps only fill keys that are absent.
            doc[section] = def;
        }
    }
    return doc;
}

void Manager::deep_merge(Value& base, const Value& change) {
    if (!change.is_object()) return;
    if (!base.is_object()) base = Value::object();
    for (auto it = change.begin(); it != change.end(); ++it) {
        auto found = base.find(it.key());
        // Maps on both sides merge recursively; otherwise the change replaces the value, including
        // a map replacing a scalar or a scalar replacing a map.
        if (found != base.end() && it.value().is_object() && found->is_object()) {
            deep_merge(*found, it.value());
        } else {
            base[it.key()] = it.value();
        }
    }
}

Value Manager::load_config_with_defaults(const Value& defaults) {
    auto doc = load_config();
    return merge_with_defaults(doc ? *doc : Value::object(), defaults);
}

}  // namespace vxdiag
