/*
 * Hosts code scenes: a Lua scene module gets a vx API to run the program's gatherers, write files
 * inside the pack directory, open host clients and database connections, and read or change the
 * run's context. Every C function finds its CodeSceneHost through a light-userdata upvalue set by
 * set_closure, and host-side work that can throw runs inside host_call. Host clients and
 * connections live in full userdata holding one owning pointer, freed by __gc or close, after
 * which method calls raise. run_scene calls the module's init with the context, scene name, pack
 * path and two tables of run state, then execute, and copies both tables back into the run whether
 * the scene ends normally or throws.
 */
#include "handler/gather/scenes/code_scene.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/errors.hpp"
#include "common/plugin/plugin_confinement.hpp"
#include "common/plugin/plugin_host.hpp"
#include "common/plugin/vx_library.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/util.hpp"
#include "common/vx_connector.hpp"
#include "handler/gather/gather_ash_report_handler.hpp"
#include "handler/gather/gather_awr_handler.hpp"
#include "handler/gather/gather_core_handler.hpp"
#include "handler/gather/gather_dbms_xplan_handler.hpp"
#include "handler/gather/gather_log/gather_component_log_handler.hpp"
#include "handler/gather/gather_os_info_handler.hpp"
#include "handler/gather/gather_parameters_handler.hpp"
#include "handler/gather/gather_perf_handler.hpp"
#include "handler/gather/gather_plan_monitor_handler.hpp"
#include "handler/gather/gather_table_dump_handler.hpp"
#include "handler/gather/gather_variables_handler.hpp"
#include "handler/gather/gather_vxadmin_handler.hpp"
#include "handler/gather/gather_vxstack2_handler.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshMeta = "vxdiag.scene.ssh_client";
constexpr const char* kDbMeta = "vxdiag.scene.db_connection";

// Valid only inside closures built by set_closure, whose first upvalue is the host pointer.
CodeSceneHost& self(lua_State* L) { return *static_cast<CodeSceneHost*>(lua_touserdata(L, lua_upvalueindex(1))); }

// Raises a Lua error for a non-string argument; the explicit length keeps embedded NUL bytes.
std::string arg_text(lua_State* L, int index) {
    size_t len = 0;
    const char* s = luaL_checklstring(L, index, &len);
    return std::string(s, len);
}

void push_text(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

// Expects the target table on top of the stack and leaves it there with the new closure stored
// under name.
void set_closure(lua_State* L, CodeSceneHost* host, lua_CFunction f, const char* name) {
    lua_pushlightuserdata(L, host);
    lua_pushcclosure(L, f, 1);
    lua_setfield(L, -2, name);
}

// ---- context ---------------------------------------------------------------------------

int ctx_get_variable(lua_State* L) {
    std::string name = arg_text(L, 1);
    Value v;
    // The value is pushed only after host_call returns, so a failure in the lookup never leaves a
    // half-built result on the stack.
    host_call(L, [&](lua_State*) {
        v = self(L).run().context->get_variable(name);
        return 0;
    });
    push_value(L, v);
    return 1;
}

int ctx_set_variable(lua_State* L) {
    std::string name = arg_text(L, 1);
    return host_call(L, [&](lua_State* L) {
        self(L).run().context->set_variable(name, lua_to_value(L, 2));
        return 0;
    });
}

int ctx_get_option(lua_State* L) {
    std::string name = arg_text(L, 1);
    Value v;
    host_call(L, [&](lua_State*) {
        v = Util::get_option(self(L).run().context->options, name);
        return 0;
    });
    push_value(L, v);
    return 1;
}

int ctx_nodes(lua_State* L) {
    // With no argument the kind defaults to vxserver; any other kind than the two allowed raises.
    std::string kind = lua_isnoneornil(L, 1) ? "vxserver" : arg_text(L, 1);
    Value v;
    host_call(L, [&](lua_State*) -> int {
        SceneRun& run = self(L).run();
        if (kind != "vxserver" && kind != "vxproxy")
            throw VXDIAGInvalidArgs(fmt::format("context.nodes: the kind must be 'vxserver' or 'vxproxy', not '{}'", kind));
        // Passwords are cut from the node list before it reaches the scene.
        v = StringUtils::node_cut_passwd_for_log(kind == "vxserver" ? run.servers : run.proxies);
        return 0;
    });
    push_value(L, v);
    return 1;
}

// The configured node a scene's node table stands for (a table of
// context.nodes(), passwords left out); any other table is refused.
Value configured_node(const SceneRun& run, const Value& given, const std::string& who) {
    // Maps a node table back to the configured node it stands for, so a scene cannot reach a host
    // merely by building its own node table.
    return plugin_confinement::configured_node({&run.servers, &run.proxies}, given, who,
                                               "context.nodes(\"vxserver\") or context.nodes(\"vxproxy\")");
}

// ---- host clients ----------------------------------------------------------------------

SshClient& ssh_of(lua_State* L) {
    auto** slot = static_cast<SshClient**>(luaL_checkudata(L, 1, kSshMeta));
    // A null slot means close or __gc already ran on this object.
    if (!*slot) luaL_error(L, "the host client is closed");
    return **slot;
}

int ssh_gc(lua_State* L) {
    auto** slot = static_cast<SshClient**>(luaL_checkudata(L, 1, kSshMeta));
    // close and __gc both come here; resetting the slot makes the second call delete a null
    // pointer, which does nothing.
    delete *slot;
    *slot = nullptr;
    return 0;
}

int ssh_exec_cmd(lua_State* L) {
    SshClient& client = ssh_of(L);
    std::string cmd = arg_text(L, 2);
    std::optional<int> timeout;
    // The timeout argument is optional; without it exec_cmd gets nullopt.
    if (!lua_isnoneornil(L, 3)) timeout = static_cast<int>(luaL_checkinteger(L, 3));
    std::string out;
    host_call(L, [&](lua_State*) {
        out = client.exec_cmd(cmd, timeout);
        return 0;
    });
    push_text(L, out);
    return 1;
}

int ssh_download(lua_State* L) {
    SshClient& client = ssh_of(L);
    std::string remote = arg_text(L, 2), local = arg_text(L, 3);
    std::string path;
    host_call(L, [&](lua_State*) {
        // The local path is resolved inside the pack directory, and the scene receives the
        // resolved path the file was saved to.
        path = CodeSceneHost::confined_path(self(L).run().report_path, local);
        fs::create_directories(fs::path(path).parent_path());
        client.download(remote, path);
        return 0;
    });
    push_text(L, path);
    return 1;
}

int ssh_get_name(lua_State* L) {
    SshClient& client = ssh_of(L);
    std::string s;
    host_call(L, [&](lua_State*) {
        s = client.get_name();
        return 0;
    });
    push_text(L, s);
    return 1;
}

int ssh_get_ip(lua_State* L) {
    SshClient& client = ssh_of(L);
    std::string s;
    host_call(L, [&](lua_State*) {
        s = client.get_ip();
        return 0;
    });
    push_text(L, s);
    return 1;
}

int vx_ssh_client(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    // Trimming to one argument puts the new userdata at index 2; it is what the closure's return
    // of 1 hands back.
    lua_settop(L, 1);
    // The userdata gets its null slot and metatable before connecting, so a failing constructor
    // leaves an object whose __gc frees nothing.
    auto** slot = static_cast<SshClient**>(lua_newuserdatauv(L, sizeof(SshClient*), 0));
    *slot = nullptr;
    luaL_setmetatable(L, kSshMeta);
    return host_call(L, [&](lua_State* L) {
        SceneRun& run = self(L).run();
        Value node = configured_node(run, lua_to_value(L, 1), "vx.ssh_client");
        *slot = new SshClient(*run.context, node);
        // As a shell step's: a command returns when its shell exits, and
        // what it started runs on until the run ends.
        if (run.leftovers) (*slot)->keep_leftovers(run.leftovers);
        return 1;
    });
}

// ---- database ----------------------------------------------------------------------------

VXConnector& db_of(lua_State* L) {
    auto** slot = static_cast<VXConnector**>(luaL_checkudata(L, 1, kDbMeta));
    if (!*slot) luaL_error(L, "the database connection is closed");
    return **slot;
}

int db_gc(lua_State* L) {
    auto** slot = static_cast<VXConnector**>(luaL_checkudata(L, 1, kDbMeta));
    delete *slot;
    *slot = nullptr;
    return 0;
}

int db_query(lua_State* L) {
    VXConnector& db = db_of(L);
    std::string sql = arg_text(L, 2);
    Value out;
    host_call(L, [&](lua_State* L) {
        std::vector<Value> params;
        if (!lua_isnoneornil(L, 3)) {
            Value p = lua_to_value(L, 3);
            // A parameter array gives one bound value per element, a scalar or non-empty object
            // gives one value, and an empty table gives no parameters.
            if (p.is_array())
                params.assign(p.begin(), p.end());
            else if (!(p.is_object() && p.empty()))
                params.push_back(p);
        }
        // The scene's time limit holds on the server too.
        VXConnector::StatementLimit limit(db, PluginHost::from(L).time_left());
        auto [columns, rows] = db.execute_sql_return_columns_and_data(sql, params);
        out = Value{{"columns", columns}, {"rows", rows}};
        return 0;
    });
    push_value(L, out);
    return 1;
}

int vx_db_connect(lua_State* L) {
    // No argument connects to the sys tenant from the cluster configuration; otherwise the
    // argument must be a table.
    bool sys_tenant = lua_isnoneornil(L, 1);
    if (!sys_tenant) luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    auto** slot = static_cast<VXConnector**>(lua_newuserdatauv(L, sizeof(VXConnector*), 0));
    *slot = nullptr;
    luaL_setmetatable(L, kDbMeta);
    return host_call(L, [&](lua_State* L) {
        SceneRun& run = self(L).run();
        if (sys_tenant) {
            const Value& c = run.cluster;
            const Value* sys = c.contains("tenant_sys") ? &c["tenant_sys"] : nullptr;
            auto text = [](const Value* m, const char* k) {
                // A missing or null field reads as an empty string, so an incomplete cluster entry
                // still builds a connector with empty values.
                return m && m->is_object() && m->contains(k) && !(*m)[k].is_null() ? value_text((*m)[k]) : "";
            };
            *slot = new VXConnector(run.context, text(&c, "db_host"), c.value("db_port", Value()), text(sys, "user"),
                                    text(sys, "password"));
        } else {
            std::optional<Value> info = StringUtils::build_db_info_from_env(lua_to_value(L, 1), run.stdio);
            if (!info || !info->contains("host") || !info->contains("port") || !info->contains("user"))
                throw VXDIAGInvalidArgs("vx.db_connect: the connection needs host, port (a whole number) and user");
            std::optional<std::string> database;
            // The database is optional and given only when the built info names one.
            if (info->contains("database")) database = value_text((*info)["database"]);
            *slot = new VXConnector(run.context, value_text((*info)["host"]), (*info)["port"],
                                    value_text((*info)["user"]), info->value("password", std::string()), database);
        }
        return 1;
    });
}

// ---- files and gatherers ---------------------------------------------------------------

int vx_write_file(lua_State* L) {
    std::string relative = arg_text(L, 1);
    size_t len = 0;
    const char* data = luaL_checklstring(L, 2, &len);
    bool append = lua_toboolean(L, 3) != 0;
    std::string path;
    host_call(L, [&](lua_State*) {
        path = CodeSceneHost::confined_path(self(L).run().report_path, relative);
        fs::create_directories(fs::path(path).parent_path());
        // O_NOFOLLOW makes open fail when the last path component is a symbolic link; append mode
        // keeps existing bytes, otherwise the file is truncated.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                        0644);
        if (fd < 0) throw VXDIAGException(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
        size_t done = 0;
        // write may store fewer bytes than asked, so it repeats from the first unwritten byte;
        // EINTR retries, and a result of 0 or an error fails.
        while (done < len) {
            ssize_t n = ::write(fd, data + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // errno is saved before close, which may change it.
                int err = errno;
                ::close(fd);
                throw VXDIAGException(fmt::format("cannot write {}: {}", path, std::strerror(err)));
            }
            done += static_cast<size_t>(n);
        }
        // A failing close is reported as a write failure too.
        if (::close(fd) != 0) throw VXDIAGException(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
        return 0;
    });
    push_text(L, path);
    return 1;
}

int vx_gather(lua_State* L) {
    std::string name = arg_text(L, 1);
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TTABLE);
    Value out;
    host_call(L, [&](lua_State* L) {
        Value options = lua_isnoneornil(L, 2) ? Value::object() : lua_to_value(L, 2);
        // A name no gatherer has is the scene's own mistake and raises; a
        // gatherer that fails is a result the scene reads, and the scene goes on.
        auto names = CodeSceneHost::gatherer_names();
        // For an unknown name run_gatherer throws its list of known names, and that error reaches
        // the scene as a Lua error instead of a result.
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            CodeSceneHost::run_gatherer(self(L).run(), name, options);  // raises: no gatherer of that name
            return 0;
        }
        std::optional<VxdiagResult> r;
        try {
            r = CodeSceneHost::run_gatherer(self(L).run(), name, options);
        } catch (const InterruptedError&) {
            throw;
        } catch (const ExitRequest&) {
            throw;
        } catch (const std::exception& e) {
            std::string why = fmt::format("vx.gather('{0}') failed: {1}", name, e.what());
            self(L).run().stdio->error(why);
            // A failed gatherer is logged and returned as a server-error result; the scene reads
            // code, data and error_data.
            r = VxdiagResult::server_error(why);
        }
        out = Value{{"code", r->code}, {"data", r->data}, {"error_data", r->error_data}};
        return 0;
    });
    push_value(L, out);
    return 1;
}

void new_methods(lua_State* L, const char* meta, lua_CFunction gc,
                 std::initializer_list<std::pair<const char*, lua_CFunction>> methods, CodeSceneHost* host) {
    // The metatable gets __gc, an __index table of methods plus close, and a locked __metatable so
    // scenes can neither read nor replace it.
    luaL_newmetatable(L, meta);
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
    lua_newtable(L);
    for (const auto& [name, f] : methods) set_closure(L, host, f, name);
    // close is a plain function without the host upvalue; the gc functions do not need it.
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "close");
    lua_setfield(L, -2, "__index");
    lua_pushliteral(L, "locked");
    lua_setfield(L, -2, "__metatable");
    // Pops the metatable so the caller's stack is as it was.
    lua_pop(L, 1);
}

// The context argument of init: functions over the run's context.
int push_context(lua_State* L, CodeSceneHost* host) {
    lua_newtable(L);
    set_closure(L, host, ctx_get_variable, "get_variable");
    set_closure(L, host, ctx_set_variable, "set_variable");
    set_closure(L, host, ctx_get_option, "get_option");
    set_closure(L, host, ctx_nodes, "nodes");
    // The options are copied into the table at this call; later changes to the run's options do
    // not show in it.
    push_value(L, host->run().context->options);
    lua_setfield(L, -2, "options");
    // The global vx table is also handed to the scene as context.stdio.
    lua_getglobal(L, "vx");
    lua_setfield(L, -2, "stdio");
    return 1;
}

// Shallow merge where given keys win: base {a:1,b:2} with given {b:3} gives {a:1,b:3}; a
// non-object base starts empty and a non-object given adds nothing.
Value options_over(const Value& base, const Value& given) {
    Value out = base.is_object() ? base : Value::object();
    if (given.is_object())
        for (const auto& [k, v] : given.items()) out[k] = v;
    return out;
}

}  // namespace

CodeSceneHost::CodeSceneHost(SceneRun& run) : run_(run) {
    PluginHostOptions options;
    // Scenes run with no host-wide time limit; db_query sets its own per-statement limit.
    options.time_limit = PluginHostOptions::NO_TIME_LIMIT;
    // The binding receives the table to fill on top of the stack, which set_closure and
    // new_methods both expect and leave there.
    options.bindings.push_back([this](lua_State* L, PluginHost&) {
        set_closure(L, this, vx_gather, "gather");
        set_closure(L, this, vx_write_file, "write_file");
        set_closure(L, this, vx_ssh_client, "ssh_client");
        set_closure(L, this, vx_db_connect, "db_connect");
        new_methods(L, kSshMeta, ssh_gc,
                    {{"exec_cmd", ssh_exec_cmd}, {"download", ssh_download}, {"get_name", ssh_get_name},
                     {"get_ip", ssh_get_ip}},
                    this);
        new_methods(L, kDbMeta, db_gc, {{"query", db_query}}, this);
    });
    // The host is built after the options hold the bindings, so the vx functions are installed
    // when the Lua state is set up.
    host_ = std::make_unique<PluginHost>(run_.stdio, std::move(options));
}

CodeSceneHost::~CodeSceneHost() = default;

void CodeSceneHost::run_scene(const scene::SceneTask& task) {
    // A task without a loaded module is refused before any Lua call.
    if (!task.module) throw VXDIAGException(fmt::format("{0} is not a loaded code scene", task.name));
    lua_State* L = host_->state();
    int vars_ref = LUA_NOREF, env_ref = LUA_NOREF;
    // The scene keeps the two tables between init and execute; they are read
    // back afterwards so later scenes see what it changed.
    auto read_back = [&] {
        // Each ref stays LUA_NOREF until init has been given its table, so a failure before that
        // point skips the copy.
        for (auto [ref, target] : {std::pair{vars_ref, &run_.task_variables}, std::pair{env_ref, &run_.env}}) {
            if (ref == LUA_NOREF) continue;
            lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
            try {
                Value v = lua_to_value(L, -1);
                // Only a table that converts to an object replaces the run's map; any other value
                // leaves it as it was.
                if (v.is_object()) *target = std::move(v);
            } catch (const std::exception&) {
                // A value the scene put there that cannot cross back: the map stays as it was.
            }
            lua_pop(L, 1);
            // Releasing the refs lets Lua collect the tables once the scene drops them.
            luaL_unref(L, LUA_REGISTRYINDEX, ref);
        }
        vars_ref = env_ref = LUA_NOREF;
    };
    try {
        task.module->call_with("init", [&](lua_State* L) {
            push_context(L, this);
            push_text(L, task.name);
            push_text(L, run_.report_path);
            push_value(L, run_.task_variables);
            // Each table is pushed, then a copy of it is kept in the registry, so read_back sees
            // the very table the scene changed after init.
            lua_pushvalue(L, -1);
            vars_ref = luaL_ref(L, LUA_REGISTRYINDEX);
            push_value(L, run_.env);
            lua_pushvalue(L, -1);
            env_ref = luaL_ref(L, LUA_REGISTRYINDEX);
            // init receives five arguments: context, scene name, pack path, task variables and
            // env.
            return 5;
        });
        task.module->call("execute");
    } catch (...) {
        // The tables are copied back even when init or execute throws, so later scenes see the
        // changes made before the failure.
        read_back();
        throw;
    }
    read_back();
}

std::vector<std::string> CodeSceneHost::gatherer_names() {
    // vx_gather checks names against this list, so it must hold exactly the names run_gatherer
    // dispatches.
    return {"gather_log",          "gather_vxproxy_log", "gather_wqm_log",     "gather_sysstat",
            "gather_vxstack",      "gather_perf",        "gather_core",        "gather_clog",
            "gather_slog",         "gather_plan_monitor", "gather_dbms_xplan", "gather_tabledump",
            "gather_parameters",   "gather_variables",   "gather_ash_report", "gather_awr"};
}

VxdiagResult CodeSceneHost::run_gatherer(SceneRun& run, const std::string& name, const Value& options) {
    // The gatherer works on a copy of the run's named variables: what it sets
    // (its own store directory, node filters, ...) ends with it, so the scene
    // and the gatherers after it see the variables as they were.
    HandlerContext ctx = *run.context;
    // The namespace is copied into a new shared object; copying the context alone would share it,
    // and the gatherer's variable changes would leak back.
    if (run.context->ns) ctx.ns = std::make_shared<HandlerContextNamespace>(*run.context->ns);
    ctx.options = options_over(run.context->options, options);
    const std::string& pack = run.report_path;
    if (name == "gather_log" || name == "gather_vxproxy_log" || name == "gather_wqm_log") {
        Value kwargs = log_gather_options(name, ctx.options);
        // gather_log works on vxserver, gather_vxproxy_log on vxproxy, and gather_wqm_log on wqm.
        kwargs["target"] = name == "gather_log" ? "vxserver" : name == "gather_vxproxy_log" ? "vxproxy" : "wqm";
        kwargs["store_dir"] = pack;
        kwargs["is_scene"] = true;
        // The run's temp directory is passed to the server and wqm log gatherers unless the scene
        // set temp_dir itself.
        if (name != "gather_vxproxy_log" && !(options.is_object() && options.contains("temp_dir")))
            kwargs["temp_dir"] = run.temp_dir;
        if (options.is_object() && options.contains("nodes")) {
            // Only nodes of the configuration, as for vx.ssh_client.
            const Value& given = options["nodes"];
            Value nodes = Value::array();
            // The nodes option may be one node table or an array of them; null gives an empty list
            // and every other entry must match a configured node.
            if (given.is_array())
                for (const auto& n : given) nodes.push_back(configured_node(run, n, "vx.gather: nodes"));
            else if (!given.is_null())
                nodes.push_back(configured_node(run, given, "vx.gather: nodes"));
            kwargs["nodes"] = nodes;
        }
        GatherComponentLogHandler handler;
        handler.init(ctx, kwargs);
        return handler.handle();
    }
    if (name == "gather_sysstat") return GatherOsInfoHandler(ctx, pack, true).handle();
    if (name == "gather_vxstack") return GatherVxstack2Handler(ctx, pack, true).handle();
    if (name == "gather_perf") return GatherPerfHandler(ctx, pack, true).handle();
    if (name == "gather_core") return GatherCoreHandler(ctx, pack, true).handle();
    if (name == "gather_clog" || name == "gather_slog") {
        // clog and slog share one handler, told apart by a mode variable set on the copied context
        // only.
        ctx.set_variable("gather_vxadmin_mode", name == "gather_clog" ? "clog" : "slog");
        return GatherVxAdminHandler(ctx, pack, true).handle();
    }
    // The database-side gatherers take their directory from --store_dir: the
    // pack directory, whatever the run's or the scene's options say. They
    // read the trace ID, scope, user and so on from the context variables a
    // code scene sets (gather_plan_monitor_trace_id, dbms_xplan_scope,
    // gather_trace_id, ...) or from the options it passes.
    if (name == "gather_plan_monitor" || name == "gather_dbms_xplan" || name == "gather_tabledump" ||
        name == "gather_parameters" || name == "gather_variables" || name == "gather_ash_report" ||
        name == "gather_awr") {
        // store_dir is forced to the pack directory after the options merge, so the scene's own
        // value never takes effect.
        ctx.options["store_dir"] = pack;
        auto shared = std::make_shared<HandlerContext>(ctx);
        if (name == "gather_plan_monitor") return GatherPlanMonitorHandler(shared, pack, true).handle();
        if (name == "gather_dbms_xplan") return GatherDBMSXPLANHandler(shared, pack, true).handle();
        if (name == "gather_tabledump") return GatherTableDumpHandler(shared, pack).handle();
        if (name == "gather_parameters") return GatherParametersHandler(shared, pack).handle();
        if (name == "gather_ash_report") return GatherAshReportHandler(shared, pack, true).handle();
        if (name == "gather_awr") return GatherAwrHandler(shared, pack, true).handle();
        // gather_variables is the only name left in this group.
        return GatherVariablesHandler(shared, pack).handle();
    }
    std::string known;
    // Lists every known name, quoted and comma-separated, for the error message.
    for (const auto& n : gatherer_names()) known += (known.empty() ? "'" : ", '") + n + "'";
    throw VXDIAGInvalidArgs(fmt::format("vx.gather: no gatherer named '{0}'; known: [{1}]", name, known));
}

std::string CodeSceneHost::confined_path(const std::string& dir, const std::string& relative) {
    // Resolves relative inside dir; the last argument names the directory in errors.
    return plugin_confinement::local_path(dir, relative, "the pack directory");
}

}  // namespace vxdiag
