#include "common/tool/fuzzy_match.hpp"

#include <vector>

#include "common/tool/unicode_text.hpp"

namespace vxdiag {

namespace {

// Lower-cased code points; an invalid byte stands for itself, moved out of
// the code-point range so it never equals a real character.
std::vector<char32_t> folded(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    const std::string lower = utf8_lower(text);
    for (size_t pos = 0; pos < lower.size();) {
        CodePoint cp = decode_code_point(lower, pos);
        out.push_back(cp.valid ? cp.value : 0x110000u + static_cast<unsigned char>(lower[pos]));
        pos += cp.length ? cp.length : 1;
    }
    return out;
}

bool word_start(const std::vector<char32_t>& t, size_t i) {
    if (i == 0) return true;
    const char32_t prev = t[i - 1];
    return prev < 0x110000u && !is_unicode_alnum(prev);
}

}  // namespace

double fuzzy_match_score(std::string_view query, std::string_view text) {
    const std::vector<char32_t> q = folded(query);
    if (q.empty()) return 1.0;
    const std::vector<char32_t> t = folded(text);
    if (q.size() > t.size()) return 0.0;

    // Every place the first character occurs starts a candidate: match the
    // rest greedily forward, then walk back from the end to the latest start
    // that still holds the query, which gives the tightest window ending
    // there. The best window's score wins.
    double best = 0.0;
    std::vector<size_t> at(q.size());
    for (size_t s = 0; s + q.size() <= t.size(); ++s) {
        if (t[s] != q[0]) continue;
        size_t qi = 0, ti = s;
        for (; ti < t.size() && qi < q.size(); ++ti)
            if (t[ti] == q[qi]) ++qi;
        if (qi < q.size()) break;  // no later start can match either
        size_t end = ti - 1;
        size_t k = q.size();
        for (size_t j = end + 1; j-- > s && k > 0;)
            if (t[j] == q[k - 1]) at[--k] = j;
        const size_t start = at[0];
        const double gaps = static_cast<double>(end - start + 1 - q.size());
        double bonus = 0.0;
        for (size_t i = 0; i < q.size(); ++i) {
            if (i > 0 && at[i] == at[i - 1] + 1) bonus += 5.0;
            if (word_start(t, at[i])) bonus += 3.0;
        }
        const double score = (10.0 * static_cast<double>(q.size()) + bonus) / ((1.0 + gaps) * (1.0 + 0.01 * static_cast<double>(start)));
        if (score > best) best = score;
        // Any start up to the window's own gives this same window.
        s = start;
    }
    return best;
}

}  // namespace vxdiag
