// The preview of a long tool output in the transcript: a tool-call entry's
// output display over a 50 MB shell output, built from the output's first
// lines and a count of the rest. Run with `--preview FILE` it reads FILE,
// builds the collapsed view once and prints the hint, the command that
// bench/tool_output_preview.sh times against `wc -l` on the same file
// (target: within 3x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "handler/agent/tui/widgets/tool_call_message.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;

namespace {

std::string shell_output(size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    for (size_t i = 0; out.size() < bytes; ++i) out += "row " + std::to_string(i) + " of a long shell output\n";
    return out;
}

const OutputPalette kPalette{DARK_COLORS, false, &ASCII_GLYPHS};

void BM_Preview50MB(benchmark::State& state) {
    static const std::string output = shell_output(50u << 20);
    for (auto _ : state) {
        OutputView view = build_output_view("execute", ToolCallMessage::strip_success_trailer(output), false, kPalette);
        benchmark::DoNotOptimize(view);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(output.size()));
}
BENCHMARK(BM_Preview50MB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--preview") == 0) {
        // The answer arrives as one block of memory; nothing else is copied.
        std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
        if (!in) return std::fprintf(stderr, "cannot read %s\n", argv[2]), 1;
        const size_t size = static_cast<size_t>(in.tellg());
        std::unique_ptr<char[]> buffer(new char[size]);
        in.seekg(0);
        in.read(buffer.get(), static_cast<std::streamsize>(size));
        std::string_view output(buffer.get(), size);
        OutputView view = build_output_view("execute", ToolCallMessage::without_success_trailer(output), false, kPalette);
        std::printf("%s\n", view.hint ? termui::plain(*view.hint).c_str() : "");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
