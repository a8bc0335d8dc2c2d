// libFuzzer target for the statement splitter and the SQL parser: no input
// may crash them, exhaust the stack or leak; a parsed statement must print
// to text that parses back to an equal tree, which prints the same text. Built and run by
// run_sql_parser_fuzz.sh with clang, AddressSanitizer and UBSan.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/tool/sql_statement_splitter.hpp"
#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"
#include "handler/analyzer/sql/parser/sql_parser.hpp"

namespace {

using namespace vxdiag::sql;

void check(std::string_view sql) {
    std::unique_ptr<Statement> tree;
    try {
        tree = parse(sql);
    } catch (const SqlParseError&) {
        return;
    }
    DefaultTraversalVisitor walk;
    walk.process(*tree);
    std::string printed = tree->to_string();
    std::unique_ptr<Statement> again;
    try {
        again = parse(printed);
    } catch (const SqlParseError& e) {
        // The printed form adds parentheses, so it may pass the nesting bound.
        if (std::strstr(e.what(), "nested too deeply")) return;
        std::fprintf(stderr, "printed form does not parse: %s\n%s\n", e.what(), printed.c_str());
        std::abort();
    }
    if (!again->equals(*tree)) {
        std::fprintf(stderr, "printed form parses to another tree:\n%s\n%s\n", printed.c_str(),
                     again->to_string().c_str());
        std::abort();
    }
    // Printing is a fixed point: the reparsed tree prints the same text.
    if (again->to_string() != printed) {
        std::fprintf(stderr, "printed form is not stable:\n%s\n%s\n", printed.c_str(), again->to_string().c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto split = vxdiag::SQLStatementSplitter::split(text);
    for (const auto& statement : split.statements) check(statement);
    check(text);
    return 0;
}
