/*
 * Parses .env text in one forward pass. A cursor index and a line counter move together, and each
 * loop iteration reads one entry starting at the beginning of a line. A line that cannot be read
 * is recorded by its number and skipped, and parsing resumes at the next line.
 */
#include "common/tool/dotenv.hpp"

#include <cctype>

namespace vxdiag {

namespace {

// A name starts with a letter or underscore, and later characters may also be digits, dots or
// hyphens. So A.b-1 is a name and 1A is not.
bool name_char(char c, bool first) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalpha(u) || c == '_' || (!first && (std::isdigit(u) || c == '.' || c == '-'));
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

DotenvParse parse_dotenv(std::string_view text) {
    DotenvParse out;
    size_t i = 0;
    int line = 1;
    const size_t n = text.size();
    // Also consumes the line end and counts it, leaving the cursor at the start of the next line.
    // At the end of the text it stops without counting.
    auto skip_rest_of_line = [&] {
        while (i < n && text[i] != '\n') ++i;
        if (i < n) {
            ++i;
            ++line;
        }
    };
    while (i < n) {
        // Kept for the entry or for bad_lines, even when a quoted value runs over several lines.
        int start_line = line;
        while (i < n && blank(text[i])) ++i;
        if (i >= n) break;
        if (text[i] == '\n' || text[i] == '\r' || text[i] == '#') {
            skip_rest_of_line();
            continue;
        }
        // The seven-character compare matches only the whole prefix followed by a blank, so a name
        // such as exported is read as a name.
        if (text.compare(i, 7, "export ") == 0 || text.compare(i, 7, "export\t") == 0) {
            i += 7;
            while (i < n && blank(text[i])) ++i;
        }
        size_t name_start = i;
        while (i < n && name_char(text[i], i == name_start)) ++i;
        std::string name(text.substr(name_start, i - name_start));
        while (i < n && blank(text[i])) ++i;
        // Text with no name, or a name not followed by "=", makes the line bad; KEY value is
        // rejected this way.
        if (name.empty() || i >= n || text[i] != '=') {
            out.bad_lines.push_back(start_line);
            skip_rest_of_line();
            continue;
        }
        ++i;  // '='
        while (i < n && blank(text[i])) ++i;
        std::string value;
        bool ok = true;
        if (i < n && (text[i] == '\'' || text[i] == '"')) {
            size_t line_end = text.find('\n', i);
            if (line_end == std::string_view::npos) line_end = n;
            char q = text[i++];
            bool closed = false;
            while (i < n) {
                char c = text[i];
                if (c == q) {
                    closed = true;
                    ++i;
                    break;
                }
                if (c == '\n') ++line;
                // Escapes apply only inside double quotes. An unknown escape keeps its backslash,
                // so \q stays \q. A backslash before a line break keeps both characters and counts
                // the line.
                if (q == '"' && c == '\\' && i + 1 < n) {
                    char e = text[i + 1];
                    switch (e) {
                        case 'n': value += '\n'; break;
                        case 't': value += '\t'; break;
                        case 'r': value += '\r'; break;
                        case '"': value += '"'; break;
                        case '\\': value += '\\'; break;
                        case '$': value += '$'; break;
                        default: value += '\\'; value += e; break;
                    }
                    if (e == '\n') ++line;
                    i += 2;
                    continue;
                }
                value += c;
                ++i;
            }
            if (!closed) {  // only this line is lost, not the rest of the file
                ok = false;
                i = line_end;
                line = start_line;
            }
            // after the closing quote: blanks and an optional comment only
            while (ok && i < n && blank(text[i])) ++i;
            // So "a" b makes the line bad, while "a" # note is accepted.
            if (ok && i < n && text[i] != '\n' && text[i] != '\r' && text[i] != '#') ok = false;
        } else {
            size_t vstart = i;
            while (i < n && text[i] != '\n') ++i;
            std::string_view raw = text.substr(vstart, i - vstart);
            size_t cut = raw.size();
            for (size_t k = 0; k < raw.size(); ++k) {
                // A # starts a comment only at the start of the value or after a blank. So a#b
                // stays a#b, while a #b gives a.
                if (raw[k] == '#' && (k == 0 || blank(raw[k - 1]))) {
                    cut = k;
                    break;
                }
            }
            raw = raw.substr(0, cut);
            while (!raw.empty() && (blank(raw.back()) || raw.back() == '\r')) raw.remove_suffix(1);
            value = std::string(raw);
        }
        if (!ok) {
            out.bad_lines.push_back(start_line);
            skip_rest_of_line();
            continue;
        }
        out.entries.push_back({std::move(name), std::move(value), start_line});
        // What remains of the line can only be blanks or a comment at this point, and it is
        // skipped.
        skip_rest_of_line();
    }
    return out;
}

}  // namespace vxdiag
