/*
 * Looks up and stores variables and handler returns for a handler context. Calls without a
 * namespace name use the context's own namespace, and the first write creates an unnamed one
 * there. Calls with a name go through the map of named namespaces. return_true and return_false
 * first overwrite the context's return record, then store a copy of it under handler_name, where
 * any holder of the same namespace can read it through get_return.
 */
#include "common/context.hpp"

namespace vxdiag {

Value HandlerContext::get_variable(const std::string& name, const std::optional<std::string>& spacename,
                                   Value def) const {
    // A named lookup returns null, not def, when there is no map or the name is missing from it.
    // An unnamed lookup falls back to def instead.
    if (spacename) {
        if (!namespaces) return nullptr;
        auto it = namespaces->find(*spacename);
        if (it == namespaces->end()) return nullptr;
        return it->second->get_variable(name, std::move(def));
    }
    if (!ns) return def;
    return ns->get_variable(name, std::move(def));
}

void HandlerContext::set_variable(const std::string& name, Value value) {
    if (!ns) ns = std::make_shared<HandlerContextNamespace>("");
    ns->set_variable(name, std::move(value));
}

std::optional<HandlerReturn> HandlerContext::get_return(const std::optional<std::string>& handler,
                                                        const std::optional<std::string>& spacename) const {
    // When no handler is named, the context's own handler_name is looked up, so a handler can read
    // back what it returned itself.
    const std::string& h = handler ? *handler : handler_name;
    if (spacename) {
        if (!namespaces) return std::nullopt;
        auto it = namespaces->find(*spacename);
        if (it == namespaces->end()) return std::nullopt;
        return it->second->get_return(h);
    }
    if (!ns) return std::nullopt;
    return ns->get_return(h);
}

void HandlerContext::return_true(Value args, Value kwargs) {
    return_record.return_true(std::move(args), std::move(kwargs));
    if (!ns) ns = std::make_shared<HandlerContextNamespace>("");
    ns->set_return(handler_name, return_record);
}

void HandlerContext::return_false(Value args, Value kwargs) {
    return_record.return_false(std::move(args), std::move(kwargs));
    if (!ns) ns = std::make_shared<HandlerContextNamespace>("");
    ns->set_return(handler_name, return_record);
}

}  // namespace vxdiag
