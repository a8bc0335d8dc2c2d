#pragma once
// Text work shared by many handlers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/io.hpp"
#include "common/tool/secret_mask.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/value.hpp"

namespace vxdiag::StringUtils {

using vxdiag::shell_quote;

// The masking of secrets is the one of secret_mask.hpp; these names serve
// the callers that reach it through StringUtils.
using vxdiag::is_secret_key;
using vxdiag::mask_argv;
using vxdiag::mask_url_credentials;

// The fixed mask that replaces a secret: it tells nothing about the secret,
// not even its length or whether it is empty.
inline constexpr std::string_view FIXED_MASK = SECRET_MASK;

// The mask of one secret value: always FIXED_MASK.
std::string mask_value(std::string_view value);

// Deep copy of `value` with every secret masked (mask_secrets).
Value mask_secret_map(const Value& value);
Value mask_passwords(const Value& value);

// Copy of a node record (or a map/sequence of them) without the keys
// "password" and "ssh_password" at any depth.
Value node_cut_passwd_for_log(const Value& value);

// ---- --env items and database settings ----

// "key=value" items -> map; an item without "=" is skipped, one pair of
// matching outer quotes is removed from the value, key and value are
// trimmed, a later key wins.
Value parse_env_display(const std::vector<std::string>& items);

// Settings map {host, port (whole number), user, password, database} from a
// parse_env_display map; password falls back to "pwd" then "", database to
// "db". A port that is no whole number prints "Invalid port number: {0}" and
// gives nullopt.
std::optional<Value> build_db_info_from_env(const Value& env, const IOPtr& io = nullptr);

// True when host, port, user and database are present, port is a whole
// number and the other values are text.
bool validate_db_info(const Value& info);

// ---- placeholders ----

// Where a filled-in value lands. Only Text is left here: shell lines and
// statements are filled by build_str_on_expr_by_dict and
// bind_sql_placeholders, which keep values as data (placeholder_substitution).
enum class FillContext { Text };

// Names of the #{name} placeholders in order, repeats included.
std::vector<std::string> extract_parameters(std::string_view tmpl);

// Fills #{name} placeholders whose name is in `values` (a map) with the value's
// text unchanged (titles and messages, never executed); others stay.
std::string fill_placeholders(std::string_view tmpl, const Value& values, FillContext where);

// #{name} filling of a shell step's command line (placeholders::substitute_shell):
// the values travel as shell variables of the command. Throws
// placeholders::Refused for a position that cannot hold its value.
std::string build_str_on_expr_by_dict(std::string_view tmpl, const Value& values, const IOPtr& io = nullptr);

// A statement whose values travel apart from its text: each "%s" of `sql`
// stands for the next of `params`, and "%%" for one "%" (only when there are
// params), as VXConnector::bound_statement reads it. The connection escapes
// the values for its own session (NO_BACKSLASH_ESCAPES included), so no value
// can end a literal whatever the server's mode.
struct BoundSql {
    std::string sql;
    std::vector<Value> params;
};

// The SQL-step filling of a statement (placeholders::substitute_sql): #{name}
// from `env`, ${name} from `vars`, every value bound or, where nothing can be
// bound (back quotes, comments, hints), accepted only as a name or a number.
// Throws placeholders::Refused for a position that cannot hold its value.
BoundSql bind_sql_placeholders(std::string_view tmpl, const Value& env, const Value& vars = Value::object());

// Fills the "?" of `sql` in order with the comma-separated parameters of
// `params` (commas inside quotes kept). A parameter that is not one
// well-formed SQL literal (number, NULL, TRUE/FALSE, or a quoted string) is
// put in as an escaped string literal. Extra parameters are dropped with a
// warning; missing ones leave "?". Never fails: on error the statement
// comes back unchanged.
std::string fill_sql_with_params(std::string_view sql, std::string_view params, const IOPtr& io);

// Warnings about table statistics in the text of an extended EXPLAIN:
// missing (version 0) or older than 24 hours for the tables in `tables`.
// nullopt when the text cannot be read.
std::optional<std::string> parse_optimization_info(std::string_view text, const IOPtr& io,
                                                   const std::vector<std::string>& tables);

// ---- versions, addresses, small texts ----

// Dotted versions compared part by part as whole numbers; with equal common
// parts the longer one is greater (4.2.1.0 > 4.2.1). A part that is no whole
// number: std::invalid_argument.
bool compare_versions_greater(std::string_view a, std::string_view b);
bool compare_versions_lower(std::string_view a, std::string_view b);

// IPv4 (four groups of 1-3 digits) and full IPv6 (eight groups of 1-4 hex
// digits) addresses found in `text`, in order.
std::vector<std::string> split_ip(std::string_view text);

// True when the text holds any character outside ASCII.
bool is_chinese(std::string_view text);

// `length` characters drawn uniformly from `alphabet` with the operating
// system's cryptographic random source.
std::string random_string(size_t length, std::string_view alphabet);
// Letters (both cases) and digits.
std::string generate_alphanum_code(size_t length = 8);

// Whole number with optional blanks around and a sign; nullopt otherwise.
std::optional<int64_t> parse_int(std::string_view text);

// Text with leading and trailing whitespace removed.
std::string_view trim(std::string_view text);

// ---- floating-point numbers ----

// A decimal number (optional sign, digits with an optional point, optional
// exponent; blanks around allowed); nullopt for anything else, also for
// infinities and NaN, which no measurement or JSON document can carry.
std::optional<double> parse_float(std::string_view text);
// `value` rounded to `digits` decimals as its exact binary value rounds
// (ties to even): 2.675 gives 2.67, 0.125 gives 0.12.
double round_to(double value, int digits);

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// dropped (overlong forms, surrogates and values above U+10FFFF included).
std::string drop_invalid_utf8(const std::string& text);

// Characters (UTF-8 code points, counted by their lead bytes) of `text`, and
// its first `n` of them.
size_t code_points(std::string_view text);
std::string_view first_code_points(std::string_view text, size_t n);

// `text` filled into lines of at most `width` characters (code points):
// every whitespace character counts as a blank, lines break between words,
// blanks at line ends are dropped, and a word longer than the room left is
// broken. Empty text gives no line.
std::vector<std::string> wrap(std::string_view text, size_t width);

}  // namespace vxdiag::StringUtils
