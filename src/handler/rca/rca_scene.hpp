#pragma once
// Root-cause scenes in Lua. A scene file `<stem>.lua` makes its global from
// the host's base class: `<stem> = RcaScene:new("<stem>")`, then defines
// `get_scene_info` and `execute` as methods. `rca_exception` offers the four
// failure kinds. Every scene of a process lives in one interpreter, the
// scene host, on the main thread.
#include <chrono>
#include <string>

#include "common/io/io.hpp"
#include "common/plugin/plugin_host.hpp"

namespace vxdiag::rca {

// The limit of one call into a scene (its `execute` may gather logs).
inline constexpr std::chrono::milliseconds kSceneCallLimit{std::chrono::hours(1)};

// Makes `RcaScene` and `rca_exception` part of every plug-in host made from
// now on in this process (the loader's check runs the file in a host of its
// own). Idempotent.
void register_scene_library();

// The interpreter holding the scene objects; made on first use with `io`.
PluginHost& scene_host(const IOPtr& io);

}  // namespace vxdiag::rca
