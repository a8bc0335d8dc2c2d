/*
 * Exposes one root-cause run to Lua scenes: the run context, host clients, database connector,
 * result records, results and log gatherer each get a locked metatable. C++ objects enter Lua as
 * shared_ptr copies held in userdata, so Lua's collector releases its share. Context calls reach
 * the run through current_run, a mutex-guarded global filled by set_current_run; with no run set,
 * any call needing it fails. Clients are attached to node records under "ssher" when records go
 * out and stripped by push_without_clients when values come back, and local file paths are
 * confined to the run directory.
 */
#include "handler/rca/rca_lua.hpp"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "common/plugin/plugin_confinement.hpp"
#include "common/plugin/vx_library.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/util.hpp"
#include "common/vx_connector.hpp"
#include "handler/rca/plugins/gather.hpp"
#include "handler/rca/rca_result.hpp"
#include "handler/rca/rca_run_objects.hpp"

namespace vxdiag::rca {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCtx = "vxdiag.rca.context";
constexpr const char* kSsher = "vxdiag.rca.ssher";
constexpr const char* kConn = "vxdiag.rca.connector";
constexpr const char* kRecord = "vxdiag.rca.record";
constexpr const char* kResult = "vxdiag.rca.result";
constexpr const char* kGather = "vxdiag.rca.gather_log";
constexpr const char* kConf = "vxdiag.rca.conf_map";
// Default read_lines size limit, 64 << 20 = 67108864 bytes; read_lines also caps any limit at
// kReadLinesLimit.
constexpr long long kReadLinesDefault = 64LL << 20;

// ---- shared pointers in userdata ----------------------------------------------

template <class T>
void push_shared(lua_State* L, const std::shared_ptr<T>& p, const char* meta) {
    // A null pointer becomes nil, so a scene sees nil for an object the run lacks instead of an
    // empty userdata.
    if (!p) {
        lua_pushnil(L);
        return;
    }
    // Placement new copies the shared_ptr into Lua-owned memory, adding an owner; gc_shared runs
    // its destructor when Lua collects the userdata.
    void* mem = lua_newuserdatauv(L, sizeof(std::shared_ptr<T>), 0);
    new (mem) std::shared_ptr<T>(p);
    luaL_setmetatable(L, meta);
}

template <class T>
T* check(lua_State* L, int index, const char* meta) {
    // luaL_checkudata raises a Lua error for a value without this metatable, so a record cannot be
    // passed where a client is expected.
    return static_cast<std::shared_ptr<T>*>(luaL_checkudata(L, index, meta))->get();
}

template <class T>
std::shared_ptr<T> shared_of(lua_State* L, int index, const char* meta) {
    // Returns a copy that shares ownership, for when C++ keeps the object past the call, as
    // result_add_record and the conf_map view do.
    return *static_cast<std::shared_ptr<T>*>(luaL_checkudata(L, index, meta));
}

template <class T>
int gc_shared(lua_State* L) {
    // No type check is needed: this function is only installed as __gc of the matching metatable.
    static_cast<std::shared_ptr<T>*>(lua_touserdata(L, 1))->~shared_ptr();
    return 0;
}

std::shared_ptr<RcaRunObjects> run_or_fail() {
    auto run = current_run();
    // Fails both when no run is set and when the run has no context.
    if (!run || !run->context) throw VXDIAGException("no root-cause run is in progress");
    return run;
}

void push_text(lua_State* L, const std::string& s) { lua_pushlstring(L, s.data(), s.size()); }

// A copy of the value at `index` without host clients: every member that
// is an `ssher` object is left out (records keep their configuration data).
void push_without_clients(lua_State* L, int index, int depth = 0) {
    // Made absolute because the pushes below shift relative indexes.
    index = lua_absindex(L, index);
    // Non-tables are pushed as they are; past depth 64 the table itself is pushed uncopied, which
    // bounds the recursion on deep or self-referencing tables but leaves clients nested that deep
    // in place.
    if (lua_type(L, index) != LUA_TTABLE || depth > 64) {
        lua_pushvalue(L, index);
        return;
    }
    luaL_checkstack(L, 6, "copying a table");
    lua_newtable(L);
    lua_pushnil(L);
    // After lua_next the key is at -2 and the value at -1; a client value is popped leaving the
    // key for the next step, otherwise the key copy and value copy are pushed and rawset into the
    // new table, which sits at -5.
    while (lua_next(L, index) != 0) {
        if (luaL_testudata(L, -1, kSsher)) {
            lua_pop(L, 1);
            continue;
        }
        lua_pushvalue(L, -2);
        push_without_clients(L, -2, depth + 1);
        lua_rawset(L, -5);
        lua_pop(L, 1);
    }
}

// The value at `index` as data (host clients dropped).
Value data_of(lua_State* L, int index) {
    push_without_clients(L, index);
    Value v = lua_to_value(L, -1);
    lua_pop(L, 1);
    return v;
}

std::vector<Value> params_of(lua_State* L, int index) {
    std::vector<Value> out;
    // Absent or nil gives no parameters; an array gives one per item (e.g. {1, "x"} gives two), an
    // empty map gives none, and any other value is the single parameter.
    if (lua_isnoneornil(L, index)) return out;
    Value v = data_of(L, index);
    if (v.is_array())
        for (auto& item : v) out.push_back(item);
    else if (!(v.is_object() && v.empty()))
        out.push_back(v);
    return out;
}

// Node records with their clients under `ssher`.
void attach_clients(lua_State* L, const std::vector<std::shared_ptr<SshClient>>& clients) {
    // Clients are matched to records by position: the i-th client goes to the i-th record; a
    // non-table entry gets none, and clients beyond the last record are dropped after rawgeti
    // pushes nil.
    if (!lua_istable(L, -1)) return;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (lua_rawgeti(L, -1, static_cast<lua_Integer>(i + 1)) == LUA_TTABLE) {
            push_shared(L, clients[i], kSsher);
            lua_setfield(L, -2, "ssher");
        }
        lua_pop(L, 1);
    }
}

void push_view(lua_State* L, const Value& view, const std::vector<std::shared_ptr<SshClient>>& clients) {
    // Leaves the view on the stack whether or not it is a table; only its "servers" list gets
    // clients.
    push_value(L, view);
    if (!lua_istable(L, -1)) return;
    if (lua_getfield(L, -1, "servers") == LUA_TTABLE) attach_clients(L, clients);
    lua_pop(L, 1);
}

const std::vector<std::shared_ptr<SshClient>>& clients_of(const RcaRunObjects& run, const std::string& name) {
    // A static empty vector lets an unknown name still return a reference.
    static const std::vector<std::shared_ptr<SshClient>> none;
    auto it = run.clients.find(name);
    return it == run.clients.end() ? none : it->second;
}

// A local path a scene names must lie inside the run directory (relative
// paths are read from the current directory, as the scene's store_dir is).
std::string confined(const std::string& path) {
    auto run = run_or_fail();
    if (run->run_dir.empty()) throw VXDIAGException("the run directory is not set yet");
    return plugin_confinement::local_path(run->run_dir, path, "the run directory", ".");
}

// ---- context ------------------------------------------------------------------

int ctx_get_variable(lua_State* L) {
    luaL_checkudata(L, 1, kCtx);
    size_t len = 0;
    const char* n = luaL_checklstring(L, 2, &len);
    return host_call(L, [&](lua_State* L) {
        auto run = run_or_fail();
        std::string name(n, len);
        // Node lists are data from the context with this run's clients added by position; nil when
        // the context has no such variable.
        if (name == "vxserver_nodes" || name == "vxproxy_nodes" || name == "wqm_nodes") {
            Value v = run->context->get_variable(name);
            if (v.is_null()) {
                lua_pushnil(L);
                return 1;
            }
            push_value(L, v);
            attach_clients(L, clients_of(*run, name));
        } else if (name == "vx_connector") {
            push_shared(L, run->connector, kConn);
        } else if (name == "report") {
            push_shared(L, run->report, kResult);
        } else if (name == "gather_log") {
            push_shared(L, run->gather_log, kGather);
        } else if (name == "vx_cluster") {
            Value v = run->context->get_variable(name);
            if (v.is_null()) lua_pushnil(L);
            else push_view(L, v, clients_of(*run, "vxserver_nodes"));
        } else {
            // Any other name is pushed as plain data, null included.
            push_value(L, run->context->get_variable(name));
        }
        return 1;
    });
}

int ctx_set_variable(lua_State* L) {
    luaL_checkudata(L, 1, kCtx);
    size_t len = 0;
    const char* n = luaL_checklstring(L, 2, &len);
    // Fixing the stack at three slots makes a missing value read as nil; data_of strips clients,
    // so stored node records keep only their data.
    lua_settop(L, 3);
    return host_call(L, [&](lua_State* L) {
        run_or_fail()->context->set_variable(std::string(n, len), data_of(L, 3));
        return 0;
    });
}

int ctx_get_option(lua_State* L) {
    luaL_checkudata(L, 1, kCtx);
    size_t len = 0;
    const char* n = luaL_checklstring(L, 2, &len);
    return host_call(L, [&](lua_State* L) {
        push_value(L, Util::get_option(run_or_fail()->context->options, std::string(n, len)));
        return 1;
    });
}

// Which selects the view at compile time: 0 options, 1 cluster, 2 proxy, 3 queue manager config,
// each with its nodes' clients.
template <int Which>
int ctx_view(lua_State* L) {
    luaL_checkudata(L, 1, kCtx);
    return host_call(L, [&](lua_State* L) {
        auto run = run_or_fail();
        const HandlerContext& c = *run->context;
        if (Which == 0) push_value(L, c.options);
        if (Which == 1) push_view(L, c.cluster_config, clients_of(*run, "vxserver_nodes"));
        if (Which == 2) push_view(L, c.vxproxy_config, clients_of(*run, "vxproxy_nodes"));
        if (Which == 3) push_view(L, c.wqm_config, clients_of(*run, "wqm_nodes"));
        return 1;
    });
}

// ---- host clients ---------------------------------------------------------------

int ssher_exec_cmd(lua_State* L) {
    SshClient* c = check<SshClient>(L, 1, kSsher);
    size_t len = 0;
    const char* cmd = luaL_checklstring(L, 2, &len);
    return host_call(L, [&](lua_State* L) {
        push_text(L, c->exec_cmd(std::string(cmd, len)));
        return 1;
    });
}

// download(remote, local) / upload(remote, local): the local side inside the run directory.
template <bool Download>
int ssher_transfer(lua_State* L) {
    SshClient* c = check<SshClient>(L, 1, kSsher);
    const char* remote = luaL_checkstring(L, 2);
    const char* local = luaL_checkstring(L, 3);
    return host_call(L, [&](lua_State*) {
        // The path is confined before any transfer starts, so a path outside the run directory
        // fails without touching the host.
        std::string path = confined(local);
        if (Download)
            c->download(remote, path);
        else
            c->upload(remote, path);
        return 0;
    });
}

int ssher_get_name(lua_State* L) {
    SshClient* c = check<SshClient>(L, 1, kSsher);
    return host_call(L, [&](lua_State* L) {
        push_text(L, c->get_name());
        return 1;
    });
}

int ssher_get_ip(lua_State* L) {
    SshClient* c = check<SshClient>(L, 1, kSsher);
    return host_call(L, [&](lua_State* L) {
        push_text(L, c->get_ip());
        return 1;
    });
}

// ---- database -------------------------------------------------------------------

// 0: rows; 1: columns and rows; 2: rows as maps.
template <int Form>
int conn_query(lua_State* L) {
    VXConnector* c = check<VXConnector>(L, 1, kConn);
    size_t len = 0;
    const char* sql = luaL_checklstring(L, 2, &len);
    lua_settop(L, 3);
    return host_call(L, [&](lua_State* L) {
        std::vector<Value> params = params_of(L, 3);
        // The scene's time limit holds on the server too.
        VXConnector::StatementLimit limit(*c, PluginHost::from(L).time_left());
        auto [columns, rows] = c->execute_sql_return_columns_and_data(std::string(sql, len), params);
        Value out = Value::array();
        for (auto& row : rows) {
            if (Form == 2) {
                Value m = Value::object();
                // Only positions present in both are mapped: with columns a, b and row [1] the map
                // is {a = 1}.
                for (size_t i = 0; i < columns.size() && i < row.size(); ++i) m[columns[i]] = row[i];
                out.push_back(std::move(m));
            } else {
                out.push_back(std::move(row));
            }
        }
        // This form returns two values, the column names then the rows.
        if (Form == 1) {
            Value cols = Value::array();
            for (const auto& col : columns) cols.push_back(col);
            push_value(L, cols);
            push_value(L, out);
            return 2;
        }
        push_value(L, out);
        return 1;
    });
}

// ---- records -----------------------------------------------------------------------

int record_new(lua_State* L) {
    return host_call(L, [](lua_State* L) {
        push_shared(L, std::make_shared<RCA_ResultRecord>(PluginHost::from(L).console()), kRecord);
        return 1;
    });
}

template <int Op>
int record_text_op(lua_State* L) {
    RCA_ResultRecord* r = check<RCA_ResultRecord>(L, 1, kRecord);
    size_t len = 0;
    // luaL_tolstring accepts any value (nil becomes "nil") and leaves the string on the stack,
    // which keeps s valid during the call.
    const char* s = luaL_tolstring(L, 2, &len);
    return host_call(L, [&](lua_State*) {
        if (Op == 0) r->add_record(std::string(s, len));
        else r->add_suggest(std::string(s, len));
        return 0;
    });
}

template <int Op>
int record_query(lua_State* L) {
    RCA_ResultRecord* r = check<RCA_ResultRecord>(L, 1, kRecord);
    return host_call(L, [&](lua_State* L) {
        if (Op == 0) lua_pushboolean(L, r->suggest_is_empty());
        if (Op == 1) push_text(L, r->export_suggest());
        if (Op == 2) push_text(L, r->export_record_table());
        return 1;
    });
}

// "records" returns a fresh table of copied texts, so editing it does not change the record; other
// keys are looked up in the metatable's methods table, and unknown keys give nil.
int record_index(lua_State* L) {
    RCA_ResultRecord* r = check<RCA_ResultRecord>(L, 1, kRecord);
    const char* key = luaL_checkstring(L, 2);
    if (std::strcmp(key, "records") == 0) {
        lua_createtable(L, static_cast<int>(r->records.size()), 0);
        for (size_t i = 0; i < r->records.size(); ++i) {
            push_text(L, r->records[i]);
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        return 1;
    }
    if (std::strcmp(key, "suggest") == 0) {
        push_text(L, r->suggest);
        return 1;
    }
    lua_getmetatable(L, 1);
    lua_getfield(L, -1, "methods");
    lua_getfield(L, -1, key);
    return 1;
}

int result_new(lua_State* L) {
    return host_call(L, [](lua_State* L) {
        auto run = run_or_fail();
        auto result = std::make_shared<Result>(run->context);
        // Records go to the run directory, wherever the scene pointed "store_dir".
        if (!run->run_dir.empty()) result->save_path = run->run_dir;
        push_shared(L, result, kResult);
        return 1;
    });
}

int result_add_record(lua_State* L) {
    Result* res = check<Result>(L, 1, kResult);
    // The result shares ownership of the record; adding the same record twice stores it twice.
    auto rec = shared_of<RCA_ResultRecord>(L, 2, kRecord);
    res->records.push_back(std::move(rec));
    return 0;
}

int result_records_data(lua_State* L) {
    Result* res = check<Result>(L, 1, kResult);
    return host_call(L, [&](lua_State* L) {
        push_value(L, res->records_data());
        return 1;
    });
}

int result_export(lua_State* L) {
    Result* res = check<Result>(L, 1, kResult);
    return host_call(L, [&](lua_State* L) {
        push_text(L, res->export_());
        return 1;
    });
}

int result_index(lua_State* L) {
    Result* res = check<Result>(L, 1, kResult);
    const char* key = luaL_checkstring(L, 2);
    // Fields are pushed as text copies; with no __newindex, scenes can read them but cannot assign
    // them.
    const std::pair<const char*, const std::string*> fields[] = {
        {"rca_report_type", &res->rca_report_type}, {"version", &res->version}, {"scene", &res->scene},
        {"save_path", &res->save_path},             {"record_file_name", &res->record_file_name}};
    for (const auto& [name, value] : fields)
        if (std::strcmp(key, name) == 0) {
            push_text(L, *value);
            return 1;
        }
    // Each entry is a new userdata sharing the stored record, so records changed through it change
    // the result's.
    if (std::strcmp(key, "records") == 0) {
        lua_createtable(L, static_cast<int>(res->records.size()), 0);
        for (size_t i = 0; i < res->records.size(); ++i) {
            push_shared(L, res->records[i], kRecord);
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        return 1;
    }
    lua_getmetatable(L, 1);
    lua_getfield(L, -1, "methods");
    lua_getfield(L, -1, key);
    return 1;
}

// ---- log gathering ------------------------------------------------------------------

int gather_grep(lua_State* L) {
    Gather_log* g = check<Gather_log>(L, 1, kGather);
    lua_settop(L, 2);
    return host_call(L, [&](lua_State* L) {
        // A string is the keyword and nil passes as null; any other type is rejected with its text
        // in the message.
        Value key = lua_type(L, 2) == LUA_TSTRING ? lua_to_value(L, 2) : Value(nullptr);
        if (lua_type(L, 2) != LUA_TSTRING && !lua_isnil(L, 2)) {
            size_t len = 0;
            const char* s = luaL_tolstring(L, 2, &len);
            std::string text(s, len);
            lua_pop(L, 1);
            throw VXDIAGException(fmt::format("The keyword {0} cannot be empty!", text));
        }
        g->grep(key);
        return 0;
    });
}

int gather_set_parameters(lua_State* L) {
    Gather_log* g = check<Gather_log>(L, 1, kGather);
    size_t len = 0;
    const char* name = luaL_checklstring(L, 2, &len);
    lua_settop(L, 3);
    return host_call(L, [&](lua_State* L) {
        lua_pushboolean(L, g->set_parameters(std::string(name, len), data_of(L, 3)));
        return 1;
    });
}

int gather_reset(lua_State* L) {
    Gather_log* g = check<Gather_log>(L, 1, kGather);
    // Runs outside host_call; both init_parameters and reset map to this function.
    g->init_parameters();
    return 0;
}

int gather_execute(lua_State* L) {
    Gather_log* g = check<Gather_log>(L, 1, kGather);
    // Without a second argument the save path is the empty string; the paths returned become a Lua
    // array.
    const char* save = luaL_optstring(L, 2, "");
    return host_call(L, [&](lua_State* L) {
        Value out = Value::array();
        for (const auto& p : g->execute(save)) out.push_back(p);
        push_value(L, out);
        return 1;
    });
}

int gather_index(lua_State* L) {
    luaL_checkudata(L, 1, kGather);
    const char* key = luaL_checkstring(L, 2);
    Gather_log* g = check<Gather_log>(L, 1, kGather);
    if (std::strcmp(key, "conf_map") == 0) {
        // The conf_map view is a new userdata sharing the same gatherer, so it keeps it alive and
        // its writes reach it.
        push_shared(L, shared_of<Gather_log>(L, 1, kGather), kConf);
        return 1;
    }
    if (std::strcmp(key, "work_path") == 0) {
        push_text(L, g->work_path);
        return 1;
    }
    if (std::strcmp(key, "greps_key") == 0) {
        // A copy: changing this table does not change the gatherer's keys.
        lua_createtable(L, static_cast<int>(g->greps_key.size()), 0);
        for (size_t i = 0; i < g->greps_key.size(); ++i) {
            push_text(L, g->greps_key[i]);
            lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
        }
        return 1;
    }
    lua_getmetatable(L, 1);
    lua_getfield(L, -1, "methods");
    lua_getfield(L, -1, key);
    return 1;
}

int conf_index(lua_State* L) {
    Gather_log* g = check<Gather_log>(L, 1, kConf);
    size_t len = 0;
    const char* key = luaL_checklstring(L, 2, &len);
    return host_call(L, [&](lua_State* L) {
        std::string k(key, len);
        if (g->conf_map.contains(k)) push_value(L, g->conf_map[k]);
        else lua_pushnil(L);
        return 1;
    });
}

// conf_map.<key> = value: only the keys conf_map has; the node filter keeps
// the records' configuration data, without their clients.
int conf_newindex(lua_State* L) {
    Gather_log* g = check<Gather_log>(L, 1, kConf);
    size_t len = 0;
    const char* key = luaL_checklstring(L, 2, &len);
    lua_settop(L, 3);
    return host_call(L, [&](lua_State* L) {
        std::string k(key, len);
        // Only keys already in conf_map may be set, so a misspelled key fails rather than adding a
        // new setting.
        if (!g->conf_map.contains(k)) throw VXDIAGException(fmt::format("conf_map has no key {0}", k));
        Value v = data_of(L, 3);
        // An empty map is stored as an empty array, so the node filter keeps the list type.
        if (k == "filter_nodes_list" && v.is_object() && v.empty()) v = Value::array();
        g->conf_map[k] = std::move(v);
        return 0;
    });
}

// ---- files --------------------------------------------------------------------------

int read_lines(lua_State* L) {
    const char* path = luaL_checkstring(L, 1);
    lua_Integer limit = luaL_optinteger(L, 2, kReadLinesDefault);
    return host_call(L, [&](lua_State* L) {
        std::string p = confined(path);
        // Negative limits become 0, so read_lines(path, -5) only succeeds on an empty file; larger
        // ones are cut to kReadLinesLimit.
        long long max = std::min<long long>(std::max<lua_Integer>(limit, 0), kReadLinesLimit);
        struct stat st {};
        // Missing paths, directories and other non-regular files all fail here, before any open.
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw VXDIAGException(fmt::format("{0} is not a readable file", path));
        if (st.st_size > max) throw VXDIAGException(fmt::format("{0} is larger than {1} bytes", path, max));
        std::ifstream in(p, std::ios::binary);
        if (!in) throw VXDIAGException(fmt::format("cannot read {0}", path));
        lua_newtable(L);
        std::string line;
        lua_Integer i = 0;
        // getline strips only the newline, so a carriage return stays in the line; a last line
        // without a newline is still kept, and an empty file gives an empty table.
        while (std::getline(in, line)) {
            push_text(L, line);
            lua_rawseti(L, -2, ++i);
        }
        return 1;
    });
}

// With an index function the methods table is stored as "methods" and the function becomes
// __index; without one the methods table itself is __index. The __metatable field hides the
// metatable from getmetatable and blocks setmetatable in Lua.
void new_meta(lua_State* L, const char* name, lua_CFunction gc, lua_CFunction index, const luaL_Reg* methods) {
    luaL_newmetatable(L, name);
    if (gc) {
        lua_pushcfunction(L, gc);
        lua_setfield(L, -2, "__gc");
    }
    lua_newtable(L);
    if (methods) luaL_setfuncs(L, methods, 0);
    if (index) {
        lua_setfield(L, -2, "methods");
        lua_pushcfunction(L, index);
    }
    lua_setfield(L, -2, "__index");
    lua_pushliteral(L, "locked");
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
}

}  // namespace

int push_context(lua_State* L) {
    // A zero-size userdata: every context call goes through current_run, so any context object
    // speaks for whichever run is current at call time.
    lua_newuserdatauv(L, 0, 0);
    luaL_setmetatable(L, kCtx);
    return 1;
}

void bind_run_library(lua_State* L, PluginHost&) {
    static const luaL_Reg ctx_methods[] = {{"get_variable", ctx_get_variable}, {"set_variable", ctx_set_variable},
                                           {"get_option", ctx_get_option},     {"options", ctx_view<0>},
                                           {"cluster_config", ctx_view<1>},     {"vxproxy_config", ctx_view<2>},
                                           {"wqm_config", ctx_view<3>},         {nullptr, nullptr}};
    static const luaL_Reg ssher_methods[] = {{"exec_cmd", ssher_exec_cmd},      {"download", ssher_transfer<true>},
                                             {"upload", ssher_transfer<false>}, {"get_name", ssher_get_name},
                                             {"get_ip", ssher_get_ip},          {nullptr, nullptr}};
    static const luaL_Reg conn_methods[] = {{"execute_sql", conn_query<0>},
                                            {"execute_sql_return_columns_and_data", conn_query<1>},
                                            {"execute_sql_return_cursor_dictionary", conn_query<2>},
                                            {nullptr, nullptr}};
    static const luaL_Reg record_methods[] = {{"add_record", record_text_op<0>},
                                              {"add_suggest", record_text_op<1>},
                                              {"suggest_is_empty", record_query<0>},
                                              {"export_suggest", record_query<1>},
                                              {"export_record_table", record_query<2>},
                                              {nullptr, nullptr}};
    static const luaL_Reg result_methods[] = {{"add_record", result_add_record},
                                              {"records_data", result_records_data},
                                              {"export", result_export},
                                              {nullptr, nullptr}};
    static const luaL_Reg gather_methods[] = {{"grep", gather_grep},
                                              {"set_parameters", gather_set_parameters},
                                              {"init_parameters", gather_reset},
                                              {"reset", gather_reset},
                                              {"execute", gather_execute},
                                              {nullptr, nullptr}};
    // Registered by name before any push_context or push_shared, which look these metatables up in
    // the registry.
    new_meta(L, kCtx, nullptr, nullptr, ctx_methods);
    new_meta(L, kSsher, gc_shared<SshClient>, nullptr, ssher_methods);
    new_meta(L, kConn, gc_shared<VXConnector>, nullptr, conn_methods);
    new_meta(L, kRecord, gc_shared<RCA_ResultRecord>, record_index, record_methods);
    new_meta(L, kResult, gc_shared<Result>, result_index, result_methods);
    new_meta(L, kGather, gc_shared<Gather_log>, gather_index, gather_methods);
    // Built by hand because the conf_map view needs __newindex and an __index function with no
    // methods table.
    luaL_newmetatable(L, kConf);
    lua_pushcfunction(L, gc_shared<Gather_log>);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, conf_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, conf_newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pushliteral(L, "locked");
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);

    // Expects the library table on top of the stack: adds rca = {RCA_ResultRecord, Result} and
    // read_lines to it and leaves it there.
    lua_newtable(L);
    lua_pushcfunction(L, record_new);
    lua_setfield(L, -2, "RCA_ResultRecord");
    lua_pushcfunction(L, result_new);
    lua_setfield(L, -2, "Result");
    lua_setfield(L, -2, "rca");
    lua_pushcfunction(L, read_lines);
    lua_setfield(L, -2, "read_lines");
}

// ---- the current run --------------------------------------------------------------

namespace {
std::mutex g_run_mu;
std::shared_ptr<RcaRunObjects> g_run;
}  // namespace

// Returns a copy, so a run in use by a call stays alive even if set_current_run replaces or clears
// it meanwhile.
std::shared_ptr<RcaRunObjects> current_run() {
    std::lock_guard<std::mutex> lock(g_run_mu);
    return g_run;
}

// Passing null ends the run for all later calls, which then fail in run_or_fail.
void set_current_run(std::shared_ptr<RcaRunObjects> run) {
    std::lock_guard<std::mutex> lock(g_run_mu);
    g_run = std::move(run);
}

}  // namespace vxdiag::rca
