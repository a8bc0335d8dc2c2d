#pragma once
// CSV records as spreadsheets and our analyses read them: "," between
// fields, a field in double quotes only when it holds a comma, a double
// quote, a carriage return or a line feed (a double quote inside doubled),
// and CR LF after every record. Records are built in memory and written in
// large blocks.
#include <cstdio>
#include <string>
#include <string_view>

namespace vxdiag {

class CsvWriter {
public:
    // Writes to `out`, which the caller keeps open until flush().
    explicit CsvWriter(std::FILE* out);
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // One field of the current record.
    void field(std::string_view text);
    // Ends the current record.
    void end_record();
    // Writes what is buffered; throws std::runtime_error when the file refuses it.
    void flush();

    // `text` as one field, quoted when it must be, appended to `out`.
    static void append_field(std::string& out, std::string_view text);

private:
    void write_out();

    std::FILE* out_;
    std::string buf_;
    bool first_ = true;
};

}  // namespace vxdiag
