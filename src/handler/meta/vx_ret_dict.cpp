/*
 * Parses the embedded error-code table once, on first lookup, into rows kept in file order plus an
 * index by key, and answers every VxRetDict lookup from that one parsed table; key_of_log_line
 * works on the given log line alone, without the table.
 */
#include "handler/meta/vx_ret_dict.hpp"

#include <unordered_map>

namespace vxdiag::embedded {
extern const unsigned char vx_ret_dict_data[];
extern const std::size_t vx_ret_dict_data_size;
}  // namespace vxdiag::embedded

namespace vxdiag {

std::optional<std::string> VxRetEntry::at(std::size_t position) const {
    // Position 0 and any position past the row's texts answer absent, so a row with three texts
    // gives a cause but no solution.
    if (position == 0 || position > texts.size()) return std::nullopt;
    return texts[position - 1];
}

namespace {

struct Table {
    std::vector<std::pair<std::string, VxRetEntry>> rows;
    std::unordered_map<std::string_view, std::size_t> index;
};

// Tab-separated lines: key, then the row's texts; "#" starts a comment line.
// Texts keep their blanks exactly (some messages end with one).
Table parse(std::string_view data) {
    Table table;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t eol = data.find('\n', pos);
        if (eol == std::string_view::npos) eol = data.size();
        std::string_view line = data.substr(pos, eol - pos);
        pos = eol + 1;
        // Drops a trailing carriage return so that CRLF lines yield the same fields as LF lines.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        while (true) {
            std::size_t tab = line.find('\t', start);
            // When no tab is left, the length npos takes the rest of the line; a line without any
            // tab becomes a key with no texts.
            fields.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        std::string key = std::move(fields.front());
        fields.erase(fields.begin());
        table.rows.emplace_back(std::move(key), VxRetEntry{std::move(fields)});
    }
    // The index is built only after every row is in, because its string_views point into the rows'
    // keys, which a growing vector could move. On a duplicate key emplace keeps the first row, so
    // get answers the earlier line while entries lists both.
    for (std::size_t i = 0; i < table.rows.size(); ++i) table.index.emplace(table.rows[i].first, i);
    return table;
}

const Table& table() {
    static const Table t = parse(std::string_view(reinterpret_cast<const char*>(embedded::vx_ret_dict_data),
                                                  embedded::vx_ret_dict_data_size));
    return t;
}

}  // namespace

std::optional<VxRetEntry> VxRetDict::get(std::string_view key) const {
    const Table& t = table();
    auto it = t.index.find(key);
    if (it == t.index.end()) return std::nullopt;
    return t.rows[it->second].second;
}

bool VxRetDict::contains(std::string_view key) const { return table().index.count(key) != 0; }

std::size_t VxRetDict::size() const { return table().rows.size(); }

const std::vector<std::pair<std::string, VxRetEntry>>& VxRetDict::entries() const { return table().rows; }

std::optional<std::string> VxRetDict::key_of_log_line(std::string_view line) {
    std::size_t at = line.find("ret=-");
    if (at == std::string_view::npos) return std::nullopt;
    // 5 is the length of "ret=-": in "... ret=-4012, ..." the digits 4012 give the key "-4012",
    // and "ret=-" followed by no digit gives absent.
    std::size_t begin = at + 5, end = begin;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
    if (end == begin) return std::nullopt;
    return "-" + std::string(line.substr(begin, end - begin));
}

}  // namespace vxdiag
