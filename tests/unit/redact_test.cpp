// Redaction of extracted node files through real Lua plug-ins: order of the
// chain, compressed members, failures of one file, plug-ins that cannot be
// loaded or never return, the worker count and the clean-up of the pack.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/signals.hpp"
#include "handler/gather/gather_log/redact.hpp"
#include "temp_dir.hpp"

namespace redact_test {

using namespace vxdiag;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Members of a (compressed) archive, or the one stream of a compressed file
// when `raw` is set, by name.
std::map<std::string, std::string> read_archive(const fs::path& path, bool raw = false) {
    // Opens the file with every compression filter enabled; the raw format yields a single entry
    // holding the decompressed stream, and the tar format yields the members; if the file cannot
    // be opened, the map is empty.
    std::map<std::string, std::string> out;
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    raw ? archive_read_support_format_raw(a) : archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
        archive_read_free(a);
        return out;
    }
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string data;
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
        out[archive_entry_pathname(e)] = data;
    }
    archive_read_free(a);
    return out;
}

// A compressed file of one stream (filter "gzip" or "zstd").
void write_compressed(const fs::path& path, const std::string& filter, const std::string& text) {
    // Writes `text` as the one stream of a raw-format archive through the named filter; the
    // entry's name and size must be set for the header, and return codes are not checked.
    archive* w = archive_write_new();
    archive_write_add_filter_by_name(w, filter.c_str());
    archive_write_set_format_raw(w);
    archive_write_open_filename(w, path.c_str());
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
    archive_write_header(w, e);
    archive_write_data(w, text.data(), text.size());
    archive_entry_free(e);
    archive_write_close(w);
    archive_write_free(w);
}

}  // namespace

// HOME is a fresh directory whose ~/.vxdiag/gather/redact holds the chosen
// plug-ins (copied with safe modes: the checkout's depend on the umask); the
// pack directory holds extracted node directories.
class RedactTest : public ::testing::Test {
protected:
    // HOME is pointed at the temporary directory so that Redact looks for plug-ins under
    // ~/.vxdiag/gather/redact there; stdout and stderr of the root IO share one FILE so output()
    // sees both, and the verbose level is raised so debug messages reach it.
    void SetUp() override {
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home_.path().c_str(), 1);
        plugin_dir_ = fs::path(home_.path()) / ".vxdiag" / "gather" / "redact";
        fs::create_directories(plugin_dir_);
        store_ = fs::path(home_.path()) / "pack";
        fs::create_directories(store_);
        out_ = fopen(home_.file("out.txt").c_str(), "w+");
        io_ = IO::create_root(DEBUG, false, 0, out_, out_);
        io_->init_trace_logger(home_.file("trace.log"), "trace.log", "test-trace");
        old_verbose_ = IO::verbose_level();
        IO::set_verbose_level(IO::VERBOSE_ALL);
        ctx_.stdio = io_;
    }
    void TearDown() override {
        // The IO is released before its FILE is closed, because it writes through that FILE.
        io_.reset();
        if (out_) fclose(out_);
        ::setenv("HOME", old_home_.c_str(), 1);
        IO::set_verbose_level(old_verbose_);
    }
    int old_verbose_ = 0;
    // Looks in the fixtures first, then in the examples directory; mode 0644 is set because a
    // plug-in that is writable by group or others is refused.
    void install(const std::string& name) {
        fs::path from = fs::path(VXDIAG_FIXTURES) / "redact" / (name + ".lua");
        if (!fs::exists(from)) from = fs::path(VXDIAG_FIXTURES) / ".." / ".." / "examples" / "redact" / (name + ".lua");
        fs::copy_file(from, plugin_dir_ / (name + ".lua"), fs::copy_options::overwrite_existing);
        fs::permissions(plugin_dir_ / (name + ".lua"), fs::perms(0644));
    }
    // Writes an extracted file of a node and enters it into the map.
    fs::path add(const std::string& node, const std::string& rel, const std::string& content) {
        fs::path p = store_ / node / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        files_[(store_ / (node + ".tar.gz")).string()].push_back(p.string());
        return p;
    }
    // Flushes first, because the IO writes through the buffered FILE.
    std::string output() {
        fflush(out_);
        return slurp(home_.file("out.txt"));
    }
    // The redacted pack goes into the store path with "_redact" appended.
    fs::path redact_dir() const { return store_.string() + "_redact"; }

    testing_util::TempDir home_;
    std::string old_home_;
    fs::path plugin_dir_, store_;
    FILE* out_ = nullptr;
    IOPtr io_;
    HandlerContext ctx_{"gather_log", "gather"};
    Redact::FileMap files_;
};

// The chain names tag_a twice, but the outputs carry one [a] before [b:…]: "one" becomes "one[a]",
// then "one[a][b:x.log]", and the repeated name adds no second mark; redacts() holds the two
// distinct plug-ins.
TEST_F(RedactTest, ChainsPluginsInOrderAndRepacksEachNode) {
    install("tag_a");
    install("tag_b");
    add("node_a", "x.log", "one");
    add("node_a", "sub/y.log", "two");
    // The two bytes that are not UTF-8 are missing from the redacted text.
    add("node_b", "z.log", std::string("caf\xC3\xA9 \xFF\xFEok", 10));  // bytes that are not UTF-8
    Redact r(ctx_, store_.string(), redact_dir().string());
    ASSERT_TRUE(r.redact_files({"tag_a", "tag_b", "tag_a"}, files_));
    EXPECT_EQ(r.redacts().size(), 2u);

    auto a = read_archive(redact_dir() / "node_a.tar.gz");
    EXPECT_EQ(a, (std::map<std::string, std::string>{{"x.log", "one[a][b:x.log]"},
                                                     {"sub/y.log", "two[a][b:y.log]"}}));
    auto b = read_archive(redact_dir() / "node_b.tar.gz");
    EXPECT_EQ(b["z.log"], "caf\xC3\xA9 ok[a][b:z.log]");
    // The node's working directory in the redacted pack is removed once its archive is written.
    EXPECT_FALSE(fs::exists(redact_dir() / "node_a"));
    EXPECT_NE(output().find("node_a is tar on " + (redact_dir() / "node_a.tar.gz").string()), std::string::npos);
    EXPECT_EQ(slurp(store_ / "node_a" / "x.log"), "one");  // the input is never changed
}

// Compressed members are rewritten inside their compression, never as bytes
// of text; a member that does not decompress is left out with a warning.
TEST_F(RedactTest, CompressedMembersStayCompressed) {
    // The gzip and zstd members are put into the map by hand, because add writes plain text; the
    // bogus .gz file is the one member that is left out.
    install("mask_ip");
    fs::create_directories(store_ / "n1");
    write_compressed(store_ / "n1" / "old.log.gz", "gzip", "peer 10.1.2.3 down\n");
    write_compressed(store_ / "n1" / "older.log.zst", "zstd", "peer 192.168.0.77 down\n");
    files_["n1.tar.gz"] = {(store_ / "n1" / "old.log.gz").string(), (store_ / "n1" / "older.log.zst").string()};
    fs::path bogus = add("n1", "fake.log.gz", "not compressed at all 10.0.0.1");
    Redact r(ctx_, store_.string(), redact_dir().string());
    ASSERT_TRUE(r.redact_files({"mask_ip"}, files_));

    auto members = read_archive(redact_dir() / "n1.tar.gz");
    ASSERT_EQ(members.size(), 2u);
    // Each member is written to a temporary file and read back in raw mode to decompress it; the
    // second write truncates the first.
    fs::path tmp = fs::path(home_.path()) / "member";
    std::ofstream(tmp, std::ios::binary) << members["old.log.gz"];
    EXPECT_EQ(read_archive(tmp, true).begin()->second, "peer x.x.x.x down\n");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << members["older.log.zst"];
    EXPECT_EQ(read_archive(tmp, true).begin()->second, "peer x.x.x.x down\n");
    EXPECT_NE(output().find(bogus.string() + " is left out of the redacted pack: it is not gzip data"),
              std::string::npos)
        << output();
}

TEST_F(RedactTest, SampleMasksAddresses) {
    install("mask_ip");
    const std::string in =
        "[2024-05-01 10:00:00.123] INFO peer=10.1.2.3:2882 from 192.168.10.254.\n"
        "svr_ip:\"172.16.0.1\" ipv6 fe80::1ff:fe23:4567:890a port 2882 and [::1]:2881 and "
        "2001:db8:0:0:0:0:2:1 done\n"
        "kept: 999.1.1.1 time 10:00:00 Db::add table::get version 4.2.1\n";
    add("n", "a.log", in);
    Redact r(ctx_, store_.string(), redact_dir().string());
    ASSERT_TRUE(r.redact_files({"mask_ip"}, files_));
    EXPECT_EQ(read_archive(redact_dir() / "n.tar.gz")["a.log"],
              "[2024-05-01 10:00:00.123] INFO peer=x.x.x.x:2882 from x.x.x.x.\n"
              "svr_ip:\"x.x.x.x\" ipv6 x:x:x:x port 2882 and [x:x:x:x]:2881 and x:x:x:x done\n"
              "kept: 999.1.1.1 time 10:00:00 Db::add table::get version 4.2.1\n");
}

// One file's failure is reported and leaves that file out; the others are done.
TEST_F(RedactTest, FailureOnOneFileLeavesTheOthers) {
    // fail_on_secret raises on the secret file; the error names the file and the plug-in and
    // carries the plug-in's own message, and only one of the two files is counted as redacted.
    install("fail_on_secret");
    install("not_text");
    fs::path secret = add("n", "secret.log", "a SECRET here");
    add("n", "fine.log", "nothing to hide");
    Redact r(ctx_, store_.string(), redact_dir().string());
    ASSERT_TRUE(r.redact_files({"fail_on_secret"}, files_));
    auto members = read_archive(redact_dir() / "n.tar.gz");
    EXPECT_EQ(members, (std::map<std::string, std::string>{{"fine.log", "nothing to hide"}}));
    std::string out = output();
    EXPECT_NE(out.find("Error redact file " + secret.string() +
                       ": plug-in fail_on_secret.redact failed: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("found a secret I cannot mask"), std::string::npos);
    EXPECT_EQ(r.redacted_count(), 1u);
    EXPECT_EQ(r.file_count(), 2u);

    // A second Redact writes into another directory, so its archive does not mix with the first
    // one's.
    Redact r2(ctx_, store_.string(), (fs::path(home_.path()) / "other").string());
    // not_text returns a number for every file, so the archive is empty and the redacted count is
    // 0 out of 2.
    ASSERT_TRUE(r2.redact_files({"not_text"}, files_));
    EXPECT_NE(output().find("plug-in not_text.redact returned number, not text"), std::string::npos) << output();
    EXPECT_TRUE(read_archive(fs::path(home_.path()) / "other" / "n.tar.gz").empty());
    // Every file failed: the count the gatherer turns into a failure.
    EXPECT_EQ(r2.redacted_count(), 0u);
    EXPECT_EQ(r2.file_count(), 2u);
}

// Names that were not loaded (no such file, a syntax error, no table of the
// file's name, a group-writable file) fail before any file is touched.
TEST_F(RedactTest, PluginsThatDidNotLoadAreNotFound) {
    // tag_a always loads, so each failure can come only from the second name.
    install("tag_a");
    install("broken_syntax");
    install("no_table");
    install("counted");
    // Made group-writable so that it is refused when loaded.
    fs::permissions(plugin_dir_ / "counted.lua", fs::perms(0664));
    add("n", "a.log", "text");
    for (const std::string name : {"broken_syntax", "no_table", "counted", "missing"}) {
        Redact r(ctx_, store_.string(), redact_dir().string());
        try {
            r.redact_files({"tag_a", name}, files_);
            ADD_FAILURE() << name << " was accepted";
        } catch (const VXDIAGException& e) {
            EXPECT_EQ(std::string(e.what()), "Redact " + name + " not found");
        }
        // The redact directory is never created, which shows the plug-ins are checked before any
        // file is handled.
        EXPECT_FALSE(fs::exists(redact_dir())) << name;
    }
    std::string out = output();
    EXPECT_NE(out.find("[ERROR] Redact missing not found"), std::string::npos) << out;
    EXPECT_NE(out.find("broken_syntax.lua failed to load"), std::string::npos);
    EXPECT_NE(out.find("defines no global table named \"no_table\""), std::string::npos);
    EXPECT_NE(out.find("counted.lua is writable by group or others"), std::string::npos);
}

// With a 300 ms limit, each call to spin is stopped: both files fail, the archive is empty, and
// redact_files still returns true.
TEST_F(RedactTest, EndlessPluginIsStoppedByTheTimeLimit) {
    install("spin");
    fs::path a = add("n", "a.log", "x");
    add("n", "b.log", "y");
    Redact r(ctx_, store_.string(), redact_dir().string());
    r.set_time_limit(300ms);
    ASSERT_TRUE(r.redact_files({"spin"}, files_));
    std::string out = output();
    EXPECT_NE(out.find("Error redact file " + a.string() +
                       ": plug-in spin.redact was stopped: time limit of 0.3 s exceeded "
                       "(gather.redact_timeout_seconds)"),
              std::string::npos)
        << out;
    EXPECT_TRUE(read_archive(redact_dir() / "n.tar.gz").empty());
}

// The limit is a setting; a call that takes long is named (plug-in, file)
// while it is waited for, in the trace log and the spinner's text.
TEST_F(RedactTest, TimeLimitIsASettingAndASlowCallIsNamed) {
    // A null setting gives the default of 300 s; an integer or a numeric string counts seconds; 0,
    // "1m" and 1.5 are refused with a message that names the setting.
    struct Case {
        Value value;
        long long ms;  // -1: refused
    } cases[] = {{Value(nullptr), 300000}, {Value(7), 7000}, {Value("2"), 2000},
                 {Value(0), -1},           {Value("1m"), -1}, {Value(1.5), -1}};
    for (const auto& c : cases) {
        ctx_.inner_config = Value{{"gather", Value{{"redact_timeout_seconds", c.value}}}};
        Redact r(ctx_, store_.string(), redact_dir().string());
        if (c.ms >= 0) {
            EXPECT_EQ(r.time_limit_setting().count(), c.ms) << c.value.dump();
            continue;
        }
        try {
            r.time_limit_setting();
            ADD_FAILURE() << c.value.dump() << " accepted";
        } catch (const VXDIAGException& e) {
            EXPECT_NE(std::string(e.what()).find("gather.redact_timeout_seconds"), std::string::npos);
        }
    }
    // With a 7 s limit, the still-working notice names the plug-in and the file before the call is
    // stopped, so this part takes about 7 s.
    install("spin");
    fs::path a = add("n", "a.log", "x");
    ctx_.inner_config = Value{{"gather", Value{{"redact_timeout_seconds", 7}}}};
    Redact r(ctx_, store_.string(), redact_dir().string());
    ASSERT_TRUE(r.redact_files({"spin"}, files_));
    std::string out = output();
    EXPECT_NE(out.find("redact plug-in spin is still working on " + a.string() +
                       "; it is stopped after 7 s (gather.redact_timeout_seconds)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("time limit of 7 s exceeded (gather.redact_timeout_seconds)"), std::string::npos) << out;
}

// Every file starts from the freshly loaded plug-in, whose console field is
// set to the `vx` library.
TEST_F(RedactTest, EveryFileStartsFromTheLoadedPlugin) {
    // Seven files with two workers: each output is "t#1", so the counter in the plug-in starts
    // fresh for every file; its console output reaches the log, and the peak worker memory is
    // recorded.
    install("counted");
    for (int i = 0; i < 7; ++i) add("n", "f" + std::to_string(i) + ".log", "t");
    ctx_.inner_config = Value::parse(R"({"gather": {"redact_processing_num": 2}})");
    Redact r(ctx_, store_.string(), redact_dir().string());
    ASSERT_TRUE(r.redact_files({"counted"}, files_));
    auto members = read_archive(redact_dir() / "n.tar.gz");
    ASSERT_EQ(members.size(), 7u);
    for (auto& [name, text] : members) EXPECT_EQ(text, "t#1") << name;
    EXPECT_NE(output().find("counted call 1"), std::string::npos);
    EXPECT_GT(r.peak_worker_memory(), 0u);
}

// A missing setting or 0 gives 3 workers, and a numeric string is accepted; a non-integer or a
// negative value is refused only when redact_files runs, and before the redact directory exists.
TEST_F(RedactTest, WorkerCountFromTheInnerConfiguration) {
    struct Case {
        const char* inner;
        int expect;  // 0: refused
    } cases[] = {{"{}", 3},
                 {R"({"gather": {"redact_processing_num": 0}})", 3},
                 {R"({"gather": {"redact_processing_num": 5}})", 5},
                 {R"({"gather": {"redact_processing_num": "2"}})", 2},
                 {R"({"gather": {"redact_processing_num": "two"}})", 0},
                 {R"({"gather": {"redact_processing_num": 1.5}})", 0},
                 {R"({"gather": {"redact_processing_num": -1}})", 0}};
    install("tag_a");
    add("n", "a.log", "t");
    for (const auto& c : cases) {
        ctx_.inner_config = Value::parse(c.inner);
        Redact r(ctx_, store_.string(), redact_dir().string());
        if (c.expect) {
            EXPECT_EQ(r.processing_num(), c.expect) << c.inner;
        } else {
            EXPECT_THROW(r.redact_files({"tag_a"}, files_), VXDIAGException) << c.inner;
            EXPECT_FALSE(fs::exists(redact_dir())) << c.inner;
        }
    }
}

// With an empty map, redact_files returns true, creates no directory and only reports, even though
// the named plug-in is not installed.
TEST_F(RedactTest, NothingToRedact) {
    Redact r(ctx_, store_.string(), redact_dir().string());
    EXPECT_TRUE(r.redact_files({"anything"}, {}));
    EXPECT_FALSE(fs::exists(redact_dir()));
    std::string out = output();
    EXPECT_NE(out.find("No redact modules found in plugins or user directory"), std::string::npos) << out;
    EXPECT_NE(out.find("No files to redact"), std::string::npos);
}

// The hand-off removes only what its extraction created; the archives, the
// summary and directories that were there before stay.
TEST_F(RedactTest, HandOffRemovesOnlyWhatItExtracted) {
    // The store already holds a directory with a file in it, an archive and a summary, so the test
    // can check what the extraction created against what was there before.
    install("mask_ip");
    fs::create_directories(store_ / "earlier" / "inner");
    std::ofstream(store_ / "earlier" / "inner" / "keep.log") << "10.0.0.1";
    std::ofstream(store_ / "n.tar.gz") << "archive";
    std::ofstream(store_ / "result_summary.txt") << "table";
    // Each call adds the same extracted files to files_ again and returns a copy of the map.
    auto extract = [&] {
        add("n", "a.log", "ip 10.0.0.2");
        add("earlier", "inner/b.log", "ip 10.0.0.3");  // extracted into a directory already there
        return files_;
    };
    // Both files are redacted; the node directory that the extraction created is removed, while
    // earlier/inner/keep.log, the archive and the summary stay.
    RedactCount n = redact_gathered_logs(ctx_, store_.string(), redact_dir().string(), extract, {"mask_ip"});
    EXPECT_EQ(n.redacted, 2u);
    EXPECT_EQ(n.files, 2u);
    EXPECT_FALSE(fs::exists(store_ / "n"));
    EXPECT_TRUE(fs::exists(store_ / "earlier" / "inner" / "keep.log"));
    EXPECT_TRUE(fs::exists(store_ / "n.tar.gz"));
    EXPECT_TRUE(fs::exists(store_ / "result_summary.txt"));
    EXPECT_EQ(read_archive(redact_dir() / "n.tar.gz")["a.log"], "ip x.x.x.x");
    EXPECT_EQ(read_archive(redact_dir() / "earlier.tar.gz")["inner/b.log"], "ip x.x.x.x");

    // A failing redaction keeps the extracted copies.
    fs::remove_all(redact_dir());
    // The map is emptied so that the extraction fills it afresh.
    files_.clear();
    // An unknown plug-in name makes the hand-off throw, and the extracted file stays where it was.
    EXPECT_THROW(redact_gathered_logs(ctx_, store_.string(), redact_dir().string(), extract, {"nope"}),
                 VXDIAGException);
    EXPECT_TRUE(fs::exists(store_ / "n" / "a.log"));
}

}  // namespace redact_test
