#include "handler/agent/cli/cli_errors.hpp"

#include <cstdio>

#include "handler/agent/display/console.hpp"

namespace vxdiag::agent {

void print_cli_error(const std::string& text) {
    Console err(stderr);
    err.print(Line{{"Error:", "bold red"}, {" " + text, ""}});
}

void print_cli_warning(const std::string& text) { print_cli_warning(Line{{text, ""}}); }

void print_cli_warning(const Line& spans) {
    Console err(stderr);
    Line line{{"Warning:", "yellow"}, {" ", ""}};
    line.insert(line.end(), spans.begin(), spans.end());
    err.print(line);
}

}  // namespace vxdiag::agent
