#pragma once
// One checked reading of every whole-number setting and option: an integer,
// or a text of decimal digits (blanks around it and a leading "+" or "-"
// allowed), inside a stated range. Anything else (a fraction, 1e400, text,
// a number past 64 bits or past the range) is an input error that names the
// setting, never a wrapped or truncated number: 4294967296 threads must not
// become 0, and a port of 4294970677 must not become 3381.
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace vxdiag {

// The number a text of decimal digits holds, or nothing when the text is no
// whole number or does not fit in 64 bits.
std::optional<long long> parse_whole_number(std::string_view text);

// `v` as a whole number from `lo` to `hi`; nothing when it is absent (null).
// Throws VXDIAGInvalidArgs "{setting} must be a whole number from {lo} to
// {hi}, got {value}" otherwise.
std::optional<long long> checked_whole(const Value* v, std::string_view setting, long long lo, long long hi);

// A size text ("2G", "1.5M", "100b": a number and one of the unit letters B,
// K, M, G, T in either case, powers of 1024) as bytes, worked out in whole
// numbers so no size past 64 bits wraps or rounds into range; nothing when
// the text is no size or the bytes pass 2^63 - 1.
std::optional<long long> parse_size_bytes(std::string_view text);
// `v` (a size text) as bytes; nothing when it is absent (null) or empty.
// Throws VXDIAGInvalidArgs "{setting} must be a size below 8388608T (a number
// and one of B, K, M, G, T), got {value}" otherwise.
std::optional<long long> checked_size_bytes(const Value* v, std::string_view setting);

// A TCP port: 1 to 65535, as a number or a text.
int checked_port(const Value& v, std::string_view setting);

// Every number setting of the inner configuration that has a range, checked
// at start so that a run fails before it contacts a node.
void check_inner_number_settings(const Value& inner_config);

// The cluster configuration's ports (db_port, each node's ssh_port) that are
// numbers, checked the same way; `section` is "vxcluster" or "vxproxy". A
// text that is no number is left to the port's reader.
void check_cluster_ports(const Value& section_view, std::string_view section);

}  // namespace vxdiag
