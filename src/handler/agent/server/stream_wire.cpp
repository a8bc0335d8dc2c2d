/*
 * Turns run messages and events into the server-sent-event text the graph server writes, and turns
 * wire messages back into message objects on the client. On the server side stream_event_to_sse
 * writes each event's JSON piece by piece and calls message_to_wire for a "messages" event; that
 * splits a reply piece's blocks into "content", "tool_call_chunks" and "tool_calls". On the client
 * side message_from_wire picks a builder by "type", and ai_from_wire rebuilds a reply piece's
 * single block list from those same three fields. update_from_wire reshapes the interrupt entries
 * of an "updates" event.
 */
#include "handler/agent/server/stream_wire.hpp"

#include <exception>

#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace {

// Gives the text under `key` only when it is present and is a string; a missing key, a number and
// null all give "", so callers cannot tell absent from empty.
std::string text_or_empty(const Value& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The namespace's parts in order as a JSON array; an empty namespace gives an empty array.
Value ns_value(const Namespace& ns) {
    Value out = Value::array();
    for (const auto& part : ns) out.push_back(part);
    return out;
}

// The blocks of a reply piece's content that are not calls.
Value content_blocks_of(const Value& content) {
    // A text content becomes one text block, or none when it is empty: "hi" gives
    // [{"type":"text","text":"hi"}], while "" gives [].
    Value blocks = Value::array();
    if (content.is_string()) {
        if (!content.get_ref<const std::string&>().empty()) blocks.push_back(Value{{"type", "text"}, {"text", content}});
        return blocks;
    }
    // Content that is neither text nor a list (null, a number, a map) yields no blocks at all.
    if (!content.is_array()) return blocks;
    for (const auto& item : content) {
        if (item.is_string()) {
            blocks.push_back(Value{{"type", "text"}, {"text", item}});
            continue;
        }
        // Items that are not maps get type "" and are kept as they are; only call blocks are
        // dropped, because ai_from_wire rebuilds those from the separate call fields.
        std::string type = item.is_object() ? item.value("type", "") : "";
        if (type == "tool_call_chunk" || type == "tool_call") continue;
        blocks.push_back(item);
    }
    return blocks;
}

// The result is always marked as a chunk. The three metadata fields are copied only when they are
// maps. Blocks are appended in a fixed order: the content's non-call blocks, then fragments, then
// whole calls, then invalid calls.
Message ai_from_wire(const Value& w) {
    Message m;
    m.type = MessageType::Ai;
    m.chunk = true;
    m.id = text_or_empty(w, "id");
    if (w.contains("response_metadata") && w["response_metadata"].is_object()) m.response_metadata = w["response_metadata"];
    if (w.contains("usage_metadata") && w["usage_metadata"].is_object()) m.usage_metadata = w["usage_metadata"];
    if (w.contains("additional_kwargs") && w["additional_kwargs"].is_object()) m.additional_kwargs = w["additional_kwargs"];
    // Only the exact text "last" marks the final piece; a missing or different position leaves it
    // false.
    m.last_chunk = w.value("chunk_position", "") == "last";
    // Missing content is read as "", which yields no blocks.
    Value blocks = content_blocks_of(w.contains("content") ? w["content"] : Value(""));
    const Value* chunks = w.contains("tool_call_chunks") && w["tool_call_chunks"].is_array() && !w["tool_call_chunks"].empty()
                              ? &w["tool_call_chunks"]
                              : nullptr;
    if (chunks) {
        // Counts fragments so that one without an integer "index" takes its place in the list; the
        // second fragment with no index gets index 1.
        size_t position = 0;
        for (const auto& c : *chunks) {
            // The throw is caught in message_from_wire, which logs it and returns null for the
            // whole message.
            if (!c.is_object()) throw std::invalid_argument("a tool call chunk is not a map");
            Value b{{"type", "tool_call_chunk"}};
            if (c.contains("name") && !c["name"].is_null()) b["name"] = c["name"];
            // Arguments that are not text (a map, say) become "", since a fragment's arguments are
            // text to be joined with later pieces.
            b["args"] = c.contains("args") && c["args"].is_string() ? c["args"] : Value("");
            if (c.contains("id") && !c["id"].is_null()) b["id"] = c["id"];
            b["index"] = c.contains("index") && c["index"].is_number_integer() ? c["index"] : Value(position);
            blocks.push_back(std::move(b));
            ++position;
        }
    }
    if (w.contains("tool_calls") && w["tool_calls"].is_array() && !w["tool_calls"].empty()) {
        const Value& calls = w["tool_calls"];
        // One call carrying text arguments turns every call into a fragment: for
        // [{"args":"{\"a\":1}"}, {"args":{"b":2}}] both become tool_call_chunk blocks, the second
        // with its map dumped to text, and m.tool_calls stays empty.
        bool text_args = false;
        for (const auto& c : calls) text_args = text_args || (c.is_object() && c.contains("args") && c["args"].is_string());
        size_t position = 0;
        for (const auto& c : calls) {
            if (!c.is_object()) throw std::invalid_argument("a tool call is not a map");
            if (text_args) {
                Value args = c.contains("args") ? c["args"] : Value("");
                blocks.push_back(Value{{"type", "tool_call_chunk"},
                                       {"name", text_or_empty(c, "name")},
                                       {"args", args.is_string() ? args : Value(json_dumps(args))},
                                       {"id", text_or_empty(c, "id")},
                                       {"index", position}});
            } else {
                // A whole call goes both into the blocks and into m.tool_calls; arguments that are
                // not a map become {}.
                ToolCall call{text_or_empty(c, "id"), text_or_empty(c, "name"),
                              c.contains("args") && c["args"].is_object() ? c["args"] : Value::object()};
                blocks.push_back(Value{{"type", "tool_call"}, {"id", call.id}, {"name", call.name}, {"args", call.args}});
                m.tool_calls.push_back(std::move(call));
            }
            ++position;
        }
    }
    // Invalid calls are copied as they arrive, skipping entries that are not maps; a field that is
    // not a list is ignored.
    if (w.contains("invalid_tool_calls") && w["invalid_tool_calls"].is_array())
        for (const auto& c : w["invalid_tool_calls"])
            if (c.is_object()) blocks.push_back(c);
    m.content = std::move(blocks);
    return m;
}

}  // namespace

// A message that is not a chunk travels in its stored form. A reply piece is rebuilt by sorting
// its blocks into the three wire fields, the reverse of ai_from_wire.
Value message_to_wire(const Message& m) {
    if (!m.chunk) return m.to_json();
    Value w = Value::object();
    w["type"] = "ai";
    w["chunk"] = true;
    w["id"] = m.id;
    Value content = Value::array();
    Value chunks = Value::array();
    Value calls = Value::array();
    // Blocks are sorted by "type": fragments keep only name, args, id and index; whole calls get
    // name, id, args ({} when missing) and "type"; every other block is content.
    Value blocks = m.content_blocks();
    for (auto& b : blocks) {
        std::string type = b.is_object() ? b.value("type", "") : "";
        if (type == "tool_call_chunk") {
            Value c = Value::object();
            for (const char* key : {"name", "args", "id", "index"})
                if (b.contains(key)) c[key] = b[key];
            chunks.push_back(std::move(c));
        } else if (type == "tool_call") {
            calls.push_back(Value{{"name", b.value("name", "")},
                                  {"args", b.contains("args") ? b["args"] : Value::object()},
                                  {"id", b.value("id", "")},
                                  {"type", "tool_call"}});
        } else {
            content.push_back(std::move(b));
        }
    }
    // "content" is always written, even when empty; the call lists are written only when they have
    // entries, so a plain text piece carries no call fields.
    w["content"] = std::move(content);
    if (!chunks.empty()) w["tool_call_chunks"] = std::move(chunks);
    if (!calls.empty()) w["tool_calls"] = std::move(calls);
    // usage_metadata is written only when it is a map, the other two only when they are not empty.
    if (m.usage_metadata.is_object()) w["usage_metadata"] = m.usage_metadata;
    if (!m.response_metadata.empty()) w["response_metadata"] = m.response_metadata;
    if (!m.additional_kwargs.empty()) w["additional_kwargs"] = m.additional_kwargs;
    if (m.last_chunk) w["chunk_position"] = "last";
    return w;
}

std::string sse_event(std::string_view name, const Value& data) {
    std::string out = "event: ";
    out += name;
    out += "\ndata: ";
    out += json_dumps(data);
    out += "\n\n";
    return out;
}

std::string stream_event_to_sse(const StreamEvent& e) {
    // Written piece by piece: the event's values are not copied into one
    // document first (a reply streams in many small events).
    std::string out = "event: ";
    out += e.mode;
    // "ns" is written first in every event, so a reader finds the namespace before the payload.
    out += "\ndata: {\"ns\": ";
    out += json_dumps(ns_value(e.ns));
    // Every mode other than "messages" writes its payload under "data", so "updates" and any other
    // mode share one shape.
    if (e.mode == "messages") {
        out += ", \"message\": ";
        // A missing message is written as null and null metadata as {}, so a reader always finds
        // all three keys.
        out += e.message ? json_dumps(message_to_wire(*e.message)) : "null";
        out += ", \"metadata\": ";
        out += e.metadata.is_null() ? "{}" : json_dumps(e.metadata);
    } else {
        out += ", \"data\": ";
        out += json_dumps(e.data);
    }
    out += "}\n\n";
    return out;
}

// Gives null for input that is not a map, for an unknown type and for a message whose building
// throws. Conversion failures are logged at debug level, unknown types as warnings.
// "ai"/"assistant" and "human"/"user" are accepted as pairs of equal names.
MessagePtr message_from_wire(const Value& w, AgentLogger& log) {
    if (!w.is_object()) return nullptr;
    std::string type = text_or_empty(w, "type");
    try {
        if (type == "ai" || type == "assistant") return make_message(ai_from_wire(w));
        if (type == "human" || type == "user") {
            Message m;
            m.type = MessageType::Human;
            // Null or missing content becomes ""; any other content is kept as it is.
            m.content = w.contains("content") && !w["content"].is_null() ? w["content"] : Value("");
            m.id = text_or_empty(w, "id");
            return make_message(std::move(m));
        }
        if (type == "tool") {
            Message m;
            m.type = MessageType::Tool;
            m.content = w.contains("content") && !w["content"].is_null() ? w["content"] : Value("");
            m.tool_call_id = text_or_empty(w, "tool_call_id");
            m.name = text_or_empty(w, "name");
            m.id = text_or_empty(w, "id");
            std::string status = text_or_empty(w, "status");
            // A missing or empty status becomes "success".
            m.status = status.empty() ? "success" : status;
            return make_message(std::move(m));
        }
    } catch (const std::exception& e) {
        log.debug(std::string("Could not convert a streamed message: ") + e.what());
        return nullptr;
    }
    log.warning("Unknown message type in stream: " + type);
    return nullptr;
}

// Data without an "__interrupt__" list comes back unchanged. Otherwise a copy is made in which
// each map entry with "value" keeps only id and value, so its other keys are dropped:
// {"value":"ok","id":null,"when":1} becomes {"id":"","value":"ok"}.
Value update_from_wire(const Value& data) {
    if (!data.is_object() || !data.contains("__interrupt__") || !data["__interrupt__"].is_array()) return data;
    Value out = data;
    Value interrupts = Value::array();
    for (const auto& item : data["__interrupt__"]) {
        if (item.is_object() && item.contains("value")) {
            Value id = item.contains("id") && !item["id"].is_null() ? item["id"] : Value("");
            interrupts.push_back(Value{{"id", id}, {"value", item["value"]}});
        } else {
            interrupts.push_back(item);
        }
    }
    out["__interrupt__"] = std::move(interrupts);
    return out;
}

}  // namespace vxdiag::agent
