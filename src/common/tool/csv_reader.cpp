/*
 * Splits a whole CSV text held in memory into records, one per call. next() moves a cursor through
 * the text and counts lines as it goes, so the line where each record began can be reported. It
 * returns each finished record and throws when a quoted field never closes.
 */
#include "common/tool/csv_reader.hpp"

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/tool/file_util.hpp"

namespace vxdiag {

CsvReader CsvReader::from_file(const std::string& path) { return CsvReader(FileUtil::read_file(path)); }

// A record is returned as soon as a line end is met outside quotes. Text that ends without one
// still yields its last record. A trailing line end yields no empty record, because the next call
// finds the cursor at the end.
bool CsvReader::next(std::vector<std::string>& record) {
    record.clear();
    if (pos_ >= text_.size()) return false;
    record_line_ = line_;
    std::string field;
    bool quoted = false, was_quoted = false;
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (quoted) {
            if (c == '"') {
                // Inside quotes, a doubled quote stands for one literal quote. A single quote
                // closes quoting, but text after it is still appended, so "ab"c gives abc.
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
                    field.push_back('"');
                    pos_ += 2;
                    continue;
                }
                quoted = false;
                ++pos_;
                continue;
            }
            // Line breaks inside a quoted field are counted, so record_line_ stays right for the
            // records that follow.
            if (c == '\n') ++line_;
            field.push_back(c);
            ++pos_;
            continue;
        }
        // A quote opens quoting only at the very start of a field, so a"b stays literal text.
        if (c == '"' && field.empty() && !was_quoted) {
            quoted = was_quoted = true;
            ++pos_;
        } else if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
            was_quoted = false;
            ++pos_;
        } else if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
            pos_ += 2;
            ++line_;
            record.push_back(std::move(field));
            return true;
        } else if (c == '\n') {
            ++pos_;
            ++line_;
            record.push_back(std::move(field));
            return true;
        } else {
            field.push_back(c);
            ++pos_;
        }
    }
    if (quoted) throw VXDIAGException(fmt::format("unterminated quoted field in the record of line {0}", record_line_));
    record.push_back(std::move(field));
    return true;
}

}  // namespace vxdiag
