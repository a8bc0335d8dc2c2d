/*
 * Runs one check task's Lua plugin inside a worker and turns what it reports into a plain record.
 * CheckWorker is built from the run's context data and keeps an SSH connection manager, a database
 * pool of one connection and its initialisation errors, all shared by the tasks it starts.
 * CheckWorker::start makes a CheckTaskRun whose Env holds the task's deadline, report, recording
 * console, handed-out host objects and scratch directory; every Lua closure reaches that Env
 * through its first upvalue. execute() loads the plugin, builds the context and report objects,
 * calls init then execute and returns the record. cleanup() then runs the plugin's own cleanup
 * once and gives back what the task kept, and destroying the run closes the Lua state before the
 * Env its closures point at.
 */
#include "handler/check/check_task_runner.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/plugin/plugin_confinement.hpp"
#include "common/plugin/plugin_host.hpp"
#include "common/plugin/vx_library.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/ssh_client/ssher_client.hpp"
#include "common/ssh_connection_manager.hpp"
#include "common/tool/file_util.hpp"
#include "common/vx_connector.hpp"
#include "handler/check/check_report.hpp"

namespace vxdiag {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Signed and unsigned numbers are narrowed to int. A string counts only when stoi consumes all of
// it ("12" gives 12, "12s" gives def). A missing value, any other type or a string stoi rejects or
// finds out of range gives def.
int int_setting(const Value* v, int def) {
    if (!v) return def;
    if (v->is_number_integer()) return static_cast<int>(v->get<int64_t>());
    if (v->is_number_unsigned()) return static_cast<int>(v->get<uint64_t>());
    if (v->is_string()) {
        try {
            size_t used = 0;
            int n = std::stoi(v->get<std::string>(), &used);
            // The whole text must be the number: "8 " or "8x" leaves the default.
            if (used == v->get<std::string>().size()) return n;
        } catch (...) {
        }
    }
    return def;
}

// Copies the entries into an array and strips `prefix` from those that start with it (rfind at 0
// is a starts-with test). With prefix "[fail] ", "[fail] disk full" becomes "disk full"; other
// entries stay as they are.
Value list_of(const std::vector<std::string>& items, const std::string& prefix) {
    Value out = Value::array();
    for (const auto& s : items) out.push_back(s.rfind(prefix, 0) == 0 ? s.substr(prefix.size()) : s);
    return out;
}

// The message of a standard exception, or fixed text for anything else thrown.
std::string failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// As failure_text, except that a VXDIAGException keeps its kind in front, as "<kind>: <message>".
// Handlers are tried top to bottom, so this one has to come before the std::exception handler.
std::string failure_trace(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const VXDIAGException& ex) {
        return std::string(ex.kind()) + ": " + ex.what();
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

// ---- TaskLogLimits ------------------------------------------------------------------------

TaskLogLimits TaskLogLimits::from_inner_config(const Value& inner) {
    // Reads check.<key> from the inner config. Every limit must be at least 1: zero, a negative,
    // another type or a string stoll does not wholly consume keeps the default. "500" gives 500,
    // "0" gives the default.
    auto setting = [&](const char* key, size_t def) -> size_t {
        const Value* v = find_path(inner, {"check", key});
        if (!v) return def;
        // The unsigned test comes first, so a value stored as unsigned is read through the
        // unsigned getter with its full range.
        if (v->is_number_unsigned()) return v->get<uint64_t>() >= 1 ? static_cast<size_t>(v->get<uint64_t>()) : def;
        if (v->is_number_integer()) return v->get<int64_t>() >= 1 ? static_cast<size_t>(v->get<int64_t>()) : def;
        if (v->is_string()) {
            const std::string& t = v->get<std::string>();
            try {
                size_t used = 0;
                long long n = std::stoll(t, &used);
                if (used == t.size() && n >= 1) return static_cast<size_t>(n);
            } catch (...) {
            }
        }
        return def;
    };
    TaskLogLimits limits;
    limits.lines = setting("task_log_max_lines", DEFAULT_LINES);
    limits.bytes = setting("task_log_max_bytes", DEFAULT_BYTES);
    return limits;
}

// ---- CheckVXConnectorPool ---------------------------------------------------------------

CheckVXConnectorPool::CheckVXConnectorPool(std::shared_ptr<HandlerContext> context, int max_size,
                                           const Value& cluster)
    : context_(std::move(context)),
      stdio_(get_stdio(context_ ? context_->stdio : nullptr)),
      max_size_(max_size < 1 ? 1 : max_size),
      cluster_(cluster) {
    // Builds max_size_ connectors up front from db_host, db_port (2881 when absent),
    // tenant_sys.user and tenant_sys.password. A null or missing password is passed as nullopt. An
    // exception ends the loop and is printed, so the pool then holds only the connectors made
    // before it.
    try {
        const Value* host = find_path(cluster_, {"db_host"});
        const Value* port = find_path(cluster_, {"db_port"});
        const Value* user = find_path(cluster_, {"tenant_sys", "user"});
        const Value* password = find_path(cluster_, {"tenant_sys", "password"});
        // max_size_ was already raised to at least 1 by the initialiser, so the loop makes at
        // least one connector.
        for (int i = 0; i < max_size_; ++i) {
            std::optional<std::string> pw;
            if (password && !password->is_null()) pw = value_text(*password);
            // A refused login is pooled all the same: the connector logs in again when used.
            connections_.push_back(std::make_shared<VXConnector>(context_, host ? value_text(*host) : "",
                                                                 port ? *port : Value(2881),
                                                                 user ? value_text(*user) : "", pw));
        }
        stdio_->verbose("CheckVXConnectorPool init success");
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("CheckVXConnectorPool init fail: {0}", e.what()));
    }
}

CheckVXConnectorPool::~CheckVXConnectorPool() = default;

// The default wait is wait_seconds turned into milliseconds; 2.5 seconds gives 2500 ms.
std::shared_ptr<VXConnector> CheckVXConnectorPool::get_connection() {
    return get_connection(milliseconds(static_cast<int64_t>(wait_seconds * 1000)));
}

std::shared_ptr<VXConnector> CheckVXConnectorPool::get_connection(milliseconds limit) {
    try {
        // The wait is the smaller of the caller's limit and wait_seconds: with 3 s left for the
        // task and wait_seconds at 10, it waits at most 3 s.
        milliseconds wait = std::min(limit, milliseconds(static_cast<int64_t>(wait_seconds * 1000)));
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate form re-checks the deque after every wakeup. It gives false only when the
        // wait ends with the deque still empty, and then nullptr is returned.
        if (!released_.wait_for(lock, wait, [&] { return !connections_.empty(); })) {
            stdio_->error("get_connection timed out: pool exhausted or connection not released");
            return nullptr;
        }
        // Connections leave from the front and come back at the back, so the idle ones are handed
        // out in turn.
        auto c = connections_.front();
        connections_.pop_front();
        return c;
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("get connection fail: {0}", e.what()));
        return nullptr;
    }
}

// A null connection is ignored. Exceptions are swallowed, so releasing never throws into the
// caller's cleanup path.
void CheckVXConnectorPool::release_connection(const std::shared_ptr<VXConnector>& connection) {
    if (!connection) return;
    try {
        std::lock_guard<std::mutex> lock(mu_);
        // The pool never grows past max_size_: a connection offered while the pool is already full
        // is dropped.
        if (static_cast<int>(connections_.size()) >= max_size_) return;
        // A connection already in the pool is not added twice. A second release of the same
        // connection is therefore harmless, and the check is linear in at most max_size_ entries.
        for (const auto& c : connections_)
            if (c == connection) return;
        connections_.push_back(connection);
        // Wakes one caller waiting in get_connection.
        released_.notify_one();
    } catch (...) {
    }
}

// Counts the idle connections under the same lock that get_connection and release_connection use.
size_t CheckVXConnectorPool::free_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_.size();
}

// ---- CheckJob ---------------------------------------------------------------------------

Value CheckJob::to_value() const {
    // Holds the four fields from_value reads back, so a job can cross as a Value and be rebuilt.
    // from_value expects all four keys, with timeout as an int.
    return Value{{"task_name", task_name}, {"path", path}, {"object_name", object_name}, {"timeout", timeout}};
}

CheckJob CheckJob::from_value(const Value& v) {
    CheckJob job;
    job.task_name = v.at("task_name").get<std::string>();
    job.path = v.at("path").get<std::string>();
    job.object_name = v.at("object_name").get<std::string>();
    job.timeout = v.at("timeout").get<int>();
    return job;
}

// ---- CheckWorker ------------------------------------------------------------------------

CheckWorker::CheckWorker(Value context_data)
    : data_(std::move(context_data)), leftovers_(std::make_shared<RunLeftovers>()) {
    // The line and byte limits for each task's recorded console come from inner_config.check, with
    // the defaults when they are absent or invalid.
    log_limits_ = TaskLogLimits::from_inner_config(data_.value("inner_config", Value::object()));
    // The worker's own context is built from the four config sections of the context data and is
    // shared by the SSH manager and the database pool.
    auto ctx = std::make_shared<HandlerContext>();
    ctx->cluster_config = data_.value("cluster_config", Value::object());
    ctx->vxproxy_config = data_.value("vxproxy_config", Value::object());
    ctx->inner_config = data_.value("inner_config", Value::object());
    ctx->options = data_.value("options", Value::object());
    ctx->stdio = IO::fake();
    init_context_ = ctx;
    try {
        // Per-node connections default to 6 and the idle timeout to 300. A failure is kept in
        // init_errors_ rather than thrown, so the worker still runs tasks without SSH:
        // make_objects then offers no SSH object and execute adds a warning.
        int max_conn = int_setting(find_path(ctx->inner_config, {"check", "ssh_manager", "max_connections_per_node"}), 6);
        int idle = int_setting(find_path(ctx->inner_config, {"check", "ssh_manager", "idle_timeout"}), 300);
        ssh_ = std::make_unique<SSHConnectionManager>(ctx, max_conn, idle);
    } catch (const std::exception& e) {
        init_errors_.push_back(fmt::format("SSH manager init failed: {0}", e.what()));
    }
    // A database pool, with a single connection, is made only when db_host is present, not null
    // and not empty text. Otherwise db_pool() has nothing to hand out and tasks get no pool
    // object.
    const Value* host = find_path(ctx->cluster_config, {"db_host"});
    if (host && !host->is_null() && !value_text(*host).empty()) {
        try {
            pool_ = std::make_unique<CheckVXConnectorPool>(ctx, 1, ctx->cluster_config);
        } catch (const std::exception& e) {
            init_errors_.push_back(fmt::format("DB pool init failed: {0}", e.what()));
        }
    }
}

CheckWorker::~CheckWorker() {
    // The worker lives as long as the run (or is ended with it): what the
    // commands left goes now, also when a stop is what ends the worker.
    leftovers_->end();
}

// The run keeps a pointer to this worker and to its pools, so the worker must outlive every run it
// starts.
std::unique_ptr<CheckTaskRun> CheckWorker::start(const CheckJob& job) {
    return std::unique_ptr<CheckTaskRun>(new CheckTaskRun(*this, job));
}

// ---- the Lua side of one task run ---------------------------------------------------------

struct CheckTaskRun::Env {
    // Set by the run's constructor; all host calls reach the SSH manager, the pool and the context
    // data through it.
    CheckWorker* worker = nullptr;
    CheckJob job;
    // Set by execute and set again by cleanup; time_left and seconds_left measure from it.
    Clock::time_point deadline;
    std::shared_ptr<HandlerContext> context;  // the task's context (console: none)
    // Made in execute, before make_objects, because the report closures dereference it.
    std::unique_ptr<TaskReport> report;
    std::vector<std::pair<std::string, std::string>> logs;  // the recording console
    TaskLogLimits log_limits;
    // log_bytes counts kept text. The dropped counters count what the limits turned away and end
    // up in worker_logs_truncated.
    size_t log_bytes = 0, dropped_lines = 0, dropped_bytes = 0;
    // Starts with the worker's initialisation errors for the first job; execute may add to it.
    Value init_warnings = Value::array();
    // Owns the Lua state; plugin points into it and must not be used once host is reset.
    std::unique_ptr<PluginHost> host;
    LuaPlugin* plugin = nullptr;
    // Host objects handed to the task, by the address of their Lua table.
    std::map<const void*, std::shared_ptr<SshClient>> clients;
    // A released object keeps its entry with a null pointer, so later method calls on its table
    // raise "this connection was released" instead of reaching a stale object.
    std::map<const void*, std::shared_ptr<VXConnector>> connections;
    // Registry references to the objects make_objects built. They stay LUA_NOREF for an object
    // that was not made, which context_get_variable tests.
    int ssh_ref = LUA_NOREF, pool_ref = LUA_NOREF, context_ref = LUA_NOREF, report_ref = LUA_NOREF;
    // Makes cleanup() run only once per task.
    bool cleaned = false;
    // The task's own scratch directory, made on its first transfer and
    // removed after cleanup(): the only local place its files may come from
    // or go to.
    std::string scratch;

    // Made lazily, under scratch_root from the context data when that is non-empty text, else
    // under the system temporary directory. Later calls return the same path until remove_scratch
    // clears it.
    std::string scratch_dir() {
        if (!scratch.empty()) return scratch;
        const Value* root = find_path(worker->data_, {"scratch_root"});
        std::string parent = root && root->is_string() && !root->get<std::string>().empty()
                                 ? root->get<std::string>()
                                 : std::filesystem::temp_directory_path().string();
        std::string tmpl = parent + "/task_XXXXXX";
        // mkdtemp replaces the XXXXXX in the buffer in place and creates the directory, so tmpl
        // then holds the real name. Failure raises a VXDIAGException carrying the errno text.
        if (!::mkdtemp(tmpl.data()))
            throw VXDIAGException(fmt::format("cannot make the task's scratch directory in {0}: {1}", parent,
                                              std::strerror(errno)));
        scratch = tmpl;
        return scratch;
    }
    // Uses the error_code overload, so a failed removal throws nothing (the destructor calls this
    // too). Clearing the path makes repeated calls no-ops.
    void remove_scratch() {
        if (scratch.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
        scratch.clear();
    }

    // Clamped at zero, so a passed deadline reads as 0 ms and never as a negative wait.
    milliseconds time_left() const {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        return std::max(left, milliseconds(0));
    }
    // Seconds a blocking host call may take: what is left, at least one.
    int seconds_left() const {
        // Nothing left means the task has timed out: the PluginTimeoutError is what the host call
        // fails with.
        milliseconds left = time_left();
        if (left.count() <= 0) throw PluginTimeoutError(timeout_text());
        // Rounds up: 1500 ms left gives 2 seconds and 1 ms gives 1, so a positive remainder never
        // becomes a 0-second limit.
        return static_cast<int>(std::ceil(static_cast<double>(left.count()) / 1000.0));
    }
    std::string timeout_text() const {
        return fmt::format("Task {0} exceeded {1} seconds timeout", job.task_name, job.timeout);
    }
    // One console message, within the task's line and byte limits.
    void log(const char* level, std::string text) {
        // Once either limit is reached, every later message is only counted, with its full length.
        if (logs.size() >= log_limits.lines || log_bytes >= log_limits.bytes) {
            ++dropped_lines;
            dropped_bytes += text.size();
            return;
        }
        // Room is never negative here, since the check above returned when log_bytes reached the
        // limit. With a 100-byte limit and 90 bytes used, a 25-byte text keeps 10 bytes and adds
        // 15 to dropped_bytes.
        size_t room = log_limits.bytes - log_bytes;
        if (text.size() > room) {
            // Cut on a character boundary, so the kept text stays valid UTF-8.
            size_t cut = room;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            dropped_bytes += text.size() - cut;
            text.resize(cut);
        }
        // A trimmed message still counts as one kept line.
        log_bytes += text.size();
        logs.emplace_back(level, std::move(text));
    }
};

namespace {

using Env = CheckTaskRun::Env;

// Upvalue 1 of every closure made by method() and bind_recording is the light userdata of the
// task's Env.
Env& env_of(lua_State* L) { return *static_cast<Env*>(lua_touserdata(L, lua_upvalueindex(1))); }

// Methods take their object as `obj:method(...)` or `obj.method(...)`: the
// first argument is skipped when it is the object itself.
int first_arg(lua_State* L) { return lua_rawequal(L, 1, lua_upvalueindex(2)) ? 2 : 1; }

// luaL_tolstring converts any value, honouring __tostring, and pushes the result. The text is
// copied before the pop, because the pointer belongs to the Lua string being popped.
std::string arg_text(lua_State* L, int index) {
    size_t len = 0;
    const char* s = luaL_tolstring(L, index, &len);
    std::string out(s, len);
    lua_pop(L, 1);
    return out;
}

// Adds a method closure (env, object table) to the object on top of the stack.
void method(lua_State* L, Env* env, const char* name, lua_CFunction fn) {
    // With the object table on top, this pushes the Env and a copy of the table. The closure takes
    // both as its upvalues, and setfield then stores it in the object, which is back on top. The
    // table as upvalue 2 is what first_arg compares against.
    lua_pushlightuserdata(L, env);
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, fn, 2);
    lua_setfield(L, -2, name);
}

// --- recording console ---

template <const char* Level>
int console_record(lua_State* L) {
    // Stdio methods of the context: the argument is skipped past the object when called with a
    // colon.
    int a = first_arg(L);
    Env& env = env_of(L);
    // The same test as Env::log, repeated so that a message past the limits is only measured and
    // never copied.
    if (env.logs.size() >= env.log_limits.lines || env.log_bytes >= env.log_limits.bytes) {
        // Past the limits only the size is taken, not a copy.
        size_t len = 0;
        // A call without an argument counts as a dropped line of 0 bytes.
        if (!lua_isnone(L, a)) {
            luaL_tolstring(L, a, &len);
            lua_pop(L, 1);
        }
        ++env.dropped_lines;
        env.dropped_bytes += len;
        return 0;
    }
    // Without an argument an empty line is recorded.
    std::string text = lua_isnone(L, a) ? std::string() : arg_text(L, a);
    env.log(Level, std::move(text));
    return 0;
}

// vx.print and friends: every argument, joined by tabs.
template <const char* Level>
int vx_record(lua_State* L) {
    // Works like Lua's print: vx.print("a", 1, nil) records "a\t1\tnil". The whole text is built
    // first, and Env::log then applies the limits.
    int n = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) luaL_addchar(&b, '\t');
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    size_t len = 0;
    // The joined text stays on the stack until return; returning 0 gives the task no result.
    const char* s = lua_tolstring(L, -1, &len);
    env_of(L).log(Level, std::string(s, len));
    return 0;
}

// Console calls that have no recorded effect do nothing. console_false answers any confirm with
// false.
int console_noop(lua_State*) { return 0; }
int console_false(lua_State* L) {
    lua_pushboolean(L, 0);
    return 1;
}

// Returns the recorded messages as a 1-based list of {level, text} pairs, in recording order.
int console_messages(lua_State* L) {
    Env& env = env_of(L);
    lua_createtable(L, static_cast<int>(env.logs.size()), 0);
    int i = 1;
    for (const auto& [level, text] : env.logs) {
        lua_createtable(L, 2, 0);
        lua_pushlstring(L, level.data(), level.size());
        lua_rawseti(L, -2, 1);
        lua_pushlstring(L, text.data(), text.size());
        lua_rawseti(L, -2, 2);
        lua_rawseti(L, -2, i++);
    }
    return 1;
}

// Each level's text as an array with its own address, so it can be a template argument of
// console_record and vx_record.
constexpr char kPrint[] = "print";
constexpr char kWarn[] = "warn";
constexpr char kError[] = "error";
constexpr char kVerbose[] = "verbose";

// Leaves the console table on the stack. Its "silent" field is true and every method closes over
// the same Env.
void push_console(lua_State* L, Env* env) {
    lua_newtable(L);
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "silent");
    method(L, env, "print", console_record<kPrint>);
    method(L, env, "warn", console_record<kWarn>);
    method(L, env, "error", console_record<kError>);
    method(L, env, "verbose", console_record<kVerbose>);
    method(L, env, "get_messages", console_messages);
    // The rest of the console's methods are accepted and ignored, so a task that drives loading
    // indicators or progress bars still runs.
    for (const char* name : {"suggest", "exception", "critical", "start_loading", "stop_loading",
                             "update_loading_text", "start_progressbar", "update_progressbar", "finish_progressbar",
                             "interrupt_progressbar", "print_list", "set_silent"})
        method(L, env, name, console_noop);
    method(L, env, "confirm", console_false);
}

// --- report ---

// A finding as text (numbers and booleans as Lua writes them), left on the
// stack; anything else is a Lua error.
const char* finding_text(lua_State* L, int index, size_t* len) {
    // luaL_error does not return, so a table, nil or function finding ends the call with a Lua
    // error. The converted string stays on the Lua stack, which keeps the returned pointer valid
    // while the caller uses it.
    int t = lua_type(L, index);
    if (t != LUA_TSTRING && t != LUA_TNUMBER && t != LUA_TBOOLEAN)
        luaL_error(L, "a finding must be a text, a number or a boolean, not a %s", luaL_typename(L, index));
    return luaL_tolstring(L, index, len);
}

// The member pointer picks the level at compile time, so one function serves add_normal,
// add_warning, add_critical and add_fail.
template <void (TaskReport::*Add)(const std::string&)>
int report_add_level(lua_State* L) {
    int a = first_arg(L);
    size_t len = 0;
    const char* finding = finding_text(L, a, &len);
    Env& env = env_of(L);
    return host_call(L, [&](lua_State*) {
        (env.report.get()->*Add)(std::string(finding, len));
        return 0;
    });
}

int report_add(lua_State* L) {
    int a = first_arg(L);
    size_t level_len = 0;
    // The level is the argument after the finding and defaults to "normal". luaL_optlstring pushes
    // nothing, so finding_text's string is the only value left on the stack.
    const char* level = luaL_optlstring(L, a + 1, "normal", &level_len);
    size_t len = 0;
    const char* finding = finding_text(L, a, &len);
    Env& env = env_of(L);
    return host_call(L, [&](lua_State*) {
        // As TaskReport::add, with its console lines in the task's recording console.
        std::string text(finding, len), name(level, level_len);
        // These console lines go to the task's recording console, since the TaskReport made in
        // execute is not meant to record them.
        env.log("verbose", fmt::format("add task_report {0} ,{1}", text, name));
        if (name == "fail")
            env.report->add_fail(text);
        else if (name == "critical")
            env.report->add_critical(text);
        else if (name == "warning")
            env.report->add_warning(text);
        else {
            // An unknown level is warned about and recorded as normal: add("x", "info") logs
            // "report level is not support: info" and stores "[normal] x".
            if (name != "normal") env.log("warn", "report level is not support: " + name);
            env.report->add_normal(text);
        }
        return 0;
    });
}

// Pushes the strings as a 1-based Lua list.
void push_strings(lua_State* L, const std::vector<std::string>& items) {
    lua_createtable(L, static_cast<int>(items.size()), 0);
    int i = 1;
    for (const auto& s : items) {
        lua_pushlstring(L, s.data(), s.size());
        lua_rawseti(L, -2, i++);
    }
}

// Which picks the list at compile time: 0 is all, 1 fail, 2 critical, 3 warning, anything else
// normal. The entries keep their "[level] " prefix here, unlike the record execute returns.
template <int Which>
int report_list(lua_State* L) {
    Env& env = env_of(L);
    const TaskReport& r = *env.report;
    switch (Which) {
        case 0: push_strings(L, r.all()); break;
        case 1: push_strings(L, r.all_fail()); break;
        case 2: push_strings(L, r.all_critical()); break;
        case 3: push_strings(L, r.all_warning()); break;
        default: push_strings(L, r.all_normal()); break;
    }
    return 1;
}

// The report object the plugin's init receives. Its name field is the job's task name.
void push_report(lua_State* L, Env* env) {
    lua_newtable(L);
    lua_pushlstring(L, env->job.task_name.data(), env->job.task_name.size());
    lua_setfield(L, -2, "name");
    method(L, env, "add", report_add);
    method(L, env, "add_normal", report_add_level<&TaskReport::add_normal>);
    method(L, env, "add_warning", report_add_level<&TaskReport::add_warning>);
    method(L, env, "add_critical", report_add_level<&TaskReport::add_critical>);
    method(L, env, "add_fail", report_add_level<&TaskReport::add_fail>);
    method(L, env, "all", report_list<0>);
    method(L, env, "all_fail", report_list<1>);
    method(L, env, "all_critical", report_list<2>);
    method(L, env, "all_warning", report_list<3>);
    method(L, env, "all_normal", report_list<4>);
}

// --- host clients ---

// The client behind a client object; a Lua error once it was released.
SshClient* client_of(lua_State* L) {
    Env& env = env_of(L);
    // Upvalue 2 is the client's own table, whose address is the key under which ssh_get_connection
    // stored it.
    auto it = env.clients.find(lua_topointer(L, lua_upvalueindex(2)));
    if (it == env.clients.end() || !it->second) luaL_error(L, "this connection was released");
    return it->second.get();
}

// The timeout is optional and in seconds; missing or 0 uses the client's own cmd_exec_timeout.
int client_exec_cmd(lua_State* L) {
    int a = first_arg(L);
    size_t len = 0;
    const char* cmd = luaL_checklstring(L, a, &len);
    lua_Integer timeout = luaL_optinteger(L, a + 1, 0);
    SshClient* client = client_of(L);
    Env& env = env_of(L);
    return host_call(L, [&](lua_State* L) {
        // Bounded by the task's time left.
        int limit = std::min(timeout > 0 ? static_cast<int>(timeout) : client->cmd_exec_timeout(), env.seconds_left());
        // The limit is the smaller of the asked timeout and the task's seconds left, and at least
        // 1: a timeout of 30 with 12.3 s left runs the command for at most 13 s. When no time is
        // left, seconds_left raises the timeout before the command starts.
        std::string out = client->exec_cmd(std::string(cmd, len), std::max(limit, 1));
        lua_pushlstring(L, out.data(), out.size());
        return 1;
    });
}

// download(remote, local) / upload(remote, local): the local side lies in
// the task's scratch directory (a relative path is taken from there).
template <bool Download>
int client_transfer(lua_State* L) {
    int a = first_arg(L);
    const char* remote = luaL_checkstring(L, a);
    const char* local = luaL_checkstring(L, a + 1);
    SshClient* client = client_of(L);
    Env& env = env_of(L);
    return host_call(L, [&](lua_State*) {
        // Called only for its check: with the deadline passed, the transfer fails with the timeout
        // before any directory is made.
        env.seconds_left();
        std::string dir = env.scratch_dir();
        // The local name is resolved inside the scratch directory by
        // plugin_confinement::local_path; the last argument names that place in its messages.
        std::string path = plugin_confinement::local_path(dir, local, "the task's scratch directory");
        if (Download)
            client->download(remote, path);
        else
            client->upload(remote, path);
        return 0;
    });
}

// get_ip and get_name return the client's text as a Lua string.
int client_get_ip(lua_State* L) {
    SshClient* client = client_of(L);
    return host_call(L, [&](lua_State* L) {
        std::string ip = client->get_ip();
        lua_pushlstring(L, ip.data(), ip.size());
        return 1;
    });
}

int client_get_name(lua_State* L) {
    SshClient* client = client_of(L);
    return host_call(L, [&](lua_State* L) {
        std::string name = client->get_name();
        lua_pushlstring(L, name.data(), name.size());
        return 1;
    });
}

// The configured record a task's node table stands for: one of the cluster
// or proxy view's servers with the same content. A table the task made up
// (or changed) names no host of the configuration and is refused.
Value configured_node(const HandlerContext& ctx, const Value& given) {
    // Both server lists are offered, so a task may connect to a node of the cluster or of the
    // proxy configuration.
    return plugin_confinement::configured_node(
        {find_path(ctx.cluster_config, {"servers"}), find_path(ctx.vxproxy_config, {"servers"})}, given,
        "get_connection", "context.cluster_config.servers or context.vxproxy_config.servers");
}

int ssh_get_connection(lua_State* L) {
    int a = first_arg(L);
    // The node must be a table; it is converted and matched against the configuration inside
    // host_call.
    luaL_checktype(L, a, LUA_TTABLE);
    Env& env = env_of(L);
    std::shared_ptr<SshClient> client;
    host_call(L, [&](lua_State* L) {
        Value node = configured_node(*env.context, lua_to_value(L, a));
        SSHConnectionManager& m = *env.worker->ssh_manager();
        // The worker's shared manager gets the smaller of 60 and the task's seconds left as its
        // wait. The setting is made again on every call, so each task waits within its own time.
        m.wait_seconds = std::min(60, env.seconds_left());
        client = m.get_connection(node);
        // Its commands return when their shell exits; what they leave runs
        // on until the worker ends.
        if (client) client->keep_leftovers(env.worker->leftovers());
        return 0;
    });
    // No client gives nil to the task, and nothing is stored.
    if (!client) {
        lua_pushnil(L);
        return 1;
    }
    lua_newtable(L);
    // The new table's address keys the client, and the methods below close over this table as
    // upvalue 2.
    env.clients[lua_topointer(L, -1)] = client;
    method(L, &env, "exec_cmd", client_exec_cmd);
    method(L, &env, "download", client_transfer<true>);
    method(L, &env, "upload", client_transfer<false>);
    method(L, &env, "get_ip", client_get_ip);
    method(L, &env, "get_name", client_get_name);
    return 1;
}

int ssh_release_connection(lua_State* L) {
    int a = first_arg(L);
    // Anything that is not a table, a table never handed out, or one already released is ignored.
    if (lua_type(L, a) != LUA_TTABLE) return 0;
    Env& env = env_of(L);
    auto it = env.clients.find(lua_topointer(L, a));
    if (it == env.clients.end() || !it->second) return 0;
    // The entry is emptied before the manager takes the client back, so a second release, or a
    // later call on the table, sees it as released.
    auto client = std::move(it->second);
    it->second.reset();
    return host_call(L, [&](lua_State*) {
        env.worker->ssh_manager()->release_connection(client);
        return 0;
    });
}

// --- database ---

VXConnector* connection_of(lua_State* L) {
    Env& env = env_of(L);
    // Same lookup as client_of, by the address of the connection's table.
    auto it = env.connections.find(lua_topointer(L, lua_upvalueindex(2)));
    if (it == env.connections.end() || !it->second) luaL_error(L, "this connection was released");
    return it->second.get();
}

// The "%s" parameters: a list (or nothing). Call inside host_call.
std::vector<Value> params_at(lua_State* L, int index) {
    // None or nil gives no parameters. A list gives its items in order; a table that converts to
    // an empty value counts as none. {1, "a"} gives two parameters, while {x = 1} raises
    // VXDIAGInvalidArgs.
    std::vector<Value> params;
    if (lua_isnoneornil(L, index)) return params;
    if (lua_type(L, index) != LUA_TTABLE) throw VXDIAGInvalidArgs(std::string("the SQL parameters must be a list"));
    Value v = lua_to_value(L, index);
    if (v.is_array())
        for (auto& p : v) params.push_back(p);
    else if (!v.empty())
        throw VXDIAGInvalidArgs(std::string("the SQL parameters must be a list"));
    return params;
}

// With no parameters the SQL goes through execute_sql. Otherwise it goes through the
// columns-and-data call and only its rows are kept, so both forms return a list of rows.
int conn_execute_sql(lua_State* L) {
    int a = first_arg(L);
    size_t len = 0;
    const char* sql_text = luaL_checklstring(L, a, &len);
    VXConnector* conn = connection_of(L);
    Env& env = env_of(L);
    return host_call(L, [&](lua_State* L) {
        std::vector<Value> params = params_at(L, a + 1);
        std::string sql(sql_text, len);
        env.seconds_left();
        // The connection is pooled and outlives the task: its statement must
        // end with the task, on the server too.
        VXConnector::StatementLimit limit(*conn, env.deadline);
        VXRows rows = params.empty() ? conn->execute_sql(sql) : conn->execute_sql_return_columns_and_data(sql, params).second;
        Value out = Value::array();
        for (auto& r : rows) out.push_back(std::move(r));
        push_value(L, out);
        return 1;
    });
}

// Returns two values to Lua: the column names, then the rows.
int conn_columns_and_data(lua_State* L) {
    int a = first_arg(L);
    size_t len = 0;
    const char* sql_text = luaL_checklstring(L, a, &len);
    VXConnector* conn = connection_of(L);
    Env& env = env_of(L);
    return host_call(L, [&](lua_State* L) {
        std::vector<Value> params = params_at(L, a + 1);
        env.seconds_left();
        // The connection is pooled and outlives the task: its statement must
        // end with the task, on the server too.
        VXConnector::StatementLimit limit(*conn, env.deadline);
        auto [columns, rows] = conn->execute_sql_return_columns_and_data(std::string(sql_text, len), params);
        Value cols = Value::array(), data = Value::array();
        for (auto& c : columns) cols.push_back(c);
        for (auto& r : rows) data.push_back(std::move(r));
        push_value(L, cols);
        push_value(L, data);
        return 2;
    });
}

// Waits at most the task's time left, and never longer than the pool's own wait_seconds. nil tells
// the task that no connection came free in time.
int pool_get_connection(lua_State* L) {
    Env& env = env_of(L);
    std::shared_ptr<VXConnector> conn;
    host_call(L, [&](lua_State*) {
        conn = env.worker->db_pool()->get_connection(env.time_left());
        return 0;
    });
    if (!conn) {
        lua_pushnil(L);
        return 1;
    }
    lua_newtable(L);
    env.connections[lua_topointer(L, -1)] = conn;
    method(L, &env, "execute_sql", conn_execute_sql);
    method(L, &env, "execute_sql_return_columns_and_data", conn_columns_and_data);
    return 1;
}

// Runs outside host_call: release_connection swallows its own exceptions. The entry is emptied
// first, so a second release is a no-op.
int pool_release_connection(lua_State* L) {
    int a = first_arg(L);
    if (lua_type(L, a) != LUA_TTABLE) return 0;
    Env& env = env_of(L);
    auto it = env.connections.find(lua_topointer(L, a));
    if (it == env.connections.end() || !it->second) return 0;
    auto conn = std::move(it->second);
    it->second.reset();
    env.worker->db_pool()->release_connection(conn);
    return 0;
}

// --- context ---

int context_get_variable(lua_State* L) {
    // Two names return the task's own objects from the registry, when they were made. Any other
    // name is looked up in the task's context.
    int a = first_arg(L);
    const char* name = luaL_checkstring(L, a);
    Env& env = env_of(L);
    if (std::string_view(name) == "check_ssh_manager" && env.ssh_ref != LUA_NOREF) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, env.ssh_ref);
        return 1;
    }
    if (std::string_view(name) == "check_vxConnector_pool" && env.pool_ref != LUA_NOREF) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, env.pool_ref);
        return 1;
    }
    bool has_default = !lua_isnone(L, a + 1);
    return host_call(L, [&](lua_State* L) {
        Value v = env.context->get_variable(name);
        // A null value with a default given returns the default: get_variable("x", 5) with x unset
        // gives 5.
        if (v.is_null() && has_default)
            lua_pushvalue(L, a + 1);
        else
            push_value(L, v);
        return 1;
    });
}

int context_set_variable(lua_State* L) {
    int a = first_arg(L);
    const char* name = luaL_checkstring(L, a);
    Env& env = env_of(L);
    return host_call(L, [&](lua_State* L) {
        // Stores into this task's own context, which execute makes fresh for each run.
        env.context->set_variable(name, lua_to_value(L, a + 1));
        return 0;
    });
}

// Leaves the context table on the stack: the four config sections, the recording console as stdio,
// and the variable methods.
void push_context(lua_State* L, Env* env) {
    const HandlerContext& ctx = *env->context;
    lua_newtable(L);
    push_value(L, ctx.cluster_config);
    lua_setfield(L, -2, "cluster_config");
    push_value(L, ctx.vxproxy_config);
    lua_setfield(L, -2, "vxproxy_config");
    push_value(L, ctx.inner_config);
    lua_setfield(L, -2, "inner_config");
    push_value(L, ctx.options);
    lua_setfield(L, -2, "options");
    push_console(L, env);
    lua_setfield(L, -2, "stdio");
    method(L, env, "get_variable", context_get_variable);
    method(L, env, "set_variable", context_set_variable);
}

// Makes the task's objects and keeps them in the registry.
void make_objects(lua_State* L, Env* env) {
    // The SSH and pool objects are made only when the worker has them. Otherwise their refs stay
    // LUA_NOREF and get_variable falls through to the context. luaL_ref pops each table and keeps
    // it alive in the registry.
    if (env->worker->ssh_manager()) {
        lua_newtable(L);
        method(L, env, "get_connection", ssh_get_connection);
        method(L, env, "release_connection", ssh_release_connection);
        env->ssh_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    if (env->worker->db_pool()) {
        lua_newtable(L);
        method(L, env, "get_connection", pool_get_connection);
        method(L, env, "release_connection", pool_release_connection);
        env->pool_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    push_context(L, env);
    env->context_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    push_report(L, env);
    env->report_ref = luaL_ref(L, LUA_REGISTRYINDEX);
}

// vx.print, vx.warn, vx.error, vx.verbose (and print) record too.
void bind_recording(lua_State* L, Env* env) {
    // Upvalue 2 is nil here, so these closures take every argument as text to record. Each is
    // stored in the table on top of the stack when the binding runs.
    auto add = [&](const char* name, lua_CFunction fn) {
        lua_pushlightuserdata(L, env);
        lua_pushnil(L);
        lua_pushcclosure(L, fn, 2);
        lua_setfield(L, -2, name);
    };
    add("print", vx_record<kPrint>);
    add("warn", vx_record<kWarn>);
    add("error", vx_record<kError>);
    add("verbose", vx_record<kVerbose>);
}

}  // namespace

// The log limits are copied into the run, so each task counts its own lines and bytes.
CheckTaskRun::CheckTaskRun(CheckWorker& worker, CheckJob job) : env_(std::make_unique<Env>()) {
    env_->worker = &worker;
    env_->job = std::move(job);
    env_->log_limits = worker.log_limits_;
    // A worker's initialisation problems travel with its first job only.
    for (const auto& e : worker.init_errors_) env_->init_warnings.push_back(e);
    worker.init_errors_.clear();
}

// The destructor body runs before the member env_ is destroyed, so the Lua state is closed while
// the Env its closures point at still exists.
CheckTaskRun::~CheckTaskRun() {
    // The state goes before the objects its closures point at.
    if (env_) {
        env_->plugin = nullptr;
        env_->host.reset();
        env_->remove_scratch();
    }
}

Value CheckTaskRun::execute() {
    Env& env = *env_;
    const CheckJob& job = env.job;
    // The deadline counts from here: a 60-second job must finish loading, init and execute by now
    // plus 60 s, and every host call measures from it.
    env.deadline = Clock::now() + std::chrono::seconds(job.timeout);
    const Value& data = env.worker->data_;
    Value record = Value::object();
    record["task_name"] = job.task_name;
    try {
        // The module must define the table named by the job, or the run fails like any other
        // error.
        auto module = PluginModule::read(job.path);
        if (module->name() != job.object_name)
            throw PluginError(fmt::format("{} defines the table {}, not {}", job.path, module->name(), job.object_name));
        PluginHostOptions options;
        // The host gets the time left as its limit, and the binding below adds the recording vx
        // functions.
        options.time_limit = env.time_left();
        options.bindings.push_back([e = &env](lua_State* L, PluginHost&) { bind_recording(L, e); });
        env.host = std::make_unique<PluginHost>(IO::fake(), options);
        env.plugin = &env.host->load(module);

        // A fresh context per run, so variables one task sets are not seen by the next task on
        // this worker.
        auto ctx = std::make_shared<HandlerContext>();
        ctx->cluster_config = data.value("cluster_config", Value::object());
        ctx->vxproxy_config = data.value("vxproxy_config", Value::object());
        ctx->inner_config = data.value("inner_config", Value::object());
        ctx->options = data.value("options", Value::object());
        ctx->stdio = IO::fake();
        // Only non-empty text values from the context data become variables.
        auto set_if = [&](const char* key, const char* variable) {
            const Value* v = find_path(data, {key});
            if (v && v->is_string() && !v->get<std::string>().empty()) ctx->set_variable(variable, *v);
        };
        set_if("vxserver_version", "check_vxserver_version");
        set_if("vxproxy_version", "check_vxproxy_version");
        set_if("vxproxy_full_version", "check_vxproxy_full_version");
        // check_target_type is always set, to "" when report_target_type is missing.
        ctx->set_variable("check_target_type", data.value("report_target_type", Value("")));
        env.context = ctx;
        if (!env.worker->ssh_manager())
            env.init_warnings.push_back("SSH connection manager not available in this worker");
        // The console of the report: its level warnings are announced again by
        // the engine from the findings, so they are not recorded here.
        env.report = std::make_unique<TaskReport>(IO::fake(), job.task_name);
        // Must follow env.context and env.report: push_context dereferences the context, and the
        // report closures use the report.
        make_objects(env.host->state(), &env);

        // init receives the context and the report from their registry refs. Each call gets only
        // the time left, so whatever init takes is missing from execute.
        env.plugin->call_with(
            "init",
            [&env](lua_State* L) {
                lua_rawgeti(L, LUA_REGISTRYINDEX, env.context_ref);
                lua_rawgeti(L, LUA_REGISTRYINDEX, env.report_ref);
                return 2;
            },
            env.time_left());
        env.plugin->call("execute", {}, env.time_left());

        // The record keeps the findings without their level prefixes: "[warning] slow disk"
        // becomes "slow disk". error is null on success.
        record["normal"] = list_of(env.report->all_normal(), "[normal] ");
        record["warning"] = list_of(env.report->all_warning(), "[warning] ");
        record["critical"] = list_of(env.report->all_critical(), "[critical] ");
        record["fail"] = list_of(env.report->all_fail(), "[fail] ");
        record["error"] = nullptr;
    } catch (...) {
        std::exception_ptr e = std::current_exception();
        // A run counts as timed out when its deadline has passed, whatever was thrown, or when a
        // PluginTimeoutError was thrown.
        bool timed_out = env.time_left().count() <= 0;
        try {
            std::rethrow_exception(e);
        } catch (const PluginTimeoutError&) {
            timed_out = true;
        } catch (...) {
        }
        // Findings recorded before a failure are left out of the record, which carries only the
        // one fail entry.
        record["normal"] = Value::array();
        record["warning"] = Value::array();
        record["critical"] = Value::array();
        if (timed_out) {
            // Only a timed-out run gets the timeout key, and its error is the timeout text.
            record["fail"] = Value::array({fmt::format("Task timeout after {0} seconds", job.timeout)});
            record["error"] = env.timeout_text();
            record["timeout"] = true;
        } else {
            record["fail"] = Value::array({"Task execution failed: " + failure_text(e)});
            // The fail entry carries the plain message, while error keeps the kind of a
            // VXDIAGException as well.
            record["error"] = failure_trace(e);
        }
    }
    // Warnings and recorded console lines go into the record in both outcomes.
    record["init_warnings"] = env.init_warnings;
    Value logs = Value::array();
    for (const auto& [level, text] : env.logs) logs.push_back(Value::array({level, text}));
    record["worker_logs"] = std::move(logs);
    // The truncation summary appears only when something was dropped, and it names the limits that
    // applied.
    if (env.dropped_lines > 0 || env.dropped_bytes > 0)
        record["worker_logs_truncated"] = Value{{"lines", env.dropped_lines},
                                                {"bytes", env.dropped_bytes},
                                                {"max_lines", env.log_limits.lines},
                                                {"max_bytes", env.log_limits.bytes}};
    return record;
}

void CheckTaskRun::cleanup() {
    Env& env = *env_;
    // Nothing happens before a plugin was loaded, and nothing on a second call.
    if (env.cleaned || !env.plugin) return;
    env.cleaned = true;
    try {
        if (env.plugin->has_function("cleanup")) {
            // Cleanup gets a fresh deadline of the job's full timeout, whatever execute used.
            env.deadline = Clock::now() + std::chrono::seconds(env.job.timeout);
            env.plugin->call("cleanup", {}, env.time_left());
        }
    } catch (...) {
        // A failing or endless cleanup is abandoned.
    }
    // The scratch directory goes once the plugin's own cleanup has run, which may still have used
    // it.
    env.remove_scratch();
    // What the task did not give back returns to the worker's pools.
    for (auto& [p, client] : env.clients)
        if (client && env.worker->ssh_manager()) env.worker->ssh_manager()->release_connection(client);
    // Connections the task kept go back to the worker's pools, which take each one only once.
    for (auto& [p, conn] : env.connections)
        if (conn && env.worker->db_pool()) env.worker->db_pool()->release_connection(conn);
    // Once the maps are cleared, the tables' methods raise "this connection was released" if the
    // task calls them again.
    env.clients.clear();
    env.connections.clear();
}

}  // namespace vxdiag
