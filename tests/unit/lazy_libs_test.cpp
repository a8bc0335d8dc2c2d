// Libraries loaded on first use through generated stubs: a probe library
// reached only through its stubs (registers, stack arguments, a variadic call,
// sixteen threads making the first call together, a function pointer), the
// one-line failure when the library is missing, and the program starting
// without the deferred libraries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/tool/shell_quote.hpp"
#include "test_db.hpp"

namespace lazy_libs_test {

// Built beside the program when the libraries are deferred (the default on
// x86-64 Linux); absent with -DVXDIAG_LAZY_LIBS=OFF.
std::filesystem::path probe_dir() { return std::filesystem::path(VXDIAG_BINARY).parent_path() / "lazy_probe"; }
std::filesystem::path probe_driver() { return probe_dir() / "lazy_probe_driver"; }
bool lazy_libs_on() { return std::filesystem::exists(probe_driver()); }

std::string probe_command(const std::string& library_path) {
    return "env LD_LIBRARY_PATH=" + vxdiag::shell_quote(library_path) + " " +
           vxdiag::shell_quote(probe_driver().string());
}

TEST(LazyLibs, ProbeLibraryIsCalledThroughItsStubs) {
    if (!lazy_libs_on()) GTEST_SKIP() << "configured with -DVXDIAG_LAZY_LIBS=OFF";
    auto dir = probe_dir().string();
    auto run = vxtest::run_shell(probe_command(dir));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output,
              "calls 16000\n"
              "mix 7654321987654321\n"
              "format 29 [7 2.25 x -1000.0 123456789012]\n"
              "calls 16001\n");
}

TEST(LazyLibs, MissingLibraryEndsTheProgramWithOneLineAndStatus127) {
    if (!lazy_libs_on()) GTEST_SKIP() << "configured with -DVXDIAG_LAZY_LIBS=OFF";
    auto empty = testing::TempDir() + "lazy_libs_test_empty";
    std::filesystem::create_directories(empty);
    auto run = vxtest::run_shell(probe_command(empty));
    EXPECT_EQ(run.status, 127) << run.output;
    EXPECT_EQ(run.output.rfind("lazy_probe_driver: cannot load liblazy_probe.so.1: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("liblazy_probe.so.1"), std::string::npos);
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
}

TEST(LazyLibs, VersionLoadsNoDeferredLibrary) {
    if (!lazy_libs_on()) GTEST_SKIP() << "configured with -DVXDIAG_LAZY_LIBS=OFF";
    auto home = testing::TempDir() + "lazy_libs_test_home";
    std::filesystem::create_directories(home);
    // Both entries; zorvane's graph server is a program of its own, so the
    // HTTP server library and what it pulls in stay out of zorvane too.
    for (const char* program : {VXDIAG_BINARY, ZORVANE_BINARY}) {
        // The loader lists every library it maps, at start-up and later.
        auto run = vxtest::run_shell("env HOME=" + vxdiag::shell_quote(home) + " LD_DEBUG=libs " +
                                     vxdiag::shell_quote(program) + " --version");
        ASSERT_EQ(run.status, 0) << program << ": " << run.output;
        for (const char* soname : {"libcurl.so", "libssh.so", "libmariadb.so", "libarchive.so", "libssl.so",
                                   "libcrypto.so", "libz.so", "libminizip.so", "libicuuc.so", "libsqlite3.so", "liblua",
                                   "libpcre2", "libyaml-cpp", "libfmt", "libstdc++", "libcpp-httplib", "libbrotli"})
            EXPECT_EQ(run.output.find(soname), std::string::npos) << program << ": " << soname;
        EXPECT_NE(run.output.find("libc.so.6"), std::string::npos) << "no loader trace: " << run.output;
    }
}

}  // namespace lazy_libs_test
