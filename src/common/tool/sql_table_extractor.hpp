#pragma once
// Lists the tables a SQL statement names, for reports that look up their
// statistics. A light scan, not a parser: it reads the references after
// FROM, JOIN, INTO and UPDATE and the comma-separated lists after FROM/JOIN.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

struct TableRef {
    std::optional<std::string> database;  // absent when the name is not qualified
    std::string table;                    // back-quoted names keep their back quotes
    bool operator==(const TableRef&) const = default;
};

class SQLTableExtractor {
public:
    // References in text order: first those after FROM/JOIN/INTO/UPDATE,
    // then those after commas of a FROM/JOIN list; repeats stay. Keywords
    // inside string literals and comments are not read.
    std::vector<TableRef> parse(std::string_view sql) const;
};

}  // namespace vxdiag
