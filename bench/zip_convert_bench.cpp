// Conversion of a node's tar.gz dump pack into a zip at level 5, without and
// with a password (FileUtil::tar_gz_to_zip: secure extraction, deflate,
// optional traditional zip encryption). The pack is VXDIAG_BENCH_ZIP_PACK
// (bench/zip_convert.sh makes a 500 MB one and compares with `zip -5 -r`);
// without it a small generated pack is used.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/io/io.hpp"
#include "common/tool/file_util.hpp"

using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

struct Workspace {
    fs::path dir;
    std::string pack;
    Workspace() {
        std::string t = (fs::temp_directory_path() / "vxdiag_zipbench_XXXXXX").string();
        dir = ::mkdtemp(t.data());
        const char* given = std::getenv("VXDIAG_BENCH_ZIP_PACK");
        if (given && *given) {
            pack = given;
            return;
        }
        // 8 MB of dump-like lines in one node directory.
        fs::path node = dir / "src" / "clog_127.0.0.1_20260101000000_abcdef";
        fs::create_directories(node);
        std::mt19937_64 rng(42);
        for (int f = 0; f < 4; ++f) {
            std::ofstream out(node / ("dump_" + std::to_string(f) + ".txt"));
            for (int i = 0; i < 40000; ++i)
                out << "log_id=" << i << " scn=" << rng() % 100000000 << " tx=" << std::hex << rng() << std::dec
                    << " type=REDO_LOG_COMMIT len=" << rng() % 4096 << "\n";
        }
        pack = (dir / "pack.tar.gz").string();
        std::string cmd = "tar -czf '" + pack + "' -C '" + (dir / "src").string() + "' .";
        if (std::system(cmd.c_str()) != 0) pack.clear();
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void convert(benchmark::State& state, const std::string& password) {
    static Workspace ws;
    if (ws.pack.empty()) {
        state.SkipWithError("no pack to convert");
        return;
    }
    auto io = IO::fake();
    std::string copy = (ws.dir / "work.tar.gz").string(), zip = (ws.dir / "work.zip").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(ws.pack, copy, fs::copy_options::overwrite_existing);
        fs::remove(zip);
        state.ResumeTiming();
        if (!FileUtil::tar_gz_to_zip(ws.dir.string(), copy, zip, password, io)) state.SkipWithError("conversion failed");
    }
    state.counters["pack_bytes"] = static_cast<double>(fs::file_size(ws.pack));
    state.counters["zip_bytes"] = static_cast<double>(fs::exists(zip) ? fs::file_size(zip) : 0);
}

void BM_TarGzToZip(benchmark::State& state) { convert(state, ""); }
void BM_TarGzToZipWithPassword(benchmark::State& state) { convert(state, "Ab3dEf6hIj9kLm2n"); }

}  // namespace

BENCHMARK(BM_TarGzToZip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarGzToZipWithPassword)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
