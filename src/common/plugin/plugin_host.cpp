/*
 * Runs plug-in Lua source in a reduced Lua state. PluginModule::read checks a file's name,
 * extension and permissions and keeps its text. PluginHost builds a state with a counting
 * allocator, a trimmed standard library, wrapped pattern functions and the vx table. load runs a
 * module's chunk once and keeps a registry reference to its global table as a LuaPlugin. Every
 * LuaPlugin access goes through protected_call, which sets the deadline and the count hook, starts
 * a watchdog thread for a top-level call, and turns Lua errors into PluginError,
 * PluginTimeoutError or a rethrown host failure.
 */
#include "common/plugin/plugin_host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/plugin/vx_library.hpp"
#include "common/tool/file_util.hpp"
#include "common/signals.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// Instructions between two looks at the clock.
constexpr int kHookCount = 10000;

std::mutex g_bindings_mu;
// Bindings shared by every host created after their registration. The function-local static is
// built on first use, so it exists whenever register_binding is first called.
std::vector<std::pair<std::string, VxBinding>>& global_bindings() {
    static std::vector<std::pair<std::string, VxBinding>> b;
    return b;
}

std::string read_file(const std::string& path) {
    try {
        return FileUtil::read_file(path);
    } catch (const VXDIAGException& e) {
        // Callers see PluginError for every failure to read a plug-in file.
        throw PluginError(fmt::format("cannot read plug-in file {}: {}", path, e.what()));
    }
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    // Any failure (a missing file, a link loop, a path that is too long) gives an empty string,
    // which callers treat as "not found".
    if (!::realpath(path.c_str(), buf)) return {};
    return buf;
}

// For example, 1500 ms gives "1.5" and 10000 ms gives "10".
std::string seconds_text(std::chrono::milliseconds ms) { return fmt::format("{:g}", ms.count() / 1000.0); }

// --- sandboxed base functions (plain Lua C functions) --------------------

// load(chunk [, chunkname [, mode [, env]]]) with binary chunks refused.
int sandbox_load(lua_State* L) {
    int n = lua_gettop(L);
    // Pads the call to three arguments so that slot 3 exists, then forces the mode to "t". load(s)
    // becomes load(s, nil, "t"), and load(s, n, "b", env) becomes load(s, n, "t", env).
    if (n < 3) lua_settop(L, 3);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    // The original load, held in upvalue 1, now sits below the arguments. It gets max(n, 3)
    // arguments, so an env in slot 4 is kept.
    lua_call(L, std::max(n, 3), LUA_MULTRET);
    return lua_gettop(L);
}

int sandbox_collectgarbage(lua_State* L) {
    const char* opt = luaL_optstring(L, 1, "collect");
    static const char* const allowed[] = {"collect", "count", "step", "isrunning"};
    // Any other option, such as "stop", raises a Lua error in the plug-in.
    bool ok = std::any_of(std::begin(allowed), std::end(allowed), [&](const char* a) { return std::strcmp(a, opt) == 0; });
    if (!ok) return luaL_error(L, "collectgarbage(\"%s\") is not available to plug-ins", opt);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// Finalizers run with hooks off, so a looping __gc could not be stopped.
int sandbox_setmetatable(lua_State* L) {
    // Only a table metatable is inspected; setmetatable(t, nil) passes straight through.
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_getfield(L, 2, "__gc");
        bool has_gc = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (has_gc) return luaL_error(L, "__gc metamethods are not available to plug-ins");
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    // The original setmetatable gets every argument, and its single result (the table) is
    // returned.
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// Message handler: keeps the error value and adds the traceback.
int message_handler(lua_State* L) {
    // The error value goes to index 1 and the traceback to index 2. A string message heads the
    // traceback; other values do not. protected_call unpacks exactly this two-element shape.
    lua_createtable(L, 2, 0);
    lua_pushvalue(L, 1);
    lua_rawseti(L, -2, 1);
    const char* msg = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    luaL_traceback(L, L, msg, 1);
    lua_rawseti(L, -2, 2);
    return 1;
}

// What a protected call builds on the Lua side: values are pushed inside the
// protected call, so that running out of memory there is a plug-in failure
// and not a panic.
struct Request {
    // Every pointer refers to the caller's locals and reaches Lua as light userdata, so a Request
    // is valid only during the protected_call that uses it.
    int ref;                         // the module's table
    const std::string* key;          // function or field name
    const Value* value;              // set_field: the new value
    const std::string* global;       // set_field_to_global: the global's name
    const std::function<int(lua_State*)>* push_args;  // call: pushes the arguments, returns their count
};

// (request) -> table[key](args...); metamethods and a missing function fail
// like plug-in code.
int call_member(lua_State* L) {
    const auto* req = static_cast<const Request*>(lua_touserdata(L, 1));
    // The request is read before the stack is cleared, which leaves the table at index 1.
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, req->ref);
    lua_pushlstring(L, req->key->data(), req->key->size());
    lua_gettable(L, 1);
    if (!lua_isfunction(L, -1)) return luaL_error(L, "the plug-in has no function '%s'", req->key->c_str());
    // push_args runs inside the protected call, above the table at 1 and the function at 2, so
    // call_method_with can copy index 1 as self.
    lua_call(L, (*req->push_args)(L), 1);
    return 1;
}

// (request) -> rawset(table, key, value)
int set_member(lua_State* L) {
    const auto* req = static_cast<const Request*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, req->ref);
    lua_pushlstring(L, req->key->data(), req->key->size());
    // The global is read from this state at call time. Otherwise push_value converts the value
    // here, where a memory error is caught by the pcall.
    if (req->global)
        lua_getglobal(L, req->global->c_str());
    else
        push_value(L, *req->value);
    // rawset skips any __newindex the plug-in set on its table.
    lua_rawset(L, 1);
    // A single nil result, which protected_call keeps and the setter pops.
    lua_pushnil(L);
    return 1;
}

int index_member(lua_State* L) {
    // Stack: table, key. gettable may run an __index metamethod, which runs under the time limit.
    lua_gettable(L, 1);
    return 1;
}

}  // namespace

// --- PluginModule ---------------------------------------------------------

bool PluginModule::valid_name(const std::string& stem) {
    static const std::set<std::string> keywords = {
        "and", "break", "do",  "else", "elseif", "end",    "false", "for",  "function", "goto", "if",
        "in",  "local", "nil", "not",  "or",     "repeat", "return", "then", "true",     "until", "while"};
    static const std::regex ident("[A-Za-z_][A-Za-z0-9_]*");
    // The stem must be a Lua identifier and not a reserved word, because load reads a global of
    // that name. "my_check" passes; "2fast", "my-check" and "end" fail.
    return std::regex_match(stem, ident) && !keywords.count(stem);
}

void PluginModule::check_permissions(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw PluginError(fmt::format("cannot read plug-in file {}: {}", path, std::strerror(errno)));
    // Any group or other write bit refuses the file. Mode 0644 passes; 0664 is refused, and the
    // message shows 0664.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw PluginError(fmt::format(
            "plug-in file {} is writable by group or others (mode {:04o}) and is refused; run chmod go-w on it",
            path, st.st_mode & 07777));
    // Only files owned by the effective user or by root are accepted.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw PluginError(fmt::format("plug-in file {} belongs to another user (uid {}) and is refused", path,
                                      st.st_uid));
}

std::shared_ptr<const PluginModule> PluginModule::read(const std::string& path) {
    // Made absolute and normalised without resolving links, so the name, the directory and the
    // loaded_ key are the same however the path was given.
    fs::path p = fs::absolute(path).lexically_normal();
    std::error_code ec;
    if (!fs::is_regular_file(p, ec))
        throw PluginError(fmt::format("plug-in file {} does not exist or is not a regular file", p.string()));
    if (p.extension() != ".lua") throw PluginError(fmt::format("plug-in file {} does not end in .lua", p.string()));
    std::string stem = p.stem().string();
    if (!valid_name(stem))
        throw PluginError(fmt::format("plug-in file {}: \"{}\" cannot name a Lua table (letters, digits and _ only)",
                                      p.string(), stem));
    // Permissions are checked before any text is read.
    check_permissions(p.string());
    auto m = std::make_shared<PluginModule>();
    m->name_ = stem;
    m->path_ = p.string();
    m->dir_ = p.parent_path().string();
    m->source_ = read_file(m->path_);
    return m;
}

// --- LuaPlugin ------------------------------------------------------------

const std::string& LuaPlugin::name() const { return module_->name(); }

void LuaPlugin::lookup(const std::string& key) const {
    lua_State* L = host_->L_;
    // Pushes index_member, the table and the key. protected_call leaves one result on the stack,
    // and each caller pops it.
    lua_pushcfunction(L, index_member);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
    lua_pushlstring(L, key.data(), key.size());
    host_->protected_call(2, name() + "." + key, host_->options_.time_limit);
}

bool LuaPlugin::has_function(const std::string& fn) const {
    lookup(fn);
    bool yes = lua_isfunction(host_->L_, -1);
    lua_pop(host_->L_, 1);
    return yes;
}

bool LuaPlugin::has_field(const std::string& key) const {
    lookup(key);
    // Unlike has_function, any non-nil value counts, false included.
    bool yes = !lua_isnil(host_->L_, -1);
    lua_pop(host_->L_, 1);
    return yes;
}

Value LuaPlugin::get_field(const std::string& key) const {
    lookup(key);
    lua_State* L = host_->L_;
    try {
        Value v = lua_to_value(L, -1);
        lua_pop(L, 1);
        return v;
    } catch (...) {
        // The looked-up value is popped on failure too, so the stack stays balanced.
        lua_pop(L, 1);
        throw;
    }
}

void LuaPlugin::set_field(const std::string& key, const Value& v) {
    lua_State* L = host_->L_;
    // The Request lives on this frame until protected_call returns.
    Request req{ref_, &key, &v, nullptr, nullptr};
    lua_pushcfunction(L, set_member);
    lua_pushlightuserdata(L, &req);
    host_->protected_call(1, name() + "." + key, host_->options_.time_limit);
    // Pops the nil that set_member returns.
    lua_pop(L, 1);
}

void LuaPlugin::set_field_to_global(const std::string& key, const std::string& global) {
    lua_State* L = host_->L_;
    Request req{ref_, &key, nullptr, &global, nullptr};
    lua_pushcfunction(L, set_member);
    lua_pushlightuserdata(L, &req);
    host_->protected_call(1, name() + "." + key, host_->options_.time_limit);
    lua_pop(L, 1);
}

Value LuaPlugin::call(const std::string& fn, const std::vector<Value>& args,
                      std::optional<std::chrono::milliseconds> time_limit) {
    return call_with(
        fn,
        [&args](lua_State* L) {
            // Reserves a slot for each argument plus a few spare. Failing this raises a Lua error
            // inside the protected call, not a crash.
            luaL_checkstack(L, static_cast<int>(args.size()) + 4, "too many arguments");
            for (const auto& a : args) push_value(L, a);
            return static_cast<int>(args.size());
        },
        time_limit);
}

Value LuaPlugin::call_method(const std::string& fn, const std::vector<Value>& args,
                             std::optional<std::chrono::milliseconds> time_limit) {
    return call_method_with(
        fn,
        [&args](lua_State* L) {
            luaL_checkstack(L, static_cast<int>(args.size()) + 4, "too many arguments");
            for (const auto& a : args) push_value(L, a);
            return static_cast<int>(args.size());
        },
        time_limit);
}

Value LuaPlugin::call_method_with(const std::string& fn, const std::function<int(lua_State*)>& push_args,
                                  std::optional<std::chrono::milliseconds> time_limit) {
    // call_member keeps the plug-in's table at index 1 while it pushes the arguments.
    return call_with(
        fn, [&push_args](lua_State* L) {
            // call_member keeps the plug-in table at index 1, so call_method("run", {a}) calls
            // table.run(table, a).
            lua_pushvalue(L, 1);
            return 1 + push_args(L);
        },
        time_limit);
}

Value LuaPlugin::call_with(const std::string& fn, const std::function<int(lua_State*)>& push_args,
                           std::optional<std::chrono::milliseconds> time_limit) {
    lua_State* L = host_->L_;
    Request req{ref_, &fn, nullptr, nullptr, &push_args};
    lua_pushcfunction(L, call_member);
    lua_pushlightuserdata(L, &req);
    // The per-call limit replaces the host default only when one is given.
    host_->protected_call(1, name() + "." + fn, time_limit.value_or(host_->options_.time_limit));
    try {
        Value v = lua_to_value(L, -1);
        lua_pop(L, 1);
        return v;
    } catch (const PluginError& e) {
        lua_pop(L, 1);
        // A result that cannot be converted is reported with the function's name.
        throw PluginError(fmt::format("plug-in {}.{} returned {}", name(), fn, e.what()));
    }
}

// --- PluginHost -----------------------------------------------------------

void* PluginHost::allocate(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* host = static_cast<PluginHost*>(ud);
    // When ptr is null, Lua puts a type tag in osize, so the old size counts as 0.
    size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        host->memory_used_ -= old;
        return nullptr;
    }
    // Only growth is checked. A null return makes Lua raise a memory error: with a limit of 1000
    // and 900 in use, growing a block from 50 to 200 needs 150 more and is refused.
    if (nsize > old && host->memory_used_ + (nsize - old) > host->options_.memory_limit) return nullptr;
    void* p = std::realloc(ptr, nsize);
    if (p) {
        // The count changes only after realloc succeeds; a failed realloc leaves the block and the
        // count as they were.
        host->memory_used_ = host->memory_used_ - old + nsize;
        host->memory_peak_ = std::max(host->memory_peak_, host->memory_used_);
    }
    return p;
}

PluginHost::PluginHost(IOPtr io, PluginHostOptions options) : SafeStdio(std::move(io)), options_(std::move(options)) {
    // The allocator gets this host as user data, so every allocation of the state counts against
    // this host's limit.
    L_ = lua_newstate(&PluginHost::allocate, this);
    if (!L_) throw PluginError("cannot create a Lua state");
    *static_cast<PluginHost**>(lua_getextraspace(L_)) = this;
    open_sandbox();
    wrap_pattern_functions();

    // This new table becomes vx; it stays on top while the bindings fill it.
    lua_newtable(L_);
    open_vx_library(L_, *this);
    std::vector<std::pair<std::string, VxBinding>> global;
    {
        std::lock_guard<std::mutex> lock(g_bindings_mu);
        // The list is copied under the lock, and the bindings then run without the lock held.
        global = global_bindings();
    }
    for (auto& [name, b] : global) b(L_, *this);
    // Per-host bindings run after the global ones, so they can replace what the global ones set.
    for (auto& b : options_.bindings) b(L_, *this);
    // print() is the console's print, also when a plug-in replaces vx.print.
    lua_getfield(L_, -1, "print");
    // print is copied from vx.print once, after every binding has run.
    lua_setglobal(L_, "print");
    lua_setglobal(L_, "vx");
}

PluginHost::~PluginHost() {
    // Plug-ins are destroyed while the state they reference still exists.
    loaded_.clear();
    if (L_) lua_close(L_);
}

void PluginHost::register_binding(const std::string& name, VxBinding binding) {
    std::lock_guard<std::mutex> lock(g_bindings_mu);
    auto& b = global_bindings();
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& p) { return p.first == name; });
    // Registering an existing name replaces its binding in place; new names are added at the end,
    // and hosts run them in that order.
    if (it != b.end())
        it->second = std::move(binding);
    else
        b.emplace_back(name, std::move(binding));
}

PluginHost& PluginHost::from(lua_State* L) { return **static_cast<PluginHost**>(lua_getextraspace(L)); }

std::chrono::milliseconds PluginHost::time_left() const {
    // Outside a call, the full default limit is reported.
    if (!running_) return options_.time_limit;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

void PluginHost::open_sandbox() {
    lua_State* L = L_;
    // open_sandbox opens no io, package, debug or coroutine library.
    luaL_requiref(L, LUA_GNAME, luaopen_base, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_STRLIBNAME, luaopen_string, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_TABLIBNAME, luaopen_table, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_MATHLIBNAME, luaopen_math, 1);
    lua_pop(L, 1);
    luaL_requiref(L, LUA_UTF8LIBNAME, luaopen_utf8, 1);
    lua_pop(L, 1);

    // os: only the clock and calendar functions.
    luaL_requiref(L, LUA_OSLIBNAME, luaopen_os, 0);
    // The new table receives only these four functions and becomes the global os; the full table
    // is then popped.
    lua_newtable(L);
    for (const char* f : {"time", "date", "clock", "difftime"}) {
        lua_getfield(L, -2, f);
        lua_setfield(L, -2, f);
    }
    lua_setglobal(L, "os");
    lua_pop(L, 1);
    // The full os table stays reachable through the loaded-modules registry
    // entry; drop it there so that nothing can find it.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_pushnil(L);
    lua_setfield(L, -2, LUA_OSLIBNAME);
    lua_pop(L, 1);

    lua_getglobal(L, "string");
    lua_pushnil(L);
    // string.dump is removed.
    lua_setfield(L, -2, "dump");
    lua_pop(L, 1);

    lua_pushnil(L);
    // dofile and loadfile are removed, so no file can be read through them.
    lua_setglobal(L, "dofile");
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");

    lua_getglobal(L, "load");
    // Each wrapper keeps the original function as upvalue 1.
    lua_pushcclosure(L, sandbox_load, 1);
    lua_setglobal(L, "load");
    lua_getglobal(L, "collectgarbage");
    lua_pushcclosure(L, sandbox_collectgarbage, 1);
    lua_setglobal(L, "collectgarbage");
    lua_getglobal(L, "setmetatable");
    lua_pushcclosure(L, sandbox_setmetatable, 1);
    lua_setglobal(L, "setmetatable");
    // require is the host's own, limited to the plug-in directories.
    lua_pushcfunction(L, &PluginHost::lua_require);
    lua_setglobal(L, "require");
}

// The string library's pattern functions run as C code, where the count
// hook never fires: each call is counted in the host so that the call's
// watchdog knows the thread is inside one.
int PluginHost::library_call(lua_State* L) {
    PluginHost& h = from(L);
    int n = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    ++h.library_calls_;
    // pcall rather than call, so the counter is decremented before an error is raised again.
    int rc = lua_pcall(L, n, LUA_MULTRET, 0);
    --h.library_calls_;
    // Raises again the same error value.
    if (rc != LUA_OK) return lua_error(L);
    return lua_gettop(L);
}

// string.gmatch: its iterator does the matching, so the iterator is wrapped too.
int PluginHost::wrapped_gmatch(lua_State* L) {
    int n = library_call(L);
    // library_call leaves its results from index 1, so the iterator gmatch returned sits at 1 and
    // is replaced by a counting closure around it.
    if (n >= 1 && lua_type(L, 1) == LUA_TFUNCTION) {
        lua_pushvalue(L, 1);
        lua_pushcclosure(L, &PluginHost::library_call, 1);
        lua_replace(L, 1);
    }
    return n;
}

void PluginHost::wrap_pattern_functions() {
    lua_State* L = L_;
    lua_getglobal(L, "string");
    // When string is missing, nothing is wrapped.
    if (lua_type(L, -1) != LUA_TTABLE) {
        lua_pop(L, 1);
        return;
    }
    for (const char* name : {"find", "match", "gsub", "gmatch"}) {
        lua_getfield(L, -1, name);
        if (lua_type(L, -1) != LUA_TFUNCTION) {
            lua_pop(L, 1);
            continue;
        }
        // The original function becomes upvalue 1 of its wrapper.
        lua_pushcclosure(L, std::string_view(name) == "gmatch" ? &PluginHost::wrapped_gmatch : &PluginHost::library_call,
                         1);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
}

void PluginHost::hook(lua_State* L, lua_Debug*) {
    PluginHost& h = from(L);
    // Interrupts are looked at on every hook call, before the deadline.
    if (interrupted()) {
        // Ctrl-C: every further instruction fails too, as after a time-out.
        lua_sethook(L, &PluginHost::hook, LUA_MASKCOUNT, 1);
        std::exception_ptr e = std::make_exception_ptr(InterruptedError());
        // The InterruptedError travels in the error value; protected_call finds it with
        // host_failure_of and rethrows it.
        raise_host_failure(L, e);
    }
    // Checked once every kHookCount instructions, so a plug-in can run up to that many
    // instructions past the deadline.
    if (std::chrono::steady_clock::now() < h.deadline_) return;
    // Lets protected_call report the error as a PluginTimeoutError.
    h.timed_out_ = true;
    // From now on every instruction fails, so a pcall inside the plug-in
    // cannot swallow the stop.
    lua_sethook(L, &PluginHost::hook, LUA_MASKCOUNT, 1);
    luaL_error(L, "time limit exceeded");
}

void PluginHost::protected_call(int nargs, const std::string& what, std::chrono::milliseconds limit) {
    lua_State* L = L_;
    // With 5 values on the stack and nargs 2, the function is at 3. The handler goes in at 3 and
    // pushes the function to 4.
    int base = lua_gettop(L) - nargs;  // index of the function
    lua_pushcfunction(L, message_handler);
    lua_insert(L, base);
    // A call made while a plug-in is running keeps the outer deadline and hook and gets no
    // watchdog of its own.
    bool nested = running_;
    // The watchdog of a top-level call: a pattern search stuck in C past the
    // limit (plus a grace for the hook), or past an interrupt, cannot be
    // unwound, so the process ends with the reason on standard error.
    struct Watchdog {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::thread thread;
        void stop() {
            {
                std::lock_guard<std::mutex> lock(mu);
                done = true;
            }
            cv.notify_all();
            if (thread.joinable()) thread.join();
        }
        // The destructor joins the thread, so it never outlives this frame, which it reads by
        // reference.
        ~Watchdog() { stop(); }
    } watchdog;
    if (!nested) {
        // NO_TIME_LIMIT gives the largest time point, so the hook never sees the deadline pass.
        deadline_ = limit == PluginHostOptions::NO_TIME_LIMIT ? std::chrono::steady_clock::time_point::max()
                                                              : std::chrono::steady_clock::now() + limit;
        timed_out_ = false;
        running_ = true;
        lua_sethook(L, &PluginHost::hook, LUA_MASKCOUNT, kHookCount);
        const auto deadline = deadline_;
        const bool limited = limit != PluginHostOptions::NO_TIME_LIMIT;
        const std::string limit_text = limited ? seconds_text(limit) : "";
        // What the caller must do before the process ends; any failure of it
        // still ends the process.
        auto end_process = [before = options_.before_forced_end](const std::string& why) {
            std::string done;
            if (before) {
                try {
                    done = before();
                } catch (...) {
                    done = "\ncould not clean up before the end\n";
                }
            }
            force_exit((done + why).c_str());
        };
        watchdog.thread = std::thread([this, &watchdog, deadline, limited, limit_text, what, end_process] {
            using clock = std::chrono::steady_clock;
            constexpr auto grace = std::chrono::seconds(1);
            std::optional<clock::time_point> interrupt_seen;
            std::unique_lock<std::mutex> lock(watchdog.mu);
            // Wakes every 100 ms until stop() sets done.
            while (!watchdog.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return watchdog.done; })) {
                auto now = clock::now();
                if (interrupt_pending() && !interrupt_seen) interrupt_seen = now;
                // Acts only while a pattern function runs in C; otherwise the hook handles time
                // and interrupts. With a 10 s limit, a gsub still running at 11 s ends the
                // process.
                if (library_calls_.load() == 0) continue;
                if (interrupt_seen && now - *interrupt_seen >= grace) end_process("\nKeyboard Interrupt\n");
                if (limited && now >= deadline + grace) {
                    std::string why = fmt::format(
                        "\nplug-in {} was stopped: time limit of {} s exceeded inside a string pattern search\n", what,
                        limit_text);
                    end_process(why);
                }
            }
        });
    }
    // The handler sits at base, and only one result is kept.
    int rc = lua_pcall(L, nargs, 1, base);
    if (!nested) {
        // The watchdog is joined and the hook removed before running_ is cleared.
        watchdog.stop();
        lua_sethook(L, nullptr, 0, 0);
        running_ = false;
    }
    // Removes the handler, which leaves the result or the error value on top.
    lua_remove(L, base);
    if (rc == LUA_OK) return;

    // The error value is {value, traceback} from the handler, or the bare
    // value when the handler did not run (out of memory).
    std::string traceback;
    // Replaces {value, traceback} with its value and keeps the traceback text.
    if (lua_type(L, -1) == LUA_TTABLE && lua_rawlen(L, -1) == 2) {
        lua_rawgeti(L, -1, 2);
        if (const char* tb = lua_tostring(L, -1)) traceback = tb;
        lua_pop(L, 1);
        lua_rawgeti(L, -1, 1);
        lua_remove(L, -2);
    }
    // A failing host callback leaves a userdata; its first user value holds the message.
    std::exception_ptr failure = host_failure_of(L, -1);
    std::string msg;
    if (failure) {
        lua_getiuservalue(L, -1, 1);
        if (const char* s = lua_tostring(L, -1)) msg = s;
        lua_pop(L, 1);
    } else if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
        msg = lua_tostring(L, -1);
    } else {
        msg = fmt::format("(error value is a {})", luaL_typename(L, -1));
    }
    lua_pop(L, 1);
    // An out-of-memory error is reported with the configured limit.
    if (rc == LUA_ERRMEM) msg = fmt::format("not enough memory (limit {} bytes)", options_.memory_limit);

    stdio->log(ERROR, fmt::format("plug-in {} failed: {}{}{}", what, msg, traceback.empty() ? "" : "\n", traceback));
    // The host's own exception is rethrown with its type, after logging.
    if (failure) std::rethrow_exception(failure);
    // Only a top-level call reports a timeout. Inside a nested call, the failure rises as an
    // ordinary error to the outer call, which then reports the timeout.
    if (timed_out_ && !nested)
        throw PluginTimeoutError(
            fmt::format("plug-in {} was stopped: time limit of {} s exceeded", what, seconds_text(limit)));
    throw PluginError(fmt::format("plug-in {} failed: {}", what, msg));
}

LuaPlugin& PluginHost::load(const PluginModulePtr& module) {
    auto it = loaded_.find(module->path());
    // A path already loaded returns the same plug-in without running the chunk again.
    if (it != loaded_.end()) return *it->second;
    lua_State* L = L_;
    // Each module directory is recorded once, in load order; require searches them in that order.
    if (std::find(dirs_.begin(), dirs_.end(), module->dir()) == dirs_.end()) dirs_.push_back(module->dir());

    const std::string chunkname = "@" + module->path();
    // The "@" prefix makes Lua use the path in messages; mode "t" refuses binary chunks.
    int rc = luaL_loadbufferx(L, module->source().data(), module->source().size(), chunkname.c_str(), "t");
    if (rc != LUA_OK) {
        std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "cannot load";
        lua_pop(L, 1);
        stdio->log(ERROR, fmt::format("plug-in {} failed to load: {}", module->path(), msg));
        throw PluginError(fmt::format("plug-in file {} failed to load: {}", module->path(), msg));
    }
    // Runs the module's top-level code under the default limit; its single result is popped.
    protected_call(0, module->path(), options_.time_limit);
    lua_pop(L, 1);

    lua_getglobal(L, module->name().c_str());
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        throw PluginMissingTableError(fmt::format("plug-in file {} defines no global table named \"{}\"", module->path(),
                                      module->name()));
    }
    // luaL_ref pops the table and keeps it alive in the registry under ref.
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    auto plugin = std::unique_ptr<LuaPlugin>(new LuaPlugin(this, module, ref));
    return *loaded_.emplace(module->path(), std::move(plugin)).first->second;
}

// require(name): a module `a.b` is the file a/b.lua inside a directory that
// a loaded plug-in came from; nothing outside those directories is read.
int PluginHost::lua_require(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    // Only the name is kept, at index 1.
    lua_settop(L, 1);
    // Pushes the file's real path and its text.
    host_call(L, [name](lua_State* L) {
        // "util.text" passes; "../x", "a..b" and "a/b" are refused.
        static const std::regex valid("[A-Za-z0-9_]+(\\.[A-Za-z0-9_]+)*");
        if (!std::regex_match(name, valid))
            throw PluginError(fmt::format("require(\"{}\"): module names are words separated by dots", name));
        std::string rel = name;
        std::replace(rel.begin(), rel.end(), '.', '/');
        PluginHost& host = from(L);
        // The first directory, in load order, that holds the file is used.
        for (const auto& dir : host.dirs_) {
            std::string candidate = dir + "/" + rel + ".lua";
            std::string real = real_path(candidate);
            if (real.empty()) continue;
            std::string real_dir = real_path(dir);
            // The resolved file must start with the resolved directory plus "/". A link from
            // /p/x.lua to /etc/x.lua is refused.
            if (real_dir.empty() || real.compare(0, real_dir.size() + 1, real_dir + "/") != 0)
                throw PluginError(fmt::format("require(\"{}\"): {} lies outside the plug-in directory", name, real));
            // The same owner and mode rules as for plug-in files apply.
            PluginModule::check_permissions(real);
            std::string text = read_file(real);
            lua_pushlstring(L, real.data(), real.size());
            lua_pushlstring(L, text.data(), text.size());
            return 2;
        }
        throw PluginError(fmt::format("require(\"{}\"): no {}.lua in the plug-in directory", name, rel));
    });
    // Stack: name, real path, text.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, "vxdiag.required");
    lua_pushvalue(L, 2);
    // A module already required returns its cached value.
    if (lua_rawget(L, -2) != LUA_TNIL) return 1;
    lua_pop(L, 1);
    size_t len = 0;
    const char* text = lua_tolstring(L, 3, &len);
    lua_pushfstring(L, "@%s", lua_tostring(L, 2));
    if (luaL_loadbufferx(L, text, len, lua_tostring(L, -1), "t") != LUA_OK) return lua_error(L);
    // Like the standard require, the chunk gets the module name as its argument and one result is
    // kept.
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        // A nil result is stored as true, so the cache entry is never nil and the module is not
        // run again.
        lua_pushboolean(L, 1);
    }
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    // Stores the value under the real path in the cache table at index 4, and the value is
    // returned.
    lua_rawset(L, 4);
    return 1;
}

}  // namespace vxdiag
