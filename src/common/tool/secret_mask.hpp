#pragma once
// The program's one masking of secrets. Everything that shows arguments,
// options or settings (the trace log, `-v` output, the silent result's
// "command", usage reports, the agent's approval menus, previews, tool-call
// summaries and editor views) masks them here before it makes any text.
// A secret is replaced by the fixed mask "***", whatever its length or type
// (an empty secret included), so nothing about it shows.
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"

namespace vxdiag {

inline constexpr std::string_view SECRET_MASK = "***";

// The one rule of a secret's name, for hiding loaded variables from
// children, masking and option handling alike: compared in lower case with
// "-" read as "_", the name contains "key", "token", "secret", "pass" (and
// so "password", "passwd"), "pwd", "credential", "authorization" or "cookie".
// A key file's location ("key_file", "key_path") and "keyword" are no
// secret's name.
bool is_secret_name(std::string_view name);

// is_secret_name for a name whose value is unknown or not text: a count
// ("max_tokens", "total_tokens") is not a secret.
bool is_secret_key(std::string_view key);

// True when `text` holds, anywhere, a URL with a user name and password.
bool holds_url_password(std::string_view text);

// A variable to keep from children and out of every display: a secret's
// name, or a value holding a URL with a password.
bool is_secret_entry(std::string_view name, std::string_view value);

// Deep copy of `value` with every secret masked:
//  - a map member whose key names a secret becomes "***", whole (a map or a
//    list under such a key included; under a counting name only text);
//  - in a map whose "name", "key" or "header" member (any case) names a
//    secret ({"Name": "Authorization", "Value": "Bearer x"}), the "value"
//    member;
//  - a list of texts is read as command-line words (mask_argv);
//  - a text that is one "key=value" item with a secret key keeps its key
//    ("password=***"), a text holding a JSON object or list is masked
//    inside, and any other text as mask_secret_text masks it.
Value mask_secrets(const Value& value);

// `text` as mask_secrets masks a text found as a value: a JSON object or
// list inside, a whole "name=value" item (one word after "="), else every
// secret found anywhere in it: a URL's user name and password, keys of a
// well-known shape ("sk-...", "ghp_...", "xoxb-..."; the whole key), the
// value of a "name=value" word, of a URL's query or fragment parameter
// ("?token=v", "&token=v", "#access_token=v"), of a "--name value" option,
// of a "Name: value" or "Name:value" header and of a "\"name\": value"
// member with a secret's name (an Authorization scheme such as "Bearer"
// kept; a value that is the scheme alone, "Authorization=Basic v", has the
// credential after it masked), the value of a {"name": ..., "value": ...}
// pair written in the text whose label names a secret, the password of
// "-u user:password" ("--user", "-U", "--proxy-user"), "-p<value>" of a
// database client, "-p<value>" and "-p <value>" of sshpass, the literal of
// "IDENTIFIED BY '...'".
std::string mask_secret_text(std::string_view text);

// `text` with every secret that mask_secret_text finds anywhere in a text
// masked and nothing else changed: for a line of a log, whose JSON is not
// rewritten and whose start is not read as an item.
std::string mask_secrets_in_text(std::string_view text);

// Copy of command-line words with every secret value masked:
//  - the value of an option whose name contains "pass" or "pwd"
//    ("--x_password v", "--x_password=v"), and of the unique starts of
//    "--password" and "--config_password" that the option parser accepts
//    ("--pa", "--config_p");
//  - "-p" (also "-pV", "-p=V") when the command is the `config` leaf or
//    sshpass ("-pV" alone of a database client), and
//    "--key" (or its prefixes "--k", "--ke") when it is `crypto_config`; the
//    leaf is recognised among the leading words that are not options;
//  - the password of "-u user:password", "-uuser:password", "--user
//    user:password" and "--user=user:password" (also "-U", "--proxy-user");
//  - after a secret option or item whose value is an Authorization scheme
//    alone ("--auth Basic v", "Authorization=Basic v"), the next word;
//  - every other word (an option's value included) as one item, else as
//    mask_secret_text masks it: `--config`, `--env` and `--inner_config`
//    items ("tenant_sys.password=***", JSON objects), URLs with credentials.
std::vector<std::string> mask_argv(const std::vector<std::string>& words);

// `url` with any user name and password before "@" in its authority replaced
// by the mask ("https://u:p@h/x" -> "https://***@h/x"); other texts unchanged.
std::string mask_url_credentials(std::string_view url);

}  // namespace vxdiag
