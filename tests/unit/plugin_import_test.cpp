// Loading the plug-ins of a directory: import_modules and DynamicLoading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/plugin/dynamic_loading.hpp"
#include "common/plugin/import_modules.hpp"

namespace vxdiag::plugin_import_test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory. The console writes both of its streams to out.txt,
// which output() flushes and reads back.
class ImportModulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vxdiag_import_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        out_ = fopen((root_ / "out.txt").c_str(), "w+");
        io_ = IO::create_root(DEBUG, false, 0, out_, out_);
    }
    void TearDown() override {
        io_.reset();
        if (out_) fclose(out_);
        fs::remove_all(root_);
    }
    // Copies fixture plug-ins into a fresh directory with mode 0644.
    fs::path make_dir(const std::string& name, std::initializer_list<const char*> files) {
        fs::path d = root_ / name;
        fs::create_directories(d);
        for (const char* f : files) {
            fs::copy(fs::path(VXDIAG_FIXTURES) / "plugins" / f, d / f, fs::copy_options::recursive);
            // Only regular files are re-moded here. A directory such as helpers is copied whole.
            if (fs::is_regular_file(d / f)) fs::permissions(d / f, fs::perms(0644));
        }
        return d;
    }
    void write(const fs::path& p, const std::string& text, int mode = 0644) {
        std::ofstream(p) << text;
        // The mode is set after writing, so a test can create a group-writable file such as 0664.
        fs::permissions(p, fs::perms(mode));
    }
    std::string output() {
        fflush(out_);
        std::ifstream in(root_ / "out.txt");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path root_;
    FILE* out_ = nullptr;
    IOPtr io_;
};

TEST_F(ImportModulesTest, LoadsModulesAndReportsTheRest) {
    // Only sample.lua is a valid module here. The others are a non-Lua file, a syntax error, a
    // file without its table, a group-writable shared.lua, and a hyphenated name.
    fs::path d = make_dir("mixed", {"sample.lua", "helpers", "notes.txt", "broken_syntax.lua", "no_table.lua"});
    write(d / "shared.lua", "shared = {}\n", 0664);
    write(d / "bad-name.lua", "x = {}\n");
    // One bad file does not stop the import: the result holds the good module, and each failure is
    // logged.
    auto mods = import_modules(d.string(), io_);
    ASSERT_EQ(mods.size(), 1u);
    ASSERT_TRUE(mods.count("sample"));
    EXPECT_EQ(mods["sample"]->path(), (d / "sample.lua").string());

    std::string out = output();
    for (const char* name : {"notes", "broken_syntax", "no_table", "shared", "bad-name"})
        EXPECT_NE(out.find(std::string("[ERROR] ") + name + " import_module failed"), std::string::npos)
            << name << "\n" << out;
    EXPECT_EQ(out.find("notes.txt import_module failed"), std::string::npos) << "the module is named, not the file";
    EXPECT_EQ(out.find("helpers import_module failed"), std::string::npos) << "sub-directories are not modules";
    // Why a plug-in was refused is shown too.
    EXPECT_NE(out.find("is writable by group or others"), std::string::npos) << out;
    EXPECT_NE(out.find("defines no global table named \"no_table\""), std::string::npos) << out;

    // The loaded module runs in a worker's own host.
    PluginHost host(io_);
    EXPECT_EQ(host.load(mods["sample"]).call("upper", {"a"}), "A!");
}

// Importing a directory twice returns the same module object and raises both the file's count and
// the directory's count to 2.
TEST_F(ImportModulesTest, LoadsOncePerProcessWithReferenceCounts) {
    fs::path d = make_dir("counted", {"sample.lua", "helpers"});
    auto first = import_modules(d.string(), io_);
    auto second = import_modules(d.string(), io_);
    EXPECT_EQ(first["sample"], second["sample"]);
    EXPECT_EQ(DynamicLoading::ref_count((d / "sample.lua").string()), 2);
    bool listed = false;
    for (const auto& [dir, count] : DynamicLoading::lib_paths())
        if (dir == d.string()) listed = (count == 2);
    EXPECT_TRUE(listed);
    // A loaded module can be found by name alone. An unknown name gives nullptr, not an exception.
    EXPECT_EQ(DynamicLoading::import_module("sample", io_), first["sample"]);
    EXPECT_EQ(DynamicLoading::import_module("absent_module", io_), nullptr);
}

// Both directories define a module named same. After b is imported, the map returned for b holds
// b's version, and loading it reports "b".
TEST_F(ImportModulesTest, TheImportedDirectoryWinsOverEarlierOnes) {
    fs::path a = root_ / "a", b = root_ / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    write(a / "same.lua", "same = { from = 'a' }\nfunction same.from_dir() return same.from end\n");
    write(b / "same.lua", "same = { from = 'b' }\nfunction same.from_dir() return same.from end\n");
    import_modules(a.string(), io_);
    auto mods = import_modules(b.string(), io_);
    PluginHost host(io_);
    EXPECT_EQ(host.load(mods["same"]).call("from_dir"), "b");
}

// A directory that cannot be read fails the whole import with ImportModulesException. The same
// message is also logged as an error.
TEST_F(ImportModulesTest, UnreadableDirectoryFailsAsAWhole) {
    std::string missing = (root_ / "missing").string();
    try {
        import_modules(missing, io_);
        FAIL() << "no failure";
    } catch (const ImportModulesException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("import_modules failed: ", 0), 0u) << e.what();
    }
    EXPECT_NE(output().find("[ERROR] import_modules failed: "), std::string::npos);
}

}  // namespace
}  // namespace vxdiag::plugin_import_test
