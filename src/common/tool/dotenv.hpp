#pragma once
// A reader of ".env" files: lines "NAME=value", optionally after "export ";
// blank lines and lines starting with "#" are skipped. A value may be single
// quoted (taken literally), double quoted (\n, \t, \r, \", \\ and \$ are
// escapes; it may span lines) or plain (trimmed, a " #" comment removed).
// Nothing is expanded.
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

struct DotenvEntry {
    std::string name;
    std::string value;
    int line = 0;  // 1-based line where the entry starts
};

struct DotenvParse {
    std::vector<DotenvEntry> entries;  // in file order
    std::vector<int> bad_lines;        // lines that are no entry (skipped)
};

DotenvParse parse_dotenv(std::string_view text);

}  // namespace vxdiag
