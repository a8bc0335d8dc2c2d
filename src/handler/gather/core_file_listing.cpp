/*
 * Parses what a node reports about its core files. parse_find_ls splits each `find -ls` line into
 * ten blank-separated fields plus a path, which unescape decodes. core_dir_from_sysctl takes the
 * last effective kernel.core_pattern and derives the fixed directory before any per-crash part.
 * listed_time_us turns a listed time into microseconds, checked through TimeUtils. is_yes reads a
 * confirmation. The functions keep no state; lines or values they cannot read are skipped or give
 * nullopt.
 */
#include "handler/gather/core_file_listing.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <sstream>

#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"

namespace vxdiag {

namespace {

std::string trim(const std::string& s) { return std::string(StringUtils::trim(s)); }

// The whole string must parse, so "", " 12" and "12a" fail; from_chars allows a leading "-" but
// not "+", and a value outside int64 fails.
bool whole_number(const std::string& s, int64_t& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Value CoreFileRecord::as_value() const {
    return Value{{"path", path}, {"size", size}, {"mtime", mtime}, {"inode", inode}};
}

std::string CoreFileListing::unescape(const std::string& listed) {
    std::string out;
    out.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        char c = listed[i];
        // A backslash at the very end of the text has nothing to escape and is kept as is.
        if (c != '\\' || i + 1 == listed.size()) {
            out += c;
            continue;
        }
        char n = listed[++i];
        // Up to three octal digits make one byte: "\303" is 3*64+0*8+3 = 195. The loop leaves i
        // past the last digit, and --i steps back because the outer loop advances it again.
        if (n >= '0' && n <= '7') {
            int v = 0, k = 0;
            for (; k < 3 && i < listed.size() && listed[i] >= '0' && listed[i] <= '7'; ++k, ++i)
                v = v * 8 + (listed[i] - '0');
            --i;
            out += static_cast<char>(v);
            continue;
        }
        switch (n) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            default: out += n;  // "\ ", "\\", "\"" and the like
        }
    }
    return out;
}

std::vector<CoreFileRecord> CoreFileListing::parse_find_ls(const std::string& text) {
    std::vector<CoreFileRecord> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // A trailing carriage return from CRLF text would otherwise end up in the path.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::size_t pos = 0;
        while (fields.size() < 10) {
            std::size_t b = line.find_first_not_of(" \t", pos);
            if (b == std::string::npos) break;
            std::size_t e = line.find_first_of(" \t", b);
            fields.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
            pos = e == std::string::npos ? line.size() : e;
        }
        std::size_t path_at = line.find_first_not_of(" \t", pos);
        // Lines with fewer than ten fields or nothing after them are skipped, as are lines whose
        // seventh field is not a whole number.
        if (fields.size() < 10 || path_at == std::string::npos) continue;
        CoreFileRecord r;
        if (!whole_number(fields[6], r.size)) continue;
        r.inode = fields[0];
        r.mtime = fields[7] + " " + fields[8] + " " + fields[9];
        r.path = unescape(line.substr(path_at));
        out.push_back(std::move(r));
    }
    return out;
}

CoreDirectory CoreFileListing::core_dir_from_sysctl(const std::string& sysctl_text) {
    std::optional<std::string> pattern;
    std::istringstream lines(sysctl_text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string t = trim(line);
        // Comment lines starting with "#" or ";" are skipped. The key is compared after trimming,
        // so blanks around "=" do not matter, and each later match replaces the pattern, so the
        // last one wins.
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        std::size_t eq = t.find('=');
        if (eq == std::string::npos || trim(t.substr(0, eq)) != "kernel.core_pattern") continue;
        pattern = trim(t.substr(eq + 1));
    }
    CoreDirectory out;
    // No matching line, or an empty value, gives neither a directory nor a note.
    if (!pattern || pattern->empty()) return out;
    if ((*pattern)[0] == '|') {
        out.note = "kernel.core_pattern pipes core files to a program (" + *pattern +
                   "); it names no directory";
        return out;
    }
    if ((*pattern)[0] != '/') {
        out.note = "kernel.core_pattern " + *pattern +
                   " is relative to the crashed process's working directory; it names no directory";
        return out;
    }
    // Keep the components before the file name and before the first one that
    // the kernel fills in per crash.
    std::string dir;
    // For example, "/var/crash/%e/core.%p" adds "var" and "crash", stops at "%e" with a note, and
    // gives "/var/crash". "/core" has no further slash and gives "/". Empty components from "//"
    // are skipped.
    std::size_t start = 1;
    while (true) {
        std::size_t slash = pattern->find('/', start);
        if (slash == std::string::npos) break;  // the rest is the file name
        std::string comp = pattern->substr(start, slash - start);
        if (comp.find('%') != std::string::npos) {
            out.note = "kernel.core_pattern " + *pattern + " names a directory per crash; searching below " +
                       (dir.empty() ? "/" : dir);
            break;
        }
        if (!comp.empty()) dir += "/" + comp;
        start = slash + 1;
    }
    out.dir = dir.empty() ? "/" : dir;
    return out;
}

std::optional<int64_t> CoreFileListing::listed_time_us(const std::string& mtime, int current_year) {
    static const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::istringstream in(mtime);
    std::string mon, day, third, extra;
    // Exactly three blank-separated words are required; a fourth word rejects the text.
    if (!(in >> mon >> day >> third) || (in >> extra)) return std::nullopt;
    DateTime dt;
    dt.month = 0;
    // Month names match exactly and are case-sensitive, so "dec" is refused.
    for (std::size_t i = 0; i < months.size(); ++i)
        if (mon == months[i]) dt.month = static_cast<int>(i) + 1;
    int64_t d = 0;
    if (dt.month == 0 || !whole_number(day, d)) return std::nullopt;
    dt.day = static_cast<int>(d);
    // "HH:MM" takes the year from current_year; otherwise the third word must be a whole-number
    // year.
    if (third.find(':') != std::string::npos) {
        int64_t h = 0, m = 0;
        std::size_t colon = third.find(':');
        if (!whole_number(third.substr(0, colon), h) || !whole_number(third.substr(colon + 1), m)) return std::nullopt;
        dt.year = current_year;
        dt.hour = static_cast<int>(h);
        dt.minute = static_cast<int>(m);
    } else {
        int64_t y = 0;
        if (!whole_number(third, y)) return std::nullopt;
        dt.year = static_cast<int>(y);
    }
    // Round trip through the strict reader: impossible dates are refused.
    auto checked = TimeUtils::parse_option_time(TimeUtils::format_datetime(dt));
    if (!checked) return std::nullopt;
    return TimeUtils::datetime_to_us(*checked);
}

bool CoreFileListing::is_yes(const std::string& answer) {
    // For example, " YES " lowers to "yes" and passes, while "ye" and "yess" do not.
    std::string t = trim(answer);
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t == "y" || t == "yes";
}

}  // namespace vxdiag
