/*
 * Reads and edits the agent's YAML settings file, by default under the user's home directory, and
 * gives typed access to its keys. Every write goes through update_agent_config, which holds one
 * process-wide lock while it reads the current file, lets a callback change the parsed document
 * and writes the result atomically, keeping the text's layout and comments when yaml_edit_in_place
 * can. Readers call read_agent_config and then agent_setting, which checks a value against the key
 * table's type and falls back to the key's default. The thread-browser preferences are cached for
 * the default path only, and each save of them clears that cache.
 */
#include "handler/agent/session/agent_settings_file.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/yaml_edit.hpp"
#include "common/tool/yaml_utils.hpp"
#include "handler/agent/display/shared_console.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace fs = std::filesystem;

namespace vxdiag::agent {

namespace {

AgentLogger& logger() { return agent_logger("agent.settings_file"); }

// The home directory, found on first use and guarded by g_home_mu.
std::mutex g_home_mu;
std::optional<std::string> g_home;

// HOME wins when it is set and not empty; otherwise the password entry of the effective user is
// used; otherwise "/nonexistent", so a path is still produced.
std::string find_home() {
    const char* h = std::getenv("HOME");
    if (h && *h) return h;
    struct passwd* pw = ::getpwuid(::geteuid());
    if (pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return "/nonexistent";
}

// Every read-change-replace of the file runs under this lock, so two changes
// made at the same moment are both kept.
std::mutex& write_mutex() {
    // A function-local static, so the lock exists before the first write whatever the order of
    // static initialisation.
    static std::mutex mu;
    return mu;
}

// The thread preferences last read from the default path; empty until the first such read and
// after each invalidation.
std::mutex g_thread_cache_mu;
std::optional<ThreadConfig> g_thread_cache;

// The paths are compared only after lexical normalising, so "a/./b" matches "a/b", but a symbolic
// link to the default file does not match.
bool is_default_path(const std::string& path) {
    return fs::path(path).lexically_normal() == fs::path(default_config_path()).lexically_normal();
}

std::string resolve(const std::optional<std::string>& path) { return path ? *path : default_config_path(); }

// The file a name leads to through its symbolic links (a settings file kept
// elsewhere and linked in): written there, so the link stays a link. A loop
// of links gives the name itself, which the write then fails on.
std::string link_target(const std::string& path) {
    fs::path p = path;
    // At most 40 hops; a longer chain or a loop returns the name first asked for. An error reading
    // a link stops at the last name reached. A relative target is joined to the link's own
    // directory: a link at /h/c/agent.yml pointing to ../s/agent.yml gives /h/c/../s/agent.yml.
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p.string();
        fs::path to = fs::read_symlink(p, ec);
        if (ec) return p.string();
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return path;
}

// Said once per file and run: a write that could not keep the file's layout.
void warn_layout_lost(const std::string& path) {
    static std::mutex mu;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mu);
        // The set records each path the first time, so later calls for it return before logging.
        // It is keyed by the name passed in, not by the link target.
        if (!told.insert(path).second) return;
    }
    const std::string text = path +
                             ": its comments could not be kept: this layout (flow style, say) cannot be edited in "
                             "place, so the file was written anew in block style";
    logger().info(text);
    console_print(Line{{"Warning: " + text, "yellow"}});
}

// Makes the directory and its missing parents; the last one, when new, with 0700.
void make_config_dir(const fs::path& dir) {
    // An existing directory, or the empty parent of a bare file name, needs nothing. Parents are
    // made with create_directories' default mode; only the last directory gets 0700, and EEXIST
    // from another creator racing us is not an error.
    if (dir.empty() || fs::is_directory(dir)) return;
    if (dir.has_parent_path() && dir.parent_path() != dir) fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
}

// Type names as Python spells them, used only in the debug message about a suppress value that is
// not a list.
const char* type_name(const Value& v) {
    switch (v.type()) {
        case Value::value_t::string: return "str";
        case Value::value_t::boolean: return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "int";
        case Value::value_t::number_float: return "float";
        case Value::value_t::array: return "list";
        case Value::value_t::object: return "dict";
        case Value::value_t::null: return "NoneType";
        default: return "object";
    }
}

// Sets one key of the threads section, first turning that section into a map if it is not one. On
// success the cached thread preferences are dropped, so the next load reads the file again. On
// failure the `failure` text and the error are logged and false is returned.
bool save_threads_key(const std::string& key, Value value, const std::optional<std::string>& path,
                      const char* failure) {
    std::string error;
    bool ok = update_agent_config(resolve(path), [&](Value& doc) {
        ensure_section(doc, "threads")[key] = value;
        return true;
    }, &error);
    if (!ok) {
        logger().warning(fmt::format("{}: {}", failure, error));
        return false;
    }
    invalidate_thread_config_cache();
    return true;
}

}  // namespace

// The value found on the first call is returned from then on, so a later change to HOME has no
// effect until reset_user_home_dir_for_tests.
const std::string& user_home_dir() {
    std::lock_guard<std::mutex> lock(g_home_mu);
    if (!g_home) g_home = find_home();
    return *g_home;
}

// Also drops the thread cache, because the default path that cache belongs to is built from the
// home directory.
void reset_user_home_dir_for_tests() {
    {
        std::lock_guard<std::mutex> lock(g_home_mu);
        g_home.reset();
    }
    invalidate_thread_config_cache();
}

// With HOME=/home/u the file is /home/u/.vxdiag/config/agent.yml.
std::string default_config_dir() { return user_home_dir() + "/.vxdiag/config"; }
std::string default_config_path() { return default_config_dir() + "/agent.yml"; }

// A file that does not exist returns r as constructed. Inspection and read failures are Read
// errors, a parse failure is a Syntax error, and a top level that is not a map is NotAMap.
AgentConfigRead read_agent_config(const std::string& path) {
    AgentConfigRead r;
    auto fail = [&](AgentConfigRead::ErrorKind kind, std::string why) {
        r.status = AgentConfigRead::Status::Error;
        r.error_kind = kind;
        r.error = std::move(why);
        return r;
    };
    std::error_code ec;
    auto st = fs::status(path, ec);
    // A missing file is not an error here; any other failure to inspect the path is a Read error.
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(AgentConfigRead::ErrorKind::Read, fmt::format("cannot inspect {}: {}", path, ec.message()));
    if (!fs::exists(st)) return r;
    if (fs::is_directory(st)) return fail(AgentConfigRead::ErrorKind::Read, fmt::format("{} is a directory", path));
    std::string text;
    try {
        text = FileUtil::read_file(path);
    } catch (const std::exception& e) {
        return fail(AgentConfigRead::ErrorKind::Read, e.what());
    }
    Value doc;
    try {
        doc = YamlUtils::load(text, path);
    } catch (const std::exception& e) {
        return fail(AgentConfigRead::ErrorKind::Syntax, e.what());
    }
    // A document that loads as null reads as an empty map, so it can still be edited; a list or a
    // scalar at the top is rejected.
    if (doc.is_null()) doc = Value::object();
    if (!doc.is_object())
        return fail(AgentConfigRead::ErrorKind::NotAMap, fmt::format("{}: the top level is not a map", path));
    r.status = AgentConfigRead::Status::Ok;
    r.doc = std::move(doc);
    // The raw text is kept next to the parsed document so that a later write can edit it in place.
    r.text = std::move(text);
    return r;
}

// Replaces any value under `section` that is not a map (a scalar, a list, or a missing key) with
// an empty map, dropping what was there.
Value& ensure_section(Value& doc, const std::string& section) {
    Value& v = doc[section];
    if (!v.is_object()) v = Value::object();
    return v;
}

// A callback that returns false means no change: nothing is written and true is returned. A
// missing file is written by dumping the document; an existing one is edited in place, or dumped
// anew when that fails. Every failure is logged, put in *error when given, and gives false.
bool update_agent_config(const std::string& path, const std::function<bool(Value& doc)>& change, std::string* error,
                         bool create_dir) {
    std::lock_guard<std::mutex> lock(write_mutex());
    auto fail = [&](const std::string& why) {
        logger().error(fmt::format("Could not update {}: {}", path, why));
        if (error) *error = why;
        return false;
    };
    try {
        if (create_dir) make_config_dir(fs::path(path).parent_path());
        // Read and write both go to the file at the end of the links, so a linked settings file
        // stays linked.
        const std::string target = link_target(path);
        AgentConfigRead current = read_agent_config(target);
        if (current.status == AgentConfigRead::Status::Error) return fail(current.error);
        // The callback changes a copy, so current.doc stays as it was read and can be compared
        // with the result for the in-place edit.
        Value doc = current.doc;
        if (!change(doc)) return true;
        std::optional<std::string> edited;
        // Only an existing file has text to edit; for a missing one `edited` stays empty and the
        // whole document is dumped.
        if (current.status == AgentConfigRead::Status::Ok) edited = yaml_edit_in_place(current.text, current.doc, doc);
        // The temporary file goes beside the target and is renamed over it.
        FileUtil::write_file_atomic(target, edited ? *edited : YamlUtils::dump(doc), 0600);
        // Warns only when comments were really lost: the file existed, the in-place edit failed
        // and its text had comments.
        if (!edited && current.status == AgentConfigRead::Status::Ok && yaml_has_comments(current.text))
            warn_layout_lost(path);
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// ---- keys ----

const std::vector<AgentSettingKey> AGENT_SETTING_KEYS = {
    {"llm.api_key", SettingType::Text, nullptr},
    {"llm.base_url", SettingType::Text, nullptr},
    {"llm.model", SettingType::Text, nullptr},
    {"llm.headers", SettingType::TextMap, nullptr},
    {"models.default", SettingType::Text, nullptr},
    {"models.recent", SettingType::Text, nullptr},
    {"models.providers", SettingType::Map, Value::object()},
    {"warnings.suppress", SettingType::TextList, Value::array()},
    {"threads.columns", SettingType::BoolMap, nullptr},
    {"threads.relative_time", SettingType::Bool, true},
    {"threads.sort_order", SettingType::SortOrder, "updated_at"},
    {"ui.theme", SettingType::Text, "brindle"},
    {"ui.tool_approval", SettingType::Bool, true},
    {"ui.show_welcome", SettingType::Bool, true},
    {"ui.show_beta_warning", SettingType::Bool, true},
    {"ui.clear_screen", SettingType::Bool, true},
    {"ui.show_tool_trace", SettingType::Bool, true},
    {"ui.auto_compact", SettingType::Bool, true},
    {"ui.stream_output", SettingType::Bool, false},
    {"ui.show_usage_after_turn", SettingType::Bool, false},
    {"ui.show_usage_cost", SettingType::Bool, false},
    {"ui.prompt", SettingType::Text, "vxdiag agent> "},
    {"ui.context_window_tokens", SettingType::Integer, nullptr},
    {"ui.auto_compact_threshold_ratio", SettingType::Number, 0.85},
    {"ui.auto_compact_min_messages", SettingType::Integer, 2},
    {"vexora_knowledge.enabled", SettingType::Bool, false},
    {"vexora_knowledge.bearer_token", SettingType::Text, ""},
    {"skills.extra_allowed_dirs", SettingType::TextList, nullptr},
    {"skills.enabled", SettingType::Bool, true},
    {"skills.validate", SettingType::Bool, true},
    {"skills.run_script_tool", SettingType::Bool, false},
    {"skills.script_timeout", SettingType::Integer, 60},
    {"skills.directory", SettingType::Text, ""},
    {"mcp.enabled", SettingType::Bool, true},
    {"mcp.servers", SettingType::MapOrJsonText, Value::object()},
    {"mcp_trust.projects", SettingType::TextMap, Value::object()},
    {"async_subagents", SettingType::Map, Value::object()},
};

namespace {

// Gives the value only when it matches the declared type, else nothing, so the caller uses the
// default. Integer rejects 3.0. TextList checks only that the value is a list, not its items.
// TextMap requires every value to be text. MapOrJsonText also takes text holding a JSON object and
// gives the parsed map, so "{\"a\":{}}" becomes {"a":{}}. SortOrder takes only the two column
// names.
std::optional<Value> typed(const Value& v, SettingType type) {
    switch (type) {
        case SettingType::Text: return v.is_string() ? std::optional(v) : std::nullopt;
        case SettingType::Bool: return v.is_boolean() ? std::optional(v) : std::nullopt;
        case SettingType::Integer:
            return v.is_number_integer() || v.is_number_unsigned() ? std::optional(v) : std::nullopt;
        case SettingType::Number: return v.is_number() ? std::optional(v) : std::nullopt;
        case SettingType::TextList: return v.is_array() ? std::optional(v) : std::nullopt;
        case SettingType::TextMap:
            if (!v.is_object()) return std::nullopt;
            for (const auto& [k, item] : v.items())
                if (!item.is_string()) return std::nullopt;
            return v;
        case SettingType::BoolMap:
        case SettingType::Map: return v.is_object() ? std::optional(v) : std::nullopt;
        case SettingType::MapOrJsonText:
            if (v.is_object()) return v;
            if (v.is_string()) {
                try {
                    Value parsed = Value::parse(v.get<std::string>());
                    if (parsed.is_object()) return parsed;
                } catch (const std::exception&) {
                }
            }
            return std::nullopt;
        case SettingType::SortOrder:
            if (v.is_string() && (v.get<std::string>() == "updated_at" || v.get<std::string>() == "created_at"))
                return v;
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Finds the key's table entry (an unknown key throws out_of_range), then walks its dotted path one
// section at a time. With "ui.theme" on {"ui":{"theme":5}} the node 5 is found but is not text, so
// "brindle" is returned. A missing part, or a part that is not a map, also gives the default,
// which is null for keys such as llm.api_key.
Value agent_setting(const Value& doc, std::string_view key) {
    const AgentSettingKey* spec = nullptr;
    for (const auto& k : AGENT_SETTING_KEYS)
        if (key == k.key) spec = &k;
    if (!spec) throw std::out_of_range("unknown agent.yml key " + std::string(key));
    const Value* node = &doc;
    std::string_view rest = key;
    while (node) {
        size_t dot = rest.find('.');
        std::string part(rest.substr(0, dot));
        if (!node->is_object() || !node->contains(part)) {
            node = nullptr;
            break;
        }
        node = &(*node)[part];
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    std::optional<Value> value = node ? typed(*node, spec->type) : std::nullopt;
    Value out = value ? *value : spec->default_value;
    // Only the bearer token is trimmed of surrounding whitespace, after any default has been
    // applied.
    if (key == "vexora_knowledge.bearer_token" && out.is_string()) out = std::string(StringUtils::trim(out.get<std::string>()));
    return out;
}

// ---- warnings ----

bool is_warning_suppressed(const std::string& key, const std::optional<std::string>& path) {
    // A read error is logged at debug level and counts as not suppressed, as does a missing file.
    std::string p = resolve(path);
    AgentConfigRead r = read_agent_config(p);
    if (r.status == AgentConfigRead::Status::Error) {
        logger().debug(fmt::format("Could not read {}: {}", p, r.error));
        return false;
    }
    if (r.status == AgentConfigRead::Status::Missing) return false;
    const Value* warnings = find_path(r.doc, {"warnings"});
    if (!warnings || !warnings->is_object() || !warnings->contains("suppress")) return false;
    const Value& suppress = (*warnings)["suppress"];
    // A suppress value that is not a list is reported at debug level and matches nothing; items
    // that are not text are skipped.
    if (!suppress.is_array()) {
        logger().debug(fmt::format("[warnings].suppress in {} should be a list, got {}", p, type_name(suppress)));
        return false;
    }
    for (const auto& item : suppress)
        if (item.is_string() && item.get<std::string>() == key) return true;
    return false;
}

// Adds the key to warnings.suppress without making a duplicate. A warnings value that is not a
// map, or a suppress value that is not a list, is replaced so the key can be stored.
bool suppress_warning(const std::string& key, const std::optional<std::string>& path) {
    std::string error;
    bool ok = update_agent_config(resolve(path), [&](Value& doc) {
        Value& warnings = ensure_section(doc, "warnings");
        Value& suppress = warnings["suppress"];
        if (!suppress.is_array()) suppress = Value::array();
        for (const auto& item : suppress)
            if (item.is_string() && item.get<std::string>() == key) return true;  // rewritten as a list
        suppress.push_back(key);
        return true;
    }, &error);
    if (!ok) logger().warning(fmt::format("Could not save warning suppression for '{}': {}", key, error));
    return ok;
}

// Removes every matching entry, not just the first. The callback returns false, so nothing is
// written, when there is no suppress list or the key is not in it; the function still returns true
// then. create_dir is false, so a removal never makes the directory.
bool unsuppress_warning(const std::string& key, const std::optional<std::string>& path) {
    std::string error;
    bool ok = update_agent_config(resolve(path), [&](Value& doc) {
        const Value* warnings = find_path(doc, {"warnings"});
        if (!warnings || !warnings->is_object() || !warnings->contains("suppress")) return false;
        // The const lookup above has already shown that both keys exist, so these subscripts add
        // nothing to the document.
        Value& suppress = doc["warnings"]["suppress"];
        if (!suppress.is_array()) return false;
        Value kept = Value::array();
        bool found = false;
        for (auto& item : suppress) {
            if (item.is_string() && item.get<std::string>() == key) found = true;
            else kept.push_back(item);
        }
        if (!found) return false;
        suppress = std::move(kept);
        return true;
    }, &error, false);
    if (!ok) logger().warning(fmt::format("Could not remove warning suppression for '{}': {}", key, error));
    return ok;
}

// ---- thread-browser preferences ----

const std::vector<std::pair<std::string, bool>> THREAD_COLUMN_DEFAULTS = {
    {"thread_id", false},  {"messages", true}, {"created_at", true},     {"updated_at", true},
    {"git_branch", false}, {"cwd", false},     {"initial_prompt", true}, {"agent_name", false},
};

// A linear search; a name not in the list counts as hidden.
bool ThreadConfig::column(const std::string& name) const {
    for (const auto& [k, v] : columns)
        if (k == name) return v;
    return false;
}

ThreadConfig default_thread_config() {
    ThreadConfig c;
    c.columns = THREAD_COLUMN_DEFAULTS;
    return c;
}

// Only a call without a path reads the cache, but any path that resolves to the default file fills
// it. A read error returns the defaults without caching them, so the next call tries the file
// again.
ThreadConfig load_thread_config(const std::optional<std::string>& path) {
    if (!path) {
        std::lock_guard<std::mutex> lock(g_thread_cache_mu);
        if (g_thread_cache) return *g_thread_cache;
    }
    std::string p = resolve(path);
    ThreadConfig cfg = default_thread_config();
    AgentConfigRead r = read_agent_config(p);
    if (r.status == AgentConfigRead::Status::Error) {
        logger().warning(fmt::format("Could not read thread config; using defaults ({})", r.error));
        return cfg;
    }
    if (r.status == AgentConfigRead::Status::Ok) {
        const Value* threads = find_path(r.doc, {"threads"});
        if (threads && threads->is_object()) {
            auto cols = threads->find("columns");
            if (cols != threads->end() && cols->is_object()) {
                // Only the default columns are read, so unknown names in the file are ignored and
                // values that are not booleans keep the default: {messages: false, extra: true}
                // hides messages and ignores extra.
                for (auto& [name, shown] : cfg.columns) {
                    auto it = cols->find(name);
                    if (it != cols->end() && it->is_boolean()) shown = it->get<bool>();
                }
            }
            auto rel = threads->find("relative_time");
            if (rel != threads->end() && rel->is_boolean()) cfg.relative_time = rel->get<bool>();
            auto order = threads->find("sort_order");
            if (order != threads->end() && order->is_string()) {
                std::string o = order->get<std::string>();
                if (o == "updated_at" || o == "created_at") cfg.sort_order = o;
            }
        }
    }
    if (is_default_path(p)) {
        std::lock_guard<std::mutex> lock(g_thread_cache_mu);
        g_thread_cache = cfg;
    }
    return cfg;
}

void invalidate_thread_config_cache() {
    std::lock_guard<std::mutex> lock(g_thread_cache_mu);
    g_thread_cache.reset();
}

std::vector<std::pair<std::string, bool>> load_thread_columns(const std::optional<std::string>& path) {
    return load_thread_config(path).columns;
}
bool load_thread_relative_time(const std::optional<std::string>& path) { return load_thread_config(path).relative_time; }
std::string load_thread_sort_order(const std::optional<std::string>& path) { return load_thread_config(path).sort_order; }

// The map built here replaces the stored one, so any column left out of `columns` is removed from
// the file.
bool save_thread_columns(const std::vector<std::pair<std::string, bool>>& columns,
                         const std::optional<std::string>& path) {
    Value map = Value::object();
    for (const auto& [k, v] : columns) map[k] = v;
    return save_threads_key("columns", std::move(map), path, "Could not save thread column preferences");
}

bool save_thread_relative_time(bool relative_time, const std::optional<std::string>& path) {
    return save_threads_key("relative_time", relative_time, path, "Could not save thread relative_time preference");
}

// An invalid order is rejected before anything is written, with invalid_argument rather than the
// false that a failed save returns.
bool save_thread_sort_order(const std::string& sort_order, const std::optional<std::string>& path) {
    if (sort_order != "updated_at" && sort_order != "created_at")
        throw std::invalid_argument(
            fmt::format("Invalid sort_order {}; expected 'updated_at' or 'created_at'", quoted_literal(sort_order)));
    return save_threads_key("sort_order", sort_order, path, "Could not save thread sort_order preference");
}

// ---- quoting in messages ----

std::string value_repr(const Value& value) {
    // Spells values in Python literal style for messages: text and map keys through
    // quoted_literal, booleans as True/False, null as None, and lists and maps recursively with ",
    // " between items; numbers use dump.
    switch (value.type()) {
        case Value::value_t::string: return quoted_literal(value.get<std::string>());
        case Value::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Value::value_t::null: return "None";
        case Value::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += value_repr(item);
            }
            return out + "]";
        }
        case Value::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += quoted_literal(k) + ": " + value_repr(v);
            }
            return out + "}";
        }
        default: return value.dump();
    }
}

}  // namespace vxdiag::agent
