// Markdown rendering into styled lines: golden snapshots of three fixture
// replies and of documents generated from a small grammar, blocks too large
// to parse whole, streaming in any chunking against a whole render, an open fence
// mid-stream, block boundaries, tables under a narrow width, links and raw
// HTML, and control bytes inside code left for the screen to show as glyphs.
#include "common/termui/markdown.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "common/termui/screen.hpp"

namespace termui_markdown_test {

using namespace vxdiag::termui;

namespace {

std::string fixture(const std::string& name) { return std::string(VXDIAG_FIXTURES) + "/markdown/" + name; }

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Style fg(uint8_t i, uint16_t attrs = 0) {
    Style s;
    s.fg = Color::indexed(i);
    s.attrs = attrs;
    return s;
}

// A palette whose roles tell apart in a snapshot: each its own colour.
MarkdownPalette test_palette() {
    MarkdownPalette p = MarkdownPalette::plain();
    for (auto& h : p.headings) h.fg = Color::indexed(4);
    p.link = fg(12, kUnderline);
    p.code_inline = fg(6);
    p.code_block.bg = Color::indexed(0);
    p.quote_marker = fg(8);
    p.list_marker = fg(3);
    p.rule = fg(8);
    p.table_border = fg(8);
    p.html = fg(9);
    p.code.keyword = fg(5, kBold);
    p.code.string = fg(2);
    p.code.comment = fg(8, kItalic);
    p.code.number = fg(14);
    p.code.diff_added = fg(2);
    p.code.diff_removed = fg(1);
    p.code.diff_header = fg(3, kBold);
    p.code.diff_hunk = fg(6);
    return p;
}

// A line as text with its styles: "[b u 4 bg0 ->url|text]" for a styled span.
std::string describe(const Line& line) {
    std::string out;
    for (const auto& span : line) {
        const Style& s = span.style;
        if (s == Style{}) {
            out += span.text;
            continue;
        }
        std::string d;
        auto add = [&](const std::string& w) { d += (d.empty() ? "" : " ") + w; };
        if (s.attrs & kBold) add("b");
        if (s.attrs & kDim) add("d");
        if (s.attrs & kItalic) add("i");
        if (s.attrs & kUnderline) add("u");
        if (s.attrs & kStrike) add("s");
        if (s.fg.kind == Color::Kind::Indexed) add(std::to_string(s.fg.r));
        if (s.bg.kind == Color::Kind::Indexed) add("bg" + std::to_string(s.bg.r));
        if (!s.link.empty()) add("->" + s.link);
        out += "[" + d + "|" + span.text + "]";
    }
    return out;
}

std::string describe(const std::vector<Line>& lines) {
    std::string out;
    for (const auto& l : lines) out += describe(l) + "\n";
    return out;
}

const char* const kReplies[] = {"reply1.md", "reply2.md", "reply3.md"};

TEST(Markdown, FixtureRepliesMatchTheirSnapshots) {
    MarkdownRenderer r(test_palette());
    bool update = std::getenv("VXDIAG_UPDATE_GOLDEN") != nullptr;
    for (const char* name : kReplies) {
        std::string got = describe(r.render(read(fixture(name)), 60));
        std::string golden = fixture(std::string(name) + ".golden");
        if (update) {
            // Rewritten, never compared with itself: the run fails until it is
            // repeated without the variable, after the diff was read.
            std::ofstream(golden, std::ios::binary) << got;
            ADD_FAILURE() << "VXDIAG_UPDATE_GOLDEN is set: rewrote " << golden
                          << "; review the change and run again without it";
            continue;
        }
        EXPECT_EQ(got, read(golden)) << name;
    }
}

// The chunkings of one text: fixed sizes, line by line and random sizes.
std::vector<std::vector<size_t>> chunkings(const std::string& text) {
    std::vector<std::vector<size_t>> out;
    for (size_t size : {1, 3, 16, 97}) {
        std::vector<size_t> cuts;
        for (size_t i = size; i < text.size(); i += size) cuts.push_back(i);
        out.push_back(cuts);
    }
    std::vector<size_t> lines;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') lines.push_back(i + 1);
    out.push_back(lines);
    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        std::vector<size_t> cuts;
        for (size_t i = 1 + rng() % 40; i < text.size(); i += 1 + rng() % 40) cuts.push_back(i);
        out.push_back(cuts);
    }
    return out;
}

TEST(Markdown, AnyChunkingStreamsToTheWholeRender) {
    MarkdownRenderer r(test_palette());
    for (const char* name : kReplies) {
        std::string text = read(fixture(name));
        for (size_t width : {24, 60}) {
            const std::vector<Line> whole = r.render(text, width);
            for (const auto& cuts : chunkings(text)) {
                IncrementalMarkdown md(r, width);
                size_t from = 0;
                auto feed = [&](size_t to) {
                    md.append(std::string_view(text).substr(from, to - from));
                    from = to;
                    // Complete blocks never change: they are a prefix of the final lines.
                    const auto& done = md.committed_lines();
                    ASSERT_LE(done.size(), whole.size()) << name;
                    for (size_t i = 0; i < done.size(); ++i)
                        ASSERT_EQ(describe(done[i]), describe(whole[i])) << name << " line " << i << " at " << from;
                };
                for (size_t cut : cuts) feed(cut);
                feed(text.size());
                EXPECT_EQ(describe(md.lines()), describe(whole)) << name << " width " << width;
                md.finish();
                EXPECT_EQ(describe(md.committed_lines()), describe(whole));
                EXPECT_TRUE(md.open_lines().empty());
            }
        }
    }
}

// ---- generated documents ----

// Markdown made from a grammar of the constructs replies use, the same for
// a seed on every machine (the engine is fully specified; no distribution).
class MarkdownGrammar {
public:
    MarkdownGrammar(unsigned seed, bool references) : rng_(seed), references_(references) {}

    std::string document(size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += block(0) + "\n";
        if (references_) out += "[ref" + std::to_string(pick(3)) + "]: https://example.com/r \"Title\"\n";
        return out;
    }

private:
    size_t pick(size_t n) { return rng_() % n; }

    std::string word() {
        static const char* words[] = {"the", "cluster", "tenant", "answered", "slow", "statement", "memstore",
                                      "caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81t\xc3\xa9",
                                      "\xf0\x9f\x98\x80", "snake_case", "a*b", "x_y_", "&amp;", "\\*", "3.5",
                                      "tab\there", "ratio", "gv$sql_audit"};
        return words[pick(sizeof words / sizeof *words)];
    }

    std::string inline_text(size_t words) {
        std::string out;
        for (size_t i = 0; i < words; ++i) {
            if (i) out += pick(12) == 0 ? (pick(2) ? "  \n" : "\n") : " ";
            switch (pick(14)) {
                case 0: out += "*" + word() + " " + word() + "*"; break;
                case 1: out += "**" + word() + "**"; break;
                case 2: out += "~~" + word() + "~~"; break;
                case 3: out += "`" + word() + "`"; break;
                case 4: out += "[" + word() + "](https://example.com/" + word() + ")"; break;
                case 5: out += pick(2) ? "<https://x.test/p>" : "www.example.org"; break;
                case 6: out += "<b>" + word() + "</b>"; break;
                case 7: out += references_ ? "[" + word() + "][ref" + std::to_string(pick(3)) + "]" : word(); break;
                case 8: out += "***" + word() + "** x*"; break;
                case 9: out += "![alt](https://example.com/i.png)"; break;
                case 10: out += "[bad](javascript:x())"; break;
                default: out += word(); break;
            }
        }
        return out;
    }

    // `text` with `first` before its first line and `rest` before every
    // later line that is not empty.
    static std::string indent(const std::string& text, const std::string& first, const std::string& rest) {
        std::string out = first;
        for (size_t i = 0; i < text.size(); ++i) {
            out += text[i];
            if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != '\n') out += rest;
        }
        return out;
    }

    std::string block(int depth) {
        switch (depth > 2 ? pick(2) : pick(12)) {
            case 0:
            case 1: return inline_text(3 + pick(30)) + "\n";
            case 2: return std::string(1 + pick(6), '#') + " " + inline_text(1 + pick(5)) + "\n";
            case 3: return inline_text(1 + pick(4)) + "\n" + (pick(2) ? "===" : "---") + "\n";
            case 4: {
                static const char* langs[] = {"sql", "python", "plan", "", "diff", "bash"};
                std::string fence = pick(4) ? "```" : "~~~~";
                std::string out = fence + langs[pick(6)] + "\n";
                for (size_t i = 0, n = 1 + pick(5); i < n; ++i)
                    out += pick(5) ? "SELECT a, 'it''s' FROM t WHERE x = " + std::to_string(pick(100)) + "; -- c\n"
                                   : "\n";
                return out + (pick(8) ? fence + "\n" : "");
            }
            case 5: return "    indented " + word() + "\n    code\n";
            case 6: {
                std::string out;
                size_t cols = 1 + pick(4);
                for (size_t c = 0; c < cols; ++c) out += "| " + inline_text(1 + pick(3)) + " ";
                out += "|\n";
                static const char* aligns[] = {"---", ":--", "--:", ":-:"};
                for (size_t c = 0; c < cols; ++c) out += std::string("|") + aligns[pick(4)];
                out += "|\n";
                for (size_t r = 0, n = pick(4); r < n; ++r) {
                    for (size_t c = 0, m = cols + pick(3) - 1; c < m; ++c) out += "| " + inline_text(pick(6)) + " ";
                    out += "|\n";
                }
                return out;
            }
            case 7: return pick(2) ? "---\n" : "* * *\n";
            case 8: return indent(block(depth + 1), "> ", pick(3) ? "> " : "");
            case 9:
            case 10: {
                bool ordered = pick(2), loose = pick(3) == 0;
                long start = static_cast<long>(pick(3) ? 1 : pick(120));
                std::string out;
                for (size_t i = 0, n = 1 + pick(5); i < n; ++i) {
                    std::string marker = ordered ? std::to_string(start + static_cast<long>(i)) + (pick(4) ? "." : ")")
                                                 : std::string(1, "-*+"[depth % 3]);
                    std::string body = inline_text(1 + pick(8)) + "\n";
                    if (pick(3) == 0) body += (loose ? "\n" : "") + block(depth + 1);
                    out += indent(body, marker + " ", std::string(marker.size() + 1, ' '));
                    if (loose) out += "\n";
                }
                return out;
            }
            default: return pick(2) ? "<div class=\"x\">\n" + word() + "\n</div>\n" : "<!-- a\n\nnote -->\n";
        }
    }

    std::mt19937 rng_;
    bool references_;
};

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Documents generated from the grammar at sizes 10x apart, rendered at two
// widths, match the renders recorded before the renderer kept its parse
// (hashes of the described lines): the parsed form and the parse in bounded
// parts change nothing that shows. The largest are parsed in parts; they
// hold no reference definition, which a part after it would not see.
TEST(Markdown, GeneratedDocumentsRenderAsRecorded) {
    MarkdownRenderer r(test_palette());
    const std::string golden = fixture("generated.hashes");
    const bool update = std::getenv("VXDIAG_UPDATE_GOLDEN") != nullptr;
    std::string got;
    const std::string recorded = update ? std::string() : read(golden);
    for (size_t bytes : {200, 2000, 20000, 200000}) {
        for (unsigned seed = 1; seed <= (bytes > 20000 ? 3u : 20u); ++seed) {
            MarkdownGrammar grammar(seed * 7919u + static_cast<unsigned>(bytes), bytes <= 20000 && seed % 2 == 0);
            const std::string text = grammar.document(bytes);
            for (size_t width : {23, 80}) {
                const std::string described = describe(r.render(text, width));
                char line[96];
                std::snprintf(line, sizeof line, "%zu %u %zu %016llx\n", bytes, seed, width,
                              static_cast<unsigned long long>(fnv1a(described)));
                got += line;
                if (!update && recorded.find(line) == std::string::npos)
                    ADD_FAILURE() << "bytes " << bytes << " seed " << seed << " width " << width << ":\n"
                                  << text.substr(0, 2000) << "\n----\n"
                                  << described.substr(0, 4000);
            }
        }
    }
    if (update) {
        std::ofstream(golden, std::ios::binary) << got;
        ADD_FAILURE() << "VXDIAG_UPDATE_GOLDEN is set: rewrote " << golden << "; run again without it";
    }
}


// A block larger than the parser is given at once (64 KiB) shows as its
// lines, wrapped, without inline Markdown; fenced code of any size stays
// code; what follows either renders as usual, whole or streamed. Sizes 10x
// apart: the smaller block still gets its inline Markdown.
TEST(Markdown, BlocksBeyondTheParseWindowShowAsPlainLinesExceptCode) {
    MarkdownRenderer r(test_palette());
    auto words = [](size_t bytes, const std::string& sep) {
        std::string out;
        for (size_t i = 0; out.size() < bytes; ++i) out += (i % 5 == 0 ? "**bold**" : "word" + std::to_string(i)) + sep;
        return out;
    };
    auto code = [](size_t bytes) {
        std::string out = "```sql\n";
        for (size_t i = 0; out.size() < bytes; ++i) out += "SELECT " + std::to_string(i) + ";\n\n";
        return out + "```\n";
    };
    struct Case {
        std::string name, block;
        bool plain;  // the block shows as its source lines
    };
    const Case cases[] = {
        {"10 KB paragraph", words(10000, " "), false},
        {"100 KB paragraph", words(100000, " "), true},
        {"100 KB paragraph of short lines", words(100000, "\n"), true},
        {"100 KB one-line list item", "- " + words(100000, " "), true},
        {"20 KB fenced code", code(20000), false},
        {"200 KB fenced code", code(200000), false},
    };
    for (const Case& c : cases) {
        for (const std::string& before : {std::string(), std::string("Intro *x*.\n\n")}) {
            const std::string text = before + c.block + "\n\n# After *y*\n";
            const std::vector<Line> lines = r.render(text, 70);
            const std::string all = describe(lines);
            for (const Line& l : lines) ASSERT_LE(cell_width(l), 70u) << c.name;
            EXPECT_EQ(all.find("**bold**") != std::string::npos, c.plain) << c.name;
            if (c.block[0] == '`') {
                EXPECT_NE(all.find("[b 5 bg0|SELECT][bg0| ][14 bg0|1234]"), std::string::npos) << c.name;
            }
            EXPECT_NE(all.find("\n[b u 4|After ][b i u 4|y]\n"), std::string::npos) << c.name;
            if (!before.empty()) {
                EXPECT_EQ(all.substr(0, 14), "Intro [i|x].\n\n") << c.name;
            }
            // Streamed in 16 KB pieces: the same lines, complete ones never
            // changing.
            IncrementalMarkdown md(r, 70);
            size_t checked = 0;  // complete lines seen: they stay as they are
            for (size_t at = 0; at < text.size(); at += 16384) {
                md.append(std::string_view(text).substr(at, 16384));
                const auto& done = md.committed_lines();
                ASSERT_LE(done.size(), lines.size()) << c.name;
                for (; checked < done.size(); ++checked)
                    ASSERT_EQ(describe(done[checked]), describe(lines[checked])) << c.name;
            }
            EXPECT_EQ(describe(md.lines()), all) << c.name;
        }
    }
}

TEST(Markdown, UnterminatedFenceStaysOpenAndHighlighted) {
    MarkdownRenderer r(test_palette());
    IncrementalMarkdown md(r, 40);
    md.append("Before the code.\n\n```sql\nSELECT 1;\n");
    // The paragraph is complete; the fence is the open block.
    EXPECT_EQ(md.committed_end(), std::string("Before the code.\n\n").size());
    EXPECT_EQ(describe(md.committed_lines()), "Before the code.\n");
    ASSERT_EQ(md.open_lines().size(), 2u);
    EXPECT_EQ(describe(md.open_lines()[1]), "[bg0|  ][b 5 bg0|SELECT][bg0| ][14 bg0|1][bg0|;                             ]");

    // Text that looks like Markdown stays code while the fence is open.
    md.append("# not a heading\n\nstill code\n");
    EXPECT_EQ(md.committed_lines().size(), 1u);
    EXPECT_EQ(md.open_lines().size(), 5u);
    EXPECT_NE(describe(md.open_lines()[2]).find("# not a heading"), std::string::npos);

    md.append("```\n\nAfter.\n");
    EXPECT_EQ(md.committed_lines().size(), 1u + 1u + 4u);  // paragraph, blank, four code lines
    EXPECT_EQ(describe(md.open_lines()), "\nAfter.\n");
}

TEST(Markdown, OpenBlockStartKeepsWhatMoreTextCanChange) {
    struct Case {
        std::string text;
        std::string open;  // the text from the open block's start
    };
    const Case cases[] = {
        {"", ""},
        {"One paragraph.\n", "One paragraph.\n"},
        {"First.\n\nSecond\n", "Second\n"},
        // A last line without its line feed keeps the block before it open.
        {"First.\n\nSecond", "First.\n\nSecond"},
        {"| a |\n|---|\n| 1 |\n|", "| a |\n|---|\n| 1 |\n|"},
        // A line of cells is a paragraph until its delimiter row comes.
        {"Intro.\n\n| a | b |\n", "| a | b |\n"},
        {"Intro.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", "| a | b |\n|---|---|\n| 1 | 2 |\n"},
        // A table ends only at a blank line or another block.
        {"| a |\n|---|\n| 1 |\n\nAfter.\n", "After.\n"},
        {"Intro.\n\n```\ncode\n\nmore\n", "```\ncode\n\nmore\n"},
        {"- a\n- b\n\n", "- a\n- b\n\n"},
        {"- a\n\n  b\n\nc\n", "c\n"},
        {"> quote\ncontinued lazily\n", "> quote\ncontinued lazily\n"},
        {"Title\n---\n", "Title\n---\n"},
        {"Para\r\n\r\nNext\r\n", "Next\r\n"},
    };
    for (const auto& c : cases) {
        size_t at = markdown_open_block_start(c.text);
        EXPECT_EQ(c.text.substr(at), c.open) << c.text;
    }
}

TEST(Markdown, BlocksCarryTheirSourceRanges) {
    MarkdownRenderer r;
    std::string text = "# T\n\npara one\nline two\n\n- a\n- b\n";
    auto blocks = r.render_blocks(text, 40);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(text.substr(blocks[0].begin, blocks[0].end - blocks[0].begin), "# T\n\n");
    EXPECT_EQ(text.substr(blocks[1].begin, blocks[1].end - blocks[1].begin), "para one\nline two\n\n");
    EXPECT_EQ(text.substr(blocks[2].begin), "- a\n- b\n");
    EXPECT_EQ(blocks[2].end, text.size());
}

TEST(Markdown, NoLineIsWiderThanTheWidth) {
    MarkdownRenderer r(test_palette());
    for (const char* name : kReplies) {
        std::string text = read(fixture(name));
        for (size_t width : {20, 33, 80}) {
            for (const auto& line : r.render(text, width))
                EXPECT_LE(cell_width(line), width) << name << " at " << width << ": " << plain(line);
        }
    }
}

TEST(Markdown, NarrowTableWrapsItsWidestColumnsAndKeepsAlignment) {
    MarkdownRenderer r(MarkdownPalette{}, MarkdownGlyphs::ascii());
    std::string text =
        "| key | a long description of the setting | n |\n"
        "|-----|:----------------------------------|--:|\n"
        "| x | short | 1 |\n"
        "| yy | this text needs more than one line here | 22 |\n";
    std::string got;
    for (const auto& l : r.render(text, 30)) got += plain(l) + "\n";
    EXPECT_EQ(got,
              "key | a long description  |  n\n"
              "    | of the setting      |\n"
              "----+---------------------+---\n"
              "x   | short               |  1\n"
              "yy  | this text needs     | 22\n"
              "    | more than one line  |\n"
              "    | here                |\n");
}

TEST(Markdown, LinksAreLinkSpansAndHtmlStaysText) {
    MarkdownRenderer r(test_palette());
    auto lines = r.render("See [the docs](https://example.com/a?b=1), <https://x.test/y> and www.example.org.\n\n"
                          "<div onclick=\"x()\">raw</div>\n\nInline <span>html</span>.\n",
                          200);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(describe(lines[0]),
              "See [u 12 ->https://example.com/a?b=1|the docs], [u 12 ->https://x.test/y|https://x.test/y] and "
              "[u 12 ->http://www.example.org|www.example.org].");
    EXPECT_EQ(describe(lines[2]), "[9|<div onclick=\"x()\">raw</div>]");
    EXPECT_EQ(describe(lines[4]), "Inline [9|<span>]html[9|</span>].");
}

TEST(Markdown, LinksThePolicyRefusesAreTextWithTheirTarget) {
    MarkdownRenderer r(test_palette());
    auto lines = r.render("[docs](javascript:alert(1)) [passwd](file:///etc/passwd) <mailto:a@b.c> "
                          "[x](http:///no-host) ![pic](https://example.com/p.png)\n",
                          200);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(describe(lines[0]),
              "docs (javascript:alert(1)) passwd (file:///etc/passwd) mailto:a@b.c x (http:///no-host) "
              "[u 12 ->https://example.com/p.png|pic]");
    // The renderer's own policy wins over the process-wide one; what it
    // shows stands for the address (here a marked form).
    MarkdownRenderer strict(test_palette(), {}, [](std::string_view t) {
        return LinkView{false, "<" + std::string(t) + ">"};
    });
    EXPECT_EQ(describe(strict.render("[a](https://example.com/) and <https://example.com/>\n", 200)[0]),
              "a (<https://example.com/>) and <https://example.com/>");
}

TEST(Markdown, ControlBytesInCodeReachTheScreenAsGlyphs) {
    MarkdownRenderer r;
    std::string text = "```\nred \x1b[31mtext\x1b[0m and a bell \x07\n```\n\nInline `\x1b]0;title\x07` too.\n";
    auto lines = r.render(text, 60);
    ASSERT_EQ(lines.size(), 3u);
    // The renderer keeps the bytes as they are ...
    EXPECT_NE(plain(lines[0]).find("\x1b[31m"), std::string::npos);
    // ... and the screen layer shows them as visible glyphs, never as a sequence.
    Screen screen({60, 3});
    for (int y = 0; y < 3; ++y) screen.put(0, y, lines[static_cast<size_t>(y)]);
    EXPECT_EQ(screen.row_text(0).find("  red \u241b[31mtext\u241b[0m and a bell \u2407"), 0u);
    EXPECT_NE(screen.row_text(2).find("\u241b]0;title\u2407"), std::string::npos);
    EXPECT_EQ(screen.text().find('\x1b'), std::string::npos);
}

TEST(Markdown, WidthChangeRendersAgain) {
    MarkdownRenderer r(test_palette());
    std::string text = read(fixture("reply1.md"));
    IncrementalMarkdown md(r, 70);
    md.append(text.substr(0, text.size() / 2));
    md.set_width(35);
    md.append(text.substr(text.size() / 2));
    EXPECT_EQ(describe(md.lines()), describe(r.render(text, 35)));
    md.finish();
    md.set_width(50);
    EXPECT_EQ(describe(md.lines()), describe(r.render(text, 50)));
}

TEST(Markdown, ReferenceDefinedInAnEarlierBlockResolvesOnFinish) {
    MarkdownRenderer r(test_palette());
    std::string text = "[docs]: https://example.com/d\n\nIntro.\n\nSee [docs].\n\nEnd.\n";
    IncrementalMarkdown md(r, 40);
    for (char c : text) md.append(std::string(1, c));
    md.finish();
    EXPECT_EQ(describe(md.lines()), describe(r.render(text, 40)));
    EXPECT_NE(describe(md.lines()).find("->https://example.com/d|docs"), std::string::npos);
}

}  // namespace

}  // namespace termui_markdown_test
