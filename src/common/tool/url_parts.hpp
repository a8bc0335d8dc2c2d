#pragma once
// Splitting a URL into scheme, authority and the rest, and taking the host out
// of the authority. Leading control characters and blanks are dropped and tab,
// CR and LF removed anywhere first, as browsers do, so a host cannot hide
// behind them.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vxdiag {

// An authority with an unbalanced "[" or "]", or a bracketed host that is no
// IPv6 address.
class UrlParseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct UrlParts {
    std::string scheme;                  // lower case; empty when there is none
    std::optional<std::string> netloc;   // the authority; nullopt without "//"
    std::string rest;                    // path, query and fragment as they stand
};

// Throws UrlParseError for a refused authority.
UrlParts split_url(std::string_view url);

// The host of an authority: after any user information, before any port,
// brackets of an IPv6 literal removed, lower-cased (ASCII letters only; the
// caller folds other letters when it needs to). Empty when there is none.
std::string authority_host(std::string_view netloc);

// `text` with every "%" and two hexadecimal digits replaced by that byte; a
// "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vxdiag
