#pragma once
// Characters a terminal does not show (zero-width characters, bidirectional
// controls) in text from the model or from tool arguments: found, removed or
// reported before the text is shown or approved; and links whose host name
// imitates another one (punycode labels, look-alike letters of several
// scripts). Character names and general categories come from ICU.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vxdiag::agent {

// One dangerous character found in a text.
struct UnicodeIssue {
    int64_t position = 0;    // index in the text, counted in code points
    std::string character;   // the code point, UTF-8 encoded
    std::string codepoint;   // "U+202E"
    std::string name;        // "RIGHT-TO-LEFT OVERRIDE"

    // Checks that `character` is one code point and `codepoint` its own
    // "U+" form; throws std::invalid_argument otherwise.
    UnicodeIssue(int64_t position, std::string character, std::string codepoint, std::string name);
    bool operator==(const UnicodeIssue&) const = default;
};

// True for the code points that are removed from displayed text: the 20 of
// the table (zero-width characters, direction controls) and the other
// invisible format characters (tag characters among them).
bool is_dangerous_codepoint(char32_t cp);
// The Unicode name of a dangerous code point ("" for any other).
std::string_view dangerous_codepoint_name(char32_t cp);
// "U+" and at least four upper-case hexadecimal digits.
std::string codepoint_label(char32_t cp);

// Every dangerous code point of `text`, in text order. Bytes that are not
// valid UTF-8 are kept as they are and counted as one position each.
std::vector<UnicodeIssue> detect_dangerous_unicode(std::string_view text);
// `text` with every dangerous code point removed (everything else unchanged).
std::string strip_dangerous_unicode(std::string_view text);
// `text` with every dangerous code point replaced by a visible marker such as
// "<U+202E RIGHT-TO-LEFT OVERRIDE>".
std::string render_with_unicode_markers(std::string_view text);

// One line naming the distinct issues ("U+200B ZERO WIDTH SPACE, ..."), at
// most `max_items` of them followed by ", +N more entries"; "" for none.
std::string summarize_issues(const std::vector<UnicodeIssue>& issues, size_t max_items = 3);
// The first `max_shown` warnings joined by "; ", then "; +N more".
std::string format_warning_detail(const std::vector<std::string>& warnings, size_t max_shown = 2);

// The outcome of one URL check. A safe result may still carry an
// informational warning (a decoded punycode host).
struct UrlSafetyResult {
    bool safe = true;
    std::optional<std::string> decoded_domain;  // set only when it differs from the host as parsed
    std::vector<std::string> warnings;
    std::vector<UnicodeIssue> issues;           // hidden characters anywhere in the URL
};

// Checks a link before it is shown for approval or opened: hidden
// characters, punycode labels that do not decode, and host labels that mix
// scripts or use look-alike letters. Never throws; a URL whose authority
// cannot be parsed is unsafe with the warning "URL could not be parsed", one
// without a host (no "//" after the scheme, or nothing in it) with "URL has no
// host".
UrlSafetyResult check_url_safety(std::string_view url);

// The one check of a link that can reach the terminal (an OSC 8 hyperlink, a
// link span on the screen) or the browser.
struct TerminalLink {
    // An http or https address with a host that check_url_safety passes.
    bool live = false;
    // The address in its real form, for showing a link that is not live as
    // text: the host in ASCII (a label of other letters as its "xn--"
    // punycode, so a look-alike shows as what it is) and every hidden
    // character as a visible marker.
    std::string shown;
    // Why a web address is not live ("" when it is, or when it is no web
    // address with a host).
    std::string reason;
};
TerminalLink check_terminal_link(std::string_view url);

// The script class used for the host checks: "Latin", "Fullwidth",
// "Cyrillic", "Greek", "Armenian", "EastAsian", "Inherited" (marks),
// "Common" (digits, punctuation, symbols, separators, others) or "Other".
std::string_view unicode_script_class(char32_t cp);
// True for the 26 non-Latin letters that pass for Latin ones.
bool is_confusable(char32_t cp);

// Keys of tool arguments that hold a URL.
inline constexpr std::string_view URL_ARG_KEYS[] = {"uri", "url", "href", "link", "base_url", "endpoint"};

// Every text value of a (nested) map with its key path ("a.b[0]",
// "a.b[1].url"), depth first in map order; other value types are skipped.
std::vector<std::pair<std::string, std::string>> iter_string_values(const nlohmann::ordered_json& map,
                                                                   const std::string& prefix = "");
// Whether the last component of a key path (cut at "[") is one of URL_ARG_KEYS.
bool looks_like_url_key(std::string_view key_path);

}  // namespace vxdiag::agent
