/*
 * Converts values between Lua and the program's Value type, carries C++ exceptions through Lua
 * errors, and fills the `vx` table with console and quoting functions. to_value walks a table raw
 * and returns an array when its keys are exactly 1..n, otherwise an object ordered by key text.
 * push goes the other way: a null inside a container becomes the `vx.null` sentinel, because a nil
 * cannot be stored as a table entry. A host exception travels as a userdata that holds the
 * exception_ptr and keeps its message as a user value, so host_failure_of can recover the failure
 * after the Lua error has unwound.
 */
#include "common/plugin/vx_library.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/sql_util.hpp"

namespace vxdiag {

namespace {

// to_value refuses tables nested deeper than this. This also stops a table that contains itself,
// which raw traversal would otherwise follow forever.
constexpr int kMaxDepth = 64;
char null_sentinel;  // its address is `vx.null`
// Registry name of the metatable shared by every failure userdata; host_failure_of compares
// against it, so no other userdata is taken for a failure.
constexpr const char* kFailureMeta = "vxdiag.host_failure";

// Number keys are formatted without lua_tolstring, which would turn the key on the stack into a
// string and break the lua_next traversal; key 3 gives "3", key 1.5 gives "1.5", and any other key
// type throws.
std::string key_text(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TSTRING: {
            size_t len = 0;
            const char* s = lua_tolstring(L, index, &len);
            return std::string(s, len);
        }
        case LUA_TNUMBER:
            if (lua_isinteger(L, index)) return std::to_string(lua_tointeger(L, index));
            return fmt::format("{}", lua_tonumber(L, index));
        default:
            throw PluginError(fmt::format("a table key of type {} cannot be converted", luaL_typename(L, index)));
    }
}

Value to_value(lua_State* L, int index, int depth) {
    // Made absolute so the index still names the same slot after lua_next and the recursion push
    // above it.
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
        case LUA_TNIL:
        case LUA_TNONE:
            return nullptr;
        case LUA_TBOOLEAN:
            return lua_toboolean(L, index) != 0;
        case LUA_TNUMBER:
            if (lua_isinteger(L, index)) return static_cast<int64_t>(lua_tointeger(L, index));
            return lua_tonumber(L, index);
        case LUA_TSTRING: {
            size_t len = 0;
            const char* s = lua_tolstring(L, index, &len);
            return std::string(s, len);
        }
        case LUA_TLIGHTUSERDATA:
            // Any other light userdata falls through to the conversion error below.
            if (lua_touserdata(L, index) == &null_sentinel) return nullptr;
            break;
        case LUA_TTABLE: {
            if (depth >= kMaxDepth)
                throw PluginError("a table nested too deeply (does it contain itself?) cannot be converted");
            if (!lua_checkstack(L, 4)) throw PluginError("Lua stack exhausted while converting a table");
            // Raw traversal: no metamethod runs outside the plug-in's protected call.
            struct Member {
                lua_Integer index;  // > 0 for a positive whole-number key
                std::string key;
                Value value;
            };
            std::vector<Member> members;
            lua_Integer max_index = 0;
            size_t indexed = 0;
            lua_pushnil(L);
            while (lua_next(L, index) != 0) {
                lua_Integer i = 0;
                if (lua_type(L, -2) == LUA_TNUMBER && lua_isinteger(L, -2) && lua_tointeger(L, -2) > 0) {
                    i = lua_tointeger(L, -2);
                    ++indexed;
                    max_index = std::max(max_index, i);
                }
                std::string key = key_text(L, -2);
                members.push_back({i, std::move(key), to_value(L, -1, depth + 1)});
                lua_pop(L, 1);
            }
            // Keys are exactly 1..n only when every key is a positive integer and the largest
            // equals the count: {10,20,30} gives count 3, max 3, an array; {[1]="a",[3]="b"} gives
            // count 2, max 3, an object with keys "1" and "3". An empty table becomes an empty
            // object.
            if (!members.empty() && indexed == members.size() && static_cast<size_t>(max_index) == indexed) {
                Value arr = Value::array();
                auto& items = arr.get_ref<Value::array_t&>();
                items.resize(indexed);
                for (auto& m : members) items[static_cast<size_t>(m.index - 1)] = std::move(m.value);
                return arr;
            }
            // Sorting by key text makes the object's member order independent of Lua's hash order.
            std::sort(members.begin(), members.end(),
                      [](const Member& a, const Member& b) { return a.key < b.key; });
            Value obj = Value::object();
            for (auto& m : members) obj[m.key] = std::move(m.value);
            return obj;
        }
        default:
            break;
    }
    throw PluginError(fmt::format("a Lua {} cannot be converted to a value", luaL_typename(L, index)));
}

// `nested` is false only at the top level, where null becomes a plain nil; inside arrays and
// objects it becomes the sentinel so the entry is kept.
void push(lua_State* L, const Value& v, bool nested) {
    // Room for a new table, a key and a value at once, as the object case below needs.
    luaL_checkstack(L, 3, "converting a value");
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            if (nested)
                push_null(L);
            else
                lua_pushnil(L);
            return;
        case Value::value_t::boolean:
            lua_pushboolean(L, v.get<bool>());
            return;
        case Value::value_t::number_integer:
            lua_pushinteger(L, v.get<int64_t>());
            return;
        case Value::value_t::number_unsigned: {
            auto u = v.get<uint64_t>();
            // Values above LUA_MAXINTEGER become floats and lose precision past 2^53.
            if (u <= static_cast<uint64_t>(LUA_MAXINTEGER))
                lua_pushinteger(L, static_cast<lua_Integer>(u));
            else
                lua_pushnumber(L, static_cast<lua_Number>(u));
            return;
        }
        case Value::value_t::number_float:
            lua_pushnumber(L, v.get<double>());
            return;
        case Value::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            lua_pushlstring(L, s.data(), s.size());
            return;
        }
        // Bytes go over as a Lua string, so to_value reads them back as a string, not as binary.
        case Value::value_t::binary: {
            const auto& b = v.get_binary();
            lua_pushlstring(L, reinterpret_cast<const char*>(b.data()), b.size());
            return;
        }
        case Value::value_t::array: {
            lua_createtable(L, static_cast<int>(v.size()), 0);
            lua_Integer i = 1;
            for (const auto& item : v) {
                push(L, item, true);
                // Lua sequences start at 1, so the first item goes to index 1.
                lua_rawseti(L, -2, i++);
            }
            return;
        }
        case Value::value_t::object: {
            lua_createtable(L, 0, static_cast<int>(v.size()));
            for (auto it = v.begin(); it != v.end(); ++it) {
                lua_pushlstring(L, it.key().data(), it.key().size());
                push(L, it.value(), true);
                lua_rawset(L, -3);
            }
            return;
        }
    }
}

// --- the failure carried through Lua -----------------------------------

int failure_gc(lua_State* L) {
    // Lua frees userdata memory without running C++ destructors, so __gc destroys the
    // exception_ptr placed there by push_host_failure and releases the exception.
    auto* p = static_cast<std::exception_ptr*>(luaL_checkudata(L, 1, kFailureMeta));
    p->~exception_ptr();
    return 0;
}

int failure_tostring(lua_State* L) {
    luaL_checkudata(L, 1, kFailureMeta);
    // Returns the message saved as user value 1 when the failure was made, without rethrowing.
    lua_getiuservalue(L, 1, 1);
    return 1;
}

std::string failure_text(const std::exception_ptr& e) {
    try {
        // Rethrowing is the only way to reach what(); an exception not derived from std::exception
        // gets a fixed text.
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// --- console -----------------------------------------------------------

// Joins the arguments with tabs, each through tostring.
void push_joined(lua_State* L) {
    int n = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) luaL_addchar(&b, '\t');
        // luaL_tolstring applies __tostring and pushes its result, which luaL_addvalue then moves
        // into the buffer.
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
}

template <void (IO::*Op)(std::string_view, const MsgOptions&)>
int console_op(lua_State* L) {
    // The joined string stays on the stack, so `s` remains valid while host_call runs the console
    // method.
    push_joined(L);
    size_t len = 0;
    const char* s = lua_tolstring(L, -1, &len);
    return host_call(L, [&](lua_State* L) {
        (PluginHost::from(L).console().get()->*Op)(std::string_view(s, len), MsgOptions{});
        return 0;
    });
}

int lua_sql_literal(lua_State* L) {
    // A missing argument, nil and `vx.null` all give NULL; true and false give TRUE and FALSE.
    if (lua_isnoneornil(L, 1) || is_null(L, 1)) {
        lua_pushliteral(L, "NULL");
        return 1;
    }
    if (lua_type(L, 1) == LUA_TBOOLEAN) {
        lua_pushstring(L, lua_toboolean(L, 1) ? "TRUE" : "FALSE");
        return 1;
    }
    if (lua_type(L, 1) == LUA_TNUMBER) {
        // Numbers are written as numbers: their text holds nothing to escape.
        // inf and nan have no SQL literal; their text would read as a column name.
        if (!lua_isinteger(L, 1) && !std::isfinite(lua_tonumber(L, 1)))
            return host_call(L, [](lua_State*) -> int {
                throw VXDIAGInvalidArgs(std::string("vx.sql_literal: inf and nan have no SQL literal"));
            });
        // Integer 42 gives "42" and float 1.5 gives "1.5", written as Lua prints them.
        luaL_tolstring(L, 1, nullptr);
        return 1;
    }
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    return host_call(L, [&](lua_State* L) {
        std::string out = SQLUtil::sql_literal(std::string_view(s, len));
        lua_pushlstring(L, out.data(), out.size());
        return 1;
    });
}

int lua_sql_ident(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    return host_call(L, [&](lua_State* L) {
        std::string out;
        try {
            out = SQLUtil::sql_ident(std::string_view(s, len));
        } catch (const std::invalid_argument& e) {
            // Rethrown as the program's own invalid-arguments kind, which is the kind the
            // plug-in's caller sees.
            throw VXDIAGInvalidArgs(std::string(e.what()));
        }
        lua_pushlstring(L, out.data(), out.size());
        return 1;
    });
}

int lua_shell_quote(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    return host_call(L, [&](lua_State* L) {
        std::string out = shell_quote(std::string_view(s, len));
        lua_pushlstring(L, out.data(), out.size());
        return 1;
    });
}

}  // namespace

// Conversion starts at depth 0 against kMaxDepth.
Value lua_to_value(lua_State* L, int index) { return to_value(L, index, 0); }

// Top level, so a null becomes nil rather than the sentinel.
void push_value(lua_State* L, const Value& v) { push(L, v, false); }

void push_null(lua_State* L) { lua_pushlightuserdata(L, &null_sentinel); }

bool is_null(lua_State* L, int index) {
    return lua_type(L, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L, index) == &null_sentinel;
}

void raise_host_failure(lua_State* L, std::exception_ptr& e) {
    // Build the error value with no C++ object left in this frame, since
    // lua_error leaves it by a long jump.
    push_host_failure(L, e);
    lua_error(L);
    __builtin_unreachable();
}

// Leaves one failure userdata on top of the stack. The message string is built in its own block,
// so its std::string is destroyed before lua_newuserdatauv, which can raise a memory error by a
// long jump.
void push_host_failure(lua_State* L, std::exception_ptr& e) {
    {
        std::string text = failure_text(e);
        lua_pushlstring(L, text.data(), text.size());
    }
    void* mem = lua_newuserdatauv(L, sizeof(std::exception_ptr), 1);
    // From here the userdata owns the exception; failure_gc destroys it.
    new (mem) std::exception_ptr(std::move(e));
    // The stack goes from text, userdata to userdata, text; lua_setiuservalue then pops the text
    // into the userdata's slot 1.
    lua_insert(L, -2);
    lua_setiuservalue(L, -2, 1);
    // The metatable is made once per state and reused for every later failure.
    if (luaL_newmetatable(L, kFailureMeta)) {
        lua_pushcfunction(L, failure_gc);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, failure_tostring);
        lua_setfield(L, -2, "__tostring");
    }
    lua_setmetatable(L, -2);
}

std::exception_ptr host_failure_of(lua_State* L, int index) {
    // lua_getmetatable pushes nothing when it fails, so only the success path has two values to
    // pop.
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
    luaL_getmetatable(L, kFailureMeta);
    bool ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    if (!ours) return nullptr;
    // Returns a copy; the userdata keeps its own until it is collected.
    return *static_cast<std::exception_ptr*>(lua_touserdata(L, index));
}

// Expects the `vx` table on top of the stack; after each push the table sits at -2, where
// lua_setfield stores the value and pops it.
void open_vx_library(lua_State* L, PluginHost& host) {
    push_null(L);
    lua_setfield(L, -2, "null");
    lua_pushcfunction(L, console_op<&IO::print>);
    lua_setfield(L, -2, "print");
    lua_pushcfunction(L, console_op<&IO::warn>);
    lua_setfield(L, -2, "warn");
    lua_pushcfunction(L, console_op<&IO::error>);
    lua_setfield(L, -2, "error");
    lua_pushcfunction(L, console_op<&IO::verbose>);
    lua_setfield(L, -2, "verbose");
    lua_pushcfunction(L, lua_sql_literal);
    lua_setfield(L, -2, "sql_literal");
    lua_pushcfunction(L, lua_sql_ident);
    lua_setfield(L, -2, "sql_ident");
    lua_pushcfunction(L, lua_shell_quote);
    lua_setfield(L, -2, "shell_quote");
}

}  // namespace vxdiag
