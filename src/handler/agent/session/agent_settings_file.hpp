#pragma once
// The agent's settings file `~/.vxdiag/config/agent.yml`: its location, the
// one write rule every writer follows, the suppressed start-up warnings and
// the thread-browser preferences. Model keys are read and written by
// model_config.hpp on top of the same helpers.
//
// Write rule: under one process-wide lock, read the whole file (a file that
// exists but cannot be read or parsed stops the writer: nothing is written),
// change one key, write the file with only the changed keys' lines rewritten
// (the user's comments, blank lines and key order stay; a layout that cannot
// be edited in place is written whole as block-style YAML) to a fresh ".tmp"
// file (exclusive, mode 0600) beside it and rename that over agent.yml; on
// failure the temporary file is removed and the old file stays as it was.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tool/quoted_literal.hpp"
#include "common/value.hpp"

namespace vxdiag::agent {

// The user's home directory, taken once (on first use) for the life of the
// process; "/nonexistent" when it cannot be determined.
const std::string& user_home_dir();
// Takes the home directory afresh from the environment (tests only).
void reset_user_home_dir_for_tests();

// `~/.vxdiag/config` and `~/.vxdiag/config/agent.yml` under user_home_dir().
std::string default_config_dir();
std::string default_config_path();

// The parsed file: Missing, Ok (doc is a map; an empty document gives an
// empty map) or Error (cannot be read, does not parse, or its top level is
// not a map; `error` says why).
struct AgentConfigRead {
    enum class Status { Missing, Ok, Error };
    enum class ErrorKind { None, Read, Syntax, NotAMap };
    Status status = Status::Missing;
    ErrorKind error_kind = ErrorKind::None;
    Value doc = Value::object();
    std::string error;
    std::string text;  // the file as read (Ok only)
};
AgentConfigRead read_agent_config(const std::string& path);

// The write rule around `change`, which edits the parsed map (empty for a
// missing file). `change` returns false to write nothing (the call then
// returns true). With `create_dir`, the file's directory is made first
// (mode 0700 when new). False on any failure, with `error` set.
bool update_agent_config(const std::string& path, const std::function<bool(Value& doc)>& change,
                         std::string* error = nullptr, bool create_dir = true);

// The map at `doc[section]`, made (or replacing a non-map value) when needed.
Value& ensure_section(Value& doc, const std::string& section);

// ---- the keys of the file ----

// Type of a key; a value of another type counts as absent for its readers.
enum class SettingType {
    Text,           // a text
    Bool,           // true/false (YAML 1.1 words included; a quoted text is no boolean)
    Integer,        // a whole number, not a boolean
    Number,         // a whole or fractional number, not a boolean
    TextList,       // a list (its text items count)
    TextMap,        // a map whose values are all texts
    BoolMap,        // a map (its boolean values count)
    Map,            // any map
    MapOrJsonText,  // a map, or a text holding a JSON object
    SortOrder,      // "updated_at" or "created_at"
};

struct AgentSettingKey {
    const char* key;  // dotted path, e.g. "ui.tool_approval"
    SettingType type;
    Value default_value;  // null: none
};

// Every key of agent.yml with its type and default.
extern const std::vector<AgentSettingKey> AGENT_SETTING_KEYS;

// The value of `key` (one of AGENT_SETTING_KEYS) in a parsed file: the file's
// value when it has the key's type, else the default. A JSON text under a
// MapOrJsonText key comes back parsed; `vexora_knowledge.bearer_token` comes
// back trimmed. Throws std::out_of_range for a key not in the table.
Value agent_setting(const Value& doc, std::string_view key);

// ---- suppressed start-up warnings (`warnings.suppress`) ----

bool is_warning_suppressed(const std::string& key, const std::optional<std::string>& path = std::nullopt);
bool suppress_warning(const std::string& key, const std::optional<std::string>& path = std::nullopt);
bool unsuppress_warning(const std::string& key, const std::optional<std::string>& path = std::nullopt);

// ---- thread-browser preferences (`threads`) ----

// The eight columns in display order with their defaults.
extern const std::vector<std::pair<std::string, bool>> THREAD_COLUMN_DEFAULTS;

struct ThreadConfig {
    std::vector<std::pair<std::string, bool>> columns;  // always the eight columns, in order
    bool relative_time = true;
    std::string sort_order = "updated_at";  // or "created_at"

    bool column(const std::string& name) const;
    bool operator==(const ThreadConfig&) const = default;
};

ThreadConfig default_thread_config();
// Cached when read from the default path (also when that path is given);
// a file that cannot be read gives the defaults, uncached.
ThreadConfig load_thread_config(const std::optional<std::string>& path = std::nullopt);
void invalidate_thread_config_cache();

std::vector<std::pair<std::string, bool>> load_thread_columns(const std::optional<std::string>& path = std::nullopt);
bool load_thread_relative_time(const std::optional<std::string>& path = std::nullopt);
std::string load_thread_sort_order(const std::optional<std::string>& path = std::nullopt);

bool save_thread_columns(const std::vector<std::pair<std::string, bool>>& columns,
                         const std::optional<std::string>& path = std::nullopt);
bool save_thread_relative_time(bool relative_time, const std::optional<std::string>& path = std::nullopt);
// Throws std::invalid_argument for anything but "updated_at" and "created_at".
bool save_thread_sort_order(const std::string& sort_order, const std::optional<std::string>& path = std::nullopt);

// The toolbox's quoted literal (common/tool/quoted_literal.hpp) under the
// name older callers use.
inline std::string quoted_repr(std::string_view text) { return quoted_literal(text); }
// A value in the same notation (True/False, None, numbers, quoted texts,
// lists and maps).
std::string value_repr(const Value& value);

}  // namespace vxdiag::agent
