#pragma once
// The program's dynamic value: option records, configuration views, result data
// and context variables are all JSON-shaped maps that keep insertion order.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vxdiag {

using Value = nlohmann::ordered_json;

// The one JSON text writer: members separated by ", ", keys by ": ", insertion
// order kept. indent < 0 gives one line; otherwise lines indented by `indent`
// blanks per level. ensure_ascii escapes every non-ASCII character as \uXXXX.
// The text is always valid UTF-8: bytes of a string that are no UTF-8 (a file
// name from a host, say) are written as U+FFFD.
std::string json_dumps(const Value& v, bool ensure_ascii = false, int indent = -1);
// The same writer appending to `out`, for a value standing at nesting level
// `depth` of a larger text that the caller writes piece by piece.
void json_append(std::string& out, const Value& v, bool ensure_ascii = false, int indent = -1, int depth = 0);
// Appends `text` as a JSON string literal.
void json_append_string(std::string& out, std::string_view text, bool ensure_ascii = false);

// Drops every byte sequence that is not valid UTF-8.
std::string utf8_drop_invalid(std::string_view bytes);
// Replaces every invalid UTF-8 sequence by one U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

// Truth of a value as a dynamic language would see it: null, false, 0, "" and
// empty containers are false.
bool value_truthy(const Value& v);

// Text form of a value: a string as it is, anything else as its JSON text.
std::string value_text(const Value& v);

// The member reached by following `path` through nested maps, or null when a
// step is missing or not a map.
const Value* find_path(const Value& v, std::initializer_list<const char*> path);

// Equal content: maps compared member by member whatever their key order
// (records that went through a plug-in come back with sorted keys), lists
// item by item, and an empty map equal to an empty list (a plug-in cannot
// tell them apart); numbers by value.
bool same_content(const Value& a, const Value& b);

// Appends a member to a map without looking for an existing one (a map
// looks keys up one by one, which makes building a large map quadratic).
// The caller guarantees that `key` is not in the map yet.
void append_member(Value& object, std::string key, Value value);

// Booleans read from text: "false", "0", "no", "off" (any case) and "" are false.
bool text_to_bool(std::string_view text);

}  // namespace vxdiag
