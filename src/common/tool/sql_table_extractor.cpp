/*
 * Finds the tables a SQL statement refers to by scanning it, not parsing it. blank_literals first
 * makes a copy of the same length with the contents of literals and comments turned to spaces, so
 * every position found in the copy also indexes the original text, from which names are then cut.
 * parse collects the keyword words of the copy, notes the first ON DUPLICATE KEY, and makes two
 * passes: one reads the reference after each FROM, JOIN, INTO or UPDATE, and the other reads the
 * reference after each comma while a FROM/JOIN list is open. read_ref splits off an optional
 * database part, and valid drops what cannot be a table name.
 */
#include "common/tool/sql_table_extractor.hpp"

#include <cctype>
#include <cstring>

namespace vxdiag {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_word(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool is_name_stop(char c) { return is_blank(c) || c == '.' || c == ',' || c == ';' || c == '(' || c == ')'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only `a` is upper-cased, so `b` must already be upper case, as every word passed here
        // is: iequals("from", "FROM") holds, iequals("FROM", "from") does not.
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

// The statement with the contents of string literals and comments blanked
// out, so keywords and punctuation inside them are not read. Positions stay.
std::string blank_literals(std::string_view sql) {
    std::string w(sql);
    size_t i = 0, n = w.size();
    while (i < n) {
        char c = w[i];
        // The quote characters themselves stay. Inside, a backslash blanks itself and the next
        // character, and a doubled quote blanks both, so neither ends the literal: 'it''s' becomes
        // a quote, five blanks and a quote.
        if (c == '\'' || c == '"') {
            size_t j = i + 1;
            while (j < n) {
                if (w[j] == '\\' && j + 1 < n) {
                    w[j] = w[j + 1] = ' ';
                    j += 2;
                } else if (w[j] == c && j + 1 < n && w[j + 1] == c) {
                    w[j] = w[j + 1] = ' ';
                    j += 2;
                } else if (w[j] == c) {
                    break;
                } else {
                    w[j++] = ' ';
                }
            }
            // Steps over the closing quote; for an unclosed literal j is n and the scan ends.
            i = j + 1;
        } else if (c == '`') {
            size_t j = w.find('`', i + 1);
            i = j == std::string::npos ? n : j + 1;
        } else if (c == '/' && i + 1 < n && w[i + 1] == '*') {
            size_t j = w.find("*/", i + 2);
            // The whole comment, delimiters included, turns to blanks except its newlines; an
            // unclosed one runs to the end.
            size_t end = j == std::string::npos ? n : j + 2;
            for (size_t k = i; k < end; ++k) {
                if (w[k] != '\n') w[k] = ' ';
            }
            i = end;
        } else if (c == '-' && i + 1 < n && w[i + 1] == '-' && (i + 2 == n || is_blank(w[i + 2]))) {
            while (i < n && w[i] != '\n') w[i++] = ' ';
        } else {
            ++i;
        }
    }
    return w;
}

// A name at pos: a run of characters other than blanks . , ; ( ), where a
// back-quoted part may hold any of them. Returns its end (pos when empty).
size_t read_name(std::string_view w, size_t pos) {
    size_t e = pos;
    while (e < w.size() && !is_name_stop(w[e])) {
        if (w[e] == '`') {
            size_t close = w.find('`', e + 1);
            e = close == std::string_view::npos ? w.size() : close + 1;
        } else {
            ++e;
        }
    }
    return e;
}

struct Ref {
    size_t end = 0;  // end of the reference in the text
    std::optional<std::string> db;
    std::string table;
};

// "name" or "name.name" at pos, read from the original text.
std::optional<Ref> read_ref(std::string_view sql, std::string_view w, size_t pos) {
    size_t e1 = read_name(w, pos);
    if (e1 == pos) return std::nullopt;
    Ref r;
    // db.table is read only when a non-empty name follows the dot; in "db. x" the reference is
    // just "db" and ends before the dot.
    if (e1 < w.size() && w[e1] == '.') {
        size_t e2 = read_name(w, e1 + 1);
        if (e2 > e1 + 1) {
            r.db = std::string(sql.substr(pos, e1 - pos));
            r.table = std::string(sql.substr(e1 + 1, e2 - e1 - 1));
            r.end = e2;
            return r;
        }
    }
    r.table = std::string(sql.substr(pos, e1 - pos));
    r.end = e1;
    return r;
}

bool valid(const Ref& r) {
    static constexpr std::string_view reserved[] = {"AS",     "ON",     "USING",  "WHERE", "DELETE",
                                                    "INSERT", "SELECT", "UPDATE", "VALUES"};
    // An unquoted parenthesis stops read_name, so a name can hold one only inside back quotes;
    // either way it is refused.
    if (r.table.empty() || r.table.find_first_of("()") != std::string::npos) return false;
    // A leading quote means a string literal stood where a name was expected, as in INTO 'x';
    // after blanking, only the quote itself is read.
    if (r.table[0] == '\'' || r.table[0] == '"') return false;
    for (auto word : reserved) {
        // Whole-word, case-insensitive match, so "asset" stays a name while "as" does not.
        if (iequals(r.table, word)) return false;
    }
    return !(r.db && r.db->find_first_of("()") != std::string::npos);
}

// Clause marks the words that close a FROM/JOIN list in the comma pass; On, Duplicate and Key
// serve only to find ON DUPLICATE KEY.
enum class Kw { None, From, Join, Into, Update, Clause, On, Duplicate, Key };

Kw keyword(std::string_view word) {
    // Switching on the length limits each word to a few comparisons; a word of any other length is
    // never a keyword.
    switch (word.size()) {
        case 2:
            return iequals(word, "ON") ? Kw::On : Kw::None;
        case 3:
            return iequals(word, "KEY") ? Kw::Key : Kw::None;
        case 4:
            if (iequals(word, "FROM")) return Kw::From;
            if (iequals(word, "JOIN")) return Kw::Join;
            if (iequals(word, "INTO")) return Kw::Into;
            return Kw::None;
        case 5:
            return iequals(word, "WHERE") || iequals(word, "GROUP") || iequals(word, "ORDER") ||
                           iequals(word, "LIMIT") || iequals(word, "UNION")
                       ? Kw::Clause
                       : Kw::None;
        case 6:
            if (iequals(word, "UPDATE")) return Kw::Update;
            return iequals(word, "HAVING") || iequals(word, "OFFSET") || iequals(word, "EXCEPT") ? Kw::Clause
                                                                                                : Kw::None;
        case 9:
            if (iequals(word, "DUPLICATE")) return Kw::Duplicate;
            return iequals(word, "INTERSECT") ? Kw::Clause : Kw::None;
        default:
            return Kw::None;
    }
}

struct Word {
    size_t pos, end;
    Kw kw;
};

}  // namespace

std::vector<TableRef> SQLTableExtractor::parse(std::string_view sql) const {
    const std::string w = blank_literals(sql);
    const size_t n = w.size();

    // Keyword words (back-quoted names are never keywords) and the first
    // "ON DUPLICATE KEY".
    std::vector<Word> words;
    size_t odk = std::string::npos;
    for (size_t i = 0; i < n;) {
        // A back-quoted name is skipped whole, so `from` is a name and never a keyword.
        if (w[i] == '`') {
            size_t close = w.find('`', i + 1);
            i = close == std::string::npos ? n : close + 1;
            continue;
        }
        if (!is_word(w[i])) {
            ++i;
            continue;
        }
        size_t e = i;
        while (e < n && is_word(w[e])) ++e;
        Kw kw = keyword(std::string_view(w).substr(i, e - i));
        // Only keywords are kept, so neighbouring entries in words may have other text between
        // them.
        if (kw != Kw::None) words.push_back({i, e, kw});
        i = e;
    }
    for (size_t k = 0; k + 2 < words.size() && odk == std::string::npos; ++k) {
        auto blanks_between = [&](size_t a, size_t b) {
            if (b == a) return false;
            for (size_t p = a; p < b; ++p) {
                if (!is_blank(w[p])) return false;
            }
            return true;
        };
        // Neighbouring entries must be ON, DUPLICATE and KEY with only blanks in each gap: in "ON
        // x DUPLICATE KEY", x is absent from words but its text lies between ON and DUPLICATE, so
        // it fails. The loop stops at the first match.
        if (words[k].kw == Kw::On && words[k + 1].kw == Kw::Duplicate && words[k + 2].kw == Kw::Key &&
            blanks_between(words[k].end, words[k + 1].pos) && blanks_between(words[k + 1].end, words[k + 2].pos))
            odk = words[k].pos;
    }

    std::vector<TableRef> out;
    // References after FROM, JOIN, INTO, UPDATE; a match resumes the scan
    // after its reference.
    size_t resume = 0;
    for (const auto& word : words) {
        // Keywords inside a reference just read are skipped: in "FROM a.from" the second from is
        // part of the name.
        if (word.pos < resume) continue;
        if (word.kw != Kw::From && word.kw != Kw::Join && word.kw != Kw::Into && word.kw != Kw::Update) continue;
        size_t p = word.end;
        // The keyword must be followed by a blank, so "FROM(" or a keyword at the end of the text
        // gives nothing.
        if (p >= n || !is_blank(w[p])) continue;
        while (p < n && is_blank(w[p])) ++p;
        auto ref = read_ref(sql, w, p);
        // No name here, as in "FROM (SELECT ...", so resume is left alone and the subquery's own
        // keywords are still read.
        if (!ref) continue;
        resume = ref->end;
        // UPDATE after the first ON DUPLICATE KEY opens the assignment list, so "ON DUPLICATE KEY
        // UPDATE c = 1" yields no table c.
        if (word.kw == Kw::Update && odk != std::string::npos && word.pos > odk) continue;
        if (valid(*ref)) out.push_back({ref->db, ref->table});
    }

    // References after commas of a FROM/JOIN list: the last FROM or JOIN
    // before the comma, with no clause word or ";" since.
    size_t wi = 0;
    // have_list is set once any FROM or JOIN is seen; closed says a clause word or ";" came after
    // the latest one. wi walks words in step with i.
    bool have_list = false, closed = false;
    for (size_t i = 0; i < n; ++i) {
        // Each keyword starting at or before i is applied first. In "FROM a, b WHERE c IN (1, 2)",
        // b is taken while the list is open, and 2 is not because WHERE closed it.
        while (wi < words.size() && words[wi].pos <= i) {
            if (words[wi].kw == Kw::From || words[wi].kw == Kw::Join) {
                have_list = true;
                closed = false;
            } else if (words[wi].kw == Kw::Clause) {
                closed = true;
            }
            ++wi;
        }
        if (w[i] == ';') closed = true;
        if (w[i] == '`') {
            size_t close = w.find('`', i + 1);
            if (close == std::string::npos) break;
            i = close;
            continue;
        }
        if (w[i] != ',') continue;
        size_t p = i + 1;
        while (p < n && is_blank(w[p])) ++p;
        // The reference is read even when the list is closed, so the scan steps over it either
        // way; read_ref succeeds only with end past p, so i never moves back.
        auto ref = read_ref(sql, w, p);
        if (!ref) continue;
        if (have_list && !closed && valid(*ref)) out.push_back({ref->db, ref->table});
        // The reference itself is consumed; words inside it still count.
        i = ref->end - 1;
    }
    return out;
}

}  // namespace vxdiag
