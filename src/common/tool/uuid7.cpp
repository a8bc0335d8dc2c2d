/*
 * Produces UUID text in versions 7 and 4 from one random generator and one time state, all guarded
 * by g_mutex. uuid7 takes the wall-clock millisecond and, under the lock, either starts a fresh
 * counter for a newer millisecond or bumps it, moving on to the next millisecond once it passes 12
 * bits. Both functions pack two 64-bit words and pass them to format.
 */
#include "common/tool/uuid7.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace vxdiag {
namespace {

std::mutex g_mutex;
uint64_t g_last_ms = 0;
uint32_t g_counter = 0;  // 12 bits of rand_a, bumped within one millisecond

// Seeded once from two random_device draws; the generator has no locking of its own, so both
// callers draw from it under g_mutex.
std::mt19937_64& rng() {
    static std::mt19937_64 gen([] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }());
    return gen;
}

// hi gives the first 16 hex digits and lo the last 16, top nibble first; dashes before digits 8,
// 12, 16 and 20 yield the 8-4-4-4-12 form of 36 characters.
std::string format(uint64_t hi, uint64_t lo) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
        uint64_t word = i < 16 ? hi : lo;
        int shift = (15 - (i % 16)) * 4;
        out.push_back(hex[(word >> shift) & 0xF]);
    }
    return out;
}

}  // namespace

std::string uuid7() {
    uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    uint64_t rand_b;
    uint64_t use_ms;
    uint32_t counter;
    {
        std::lock_guard lock(g_mutex);
        if (ms > g_last_ms) {
            g_last_ms = ms;
            // Start low in the counter space so many ids fit into one millisecond.
            g_counter = static_cast<uint32_t>(rng()() & 0x3FF);
        } else if (++g_counter > 0xFFF) {
            // Counter exhausted (or the clock stepped back): borrow the next millisecond.
            ++g_last_ms;
            g_counter = 0;
        }
        use_ms = g_last_ms;
        counter = g_counter;
        rand_b = rng()();
    }
    // Milliseconds fill the top 48 bits, version 7 sits in bits 12 to 15, and the counter, kept at
    // most 0xFFF by the branches above, fills the low 12.
    uint64_t hi = (use_ms << 16) | (0x7ULL << 12) | counter;
    // The top two bits become 10, the variant, leaving 62 random bits.
    uint64_t lo = (rand_b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    return format(hi, lo);
}

std::string uuid4() {
    uint64_t hi, lo;
    {
        std::lock_guard lock(g_mutex);
        hi = rng()();
        lo = rng()();
    }
    hi = (hi & ~0xF000ULL) | 0x4000ULL;
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    return format(hi, lo);
}

}  // namespace vxdiag
