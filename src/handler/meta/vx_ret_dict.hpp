#pragma once
// The database's error-code table: error code key -> name, message, cause,
// solution. Loaded once from the table compiled into the program.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxdiag {

// One row of the table. Most rows carry four texts (name, message, cause,
// solution), but some carry two, three or five: every accessor answers
// absent for a position the row does not have instead of failing.
struct VxRetEntry {
    std::vector<std::string> texts;

    // Text at a position counted from 1 (1 name, 2 message, 3 cause, 4 solution).
    std::optional<std::string> at(std::size_t position) const;
    std::optional<std::string> name() const { return at(1); }
    std::optional<std::string> message() const { return at(2); }
    std::optional<std::string> cause() const { return at(3); }
    std::optional<std::string> solution() const { return at(4); }
    std::size_t size() const { return texts.size(); }
};

class VxRetDict {
public:
    static constexpr std::string_view CRASH_KEY = "CRASH_ERROR";

    // Lookup by key text: a minus sign and the decimal code ("-4000"), or
    // "CRASH_ERROR". Any other text yields absent.
    std::optional<VxRetEntry> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::size_t size() const;
    // Every key with its row, in the order of the table file.
    const std::vector<std::pair<std::string, VxRetEntry>>& entries() const;

    // Key of a vxserver log line: "-" and the digits after the first "ret=-",
    // absent when the line has none.
    static std::optional<std::string> key_of_log_line(std::string_view line);
};

// The one table; cheap to name anywhere, loaded on first use.
inline constexpr VxRetDict VX_RET_DICT{};

}  // namespace vxdiag
