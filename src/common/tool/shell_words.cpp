/*
 * Splits a command line into words in one left-to-right pass. The current word is built in `word`,
 * and in_word records that a word has begun, so quotes with nothing inside ('' or "") still give
 * an empty word. Blanks end a word, each quoting form appends its literal text, and an unclosed
 * quote or a backslash at the very end throws ShellWordsError.
 */
#include "common/tool/shell_words.hpp"

namespace vxdiag {

std::vector<std::string> split_shell_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\'') {
            // Inside single quotes nothing is special; the text up to the next quote is taken
            // exactly as written.
            size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) throw ShellWordsError("No closing quotation");
            word.append(line.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
        } else if (c == '"') {
            in_word = true;
            ++i;
            bool closed = false;
            while (i < n) {
                char d = line[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                // A backslash before any other character, and a backslash at the end of the line,
                // is kept as written: "a\b" gives a\b.
                if (d == '\\' && i + 1 < n) {
                    char e = line[i + 1];
                    if (e == '$' || e == '`' || e == '"' || e == '\\') {
                        word.push_back(e);
                        i += 2;
                        continue;
                    }
                    // Inside double quotes, a backslash followed by a line feed is removed and
                    // joins the lines.
                    if (e == '\n') {
                        i += 2;
                        continue;
                    }
                }
                word.push_back(d);
                ++i;
            }
            if (!closed) throw ShellWordsError("No closing quotation");
        } else if (c == '\\') {
            if (i + 1 >= n) throw ShellWordsError("No escaped character");
            // Outside quotes, a backslash followed by a line feed joins the lines and does not by
            // itself start a word.
            if (line[i + 1] != '\n') {
                word.push_back(line[i + 1]);
                in_word = true;
            }
            i += 2;
        } else {
            word.push_back(c);
            in_word = true;
            ++i;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace vxdiag
