#include "common/termui/fuzzy.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace vxdiag::termui {

namespace {

char fold(char c, bool case_sensitive) {
    if (!case_sensitive && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (static_cast<unsigned char>(c) >= 0x80);
}

// A character that begins a word: the first one, one after a separator, an
// upper-case letter after a lower-case one, a digit after a letter.
bool starts_word(std::string_view text, size_t i) {
    if (i == 0) return true;
    const char prev = text[i - 1], c = text[i];
    if (!is_word_char(prev)) return is_word_char(c);
    if (prev >= 'a' && prev <= 'z' && c >= 'A' && c <= 'Z') return true;
    const bool prev_digit = prev >= '0' && prev <= '9', digit = c >= '0' && c <= '9';
    return digit && !prev_digit;
}

constexpr double kMatch = 1.0, kAdjacent = 2.0, kWordStart = 1.5;
constexpr double kNone = -std::numeric_limits<double>::infinity();

}  // namespace

double fuzzy_score(std::string_view query, std::string_view text, bool case_sensitive) {
    if (query.empty()) return 1.0;
    const size_t n = query.size(), m = text.size();
    if (n > m) return 0.0;
    // best[j]: the best score of the query's first i characters with the
    // i-th matched at text[j]; dynamic programming row by row over the query.
    std::vector<double> best(m, kNone), next(m, kNone);
    for (size_t i = 0; i < n; ++i) {
        const char q = fold(query[i], case_sensitive);
        double prefix = kNone;  // the best of best[0..j-2] for a gap before j
        for (size_t j = 0; j < m; ++j) {
            next[j] = kNone;
            if (i > 0 && j >= 2) prefix = std::max(prefix, best[j - 2]);
            if (fold(text[j], case_sensitive) != q) continue;
            const double gain = kMatch + (starts_word(text, j) ? kWordStart : 0.0);
            if (i == 0) {
                next[j] = gain;
                continue;
            }
            double from = kNone;
            if (j >= 1 && best[j - 1] > kNone) from = best[j - 1] + kAdjacent;
            if (prefix > kNone) from = std::max(from, prefix);
            if (from > kNone) next[j] = from + gain;
        }
        std::swap(best, next);
    }
    const double top = *std::max_element(best.begin(), best.end());
    return top > kNone ? top : 0.0;
}

}  // namespace vxdiag::termui
