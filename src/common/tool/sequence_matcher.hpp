#pragma once
// The program's one sequence matcher, of the Ratcliff–Obershelp kind: the
// longest common block is found first, then the parts on either side of it,
// recursively. Every diff and every similarity ratio of the program rests on
// it, so they all share one set of hunk rules.
//
// Elements that occur in more than 1% of a second sequence of 200 elements or
// more (blank lines, lone braces) are left out of the search for blocks, but
// blocks still grow over them; this keeps long files fast.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

struct MatchBlock {
    size_t a = 0;     // start in the first sequence
    size_t b = 0;     // start in the second
    size_t size = 0;  // length; the last block is always (len a, len b, 0)
    bool operator==(const MatchBlock&) const = default;
};

enum class DiffTag { Equal, Replace, Delete, Insert };

// a[i1, i2) becomes b[j1, j2).
struct DiffOpcode {
    DiffTag tag;
    size_t i1, i2, j1, j2;
    bool operator==(const DiffOpcode&) const = default;
};

class SequenceMatcher {
public:
    // Sequences of element ids: equal elements have equal ids.
    SequenceMatcher(std::vector<uint32_t> a, std::vector<uint32_t> b, bool autojunk = true);
    // Line sequences and code-point sequences.
    static SequenceMatcher of_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
    static SequenceMatcher of_code_points(std::u32string_view a, std::u32string_view b);

    const std::vector<MatchBlock>& matching_blocks();
    std::vector<DiffOpcode> opcodes();
    // Opcodes cut into hunks with `context` unchanged elements around each
    // change; empty when the sequences are equal.
    std::vector<std::vector<DiffOpcode>> grouped_opcodes(size_t context = 3);
    // 2 × matched elements / total elements; 1 for two empty sequences.
    double ratio();

private:
    MatchBlock find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi);

    std::vector<uint32_t> a_, b_;
    // Positions in b of each element id, ascending: b2j_pos_[b2j_start_[id], b2j_start_[id + 1]).
    // Popular elements have none.
    std::vector<uint32_t> b2j_start_, b2j_pos_;
    std::vector<uint32_t> len_;
    std::vector<uint64_t> stamp_;
    uint64_t generation_ = 0;
    std::vector<MatchBlock> blocks_;
    bool have_blocks_ = false;
};

// Splits text into lines at every line break ("\n", "\r\n", "\r", "\v", "\f",
// the file, group and record separators, U+0085, U+2028, U+2029); the breaks
// are dropped and an empty text has no lines.
std::vector<std::string_view> split_text_lines(std::string_view text);

// A unified diff as lines without terminators: "--- from", "+++ to", then
// hunks "@@ -start,count +start,count @@" (a count of 1 left out, an empty
// range given as the line before it with count 0) with `context` lines around
// each change. Empty when the sequences are equal.
std::vector<std::string> unified_diff_lines(const std::vector<std::string_view>& a,
                                            const std::vector<std::string_view>& b, std::string_view from,
                                            std::string_view to, size_t context = 3);

}  // namespace vxdiag
