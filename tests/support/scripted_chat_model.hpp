#pragma once
// A chat model that plays scripted replies in process, for the agent
// runtime's tests and benchmarks. It records every request it receives.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "handler/agent/runtime/chat_model.hpp"
#include "handler/agent/runtime/runtime.hpp"
#include "handler/agent/runtime/tools.hpp"

namespace vxdiag::testing_util {

struct ScriptedReply {
    std::vector<Value> pieces;  // each one chunk: a list of content blocks
    Value usage;                // put on the last piece
    // Runs before the first piece, with the call's stop token (for example
    // to wait until the run is cancelled, or for a latch).
    std::function<void(std::stop_token)> before;
    std::string error;  // when set, the call fails with this text instead
    std::string id;     // the reply's message id ("" lets the runtime give one)

    // Text sent in the given pieces.
    static ScriptedReply text(std::vector<std::string> pieces) {
        ScriptedReply r;
        for (auto& p : pieces) r.pieces.push_back(Value::array({Value{{"type", "text"}, {"text", p}}}));
        return r;
    }
    // Tool calls, one piece each with the arguments as JSON text; optional
    // text first.
    static ScriptedReply calls(const std::vector<agent::ToolCall>& calls, const std::string& text = {}) {
        ScriptedReply r;
        if (!text.empty()) r.pieces.push_back(Value::array({Value{{"type", "text"}, {"text", text}}}));
        int index = 0;
        for (const auto& c : calls) {
            r.pieces.push_back(Value::array({Value{{"type", "tool_call_chunk"},
                                                   {"index", index++},
                                                   {"id", c.id},
                                                   {"name", c.name},
                                                   {"args", json_dumps(c.args)}}}));
        }
        return r;
    }
    ScriptedReply& with_usage(int input, int output) {
        usage = Value{{"input_tokens", input}, {"output_tokens", output}, {"total_tokens", input + output}};
        return *this;
    }
};

// Blocks until the stop token is requested (a reply that never comes).
inline void wait_for_stop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
}

// Holds a reply back: `hold()` (a reply's `before`) says that the call has
// come (`arrived`) and waits until `open()`. For one call only.
struct ReplyGate {
    std::promise<void> came, opens;
    std::future<void> arrived = came.get_future();
    std::shared_future<void> opened = opens.get_future().share();
    std::function<void(std::stop_token)> hold() {
        return [this](std::stop_token) {
            came.set_value();
            opened.wait();
        };
    }
    void open() { opens.set_value(); }
};

class ScriptedChatModel : public agent::ChatModel {
public:
    using Responder = std::function<ScriptedReply(const agent::ModelRequest&, size_t call_index)>;

    struct Recorded {
        Value system_prompt;
        std::vector<agent::MessagePtr> messages;
        std::vector<std::string> tools;
        Value settings;
        Value state;
        Value context;
    };

    // Plays the replies in order; past the last one, fails the call.
    explicit ScriptedChatModel(std::vector<ScriptedReply> replies)
        : responder_([replies = std::move(replies)](const agent::ModelRequest&, size_t i) {
              if (i >= replies.size()) {
                  ScriptedReply r;
                  r.error = "scripted model: no reply left for call " + std::to_string(i + 1);
                  return r;
              }
              return replies[i];
          }) {}
    explicit ScriptedChatModel(Responder responder) : responder_(std::move(responder)) {}

    std::string provider() const override { return "scripted"; }
    std::string model_name() const override { return "scripted-model"; }

    agent::MessagePtr stream(const agent::ModelRequest& request, const agent::ChunkCallback& on_chunk,
                             std::stop_token stop) override {
        size_t index;
        {
            std::lock_guard lock(mutex_);
            Recorded rec;
            rec.system_prompt = request.system_prompt;
            rec.messages = request.messages;
            for (const auto& t : request.tools) rec.tools.push_back(t->name);
            rec.settings = request.settings;
            rec.state = request.state;
            rec.context = request.runtime ? request.runtime->context() : Value();
            recorded_.push_back(std::move(rec));
            index = calls_++;
        }
        ScriptedReply reply = responder_(request, index);
        if (reply.before) reply.before(stop);
        if (stop.stop_requested()) throw agent::RunCancelled();
        if (!reply.error.empty()) throw std::runtime_error(reply.error);
        agent::AiMessageBuilder builder;
        for (size_t i = 0; i < reply.pieces.size(); ++i) {
            if (stop.stop_requested()) throw agent::RunCancelled();
            bool last = i + 1 == reply.pieces.size();
            auto chunk = agent::ai_chunk(reply.pieces[i], reply.id, last, last ? reply.usage : Value());
            builder.add(*chunk);
            on_chunk(chunk);
        }
        if (reply.pieces.empty() && !reply.usage.is_null()) {
            auto chunk = agent::ai_chunk(Value::array(), reply.id, true, reply.usage);
            builder.add(*chunk);
            on_chunk(chunk);
        }
        return agent::make_message(builder.build());
    }

    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return recorded_;
    }
    size_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Responder responder_;
    mutable std::mutex mutex_;
    std::vector<Recorded> recorded_;
    size_t calls_ = 0;
};

}  // namespace vxdiag::testing_util
