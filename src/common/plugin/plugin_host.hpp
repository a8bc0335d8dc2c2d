#pragma once
// The Lua 5.4 plug-in host. Gather code scenes, redaction plug-ins,
// inspection tasks and root-cause scenes are `.lua` files that define a global
// table named like the file's stem. A `PluginModule` is such a file read and
// checked once per process; a `PluginHost` is one sandboxed interpreter state,
// owned by one thread, in which modules are run and their functions called.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/io/io.hpp"
#include "common/value.hpp"

struct lua_State;
struct lua_Debug;

namespace vxdiag {

// A plug-in failed to load or to run (syntax error, runtime error, missing
// table or function, a value that cannot cross into the program).
class PluginError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "PluginError"; }
};

// A plug-in file ran but defined no global table named like the file.
class PluginMissingTableError : public PluginError {
public:
    using PluginError::PluginError;
    const char* kind() const override { return "PluginMissingTableError"; }
};

// A plug-in ran past its time limit and was stopped.
class PluginTimeoutError : public PluginError {
public:
    using PluginError::PluginError;
    const char* kind() const override { return "PluginTimeoutError"; }
};

// A plug-in file as read from disk: checked once per process, shared
// read-only by every thread that runs it.
class PluginModule {
public:
    // Reads and checks the file: a regular `<stem>.lua` file, not writable by
    // group or others, whose stem is a Lua name. Throws PluginError.
    static std::shared_ptr<const PluginModule> read(const std::string& path);

    const std::string& name() const { return name_; }       // the stem
    const std::string& path() const { return path_; }       // absolute path
    const std::string& dir() const { return dir_; }         // directory holding it
    const std::string& source() const { return source_; }

    // True when `stem` can name a Lua global (letters, digits, "_", not a keyword).
    static bool valid_name(const std::string& stem);
    // Throws PluginError when the file is group- or world-writable.
    static void check_permissions(const std::string& path);

private:
    std::string name_, path_, dir_, source_;
};

using PluginModulePtr = std::shared_ptr<const PluginModule>;

class PluginHost;

// One module's table inside one host. Valid while its host lives; used only
// on the host's thread.
class LuaPlugin {
public:
    const std::string& name() const;
    const PluginModule& module() const { return *module_; }
    bool has_function(const std::string& fn) const;
    // True when `<table>[key]` is not nil.
    bool has_field(const std::string& key) const;
    // Calls `<name>.<fn>(args...)` under the host's time limit (or the given
    // one) and returns its first result (nil becomes null). Lua errors come
    // back as PluginError / PluginTimeoutError, or as the original failure
    // kind when a host function raised it; the traceback goes to the trace log.
    Value call(const std::string& fn, const std::vector<Value>& args = {},
               std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
    // As call(), with the arguments pushed by `push_args` (which returns how
    // many it pushed) inside the protected call: for host objects that are
    // no plain values, such as tables of host functions.
    Value call_with(const std::string& fn, const std::function<int(lua_State*)>& push_args,
                    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
    // call() and call_with() as methods, `<name>:<fn>(args...)`: the table
    // itself is the first argument.
    Value call_method(const std::string& fn, const std::vector<Value>& args = {},
                      std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
    Value call_method_with(const std::string& fn, const std::function<int(lua_State*)>& push_args,
                           std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
    Value get_field(const std::string& key) const;
    void set_field(const std::string& key, const Value& v);
    // Sets `<table>[key]` to the state's global `global` (for example the
    // `vx` library, handed to plug-ins that keep a console field).
    void set_field_to_global(const std::string& key, const std::string& global);

private:
    friend class PluginHost;
    // Pushes `<table>[key]`, looked up inside a protected call (metamethods may run).
    void lookup(const std::string& key) const;
    LuaPlugin(PluginHost* host, PluginModulePtr module, int ref) : host_(host), module_(std::move(module)), ref_(ref) {}
    PluginHost* host_;
    PluginModulePtr module_;
    int ref_;  // registry reference of the module's table
};

// A host function set: called with the `vx` table on top of the stack while
// a state is being made; it adds fields to that table (lua_setfield). Later
// bindings (host clients, database, reports) register themselves here.
using VxBinding = std::function<void(lua_State* L, PluginHost& host)>;

struct PluginHostOptions {
    // Limit for loading a module and for each call, against a monotonic
    // clock; NO_TIME_LIMIT for none. Ctrl-C stops a plug-in in any case.
    // Lua code is stopped by a count hook; a pattern search of the string
    // library (C code the hook never reaches) that runs on past the limit,
    // or past an interrupt, ends the process (see protected_call).
    static constexpr std::chrono::milliseconds NO_TIME_LIMIT = std::chrono::milliseconds::max();
    std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
    // Memory the state may hold; an allocation past it fails with a Lua
    // "not enough memory" error.
    size_t memory_limit = size_t(1) << 30;
    // Extra bindings for this host only (after the process-wide ones).
    std::vector<VxBinding> bindings;
    // When a call cannot be unwound and must end the process (see
    // time_limit), this runs first, on the watchdog's thread while the call
    // is stuck: the caller removes what must not outlive the run. It must
    // not wait for the stuck call; it returns a line for the user (may be empty).
    std::function<std::string()> before_forced_end;
};

class PluginHost : public SafeStdio {
public:
    explicit PluginHost(IOPtr io = nullptr, PluginHostOptions options = {});
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Adds a binding for every host made afterwards in this process.
    static void register_binding(const std::string& name, VxBinding binding);

    // Runs the module's chunk in this state (once per state and path) and
    // returns its table. Throws PluginError when the chunk fails or runs too
    // long, PluginMissingTableError when it defines no global table named
    // like the file.
    LuaPlugin& load(const PluginModulePtr& module);

    lua_State* state() const { return L_; }
    const IOPtr& console() const { return stdio; }
    const PluginHostOptions& options() const { return options_; }
    // Time left before the running call's deadline (for blocking host
    // functions); the whole limit when nothing runs.
    std::chrono::milliseconds time_left() const;
    // Most memory the state has held at once, in bytes.
    size_t memory_peak() const { return memory_peak_; }

    // The host that owns a state (for host functions).
    static PluginHost& from(lua_State* L);

private:
    friend class LuaPlugin;
    // Runs the function below `nargs` arguments on the stack under a deadline;
    // leaves one result. `what` names the call in messages.
    void protected_call(int nargs, const std::string& what, std::chrono::milliseconds limit);
    void open_sandbox();
    static int lua_require(lua_State* L);
    static void hook(lua_State* L, lua_Debug* ar);
    static int library_call(lua_State* L);
    static int wrapped_gmatch(lua_State* L);
    void wrap_pattern_functions();

    lua_State* L_ = nullptr;
    PluginHostOptions options_;
    std::map<std::string, std::unique_ptr<LuaPlugin>> loaded_;  // by path
    std::vector<std::string> dirs_;  // plug-in directories `require` may read
    std::chrono::steady_clock::time_point deadline_{};
    bool running_ = false;
    bool timed_out_ = false;
    size_t memory_used_ = 0;
    size_t memory_peak_ = 0;
    // Depth of the string library's pattern functions now running: C code
    // that no hook reaches, watched by the call's watchdog instead.
    std::atomic<int> library_calls_{0};
    static void* allocate(void* ud, void* ptr, size_t osize, size_t nsize);
};

}  // namespace vxdiag
