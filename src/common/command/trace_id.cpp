/*
 * Builds and reads run identifiers. make_trace_id creates time-based UUIDs from a process-wide
 * state, guarded by a mutex and seeded on the first call. The seed provides a random clock
 * sequence and node, and each later timestamp is forced strictly above the last one. ParsedUuid
 * holds 16 raw bytes. parse_uuid turns loosely formatted text into those bytes, and canonical()
 * writes them back as 8-4-4-4-12 lower-case hex.
 */
#include "common/command/trace_id.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace vxdiag {

namespace {

// 100-nanosecond intervals between 1582-10-15 and 1970-01-01.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

// Shared by all threads through state(); `last` is the newest timestamp issued, so it only grows
// while the process runs.
struct Uuid1State {
    std::mutex mu;
    bool ready = false;
    uint64_t last = 0;
    uint16_t clock_seq = 0;
    uint8_t node[6]{};
};

Uuid1State& state() {
    static Uuid1State s;
    return s;
}

}  // namespace

std::string make_trace_id() {
    Uuid1State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.ready) {
        uint8_t seed[8] = {};
        // When the kernel gives fewer than 8 random bytes, the steady clock's count is spread over
        // the seed bytes instead, low byte first.
        if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
            uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            for (int i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(t >> (8 * i));
        }
        // The first two seed bytes give a 14-bit clock sequence, and the next six give the node.
        s.clock_seq = static_cast<uint16_t>((seed[0] << 8 | seed[1]) & 0x3FFF);
        for (int i = 0; i < 6; ++i) s.node[i] = seed[2 + i];
        s.node[0] |= 0x01;  // multicast bit: not a real hardware address
        s.ready = true;
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds since 1970 are divided by 100 and moved onto the Gregorian epoch, which gives
    // the 60-bit UUID time.
    uint64_t ts = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
                  kGregorianOffset;
    if (ts <= s.last) ts = s.last + 1;  // several IDs within one tick stay distinct
    s.last = ts;
    char buf[40];
    // Fields in order: low 32 time bits; next 16; top 12 with version 1 placed in the high nibble;
    // clock-sequence high 6 bits with the variant bits "10" set; clock-sequence low byte; six node
    // bytes.
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             static_cast<unsigned>(ts & 0xFFFFFFFF), static_cast<unsigned>((ts >> 32) & 0xFFFF),
             static_cast<unsigned>(((ts >> 48) & 0x0FFF) | 0x1000), static_cast<unsigned>(((s.clock_seq >> 8) & 0x3F) | 0x80),
             static_cast<unsigned>(s.clock_seq & 0xFF), s.node[0], s.node[1], s.node[2], s.node[3], s.node[4],
             s.node[5]);
    return buf;
}

std::optional<int> ParsedUuid::version() const {
    // Only the standard variant (top bits of byte 8 equal to "10") has a meaningful version; the
    // version is the high nibble of byte 6.
    if ((bytes[8] & 0xC0) != 0x80) return std::nullopt;
    return bytes[6] >> 4;
}

std::string ParsedUuid::canonical() const {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 hex
        // digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0xF]);
    }
    return out;
}

std::optional<ParsedUuid> parse_uuid(const std::string& text) {
    std::string s = text;
    // The first "urn:" and then the first "uuid:" are erased wherever they occur, not only at the
    // start.
    for (const char* prefix : {"urn:", "uuid:"}) {
        if (size_t p = s.find(prefix); p != std::string::npos) s.erase(p, std::string(prefix).size());
    }
    while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.erase(s.begin());
    while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.pop_back();
    std::string digits;
    for (char c : s)
        if (c != '-') digits.push_back(c);
    // Any number of hyphens in any position is dropped before counting, so "1234-5678..." with 32
    // hex digits is accepted.
    if (digits.size() != 32) return std::nullopt;
    ParsedUuid u;
    for (int i = 0; i < 32; ++i) {
        char c = digits[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return std::nullopt;
        // Two hex digits fill one byte, high nibble first: digits "a" then "3" give 0xa3.
        u.bytes[i / 2] = static_cast<uint8_t>(u.bytes[i / 2] << 4 | v);
    }
    return u;
}

}  // namespace vxdiag
