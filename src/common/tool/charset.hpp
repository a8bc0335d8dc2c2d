#pragma once
// Text of outside documents (web pages, downloads) in whatever character set
// they declare, turned into UTF-8.
#include <optional>
#include <string>
#include <string_view>

namespace vxdiag::Charset {

// The "charset" parameter of a Content-Type header value ("text/html;
// charset=ISO-8859-1" gives "ISO-8859-1"), quotes removed; nullopt when
// there is none.
std::optional<std::string> from_content_type(std::string_view content_type);

// The character set an HTML document names for itself in its first 1024
// bytes (<meta charset> or <meta http-equiv content="...; charset=...">).
std::optional<std::string> sniff_html_meta(std::string_view html);

// The best guess for a body with no declared character set: a byte-order
// mark, then (for HTML) its meta declaration, then UTF-8 when the bytes are
// valid UTF-8, else "windows-1252".
std::string guess(std::string_view body, bool html);

// `bytes` converted from `charset` to UTF-8. A byte-order mark of the
// charset is dropped; a sequence the charset cannot read becomes U+FFFD; an
// unknown charset name is read as UTF-8 (with the same replacement), so the
// result is always valid UTF-8.
std::string to_utf8(std::string_view bytes, std::string_view charset);

// Number of code points of valid UTF-8 text.
size_t count_code_points(std::string_view utf8);

}  // namespace vxdiag::Charset
