#pragma once
// The events of a run as our graph server sends them over server-sent
// events, and their reading on the client's side.
//
// Events (each data line one JSON document):
//   metadata  {"run_id", "thread_id"}                 first, once
//   messages  {"ns": [...], "message": {...}, "metadata": {...}}
//   updates   {"ns": [...], "data": {...}}             interrupts under "__interrupt__"
//   error     {"error": kind, "message": text}         the run failed
//   end       {"status": "success"|"interrupted"|"cancelled"|"error"}   last
// Lines beginning ":" keep a quiet stream alive.
//
// A message travels in its stored form ("type" "human", "ai", "tool",
// "system"). A streamed piece of a reply is an "ai" message with "chunk":
// true, its text blocks in "content", its call fragments in
// "tool_call_chunks" ({"name", "args" text, "id", "index"}), whole calls in
// "tool_calls" and "chunk_position": "last" on the final piece.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "handler/agent/runtime/messages.hpp"
#include "handler/agent/runtime/run_stream.hpp"

namespace vxdiag::agent {

class AgentLogger;

// ---- server side ----

Value message_to_wire(const Message& message);
// One event in the stream's text form: "event: NAME\ndata: JSON\n\n".
std::string sse_event(std::string_view name, const Value& data);
// The "messages" or "updates" event of a run event.
std::string stream_event_to_sse(const StreamEvent& event);

// ---- client side ----

// A wire message as a message object: an "ai" one becomes a reply piece
// (whole calls kept as such unless any carries its arguments as text, then
// all become fragments indexed by position), "human" a user message,
// "tool" a tool message (status "success" when missing). An unknown type is
// logged ("Unknown message type in stream: ...") and gives null, as does a
// message that cannot be built.
MessagePtr message_from_wire(const Value& wire, AgentLogger& log);

// An update's data with each interrupt entry that is a map with "value"
// made {"id": its id or "", "value"}; everything else unchanged.
Value update_from_wire(const Value& data);

}  // namespace vxdiag::agent
