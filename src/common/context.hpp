/*
 * Holds the records that handlers share. A HandlerReturn is a truth value with positional and
 * keyword results. A HandlerContextNamespace keeps variables, plus one return record per handler
 * name. A HandlerContext ties a handler name to its own namespace, an optional map of named
 * namespaces, configuration values, options and a console. One handler reads another's result by
 * looking up that handler's name in a namespace after that handler has called return_true or
 * return_false. BaseShellHandler adds a table of console functions keyed by name.
 */
#pragma once
// A handler's only view of the run: configuration, options, console and
// named variables shared by the handlers of one home operation.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/io/io.hpp"
#include "common/value.hpp"

namespace vxdiag {

class HandlerReturn {
public:
    HandlerReturn() = default;
    explicit HandlerReturn(Value value, Value args = Value::array(), Value kwargs = Value::object())
        : value(std::move(value)), args(std::move(args)), kwargs(std::move(kwargs)) {}

    Value value = false;
    Value args = Value::array();
    Value kwargs = Value::object();

    // Truthiness depends on value alone, through value_truthy. Non-empty args or kwargs do not
    // make a false return true.
    explicit operator bool() const { return value_truthy(value); }
    Value get_return(const std::string& key, Value def = nullptr) const {
        // A key absent from kwargs yields def, which is null unless the caller passes something
        // else.
        return kwargs.contains(key) ? kwargs[key] : def;
    }
    void set_args(Value a) { args = std::move(a); }
    void set_return(Value v) { value = std::move(v); }
    void set_kwargs(Value kw) { kwargs = std::move(kw); }
    void return_true(Value a = Value::array(), Value kw = Value::object()) {
        value = true; args = std::move(a); kwargs = std::move(kw);
    }
    void return_false(Value a = Value::array(), Value kw = Value::object()) {
        value = false; args = std::move(a); kwargs = std::move(kw);
    }
};

class HandlerContextNamespace {
public:
    explicit HandlerContextNamespace(std::string name) : spacename(std::move(name)) {}
    std::string spacename;
    Value variables = Value::object();
    // Holds one record per handler name. A later set_return for the same name replaces the earlier
    // record.
    std::map<std::string, HandlerReturn> returns;

    Value get_variable(const std::string& name, Value def = nullptr) const {
        return variables.contains(name) ? variables[name] : def;
    }
    void set_variable(const std::string& name, Value v) { variables[name] = std::move(v); }
    std::optional<HandlerReturn> get_return(const std::string& handler) const {
        auto it = returns.find(handler);
        if (it == returns.end()) return std::nullopt;
        // The record comes back by value, so a caller that changes it leaves the stored record
        // untouched.
        return it->second;
    }
    void set_return(const std::string& handler, HandlerReturn r) { returns[handler] = std::move(r); }
};

class HandlerContext {
public:
    std::string handler_name;
    std::shared_ptr<HandlerContextNamespace> ns;  // the context's own namespace
    // nullopt means the context has no named namespaces at all. Every lookup that gives a
    // spacename then finds nothing.
    std::optional<std::map<std::string, std::shared_ptr<HandlerContextNamespace>>> namespaces;
    Value cluster_config;  // null when not given
    Value vxproxy_config;
    Value wqm_config;
    Value zmc_config;
    Value inner_config;
    std::vector<std::string> cmds;
    Value options = Value::object();
    IOPtr stdio;
    // Persists between calls. return_true and return_false overwrite all three of its fields
    // before a copy goes into ns.
    HandlerReturn return_record;

    HandlerContext() = default;
    // The own namespace takes namespace_name as its spacename. With the default constructor, ns
    // stays null until the first set_variable or return.
    HandlerContext(std::string handler_name, const std::string& namespace_name)
        : handler_name(std::move(handler_name)),
          ns(std::make_shared<HandlerContextNamespace>(namespace_name)) {}

    Value get_variable(const std::string& name, const std::optional<std::string>& spacename = std::nullopt,
                       Value def = nullptr) const;
    void set_variable(const std::string& name, Value value);
    std::optional<HandlerReturn> get_return(const std::optional<std::string>& handler = std::nullopt,
                                            const std::optional<std::string>& spacename = std::nullopt) const;
    void return_true(Value args = Value::array(), Value kwargs = Value::object());
    void return_false(Value args = Value::array(), Value kwargs = Value::object());
};

// Base of the shell-driven gather and log-analysis handlers: a table of console
// functions by name, which no handler fills (they print through their context).
class BaseShellHandler {
public:
    using StdioFunction = std::function<Value(const std::string& msg)>;
    BaseShellHandler() = default;
    virtual ~BaseShellHandler() = default;

protected:
    // Forwards `msg` to the table's function of that name; null when there is none.
    Value call_stdio(const std::string& name, const std::string& msg) const {
        auto it = stdio_functions_.find(name);
        return it == stdio_functions_.end() ? Value(nullptr) : it->second(msg);
    }
    std::map<std::string, StdioFunction> stdio_functions_;
};

}  // namespace vxdiag
