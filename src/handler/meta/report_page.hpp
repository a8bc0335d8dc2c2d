#pragma once
// The page of the inspection and root-cause HTML reports: one self-contained
// document (inline style sheet, inline logo, no outside asset) made of a
// summary section and captioned tables. Every text given here is escaped;
// cells handed in as markup must be escaped by the caller.
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

class ReportPage {
public:
    // Document start up to the opened body and its header with the logo.
    static std::string head(std::string_view title);
    // A section with `title` in bold, a rule and a one-row table.
    static std::string info_section(std::string_view title, const std::vector<std::string>& headers,
                                    const std::vector<std::string>& values);
    // A section with a captioned table: one row per entry of `rows`, each
    // row's id "row-" and its index counted from 0. Cells are markup.
    static std::string table_section(std::string_view caption, const std::vector<std::string>& headers,
                                     const std::vector<std::vector<std::string>>& rows);
    // The closing body and html tags.
    static std::string foot();

    // A text for a report cell: escaped, then every two-character "\n"
    // sequence and every line break as <br>.
    static std::string cell_text(std::string_view text);
};

}  // namespace vxdiag
