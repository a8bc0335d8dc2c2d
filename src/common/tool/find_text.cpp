/*
 * Needles of zero or one byte are answered directly. Longer ones are scanned with SSE2, matching
 * first and last bytes at sixteen positions at once and comparing only those candidates whole;
 * memmem covers what is left.
 */
#include "common/tool/find_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

namespace vxdiag {

const char* find_text(const char* p, size_t n, std::string_view needle) {
    const size_t k = needle.size();
    if (k == 0) return p;
    if (n < k) return nullptr;
    if (k == 1) return static_cast<const char*>(std::memchr(p, needle[0], n));
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[k - 1]);
    // The bound keeps the second load, which starts k - 1 bytes later, inside [p, p + n). With n =
    // 40 and k = 5, it tests i = 0 and 16.
    for (; i + k - 1 + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k - 1));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            // The first and last bytes already match, so only the k - 2 bytes between them are
            // compared.
            if (std::memcmp(p + at + 1, needle.data() + 1, k - 2) == 0) return p + at;
            // This clears the lowest set bit. Candidates are taken in rising order, so the first
            // hit is the earliest place.
            mask &= mask - 1;
        }
    }
#endif
    // This starts where the vector loop stopped, or at 0 without SSE2, so every later start is
    // still searched.
    return static_cast<const char*>(memmem(p + i, n - i, needle.data(), k));
}

}  // namespace vxdiag
