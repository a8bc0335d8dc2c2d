/*
 * split_url first normalises the input, then peels off a scheme, an authority after "//", and
 * whatever remains. authority_host takes the host out of that authority. percent_decode is
 * separate and runs on any text.
 */
#include "common/tool/url_parts.hpp"

#include <arpa/inet.h>

namespace vxdiag {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

UrlParts split_url(std::string_view input) {
    size_t start = 0;
    while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
    std::string url;
    url.reserve(input.size() - start);
    for (char c : input.substr(start))
        if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);

    UrlParts parts;
    std::string_view rest = url;
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
        bool ok = true;
        for (char c : rest.substr(0, colon)) ok = ok && is_scheme_char(c);
        if (ok) {
            parts.scheme = ascii_lower(rest.substr(0, colon));
            rest.remove_prefix(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        // The authority ends at the first '/', '?' or '#', or at the end of the text.
        size_t end = rest.find_first_of("/?#");
        std::string_view netloc = rest.substr(0, end);
        bool open = netloc.find('[') != std::string_view::npos;
        bool close = netloc.find(']') != std::string_view::npos;
        // This checks only whether each bracket occurs, not how many times.
        if (open != close) throw UrlParseError("Invalid IPv6 URL");
        if (open) {
            // Only the text between the first '[' and the next ']' is checked. "[::1]:8080" checks
            // "::1".
            std::string_view inner = netloc.substr(netloc.find('[') + 1);
            inner = inner.substr(0, inner.find(']'));
            in6_addr addr;
            if (::inet_pton(AF_INET6, std::string(inner).c_str(), &addr) != 1)
                throw UrlParseError("'" + std::string(inner) + "' does not appear to be an IPv6 address");
        }
        parts.netloc = std::string(netloc);
        // rest keeps its leading delimiter, e.g. "/path?q".
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    parts.rest = std::string(rest);
    return parts;
}

std::string authority_host(std::string_view netloc) {
    size_t at = netloc.rfind('@');
    // The last '@' ends the user information, so "a@b@host" gives "host".
    std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
    size_t open = hostinfo.find('[');
    std::string_view host;
    if (open != std::string_view::npos) {
        host = hostinfo.substr(open + 1);
        host = host.substr(0, host.find(']'));
    } else {
        host = hostinfo.substr(0, hostinfo.find(':'));
    }
    return ascii_lower(host);
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // "a%2Fb" becomes "a/b", while "%G1" is kept as it is.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            // The decoded byte is not looked at again, so "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace vxdiag
