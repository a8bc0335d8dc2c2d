// Markdown of the assistant's replies. A 1 MiB reply-like file (headings,
// paragraphs with emphasis, links and inline code, nested lists, tables, SQL,
// Python and unknown-language code, quotes) rendered into styled lines at
// 100 columns and written out as terminal text by a process of its own (this
// program run as `markdown_render_bench --render <file>`), against the
// `cmark-gfm` program turning the same file into HTML with the same
// extensions: whole process against whole process, each started, reading the
// file and writing its output to a pipe (goal: within 3x). Both outputs must
// hold every section's heading before any pair is timed. Then streaming: the
// same text appended in 16-byte chunks, the last 1,000 chunks against the
// first 1,000 (goal: within 1.5x: an append costs the open block, not the
// text so far). Then one paragraph without a line break, of 1 MiB against
// 128 KiB, laid out at 100 columns (goal: about 8x, linear): prose of
// printable ASCII in styled spans, and prose with accented, wide and
// combining characters, which goes cluster by cluster; then the ASCII one
// rendered from Markdown whole, the parsing library's parse included (a
// paragraph that large shows as its plain lines). Then the reply-like text
// of 1 MiB against 128 KiB rendered whole (goal: about 8x, linear: the
// parser gets it in windows of 64 KiB), and a change of width of the 1 MiB
// text already parsed against its whole render (the layout alone: well
// under 1). These rows keep freed memory mapped (see BM_ParagraphGrowth).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/ssh_client/shell_process.hpp"
#include "common/termui/markdown.hpp"
#include "common/termui/renderer.hpp"
#include "common/tool/file_util.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
using namespace vxdiag::termui;
namespace fs = std::filesystem;

namespace {

std::string section(int i) {
    return fmt::format(
        "## Finding {0}: slow statements on tenant t{1}\n\n"
        "The cluster answered, but **{2} statements** ran longer than *ten seconds* in the last hour; "
        "see the [plan monitor](https://example.com/plan?id={0}) and `gv$sql_audit` for details. "
        "The memstore of `tenant_{1}` is at {3}% and the ~~old~~ plan cache hit ratio fell.\n\n"
        "1. Checked the audit view:\n"
        "   - statements over 10 s\n"
        "   - full scans\n"
        "     - on `orders_{0}`\n"
        "     - on `order_items`\n"
        "2. Checked the plan cache\n\n"
        "| Statement | Elapsed (s) | Rows | Plan |\n"
        "|:--|--:|--:|:-:|\n"
        "| `SELECT ... FROM orders_{0}` | {4}.2 | 1,204,331 | full scan |\n"
        "| `UPDATE order_items SET status = 'done' WHERE id = {0}` | 11.8 | 310 | index |\n\n"
        "```sql\n"
        "SELECT o.id, o.status, SUM(i.amount) AS total -- per order\n"
        "FROM orders_{0} o JOIN order_items i ON i.order_id = o.id\n"
        "WHERE o.created_at > '2024-05-01' AND o.status <> 'it''s done'\n"
        "GROUP BY o.id, o.status LIMIT {0};\n"
        "```\n\n"
        "```python\n"
        "def ratio(hits: int, total: int) -> float:\n"
        "    \"\"\"Hit ratio, 0 when nothing ran.\"\"\"\n"
        "    return hits / total if total else 0.0  # {0}\n"
        "```\n\n"
        "```plan\n"
        "|0 |TABLE FULL SCAN|orders_{0}|1204331|\n"
        "```\n\n"
        "> An index on `orders_{0}(created_at)` would let the first statement read a\n"
        "> range instead.\n\n"
        "---\n\n",
        i, i % 7, i % 5 + 2, i % 90, 10 + i % 9);
}

struct Input {
    std::string dir, path, text;
    int sections = 0;
};

const Input& input() {
    static Input in = [] {
        Input out;
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-markdown-bench-XXXXXX").string();
        out.dir = ::mkdtemp(tmpl.data());
        out.path = out.dir + "/reply.md";
        for (; out.text.size() < (1u << 20); ++out.sections) out.text += section(out.sections);
        std::ofstream(out.path, std::ios::binary) << out.text;
        return out;
    }();
    return in;
}

MarkdownPalette palette() {
    MarkdownPalette p = MarkdownPalette::plain();
    p.code_block.bg = Color::rgb(30, 30, 40);
    p.code.keyword.fg = Color::rgb(187, 154, 247);
    p.code.string.fg = Color::rgb(158, 206, 106);
    return p;
}

// The styled lines as a terminal gets them: each span's SGR, then its text.
std::string terminal_text(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& line : lines) {
        for (const Span& span : line) {
            out += "\x1b[0";
            for (auto [attr, code] : {std::pair{kBold, ";1"}, {kItalic, ";3"}, {kUnderline, ";4"}, {kStrike, ";9"}})
                if (span.style.attrs & attr) out += code;
            for (bool fg : {true, false})
                if (std::string sgr = color_sgr(fg ? span.style.fg : span.style.bg, fg, ColorDepth::TrueColor);
                    !sgr.empty())
                    out += ";" + sgr;
            out += "m";
            out += span.text;
        }
        out += "\x1b[0m\n";
    }
    return out;
}

// `--render <file>`: the process the comparison times.
int render_file(const std::string& path) {
    std::string text = FileUtil::read_file(path);
    std::string out = terminal_text(MarkdownRenderer(palette()).render(text, 100));
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

// Sections whose heading the output holds, in order ("Finding <i>: slow").
int headings_in(const std::string& out, int sections) {
    size_t at = 0;
    int found = 0;
    while (found < sections) {
        at = out.find(fmt::format("Finding {}: slow statements", found), at);
        if (at == std::string::npos) break;
        ++found;
    }
    return found;
}

void BM_RenderAgainstCmarkGfm(benchmark::State& state) {
    const Input& in = input();
    const std::string label = "render 1 MiB, whole process / cmark-gfm to HTML";
    if (!fs::exists("/usr/bin/cmark-gfm")) {
        state.SkipWithError("/usr/bin/cmark-gfm not found (scripts/install-deps installs it)");
        return;
    }
    const std::vector<std::string> ours = {fs::read_symlink("/proc/self/exe").string(), "--render", in.path};
    const std::vector<std::string> theirs = {"/usr/bin/cmark-gfm", "-e", "table", "-e", "strikethrough",
                                             "-e", "autolink", in.path};
    // Both must have done the work before their time counts.
    for (const auto* argv : {&ours, &theirs}) {
        ProcessResult r = run_process(*argv);
        int got = headings_in(r.out, in.sections);
        if (r.exit_status != 0 || got != in.sections) {
            std::string why = fmt::format("{} exited {} with {} of {} section headings", (*argv)[0], r.exit_status, got,
                                          in.sections);
            vxbench::PairedRatio::refuse(label, why);
            state.SkipWithError(why.c_str());
            return;
        }
    }
    vxbench::PairedRatio paired;
    for (auto _ : state) paired.run([&] { run_process(ours); }, [&] { run_process(theirs); });
    state.counters["ratio_to_cmark_gfm"] = paired.median_ratio();
    paired.print(label);
}
BENCHMARK(BM_RenderAgainstCmarkGfm)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

void BM_StreamLastChunksAgainstFirst(benchmark::State& state) {
    const std::string& text = input().text;
    constexpr size_t kChunk = 16, kChunks = 1000;
    const size_t late = text.size() - kChunk * kChunks;
    MarkdownRenderer renderer(palette());
    vxbench::PairedRatio paired;
    for (auto _ : state) {
        // The late stream starts with all but the last 16,000 bytes already in
        // (one append, not timed), as a long reply is at its end.
        IncrementalMarkdown tail(renderer, 100);
        tail.append(std::string_view(text).substr(0, late));
        IncrementalMarkdown head(renderer, 100);
        auto feed = [&](IncrementalMarkdown& md, size_t from) {
            for (size_t i = 0; i < kChunks; ++i) md.append(std::string_view(text).substr(from + i * kChunk, kChunk));
        };
        paired.run([&] { feed(tail, late); }, [&] { feed(head, 0); });
        benchmark::DoNotOptimize(tail.open_lines().size() + head.open_lines().size());
    }
    state.counters["ratio_last_to_first"] = paired.median_ratio();
    paired.print("last 1,000 chunks / first 1,000 chunks");
}
BENCHMARK(BM_StreamLastChunksAgainstFirst)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

// One paragraph of `bytes` with no line break: words with emphasis and
// inline code, and with `mixed` also accented, wide and combining text.
std::string paragraph(size_t bytes, bool mixed) {
    static const char* ascii[] = {"the", "cluster", "answered", "**slow**", "statements", "ran", "longer",
                                  "than", "*ten*", "seconds", "on", "`tenant_1`", "and", "memstore"};
    static const char* other[] = {"caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81t\xc3\xa9", "na\xc3\xafve",
                                  "\xf0\x9f\x98\x80"};
    std::string out;
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += mixed && i % 3 == 0 ? other[i / 3 % 5] : ascii[i % 14];
        out += ' ';
    }
    out.resize(bytes);
    return out;
}

// The paragraph as the renderer hands it to layout: styled spans, a style
// change every few words (plain, bold, inline code).
Line styled(const std::string& text) {
    Line out;
    Style bold, code;
    bold.attrs = kBold;
    code.fg = Color::rgb(200, 120, 80);
    for (size_t at = 0, k = 0; at < text.size(); ++k) {
        size_t end = std::min(text.size(), at + 40);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;  // whole characters
        out.push_back({text.substr(at, end - at), k % 3 == 0 ? Style{} : k % 3 == 1 ? bold : code});
        at = end;
    }
    return out;
}

// Layout alone (wrap at 100 columns), then the whole Markdown render, whose
// parse is the parsing library's.
void BM_ParagraphGrowth(benchmark::State& state) {
    // The allocator keeps what is freed, so both sizes lay out into memory
    // already mapped: otherwise the larger one maps its output afresh every
    // time (the smaller one's fits what stays), and the figure measures the
    // kernel's page faults instead of the layout. These rows run last.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    const bool mixed = state.range(0) != 0, whole = state.range(1) != 0;
    const std::string small = paragraph(128 << 10, mixed), large = paragraph(1 << 20, mixed);
    const Line small_line = styled(small), large_line = styled(large);
    MarkdownRenderer renderer(palette());
    size_t rows = 0;
    vxbench::PairedRatio paired;
    for (auto _ : state) {
        if (whole)
            paired.run([&] { rows += renderer.render(large, 100).size(); },
                       [&] { rows += renderer.render(small, 100).size(); });
        else
            paired.run([&] { rows += wrap(large_line, 100).size(); }, [&] { rows += wrap(small_line, 100).size(); });
    }
    benchmark::DoNotOptimize(rows);
    state.counters["ratio_1MiB_to_128KiB"] = paired.median_ratio();
    paired.print(std::string(whole ? "markdown render" : "layout") + " of a paragraph 1 MiB / 128 KiB, " +
                 (mixed ? "mixed scripts" : "ASCII"));
}
BENCHMARK(BM_ParagraphGrowth)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vxbench::pairs(15));

// The reply-like text, 1 MiB against its first 128 KiB (cut at a section),
// rendered whole.
void BM_ReplyGrowth(benchmark::State& state) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    const std::string& large = input().text;
    const std::string small = large.substr(0, large.find("## Finding", 128 << 10));
    MarkdownRenderer renderer(palette());
    size_t rows = 0;
    vxbench::PairedRatio paired;
    for (auto _ : state)
        paired.run([&] { rows += renderer.render(large, 100).size(); }, [&] { rows += renderer.render(small, 100).size(); });
    benchmark::DoNotOptimize(rows);
    state.counters["ratio_1MiB_to_128KiB"] = paired.median_ratio();
    paired.print("markdown render of a reply 1 MiB / 128 KiB");
}
BENCHMARK(BM_ReplyGrowth)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

// A new width for the 1 MiB reply: its kept parse laid out again, against
// parsing and laying it out.
void BM_WidthChangeAgainstRender(benchmark::State& state) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    const std::string& text = input().text;
    MarkdownRenderer renderer(palette());
    const std::vector<MarkdownBlock> parsed = renderer.parse(text);
    size_t rows = 0;
    vxbench::PairedRatio paired;
    for (auto _ : state)
        paired.run([&] { rows += renderer.layout(parsed, 80).size(); }, [&] { rows += renderer.render(text, 80).size(); });
    benchmark::DoNotOptimize(rows);
    state.counters["ratio_layout_to_render"] = paired.median_ratio();
    paired.print("1 MiB reply at a new width: layout of the kept parse / whole render");
}
BENCHMARK(BM_WidthChangeAgainstRender)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--render") return render_file(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!input().dir.empty()) fs::remove_all(input().dir);
    return 0;
}
