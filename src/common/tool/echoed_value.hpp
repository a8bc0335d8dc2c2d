#pragma once
// A value the user gave (an option's value, a setting, a word of the command
// line, a configuration item) as a message echoes it: whole up to a length
// a reader takes in at a glance, else its first characters and how many more
// there were, so a value of megabytes never becomes megabytes of messages.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace vxdiag {

// Characters of a value a message shows before it is cut.
constexpr size_t kEchoedChars = 200;
// The same for a command line a message shows (it holds paths and values,
// and is read to see what ran).
constexpr size_t kEchoedCommandChars = 512;

// `value` whole when it has at most `max` characters (UTF-8 code points),
// else its first `max` characters and " (N characters more)". Cut between
// characters, never inside one.
std::string echoed(std::string_view value, size_t max = kEchoedChars);

// `text` with every copy of `value` in it cut as `echoed` cuts `value`:
// for a message composed elsewhere (a library's, a lower layer's) that
// holds a value of the user's. A copy that a lower layer already cut short
// (its first part, longer than `max` characters) is cut the same way and
// counts the characters it held. `text` unchanged when `value` is short.
std::string echoed_within(std::string_view text, std::string_view value, size_t max = kEchoedChars);

// Copy of `value` with every text in it (at any depth) cut as `echoed`
// cuts it: for a record of several values (options, variables) in one line.
Value echoed_texts(const Value& value, size_t max = kEchoedChars);

}  // namespace vxdiag
