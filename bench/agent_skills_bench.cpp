// Skill bodies and the local-context detection against their yardsticks:
// decrypting one encrypted SKILL.md against the openssl tool doing the same
// key derivation and decryption (target: within 1.3x), and the detection
// script in a git repository of 10 000 files (its bound is 30 seconds).
// Figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/file_crypto/file_encryptor.hpp"
#include "handler/agent/backends/backends.hpp"
#include "handler/agent/graph/local_context.hpp"
#include "handler/agent/skills/skill_crypto.hpp"
#include "lib/paired.hpp"

using namespace vxdiag;
using namespace vxdiag::agent;
namespace fs = std::filesystem;

namespace {

const std::string& work_dir() {
    static const std::string dir = [] {
        std::string tmpl = (fs::temp_directory_path() / "vxdiag-skills-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        std::atexit([] { fs::remove_all(work_dir()); });
        return tmpl;
    }();
    return dir;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// An encrypted SKILL.md of about 8 KB of instructions.
const std::string& encrypted_skill() {
    static const std::string text = [] {
        std::string body;
        for (int i = 0; body.size() < 8192; ++i)
            body += "Step " + std::to_string(i) + ": gather the logs of the node and count the errors by code.\n";
        return encrypt_skill_content("---\nname: triage\ndescription: Log triage\n---\n" + body);
    }();
    return text;
}

void BM_DecryptSkill(benchmark::State& state) {
    const std::string& text = encrypted_skill();
    for (auto _ : state) benchmark::DoNotOptimize(decrypt_skill_content(text));
}
BENCHMARK(BM_DecryptSkill)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same token with the openssl tool: PBKDF2 for the key, then AES-128-CBC
// decryption of the token's cipher text (its HMAC check left out, in its favour).
void BM_OpensslKdfThenDecrypt(benchmark::State& state) {
    const std::string& text = encrypted_skill();
    std::string token = text.substr(text.find(SKILL_ENCRYPTION_MARKER) + SKILL_ENCRYPTION_MARKER.size());
    token.erase(token.find_last_not_of('\n') + 1);
    std::string raw = FileEncryptor::urlsafe_b64decode(token);
    std::string iv = hex(raw.substr(9, 16));
    std::string ct = work_dir() + "/ct.bin";
    std::ofstream(ct, std::ios::binary) << raw.substr(25, raw.size() - 25 - 32);
    std::string cmd = "bash -c 'k=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:" +
                      std::string(DEFAULT_SKILL_PASSPHRASE) +
                      " -kdfopt salt:kelmar -kdfopt iter:100000 PBKDF2 | tr -d \":\\n\") && "
                      "openssl enc -d -aes-128-cbc -K ${k:32:32} -iv " +
                      iv + " -in " + ct + " >/dev/null'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl failed");
    // The two alternately: the median of the per-pair ratios.
    vxbench::PairedRatio paired;
    for (int i = 0; i < 21; ++i)
        paired.run([&] { benchmark::DoNotOptimize(decrypt_skill_content(text)); },
                   [&] { benchmark::DoNotOptimize(std::system(cmd.c_str())); });
    paired.print("decrypt SKILL.md / openssl kdf + enc -d (1.3x)");
}
BENCHMARK(BM_OpensslKdfThenDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

// A committed git repository of 10 000 files in 100 directories.
const std::string& big_repo() {
    static const std::string dir = [] {
        std::string repo = work_dir() + "/repo";
        for (int d = 0; d < 100; ++d) {
            fs::create_directories(repo + "/pkg" + std::to_string(d));
            for (int f = 0; f < 100; ++f)
                std::ofstream(repo + "/pkg" + std::to_string(d) + "/f" + std::to_string(f) + ".py") << "x = 1\n";
        }
        std::ofstream(repo + "/pyproject.toml") << "[tool.pytest.ini_options]\n";
        std::ofstream(repo + "/Makefile") << "test:\n\tpytest\n";
        std::string cmd = "cd " + repo +
                          " && git init -q -b main . && git add -A && "
                          "git -c user.name=b -c user.email=b@b commit -q -m init";
        if (std::system(cmd.c_str()) != 0) std::abort();
        return repo;
    }();
    return dir;
}

void BM_DetectContext10kFiles(benchmark::State& state) {
    LocalContextMiddleware m(std::make_shared<LocalShellBackend>(big_repo()));
    for (auto _ : state)
        if (!m.detect()) state.SkipWithError("detection gave nothing");
    state.counters["bound_s"] = LOCAL_CONTEXT_TIMEOUT;
}
BENCHMARK(BM_DetectContext10kFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
