// Configuration, encryption and archive work against the usual command-line
// tools on the same input. Figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "common/config/config_manager.hpp"
#include "common/file_crypto/file_encryptor.hpp"
#include "common/tool/file_util.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

const std::string& work_dir() {
    // The directory is created once, on first use, and all benchmarks share it. mkdtemp rewrites
    // the XXXXXX in tmpl in place; on failure nothing can be written, so the run aborts.
    static const std::string dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::atexit([] { fs::remove_all(work_dir()); });
        return tmpl;
    }();
    return dir;
}

// Each byte becomes two lowercase hex digits, high nibble first: byte 171 gives 171 >> 4 = 10,
// which is 'a', and 171 & 15 = 11, which is 'b'.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h.push_back(digits[c >> 4]);
        h.push_back(digits[c & 15]);
    }
    return h;
}

const std::string& file_50mb() {
    static const std::string path = [] {
        std::string p = work_dir() + "/data50.bin";
        // The fixed seed makes the 50 MiB the same on every run. 50 << 20 = 52,428,800 is a
        // multiple of 8, so the 8-byte steps fill every byte.
        std::mt19937_64 rng(7);
        std::string data(50 << 20, '\0');
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(&data[i], &v, 8);
        }
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }();
    return path;
}

// Peak resident memory of this process since the last reset_peak_rss().
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
// VmHWM is the process's resident high-water mark. atol skips the spaces after the colon and stops
// at " kB"; the result is -1 if the line is absent.
long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}
long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Runs a command and answers its own peak resident memory (kB), or -1.
long run_measured(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    // The child execs with a PATH search. If exec fails, _exit(127) leaves the parent's buffers
    // and exit handlers alone. Any exit status other than 0 makes the result -1, so callers can
    // treat a negative peak as failure.
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    if (::wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

void BM_EncryptDecrypt50MB(benchmark::State& state) {
    FileEncryptor fe(nullptr, IO::fake());
    const std::string& in = file_50mb();
    std::string key = fe.generate_key_from_password("bench-password");
    for (auto _ : state) {
        // Reading the file is inside the loop, so the figure includes the read as well as both
        // crypto passes. The round-trip check compares sizes only.
        std::string plain = FileUtil::read_file(in);
        std::string token = FileEncryptor::fernet_encrypt(key, plain);
        std::string back = FileEncryptor::fernet_decrypt(key, token);
        if (back.size() != plain.size()) state.SkipWithError("round trip lost data");
        benchmark::DoNotOptimize(back.data());
    }
    // Three iterations of 50 MiB each give the MB/s figure.
    state.SetBytesProcessed(state.iterations() * (50LL << 20));
}
BENCHMARK(BM_EncryptDecrypt50MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same work with the openssl tool: AES-128-CBC, HMAC-SHA256 over the
// cipher text, then verify and decrypt (Base64 left out, in its favour).
void BM_OpensslPipeline50MB(benchmark::State& state) {
    const std::string& in = file_50mb();
    // The 32-byte key splits in two: the first 16 bytes become the HMAC key and the last 16 the
    // AES-128 key. Each is hex-encoded because openssl's -K and hexkey take hex.
    std::string k(32, '\x11');
    std::string sign = hex(k.substr(0, 16)), enc = hex(k.substr(16)), iv = std::string(32, '0');
    std::string c = work_dir() + "/c.bin", d = work_dir() + "/d.bin";
    // The digest runs twice, once to sign and once standing for verification. The && chain stops
    // at the first failing step, and system then returns a nonzero status.
    std::string cmd = "openssl enc -aes-128-cbc -K " + enc + " -iv " + iv + " -in " + in + " -out " + c +
                      " && openssl dgst -sha256 -mac HMAC -macopt hexkey:" + sign + " " + c + " >/dev/null" +
                      " && openssl dgst -sha256 -mac HMAC -macopt hexkey:" + sign + " " + c + " >/dev/null" +
                      " && openssl enc -d -aes-128-cbc -K " + enc + " -iv " + iv + " -in " + c + " -out " + d;
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
    state.SetBytesProcessed(state.iterations() * (50LL << 20));
}
BENCHMARK(BM_OpensslPipeline50MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The two above alternately: the median of the per-pair ratios.
void BM_EncryptDecryptPaired(benchmark::State& state) {
    // Both sides rebuild their inputs exactly as in the two separate benchmarks, so the ratio
    // compares the same work. Each state iteration feeds one pair into PairedRatio.
    FileEncryptor fe(nullptr, IO::fake());
    const std::string& in = file_50mb();
    std::string key = fe.generate_key_from_password("bench-password");
    std::string k(32, '\x11');
    std::string sign = hex(k.substr(0, 16)), enc = hex(k.substr(16)), iv = std::string(32, '0');
    std::string c = work_dir() + "/c.bin", d = work_dir() + "/d.bin";
    std::string cmd = "openssl enc -aes-128-cbc -K " + enc + " -iv " + iv + " -in " + in + " -out " + c +
                      " && openssl dgst -sha256 -mac HMAC -macopt hexkey:" + sign + " " + c + " >/dev/null" +
                      " && openssl dgst -sha256 -mac HMAC -macopt hexkey:" + sign + " " + c + " >/dev/null" +
                      " && openssl enc -d -aes-128-cbc -K " + enc + " -iv " + iv + " -in " + c + " -out " + d;
    vxbench::PairedRatio paired;
    for (auto _ : state)
        paired.run(
            [&] {
                std::string plain = FileUtil::read_file(in);
                benchmark::DoNotOptimize(
                    FileEncryptor::fernet_decrypt(key, FileEncryptor::fernet_encrypt(key, plain)).size());
            },
            [&] {
                if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
            });
    paired.print("encrypt + decrypt 50 MB / openssl pipeline");
}
BENCHMARK(BM_EncryptDecryptPaired)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

const std::string& tar_10k() {
    static const std::string path = [] {
        // The tree is 100 directories of 100 files, 10,000 in all. File f holds 2000 + 10f copies
        // of one letter, from 2,000 to 2,990 bytes, so it compresses well.
        std::string src = work_dir() + "/tree";
        for (int d = 0; d < 100; ++d) {
            fs::create_directories(src + "/d" + std::to_string(d));
            for (int f = 0; f < 100; ++f)
                std::ofstream(src + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".log")
                    << std::string(2000 + f * 10, static_cast<char>('a' + f % 26));
        }
        std::string p = work_dir() + "/tree.tar.gz";
        std::string cmd = "tar -czf " + p + " -C " + work_dir() + " tree";
        if (std::system(cmd.c_str()) != 0) std::abort();
        // Only the archive is kept; the source tree is removed so later extractions never meet it.
        fs::remove_all(src);
        return p;
    }();
    return path;
}

void BM_ExtractTarGz10kFiles(benchmark::State& state) {
    const std::string& tgz = tar_10k();
    // The resident size is read and the peak reset before the loop, so the counter shows growth
    // caused by extraction alone.
    long before = rss_kb();
    reset_peak_rss();
    for (auto _ : state) {
        std::string out = work_dir() + "/ours";
        if (!FileUtil::extract_tar(tgz, out)) state.SkipWithError("extract failed");
        // Removing the output with timing paused keeps each iteration extracting into an empty
        // directory without counting the deletion.
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    // Streaming: the peak stays near the resident size before the work.
    state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
}
BENCHMARK(BM_ExtractTarGz10kFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TarXzf10kFiles(benchmark::State& state) {
    const std::string& tgz = tar_10k();
    for (auto _ : state) {
        std::string out = work_dir() + "/theirs";
        // The target directory is created first because tar -C needs it to exist. The counter is
        // overwritten each iteration, so the last peak is the one shown.
        fs::create_directories(out);
        long peak = run_measured({"tar", "-xzf", tgz, "-C", out});
        if (peak < 0) state.SkipWithError("tar failed");
        state.counters["tar_peak_rss_kb"] = static_cast<double>(peak);
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TarXzf10kFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExtractPaired(benchmark::State& state) {
    const std::string& tgz = tar_10k();
    std::string ours = work_dir() + "/ours", theirs = work_dir() + "/theirs";
    vxbench::PairedRatio paired;
    for (auto _ : state) {
        // Clearing both trees happens outside paired.run, so deletion is not part of either side's
        // time.
        fs::create_directories(theirs);
        paired.run([&] { FileUtil::extract_tar(tgz, ours); }, [&] { run_measured({"tar", "-xzf", tgz, "-C", theirs}); });
        fs::remove_all(ours);
        fs::remove_all(theirs);
    }
    paired.print("extract 10k files / tar -xzf");
}
BENCHMARK(BM_ExtractPaired)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

const std::string& config_2000() {
    static const std::string p = [] {
    std::string p = work_dir() + "/config.yml";
        std::ofstream out(p);
        out << "vxcluster:\n  vx_cluster_name: big\n  db_host: 10.0.0.1\n  db_port: 2881\n"
               "  tenant_sys: {user: root@sys, password: pw}\n  servers:\n"
               "    global: {ssh_username: admin, ssh_password: secret, home_path: /home/admin/vx}\n    nodes:\n";
        // Node i gets address 10.(i/250).(i%250).1; the last, i = 1999, is 10.7.249.1.
        // BM_LoadConfig2000Nodes relies on the count of 2000 when it checks the loaded servers.
        for (int i = 0; i < 2000; ++i)
            out << "      - ip: 10." << (i / 250) << "." << (i % 250) << ".1\n        ssh_port: " << 22 + i % 3
                << "\n        data_dir: /data/" << i << "\n";
    return p;
    }();
    return p;
}

void BM_LoadConfig2000Nodes(benchmark::State& state) {
    const std::string& p = config_2000();
    for (auto _ : state) {
        ConfigManager cm(p, IO::fake());
        Value v = cm.get_vx_cluster_config();
        if (v["servers"].size() != 2000) state.SkipWithError("nodes lost");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_LoadConfig2000Nodes)->Unit(benchmark::kMillisecond);

// The floor: yaml-cpp's own parser on the same file, building nothing.
struct NullHandler : YAML::EventHandler {
    // Every event is ignored, so the parser tokenizes and parses but builds no node tree.
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

void BM_YamlCppParseOnly2000Nodes(benchmark::State& state) {
    std::string text = FileUtil::read_file(config_2000());
    for (auto _ : state) {
        std::istringstream in(text);
        YAML::Parser parser(in);
        NullHandler h;
        // HandleNextDocument returns false once the stream has no more documents, which ends the
        // loop.
        while (parser.HandleNextDocument(h)) {
        }
    }
}
BENCHMARK(BM_YamlCppParseOnly2000Nodes)->Unit(benchmark::kMillisecond);

// `--config` node items: one item naming node index N-1 makes N nodes (all
// but the last empty, none with an address), which `gather log` visits one
// by one. One run over 4,000 nodes against ten runs over 400 each, run
// alternately: the same node visits, so the ratio stays near 1 (or below:
// the ten pay ten start-ups) while the cost per node is flat; a cost that
// grew with the square of the nodes made it about 10. Peak memory of each is
// printed too.
std::string vxdiag_binary() { return VXDIAG_BINARY; }

std::vector<std::string> gather_empty_nodes(int nodes) {
    // The single node item names index nodes-1, so 4000 gives nodes[3999]. The other items supply
    // just enough cluster settings for the gather to start, and its output goes to the shared work
    // directory.
    return {vxdiag_binary(),
            "gather",
            "log",
            "--config",
            "vxcluster.servers.nodes[" + std::to_string(nodes - 1) + "].home_path=/nonexistent",
            "--config",
            "db_host=127.0.0.1",
            "--config",
            "db_port=1",
            "--config",
            "tenant_sys.user=root@sys",
            "--store_dir",
            work_dir() + "/gather_out",
            "--inner_config",
            "vxdiag.logger.silent=true"};
}

// Like run_measured, for a command that ends with a status other than 0 (a
// gather that found nothing on any node): its peak (kB), or -1 when it did not end.
long run_any_status(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Output goes to /dev/null, and HOME points at the work directory so any files the binary
        // keeps under its home land in the temporary tree. The direct execv needs the full path
        // that vxdiag_binary gives.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("HOME", work_dir().c_str(), 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    // Only status 127, a failed exec, and abnormal ends count as failure; any other nonzero status
    // from a gather that found nothing still returns the peak.
    if (::wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 127) return -1;
    return ru.ru_maxrss;
}

void BM_ConfigItemNodesPaired(benchmark::State& state) {
    // Without the built binary, every run would fail, so the benchmark is skipped before the loop.
    if (!fs::exists(vxdiag_binary())) {
        state.SkipWithError("no vxdiag binary built");
        return;
    }
    long peak_large = 0, peak_small = 0;
    vxbench::PairedRatio paired;
    for (auto _ : state)
        paired.run([&] { peak_large = std::max(peak_large, run_any_status(gather_empty_nodes(4000))); },
                   [&] {
                       // The small side runs ten processes per pair, so both sides visit 4,000
                       // nodes and the ratio compares equal node work.
                       for (int i = 0; i < 10; ++i)
                           peak_small = std::max(peak_small, run_any_status(gather_empty_nodes(400)));
                   });
    state.counters["ratio_one_4000_to_ten_400"] = paired.median_ratio();
    state.counters["peak_kb_4000_nodes"] = static_cast<double>(peak_large);
    state.counters["peak_kb_400_nodes"] = static_cast<double>(peak_small);
    paired.print("gather log, --config nodes: one run of 4000 / ten runs of 400");
}
BENCHMARK(BM_ConfigItemNodesPaired)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15))->UseRealTime();

// Loading a cluster file of 2,000 and 20,000 nodes against yaml-cpp's bare
// parse of the same text, run alternately: the loader's cost over the parser
// stays flat from one size to the next (one parse, no copy of the text per
// step, a verbose record that does not grow with the file).
std::string config_of(int nodes) {
    std::string p = work_dir() + "/config_" + std::to_string(nodes) + ".yml";
    if (fs::exists(p)) return p;
    std::ofstream out(p);
    out << "vxcluster:\n  db_host: 10.0.0.1\n  db_port: 2881\n  tenant_sys: {user: root@sys, password: pw}\n"
           "  servers:\n    global: {ssh_username: admin, ssh_password: secret}\n    nodes:\n";
    for (int i = 0; i < nodes; ++i)
        out << "      - ip: 10." << (i / 62500) << "." << (i / 250 % 250) << "." << (i % 250) << "\n        ssh_port: "
            << 22 + i % 3 << "\n        data_dir: /data/" << i << "\n";
    return p;
}

void BM_LoadConfigPaired(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0));
    const std::string p = config_of(nodes);
    // The text is read once ahead of the loop, so the bare-parse side does no file I/O, while the
    // loader reads the file each time.
    const std::string text = FileUtil::read_file(p);
    vxbench::PairedRatio paired;
    for (auto _ : state)
        paired.run(
            [&] {
                ConfigManager cm(p, IO::fake());
                // A wrong node count aborts the whole run instead of letting a broken load pass as
                // a fast one.
                if (cm.get_vx_cluster_config()["servers"].size() != static_cast<size_t>(nodes)) std::abort();
            },
            [&] {
                std::istringstream in(text);
                YAML::Parser parser(in);
                NullHandler h;
                while (parser.HandleNextDocument(h)) {
                }
            });
    state.counters["ratio_to_bare_parse"] = paired.median_ratio();
    paired.print(fmt::format("cluster file of {} nodes: load / bare parse", nodes));
}
BENCHMARK(BM_LoadConfigPaired)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(vxbench::pairs(15));

}  // namespace

BENCHMARK_MAIN();
