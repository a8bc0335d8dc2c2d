#pragma once
// Syntax highlighting from small lexer tables: keywords, strings, comments
// and numbers of sql, yaml, json, toml, ini, sh, python, c/cpp, go, java,
// javascript/typescript, and the line kinds of a unified diff. Other
// languages are plain text. The lexers are lenient by design: they colour
// what they recognise and never reject input (an unterminated string or
// comment runs to the end of its line or of the text).
//
// Depends only on the toolkit core's styles and styled lines.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/termui/style.hpp"
#include "common/termui/text.hpp"

namespace vxdiag::termui {

enum class TokenClass : uint8_t {
    Plain,
    Keyword,  // keywords; keys and section names of the data formats; literals such as true and null
    String,
    Comment,
    Number,
    DiffAdded,    // "+" lines
    DiffRemoved,  // "-" lines
    DiffHeader,   // "diff", "index", "---" and "+++" lines
    DiffHunk,     // "@@" lines
};

// A run of bytes of the text, [begin, end).
struct Token {
    size_t begin = 0, end = 0;
    TokenClass cls = TokenClass::Plain;
    friend bool operator==(const Token&, const Token&) = default;
};

// The canonical name of a language we highlight for a name or alias as a
// fenced code block's info string or a file extension gives it, any case
// ("py" and "python3" give "python", "yml" gives "yaml", "ts" gives
// "typescript", ...); empty for a language we do not highlight.
std::string_view highlight_language(std::string_view name);

// Tokens covering `code` from start to end without gaps, neighbours of one
// class merged; a single Plain token (none for empty code) for a language we
// do not highlight.
std::vector<Token> tokenize(std::string_view code, std::string_view language);

struct HighlightPalette {
    Style plain, keyword, string, comment, number;
    Style diff_added, diff_removed, diff_header, diff_hunk;
    const Style& of(TokenClass cls) const;
};

// `code` as styled lines, split at line feeds (a carriage return before one is
// dropped; a final line feed starts no further line). The bytes are kept as
// they are: control characters reach the screen layer, which shows them as
// visible glyphs.
std::vector<Line> highlight(std::string_view code, std::string_view language, const HighlightPalette& palette);

}  // namespace vxdiag::termui
