/*
 * Provides the Lua base class that root-cause scenes build on, the `rca_exception` constructors,
 * and the single interpreter of the process that runs scenes. register_scene_library registers the
 * "rca_run" and "rca_scene" bindings once. scene_host calls it before constructing its PluginHost,
 * so that host gets both bindings. The base class is compiled from embedded Lua source and run
 * with lua_fail as its only argument. This gives the base methods a way to raise host failures
 * whose text is exactly the string they pass.
 */
#include "handler/rca/rca_scene.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/plugin/vx_library.hpp"
#include "handler/rca/rca_exception.hpp"
#include "handler/rca/rca_lua.hpp"

namespace vxdiag::rca {

namespace {

// The base class. `fail` raises a plain failure with exactly its text.
constexpr const char* kSceneBase = R"LUA(
local fail = ...
local RcaScene = {}
RcaScene.__index = RcaScene

function RcaScene:new(name)
  local scene = setmetatable({}, self)
  scene.__index = scene
  scene.name = name or "RcaScene"
  return scene
end

-- Fills the fields from the run's context; a scene's own init calls it first.
function RcaScene:init(context)
  self.context = context
  self.stdio = vx
  self.record = vx.rca.RCA_ResultRecord()
  self.Result = vx.rca.Result(context)
  self.Result:add_record(self.record)
  self.vxserver_nodes = context:get_variable("vxserver_nodes") or {}
  self.vxproxy_nodes = context:get_variable("vxproxy_nodes") or {}
  self.wqm_nodes = context:get_variable("wqm_nodes") or {}
  self.report = context:get_variable("report")
  self.vxserver_version = context:get_variable("vxserver_version") or ""
  self.vxproxy_version = context:get_variable("vxproxy_version") or ""
  self.vx_connector = context:get_variable("vx_connector")
  self.store_dir = context:get_variable("store_dir")
  self.work_path = self.store_dir
  self.vx_cluster = context:get_variable("vx_cluster")
  self.input_parameters = context:get_variable("input_parameters") or {}
  self.gather_log = context:get_variable("gather_log")
  if self.vxserver_version ~= "" then
    self.record:add_record("vxserver version: " .. self.vxserver_version)
  end
end

function RcaScene:export_result()
  return self.Result:export()
end

-- The records data of the command's result.
function RcaScene:_records_data()
  return self.Result:records_data()
end

function RcaScene:get_all_tenants_id()
  local ok, res = pcall(function()
    if self.vx_connector == nil then fail("vx_connector is None") end
    local rows = self.vx_connector:execute_sql("select tenant_id from vexora.__all_tenant;")
    return rows[1]
  end)
  if not ok then fail("run rca's get_all_tenants_id. Exception: " .. tostring(res)) end
  return res
end

function RcaScene:get_scene_info()
  fail("rca (" .. tostring(self.name) .. ")  scene.get_scene_info() undefined")
end

function RcaScene:execute()
  fail("rca (" .. tostring(self.name) .. ") scene.execute() undefined")
end

function RcaScene:get_result()
  fail("rca (" .. tostring(self.name) .. ") scene.get_result() undefined")
end

return RcaScene
)LUA";

// The message is copied with its length, so embedded zero bytes survive. Throwing inside host_call
// turns it into a host failure that the scene's pcall or the caller receives.
int lua_fail(lua_State* L) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, 1, &len);
    std::string msg(s, len);
    return host_call(L, [&](lua_State*) -> int { throw VXDIAGException(msg); });
}

// rca_exception.<Kind>(message [, object]): the failure value, for error().
template <class Kind>
int make_exception(lua_State* L) {
    // luaL_tolstring accepts any value, honouring __tostring, and pushes the converted string. The
    // pop removes that pushed copy once it has been taken.
    std::string msg;
    {
        size_t len = 0;
        const char* s = luaL_tolstring(L, 1, &len);
        msg.assign(s, len);
        lua_pop(L, 1);
    }
    std::optional<Value> obj;
    // The optional second argument is converted to a Value. If it cannot be converted, its string
    // form is kept instead, so creating the exception never fails because of the object.
    if (!lua_isnoneornil(L, 2)) {
        try {
            obj = lua_to_value(L, 2);
        } catch (const std::exception&) {
            size_t len = 0;
            const char* s = luaL_tolstring(L, 2, &len);
            obj = Value(std::string(s, len));
            lua_pop(L, 1);
        }
    }
    // The failure value is pushed and returned, not raised. A scene raises it by passing it to
    // error().
    std::exception_ptr e = std::make_exception_ptr(Kind(std::move(msg), std::move(obj)));
    push_host_failure(L, e);
    return 1;
}

void bind_scene_library(lua_State* L, PluginHost&) {
    // The four constructors are gathered in a table on the stack and then published as the global
    // `rca_exception`.
    lua_newtable(L);
    lua_pushcfunction(L, make_exception<RCAInitException>);
    lua_setfield(L, -2, "RCAInitException");
    lua_pushcfunction(L, make_exception<RCAExecuteException>);
    lua_setfield(L, -2, "RCAExecuteException");
    lua_pushcfunction(L, make_exception<RCANotNeedExecuteException>);
    lua_setfield(L, -2, "RCANotNeedExecuteException");
    lua_pushcfunction(L, make_exception<RCAReportException>);
    lua_setfield(L, -2, "RCAReportException");
    lua_setglobal(L, "rca_exception");

    // The chunk is loaded in text-only mode under the name "RcaScene". On failure, the message is
    // the string left on top of the stack.
    if (luaL_loadbufferx(L, kSceneBase, std::char_traits<char>::length(kSceneBase), "=RcaScene", "t") != LUA_OK)
        throw PluginError(fmt::format("the RcaScene base does not load: {}", lua_tostring(L, -1)));
    lua_pushcfunction(L, lua_fail);
    // lua_fail becomes the chunk's `...`, which is the local `fail`. The chunk's single result,
    // the class table, is what becomes the global.
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) throw PluginError(fmt::format("the RcaScene base failed: {}", lua_tostring(L, -1)));
    lua_setglobal(L, "RcaScene");
}

}  // namespace

void register_scene_library() {
    // Registering twice would add the bindings twice, so later calls do nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        PluginHost::register_binding("rca_run", bind_run_library);
        PluginHost::register_binding("rca_scene", bind_scene_library);
    });
}

PluginHost& scene_host(const IOPtr& io) {
    // Never destroyed: the host clients and connectors its objects hold live
    // until the process ends, past the static destructors of their libraries.
    static PluginHost* host = nullptr;
    // Only the first call's `io` is used; later calls return the existing host and ignore their
    // argument.
    if (!host) {
        register_scene_library();
        // The bindings are registered before construction, so this host receives both RcaScene and
        // the run library. Each call into a scene may run for up to an hour.
        host = new PluginHost(io, PluginHostOptions{kSceneCallLimit});
    }
    return *host;
}

}  // namespace vxdiag::rca
