#pragma once
// One-line summaries of tool calls for the transcript, printable text of
// tool results, and durations. Shown values never carry dangerous Unicode
// unannounced, and values of secret-looking keys are never shown.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "handler/agent/display/glyphs.hpp"

namespace vxdiag::agent {

// Default time limit of the shell tool `execute`: a call asking for exactly
// this limit shows no time-out part.
inline constexpr long long DEFAULT_EXECUTE_TIMEOUT_SECONDS = 120;

inline constexpr std::string_view HIDDEN_CHARS_MARKER = " [hidden chars removed]";

// The program's one masking rule (common/tool/secret_mask.hpp): a key that
// names a secret ("password", "secret", "token", "api_key", "apikey",
// "credential", ...), and `args` with every secret masked as "***" at any
// depth. Every display of tool arguments masks through them before it makes
// any text.
bool is_sensitive_key(std::string_view key);
Value mask_sensitive_args(const Value& args);

// The text, or its first `max_length` code points followed by the ellipsis
// glyph when longer.
std::string truncate_value(std::string_view text, size_t max_length = MAX_ARG_LENGTH);

// The summary line of a tool call: the tool-prefix glyph, a blank, and a
// per-tool form ("read_file(src/x.cpp)", "execute(\"ls\", timeout=5m)") or the
// generic "name(key=value, ...)".
std::string format_tool_display(std::string_view tool_name, const Value& args,
                                long long shell_default_timeout = DEFAULT_EXECUTE_TIMEOUT_SECONDS);

// A tool result's content as printable text: lists item by item, media
// blocks as "[Image: image/png, ~3KB]", other blocks as compact JSON.
std::string format_tool_message_content(const Value& content);

// "5s", "2.3s", "5m 12s", "1h 23m 4s".
std::string format_duration(double seconds);

// A time-out in seconds: "90s", "5m", "2h", "5400s".
std::string format_timeout(long long seconds);

}  // namespace vxdiag::agent
