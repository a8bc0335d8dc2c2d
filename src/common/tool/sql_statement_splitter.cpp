/*
 * Splits SQL text into statements with one cursor-driven scanner, Splitter, which hands each
 * trimmed statement to a callback as a view into the input; split gathers the statements into
 * strings, and each passes the callback through. Between statements the scanner skips blanks,
 * stray delimiters, comments and DELIMITER lines. Inside a statement it steps over quoted text and
 * comments, so only a delimiter outside them ends the statement. The first unterminated quote or
 * comment is recorded with its line and column and returned after the scan, by then the rest of
 * the text has been consumed.
 */
#include "common/tool/sql_statement_splitter.hpp"

namespace vxdiag {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class Splitter {
public:
    explicit Splitter(std::string_view text) : s_(text) {}

    // Each statement runs from its first non-blank character to the delimiter. A ";" is kept with
    // the statement, and any other delimiter is dropped: after DELIMITER //, "SELECT 1//" gives
    // "SELECT 1".
    std::optional<std::string> run(const std::function<void(std::string_view)>& statement) {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (is_space(c)) {
                ++i_;
                continue;
            }
            // Stray delimiters between statements, as in ";;", produce no empty statements.
            if (at_delimiter()) {
                i_ += delimiter_.size();
                continue;
            }
            // An unterminated comment here starts the last statement: the
            // text after it is kept (and shown), not dropped.
            if (!unterminated_comment_here() && skip_comment()) continue;
            if (delimiter_command()) continue;
            size_t start = i_;
            while (i_ < s_.size() && !at_delimiter()) {
                char d = s_[i_];
                if (d == '\'' || d == '"') {
                    skip_quoted(d, true, "unterminated string literal");
                } else if (d == '`') {
                    skip_quoted(d, false, "unterminated quoted identifier");
                } else if ((d != '#' && d != '-' && d != '/') || !skip_comment()) {
                    ++i_;
                }
            }
            size_t end = i_;
            // A statement that ends without a delimiter runs to the end of the text and is still
            // handed over.
            if (i_ < s_.size()) {
                i_ += delimiter_.size();
                if (delimiter_ == ";") end = i_;  // the ";" stays with its statement
            }
            while (end > start && is_space(s_[end - 1])) --end;
            if (end > start) statement(s_.substr(start, end - start));
        }
        return std::move(problem_);
    }

private:
    // At i_ (< the text's size): the delimiter starts here.
    bool at_delimiter() const {
        // The first character is compared before the whole delimiter; the caller must ensure i_ is
        // inside the text.
        return s_[i_] == delimiter_[0] &&
               (delimiter_.size() == 1 || s_.compare(i_, delimiter_.size(), delimiter_) == 0);
    }

    bool unterminated_comment_here() const {
        return s_.compare(i_, 2, "/*") == 0 && s_.find("*/", i_ + 2) == std::string_view::npos;
    }

    // "DELIMITER <text>" at i_ (any case, then blanks, then the new delimiter
    // up to the next blank or the end of the line): takes it and skips the
    // line. A DELIMITER line without a delimiter is left as a statement.
    bool delimiter_command() {
        static constexpr std::string_view word = "delimiter";
        // At least one character must follow the word, and it must be a space or tab, so a bare
        // "DELIMITER" at the end of the text and words such as "delimiters" are left as statement
        // text.
        if (s_.size() - i_ <= word.size()) return false;
        for (size_t k = 0; k < word.size(); ++k)
            if (lower(s_[i_ + k]) != word[k]) return false;
        size_t p = i_ + word.size();
        if (s_[p] != ' ' && s_[p] != '\t') return false;
        while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
        size_t q = p;
        while (q < s_.size() && !is_space(s_[q])) ++q;
        if (q == p) return false;
        delimiter_ = std::string(s_.substr(p, q - p));
        size_t nl = s_.find('\n', q);
        // Anything after the new delimiter on the same line is skipped with it.
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
        return true;
    }

    // Skips one comment at i_; false when none starts there.
    bool skip_comment() {
        char c = s_[i_];
        char next = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
        // "--" counts as a comment only when followed by a blank, a control character or the end
        // of the text, so "x--1" is no comment.
        bool dash = c == '-' && next == '-' &&
                    (i_ + 2 >= s_.size() || is_space(s_[i_ + 2]) || static_cast<unsigned char>(s_[i_ + 2]) < 0x20);
        if (c == '#' || dash) {
            size_t nl = s_.find('\n', i_);
            i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
            return true;
        }
        if (c == '/' && next == '*') {
            size_t end = s_.find("*/", i_ + 2);
            if (end == std::string_view::npos) {
                // Only the first problem is kept. The unclosed comment consumes the rest of the
                // text, so a statement that contains it ends at the end of the text.
                unterminated("unterminated comment", i_);
                i_ = s_.size();
            } else {
                i_ = end + 2;
            }
            return true;
        }
        return false;
    }

    // A doubled quote, as in 'it''s', stays inside the literal. The backslash flag makes a
    // backslash skip the character after it in '...' and "...", but not in `...`.
    void skip_quoted(char q, bool backslash, const char* what) {
        size_t start = i_++;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (backslash && c == '\\') {
                i_ += 2;
            } else if (c == q) {
                if (i_ + 1 < s_.size() && s_[i_ + 1] == q) {
                    i_ += 2;
                } else {
                    ++i_;
                    return;
                }
            } else {
                ++i_;
            }
        }
        // Reached only when no closing quote was found; i_ may have passed the end after a final
        // backslash, so it is set back to the end of the text.
        i_ = s_.size();
        unterminated(what, start);
    }

    void unterminated(const char* what, size_t at) {
        if (problem_) return;
        size_t line = 1, line_start = 0;
        for (size_t k = 0; k < at; ++k)
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        problem_ = std::string(what) + " starting at line " + std::to_string(line) + ", column " +
                   std::to_string(at - line_start + 1);
    }

    std::string_view s_;
    size_t i_ = 0;
    std::string delimiter_ = ";";
    std::optional<std::string> problem_;
};

}  // namespace

SQLStatementSplitter::Split SQLStatementSplitter::split(std::string_view text) {
    Split out;
    // Each view is copied into a string, so the statements outlive `text`.
    out.problem = Splitter(text).run([&](std::string_view s) { out.statements.emplace_back(s); });
    return out;
}

std::optional<std::string> SQLStatementSplitter::each(std::string_view text,
                                                      const std::function<void(std::string_view)>& statement) {
    // The views handed to `statement` point into `text` and are valid only while it is.
    return Splitter(text).run(statement);
}

}  // namespace vxdiag
