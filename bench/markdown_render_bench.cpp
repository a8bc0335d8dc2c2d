// Markdown of the assistant's replies. A 1 MiB reply-like file (headings,
// paragraphs with emphasis, links and inline code, nested lists, tables, SQL,
// Python and unknown-language code, quotes) rendered into styled lines at
// 100 columns, file read included, against the `cmark-gfm` program turning
// the same file into HTML with the same extensions (goal: within 3x, the
// other program's start included). Then streaming: the same text appended in
// 16-byte chunks, the last 1,000 chunks against the first 1,000 (goal:
// within 1.5x: an append costs the open block, not the text so far).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/ssh_client/shell_process.hpp"
#include "common/termui/markdown.hpp"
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
};

const Input& input() {
    static Input in = [] {
        Input out;
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-markdown-bench-XXXXXX").string();
        out.dir = ::mkdtemp(tmpl.data());
        out.path = out.dir + "/reply.md";
        for (int i = 0; out.text.size() < (1u << 20); ++i) out.text += section(i);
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

void BM_RenderAgainstCmarkGfm(benchmark::State& state) {
    const Input& in = input();
    if (!fs::exists("/usr/bin/cmark-gfm")) {
        state.SkipWithError("/usr/bin/cmark-gfm not found (scripts/install-deps installs it)");
        return;
    }
    MarkdownRenderer renderer(palette());
    vxbench::PairedRatio paired;
    size_t lines = 0;
    for (auto _ : state)
        paired.run(
            [&] {
                std::string text = FileUtil::read_file(in.path);
                lines = renderer.render(text, 100).size();
            },
            [&] {
                run_process({"/usr/bin/cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "autolink", in.path});
            });
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["ratio_to_cmark_gfm"] = paired.median_ratio();
    paired.print("render 1 MiB / cmark-gfm to HTML");
}
BENCHMARK(BM_RenderAgainstCmarkGfm)->Unit(benchmark::kMillisecond)->Iterations(11);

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
BENCHMARK(BM_StreamLastChunksAgainstFirst)->Unit(benchmark::kMillisecond)->Iterations(11);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!input().dir.empty()) fs::remove_all(input().dir);
    return 0;
}
