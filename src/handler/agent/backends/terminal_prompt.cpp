#include "handler/agent/backends/terminal_prompt.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vxdiag::agent {

namespace {

// Finds `needle` (lower case) in `text` ignoring case.
bool contains_folded(std::string_view text, std::string_view needle) {
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    return it != text.end();
}

}  // namespace

bool asked_for_terminal(std::string_view output) {
    // Messages of programs that asked for a terminal and found none.
    static constexpr std::array<std::string_view, 9> kSigns = {
        "/dev/tty: no such device or address",   // a shell or a script opening it
        "can't open /dev/tty",                   // secure shell's passphrase and host-key prompts
        "could not read username",               // version control over HTTPS
        "could not read password",
        "a terminal is required",                // privilege tools
        "no tty present",
        "can not control echo on the terminal",  // script interpreters' password readers
        "inappropriate ioctl for device",        // terminal settings on a file or /dev/null
        "not a tty",
    };
    if (output.size() > (1u << 22)) output = output.substr(output.size() - (1u << 22));
    for (auto sign : kSigns)
        if (contains_folded(output, sign)) return true;
    // "No such device or address" next to a mention of a terminal.
    return contains_folded(output, "no such device or address") &&
           (contains_folded(output, "tty") || contains_folded(output, "terminal"));
}

}  // namespace vxdiag::agent
