#pragma once
// Writing host functions for plug-ins: the `vx` library's building blocks.
// Include this (it pulls in the Lua headers) only where bindings are made.
//
// A binding is registered with PluginHost::register_binding (process-wide) or
// PluginHostOptions::bindings (one host) and adds fields to the `vx` table:
//
//     PluginHost::register_binding("ssh", [](lua_State* L, PluginHost& host) {
//         lua_pushcfunction(L, my_function);
//         lua_setfield(L, -2, "my_function");
//     });
//
// Host functions do their C++ work inside host_call so that no C++ exception
// and no C++ object crosses a Lua error.
#include <exception>
#include <lua.hpp>
#include <string>

#include "common/plugin/plugin_host.hpp"
#include "common/value.hpp"

namespace vxdiag {

// Converts between Lua and Value. Tables with keys 1..n become arrays, other
// tables objects (keys sorted), an empty table an empty object; `vx.null`
// and nil inside tables are null. Functions, userdata and threads cannot be
// converted (PluginError), nor tables nested deeper than 64 levels.
Value lua_to_value(lua_State* L, int index);
// Pushes one value. A null at the top level is nil, inside tables `vx.null`.
void push_value(lua_State* L, const Value& v);
void push_null(lua_State* L);
bool is_null(lua_State* L, int index);

// Raises a Lua error carrying the failure `e` (moved out, so nothing is left
// to destroy in the caller's frame); when that error leaves the plug-in,
// LuaPlugin::call rethrows it unchanged. Never returns.
[[noreturn]] void raise_host_failure(lua_State* L, std::exception_ptr& e);
// Pushes the error value raise_host_failure would raise, without raising it
// (a failure object a plug-in raises itself with error()).
void push_host_failure(lua_State* L, std::exception_ptr& e);
// The failure carried by a Lua error value, or null.
std::exception_ptr host_failure_of(lua_State* L, int index);

// Runs `f(L)`, which returns the number of results it pushed; a C++ failure
// becomes a Lua error (raise_host_failure). Read Lua arguments that may raise
// a Lua error (luaL_check*) before calling, not inside `f`.
template <class F>
int host_call(lua_State* L, F&& f) {
    std::exception_ptr failure;
    int n = 0;
    try {
        n = f(L);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) raise_host_failure(L, failure);
    return n;
}

// Adds the built-in members of `vx` to the table on top of the stack.
void open_vx_library(lua_State* L, PluginHost& host);

}  // namespace vxdiag
