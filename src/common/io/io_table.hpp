#pragma once
// The console's plain table: a bordered text table, left-aligned by default.
#include <map>
#include <string>

#include "common/tool/text_table.hpp"

namespace vxdiag {

class IOTable : public TextTable {
public:
    IOTable() { TextTable::set_align(Align::left); }
    explicit IOTable(std::vector<std::string> header) : TextTable(std::move(header)) {
        TextTable::set_align(Align::left);
    }
    using TextTable::set_align;
    // Per-column alignment from "l", "c" or "r" (std::invalid_argument
    // otherwise); columns without an entry are left-aligned.
    void set_align(const std::map<std::string, std::string>& by_column) {
        TextTable::set_align(Align::left);
        for (const auto& [column, a] : by_column) TextTable::set_align(column, parse_align(a));
    }
    // One alignment for every column; "" means left.
    void set_align(const std::string& all) { TextTable::set_align(all.empty() ? Align::left : parse_align(all)); }
    std::string str() const { return render(); }
};

}  // namespace vxdiag
