#include "handler/agent/cli/cli_errors.hpp"

#include <cstdio>

#include "handler/agent/display/console.hpp"

namespace vxdiag::agent {

void print_cli_error(const std::string& text) {
    Console err(stderr);
    err.print(Line{{"Error:", "bold red"}, {" " + text, ""}});
}

void print_cli_warning(const std::string& text) {
    Console err(stderr);
    err.print(Line{{"Warning:", "yellow"}, {" " + text, ""}});
}

}  // namespace vxdiag::agent
