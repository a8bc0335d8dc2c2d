#pragma once
// A large text for the console (a result table) printed as it is made, whole
// lines at a time, with a line feed after it. The trace log gets its size
// ("<what>: <n> lines, <b> bytes"), never its rows: a table of a million
// rows costs the log one line.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/io/io.hpp"

namespace vxdiag {

class TablePrinter {
public:
    TablePrinter(IOPtr io, std::string what);
    ~TablePrinter();
    TablePrinter(const TablePrinter&) = delete;
    TablePrinter& operator=(const TablePrinter&) = delete;

    void write(std::string_view piece);
    // Prints what is left and the closing line feed, and logs the size (once).
    void finish();

private:
    void print_lines(bool all);

    IOPtr io_;
    std::string what_;
    std::string pending_;
    size_t bytes_ = 0;
    size_t lines_ = 0;
    bool finished_ = false;
};

}  // namespace vxdiag
