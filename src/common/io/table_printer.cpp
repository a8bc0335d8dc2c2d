/*
 * Pieces gather in pending_; from 64 KiB on, everything up to the last line feed is printed.
 * finish, called directly or by the destructor, prints the rest and a line feed, then logs the
 * counts.
 */
#include "common/io/table_printer.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vxdiag {

TablePrinter::TablePrinter(IOPtr io, std::string what) : io_(get_stdio(io)), what_(std::move(what)) {}

TablePrinter::~TablePrinter() {
    try {
        finish();
    } catch (...) {
    }
}

void TablePrinter::print_lines(bool all) {
    // Whole lines reach the console, so no character is cut between two prints.
    size_t end = all ? pending_.size() : pending_.rfind('\n');
    if (end == std::string::npos || end == 0) return;
    if (!all) ++end;
    io_->print(std::string_view(pending_).substr(0, end), MsgOptions{"", true, false});
    pending_.erase(0, end);
}

void TablePrinter::write(std::string_view piece) {
    bytes_ += piece.size();
    lines_ += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n'));
    pending_.append(piece);
    if (pending_.size() >= (1 << 16)) print_lines(false);
}

void TablePrinter::finish() {
    if (finished_) return;
    finished_ = true;
    print_lines(true);
    io_->print("", MsgOptions{"\n", true, false});
    // lines_ counts line feeds only, so the last line is added: "a\nb" logs 2 lines and 3 bytes,
    // an empty table 0 and 0.
    io_->log(INFO, fmt::format("{0}: {1} lines, {2} bytes", what_, bytes_ ? lines_ + 1 : 0, bytes_));
}

}  // namespace vxdiag
