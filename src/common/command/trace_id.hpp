#pragma once
// Run identifiers: time-based (version 1) UUIDs in their canonical text form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vxdiag {

// A fresh version-1 UUID, lower-case "xxxxxxxx-xxxx-1xxx-yxxx-xxxxxxxxxxxx".
// The node field is random (multicast bit set) rather than a hardware address.
std::string make_trace_id();

struct ParsedUuid {
    std::array<uint8_t, 16> bytes{};
    // The version field, or nullopt when the variant is not the standard one.
    std::optional<int> version() const;
    std::string canonical() const;
};

// Accepts 32 hex digits with hyphens anywhere, optional braces and an optional
// "urn:uuid:" prefix; nullopt for anything else.
std::optional<ParsedUuid> parse_uuid(const std::string& text);

}  // namespace vxdiag
