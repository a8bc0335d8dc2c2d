#pragma once
// The Lua side of a root-cause run: `vx.rca` (records, the run's Result),
// `vx.read_lines` and the host objects a scene receives (the context, the
// node records' `ssher` clients, `vx_connector`, `gather_log`).
struct lua_State;

namespace vxdiag {
class PluginHost;
}

namespace vxdiag::rca {

// Adds `rca` and `read_lines` to the `vx` table on top of the stack.
void bind_run_library(lua_State* L, PluginHost& host);
// Pushes the run's context object (what `init` receives).
int push_context(lua_State* L);

}  // namespace vxdiag::rca
