#pragma once
// Severity of a review finding: "ok" (1) < "notice" (2) < "warn" (3) < "critical" (4).
#include <array>
#include <compare>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace vxdiag::sql {

class Level {
public:
    static const Level OK;
    static const Level NOTICE;
    static const Level WARN;
    static const Level CRITICAL;

    constexpr int rank() const { return rank_; }
    constexpr std::string_view word() const { return word_; }
    std::string string() const { return std::string(word_); }
    // The level's record form: [rank, word].
    Value value() const { return Value::array({rank_, std::string(word_)}); }

    // The level whose word is exactly `word` (case-sensitive, no trimming);
    // anything else fails with std::invalid_argument "No such level: <word>".
    static Level from_string(std::string_view word);
    static const std::array<Level, 4>& all();

    friend constexpr bool operator==(Level a, Level b) { return a.rank_ == b.rank_; }
    friend constexpr std::strong_ordering operator<=>(Level a, Level b) { return a.rank_ <=> b.rank_; }

private:
    constexpr Level(int rank, std::string_view word) : rank_(rank), word_(word) {}
    int rank_;
    std::string_view word_;
};

inline constexpr Level Level::OK{1, "ok"};
inline constexpr Level Level::NOTICE{2, "notice"};
inline constexpr Level Level::WARN{3, "warn"};
inline constexpr Level Level::CRITICAL{4, "critical"};

}  // namespace vxdiag::sql
