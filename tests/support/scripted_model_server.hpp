#pragma once
// A chat-completions endpoint on loopback that plays a JSON script, for the
// tests and benchmarks of everything that talks to a model over HTTP.
//
// Script: {"turns": [turn, ...]} (or the list alone). A request is answered by
// the first turn whose "match" fits it and whose "times" are not used up:
//   match: {"last_role": "user"|"assistant"|"tool"|"system",
//           "contains": text in the last message,
//           "tool_call_id": of the last message (a tool answer),
//           "system_contains": text in the system prompt (a marker)}
//   times: how often the turn may answer (default: always)
// The reply of a turn:
//   text: "..." or ["fragment", ...]      streamed text pieces
//   tool_calls: [{"id", "name", "args": "..." or ["fragment", ...],
//                 "repeat_header": true}]  argument fragments as given (they may
//                 split a key, repeat or be malformed); repeat_header sends id
//                 and name with every fragment, as some servers do
//   raw: ["data text", ...]               events sent as they stand
//   usage: {"prompt_tokens", "completion_tokens"}
//   finish_reason: default "tool_calls" with calls, else "stop"; null: none
//   done: false leaves out the final "[DONE]"
//   hold_open: true keeps the connection open after the reply (a keep-alive
//     comment every 200 ms) until the client goes away
//   delay_ms: pause before every event; first_delay_ms: before the first
//   repeat: N plays the text fragments N times
//   forever: true repeats the text fragments until the client goes away
//   drop_after: N closes the connection after N events
//   status: an HTTP status with "body" (a text, or JSON) instead of a stream
// A request no turn matches gets status 599 with a description.
// GET /__requests gives every request received: {"method", "path",
// "headers", "body" (parsed when JSON), "turn" (index or null), "events" sent,
// "finished" (the reply was sent whole), "disconnected" (the client went away
// before the end)}.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace vxdiag::testing_util {

class ScriptedModelServer {
public:
    using Json = nlohmann::ordered_json;

    struct Options {
        // Both set: serve HTTPS with this certificate (PEM files).
        std::string cert_file;
        std::string key_file;
        std::string model = "scripted-model";  // the "model" of every chunk
    };

    explicit ScriptedModelServer(Json script, Options options);
    explicit ScriptedModelServer(Json script) : ScriptedModelServer(std::move(script), Options{}) {}
    ~ScriptedModelServer();
    ScriptedModelServer(const ScriptedModelServer&) = delete;
    ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

    // Binds 127.0.0.1 on a free port and serves on a thread of its own.
    void start();
    void stop();
    int port() const { return port_; }
    // "http(s)://127.0.0.1:PORT/v1"
    std::string base_url() const;
    void write_port_file(const std::string& path) const;

    void set_script(Json script);
    // Every request so far (the document of GET /__requests).
    Json requests() const;
    // Waits (up to `limit`) until `pred` holds for the requests; true if it did.
    bool wait_for(const std::function<bool(const Json& requests)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // The chunk events of one reply (without delays), for benchmarks that
    // compare parsers on the same bytes.
    static std::string render_stream(const Json& reply, const std::string& model = "scripted-model");

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace vxdiag::testing_util
