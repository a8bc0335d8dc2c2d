/*
 * Turns text and style words into output. Every text first passes terminal_text, then may be
 * wrapped in ANSI SGR codes from style_codes or in an OSC 8 hyperlink. write_stream writes and
 * flushes it, recording the first failure on stdout or stderr so that stream_failure can report it
 * later. Console decides colour once, at construction, from isatty, NO_COLOR and TERM.
 * ConsoleTable filters and truncates cells, measures display widths, and prints each row as one
 * Line through Console::print.
 */
#include "handler/agent/display/console.hpp"
#include "handler/agent/display/output_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/io/terminal_text.hpp"
#include "common/termui/renderer.hpp"
#include "common/tool/text_table.hpp"
#include "handler/agent/safety/unicode_security.hpp"

namespace vxdiag::agent {

namespace {

bool env_color_allowed() {
    const char* no_color = std::getenv("NO_COLOR");
    // NO_COLOR counts only when it is set and non-empty.
    if (no_color && *no_color) return false;
    return termui::detect_color_depth(nullptr, std::getenv("TERM"), nullptr) != termui::ColorDepth::None;
}

// Byte length of the UTF-8 sequence that starts with `c` (1 for a stray byte).
size_t utf8_len(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c >> 5) == 0x6) return 2;
    if ((c >> 4) == 0xE) return 3;
    if ((c >> 3) == 0x1E) return 4;
    // Continuation bytes and invalid lead bytes count as 1, so truncate_text always advances.
    return 1;
}

// The first write failure of standard output and of standard error.
std::atomic<int> g_stdout_failure{0};
std::atomic<int> g_stderr_failure{0};

std::atomic<int>* failure_slot(FILE* stream) {
    if (stream == stdout) return &g_stdout_failure;
    if (stream == stderr) return &g_stderr_failure;
    return nullptr;
}

void note_failure(FILE* stream, int error) {
    if (auto* slot = failure_slot(stream)) {
        int none = 0;
        // Exchanging only from 0 keeps the first error; an errno of 0 is stored as EIO so a
        // recorded failure is never 0. Streams other than stdout and stderr are not recorded.
        slot->compare_exchange_strong(none, error ? error : EIO);
    }
}

}  // namespace

bool write_stream(FILE* stream, std::string_view text) {
    // Cleared so that a stale errno is not recorded when fwrite or fflush fails without setting
    // it.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    const bool flushed = std::fflush(stream) == 0;
    // ferror also catches an error flag left on the stream by an earlier operation, even when this
    // write succeeded.
    if (written && flushed && !std::ferror(stream)) return true;
    note_failure(stream, errno);
    return false;
}

int stream_failure(FILE* stream) {
    errno = 0;
    // Flushing first makes a failure of still-buffered data count; without a recorded slot value,
    // a set error flag is reported as EIO.
    if (std::fflush(stream) != 0) note_failure(stream, errno);
    auto* slot = failure_slot(stream);
    int error = slot ? slot->load() : 0;
    if (!error && std::ferror(stream)) error = EIO;
    return error;
}

std::string style_codes(std::string_view style) {
    static const std::map<std::string, std::string, std::less<>> kCodes = {
        {"bold", "1"},         {"dim", "2"},          {"italic", "3"},        {"underline", "4"},
        {"strike", "9"},
        {"black", "30"},       {"red", "31"},         {"green", "32"},        {"yellow", "33"},
        {"blue", "34"},        {"magenta", "35"},     {"cyan", "36"},         {"white", "37"},
        {"bright_black", "90"}, {"bright_red", "91"}, {"bright_green", "92"}, {"bright_yellow", "93"},
        {"bright_blue", "94"}, {"bright_magenta", "95"}, {"bright_cyan", "96"}, {"bright_white", "97"},
    };
    std::string codes;
    size_t i = 0;
    // Words are split on blanks; empty and unknown words are skipped. "bold red" gives "1;31" and
    // "bold foo" gives "1".
    while (i < style.size()) {
        while (i < style.size() && style[i] == ' ') ++i;
        size_t j = style.find(' ', i);
        if (j == std::string_view::npos) j = style.size();
        if (j > i) {
            auto it = kCodes.find(style.substr(i, j - i));
            if (it != kCodes.end()) codes += (codes.empty() ? "" : ";") + it->second;
        }
        i = j;
    }
    return codes;
}

Console::Console(FILE* out, std::optional<bool> color) : out_(out) {
    terminal_ = ::isatty(fileno(out)) == 1;
    // An explicit colour choice applies even when the stream is not a terminal.
    color_ = color.value_or(terminal_ && env_color_allowed());
}

std::string Console::styled(std::string_view raw, std::string_view style) const {
    // Every text passes the one output filter before our styling is added.
    std::string text = terminal_text(raw);
    if (!color_ || style.empty() || text.empty()) return text;
    std::string codes = style_codes(style);
    if (codes.empty()) return text;
    return "\033[" + codes + "m" + text + "\033[0m";
}

std::string Console::link(std::string_view raw_text, std::string_view raw_url) const {
    std::string text = terminal_text(raw_text);
    TerminalLink check = check_terminal_link(raw_url);
    if (!check.live) {
        // Not a link to follow: the text, and where it really leads.
        std::string shown = terminal_text(check.shown);
        // When the text is empty or equal to the URL, only the shown target is printed, not the
        // same text twice.
        if (text.empty() || raw_text == raw_url) return shown;
        return text + " (" + shown + ")";
    }
    // Without colour a live link shows only its text; the URL is not printed.
    if (!color_) return text;
    return "\033]8;;" + termui::safe_link_target(raw_url) + "\033\\" + text + "\033]8;;\033\\";
}

void Console::write(std::string_view text, std::string_view style) { write_stream(out_, styled(text, style)); }

void Console::print(const Line& spans) {
    std::string s;
    for (const auto& span : spans) s += span.url.empty() ? styled(span.text, span.style) : link(span.text, span.url);
    s += "\n";
    write_stream(out_, s);
}

void Console::print(std::string_view text, std::string_view style) { print(Line{{std::string(text), std::string(style)}}); }

size_t text_width(std::string_view text) { return TextTable::display_width(text); }

std::string truncate_text(std::string_view text, size_t width) {
    if (text_width(text) <= width) return std::string(text);
    // Three columns go to "...", so "abcdefgh" cut to width 6 is "abc..."; a width of 3 or less
    // gives only dots.
    if (width <= 3) return std::string(width, '.');
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t n = std::min(utf8_len(static_cast<unsigned char>(text[i])), text.size() - i);
        std::string next = out + std::string(text.substr(i, n));
        // Whole characters are added while they fit in width - 3, so a double-width character that
        // would overflow is dropped entirely.
        if (text_width(next) > width - 3) break;
        out = std::move(next);
        i += n;
    }
    return out + "...";
}

void ConsoleTable::print(Console& console) const {
    size_t n = columns.size();
    std::vector<std::vector<std::string>> cells;
    cells.reserve(rows.size());
    for (const auto& row : rows) {
        std::vector<std::string> r(n);
        for (size_t c = 0; c < n && c < row.size(); ++c) {
            // Filtering comes before truncation and measuring, so widths count escapes the way
            // they are shown.
            std::string shown = terminal_text(row[c]);  // widths are those of what is shown
            r[c] = columns[c].max_width ? truncate_text(shown, *columns[c].max_width) : shown;
        }
        cells.push_back(std::move(r));
    }
    std::vector<size_t> widths(n, 0);
    for (size_t c = 0; c < n; ++c) {
        widths[c] = text_width(columns[c].header);
        for (const auto& r : cells) widths[c] = std::max(widths[c], text_width(r[c]));
    }
    // One line of spans; trailing blanks of the last cells are left out.
    auto print_row = [&](const std::vector<std::string>& texts, auto style_of) {
        Line line;
        std::string pending;  // blanks written only when something follows
        for (size_t c = 0; c < n; ++c) {
            // The min keeps the subtraction from wrapping if a text is wider than its column.
            std::string pad(widths[c] - std::min(widths[c], text_width(texts[c])), ' ');
            // Right-aligned padding goes before the text and left-aligned padding after it.
            // pending holds padding and separators and is emitted only before a non-empty text, so
            // empty trailing cells leave no blanks.
            if (columns[c].right) pending += pad;
            if (!texts[c].empty()) {
                if (!pending.empty()) line.push_back({std::move(pending), ""});
                pending.clear();
                line.push_back({texts[c], style_of(c)});
            }
            if (!columns[c].right) pending += pad;
            if (c + 1 < n) pending += "  ";
        }
        console.print(line);
    };
    if (!title.empty()) console.print(title, title_style.empty() ? "bold" : title_style);
    std::vector<std::string> headers;
    for (const auto& col : columns) headers.push_back(col.header);
    // Header cells use the table's header style; body cells use each column's own style.
    print_row(headers, [&](size_t) { return header_style; });
    for (const auto& r : cells) print_row(r, [&](size_t c) { return columns[c].style; });
}

}  // namespace vxdiag::agent
