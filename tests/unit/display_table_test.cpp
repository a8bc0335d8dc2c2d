// A display table drawn from its spool: the same text as the bordered table
// of the rows held whole, whether the spool stayed in memory or moved to a
// file, with NULL cells, cells of several lines and wide characters.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/io/io.hpp"
#include "common/tool/text_table.hpp"
#include "handler/display/display_table.hpp"

namespace display_table_test {

using namespace vxdiag;

namespace {

std::optional<std::string> cell(int r, int c) {
    switch ((r * 7 + c) % 9) {
        case 0: return std::nullopt;  // NULL: shown empty
        case 1: return "";
        case 2: return "two\nlines";
        case 3: return "租户" + std::to_string(r);
        case 4: return std::string(static_cast<size_t>(r % 40), 'x');
        default: return std::to_string(r * 1000 + c);
    }
}

}  // namespace

TEST(DisplayTable, SpooledRowsDrawTheTableHeldWhole) {
    const std::vector<std::string> columns = {"id", "name", "note", "n"};
    // 30,000 rows spool about 2 MiB: the file is read back in several refills.
    for (int rows : {0, 1, 300, 3000, 30000}) {
        for (size_t memory : {size_t(1) << 30, size_t(512)}) {  // in memory, or moved to a file early
            SCOPED_TRACE(std::to_string(rows) + " rows, spool " + std::to_string(memory));
            DisplayTable table(IO::fake(), true, memory);
            table.set_columns(columns);
            std::vector<std::vector<std::string>> held;
            for (int r = 0; r < rows; ++r) {
                std::vector<std::optional<std::string>> owned;
                std::vector<std::optional<std::string_view>> row;
                std::vector<std::string> shown;
                for (int c = 0; c < 4; ++c) owned.push_back(cell(r, c));
                for (const auto& o : owned) {
                    row.push_back(o ? std::optional<std::string_view>(*o) : std::nullopt);
                    shown.push_back(o.value_or(""));
                }
                table.add_row(row);
                held.push_back(shown);
            }
            EXPECT_EQ(table.rows(), static_cast<size_t>(rows));
            EXPECT_EQ(table.print(), TextTable::bordered(columns, held, TextTable::Align::left));
        }
    }
    // Not kept: printed only.
    DisplayTable quiet(IO::fake(), false);
    quiet.set_columns({"a"});
    quiet.add_row({std::string_view("1")});
    EXPECT_EQ(quiet.print(), "");
}

}  // namespace display_table_test
