// `gather perf` against real nodes: a local node whose PATH starts with a stub
// `perf` (or lacks perf), the SSH node 127.0.0.2 with the host's real
// perf where it can sample, processes started as <home>/bin/vxserver and
// <home>/bin/vxproxy, and an unreachable node.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/ssh_client/shell_process.hpp"
#include "common/tool/shell_quote.hpp"
#include "handler/gather/gather_perf_handler.hpp"
#include "test_db.hpp"
#include "../unit/cli_process.hpp"

extern char** environ;

namespace gather_perf_test {

using namespace vxdiag;
namespace fs = std::filesystem;

namespace {

fs::path sshd_dir() {
    const char* d = std::getenv("VXDIAG_SERVICES_DIR");
    return fs::path(d && *d ? d : "/tmp/vxdiag-services") / "sshd";
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, mode);
}

ProcessResult sh(const std::string& cmd) { return run_process({"/bin/sh", "-c", cmd}, std::nullopt, 120.0); }

std::vector<std::string> tar_list(const std::string& archive) {
    std::vector<std::string> out;
    std::istringstream in(sh("tar -tzf " + shell_quote(archive) + " | sort").out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Members without the node directory that a pack without a flame graph keeps
// as downloaded; empty when some member lies outside "<dir>/".
std::vector<std::string> under_node_dir(const std::vector<std::string>& members, const std::string& dir_pattern) {
    std::vector<std::string> out;
    std::regex prefix("^" + dir_pattern + "/");
    for (const auto& m : members) {
        if (!std::regex_search(m, prefix)) return {};
        std::string rest = std::regex_replace(m, prefix, "");
        if (!rest.empty()) out.push_back(rest);
    }
    return out;
}

// A process whose command line names <home>/bin/<exe>: a copy of `program`
// started there, ended with the test.
class NodeProcess {
public:
    NodeProcess(const fs::path& home, const std::string& exe, const std::string& program,
                std::vector<std::string> args) {
        fs::path bin = home / "bin" / exe;
        fs::create_directories(bin.parent_path());
        if (!fs::exists(bin)) fs::copy_file(program, bin);
        args.insert(args.begin(), bin.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~NodeProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
};

// A stub perf: records write a small data file, conversions print the
// call-graph fixture; every call is logged beside the node.
std::string stub_perf(const fs::path& log) {
    return "#!/bin/sh\necho \"$@\" >> " + shell_quote(log.string()) +
           "\ncase \"$1\" in\n"
           "record) while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done; printf PERFDATA > \"$out\" ;;\n"
           "script) cat " + shell_quote(std::string(VXDIAG_FIXTURES) + "/perf/flame.viz") + " ;;\n"
           "esac\n";
}

// The run's console captured in a file.
struct PerfRun {
    fs::path dir;
    HandlerContext ctx{"gather_perf", "gather"};
    FILE* console = nullptr;

    explicit PerfRun(const fs::path& d) : dir(d) {
        console = std::fopen((d / "console.txt").c_str(), "w+");
        ctx.stdio = IO::create_root(DEBUG, false, 0, console, console);
        IO::set_verbose_level(9);
    }
    ~PerfRun() {
        if (console) std::fclose(console);
    }
    std::string text() {
        ctx.stdio->flush();
        std::fflush(console);
        return read(dir / "console.txt");
    }
    VxdiagResult handle(const Value& servers, const Value& proxies, Value options) {
        ctx.cluster_config = Value{{"servers", servers}};
        ctx.vxproxy_config = proxies.is_null() ? Value(nullptr) : Value{{"servers", proxies}};
        options["store_dir"] = (dir / "out").string();
        ctx.options = options;
        GatherPerfHandler h(ctx);
        return h.handle();
    }
    std::string pack() const {
        for (auto& e : fs::directory_iterator(dir / "out"))
            if (e.path().filename().string().rfind("vxdiag_gather_pack_", 0) == 0) return e.path().string();
        return "";
    }
    std::vector<std::string> archives() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(pack()))
            if (e.path().string().size() > 7 && e.path().string().ends_with(".tar.gz")) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "vxdiag_perf_XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// PATH for local nodes: `first` ahead of the usual directories.
class PathGuard {
public:
    explicit PathGuard(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// /usr/bin and /bin without perf: every program but perf linked into one directory.
fs::path path_without_perf(const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* d : {"/usr/bin", "/bin"})
        for (auto& e : fs::directory_iterator(d)) {
            std::string n = e.path().filename().string();
            std::error_code ec;
            if (n.rfind("perf", 0) != 0) fs::create_symlink(e.path(), dir / n, ec);
        }
    return dir;
}

Value local_node(const fs::path& home) { return Value{{"ip", "127.0.0.1"}, {"home_path", home.string()}}; }

Value ssh_node(const fs::path& home) {
    return Value{{"ip", "127.0.0.2"}, {"ssh_port", vxtest::TestSshd::port()}, {"ssh_username", "root"},
                 {"ssh_key_file", (sshd_dir() / "client_key").string()}, {"home_path", home.string()}};
}

}  // namespace

// Two server processes and one proxy process on a local node with a stub perf:
// every process keeps its own files, the proxy's pack is flat, each pack gets
// its flame graph, the rows say "Completed".
TEST(GatherPerfE2E, EveryProcessKeepsItsFilesAndEachPackGetsAFlameGraph) {
    TempDir t;
    fs::path home = t.path / "server", proxy_home = t.path / "proxy";
    NodeProcess s1(home, "vxserver", "/bin/sleep", {"300"});
    NodeProcess s2(home, "vxserver", "/bin/sleep", {"301"});
    NodeProcess p1(proxy_home, "vxproxy", "/bin/sleep", {"302"});
    ASSERT_GT(s1.pid, 0);
    write(home / "run" / "vxserver.pid", std::to_string(s1.pid) + "\n" + std::to_string(s2.pid) + "\n");
    write(proxy_home / "run" / "vxproxy-1.pid", std::to_string(p1.pid) + "\n");
    write(t.path / "stub" / "perf", stub_perf(t.path / "perf_calls.log"), fs::perms(0755));
    PathGuard path((t.path / "stub").string() + ":/usr/bin:/bin");

    PerfRun run(t.path);
    VxdiagResult r = run.handle(Value::array({local_node(home)}), Value::array({local_node(proxy_home)}),
                                Value{{"count", 2000000}, {"scope", "all"}});
    std::string console = run.text();
    ASSERT_EQ(r.code, 200) << console;
    EXPECT_EQ(r.data["store_dir"], run.pack());
    auto archives = run.archives();
    ASSERT_EQ(archives.size(), 2u) << console;
    // Names: perf_<ip>_<time> and perf_vxproxy_<ip>_<time>.
    EXPECT_TRUE(std::regex_search(archives[0], std::regex(R"(/perf_127\.0\.0\.1_\d{14}\.tar\.gz$)"))) << archives[0];
    EXPECT_TRUE(std::regex_search(archives[1], std::regex(R"(/perf_vxproxy_127\.0\.0\.1_\d{14}\.tar\.gz$)")));

    std::vector<std::string> server;
    for (const auto& pid : {std::to_string(s1.pid), std::to_string(s2.pid)})
        for (const char* f : {"", "flame.data", "flame.svg", "flame.viz", "sample.data", "sample.viz", "top.txt"})
            server.push_back(pid + "/" + f);
    std::sort(server.begin(), server.end());
    EXPECT_EQ(tar_list(archives[0]), server);
    EXPECT_EQ(tar_list(archives[1]), (std::vector<std::string>{"flame.data", "flame.svg", "flame.viz", "sample.data",
                                                                "sample.viz", "top.txt"}));
    std::string svg = sh("tar -xzOf " + shell_quote(archives[1]) + " flame.svg").out;
    EXPECT_NE(svg.find("<title>busy_work (2 samples, 33.33%)</title>"), std::string::npos);
    std::string top = sh("tar -xzOf " + shell_quote(archives[1]) + " top.txt").out;
    EXPECT_NE(top.find(std::to_string(p1.pid)), std::string::npos) << top;

    // The commands perf was given: the period, each process, both recordings.
    std::string calls = read(t.path / "perf_calls.log");
    for (pid_t pid : {s1.pid, s2.pid, p1.pid}) {
        EXPECT_NE(calls.find("record -o sample.data -e cycles -c 2000000 -p " + std::to_string(pid) + " -g -- sleep 20"),
                  std::string::npos) << calls;
        EXPECT_NE(calls.find("record -o flame.data -F 99 -p " + std::to_string(pid) + " -g -- sleep 20"),
                  std::string::npos) << calls;
    }
    EXPECT_NE(calls.find("script -i sample.data -F ip,sym -f"), std::string::npos);

    std::string summary = read(fs::path(run.pack()) / "result_summary.txt");
    EXPECT_NE(summary.find("Gather Perf Summary:"), std::string::npos);
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(\|\s*127\.0\.0\.1\s*\|\s*Completed\s*\|)"))) << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(\|\s*127\.0\.0\.1\(vxproxy\)\s*\|\s*Completed\s*\|)")));
    EXPECT_NE(console.find("flame graph SVG generated: open flame.svg in the pack to view."), std::string::npos);
    // Host commands of the two turns: the work directory, perf and the IDs in
    // one; one per recording (the last with top, the last process's with the
    // packing); the removal. Server: 1 + 2 x 2 + 1; proxy: 1 + 2 + 1.
    size_t commands = 0;
    for (size_t p = console.find("[local host] run cmd = ["); p != std::string::npos;
         p = console.find("[local host] run cmd = [", p + 1))
        ++commands;
    EXPECT_EQ(commands, 10u) << console;
}

// --scope picks the recordings: "sample", "flame", and any other word for both.
TEST(GatherPerfE2E, ScopeChoosesTheRecordings) {
    struct Case {
        const char* scope;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"sample", {"sample.data", "sample.viz", "top.txt"}},
        {"flame", {"flame.data", "flame.svg", "flame.viz", "top.txt"}},
        {"pstack", {"flame.data", "flame.svg", "flame.viz", "sample.data", "sample.viz", "top.txt"}},
    };
    for (const Case& c : cases) {
        TempDir t;
        fs::path home = t.path / "server";
        NodeProcess s1(home, "vxserver", "/bin/sleep", {"300"});
        write(home / "run" / "vxserver.pid", std::to_string(s1.pid) + "\n");
        write(t.path / "stub" / "perf", stub_perf(t.path / "perf_calls.log"), fs::perms(0755));
        PathGuard path((t.path / "stub").string() + ":/usr/bin:/bin");
        PerfRun run(t.path);
        VxdiagResult r = run.handle(Value::array({local_node(home)}), nullptr, Value{{"scope", c.scope}});
        ASSERT_EQ(r.code, 200) << c.scope;
        ASSERT_EQ(run.archives().size(), 1u) << c.scope << run.text();
        // With a flame graph the files lie at the top, else under the node's directory.
        auto members = tar_list(run.archives()[0]);
        if (std::string(c.scope) == "sample") members = under_node_dir(members, R"(perf_127\.0\.0\.1_\d{14})");
        EXPECT_EQ(members, c.files) << c.scope;
        // No --count: the default period.
        if (std::string(c.scope) != "flame")
            EXPECT_NE(read(t.path / "perf_calls.log").find("-c 100000000 "), std::string::npos);
    }
}

// No perf on the node: one error line per process, top.txt only, and a row
// that says what failed (with the pack's size and path).
TEST(GatherPerfE2E, PerfMissingLeavesTopOnly) {
    TempDir t;
    fs::path home = t.path / "server";
    NodeProcess s1(home, "vxserver", "/bin/sleep", {"300"});
    write(home / "run" / "vxserver.pid", std::to_string(s1.pid) + "\n");
    PathGuard path(path_without_perf(t.path / "noperf").string());
    PerfRun run(t.path);
    VxdiagResult r = run.handle(Value::array({local_node(home)}), Value::array(), Value::object());
    std::string console = run.text();
    ASSERT_EQ(r.code, 200) << console;
    ASSERT_EQ(run.archives().size(), 1u) << console;
    EXPECT_EQ(under_node_dir(tar_list(run.archives()[0]), R"(perf_127\.0\.0\.1_\d{14})"),
              std::vector<std::string>{"top.txt"});
    EXPECT_NE(console.find("perf is not installed on server [local]. gather perf information will be skipped. "
                           "Please install perf manually. "),
              std::string::npos) << console;
    EXPECT_EQ(console.find("flame graph SVG generated"), std::string::npos);
    std::string summary = read(fs::path(run.pack()) / "result_summary.txt");
    EXPECT_TRUE(std::regex_search(
        summary, std::regex(R"(\|\s*127\.0\.0\.1\s*\|\s*Error:perf is not installed \(process \d+\)\s*\|\s*[1-9][0-9.]*[BK])")))
        << summary;
    EXPECT_EQ(summary.find("Completed"), std::string::npos) << summary;
}

// Rows of nodes that give nothing: no server process over SSH, no proxy
// process, an unreachable node; a docker node is skipped with its warning.
TEST(GatherPerfE2E, NodesWithoutProcessesAndUnreachableNodes) {
    TempDir t;
    fs::path home = t.path / "empty_home";
    fs::create_directories(home / "run");
    PerfRun run(t.path);
    Value unreachable{{"ip", "127.0.0.9"}, {"ssh_port", 1}, {"ssh_username", "root"}, {"home_path", home.string()}};
    Value docker{{"ip", "10.0.0.5"}, {"ssh_type", "docker"}, {"container_name", "c1"}};
    VxdiagResult r = run.handle(Value::array({ssh_node(home), unreachable, docker}),
                                Value::array({ssh_node(home), docker}), Value::object());
    std::string console = run.text();
    ASSERT_EQ(r.code, 200) << console;
    std::string summary = read(fs::path(run.pack()) / "result_summary.txt");
    for (const char* row : {R"(\|\s*127\.0\.0\.2\s*\|\s*Error:can't find vxserver\s*\|)",
                            R"(\|\s*127\.0\.0\.9\s*\|\s*Error:Please check the node conf\.\s*\|)",
                            R"(\|\s*127\.0\.0\.2\(vxproxy\)\s*\|\s*Error:can't find vxproxy\s*\|)"})
        EXPECT_TRUE(std::regex_search(summary, std::regex(row))) << row << "\n" << summary;
    EXPECT_EQ(summary.find("10.0.0.5"), std::string::npos);
    EXPECT_NE(console.find("Skip gather from node 10.0.0.5 because it is a docker or kubernetes node"), std::string::npos);
    EXPECT_NE(console.find("Skip gather vxproxy perf from node 10.0.0.5 because it is a docker or kubernetes node"),
              std::string::npos);
    EXPECT_NE(console.find("ssh root@127.0.0.9: failed, Please check the node conf."), std::string::npos);
    EXPECT_TRUE(run.archives().empty());
}

// A node whose work directory cannot be made is that node's row; the nodes
// after it are still gathered and the summary is written.
TEST(GatherPerfE2E, WorkDirectoryFailureIsTheNodesRow) {
    TempDir t;
    fs::path home = t.path / "empty_home";
    fs::create_directories(home / "run");
    fs::path stubs = t.path / "stubs";
    write(stubs / "mkdir",
          "#!/bin/sh\ncase \"$*\" in *vxdiag_perf_*) echo 'mkdir: cannot create directory: Read-only file system' >&2; "
          "exit 1;; esac\nexec /bin/mkdir \"$@\"\n",
          fs::perms(0755));
    PathGuard path(stubs.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    PerfRun run(t.path);
    VxdiagResult r = run.handle(Value::array({local_node(home), ssh_node(home)}), Value(nullptr), Value::object());
    std::string console = run.text();
    ASSERT_EQ(r.code, 200) << console;
    std::string summary = read(fs::path(run.pack()) / "result_summary.txt");
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(\|\s*127\.0\.0\.1\s*\|\s*Error:mkdir -m 700 /tmp/vxdiag_perf_[0-9a-f]{6} failed: mkdir: cannot create directory)")))
        << summary;
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(\|\s*127\.0\.0\.2\s*\|\s*Error:can't find vxserver\s*\|)"))) << summary;
}

// The host's real perf on a busy process over SSH, where the machine can count cycles.
TEST(GatherPerfE2E, RealPerfOverSshDrawsAFlameGraph) {
    ProcessResult probe = sh("perf stat -e cycles true 2>&1");
    if (probe.exit_status != 0 || probe.out.find("<not supported>") != std::string::npos ||
        probe.out.find("cycles") == std::string::npos)
        GTEST_SKIP() << "perf cannot count cycles on this machine (`perf stat -e cycles true`: "
                     << probe.out.substr(0, 200) << ")";
    TempDir t;
    fs::path home = t.path / "server";
    NodeProcess busy(home, "vxserver", "/bin/sh", {"-c", "while :; do :; done"});
    write(home / "run" / "vxserver.pid", std::to_string(busy.pid) + "\n");
    fs::permissions(t.path, fs::perms(0755));
    PerfRun run(t.path);
    VxdiagResult r = run.handle(Value::array({ssh_node(home)}), nullptr, Value{{"count", 1000000}});
    std::string console = run.text();
    ASSERT_EQ(r.code, 200) << console;
    ASSERT_EQ(run.archives().size(), 1u) << console;
    auto files = tar_list(run.archives()[0]);
    EXPECT_EQ(files, (std::vector<std::string>{"flame.data", "flame.svg", "flame.viz", "sample.data", "sample.viz",
                                               "top.txt"}))
        << console;
}

TEST(GatherPerfE2E, FractionalCountIsRefusedByTheOptionCheck) {
    ProcessResult r = run_process({VXDIAG_BINARY, "gather", "perf", "--count", "1500000.5"}, std::nullopt, 60.0);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE((r.out + r.err).find("option --count: invalid integer value: '1500000.5'"), std::string::npos)
        << r.out << r.err;
}

TEST(GatherPerfSamplePeriod, CountAndContextVariable) {
    struct Case {
        Value count, variable;
        long long period;
    };
    const Case cases[] = {
        {100000000, nullptr, 100000000},   {1000000, nullptr, 1000000},     {999999, nullptr, 100000000},
        {nullptr, nullptr, 100000000},     {5000000, "2000000", 2000000},   {5000000, 3000000, 3000000},
        {5000000, "", 5000000},            {5000000, "0", 5000000},         {5000000, 0, 5000000},
        {5000000, "2000000.0", 2000000},   {5000000, "2000000.5", 100000000}, {5000000, "abc", 100000000},
        {5000000, "999999", 100000000},    {"4000000", nullptr, 4000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GatherPerfHandler::sample_period(c.count, c.variable), c.period)
            << json_dumps(c.count) << " / " << json_dumps(c.variable);
}

// Ctrl-C while a converted text file is awaited ends the run within moments
// (status 1): no second recording, no top, no pack afterwards.
TEST(GatherPerfE2E, InterruptWhileWaitingEndsTheRun) {
    TempDir t;
    fs::path home = t.path / "home";
    NodeProcess server(home, "vxserver", "/bin/sleep", {"300"});
    // Records write data, conversions write nothing: the text file stays empty.
    fs::path calls = t.path / "perf_calls.log";
    write(t.path / "stub" / "perf",
          "#!/bin/sh\necho \"$@\" >> " + shell_quote(calls.string()) +
              "\ncase \"$1\" in\nrecord) while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done; "
              "printf PERFDATA > \"$out\" ;;\nesac\n",
          fs::perms(0755));
    fs::create_directories(t.path / "cfg");
    std::string out_file = (t.path / "stdout").string();
    const cli_test::ExecEnv env({"HOME=" + (t.path / "cfg").string(),
                                 "PATH=" + (t.path / "stub").string() + ":/usr/bin:/bin"});
    const std::string n0 = "vxcluster.servers.nodes[0].ip=127.0.0.1";
    const std::string n1 = "vxcluster.servers.nodes[0].home_path=" + home.string();
    const std::string store = (t.path / "out").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::signal(SIGINT, SIG_DFL);
        ::execle(VXDIAG_BINARY, VXDIAG_BINARY, "gather", "perf", "--config", n0.c_str(), "--config", n1.c_str(),
                 "--store_dir", store.c_str(), static_cast<char*>(nullptr), env.get());
        ::_exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read(calls).find("script") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(read(calls).find("script"), std::string::npos) << read(out_file);
    // Inside the readiness wait once its warning is in the trace log (the console holds it
    // while the spinner runs).
    fs::path trace = t.path / "cfg" / ".vxdiag" / "log" / "vxdiag.log";
    while (read(trace).find("waiting for the collection to complete") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(read(trace).find("waiting for the collection to complete"), std::string::npos) << read(out_file);
    ::kill(pid, SIGINT);
    int status = 0;
    bool ended = false;
    // Not a speed limit: the wait's own end (after its checks) is told apart by its message below.
    end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < end) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "still running 60 s after Ctrl-C\n" << read(out_file);
    EXPECT_EQ(read(out_file).find("is still empty after"), std::string::npos) << read(out_file);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << read(out_file);
    EXPECT_EQ(read(calls).find("-o flame.data"), std::string::npos) << read(calls);
}

}  // namespace gather_perf_test
