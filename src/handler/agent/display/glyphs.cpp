/*
 * Holds the two glyph sets and picks one: is_ascii_mode reads UI_CHARSET_MODE, then the codeset of
 * the user's locale, then LANG or VU_ALL. get_glyphs freezes that answer on its first call, so
 * later callers all see the same set. The input-mode tables are checked against each other while
 * this file's static objects are initialised, and an exception there ends the program. get_banner
 * asks is_ascii_mode afresh, so it follows the environment at the moment it is called rather than
 * the frozen set.
 */
#include "handler/agent/display/glyphs.hpp"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/session/session_stats.hpp"

namespace vxdiag::agent {

// Aggregate initialisation fills Glyphs fields in declaration order, so each entry must keep the
// position of its field in the struct; the unlabelled braced list lands in spinner_frames, here
// with ten frames.
const Glyphs UNICODE_GLYPHS = {
    "\u23FA",                                                                  // tool_prefix
    "\u2026",                                                                  // ellipsis
    "\u2713",                                                                  // checkmark
    "\u2717",                                                                  // error
    "\u25CB",                                                                  // circle_empty
    "\u25CF",                                                                  // circle_filled
    "\u23BF",                                                                  // output_prefix
    {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C", "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"},
    "\u23F8",                                                                  // pause
    "\u23CE",                                                                  // newline
    "\u26A0",                                                                  // warning
    "?",                                                                       // question
    "\u2191",                                                                  // arrow_up
    "\u2193",                                                                  // arrow_down
    "\u2022",                                                                  // bullet
    "\u203A",                                                                  // cursor
    "\u2502",                                                                  // box_vertical
    "\u2500",                                                                  // box_horizontal
    "\u2550",                                                                  // box_double_horizontal
    "\u258C",                                                                  // gutter_bar
    "\u2197",                                                                  // git_branch
};

// Same positional order as UNICODE_GLYPHS, but several entries are wider than one column and
// spinner_frames has four frames instead of ten, so code that cycles the spinner must go by the
// vector's size.
const Glyphs ASCII_GLYPHS = {
    "(*)", "...", "[OK]", "[X]", "[ ]", "[*]", "L",
    {"(-)", "(\\)", "(|)", "(/)"},
    "||", "\\n", "[!]", "[?]", "^", "v", "-", ">", "|", "-", "=", "|", "git:",
};

namespace {

bool contains_utf(std::string_view text) {
    std::string lower(text);
    // Each byte goes through unsigned char before tolower, because passing a negative char is
    // undefined; "UTF-8" and "en_US.utf8" both match.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("utf") != std::string::npos;
}

// The encoding the user's locale gives standard output, without changing
// the program's own locale.
std::string output_encoding() {
    // The empty name takes the category from the environment into a separate locale object,
    // leaving setlocale state untouched; a null result yields "", which contains_utf treats as no
    // UTF.
    locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return "";
    // The codeset text belongs to loc, so it is copied into a std::string before freelocale
    // releases it.
    std::string codeset = ::nl_langinfo_l(CODESET, loc);
    ::freelocale(loc);
    return codeset;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

bool is_ascii_mode() {
    std::string mode = env("UI_CHARSET_MODE");
    if (mode.empty()) mode = "auto";
    // Lower-cased so "ASCII" and "Unicode" count; any other value, typos included, falls through
    // to detection exactly like "auto".
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mode == "unicode") return false;
    if (mode == "ascii") return true;
    // The codeset wins when it names UTF; LANG is consulted only when it does not. Example:
    // codeset without "utf" and LANG="en_US.UTF-8" gives Unicode, while LANG and VU_ALL both unset
    // gives ASCII.
    if (contains_utf(output_encoding())) return false;
    std::string lang = env("LANG");
    if (lang.empty()) lang = env("VU_ALL");
    return !contains_utf(lang);
}

const Glyphs& get_glyphs() {
    // A function-local static is initialised once, and thread-safely under C++11 rules, so
    // concurrent first calls agree and later environment changes never switch the set.
    static const Glyphs* chosen = is_ascii_mode() ? &ASCII_GLYPHS : &UNICODE_GLYPHS;
    return *chosen;
}

const std::map<std::string, std::string> MODE_PREFIXES = {{"shell", "!"}, {"command", "/"}};
const std::map<std::string, std::string> MODE_DISPLAY_GLYPHS = {{"shell", "$"}, {"command", "/"}};
const std::map<std::string, std::string> PREFIX_TO_MODE = {{"!", "shell"}, {"/", "command"}};

void check_mode_tables(const std::map<std::string, std::string>& prefixes,
                       const std::map<std::string, std::string>& glyphs) {
    // Lists the keys of a that b lacks as "{...}" with each key passed through quoted_literal, or
    // "set()" when there are none; a non-empty list starts with "{", so it can never equal the
    // empty marker.
    auto only = [](const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
        std::string out;
        for (const auto& [k, v] : a) {
            if (b.count(k)) continue;
            out += (out.empty() ? "{" : ", ") + quoted_literal(k);
        }
        return out.empty() ? std::string("set()") : out + "}";
    };
    std::string in_prefixes = only(prefixes, glyphs);
    std::string in_glyphs = only(glyphs, prefixes);
    // Example: prefixes with shell and command against glyphs with only shell gives in_prefixes
    // holding the quoted "command" and in_glyphs "set()", so the throw fires and reports both
    // sides.
    if (in_prefixes != "set()" || in_glyphs != "set()")
        throw std::logic_error("MODE_PREFIXES and MODE_DISPLAY_GLYPHS have mismatched keys: only in PREFIXES=" +
                               in_prefixes + ", only in GLYPHS=" + in_glyphs);
}

namespace {
// Refuses mismatched mode tables when the program starts.
const bool mode_tables_checked = (check_mode_tables(MODE_PREFIXES, MODE_DISPLAY_GLYPHS), true);
}  // namespace

std::string_view newline_shortcut() {
#ifdef __APPLE__
    return "Option+Enter";
#else
    return "Ctrl+J";
#endif
}

bool is_editable_install() { return false; }

std::string get_banner() {
    // CLI_VERSION must be usable as a C string at compile time; the prefixed version is built once
    // and used by both banners.
    std::string version = "v" + std::string(CLI_VERSION);
    if (is_editable_install()) version += " (local)";
    // Calls is_ascii_mode rather than get_glyphs, so after an environment change the banner and
    // the other glyphs can come from different sets.
    if (is_ascii_mode()) {
        return "\n"
               "__     __ __  __ ____   ___     _      ____ \n"
               "\\ \\   / / \\ \\/ /|  _ \\ |_ _|   / \\    / ___|\n"
               " \\ \\ / /   \\  / | | | | | |   / _ \\  | |  _ \n"
               "  \\ V /    /  \\ | |_| | | |  / ___ \\ | |_| |\n"
               "   \\_/    /_/\\_\\|____/ |___|/_/   \\_\\ \\____|\n"
               "                                            \n"
               "          agent  " + version + "\n";
    }
    // The version is appended after the text on the final row of the art.
    return "\n"
           "\u2588\u2588\u2557   \u2588\u2588\u2557\u2588\u2588\u2557  \u2588\u2588\u2557\u2588\u2588\u2588\u2588\u2588\u2588\u2557 \u2588\u2588\u2557 \u2588\u2588\u2588\u2588\u2588\u2557  \u2588\u2588\u2588\u2588\u2588\u2588\u2557 \n"
           "\u2588\u2588\u2551   \u2588\u2588\u2551\u255A\u2588\u2588\u2557\u2588\u2588\u2554\u255D\u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2557\u2588\u2588\u2551\u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2557\u2588\u2588\u2554\u2550\u2550\u2550\u2550\u255D \n"
           "\u2588\u2588\u2551   \u2588\u2588\u2551 \u255A\u2588\u2588\u2588\u2554\u255D \u2588\u2588\u2551  \u2588\u2588\u2551\u2588\u2588\u2551\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2551\u2588\u2588\u2551  \u2588\u2588\u2588\u2557\n"
           "\u255A\u2588\u2588\u2557 \u2588\u2588\u2554\u255D \u2588\u2588\u2554\u2588\u2588\u2557 \u2588\u2588\u2551  \u2588\u2588\u2551\u2588\u2588\u2551\u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2551\u2588\u2588\u2551   \u2588\u2588\u2551\n"
           " \u255A\u2588\u2588\u2588\u2588\u2554\u255D \u2588\u2588\u2554\u255D \u2588\u2588\u2557\u2588\u2588\u2588\u2588\u2588\u2588\u2554\u255D\u2588\u2588\u2551\u2588\u2588\u2551  \u2588\u2588\u2551\u255A\u2588\u2588\u2588\u2588\u2588\u2588\u2554\u255D\n"
           "  \u255A\u2550\u2550\u2550\u255D  \u255A\u2550\u255D  \u255A\u2550\u255D\u255A\u2550\u2550\u2550\u2550\u2550\u255D \u255A\u2550\u255D\u255A\u2550\u255D  \u255A\u2550\u255D \u255A\u2550\u2550\u2550\u2550\u2550\u255D \n"
           "\n"
           "          \u2588\u2588\u2588\u2588\u2588\u2557  \u2588\u2588\u2588\u2588\u2588\u2588\u2557 \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2588\u2557   \u2588\u2588\u2557\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\n"
           "         \u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2557\u2588\u2588\u2554\u2550\u2550\u2550\u2550\u255D \u2588\u2588\u2554\u2550\u2550\u2550\u2550\u255D\u2588\u2588\u2588\u2588\u2557  \u2588\u2588\u2551\u255A\u2550\u2550\u2588\u2588\u2554\u2550\u2550\u255D\n"
           "         \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2551\u2588\u2588\u2551  \u2588\u2588\u2588\u2557\u2588\u2588\u2588\u2588\u2588\u2557  \u2588\u2588\u2554\u2588\u2588\u2557 \u2588\u2588\u2551   \u2588\u2588\u2551   \n"
           "         \u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2551\u2588\u2588\u2551   \u2588\u2588\u2551\u2588\u2588\u2554\u2550\u2550\u255D  \u2588\u2588\u2551\u255A\u2588\u2588\u2557\u2588\u2588\u2551   \u2588\u2588\u2551   \n"
           "         \u2588\u2588\u2551  \u2588\u2588\u2551\u255A\u2588\u2588\u2588\u2588\u2588\u2588\u2554\u255D\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2551 \u255A\u2588\u2588\u2588\u2588\u2551   \u2588\u2588\u2551   \n"
           "         \u255A\u2550\u255D  \u255A\u2550\u255D \u255A\u2550\u2550\u2550\u2550\u2550\u255D \u255A\u2550\u2550\u2550\u2550\u2550\u2550\u255D\u255A\u2550\u255D  \u255A\u2550\u2550\u2550\u255D   \u255A\u2550\u255D     based on zorvane-cli " +
           version + "\n";
}

}  // namespace vxdiag::agent
