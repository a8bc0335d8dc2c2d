// The HTML-to-Markdown converter and the character-set decoding of web pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tool/charset.hpp"
#include "common/tool/html_to_markdown.hpp"

namespace html_to_markdown_test {

using namespace vxdiag;

// Each case pairs an HTML fragment with the exact Markdown expected, and the label names the case
// when it fails. In the ordered list that starts at 3, the items are numbered 3 and 4. The second
// paragraph of item 4 is indented three spaces, the width of "4. ", so it stays inside the item.
// In the table, the colspan row yields one filled cell and one blank cell, so every row keeps the
// header's two columns.
TEST(HtmlToMarkdown, EachConstructOfAPage) {
    struct Case {
        const char* what;
        std::string html;
        std::string markdown;
    };
    const std::vector<Case> cases = {
        {"headings", "<h1>Main <em>title</em></h1><h3>Third</h3>", "# Main *title*\n\n### Third"},
        {"paragraphs and blanks", "<p>one\n   two</p><p>three</p>", "one two\n\nthree"},
        {"emphasis keeps outer blanks", "a<b> bold </b>b <i>it</i>, <strong>s</strong>", "a **bold** b *it*, **s**"},
        {"markdown characters in text", "<p>a*b_c `d`</p>", "a\\*b\\_c \\`d\\`"},
        {"link with title", R"(<a href="https://ex.org/a b" title="T">the link</a>)", R"([the link](https://ex.org/a%20b "T"))"},
        {"link to itself", R"(<a href="https://x.y/">https://x.y/</a>)", "<https://x.y/>"},
        {"link without address", R"x(<a name="x">plain</a> <a href="javascript:go()">js</a>)x", "plain js"},
        {"image", R"(<img src="/i.png" alt="a pic" title="t">)", R"(![a pic](/i.png "t"))"},
        {"inline picture keeps its alt only", R"(<img src="data:image/png;base64,AAAA" alt="logo">)", "logo"},
        {"unordered list, nested", "<ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul>", "* one\n* two\n  * inner"},
        {"ordered list from start", R"(<ol start="3"><li>a</li><li><p>b</p><p>c</p></li></ol>)", "3. a\n4. b\n\n   c"},
        {"inline code", "<p>run <code>ls  -l</code> or <code>a`b</code></p>", "run `ls -l` or ``a`b``"},
        {"pre keeps text, language from class",
         "<pre><code class=\"language-sh\">ls -l\n  echo `hi`\n\nend\n</code></pre>", "```sh\nls -l\n  echo `hi`\n\nend\n```"},
        {"blockquote", "<blockquote><p>q1</p><p>q2</p></blockquote><p>after</p>", "> q1\n>\n> q2\n\nafter"},
        {"table with header, pipe and span",
         "<table><tr><th>A</th><th>B|C</th></tr><tr><td>1</td><td>2</td></tr><tr><td colspan=2>wide</td></tr></table>",
         "| A | B\\|C |\n| --- | --- |\n| 1 | 2 |\n| wide |  |"},
        {"line break and rule", "<p>a<br>b</p><hr><p>c</p>", "a  \nb\n\n---\n\nc"},
        {"script, style and head dropped",
         "<html><head><title>T</title><style>p{}</style></head><body><script>var x='<p>';</script><p>kept</p></body></html>",
         "kept"},
        {"entities and non-ASCII", "<p>caf&eacute; &lt;tag&gt; 日本</p>", "café <tag> 日本"},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.markdown) << c.what;
}

// 5000 rounds of a div and a span make 10000 open elements that need end tags. A limit of 256
// keeps 256 levels, alternating div and span, so 128 divs remain. The whole uncut input still
// converts to just its text.
TEST(HtmlToMarkdown, DeepNestingIsCutAndItsTextKept) {
    std::string html;
    for (int i = 0; i < 5000; ++i) html += "<div><span>";
    html += "deep text";
    std::string limited = limit_html_nesting(html, 256);
    size_t divs = 0;
    for (size_t p = 0; (p = limited.find("<div>", p)) != std::string::npos; ++p) ++divs;
    EXPECT_EQ(divs, 128u) << "256 levels of elements that need an end tag remain";
    EXPECT_EQ(html_to_markdown(html), "deep text");

    // Elements the parser closes itself and void ones do not count.
    std::string flat;
    // Each round opens a p and an li, which the parser closes itself, and a br, which is void. So
    // none of the 4000 tags adds depth, and even a limit of 10 leaves the string byte for byte.
    for (int i = 0; i < 1000; ++i) flat += "<p>x<br><li>y";
    EXPECT_EQ(limit_html_nesting(flat, 10), flat);
    // Dropped start tags take their end tags with them.
    EXPECT_EQ(limit_html_nesting("<b><i><u>x</u></i></b>", 2), "<b><i>x</i></b>");
}

// 20000 paragraphs need more than the 1 MiB parser budget set here, so the conversion throws
// HtmlConversionError. With the default limits, the same input converts through to its last
// paragraph.
TEST(HtmlToMarkdown, ParserMemoryLimitIsAnErrorNotAnExhaustion) {
    std::string html;
    for (int i = 0; i < 20000; ++i) html += "<p>paragraph " + std::to_string(i) + "</p>";
    HtmlToMarkdownLimits small;
    small.max_parser_bytes = size_t{1} << 20;
    EXPECT_THROW(html_to_markdown(html, small), HtmlConversionError);
    EXPECT_NE(html_to_markdown(html).find("paragraph 19999"), std::string::npos);
}

// CRLF becomes LF and trailing blank lines are dropped. The fence is made longer than any backtick
// run in the text: three backticks inside give a fence of four. Empty input gives empty output,
// not an empty fence.
TEST(HtmlToMarkdown, PlainTextIsOneFencedBlock) {
    EXPECT_EQ(text_to_markdown("line *1*\r\n  line 2\n\n"), "```\nline *1*\n  line 2\n```");
    EXPECT_EQ(text_to_markdown("has ``` inside"), "````\nhas ``` inside\n````");
    EXPECT_EQ(text_to_markdown(""), "");
}

// The charset parameter is found in any letter case and its quotes are stripped. Parameters after
// it are ignored. A content type without one gives an empty optional.
TEST(Charset, DeclaredGuessedAndDecoded) {
    EXPECT_EQ(Charset::from_content_type("text/html; charset=\"ISO-8859-1\""), "ISO-8859-1");
    EXPECT_EQ(Charset::from_content_type("text/html;Charset=utf-8;x=y"), "utf-8");
    EXPECT_FALSE(Charset::from_content_type("text/html"));
    EXPECT_EQ(Charset::sniff_html_meta("<html><head><meta charset=\"windows-1251\">"), "windows-1251");
    EXPECT_EQ(Charset::sniff_html_meta(R"(<meta http-equiv="Content-Type" content="text/html; charset=Shift_JIS">)"),
              "Shift_JIS");

    // Valid UTF-8 bytes give utf-8, and a lone byte 0xE9 falls back to windows-1252. The FF FE
    // byte-order mark gives utf-16le, since the input's NUL is kept by the length-4 string.
    EXPECT_EQ(Charset::guess("caf\xC3\xA9", true), "utf-8");
    EXPECT_EQ(Charset::guess("caf\xE9", false), "windows-1252");
    EXPECT_EQ(Charset::guess(std::string("\xFF\xFEx\0", 4), false), "utf-16le");

    struct Case {
        std::string bytes, charset, utf8;
    };
    // The UTF-8 byte-order mark is stripped. A byte invalid in UTF-8, and a Shift_JIS lead byte
    // with no trail byte, each become U+FFFD (EF BF BD). An unknown charset name returns the bytes
    // unchanged.
    const std::vector<Case> cases = {
        {"caf\xE9 \xA3", "ISO-8859-1", "café £"},
        {"\x93quoted\x94", "windows-1252", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"\xEF\xBB\xBFok", "UTF-8", "ok"},
        {"bad \xFF end", "utf-8", "bad \xEF\xBF\xBD end"},
        {std::string("\xFF\xFEh\0i\0", 6), "utf-16", "hi"},
        {"\x82\xA0", "Shift_JIS", "あ"},
        {"\x82", "Shift_JIS", "\xEF\xBF\xBD"},
        {"plain", "no-such-charset", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(Charset::to_utf8(c.bytes, c.charset), c.utf8) << c.charset;
    // Code points are counted, not bytes: "café 日本" is 12 bytes in UTF-8 but 7 code points.
    EXPECT_EQ(Charset::count_code_points("café 日本"), 7u);
}

}  // namespace html_to_markdown_test
