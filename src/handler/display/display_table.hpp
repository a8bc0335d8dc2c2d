#pragma once
// One SQL result of a display scene shown as a bordered table. Rows are taken
// as they arrive from the server: each column's width is measured then and
// the cells are spooled (in memory while small, then in an unlinked temporary
// file), so the whole table is never held. When the result is complete the
// table is formatted once from the spool, straight to the console; the text
// is also kept only when asked (a silent run, whose result document carries
// it). The trace log gets the table's size, not its rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io/io.hpp"

namespace vxdiag {

class DisplayTable {
public:
    // Past this many spooled bytes the spool moves to a temporary file.
    static constexpr size_t MEMORY_SPOOL = 4 << 20;

    // `memory_spool`: the spool's size in memory before it moves to a file.
    DisplayTable(IOPtr io, bool keep_text, size_t memory_spool = MEMORY_SPOOL);
    ~DisplayTable();
    DisplayTable(const DisplayTable&) = delete;
    DisplayTable& operator=(const DisplayTable&) = delete;

    void set_columns(const std::vector<std::string>& names);
    // One row, NULL as nullopt (shown empty). Throws VXDIAGException when the
    // spool cannot be written.
    void add_row(const std::vector<std::optional<std::string_view>>& row);
    size_t rows() const { return rows_; }

    // Prints the table (a line feed after it); returns its text when kept,
    // else "". Throws VXDIAGException when the spool cannot be read back.
    std::string print();

private:
    void spill();
    void put(const char* p, size_t n);

    IOPtr io_;
    bool keep_text_;
    size_t memory_spool_;
    std::vector<std::string> columns_;
    std::vector<size_t> widths_;  // each column's widest cell
    size_t rows_ = 0;
    std::string spool_;  // rows as "<u32 length or NULL><bytes>" per cell
    int fd_ = -1;        // the spool's file once it passed MEMORY_SPOOL
    uint64_t spooled_ = 0;
};

}  // namespace vxdiag
