/*
 * Supports running tools. Interrupt converts to and from JSON, and ToolContext lets a tool pause a
 * run by throwing ToolInterrupt and, once resumed, read the answers in call order. ToolOutput
 * turns a tool's return into a tool message plus state update. check_tool_args validates arguments
 * against a subset of JSON Schema while filling defaults. Validation walks the schema and the
 * value together recursively and collects every error instead of stopping at the first.
 */
#include "handler/agent/runtime/tools.hpp"

#include <cmath>

namespace vxdiag::agent {

// ns is written only when non-empty, and from_json treats a missing ns as empty, so both forms
// round-trip.
Value Interrupt::to_json() const {
    Value v{{"id", id}, {"value", value}};
    if (!ns.empty()) v["ns"] = ns;
    return v;
}

// Lenient: a non-object gives a default Interrupt, and fields of the wrong type or ns entries that
// are not strings are skipped instead of rejected.
Interrupt Interrupt::from_json(const Value& v) {
    Interrupt i;
    if (!v.is_object()) return i;
    if (v.contains("id") && v["id"].is_string()) i.id = v["id"].get<std::string>();
    if (v.contains("value")) i.value = v["value"];
    if (v.contains("ns") && v["ns"].is_array()) {
        for (const auto& part : v["ns"]) {
            if (part.is_string()) i.ns.push_back(part.get<std::string>());
        }
    }
    return i;
}

ToolContext::ToolContext(const Runtime& runtime, const AgentState& state, std::string tool_call_id,
                         std::string tool_name, const ToolResumeState* resume)
    : runtime_(runtime),
      state_(state),
      tool_call_id_(std::move(tool_call_id)),
      tool_name_(std::move(tool_name)),
      resume_(resume) {}

// Each call takes the next ordinal, so a tool re-run after resuming replays its interrupt() calls
// in order. With two answers stored, the first two calls return them and the third throws a new
// pause. The tool must call interrupt() in the same sequence on every run for the answers to line
// up.
Value ToolContext::interrupt(Value value) {
    size_t index = interrupt_calls_++;
    if (resume_ && index < resume_->answered.size()) return resume_->answered[index].second;
    ToolInterrupt pause;
    // A fresh id and the runtime's namespace identify where the answer has to be delivered on
    // resume.
    pause.interrupts.push_back(Interrupt{new_message_id(), std::move(value), runtime_.ns()});
    throw pause;
}

// Unlike interrupt(), this pauses at once with every given interrupt and a saved value that
// saved() returns after resuming. Interrupts without an id get a new one.
void ToolContext::pause(std::vector<Interrupt> interrupts, Value saved) {
    ToolInterrupt p;
    p.interrupts = std::move(interrupts);
    for (auto& i : p.interrupts) {
        if (i.id.empty()) i.id = new_message_id();
    }
    p.saved = std::move(saved);
    p.from_pause = true;
    throw p;
}

// A static null Value gives a stable reference to return when there is no resume state.
const Value& ToolContext::saved() const {
    static const Value none;
    return resume_ ? resume_->saved : none;
}

// The returned pointer lives as long as the resume state. It is null when not resuming or when
// that interrupt has no answer.
const Value* ToolContext::resume_value(const std::string& interrupt_id) const {
    if (!resume_) return nullptr;
    auto it = resume_->values.find(interrupt_id);
    return it == resume_->values.end() ? nullptr : &it->second;
}

ToolOutput::ToolOutput(std::string text) : content_(std::move(text)) {}
// A null C string becomes empty text.
ToolOutput::ToolOutput(const char* text) : content_(std::string(text ? text : "")) {}
ToolOutput::ToolOutput(Value value) : content_(std::move(value)) {}
ToolOutput::ToolOutput(MessagePtr message, StateUpdate update)
    : message_(std::move(message)), update_(std::move(update)) {}

ToolOutput ToolOutput::error(std::string text) {
    ToolOutput out;
    out.content_ = std::move(text);
    out.status_ = "error";
    return out;
}

// Rvalue-qualified: it moves the update and content out, so the ToolOutput is spent afterwards.
ToolResult ToolOutput::to_result(const std::string& call_id, const std::string& name) && {
    ToolResult r;
    r.update = std::move(update_);
    if (message_) {
        // A message that is already a named tool message for this call is kept as it is, apart
        // from with_id. Any other message is copied and completed: its type is forced to Tool, and
        // an empty call id or name is taken from the call, an empty id from new_message_id().
        if (message_->type == MessageType::Tool && message_->tool_call_id == call_id && !message_->name.empty()) {
            r.message = with_id(message_);
        } else {
            Message m = *message_;
            m.type = MessageType::Tool;
            if (m.tool_call_id.empty()) m.tool_call_id = call_id;
            if (m.name.empty()) m.name = name;
            if (m.id.empty()) m.id = new_message_id();
            r.message = make_message(std::move(m));
        }
        return r;
    }
    Value content;
    // Strings and arrays pass through as content and null becomes "". Numbers, booleans and
    // objects are dumped to JSON text, so {"n":1} becomes the string {"n":1}.
    if (content_.is_string() || content_.is_array()) {
        content = std::move(content_);
    } else if (content_.is_null()) {
        content = "";
    } else {
        content = json_dumps(content_);
    }
    r.message = tool_message(std::move(content), call_id, name, status_, new_message_id());
    return r;
}

ToolPtr make_tool(std::string name, std::string description, Value parameters,
                  std::function<ToolOutput(const Value& args, ToolContext& ctx)> func) {
    auto t = std::make_shared<ToolSpec>();
    t->name = std::move(name);
    t->description = std::move(description);
    // A null parameters value leaves ToolSpec's own default in place.
    if (!parameters.is_null()) t->parameters = std::move(parameters);
    t->func = std::move(func);
    return t;
}

namespace {

// The names follow JSON Schema's type words so error messages read like the schema; signed and
// unsigned integers both report "integer".
const char* json_type(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return "boolean";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned: return "integer";
        case Value::value_t::number_float: return "number";
        case Value::value_t::string: return "string";
        case Value::value_t::array: return "array";
        case Value::value_t::object: return "object";
        default: return "value";
    }
}

// True for floats with no fractional part, such as 5.0, but not for 5.5, NaN or infinity. The
// magnitude bound keeps the later int64 cast in range.
bool integral_float(const Value& v) {
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15;
}

bool matches_type(const std::string& type, const Value& v) {
    if (type == "string") return v.is_string();
    if (type == "integer") return v.is_number_integer() || integral_float(v);
    if (type == "number") return v.is_number();
    if (type == "boolean") return v.is_boolean();
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "null") return v.is_null();
    return true;  // a type word we do not know restricts nothing
}

std::string describe(const std::string& path) { return path.empty() ? "the arguments" : "argument '" + path + "'"; }

// A list of types is joined with "or", so ["string","null"] gives "string or null". A missing type
// or a non-string entry reads "value".
std::string form_of(const Value& schema) {
    if (!schema.is_object()) return "value";
    auto t = schema.find("type");
    if (t == schema.end()) return "value";
    if (t->is_string()) return t->get<std::string>();
    std::string out;
    if (t->is_array()) {
        for (const auto& x : *t) {
            if (!out.empty()) out += " or ";
            out += x.is_string() ? x.get<std::string>() : "value";
        }
    }
    return out.empty() ? "value" : out;
}

// Errors are appended to errs. completed is the caller's copy of v at this path and receives
// integer conversions and defaults.
void check(const Value& schema, const Value& v, const std::string& path, std::vector<std::string>& errs,
           Value& completed) {
    if (!schema.is_object()) return;

    // anyOf takes the first alternative that checks without errors. Each try runs on a fresh copy,
    // so a failed alternative leaves no partial completion. If none fits, one error lists every
    // alternative's form, and the keywords beside anyOf go unchecked.
    if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
        std::string forms;
        for (const auto& alt : *any) {
            std::vector<std::string> alt_errs;
            Value alt_completed = v;
            check(alt, v, path, alt_errs, alt_completed);
            if (alt_errs.empty()) {
                completed = std::move(alt_completed);
                // The alternatives' siblings (a "default", a description) still apply.
                Value rest = schema;
                rest.erase("anyOf");
                check(rest, completed, path, errs, completed);
                return;
            }
            if (!forms.empty()) forms += ", ";
            forms += form_of(alt);
        }
        errs.push_back(describe(path) + " matches none of the allowed forms (" + forms + ")");
        return;
    }

    // A type keyword that is neither a string nor an array accepts anything. On a mismatch,
    // checking of this value stops, so enum and properties add no follow-on errors.
    if (auto t = schema.find("type"); t != schema.end()) {
        bool ok = false;
        if (t->is_string()) {
            ok = matches_type(t->get<std::string>(), v);
        } else if (t->is_array()) {
            for (const auto& x : *t) ok = ok || (x.is_string() && matches_type(x.get<std::string>(), v));
        } else {
            ok = true;
        }
        if (!ok) {
            errs.push_back(describe(path) + " must be " + form_of(schema) + ", got " + json_type(v));
            return;
        }
        // 5.0 where an integer is asked for is the integer 5.
        bool wants_integer = (t->is_string() && *t == "integer");
        // Only a single "integer" type converts; under a type list the float stays as given.
        if (wants_integer && integral_float(v)) completed = static_cast<int64_t>(v.get<double>());
    }

    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
        bool found = false;
        for (const auto& x : *e) found = found || x == v;
        if (!found) {
            std::string allowed;
            // Allowed values are shown as JSON, so strings keep their quotes, for example: must be
            // one of "a", "b".
            for (const auto& x : *e) allowed += (allowed.empty() ? "" : ", ") + json_dumps(x);
            errs.push_back(describe(path) + " must be one of " + allowed);
            return;
        }
    }

    if (v.is_object()) {
        const Value empty = Value::object();
        auto pit = schema.find("properties");
        const Value& props = (pit != schema.end() && pit->is_object()) ? *pit : empty;
        // Every missing required key is reported with its dotted path, for example: missing
        // required argument 'opts.mode'.
        if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
            for (const auto& r : *req) {
                if (r.is_string() && !v.contains(r.get<std::string>())) {
                    std::string p = path.empty() ? r.get<std::string>() : path + "." + r.get<std::string>();
                    errs.push_back("missing required argument '" + p + "'");
                }
            }
        }
        // For a key not listed in properties, an object additionalProperties checks it and true
        // allows it. False or absent refuses it, but only when properties is present.
        auto extra = schema.find("additionalProperties");
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string p = path.empty() ? it.key() : path + "." + it.key();
            auto prop = props.find(it.key());
            if (prop != props.end()) {
                check(*prop, *it, p, errs, completed[it.key()]);
            } else if (extra != schema.end() && extra->is_object()) {
                check(*extra, *it, p, errs, completed[it.key()]);
            } else if (extra == schema.end() || (extra->is_boolean() && !extra->get<bool>())) {
                // Only objects that declare their properties refuse unknown ones.
                if (pit != schema.end()) errs.push_back("unknown argument '" + p + "'");
            }
        }
        // Defaults fill only absent keys and are not themselves checked against their property
        // schema.
        for (auto it = props.begin(); it != props.end(); ++it) {
            if (!v.contains(it.key()) && it->is_object() && it->contains("default")) {
                completed[it.key()] = (*it)["default"];
            }
        }
    }

    if (v.is_array()) {
        if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
            // Each element is checked under an indexed path such as items[2], with completed
            // updated element by element.
            for (size_t i = 0; i < v.size(); ++i) {
                check(*items, v[i], path + "[" + std::to_string(i) + "]", errs, completed[i]);
            }
        }
    }
}

}  // namespace

// The top level must be an object. On error, all messages come back joined by "; " and *completed
// is left untouched. On success, *completed (when given) receives args with defaults and integer
// conversions applied.
std::optional<std::string> check_tool_args(const Value& schema, const Value& args, Value* completed) {
    if (!args.is_object()) return std::string("the arguments must be a JSON object, got ") + json_type(args);
    std::vector<std::string> errs;
    Value done = args;
    check(schema, args, "", errs, done);
    if (!errs.empty()) {
        std::string out;
        for (const auto& e : errs) out += (out.empty() ? "" : "; ") + e;
        return out;
    }
    if (completed) *completed = std::move(done);
    return std::nullopt;
}

}  // namespace vxdiag::agent
