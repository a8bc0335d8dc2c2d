// Attaching a 20 MiB image: the file read from disk and encoded in base64
// (get_image_from_path), against `base64 -w0` encoding the same file into
// /dev/null. Target: within 1.5x of base64.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "handler/agent/media/media_utils.hpp"

using namespace vxdiag::agent;

namespace {

const std::string& image_file() {
    static const std::string path = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vxdiag-media-bench-XXXXXX").string();
        std::string dir = ::mkdtemp(tmpl.data());
        std::string p = dir + "/big.png";
        std::string data = "\x89PNG\r\n\x1a\n";
        std::mt19937 rng(7);
        data.reserve(MAX_MEDIA_BYTES);
        while (data.size() < static_cast<size_t>(MAX_MEDIA_BYTES)) data.push_back(static_cast<char>(rng() & 0xFF));
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }();
    return path;
}

void BM_AttachImage20MiB(benchmark::State& state) {
    image_file();  // made once, outside the timed loop
    for (auto _ : state) {
        auto image = get_image_from_path(image_file());
        if (!image) state.SkipWithError("not attached");
        benchmark::DoNotOptimize(image);
    }
    state.SetBytesProcessed(state.iterations() * MAX_MEDIA_BYTES);
}
BENCHMARK(BM_AttachImage20MiB)->Unit(benchmark::kMillisecond);

void BM_Base64Tool20MiB(benchmark::State& state) {
    const std::string cmd = "base64 -w0 '" + image_file() + "' > /dev/null";
    for (auto _ : state) {
        if (::system(cmd.c_str()) != 0) state.SkipWithError("base64 failed");
    }
    state.SetBytesProcessed(state.iterations() * MAX_MEDIA_BYTES);
}
BENCHMARK(BM_Base64Tool20MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
