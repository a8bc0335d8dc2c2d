/*
 * Finds inspection tasks and package files in the work directory and learns what each task plug-in
 * says about itself. list_tasks walks a target's directory recursively in name order, and
 * package_files lists package files at the top level only. load_task_info runs a plug-in in a Lua
 * state of its own. It first records which globals already exist, so that when the expected table
 * is missing it can report only the names the file added. probe_task_info runs load_task_info in a
 * forked child and reads the result back as JSON over a pipe, turning a crash, hang or unreadable
 * answer into load_error.
 */
#include "handler/check/check_work_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "common/plugin/plugin_host.hpp"
#include "common/plugin/vx_library.hpp"
#include "common/signals.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/yaml_utils.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Checking the size first keeps the compare offset from wrapping below zero when tail is longer
// than s.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Entries of one directory in name order.
std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e);
    // directory_iterator gives no order, so sorting makes both the list order and which of two
    // same-named tasks survives the same on every run.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    return entries;
}

// folder is the name of the directory being walked, not its path. So tasks/t/x.lua becomes t.x and
// tasks/t/sub/y.lua becomes sub.y, and two folders with the same name can collide.
void walk(const fs::path& dir, const std::string& folder, std::vector<CheckTaskFile>& out,
          std::set<std::string>& names, int depth) {
    // Deep enough for any layout; a link cycle ends here.
    if (depth > 32) return;
    for (const auto& e : sorted_entries(dir)) {
        std::error_code ec;
        std::string file = e.path().filename().string();
        // A directory entry that is a link to a directory is followed as well; depth bounds the
        // recursion if the links form a cycle.
        if (e.is_directory(ec)) {
            walk(e.path(), file, out, names, depth + 1);
            continue;
        }
        // Skips entries that are not regular .lua files, and files such as __helpers.lua whose
        // name begins with two underscores.
        if (!e.is_regular_file(ec) || e.path().extension() != ".lua" || file.rfind("__", 0) == 0) continue;
        std::string stem = e.path().stem().string();
        std::string name = folder + "." + stem;
        // insert returns false in .second when the name is already taken; the file found earlier
        // in name order keeps it.
        if (!names.insert(name).second) continue;
        out.push_back({name, e.path().string(), stem});
    }
}

// Names of the state's globals.
std::set<std::string> global_names(lua_State* L) {
    // Walks the global table with lua_next, popping each value so the key stays for the next step.
    // The last pop removes the table, so the stack ends as it began.
    std::set<std::string> names;
    lua_pushglobaltable(L);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING) names.insert(lua_tostring(L, -2));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return names;
}

}  // namespace

// Items are wrapped in single quotes as they are; for {"a.b", "c"} the result is ['a.b', 'c'].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

std::string CheckWorkDir::work_path(const Value& inner_config) {
    // A missing value, a non-string or an empty string all fall back to DEFAULT_WORK_PATH.
    const Value* v = find_path(inner_config, {"check", "work_path"});
    std::string path = v && v->is_string() && !v->get<std::string>().empty() ? v->get<std::string>()
                                                                              : DEFAULT_WORK_PATH;
    return FileUtil::expand_user(path);
}

std::string CheckWorkDir::package_file(const std::string& work_path, const std::string& target) {
    return (fs::path(work_path) / (target + PACKAGE_FILE_SUFFIX)).string();
}

std::string CheckWorkDir::tasks_dir(const std::string& work_path, const std::string& target) {
    return (fs::path(work_path) / "tasks" / target).string();
}

std::vector<CheckTaskFile> CheckWorkDir::list_tasks(const std::string& tasks_dir, const std::string& target) {
    std::vector<CheckTaskFile> out;
    std::set<std::string> names;
    walk(tasks_dir, target, out, names, 0);
    return out;
}

std::vector<std::string> CheckWorkDir::package_files(const std::string& work_path) {
    std::vector<std::string> out;
    for (const auto& e : sorted_entries(work_path)) {
        std::error_code ec;
        std::string file = e.path().filename().string();
        if (e.is_regular_file(ec) && ends_with(file, PACKAGE_FILE_SUFFIX)) out.push_back(e.path().string());
    }
    return out;
}

std::string CheckWorkDir::package_target(const std::string& package_file) {
    std::string file = fs::path(package_file).filename().string();
    // For gpu_check_package.yaml this gives gpu; a target whose own name contains "_" is cut at
    // its first underscore.
    return file.substr(0, file.find('_'));
}

Value CheckWorkDir::read_packages(const std::string& path) {
    Value data = YamlUtils::load_file(path);
    // A file with no YAML content loads as null and counts as holding no packages.
    if (data.is_null()) return Value::object();
    if (!data.is_object())
        throw VXDIAGException(fmt::format("check package file {} must hold a map of packages", path));
    return data;
}

CheckTaskInfo CheckWorkDir::load_task_info(const CheckTaskFile& file, std::chrono::milliseconds time_limit,
                                           const IOPtr& io) {
    CheckTaskInfo out;
    out.file = file;
    auto module = PluginModule::read(file.path);
    PluginHost host(io, PluginHostOptions{time_limit});
    // The host's own globals are taken before loading, so that after a missing-table failure the
    // difference is exactly what the file defined.
    std::set<std::string> before = global_names(host.state());
    LuaPlugin* plugin = nullptr;
    try {
        plugin = &host.load(module);
    } catch (const PluginMissingTableError&) {
        out.missing_object = true;
        for (const auto& name : global_names(host.state()))
            if (!before.count(name) && name.rfind('_', 0) != 0) out.attrs.push_back(name);
        return out;
    }
    try {
        Value info = plugin->call("get_task_info");
        if (!info.is_object()) throw PluginError(fmt::format("{}.get_task_info() returned no map", file.object_name));
        out.info = std::move(info);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        out.info_error = e.what();
    }
    return out;
}

namespace {

Value info_to_value(const CheckTaskInfo& info) {
    Value attrs = Value::array();
    for (const auto& a : info.attrs) attrs.push_back(a);
    Value v{{"missing_object", info.missing_object}, {"attrs", attrs}, {"info", info.info}};
    if (info.info_error) v["info_error"] = *info.info_error;
    return v;
}

// Retries on EINTR and continues after short writes. Any other failure, or a zero-byte write,
// stops without error, and the parent then sees incomplete JSON that fails to parse.
void write_text(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

CheckTaskInfo CheckWorkDir::probe_task_info(const CheckTaskFile& file, std::chrono::milliseconds time_limit) {
    using Clock = std::chrono::steady_clock;
    CheckTaskInfo out;
    out.file = file;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.load_error = std::string("cannot load the plug-in apart: ") + std::strerror(errno);
        return out;
    }
    pid_t parent = ::getpid();
    pid_t pid = fork_caller_reaped();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        out.load_error = std::string("cannot load the plug-in apart: ") + std::strerror(errno);
        return out;
    }
    if (pid == 0) {
        // The child: no console, no trace log; Ctrl-C is the engine's to
        // answer, and the child dies with it.
        reset_signals_after_fork();
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal only covers a parent that dies from now on. If the parent already ended
        // before prctl, getppid no longer matches and the child leaves at once.
        if (::getppid() != parent) ::_exit(1);
        ::close(fds[0]);
        Value result;
        try {
            // A null io means the plug-in's output reaches no console.
            result = info_to_value(load_task_info(file, time_limit, nullptr));
        } catch (const std::exception& e) {
            result = Value{{"load_error", e.what()}};
        } catch (...) {
            result = Value{{"load_error", "the plug-in could not be loaded"}};
        }
        // _exit skips the destructors and exit handlers of the parent's copied state.
        write_text(fds[1], json_dumps(result));
        ::_exit(0);
    }
    ::close(fds[1]);
    // On every way out, including an exception from check_interrupt, the child is killed and
    // reaped and the read end is closed. done marks a child already reaped, so it is not killed or
    // waited for twice.
    struct Reap {
        pid_t pid;
        int fd;
        int status = 0;
        bool done = false;
        void kill_now() {
            if (done) return;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            done = true;
        }
        ~Reap() {
            kill_now();
            ::close(fd);
        }
    } child{pid, fds[0]};
    // The child's own limit stops Lua code; the grace covers its start and
    // the answer. Past it the child is stuck where no limit reaches.
    const auto deadline = Clock::now() + time_limit + std::chrono::seconds(5);
    std::string text;
    for (;;) {
        // Throwing here leaves Reap's destructor to kill the child.
        check_interrupt();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            child.kill_now();
            out.load_error = fmt::format("loading it ran past its limit of {0} seconds",
                                         std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
            return out;
        }
        pollfd p{child.fd, POLLIN, 0};
        // Each wait is capped at 100 ms so interrupts are noticed quickly; with 2300 ms left it
        // still waits only 100 ms.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 100)));
        // A poll error other than EINTR ends reading, and whatever text arrived so far is parsed.
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        char buf[65536];
        ssize_t n = ::read(child.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes means the child closed its write end, normally by exiting.
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    // The pipe is closed, so the child is ending; this wait reaps it, and done keeps Reap from
    // killing it again.
    while (::waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
    }
    child.done = true;
    Value v;
    try {
        // Empty or partial text fails to parse, and the exit status explains why: a signal gives
        // its number and name, a normal exit its status, anything else -1.
        v = Value::parse(text);
    } catch (const std::exception&) {
        int st = child.status;
        out.load_error = WIFSIGNALED(st) ? fmt::format("loading it ended its process with signal {0} ({1})",
                                                       WTERMSIG(st), strsignal(WTERMSIG(st)))
                                         : fmt::format("loading it ended its process with status {0}",
                                                       WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        return out;
    }
    if (v.contains("load_error")) {
        out.load_error = value_text(v["load_error"]);
        return out;
    }
    // Fields missing from the child's answer keep their defaults: no missing object, no attrs, an
    // empty info map.
    out.missing_object = v.value("missing_object", false);
    if (const Value* a = find_path(v, {"attrs"}); a && a->is_array())
        for (const auto& s : *a) out.attrs.push_back(value_text(s));
    if (const Value* i = find_path(v, {"info"})) out.info = *i;
    if (const Value* e = find_path(v, {"info_error"})) out.info_error = value_text(*e);
    return out;
}

}  // namespace vxdiag
