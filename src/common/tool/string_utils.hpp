#pragma once
// Text work shared by many handlers. The secret masking here is the program's
// only one: trace log, silent result "command", usage reports and displays
// all go through it.
#include <string>
#include <string_view>
#include <vector>

#include "common/tool/shell_quote.hpp"
#include "common/value.hpp"

namespace vxdiag::StringUtils {

using vxdiag::shell_quote;

// One asterisk per character (UTF-8 code point) of `value`; at least one, so
// an empty secret does not show as empty.
std::string mask_value(std::string_view value);

// True for a key that names a secret. The key is compared in lower case with
// "-" read as "_"; it names a secret when it contains "password", "passwd",
// "pwd", "secret", "apikey", "api_key", "private_key" or "access_key", or when
// it ends with "token" ("token", "access_token"; not "max_tokens").
bool is_secret_key(std::string_view key);

// Deep copy of `value` in which every map member whose key names a secret
// (is_secret_key), at any depth, holds mask_value of the member's text form.
// Maps and sequences are walked; other values stay.
Value mask_secret_map(const Value& value);

// Copy of command-line words with every secret value masked:
//  - the value of an option whose name contains "pass" or "pwd"
//    ("--x_password v", "--x_password=v"; "pass" also catches the unique
//    prefixes the option parser accepts, such as "--config_pass");
//  - "-p" (also "-pV", "-p=V") when the command is the `config` leaf, and
//    "--key" (or its prefixes "--k", "--ke") when it is `crypto_config`; the
//    leaf is recognised among the leading words that are not options;
//  - the value part of any "key=value" word (or option value) whose key names
//    a secret (is_secret_key): `--config`, `--env` and `--inner_config` items.
std::vector<std::string> mask_argv(const std::vector<std::string>& words);

}  // namespace vxdiag::StringUtils
