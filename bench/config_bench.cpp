// Configuration, encryption and archive work against the usual command-line
// tools on the same input. Figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/config/config_manager.hpp"
#include "common/file_crypto/file_encryptor.hpp"
#include "common/tool/file_util.hpp"

using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

const std::string& work_dir() {
    static const std::string dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::atexit([] { fs::remove_all(work_dir()); });
        return tmpl;
    }();
    return dir;
}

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

long children_maxrss_kb() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_maxrss;
}
long self_maxrss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_EncryptDecrypt50MB(benchmark::State& state) {
    FileEncryptor fe(nullptr, IO::fake());
    const std::string& in = file_50mb();
    std::string key = fe.generate_key_from_password("bench-password");
    for (auto _ : state) {
        std::string plain = FileUtil::read_file(in);
        std::string token = FileEncryptor::fernet_encrypt(key, plain);
        std::string back = FileEncryptor::fernet_decrypt(key, token);
        if (back.size() != plain.size()) state.SkipWithError("round trip lost data");
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(state.iterations() * (50LL << 20));
}
BENCHMARK(BM_EncryptDecrypt50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same work with the openssl tool: AES-128-CBC, HMAC-SHA256 over the
// cipher text, then verify and decrypt (Base64 left out, in its favour).
void BM_OpensslPipeline50MB(benchmark::State& state) {
    const std::string& in = file_50mb();
    std::string k(32, '\x11');
    std::string sign = hex(k.substr(0, 16)), enc = hex(k.substr(16)), iv = std::string(32, '0');
    std::string c = work_dir() + "/c.bin", d = work_dir() + "/d.bin";
    std::string cmd = "openssl enc -aes-128-cbc -K " + enc + " -iv " + iv + " -in " + in + " -out " + c +
                      " && openssl dgst -sha256 -mac HMAC -macopt hexkey:" + sign + " " + c + " >/dev/null" +
                      " && openssl dgst -sha256 -mac HMAC -macopt hexkey:" + sign + " " + c + " >/dev/null" +
                      " && openssl enc -d -aes-128-cbc -K " + enc + " -iv " + iv + " -in " + c + " -out " + d;
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
    state.SetBytesProcessed(state.iterations() * (50LL << 20));
}
BENCHMARK(BM_OpensslPipeline50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

const std::string& tar_10k() {
    static const std::string path = [] {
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
        fs::remove_all(src);
        return p;
    }();
    return path;
}

void BM_ExtractTarGz10kFiles(benchmark::State& state) {
    const std::string& tgz = tar_10k();
    long before = self_maxrss_kb();
    for (auto _ : state) {
        std::string out = work_dir() + "/ours";
        if (!FileUtil::extract_tar(tgz, out)) state.SkipWithError("extract failed");
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    state.counters["maxrss_growth_kb"] = static_cast<double>(self_maxrss_kb() - before);
}
BENCHMARK(BM_ExtractTarGz10kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TarXzf10kFiles(benchmark::State& state) {
    const std::string& tgz = tar_10k();
    for (auto _ : state) {
        std::string out = work_dir() + "/theirs";
        fs::create_directories(out);
        if (std::system(("tar -xzf " + tgz + " -C " + out).c_str()) != 0) state.SkipWithError("tar failed");
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    state.counters["tar_maxrss_kb"] = static_cast<double>(children_maxrss_kb());
}
BENCHMARK(BM_TarXzf10kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadConfig2000Nodes(benchmark::State& state) {
    std::string p = work_dir() + "/config.yml";
    {
        std::ofstream out(p);
        out << "vxcluster:\n  vx_cluster_name: big\n  db_host: 10.0.0.1\n  db_port: 2881\n"
               "  tenant_sys: {user: root@sys, password: pw}\n  servers:\n"
               "    global: {ssh_username: admin, ssh_password: secret, home_path: /home/admin/vx}\n    nodes:\n";
        for (int i = 0; i < 2000; ++i)
            out << "      - ip: 10." << (i / 250) << "." << (i % 250) << ".1\n        ssh_port: " << 22 + i % 3
                << "\n        data_dir: /data/" << i << "\n";
    }
    for (auto _ : state) {
        ConfigManager cm(p, IO::fake());
        Value v = cm.get_vx_cluster_config();
        if (v["servers"].size() != 2000) state.SkipWithError("nodes lost");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_LoadConfig2000Nodes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
