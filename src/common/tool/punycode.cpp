#include "common/tool/punycode.hpp"

#include <cstdint>
#include <limits>

namespace vxdiag {

namespace {

constexpr uint32_t BASE = 36, TMIN = 1, TMAX = 26, SKEW = 38, DAMP = 700, INITIAL_BIAS = 72, INITIAL_N = 128;
constexpr uint32_t MAXINT = std::numeric_limits<uint32_t>::max();

uint32_t adapt(uint32_t delta, uint32_t numpoints, bool firsttime) {
    delta = firsttime ? delta / DAMP : delta / 2;
    delta += delta / numpoints;
    uint32_t k = 0;
    while (delta > ((BASE - TMIN) * TMAX) / 2) {
        delta /= BASE - TMIN;
        k += BASE;
    }
    return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
}

// Value of a digit character, or BASE when it is none (letters in either case).
uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0') + 26;
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
    return BASE;
}

char digit_char(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view text) {
    std::u32string out;
    size_t basic_end = text.rfind('-');
    size_t pos = 0;
    if (basic_end != std::string_view::npos) {
        for (size_t i = 0; i < basic_end; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) return std::nullopt;
            out.push_back(c);
        }
        pos = basic_end + 1;
    }
    uint32_t n = INITIAL_N, i = 0, bias = INITIAL_BIAS;
    while (pos < text.size()) {
        uint32_t oldi = i, w = 1;
        for (uint32_t k = BASE;; k += BASE) {
            if (pos >= text.size()) return std::nullopt;
            uint32_t digit = digit_value(text[pos++]);
            if (digit >= BASE) return std::nullopt;
            if (digit > (MAXINT - i) / w) return std::nullopt;
            i += digit * w;
            uint32_t t = k <= bias ? TMIN : (k >= bias + TMAX ? TMAX : k - bias);
            if (digit < t) break;
            if (w > MAXINT / (BASE - t)) return std::nullopt;
            w *= BASE - t;
        }
        uint32_t count = static_cast<uint32_t>(out.size()) + 1;
        bias = adapt(i - oldi, count, oldi == 0);
        if (i / count > MAXINT - n) return std::nullopt;
        n += i / count;
        i %= count;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out.push_back(static_cast<char>(c));
    const uint32_t b = static_cast<uint32_t>(out.size());
    uint32_t h = b;
    if (b > 0) out.push_back('-');
    uint32_t n = INITIAL_N, delta = 0, bias = INITIAL_BIAS;
    while (h < input.size()) {
        uint32_t m = MAXINT;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        if (m - n > (MAXINT - delta) / (h + 1)) return std::nullopt;
        delta += (m - n) * (h + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                uint32_t q = delta;
                for (uint32_t k = BASE;; k += BASE) {
                    uint32_t t = k <= bias ? TMIN : (k >= bias + TMAX ? TMAX : k - bias);
                    if (q < t) break;
                    out.push_back(digit_char(t + (q - t) % (BASE - t)));
                    q = (q - t) / (BASE - t);
                }
                out.push_back(digit_char(q));
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

}  // namespace vxdiag
