#pragma once
// CSV records as spreadsheets and CsvWriter write them (RFC 4180): "," between
// fields, a field in double quotes may hold commas, doubled quotes and line
// breaks; records end with CR LF or LF. Every field stays text.
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

class CsvReader {
public:
    // The whole file; throws VXDIAGException naming a file that cannot be read.
    static CsvReader from_file(const std::string& path);
    explicit CsvReader(std::string text) : text_(std::move(text)) {}

    // The next record; false at the end. A quoted field that never closes
    // throws VXDIAGException naming the record's line.
    bool next(std::vector<std::string>& record);
    // Line (from 1) where the last record returned began.
    size_t line() const { return record_line_; }

private:
    std::string text_;
    size_t pos_ = 0;
    size_t line_ = 1;
    size_t record_line_ = 0;
};

}  // namespace vxdiag
