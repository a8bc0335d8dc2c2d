/*
 * Finds the common blocks of two sequences of integer ids and turns them into diff opcodes, hunks,
 * a similarity ratio and unified diff text. The constructor indexes the positions of each id in b
 * once. find_longest_match searches with that index and with the scratch arrays len_ and stamp_,
 * which are kept from call to call. matching_blocks splits ranges around each longest match and
 * caches the merged result in blocks_, which opcodes, grouped_opcodes and ratio all read. of_lines
 * and of_code_points turn text into ids first, and unified_diff_lines drives the whole chain over
 * lines.
 */
#include "common/tool/sequence_matcher.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace vxdiag {

SequenceMatcher::SequenceMatcher(std::vector<uint32_t> a, std::vector<uint32_t> b, bool autojunk)
    : a_(std::move(a)), b_(std::move(b)) {
    // The tables are indexed by id, so they grow with the largest id rather than with the number
    // of distinct ids; the interning factories keep ids dense from 0.
    uint32_t max_id = 0;
    for (uint32_t id : a_) max_id = std::max(max_id, id);
    for (uint32_t id : b_) max_id = std::max(max_id, id);
    // With both sequences empty no id exists, and b2j_start_ becomes a single 0.
    const size_t ids = a_.empty() && b_.empty() ? 0 : static_cast<size_t>(max_id) + 1;
    std::vector<uint32_t> count(ids, 0);
    for (uint32_t id : b_) ++count[id];
    // Example: b of 1000 elements gives limit 11, so an id seen 12 or more times in b gets count 0
    // and no positions in b2j_pos_.
    if (autojunk && b_.size() >= 200) {
        const size_t limit = b_.size() / 100 + 1;
        for (auto& c : count)
            if (c > limit) c = 0;
    }
    // One flat table: a lookup per element of a touches two neighbouring
    // offsets and a run of positions, not a heap block of its own.
    b2j_start_.assign(ids + 1, 0);
    // Prefix sums of the counts: counts {2, 0, 1} give starts {0, 2, 2, 3}, so id 1 has an empty
    // run.
    for (size_t id = 0; id < ids; ++id) b2j_start_[id + 1] = b2j_start_[id] + count[id];
    b2j_pos_.resize(b2j_start_[ids]);
    // Write cursors, one per id, start at each run's offset; walking j upwards stores each run in
    // ascending order, which the lower_bound narrowing in find_longest_match needs.
    std::vector<uint32_t> fill(b2j_start_.begin(), b2j_start_.end() - 1);
    for (size_t j = 0; j < b_.size(); ++j)
        if (count[b_[j]]) b2j_pos_[fill[b_[j]]++] = static_cast<uint32_t>(j);
    // Entry j + 1 belongs to b[j], and entry 0 is never written; its stamp stays 0, so a block
    // ending before b[0] always reads as length 0.
    len_.assign(b_.size() + 1, 0);
    stamp_.assign(b_.size() + 1, 0);
}

// Both sequences share one map, so equal lines get equal ids, numbered 0, 1, 2… in order of first
// appearance. The matcher keeps only the ids, not the views.
SequenceMatcher SequenceMatcher::of_lines(const std::vector<std::string_view>& a,
                                          const std::vector<std::string_view>& b) {
    std::unordered_map<std::string_view, uint32_t> ids;
    ids.reserve(a.size() + b.size());
    auto intern = [&](const std::vector<std::string_view>& lines) {
        std::vector<uint32_t> out;
        out.reserve(lines.size());
        // The new id is ids.size() taken before the insertion; for a line already seen, emplace
        // leaves the map unchanged and returns the id it already holds.
        for (auto line : lines) out.push_back(ids.emplace(line, static_cast<uint32_t>(ids.size())).first->second);
        return out;
    };
    auto ia = intern(a);
    auto ib = intern(b);
    return SequenceMatcher(std::move(ia), std::move(ib));
}

// Same interning as of_lines, with each code point as one element.
SequenceMatcher SequenceMatcher::of_code_points(std::u32string_view a, std::u32string_view b) {
    std::unordered_map<char32_t, uint32_t> ids;
    auto intern = [&](std::u32string_view s) {
        std::vector<uint32_t> out;
        out.reserve(s.size());
        for (char32_t c : s) out.push_back(ids.emplace(c, static_cast<uint32_t>(ids.size())).first->second);
        return out;
    };
    auto ia = intern(a);
    auto ib = intern(b);
    return SequenceMatcher(std::move(ia), std::move(ib));
}

// The longest block of a[alo, ahi) equal to one of b[blo, bhi), the earliest
// in a of the longest, then the earliest in b. len_[j + 1] holds the length
// of the block ending at b[j] for the element of a stamped in stamp_[j + 1];
// the positions of b are walked from the last, so each entry is read for the
// previous element of a before it is written for the current one, and
// nothing needs clearing between rows.
MatchBlock SequenceMatcher::find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) {
    // When nothing matches, the result is (alo, blo, 0).
    size_t besti = alo, bestj = blo, bestsize = 0;
    ++generation_;
    // Each call's stamps sit above every earlier call's because the generation fills the high 32
    // bits, so len_ entries left by earlier calls are never read as current.
    const uint64_t base = generation_ << 32;  // stamps of this call: base + i + 1
    for (size_t i = alo; i < ahi; ++i) {
        const uint32_t id = a_[i];
        const uint32_t* first = b2j_pos_.data() + b2j_start_[id];
        const uint32_t* last = b2j_pos_.data() + b2j_start_[id + 1];
        if (first == last) continue;
        // Only runs longer than 8 are narrowed by binary search; shorter runs are bounded by the j
        // >= bhi and j < blo checks below, and the break works because positions ascend.
        if (last - first > 8) {
            first = std::lower_bound(first, last, static_cast<uint32_t>(blo));
            last = std::lower_bound(first, last, static_cast<uint32_t>(bhi));
        }
        const uint64_t prev_stamp = base + i, stamp = base + i + 1;
        for (const uint32_t* pos = last; pos != first;) {
            const uint32_t j = *--pos;
            if (j >= bhi) continue;
            if (j < blo) break;
            // Example: a = [1, 2], b = [1, 2]. Row 0 finds j = 0, reads stamp_[0] = 0 and gets k =
            // 1. Row 1 finds j = 1, where stamp_[1] is the previous row's stamp, and gets k =
            // len_[1] + 1 = 2, so the best block is (0, 0, 2).
            const uint32_t k = (stamp_[j] == prev_stamp ? len_[j] : 0) + 1;
            len_[j + 1] = k;
            stamp_[j + 1] = stamp;
            // A strictly longer block wins, so among equal lengths the first one found, earliest
            // in a, is kept; an equal length starting at the same place in a replaces it only when
            // it starts earlier in b.
            if (k > bestsize || (k == bestsize && besti == i + 1 - k && bestj > j + 1 - k)) {
                besti = i + 1 - k;
                bestj = j + 1 - k;
                bestsize = k;
            }
        }
    }
    // Grow over elements left out of the search (popular ones).
    while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize]) ++bestsize;
    return {besti, bestj, bestsize};
}

// Computed once and cached; the ranges still to search sit on an explicit stack instead of in
// recursion.
const std::vector<MatchBlock>& SequenceMatcher::matching_blocks() {
    if (have_blocks_) return blocks_;
    struct Range {
        size_t alo, ahi, blo, bhi;
    };
    std::vector<Range> queue{{0, a_.size(), 0, b_.size()}};
    std::vector<MatchBlock> found;
    while (!queue.empty()) {
        Range r = queue.back();
        queue.pop_back();
        MatchBlock m = find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
        if (m.size == 0) continue;
        found.push_back(m);
        // A side range is searched only when it is non-empty in both sequences, since a block
        // needs elements from each.
        if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
        if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
    // Blocks come off the stack out of order; sorting by start in a, then b, puts them in sequence
    // order for the merge and for opcodes.
    std::sort(found.begin(), found.end(), [](const MatchBlock& x, const MatchBlock& y) {
        return x.a != y.a ? x.a < y.a : (x.b != y.b ? x.b < y.b : x.size < y.size);
    });
    // Adjacent blocks become one.
    MatchBlock cur{0, 0, 0};
    // cur starts as an empty block at (0, 0), which is never pushed. Blocks (0, 0, 2) and (2, 2,
    // 3) touch in both sequences and become (0, 0, 5).
    for (const auto& m : found) {
        if (cur.a + cur.size == m.a && cur.b + cur.size == m.b) {
            cur.size += m.size;
        } else {
            if (cur.size) blocks_.push_back(cur);
            cur = m;
        }
    }
    if (cur.size) blocks_.push_back(cur);
    // The end marker (len a, len b, 0) lets opcodes report changes after the last real block.
    blocks_.push_back({a_.size(), b_.size(), 0});
    have_blocks_ = true;
    return blocks_;
}

// The gap before each block becomes Replace, Delete or Insert according to which side is
// non-empty. Example: "abc" against "axc" gives blocks (0,0,1), (2,2,1) and the end marker, hence
// Equal [0,1), Replace [1,2)→[1,2), Equal [2,3).
std::vector<DiffOpcode> SequenceMatcher::opcodes() {
    std::vector<DiffOpcode> out;
    size_t i = 0, j = 0;
    for (const auto& m : matching_blocks()) {
        if (i < m.a && j < m.b)
            out.push_back({DiffTag::Replace, i, m.a, j, m.b});
        else if (i < m.a)
            out.push_back({DiffTag::Delete, i, m.a, j, m.b});
        else if (j < m.b)
            out.push_back({DiffTag::Insert, i, m.a, j, m.b});
        i = m.a + m.size;
        j = m.b + m.size;
        // The end marker has size 0 and adds no Equal.
        if (m.size) out.push_back({DiffTag::Equal, m.a, i, m.b, j});
    }
    return out;
}

std::vector<std::vector<DiffOpcode>> SequenceMatcher::grouped_opcodes(size_t n) {
    std::vector<DiffOpcode> codes = opcodes();
    // Only two empty sequences give no opcodes; the placeholder Equal lets the trimming below work
    // and is dropped at the end as a lone Equal group.
    if (codes.empty()) codes.push_back({DiffTag::Equal, 0, 1, 0, 1});
    // Unchanged ends keep only their context.
    if (codes.front().tag == DiffTag::Equal) {
        auto& c = codes.front();
        // The >= n test keeps the unsigned subtraction from wrapping. Example: with n = 3, a
        // leading Equal [0,10) becomes [7,10).
        c.i1 = std::max(c.i1, c.i2 >= n ? c.i2 - n : 0);
        c.j1 = std::max(c.j1, c.j2 >= n ? c.j2 - n : 0);
    }
    if (codes.back().tag == DiffTag::Equal) {
        auto& c = codes.back();
        // With n = 3, a trailing Equal [20,30) becomes [20,23).
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    std::vector<std::vector<DiffOpcode>> groups;
    std::vector<DiffOpcode> group;
    for (DiffOpcode c : codes) {
        // A long unchanged stretch ends one hunk and starts the next.
        if (c.tag == DiffTag::Equal && c.i2 - c.i1 > 2 * n) {
            group.push_back({c.tag, c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    // A group holding only one Equal, as for equal sequences, is no hunk and is dropped.
    if (!group.empty() && !(group.size() == 1 && group.front().tag == DiffTag::Equal)) groups.push_back(std::move(group));
    return groups;
}

// Example: "abc" against "axc" matches 2 of 6 elements in total, giving 2 × 2 / 6 ≈ 0.667.
double SequenceMatcher::ratio() {
    size_t matches = 0;
    for (const auto& m : matching_blocks()) matches += m.size;
    size_t total = a_.size() + b_.size();
    return total ? 2.0 * static_cast<double>(matches) / static_cast<double>(total) : 1.0;
}

// A break at the very end adds no empty line, and "\r\n" is one break: "a\n" gives ["a"], while
// "a\n\nb" gives ["a", "", "b"].
std::vector<std::string_view> split_text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t brk = 0;  // length of the break at i
        if (c == '\r')
            brk = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E)
            brk = 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
            brk = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            brk = 3;
        if (brk) {
            lines.push_back(text.substr(start, i - start));
            i += brk;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

namespace {

// Turns a zero-based half-open range into the one-based hunk form: (4,5) gives "5", (4,7) gives
// "5,3", and the empty (4,4) gives "4,0", naming the line before it.
std::string unified_range(size_t start, size_t stop) {
    size_t beginning = start + 1, length = stop - start;
    if (length == 1) return fmt::format("{}", beginning);
    if (length == 0) --beginning;
    return fmt::format("{},{}", beginning, length);
}

}  // namespace

std::vector<std::string> unified_diff_lines(const std::vector<std::string_view>& a,
                                            const std::vector<std::string_view>& b, std::string_view from,
                                            std::string_view to, size_t context) {
    std::vector<std::string> out;
    auto matcher = SequenceMatcher::of_lines(a, b);
    for (const auto& group : matcher.grouped_opcodes(context)) {
        // The header lines are written only before the first hunk, so equal inputs give no output
        // at all.
        if (out.empty()) {
            out.push_back(fmt::format("--- {}", from));
            out.push_back(fmt::format("+++ {}", to));
        }
        // A hunk spans from its first opcode's start to its last opcode's end, context included.
        out.push_back(fmt::format("@@ -{} +{} @@", unified_range(group.front().i1, group.back().i2),
                                  unified_range(group.front().j1, group.back().j2)));
        for (const auto& c : group) {
            if (c.tag == DiffTag::Equal) {
                for (size_t i = c.i1; i < c.i2; ++i) out.push_back(" " + std::string(a[i]));
                continue;
            }
            // A Replace lists all its removed lines before all its added lines.
            if (c.tag != DiffTag::Insert)
                for (size_t i = c.i1; i < c.i2; ++i) out.push_back("-" + std::string(a[i]));
            if (c.tag != DiffTag::Delete)
                for (size_t j = c.j1; j < c.j2; ++j) out.push_back("+" + std::string(b[j]));
        }
    }
    return out;
}

}  // namespace vxdiag
