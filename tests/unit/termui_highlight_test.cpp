// Syntax highlighting: language names, the token classes of each lexer table
// on the constructs that trip lexers (quotes inside strings, comments that
// are not, multi-line runs), and the styled lines built from them.
#include "common/termui/highlight.hpp"

#include <gtest/gtest.h>

namespace termui_highlight_test {

using namespace vxdiag::termui;

namespace {

char letter(TokenClass c) {
    switch (c) {
        case TokenClass::Keyword: return 'K';
        case TokenClass::String: return 'S';
        case TokenClass::Comment: return 'C';
        case TokenClass::Number: return 'N';
        case TokenClass::DiffAdded: return '+';
        case TokenClass::DiffRemoved: return '-';
        case TokenClass::DiffHeader: return 'H';
        case TokenClass::DiffHunk: return '@';
        case TokenClass::Plain: return '.';
    }
    return '?';
}

// The non-plain tokens as "K:SELECT N:1 ...", after checking that the
// tokens cover the text without gaps or overlaps.
std::string classes(std::string_view code, std::string_view lang) {
    auto tokens = tokenize(code, lang);
    size_t at = 0;
    std::string out;
    for (const auto& t : tokens) {
        EXPECT_EQ(t.begin, at) << code;
        EXPECT_LT(t.begin, t.end) << code;
        at = t.end;
        if (t.cls == TokenClass::Plain) continue;
        if (!out.empty()) out += ' ';
        out += letter(t.cls);
        out += ':';
        out += code.substr(t.begin, t.end - t.begin);
    }
    EXPECT_EQ(at, code.size()) << code;
    return out;
}

TEST(Highlight, LanguageNamesAndAliases) {
    const std::pair<const char*, const char*> cases[] = {
        {"sql", "sql"},       {"MySQL", "sql"},    {"yml", "yaml"},       {"JSON", "json"},   {"toml", "toml"},
        {"ini", "ini"},       {"bash", "sh"},      {"shell", "sh"},       {"py", "python"},   {"python3", "python"},
        {"c", "c"},           {"C++", "cpp"},      {"hpp", "cpp"},        {"golang", "go"},   {"java", "java"},
        {"js", "javascript"}, {"ts", "typescript"}, {"tsx", "typescript"}, {"patch", "diff"}, {"rust", ""},
        {"", ""},             {"plan", ""},
    };
    for (const auto& [name, lang] : cases) EXPECT_EQ(highlight_language(name), lang) << name;
}

TEST(Highlight, TokenClassesPerLanguage) {
    struct Case {
        const char* lang;
        std::string code;
        std::string expected;
    };
    const Case cases[] = {
        // SQL: keywords in any case, doubled quotes, both comment forms, quoted names plain.
        {"sql", "select `from`, 'it''s' -- note\nFROM t WHERE n > 1.5e-3 /* a\nb */",
         "K:select S:'it''s' C:-- note K:FROM K:WHERE N:1.5e-3 C:/* a\nb */"},
        {"sql", "SELECT x1, \"q\\\"uote\" # hash\n", "K:SELECT S:\"q\\\"uote\" C:# hash"},
        // Python: triple-quoted strings over lines, prefixes, comments.
        {"python", "def f(x=0x1F):\n    \"\"\"doc\n    more\"\"\"\n    return rb'\\d' # c",
         "K:def N:0x1F S:\"\"\"doc\n    more\"\"\" K:return S:rb'\\d' C:# c"},
        {"python", "s = 'unterminated\nx = 2", "S:'unterminated N:2"},
        // sh: # starts a comment only at a word's start.
        {"sh", "echo $# ${#a} x#y # real\nif [ -f \"$f\" ]; then exit 1; fi",
         "C:# real K:if S:\"$f\" K:then K:exit N:1 K:fi"},
        {"sh", "echo 'no \\' escapes'", "S:'no \\' S:'"},
        // C and C++: preprocessor words, char literals, block comments.
        {"cpp", "#include <map>\nint main() { char c = '\\''; /* x */ return 0; } // end",
         "K:#include K:int K:char S:'\\'' C:/* x */ K:return N:0 C:// end"},
        // Go: raw strings over lines.
        {"go", "func f() string {\n\treturn `a\nb` + \"c\"\n}", "K:func K:string K:return S:`a\nb` S:\"c\""},
        {"java", "String s = \"\"\"\n  text\"\"\"; int $n = 07;", "S:\"\"\"\n  text\"\"\" K:int N:07"},
        {"typescript", "const t: string = `x ${y}`; let $a1 = 2", "K:const K:string S:`x ${y}` K:let N:2"},
        // JSON: keys, strings, literals, numbers.
        {"json", "{\"a\": \"b\", \"n\" : -1.5e3, \"t\": [true, null]}",
         "K:\"a\" S:\"b\" K:\"n\" N:-1.5e3 K:\"t\" K:true K:null"},
        // YAML: keys, comments after a blank, quoted values, literals, numbers.
        {"yaml", "---\nkey: value # c\n- name: 'a: b'\n  port: 2881\n  on: yes\nurl: http://x#y\n",
         "K:--- K:key C:# c K:name S:'a: b' K:port N:2881 K:on K:yes K:url"},
        // TOML: sections, keys, strings, numbers, dates, booleans, comments.
        {"toml", "[themes.ocean]\nlabel = \"Ocean\" # c\ndark = true\nn = 1_000\nd = 1979-05-27T07:32:00Z\n",
         "K:[themes.ocean] K:label S:\"Ocean\" C:# c K:dark K:true K:n N:1_000 K:d N:1979-05-27T07:32:00Z"},
        {"toml", "[[a]]\ns = '''multi\nline'''\nx = 1\n", "K:[[a]] K:s S:'''multi\nline''' K:x N:1"},
        // ini: sections, keys, comments; values plain.
        {"ini", "; top\n[server]\nport = 2881 ; c\nname: web 1\n", "C:; top K:[server] K:port C:; c K:name"},
        {"diff", "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n same\n",
         "H:diff --git a/x b/x H:--- a/x H:+++ b/x @:@@ -1 +1 @@ -:-old +:+new"},
        // An unknown language is one plain token.
        {"plan", "SELECT 1 -- not highlighted", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(classes(c.code, c.lang), c.expected) << c.lang << ": " << c.code;
}

TEST(Highlight, StyledLinesSplitAtLineFeeds) {
    HighlightPalette p;
    p.keyword.attrs = kBold;
    p.comment.attrs = kDim;
    auto lines = highlight("SELECT 1 /* a\r\nb */\r\n\nx\n", "sql", p);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(plain(lines[0]), "SELECT 1 /* a");
    ASSERT_EQ(lines[0].size(), 3u);
    EXPECT_EQ(lines[0][0].style.attrs, kBold);
    EXPECT_EQ(lines[0][2].text, "/* a");
    EXPECT_EQ(lines[0][2].style.attrs, kDim);
    EXPECT_EQ(plain(lines[1]), "b */");
    EXPECT_EQ(lines[1][0].style.attrs, kDim);
    EXPECT_TRUE(lines[2].empty());
    EXPECT_EQ(plain(lines[3]), "x");
    EXPECT_TRUE(highlight("", "sql", p).empty());
    // Bytes are kept: control characters are the screen's to show.
    EXPECT_EQ(plain(highlight("a\x1b[2Jb", "text", p)[0]), "a\x1b[2Jb");
}

}  // namespace

}  // namespace termui_highlight_test
