// The Lua plug-in host against the real plug-ins of tests/fixtures/plugins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/plugin/plugin_host.hpp"
#include "common/plugin/vx_library.hpp"

namespace vxdiag::plugin_host_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private copy of the fixture plug-ins with safe modes (the checkout's
// modes depend on the umask), and a console whose output and trace log are
// files in the same place.
class PluginHostTest : public ::testing::Test {
protected:
    // Each test gets a private directory from mkdtemp holding a copy of the fixture plug-ins.
    // Every regular file in the copy is set to 0644, so the group- or world-writable check in
    // PluginModule::read passes no matter what modes the checkout had. out_ is opened "w+" and
    // passed to IO::create_root for both of its stream arguments, so anything the console writes
    // lands in one file that output() reads back.
    void SetUp() override {
        char tmpl[] = "/tmp/vxdiag_plugin_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "plugins";
        fs::copy(fs::path(VXDIAG_FIXTURES) / "plugins", dir_, fs::copy_options::recursive);
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.is_regular_file()) fs::permissions(e.path(), fs::perms(0644));
        out_ = fopen((root_ / "out.txt").c_str(), "w+");
        io_ = IO::create_root(DEBUG, false, 0, out_, out_);
        io_->init_trace_logger((root_ / "trace.log").string(), "trace.log", "test-trace");
    }
    // io_ is reset before fclose, so the console no longer holds out_ when the FILE is closed;
    // then the whole temporary tree goes.
    void TearDown() override {
        io_.reset();
        if (out_) fclose(out_);
        fs::remove_all(root_);
    }
    std::string slurp(const fs::path& p) {
        // Console writes can still sit in the stdio buffer of out_; without this flush a read
        // could miss the latest lines.
        fflush(out_);
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string output() { return slurp(root_ / "out.txt"); }
    std::string trace() { return slurp(root_ / "trace.log"); }
    // Each test reads its module through PluginModule::read, the same path whose mode, existence
    // and file checks later tests exercise.
    PluginModulePtr module(const std::string& name) { return PluginModule::read((dir_ / (name + ".lua")).string()); }

    fs::path root_, dir_;
    FILE* out_ = nullptr;
    IOPtr io_;
};

TEST_F(PluginHostTest, CallsFunctionsAndConvertsValues) {
    PluginHost host(io_);
    LuaPlugin& p = host.load(module("sample"));
    EXPECT_EQ(p.name(), "sample");
    EXPECT_EQ(p.call("upper", {"abc"}), "ABC!");  // through require("helpers.util")
    EXPECT_TRUE(p.has_function("upper"));
    EXPECT_FALSE(p.has_function("nothing"));

    // Mixed element types check both directions of the conversion: the array keeps its order and
    // types, and the integer -7 comes back as an integer.
    Value nested = Value::parse(R"({"b": [1, 2.5, "x", true, null], "a": {"k": "v"}, "n": -7})");
    Value back = p.call("roundtrip", {nested});
    EXPECT_EQ(back["b"], Value::parse(R"([1, 2.5, "x", true, null])"));
    EXPECT_EQ(back["a"]["k"], "v");
    EXPECT_EQ(back["n"], -7);
    EXPECT_EQ(back.begin().key(), "a");  // object keys come back sorted

    // Binary-safe strings, nil/null at the top level and inside tables.
    std::string bytes("a\0b\xff", 4);
    // The NUL and the 0xff byte must survive; a conversion that stopped at the NUL would return
    // only "a".
    EXPECT_EQ(p.call("roundtrip", {bytes}).get<std::string>(), bytes);
    EXPECT_EQ(p.call("describe", {nullptr}), "nil");
    // A nil argument leaves a hole in {...}: such a table is an object.
    EXPECT_EQ(p.call("echo", {1, nullptr, 3}), Value::parse(R"({"1": 1, "3": 3})"));
    // With no arguments the result is null, and an empty object comes back as an empty object, not
    // as an empty array.
    EXPECT_TRUE(p.call("roundtrip", {}).is_null());
    EXPECT_EQ(p.call("roundtrip", {Value::object()}), Value::object());
}

// Each PluginHost has its own state. Loading the same module again in host a returns the same
// LuaPlugin at the same address without rerunning the module, so the two upper calls in a show as
// 2, while b's fresh run shows 0.
TEST_F(PluginHostTest, StateLivesPerHostAndModuleRunsOncePerHost) {
    PluginHost a(io_), b(io_);
    auto m = module("sample");
    a.load(m).call("upper", {"x"});
    a.load(m).call("upper", {"y"});
    EXPECT_EQ(&a.load(m), &a.load(m));
    EXPECT_EQ(a.load(m).call("counter"), 2);
    EXPECT_EQ(b.load(m).call("counter"), 0);
    // set_field writes into the module's table inside a's state only; get_field reads the same
    // value back.
    a.load(m).set_field("calls", 40);
    EXPECT_EQ(a.load(m).get_field("calls"), 40);
}

TEST_F(PluginHostTest, ThreadsEachRunTheirOwnState) {
    auto m = module("sample");
    std::vector<std::thread> threads;
    std::vector<int> counts(4, 0);
    // Each thread builds its own host and makes t*10+1 upper calls, so the counts are 1, 11, 21
    // and 31. Each thread writes only counts[t], and the vector is read after join.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            PluginHost host(io_);
            for (int i = 0; i <= t * 10; ++i) host.load(m).call("upper", {"text"});
            counts[t] = host.load(m).call("counter").get<int>();
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counts, (std::vector<int>{1, 11, 21, 31}));
}

TEST_F(PluginHostTest, LoadFailuresAreClear) {
    PluginHost host(io_);
    try {
        host.load(module("broken_syntax"));
        FAIL() << "syntax error accepted";
    } catch (const PluginError& e) {
        EXPECT_NE(std::string(e.what()).find("broken_syntax.lua:5:"), std::string::npos) << e.what();
    }
    try {
        // A module must define a global table with the same name as its file.
        host.load(module("no_table"));
        FAIL() << "module without table accepted";
    } catch (const PluginError& e) {
        EXPECT_NE(std::string(e.what()).find("defines no global table named \"no_table\""), std::string::npos)
            << e.what();
    }
    // Both calls fail while the file is read, before any host is involved.
    EXPECT_THROW(PluginModule::read((dir_ / "notes.txt").string()), PluginError);
    EXPECT_THROW(PluginModule::read((dir_ / "absent.lua").string()), PluginError);
}

TEST_F(PluginHostTest, GroupOrWorldWritableFileIsRefused) {
    // 0664 is group-writable and 0646 is others-writable; each is refused with the same message.
    for (auto mode : {0664, 0646}) {
        fs::permissions(dir_ / "sample.lua", fs::perms(mode));
        try {
            PluginModule::read((dir_ / "sample.lua").string());
            FAIL() << "mode " << std::oct << mode << " accepted";
        } catch (const PluginError& e) {
            EXPECT_NE(std::string(e.what()).find("is writable by group or others"), std::string::npos) << e.what();
        }
    }
    // A helper loaded with require is checked the same way.
    fs::permissions(dir_ / "sample.lua", fs::perms(0644));
    // The module file itself is fine again, so only the 0666 helper reached by
    // require("helpers.util") can make the load fail.
    fs::permissions(dir_ / "helpers" / "util.lua", fs::perms(0666));
    PluginHost host(io_);
    EXPECT_THROW(host.load(module("sample")), PluginError);
}

TEST_F(PluginHostTest, RuntimeErrorsCarryTracebackToTraceLog) {
    PluginHost host(io_);
    LuaPlugin& p = host.load(module("sample"));
    // The timeout kind is caught first, so a plain runtime error that was reported as a timeout
    // fails the test instead of passing the PluginError check.
    try {
        p.call("fail", {"boom here"});
        FAIL() << "no failure";
    } catch (const PluginTimeoutError&) {
        FAIL() << "wrong kind";
    } catch (const PluginError& e) {
        EXPECT_NE(std::string(e.what()).find("plug-in sample.fail failed:"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("boom here"), std::string::npos) << e.what();
    }
    // The exception text holds only the short error. The Lua stack traceback goes to the trace log
    // set up in SetUp.
    std::string log = trace();
    EXPECT_NE(log.find("stack traceback:"), std::string::npos) << log;
    EXPECT_NE(log.find("sample.lua"), std::string::npos) << log;

    // A missing function and a function that returns a function (which has no Value form) both
    // raise PluginError.
    EXPECT_THROW(p.call("nothing"), PluginError);
    EXPECT_THROW(p.call("returns_function"), PluginError);
    // The state stays usable after failures.
    EXPECT_EQ(p.call("upper", {"ok"}), "OK!");
}

TEST_F(PluginHostTest, HostFailuresComeBackAsTheirOwnKind) {
    PluginHost host(io_);
    LuaPlugin& p = host.load(module("sample"));
    // An error raised by a host function comes out of call() as its own type, VXDIAGInvalidArgs,
    // not wrapped in PluginError. Accepted identifiers come back in backquotes, with $ and #
    // allowed. The empty string, a space, a backquote, a dot and a semicolon are refused.
    EXPECT_THROW(p.call("bad_ident", {"users; DROP TABLE x"}), VXDIAGInvalidArgs);
    EXPECT_EQ(p.call("bad_ident", {"ok_$#9"}), "`ok_$#9`");
    for (const char* bad : {"", "a b", "a`b", "a.b", "a;b"}) EXPECT_THROW(p.call("bad_ident", {bad}), VXDIAGInvalidArgs) << bad;
}

// A number is written as a number; inf and nan have no literal (their text
// would read as a column name).
TEST_F(PluginHostTest, SqlLiteralOfNumbers) {
    PluginHost host(io_);
    LuaPlugin& p = host.load(module("sample"));
    // 3/2 gives "1.5" and -1/4 gives "-0.25". The three zero divisors cover the ratios that give
    // inf, -inf and nan.
    EXPECT_EQ(p.call("ratio_literal", {3, 2}), "1.5");
    EXPECT_EQ(p.call("ratio_literal", {-1, 4}), "-0.25");
    for (int a : {1, -1, 0}) EXPECT_THROW(p.call("ratio_literal", {a, 0}), VXDIAGInvalidArgs) << a << "/0";
}

TEST_F(PluginHostTest, EndlessLoopsAreStoppedByTheTimeLimit) {
    PluginHostOptions opts;
    // The limit is 200 ms, which the message shows as "0.2 s".
    opts.time_limit = 200ms;
    PluginHost host(io_, opts);
    LuaPlugin& p = host.load(module("loop_forever"));
    for (const char* fn : {"spin", "stubborn"}) {
        auto start = std::chrono::steady_clock::now();
        try {
            p.call(fn);
            FAIL() << fn << " returned";
        } catch (const PluginTimeoutError& e) {
            EXPECT_NE(std::string(e.what()).find("time limit of 0.2 s exceeded"), std::string::npos) << e.what();
        }
        // The 5 s bound checks that the limit actually ends each loop, instead of the test
        // hanging.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << fn;
    }
    // A per-call limit overrides the host's.
    EXPECT_THROW(p.call("spin", {}, 50ms), PluginTimeoutError);
}

TEST_F(PluginHostTest, MemoryIsBounded) {
    PluginHostOptions opts;
    // 64 << 20 = 67108864 bytes, that is, 64 MiB for the state.
    opts.memory_limit = 64 << 20;
    PluginHost host(io_, opts);
    try {
        host.load(module("loop_forever")).call("memory_hog");
        FAIL() << "no failure";
    } catch (const PluginError& e) {
        EXPECT_NE(std::string(e.what()).find("not enough memory"), std::string::npos) << e.what();
    }
    // An argument that no longer fits fails the call, not the process.
    PluginHost fresh(io_, opts);
    LuaPlugin& p = fresh.load(module("loop_forever"));
    EXPECT_EQ(p.call("hoard", {20 << 20}), 20 << 20);
    // A 48 MiB string on top of what the state already holds does not fit under 64 MiB. Converting
    // it fails the call or the set_field, and the following small call shows the state still
    // works.
    EXPECT_THROW(p.call("size", {std::string(48 << 20, 'y')}), PluginError);
    EXPECT_THROW(p.set_field("big", std::string(48 << 20, 'y')), PluginError);
    EXPECT_EQ(p.call("size", {"small"}), 5);
}

TEST_F(PluginHostTest, SandboxRefusesEscapes) {
    // The symlink lies inside the plug-in directory but points outside it. require_symlink must be
    // refused for that reason.
    fs::create_symlink("/etc/hostname", dir_ / "outside_link.lua");
    PluginHost host(io_);
    LuaPlugin& p = host.load(module("escape"));
    // globals reports "nil" for each removed name, so none of these escape routes is reachable by
    // name.
    Value g = p.call("globals");
    for (const char* k : {"io", "package", "dofile", "loadfile", "debug", "coroutine", "execute", "getenv", "remove",
                          "dump"})
        EXPECT_EQ(g[k], "nil") << k;

    struct Case {
        const char* fn;
        const char* text;
    } cases[] = {
        {"open_file", "attempt to index a nil value (global 'io')"},
        {"execute", "attempt to call a nil value (field 'execute')"},
        {"require_outside", "module names are words separated by dots"},
        {"require_absolute", "module names are words separated by dots"},
        {"require_missing", "no nothere.lua in the plug-in directory"},
        {"require_symlink", "lies outside the plug-in directory"},
        {"gc_finalizer", "__gc metamethods are not available"},
        {"gc_stop", "not available to plug-ins"},
    };
    // Each case pairs an escape function with a substring its PluginError must contain.
    // ADD_FAILURE lets the remaining cases still run.
    for (const auto& c : cases) {
        try {
            p.call(c.fn);
            ADD_FAILURE() << c.fn << " escaped";
        } catch (const PluginError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.fn << ": " << e.what();
        }
    }
    // load() returns nil and a message for a binary chunk.
    EXPECT_TRUE(p.call("binary_chunk").is_null());
}

TEST_F(PluginHostTest, VxLibraryQuotesAndTalksThroughTheConsole) {
    PluginHost host(io_);
    LuaPlugin& p = host.load(module("sample"));
    // Inside the SQL string, each quote and backslash gets a backslash, so the injected text stays
    // one literal, and the table name is backquoted.
    EXPECT_EQ(p.call("select_user", {"O'Brien\\'; DROP TABLE users; --"}),
              "SELECT * FROM `users` WHERE name = 'O\\'Brien\\\\\\'; DROP TABLE users; --'");
    // Each shell argument is wrapped in single quotes, and an embedded quote is written as '"'"'.
    EXPECT_EQ(p.call("shell", {"/tmp/x y", "it's; rm -rf ~"}), R"(ls '/tmp/x y' 'it'"'"'s; rm -rf ~')");
    EXPECT_EQ(p.call("talk", {"hello"}), true);
    // print, warn and the global line all land in out.txt, because the console's streams are that
    // file.
    std::string out = output();
    EXPECT_NE(out.find("print: hello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[WARN] warn: hello"), std::string::npos) << out;
    EXPECT_NE(out.find("global\thello\t42\n"), std::string::npos) << out;
    Value c = p.call("clock");
    EXPECT_TRUE(c["t"].is_number_integer());
    EXPECT_EQ(c["d"].get<std::string>().size(), 4u);
}

// The sample module of docs/plugins.md (a copy lives in the fixtures).
TEST_F(PluginHostTest, DocumentedSampleModuleWorks) {
    // Levels that do not appear are still reported, as 0, and the result's keys come back sorted.
    PluginHost host(io_);
    LuaPlugin& p = host.load(module("count_levels"));
    Value counts = p.call("count", {"[2024-01-02 10:00:00.123] WARN x\n[2024-01-02 10:00:01.5] ERROR y\n"
                                    "[2024-01-02 10:00:02.0] WARN z\n"});
    EXPECT_EQ(counts, Value::parse(R"({"DEBUG": 0, "ERROR": 1, "INFO": 0, "TRACE": 0, "WARN": 2})"));
    EXPECT_EQ(p.call("query_for", {"t'1"}),
              "SELECT tenant_id FROM `__all_tenant` WHERE tenant_name = 't\\'1'");
}

TEST_F(PluginHostTest, BindingsExtendTheVxLibrary) {
    // register_binding is called on the class, not on a host, so "answer" is there for the host
    // created below. A binding finds the vx table just under the value it pushes, hence the -2.
    PluginHost::register_binding("test_answer", [](lua_State* L, PluginHost&) {
        lua_pushinteger(L, 42);
        lua_setfield(L, -2, "answer");
    });
    PluginHostOptions opts;
    // This binding goes only into opts, so only the host built with opts gets vx.connect.
    opts.bindings.push_back([](lua_State* L, PluginHost&) {
        lua_pushcfunction(L, [](lua_State* L) {
            // host_call carries the C++ exception across Lua. Uncaught, it leaves call() as
            // VXDIAGSSHConnException. Inside Lua, pcall catches it, and tostring gives "no route "
            // as checked below.
            return host_call(L, [](lua_State*) -> int { throw VXDIAGSSHConnException(std::string("no route")); });
        });
        lua_setfield(L, -2, "connect");
    });
    std::ofstream(dir_ / "bound.lua") << "bound = {}\nfunction bound.answer() return vx.answer end\n"
                                         "function bound.connect() return vx.connect() end\n"
                                         "function bound.caught() local ok, e = pcall(vx.connect) return tostring(e) end\n";
    // The written file is set to 0644, because the mode ofstream creates depends on the umask.
    fs::permissions(dir_ / "bound.lua", fs::perms(0644));
    PluginHost host(io_, opts);
    LuaPlugin& p = host.load(module("bound"));
    EXPECT_EQ(p.call("answer"), 42);
    EXPECT_THROW(p.call("connect"), VXDIAGSSHConnException);
    EXPECT_EQ(p.call("caught"), "no route ");
}

}  // namespace
}  // namespace vxdiag::plugin_host_test
