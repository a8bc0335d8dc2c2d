/*
 * Converts agent messages between their in-memory form and JSON, creates new ones, and reassembles
 * streamed replies. Every stored message is made through make_message as a shared pointer to
 * const, so the factories and with_id build new objects and never edit one in place. from_json
 * reads stored or role-style records and throws std::invalid_argument on bad fields, while to_json
 * writes only the fields that the message's type uses. AiMessageBuilder takes chunks in arrival
 * order through add, which groups tool-call fragments by the key call_for picks; build then turns
 * the gathered text, fragments and usage into one ai message, putting arguments that do not parse
 * into invalid tool calls.
 */
#include "handler/agent/runtime/messages.hpp"

#include <stdexcept>
#include <unordered_set>

#include "common/tool/uuid7.hpp"

namespace vxdiag::agent {

const char* message_type_name(MessageType type) {
    switch (type) {
        case MessageType::Human: return "human";
        case MessageType::Ai: return "ai";
        case MessageType::Tool: return "tool";
        case MessageType::System: return "system";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer,
    // which then reads as human.
    return "human";
}

Value ToolCall::to_json() const {
    return Value{{"name", name}, {"args", args}, {"id", id}, {"type", "tool_call"}};
}

Value InvalidToolCall::to_json() const {
    return Value{{"name", name}, {"args", args}, {"id", id}, {"error", error}, {"type", "invalid_tool_call"}};
}

// Example: content ["a", {"type":"text","text":"b"}, {"type":"image_url"}] gives "ab"; content
// that is neither text nor a list (null, a number, a map) gives an empty string.
std::string Message::text() const {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (!content.is_array()) return out;
    for (const auto& block : content) {
        if (block.is_string()) {
            out += block.get<std::string>();
        } else if (block.is_object()) {
            auto t = block.find("type");
            auto tx = block.find("text");
            if (t != block.end() && *t == "text" && tx != block.end() && tx->is_string()) out += tx->get<std::string>();
        }
    }
    return out;
}

// A non-empty text becomes one text block and an empty text none; list items keep their order,
// with plain strings wrapped as text blocks and anything else copied as it is.
Value Message::content_blocks() const {
    Value blocks = Value::array();
    if (content.is_string()) {
        const auto& s = content.get_ref<const std::string&>();
        if (!s.empty()) blocks.push_back(Value{{"type", "text"}, {"text", s}});
    } else if (content.is_array()) {
        for (const auto& item : content) {
            if (item.is_string()) {
                blocks.push_back(Value{{"type", "text"}, {"text", item}});
            } else {
                blocks.push_back(item);
            }
        }
    }
    // Chunks and non-ai messages stop here, so a chunk's tool_calls vectors are never turned into
    // blocks, only its own content is returned.
    if (chunk || type != MessageType::Ai) return blocks;
    // Ids of calls the content already shows as blocks, so each call appears once: content with a
    // tool_call block "a" and tool_calls a and b gains only a block for b.
    std::unordered_set<std::string> listed;
    for (const auto& b : blocks) {
        if (b.is_object() && b.contains("id") && b["id"].is_string() &&
            (b.value("type", "") == "tool_call" || b.value("type", "") == "invalid_tool_call")) {
            listed.insert(b["id"].get<std::string>());
        }
    }
    // Ids appended here are not added to the set, so two calls in tool_calls that share an id both
    // get a block.
    for (const auto& c : tool_calls) {
        if (listed.count(c.id)) continue;
        blocks.push_back(Value{{"type", "tool_call"}, {"id", c.id}, {"name", c.name}, {"args", c.args}});
    }
    for (const auto& c : invalid_tool_calls) {
        if (listed.count(c.id)) continue;
        blocks.push_back(c.to_json());
    }
    return blocks;
}

// The id is written even when empty, while name and additional_kwargs appear only when set;
// ai-only fields are left out for other types, and a tool message always carries tool_call_id and
// status.
Value Message::to_json() const {
    Value v = Value::object();
    v["type"] = message_type_name(type);
    v["content"] = content;
    v["id"] = id;
    if (!name.empty()) v["name"] = name;
    if (!additional_kwargs.empty()) v["additional_kwargs"] = additional_kwargs;
    if (type == MessageType::Ai) {
        if (!tool_calls.empty()) {
            Value calls = Value::array();
            for (const auto& c : tool_calls) calls.push_back(c.to_json());
            v["tool_calls"] = std::move(calls);
        }
        if (!invalid_tool_calls.empty()) {
            Value calls = Value::array();
            for (const auto& c : invalid_tool_calls) calls.push_back(c.to_json());
            v["invalid_tool_calls"] = std::move(calls);
        }
        if (!usage_metadata.is_null()) v["usage_metadata"] = usage_metadata;
        if (!response_metadata.empty()) v["response_metadata"] = response_metadata;
    }
    if (type == MessageType::Tool) {
        v["tool_call_id"] = tool_call_id;
        v["status"] = status;
    }
    return v;
}

namespace {

// A missing or null field gives an empty string; any other non-text value throws, e.g. {"id": 5}
// read as a message gives "message field 'id' is not text".
std::string text_field(const Value& v, const char* key, const char* what) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) throw std::invalid_argument(std::string(what) + " field '" + key + "' is not text");
    return it->get<std::string>();
}

// A string "type" wins over "role" when both are present, and a non-string type falls back to
// role; "user" and "assistant" map to human and ai, and any other name throws.
MessageType type_of(const Value& v) {
    std::string t;
    if (v.contains("type") && v["type"].is_string()) {
        t = v["type"].get<std::string>();
    } else if (v.contains("role") && v["role"].is_string()) {
        t = v["role"].get<std::string>();
    } else {
        throw std::invalid_argument("message has no 'type' or 'role'");
    }
    if (t == "human" || t == "user") return MessageType::Human;
    if (t == "ai" || t == "assistant") return MessageType::Ai;
    if (t == "tool") return MessageType::Tool;
    if (t == "system") return MessageType::System;
    throw std::invalid_argument("unknown message type '" + t + "'");
}

}  // namespace

// Fields that do not belong to the message's type, such as tool_calls on a human message, are
// ignored, as are additional_kwargs, usage_metadata or response_metadata that are not maps.
Message Message::from_json(const Value& v) {
    if (!v.is_object()) throw std::invalid_argument("message is not a map");
    Message m;
    m.type = type_of(v);
    // An absent content keeps the default empty text and null is read the same way; numbers,
    // booleans and maps throw.
    if (v.contains("content")) {
        const Value& c = v["content"];
        if (c.is_null()) {
            m.content = "";
        } else if (c.is_string() || c.is_array()) {
            m.content = c;
        } else {
            throw std::invalid_argument("message content is neither text nor a list of blocks");
        }
    }
    m.id = text_field(v, "id", "message");
    m.name = text_field(v, "name", "message");
    if (v.contains("additional_kwargs") && v["additional_kwargs"].is_object()) m.additional_kwargs = v["additional_kwargs"];
    if (m.type == MessageType::Ai) {
        // A tool_calls field that is not a list is ignored, but each entry must be a map; args
        // that are missing or not a map leave the default empty object.
        if (v.contains("tool_calls") && v["tool_calls"].is_array()) {
            for (const auto& c : v["tool_calls"]) {
                if (!c.is_object()) throw std::invalid_argument("tool call is not a map");
                ToolCall call;
                call.id = text_field(c, "id", "tool call");
                call.name = text_field(c, "name", "tool call");
                if (c.contains("args") && c["args"].is_object()) call.args = c["args"];
                m.tool_calls.push_back(std::move(call));
            }
        }
        if (v.contains("invalid_tool_calls") && v["invalid_tool_calls"].is_array()) {
            for (const auto& c : v["invalid_tool_calls"]) {
                if (!c.is_object()) throw std::invalid_argument("invalid tool call is not a map");
                InvalidToolCall call;
                call.id = text_field(c, "id", "tool call");
                call.name = text_field(c, "name", "tool call");
                // Unlike a valid call's, an invalid call's args must be text (or absent), the raw
                // argument string.
                call.args = text_field(c, "args", "tool call");
                call.error = text_field(c, "error", "tool call");
                m.invalid_tool_calls.push_back(std::move(call));
            }
        }
        if (v.contains("usage_metadata") && v["usage_metadata"].is_object()) m.usage_metadata = v["usage_metadata"];
        if (v.contains("response_metadata") && v["response_metadata"].is_object()) m.response_metadata = v["response_metadata"];
    }
    if (m.type == MessageType::Tool) {
        m.tool_call_id = text_field(v, "tool_call_id", "tool message");
        // A missing, null or empty status becomes "success", matching the field's default.
        std::string status = text_field(v, "status", "tool message");
        m.status = status.empty() ? "success" : status;
    }
    return m;
}

std::string new_message_id() { return uuid4(); }

// Removes the dashes from a fresh uuid4 and keeps at most its first 24 characters after the
// "call_" prefix.
std::string new_tool_call_id() {
    std::string hex;
    for (char c : uuid4())
        if (c != '-') hex += c;
    return "call_" + hex.substr(0, 24);
}

// Messages are shared as pointers to const, so a change means building a new Message from a copy,
// as with_id does.
MessagePtr make_message(Message m) { return std::make_shared<const Message>(std::move(m)); }

// An id left empty stays empty here; with_id gives such a message a fresh one.
MessagePtr human_message(Value content, std::string id) {
    Message m;
    m.type = MessageType::Human;
    m.content = std::move(content);
    m.id = std::move(id);
    return make_message(std::move(m));
}

MessagePtr system_message(Value content, std::string id) {
    Message m;
    m.type = MessageType::System;
    m.content = std::move(content);
    m.id = std::move(id);
    return make_message(std::move(m));
}

MessagePtr ai_message(Value content, std::vector<ToolCall> tool_calls, std::string id) {
    Message m;
    m.type = MessageType::Ai;
    m.content = std::move(content);
    m.tool_calls = std::move(tool_calls);
    m.id = std::move(id);
    return make_message(std::move(m));
}

MessagePtr tool_message(Value content, std::string tool_call_id, std::string name, std::string status,
                        std::string id) {
    Message m;
    m.type = MessageType::Tool;
    m.content = std::move(content);
    m.tool_call_id = std::move(tool_call_id);
    m.name = std::move(name);
    m.status = std::move(status);
    m.id = std::move(id);
    return make_message(std::move(m));
}

// Content that is not a list becomes an empty list, so add() sees an array for every chunk made
// here; usage defaults to null, which add() skips.
MessagePtr ai_chunk(Value blocks, std::string id, bool last, Value usage) {
    Message m;
    m.type = MessageType::Ai;
    m.chunk = true;
    m.last_chunk = last;
    m.content = blocks.is_array() ? std::move(blocks) : Value::array();
    m.id = std::move(id);
    m.usage_metadata = std::move(usage);
    return make_message(std::move(m));
}

// A null pointer and a message that already has an id come back as they are; otherwise a copy gets
// the new id and the shared original stays unchanged.
MessagePtr with_id(const MessagePtr& m) {
    if (!m || !m->id.empty()) return m;
    Message copy = *m;
    copy.id = new_message_id();
    return make_message(std::move(copy));
}

// An integer "index" gives key "i:<index>", else a non-empty "id" gives "d:<id>". Example:
// {index:0,name:"get"}, {index:0,args:"{\"a\""}, {index:0,args:":1}"} all land on "i:0", whose
// args join to {"a":1}.
AiMessageBuilder::PendingCall& AiMessageBuilder::call_for(const Value& block) {
    std::string key;
    if (block.contains("index") && block["index"].is_number_integer()) {
        key = "i:" + std::to_string(block["index"].get<int64_t>());
    } else if (block.contains("id") && block["id"].is_string() && !block["id"].get<std::string>().empty()) {
        key = "d:" + block["id"].get<std::string>();
    }
    if (!key.empty()) {
        for (auto& c : calls_) {
            if (c.key == key) return c;
        }
    } else {
        // A block with neither index nor id always starts a new call; its "n:" key is never
        // searched for.
        key = "n:" + std::to_string(calls_.size());
    }
    // calls_ is a vector, so the returned reference stays valid only until the next push; add()
    // finishes with it before calling call_for again.
    calls_.push_back(PendingCall{key});
    return calls_.back();
}

// Chunks must come in order, since text, names and argument fragments are concatenated as they
// arrive.
void AiMessageBuilder::add(const Message& chunk) {
    // The first non-empty chunk id becomes the message id; an empty one leaves the slot open for a
    // later chunk.
    if (id_.empty()) id_ = chunk.id;
    // A whole (non-chunk) message goes through content_blocks so its tool_calls vectors appear as
    // "tool_call" blocks; a chunk's content is used as it is.
    const Value blocks = chunk.chunk ? chunk.content : chunk.content_blocks();
    if (blocks.is_string()) text_ += blocks.get<std::string>();
    if (blocks.is_array()) {
        for (const auto& b : blocks) {
            if (b.is_string()) {
                text_ += b.get<std::string>();
                continue;
            }
            if (!b.is_object()) continue;
            std::string type = b.value("type", "");
            if (type == "text") {
                if (b.contains("text") && b["text"].is_string()) text_ += b["text"].get<std::string>();
            } else if (type == "tool_call_chunk" || type == "tool_call") {
                PendingCall& c = call_for(b);
                if (b.contains("id") && b["id"].is_string() && !b["id"].get<std::string>().empty()) {
                    c.id = b["id"].get<std::string>();
                }
                // Names are appended fragment by fragment, like text arguments.
                if (b.contains("name") && b["name"].is_string()) c.name += b["name"].get<std::string>();
                // Text args are fragments joined and parsed in build(); map args are a finished
                // value that marks the call complete, after which build() uses parsed and ignores
                // any joined text.
                if (b.contains("args")) {
                    const Value& a = b["args"];
                    if (a.is_string()) {
                        c.args += a.get<std::string>();
                    } else if (a.is_object()) {
                        c.complete = true;
                        c.parsed = a;
                    }
                }
                // A whole tool_call block that brought no arguments counts as a call with {}
                // rather than one still waiting for fragments.
                if (type == "tool_call" && !c.complete && c.args.empty()) {
                    c.complete = true;
                    c.parsed = Value::object();
                }
            }
        }
    }
    // Integer usage figures add up across chunks and other values keep the latest:
    // {"input_tokens":10} then {"input_tokens":0,"output_tokens":5} give 10 and 5.
    if (chunk.usage_metadata.is_object()) {
        if (!usage_.is_object()) usage_ = Value::object();
        for (auto it = chunk.usage_metadata.begin(); it != chunk.usage_metadata.end(); ++it) {
            if (it->is_number_integer()) {
                int64_t prev = usage_.contains(it.key()) && usage_[it.key()].is_number_integer()
                                   ? usage_[it.key()].get<int64_t>()
                                   : 0;
                usage_[it.key()] = prev + it->get<int64_t>();
            } else {
                usage_[it.key()] = *it;
            }
        }
    }
    // Response metadata keys are overwritten, so the last chunk that sets a key decides its value.
    if (chunk.response_metadata.is_object()) {
        for (auto it = chunk.response_metadata.begin(); it != chunk.response_metadata.end(); ++it) {
            response_metadata_[it.key()] = *it;
        }
    }
}

// Works on copies of the pending calls, so each call returns a full message; calls without an id
// get a newly generated one on every build, so two builds differ in those ids.
Message AiMessageBuilder::build() const {
    Message m;
    m.type = MessageType::Ai;
    m.id = id_;
    // The content is always plain text here, an empty string when no text came.
    m.content = text_;
    m.usage_metadata = usage_;
    m.response_metadata = response_metadata_;
    for (const auto& pc : calls_) {
        PendingCall c = pc;
        // Every call has an id: its result is matched to it, and it is sent
        // back to the model with it.
        if (c.id.empty()) c.id = new_tool_call_id();
        if (c.complete) {
            m.tool_calls.push_back(ToolCall{c.id, c.name, c.parsed});
            continue;
        }
        // Empty or whitespace-only arguments count as none and give {}.
        if (c.args.find_first_not_of(" \t\r\n") == std::string::npos) {
            m.tool_calls.push_back(ToolCall{c.id, c.name, Value::object()});
            continue;
        }
        // With exceptions turned off a syntax error yields a discarded value instead of throwing.
        Value parsed = Value::parse(c.args, nullptr, false);
        if (parsed.is_object()) {
            m.tool_calls.push_back(ToolCall{c.id, c.name, std::move(parsed)});
        } else {
            // Example: "[1]" parses but is not a map, giving the second message; "{\"a\":" does
            // not parse, giving the first. The raw text is kept as the call's args.
            std::string error = parsed.is_discarded() ? "the arguments are not valid JSON"
                                                      : "the arguments are not a JSON object";
            m.invalid_tool_calls.push_back(InvalidToolCall{c.id, c.name, c.args, error});
        }
    }
    return m;
}

}  // namespace vxdiag::agent
