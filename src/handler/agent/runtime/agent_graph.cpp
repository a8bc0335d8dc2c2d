/*
 * Runs an agent as a loop of model steps and tool steps over one conversation thread, with
 * optional checkpoints, approval pauses and tool pauses. AgentGraph builds a Core, the fixed setup
 * shared read-only by the graph and every run. Each stream() call joins the thread's line in
 * ThreadTurns, then starts a Pass on its own worker thread. The Pass waits its turn, loads the
 * newest checkpoint, then either adds new input or resumes a pause, and loops until the model asks
 * for no tool, an approval gate pauses, or a tool pauses. It then saves one checkpoint and closes
 * the event channel. update_state takes a turn on the same line, so it never writes beside a
 * running pass.
 */
#include "handler/agent/runtime/agent_graph.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/tool/uuid7.hpp"

namespace vxdiag::agent {

// Held through shared_ptr<const>, so a running Pass keeps the setup alive even after its
// AgentGraph is gone.
struct AgentGraph::Core {
    AgentOptions options;
    std::vector<ToolPtr> tools;
    std::unordered_map<std::string, ToolPtr> tool_index;
    std::vector<ChannelSpec> channels;
    // Also serves as the set of known channel names; the constructor keeps "messages" out of it.
    std::unordered_map<std::string, bool> channel_private;  // name -> private
    std::string tool_names;  // "a, b, c" for the unknown-tool answer

    // Throws at the first bad key. Callers run it before they change anything, so a rejected
    // update leaves the state as it was.
    void check_channels(const StateUpdate& update) const {
        for (auto it = update.channels.begin(); it != update.channels.end(); ++it) {
            if (it.key() == "messages") throw AgentRuntimeError("'messages' changes only through messages");
            if (!channel_private.count(it.key())) throw AgentRuntimeError("unknown state channel '" + it.key() + "'");
        }
    }

    // The whole update is checked first, and only then changed; its messages are added before its
    // channels are set.
    void apply(AgentState& state, const StateUpdate& update) const {
        check_channels(update);
        for (const auto& m : update.messages) state.add_message(m);
        for (auto it = update.channels.begin(); it != update.channels.end(); ++it) state.set(it.key(), *it);
    }

    // Keys that name no declared channel are ignored here; only a key of a channel declared
    // private counts.
    bool has_private(const Value& values) const {
        for (auto it = values.begin(); it != values.end(); ++it) {
            auto c = channel_private.find(it.key());
            if (c != channel_private.end() && c->second) return true;
        }
        return false;
    }
};

namespace {

// An error answer always has a fresh id and carries no state update.
ToolResult error_result(const ToolCall& call, std::string text) {
    return ToolResult{tool_message(std::move(text), call.id, call.name, "error", new_message_id()), {}};
}

// Gives the answer of a call the call's id and name, whatever built it.
ToolResult normalize(ToolResult r, const ToolCall& call) {
    // Example: a tool answer with tool_call_id "x" for call "c1" is copied with tool_call_id "c1".
    // A name it already has is kept even when it differs from the call's name; only an empty name
    // or id is filled in.
    if (!r.message) return error_result(call, "Error: tool '" + call.name + "' gave no answer");
    if (r.message->type != MessageType::Tool || r.message->tool_call_id != call.id || r.message->id.empty() ||
        r.message->name.empty()) {
        Message m = *r.message;
        m.type = MessageType::Tool;
        m.tool_call_id = call.id;
        if (m.name.empty()) m.name = call.name;
        if (m.id.empty()) m.id = new_message_id();
        r.message = make_message(std::move(m));
    }
    return r;
}

// The pair is written with a checkpoint as a pending write and read back by result_from_json when
// the pause is resumed.
Value result_to_json(const ToolResult& r) {
    return Value{{"message", r.message->to_json()}, {"update", r.update.to_json()}};
}

ToolResult result_from_json(const Value& v) {
    ToolResult r;
    // "message" must be present; "update" may be missing, leaving an empty update.
    r.message = make_message(Message::from_json(v.at("message")));
    if (v.contains("update")) r.update = StateUpdate::from_json(v["update"]);
    return r;
}

// load reads back only the pending writes on this channel; each one is a finished call's answer,
// keyed by call id.
const char* kResultChannel = "__result__";

// One run or state write of a thread at a time, in the order they were asked
// for, across every graph over the same checkpoint store: each loads the
// thread's newest checkpoint and writes a whole new state, so two at once
// would lose one's turn.
class ThreadTurns {
public:
    using Key = std::pair<const CheckpointStore*, std::string>;

    // A place in the thread's line, taken by the caller (so that the order
    // of the calls is the order of the turns).
    uint64_t join(const Key& key) {
        // Tickets rise across all keys, so a ticket identifies one place in one line; the deque
        // keeps the order of joining.
        std::lock_guard lock(mu_);
        const uint64_t ticket = ++next_;
        lines_[key].push_back(ticket);
        return ticket;
    }
    // Waits until the ticket is first in line; false when `stop` came first
    // (the ticket is then given up).
    bool wait(const Key& key, uint64_t ticket, std::stop_token stop) {
        std::unique_lock lock(mu_);
        // The key's line cannot be missing here, because the ticket stays in it until drop_locked.
        // A stop that comes before the ticket reaches the front makes the wait return false.
        if (cv_.wait(lock, stop, [&] { return lines_[key].front() == ticket; })) return true;
        drop_locked(key, ticket);
        return false;
    }
    void leave(const Key& key, uint64_t ticket) {
        std::lock_guard lock(mu_);
        drop_locked(key, ticket);
    }

private:
    // Removes the ticket wherever it stands, not just at the front. An empty line is erased so the
    // map does not grow with every thread. One condition variable serves every key, so all waiters
    // are woken and each checks its own line.
    void drop_locked(const Key& key, uint64_t ticket) {
        auto it = lines_.find(key);
        if (it == lines_.end()) return;
        std::erase(it->second, ticket);
        if (it->second.empty()) lines_.erase(it);
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::map<Key, std::deque<uint64_t>> lines_;
    uint64_t next_ = 0;
};

// Never destroyed: runs may still end while the process exits.
ThreadTurns& thread_turns() {
    // Deliberately leaked: a static object would be destroyed at exit while worker threads may
    // still use it.
    static ThreadTurns* turns = new ThreadTurns;
    return *turns;
}

// A place in a thread's line, left when it goes out of scope.
class ThreadTurn {
public:
    ThreadTurn() = default;
    // The ticket is taken in the constructor, on the caller's thread, so the order of stream()
    // calls is the order of turns, whatever order the workers start in.
    ThreadTurn(const CheckpointStore* store, const std::string& thread_id)
        : key_(store, thread_id), ticket_(thread_turns().join(key_)) {}
    // The moved-from turn gets ticket 0, so its destructor leaves nothing.
    ThreadTurn(ThreadTurn&& o) noexcept : key_(std::move(o.key_)), ticket_(std::exchange(o.ticket_, 0)) {}
    ThreadTurn& operator=(ThreadTurn&&) = delete;
    ~ThreadTurn() { leave(); }
    // Ticket 0 means no line was joined (no store or no thread id), so there is nothing to wait
    // for.
    bool wait(std::stop_token stop = {}) {
        if (!ticket_) return true;
        if (thread_turns().wait(key_, ticket_, stop)) return true;
        // ThreadTurns already dropped the ticket on a stop, so it is zeroed here to keep leave()
        // from dropping it twice.
        ticket_ = 0;
        return false;
    }
    void leave() {
        if (ticket_) thread_turns().leave(key_, std::exchange(ticket_, 0));
    }

private:
    ThreadTurns::Key key_;
    uint64_t ticket_ = 0;
};

// What is already known about the calls of a tool step that resumes a pause.
struct StepPlan {
    // A call's answer already settled before the resumed step runs.
    struct Done {
        ToolResult result;
        bool fresh = false;  // not streamed yet (a rejection decided now)
    };
    std::map<std::string, Done> done;                // call id -> its answer
    std::map<std::string, ToolResumeState> resume;  // call id -> what its earlier attempts learned
};

// One run of the graph, on its worker thread. It owns the thread's turn, the loaded state, the
// step count and any pause.
class Pass {
public:
    // Members are set up in their declared order: limit_ needs config_ and core_, and runtime_
    // needs out_. The run's own recursion limit wins over the graph option.
    Pass(std::shared_ptr<const AgentGraph::Core> core, StreamInput input, RunConfig config, Value context,
         std::shared_ptr<RunStream::Channel> out, ThreadTurn turn)
        : turn_(std::move(turn)),
          core_(std::move(core)),
          input_(std::move(input)),
          config_(std::move(config)),
          out_(std::move(out)),
          limit_(config_.recursion_limit.value_or(core_->options.recursion_limit)),
          runtime_(config_.thread_id, std::move(context), config_.metadata, out_->stop.get_token(), {},
                   [this](const MessagePtr& m, const Value& meta) { emit_message(m, meta); }) {
        // Each forwarded event gets this pass's namespace in front of its own, then goes to the
        // same channel.
        runtime_.set_event_forwarder([this](const StreamEvent& e) {
            StreamEvent copy = e;
            copy.ns.insert(copy.ns.begin(), runtime_.ns().begin(), runtime_.ns().end());
            out_->push(std::move(copy));
        });
    }

    // Flow: wait turn, load, start-then-loop or resume-then-loop, save, leave turn, close. Every
    // path leaves the turn and closes the channel.
    void run() {
        // Behind the thread's earlier run: this one starts from what that
        // one stored. Stopped while waiting, it ends having done nothing.
        if (!turn_.wait(out_->stop.get_token())) {
            // Closed with no error, and nothing loaded or saved.
            out_->close(nullptr);
            return;
        }
        std::exception_ptr error;
        try {
            load();
            if (input_.resume) {
                // resume() is false when the resumed tool step paused again. The loop is then
                // skipped, and save stores the new pause.
                if (resume()) loop();
            } else {
                start();
                loop();
            }
            save();
        } catch (const RunCancelled&) {
            // Cancellation stores what the run got so far, and the stream ends with no error.
            save_quietly();
        } catch (...) {
            error = std::current_exception();
            // The exception is kept unless a stop was also requested.
            if (runtime_.stop_requested()) {
                // A step that failed because the run was stopped is a cancellation.
                error = nullptr;
            }
            save_quietly();
        }
        // The turn is left after the save, so the next run of this thread loads what this one
        // stored.
        turn_.leave();
        out_->close(error);
    }

private:
    void emit_message(const MessagePtr& m, const Value& metadata) {
        StreamEvent e;
        e.ns = runtime_.ns();
        e.mode = "messages";
        e.message = m;
        e.metadata = metadata;
        out_->push(std::move(e));
    }

    void emit_update(const std::string& step, Value data) {
        StreamEvent e;
        e.ns = runtime_.ns();
        e.mode = "updates";
        // Example: step "model" with data D is sent as {"model": D}.
        e.data = Value{{step, std::move(data)}};
        out_->push(std::move(e));
    }

    void check_stop() const {
        if (runtime_.stop_requested()) throw RunCancelled();
    }

    // The stop is checked first. Both model and tool steps count: with a limit of 25, the 26th
    // step throws.
    void count_step() {
        check_stop();
        if (++steps_ > limit_) throw GraphRecursionError(limit_);
    }

    Value step_meta(const char* node) const { return Value{{"node", node}, {"step", steps_}}; }

    // With no store, the state starts empty and loaded_ stays false, so save never writes. Answers
    // written beside the checkpoint are read only when it holds interrupts.
    void load() {
        const auto& store = core_->options.checkpointer;
        if (!store) return;
        if (config_.thread_id.empty()) {
            throw AgentRuntimeError("a run of an agent that keeps checkpoints needs a thread id");
        }
        if (auto cp = store->latest(config_.thread_id)) {
            state_ = AgentState::from_json(cp->channel_values);
            parent_id_ = cp->id;
            pending_ = cp->interrupts;
            if (cp->extra.contains("pause")) pause_ = cp->extra["pause"];
            if (!pending_.empty()) {
                for (const auto& w : store->pending_writes(config_.thread_id, cp->id)) {
                    if (w.channel == kResultChannel) written_[w.task_id] = result_from_json(w.value);
                }
            }
        }
        loaded_ = true;
    }

    // The ai message whose calls a pause left waiting.
    MessagePtr paused_message() const {
        std::string id = pause_.is_object() && pause_.contains("ai_id") && pause_["ai_id"].is_string()
                             ? pause_["ai_id"].get<std::string>()
                             : std::string();
        const auto& msgs = state_.messages();
        for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
            if ((*it)->type == MessageType::Ai && (id.empty() || (*it)->id == id)) return *it;
        }
        throw AgentRuntimeError("the paused thread holds no message with the waiting tool calls");
    }

    // New input on a paused thread: the calls that finished beside a pausing
    // tool keep their answers; the interrupts are dropped.
    void drop_pause() {
        if (pending_.empty()) return;
        if (!written_.empty()) {
            MessagePtr ai = paused_message();
            StateUpdate kept;
            auto keep = [&](const std::string& id) {
                auto it = written_.find(id);
                if (it == written_.end()) return;
                core_->check_channels(it->second.update);
                state_.add_message(it->second.message);
                core_->apply(state_, it->second.update);
                kept.messages.push_back(it->second.message);
            };
            for (const auto& c : ai->tool_calls) keep(c.id);
            // The kept answers are sent as a "tools" update, since they were never stored as one.
            if (!kept.messages.empty()) emit_update("tools", kept.to_json());
        }
        pending_ = Value::array();
        pause_ = nullptr;
        written_.clear();
    }

    // Chat APIs refuse a history in which a tool call has no answer: calls
    // left open by a rejected approval or an interrupted turn are answered
    // before new input is added, right after the tool messages that follow
    // their ai message.
    void patch_dangling_calls() {
        const auto& msgs = state_.messages();
        std::unordered_set<std::string> answered;
        for (const auto& m : msgs) {
            if (m->type == MessageType::Tool) answered.insert(m->tool_call_id);
        }
        std::vector<MessagePtr> out;
        StateUpdate added;
        out.reserve(msgs.size());
        for (size_t i = 0; i < msgs.size(); ++i) {
            out.push_back(msgs[i]);
            if (msgs[i]->type != MessageType::Ai || !msgs[i]->has_tool_calls()) continue;
            size_t j = i + 1;
            while (j < msgs.size() && msgs[j]->type == MessageType::Tool) out.push_back(msgs[j++]);
            auto patch = [&](const std::string& id, const std::string& name) {
                if (answered.count(id)) return;
                answered.insert(id);
                auto t = tool_message(CANCELLED_TOOL_CALL_TEXT, id, name, "error", new_message_id());
                out.push_back(t);
                added.messages.push_back(t);
            };
            for (const auto& c : msgs[i]->tool_calls) patch(c.id, c.name);
            for (const auto& c : msgs[i]->invalid_tool_calls) patch(c.id, c.name);
            // Jumps past the tool messages already copied; the loop's ++i then lands on the first
            // message after them.
            i = j - 1;
        }
        if (added.messages.empty()) return;
        state_.set_messages(std::move(out));
        emit_update("patch_tool_calls", added.to_json());
    }

    // Order matters: drop the old pause, patch open calls, then add the input, then run each
    // middleware's before_agent hook in chain order. Null input messages are skipped.
    void start() {
        if (input_.messages.empty()) throw AgentRuntimeError("a run needs new messages or a resume map");
        dirty_ = true;
        drop_pause();
        patch_dangling_calls();
        for (const auto& m : input_.messages) {
            if (!m) continue;
            state_.add_message(m);
        }
        for (const auto& mw : core_->options.middleware) {
            check_stop();
            auto update = mw->before_agent(state_, runtime_);
            if (!update || update->empty()) continue;
            core_->apply(state_, *update);
            // Each hook's messages are streamed under the node "<middleware>.before_agent", then
            // its update is sent as a step update.
            for (const auto& m : update->messages) emit_message(with_id(m), Value{{"node", mw->name() + ".before_agent"}});
            emit_update(mw->name() + ".before_agent", update->to_json());
        }
    }

    // Checks the resume map against the pending interrupts and runs the
    // paused tool step. False when that step paused again.
    bool resume() {
        if (pending_.empty()) {
            throw AgentRuntimeError("thread '" + config_.thread_id + "' waits on no interrupt: nothing to resume");
        }
        const Value& map = *input_.resume;
        if (!map.is_object()) throw AgentRuntimeError("a resume value must be a map from interrupt id to value");
        // Each pending interrupt id must have a key in the map. Keys for other ids are ignored.
        for (const auto& i : pending_) {
            std::string id = i.value("id", "");
            if (!map.contains(id)) throw AgentRuntimeError("missing resume value for interrupt " + id);
        }
        MessagePtr ai = paused_message();
        // Pointers into the paused message's calls, used to match decisions by call id.
        std::map<std::string, const ToolCall*> calls;
        for (const auto& c : ai->tool_calls) calls[c.id] = &c;

        StepPlan plan;
        // Answers stored with the pause count as done and are not streamed again (fresh false).
        for (auto& [id, r] : written_) plan.done[id] = StepPlan::Done{std::move(r), false};
        written_.clear();

        // Decision k answers the k-th call of the approval. Its type must be listed in allowed[k]
        // and must be "approve" or "reject". An approved call gets no entry, so it runs; a
        // rejected one gets an error answer, streamed when the step runs.
        const Value* approval = find_path(pause_, {"approval"});
        if (approval && approval->is_object()) {
            std::string iid = approval->value("id", "");
            const Value& call_ids = (*approval)["calls"];
            const Value& allowed = (*approval)["allowed"];
            const Value& answer = map[iid];
            if (!answer.is_object() || !answer.contains("decisions") || !answer["decisions"].is_array()) {
                throw AgentRuntimeError("the resume value of approval interrupt " + iid +
                                        " must be a map with a 'decisions' list");
            }
            const Value& decisions = answer["decisions"];
            if (decisions.size() != call_ids.size()) {
                throw AgentRuntimeError("approval interrupt " + iid + " asked about " +
                                        std::to_string(call_ids.size()) + " tool calls but the resume value holds " +
                                        std::to_string(decisions.size()) + " decisions");
            }
            for (size_t k = 0; k < decisions.size(); ++k) {
                const std::string cid = call_ids[k].get<std::string>();
                auto c = calls.find(cid);
                if (c == calls.end()) throw AgentRuntimeError("the paused message has no tool call " + cid);
                const Value& d = decisions[k];
                std::string type = d.is_object() && d.contains("type") && d["type"].is_string()
                                       ? d["type"].get<std::string>()
                                       : std::string();
                bool allowed_here = false;
                // Example: allowed ["approve","reject","edit"] with type "edit" passes this test
                // but is refused below.
                for (const auto& a : allowed[k]) allowed_here = allowed_here || a == type;
                if (!allowed_here || (type != "approve" && type != "reject")) {
                    throw AgentRuntimeError("decision " + std::to_string(k + 1) + " of approval interrupt " + iid +
                                            ": type '" + type + "' is not allowed for tool '" + c->second->name + "'");
                }
                if (type == "reject") {
                    std::string text = default_rejection_text(*c->second);
                    if (d.contains("message") && d["message"].is_string()) text = d["message"].get<std::string>();
                    plan.done[cid] = StepPlan::Done{
                        ToolResult{tool_message(text, cid, c->second->name, "error", new_message_id()), {}}, true};
                }
            }
        }
        // One record per tool call that paused. In "pause" mode each resume value goes in values
        // under its interrupt id; otherwise it is appended to the call's answered history in
        // pending order.
        if (const Value* paused_calls = find_path(pause_, {"calls"}); paused_calls && paused_calls->is_object()) {
            for (auto it = paused_calls->begin(); it != paused_calls->end(); ++it) {
                const Value& rec = *it;
                ToolResumeState st;
                if (rec.contains("answered") && rec["answered"].is_array()) {
                    for (const auto& pair : rec["answered"]) st.answered.emplace_back(pair[0].get<std::string>(), pair[1]);
                }
                if (rec.contains("saved")) st.saved = rec["saved"];
                bool from_pause = rec.value("mode", "") == "pause";
                for (const auto& pid : rec["pending"]) {
                    const std::string id = pid.get<std::string>();
                    if (from_pause) {
                        st.values[id] = map[id];
                    } else {
                        st.answered.emplace_back(id, map[id]);
                    }
                }
                plan.resume[it.key()] = std::move(st);
            }
        }
        // The pause is cleared before the step runs. If the step pauses again, it writes a new
        // one.
        pending_ = Value::array();
        pause_ = nullptr;
        dirty_ = true;
        return !tool_step(*ai, &plan);
    }

    // Ends when a reply asks for no tool, or when the gate or a tool step pauses. count_step in
    // each step enforces the step limit.
    void loop() {
        for (;;) {
            MessagePtr ai = model_step();
            if (!ai->has_tool_calls()) return;
            if (gate(ai)) return;
            if (tool_step(*ai, nullptr)) return;
        }
    }

    void require_store() const {
        if (!core_->options.checkpointer) throw AgentRuntimeError("pausing a run needs a checkpoint store");
    }

    // Pauses before any call of `ai` runs when some of them need approval.
    bool gate(const MessagePtr& ai) {
        const auto& table = core_->options.interrupt_on;
        if (table.empty()) return false;
        Value actions = Value::array();
        Value reviews = Value::array();
        Value call_ids = Value::array();
        Value allowed = Value::array();
        std::unordered_set<std::string> reviewed;
        for (const auto& c : ai->tool_calls) {
            auto entry = table.find(c.name);
            if (entry == table.end()) continue;
            const ApprovalEntry& e = entry->second;
            std::string description = e.describe        ? e.describe(c, state_, runtime_)
                                      : !e.description.empty() ? e.description
                                                               : default_approval_description(c);
            actions.push_back(Value{{"name", c.name}, {"args", c.args}, {"description", description}});
            if (reviewed.insert(c.name).second) {
                reviews.push_back(Value{{"action_name", c.name}, {"allowed_decisions", e.allowed_decisions}});
            }
            call_ids.push_back(c.id);
            allowed.push_back(e.allowed_decisions);
        }
        if (actions.empty()) return false;
        // The store is needed only when something is about to pause.
        require_store();
        Interrupt it{new_message_id(), Value{{"action_requests", actions}, {"review_configs", reviews}}, runtime_.ns()};
        pending_ = Value::array({it.to_json()});
        pause_ = Value{{"ai_id", ai->id},
                       {"approval", {{"id", it.id}, {"calls", call_ids}, {"allowed", allowed}}},
                       {"calls", Value::object()}};
        emit_update("__interrupt__", pending_);
        return true;
    }

    // The innermost handler calls the model; each middleware wraps it through wrap_model_call.
    // reply_id lives outside the handler, so every call a middleware makes through it gives
    // unnamed chunks the same id.
    MessagePtr model_step() {
        count_step();
        const Value meta = step_meta("model");
        ModelRequest request;
        request.model = core_->options.model;
        request.system_prompt = core_->options.system_prompt;
        request.messages = state_.messages();
        request.tools = core_->tools;
        request.state = state_.values();
        request.runtime = &runtime_;

        std::unordered_set<std::string> streamed;
        std::string reply_id;  // id given to pieces that come without one
        ModelHandler handler = [&](const ModelRequest& r) -> ModelResponse {
            if (!r.model) throw AgentRuntimeError("the agent has no chat model");
            if (reply_id.empty()) reply_id = "run-" + uuid4();
            std::string first_id;
            // streamed records the ids of pieces already sent, so the stored reply with the same
            // id is not sent again below.
            auto on_chunk = [&](const MessagePtr& c) {
                if (!c) return;
                MessagePtr chunk = c;
                if (chunk->id.empty()) {
                    Message copy = *chunk;
                    copy.id = reply_id;
                    chunk = make_message(std::move(copy));
                }
                if (first_id.empty()) first_id = chunk->id;
                streamed.insert(chunk->id);
                emit_message(chunk, meta);
            };
            MessagePtr reply;
            // Private channels are erased from a copy only, so middleware and the stored state
            // still see them.
            if (core_->has_private(r.state)) {
                ModelRequest outward = r;
                for (const auto& c : core_->channels) {
                    if (c.is_private) outward.state.erase(c.name);
                }
                reply = r.model->stream(outward, on_chunk, runtime_.stop_token());
            } else {
                reply = r.model->stream(r, on_chunk, runtime_.stop_token());
            }
            if (!reply) throw AgentRuntimeError("the model gave no reply");
            // A reply without id takes its first chunk's id, so the stored message matches the
            // streamed pieces.
            if (reply->id.empty()) {
                Message copy = *reply;
                copy.id = first_id.empty() ? new_message_id() : first_id;
                reply = make_message(std::move(copy));
            }
            return ModelResponse{{reply}, nullptr};
        };
        const auto& chain = core_->options.middleware;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            // Wrapping in reverse makes the first middleware the outermost: chain [A, B] calls A,
            // then B, then the model.
            handler = [mw = *it, next = std::move(handler)](const ModelRequest& r) { return mw->wrap_model_call(r, next); };
        }
        ModelResponse response = handler(request);
        // Checked before anything is stored, so a stopped model reply is never stored.
        check_stop();
        if (!response.ai()) throw AgentRuntimeError("the model's answer does not begin with an ai message");

        StateUpdate delta;
        for (const auto& m : response.result) {
            if (!m) continue;
            MessagePtr stored = with_id(m);
            if (stored->chunk) {
                Message copy = *stored;
                // The stored copy is no longer marked as a chunk.
                copy.chunk = copy.last_chunk = false;
                stored = make_message(std::move(copy));
            }
            delta.messages.push_back(stored);
            if (!streamed.count(stored->id)) emit_message(stored, meta);
        }
        // Keys the model's answer sets are applied as channels, so apply refuses unknown ones.
        if (response.state_update.is_object()) {
            for (auto it = response.state_update.begin(); it != response.state_update.end(); ++it)
                delta.channels[it.key()] = *it;
        }
        core_->apply(state_, delta);
        emit_update("model", delta.to_json());
        return delta.messages.front();
    }

    // Unknown tools, bad arguments and tools without a function all give error answers instead of
    // throwing. Arguments are checked against the tool's parameters, and the checked form is
    // passed to the function. Middleware wraps the call, with the first middleware outermost.
    ToolResult run_call(const ToolCall& call, const ToolResumeState* resume) {
        ToolCallRequest request;
        request.call = call;
        auto it = core_->tool_index.find(call.name);
        if (it != core_->tool_index.end()) request.tool = it->second;
        request.state = &state_;
        request.runtime = &runtime_;

        ToolHandler handler = [this, resume](const ToolCallRequest& r) -> ToolResult {
            if (!r.tool) {
                return error_result(r.call, "Error: " + r.call.name + " is not a valid tool, try one of [" +
                                                core_->tool_names + "].");
            }
            Value args;
            if (auto problem = check_tool_args(r.tool->parameters, r.call.args, &args)) {
                return error_result(r.call, "Error: invalid arguments for tool '" + r.call.name + "': " + *problem);
            }
            if (!r.tool->func) return error_result(r.call, "Error: tool '" + r.call.name + "' cannot be run");
            ToolContext ctx(*r.runtime, *r.state, r.call.id, r.call.name, resume);
            return r.tool->func(args, ctx).to_result(r.call.id, r.call.name);
        };
        const auto& chain = core_->options.middleware;
        for (auto mw = chain.rbegin(); mw != chain.rend(); ++mw) {
            handler = [m = *mw, next = std::move(handler)](const ToolCallRequest& r) { return m->wrap_tool_call(r, next); };
        }
        try {
            return normalize(handler(request), call);
        } catch (const RunCancelled&) {
            throw;
        } catch (const ToolInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            return error_result(call, std::string("Error: ") + e.what());
        } catch (...) {
            return error_result(call, "Error: the tool failed");
        }
    }

    // Runs the calls of `ai`; true when a tool paused the run.
    bool tool_step(const Message& ai, StepPlan* plan) {
        count_step();
        const Value meta = step_meta("tools");
        struct Job {
            const ToolCall* call = nullptr;
            const InvalidToolCall* invalid = nullptr;
            const std::string& id() const { return call ? call->id : invalid->id; }
        };
        std::vector<Job> jobs;
        for (const auto& c : ai.tool_calls) jobs.push_back(Job{&c, nullptr});
        for (const auto& c : ai.invalid_tool_calls) jobs.push_back(Job{nullptr, &c});

        const size_t n = jobs.size();
        std::vector<std::optional<ToolResult>> results(n);
        std::vector<std::optional<ToolInterrupt>> paused(n);
        std::vector<std::exception_ptr> errors(n);
        std::vector<size_t> to_run;
        for (size_t i = 0; i < n; ++i) {
            auto known = plan ? plan->done.find(jobs[i].id()) : std::map<std::string, StepPlan::Done>::iterator();
            if (plan && known != plan->done.end()) {
                if (known->second.fresh) emit_message(known->second.result.message, meta);
                results[i] = std::move(known->second.result);
            } else {
                to_run.push_back(i);
            }
        }
        auto run_job = [&](size_t i) {
            try {
                ToolResult r;
                if (jobs[i].call) {
                    const ToolResumeState* resume = nullptr;
                    if (plan) {
                        auto rs = plan->resume.find(jobs[i].call->id);
                        if (rs != plan->resume.end()) resume = &rs->second;
                    }
                    r = run_call(*jobs[i].call, resume);
                } else {
                    const InvalidToolCall& bad = *jobs[i].invalid;
                    // Unreadable arguments are not run; the model is asked to send them again.
                    r = error_result(ToolCall{bad.id, bad.name, Value::object()},
                                     "Error: the arguments of tool call '" + bad.name + "' could not be read (" +
                                         bad.error + "); send them again as one JSON object");
                }
                emit_message(r.message, meta);
                results[i] = std::move(r);
            } catch (const ToolInterrupt& ti) {
                paused[i] = ti;
            } catch (...) {
                errors[i] = std::current_exception();
            }
        };
        const size_t workers = std::min(to_run.size(), std::max<size_t>(1, core_->options.max_parallel_tools));
        if (workers <= 1) {
            for (size_t i : to_run) run_job(i);
        } else {
            std::atomic<size_t> next{0};
            auto worker = [&] {
                // Each thread takes the next index from the shared counter until all calls to run
                // are taken.
                for (size_t k; (k = next.fetch_add(1)) < to_run.size();) run_job(to_run[k]);
            };
            std::vector<std::thread> threads;
            threads.reserve(workers - 1);
            for (size_t k = 1; k < workers; ++k) threads.emplace_back(worker);
            worker();
            for (auto& t : threads) t.join();
        }

        std::exception_ptr failure;
        bool any_paused = false;
        for (size_t i = 0; i < n; ++i) {
            // The first failure in call order is kept; each update is checked before any is
            // applied.
            if (errors[i] && !failure) failure = errors[i];
            if (paused[i]) any_paused = true;
            if (results[i]) core_->check_channels(results[i]->update);
        }
        // The step pauses only when no call failed and no stop came. Otherwise the finished
        // answers are stored and the failure or stop is raised.
        if (any_paused && !failure && !runtime_.stop_requested()) {
            pause_tool_step(ai, jobs.size(), [&](size_t i) { return jobs[i].id(); }, results, paused, plan);
            return true;
        }
        // Results are stored in call order, each call's own update after its
        // message; updates are checked first so a bad one changes nothing.
        StateUpdate delta;
        // Answers are stored in call order, each update right after its message.
        for (size_t i = 0; i < n; ++i) {
            if (!results[i]) continue;
            state_.add_message(results[i]->message);
            delta.messages.push_back(results[i]->message);
            const StateUpdate& u = results[i]->update;
            if (u.empty()) continue;
            core_->apply(state_, u);
            for (const auto& m : u.messages) {
                delta.messages.push_back(m);
                emit_message(with_id(m), meta);
            }
            for (auto it = u.channels.begin(); it != u.channels.end(); ++it) delta.channels[it.key()] = *it;
        }
        // The finished answers are already in the state, so save_quietly in run() keeps them with
        // the failure.
        if (failure) std::rethrow_exception(failure);
        if (runtime_.stop_requested()) throw RunCancelled();
        emit_update("tools", delta.to_json());
        return false;
    }

    // Finished answers are queued to be written with the next checkpoint. Each paused call gets a
    // record: its mode, the answered history from earlier attempts, saved data and the ids it now
    // waits on. pending_ collects the interrupts of all paused calls.
    template <class IdOf>
    void pause_tool_step(const Message& ai, size_t n, IdOf id_of, std::vector<std::optional<ToolResult>>& results,
                         std::vector<std::optional<ToolInterrupt>>& paused, StepPlan* plan) {
        require_store();
        pending_ = Value::array();
        Value records = Value::object();
        for (size_t i = 0; i < n; ++i) {
            const std::string id = id_of(i);
            if (results[i]) pause_writes_.emplace_back(id, result_to_json(*results[i]));
            if (!paused[i]) continue;
            const ToolResumeState* before = nullptr;
            if (plan) {
                auto rs = plan->resume.find(id);
                if (rs != plan->resume.end()) before = &rs->second;
            }
            Value answered = Value::array();
            if (before) {
                for (const auto& [aid, value] : before->answered) answered.push_back(Value::array({aid, value}));
            }
            Value pending_ids = Value::array();
            for (const auto& it : paused[i]->interrupts) {
                pending_.push_back(it.to_json());
                pending_ids.push_back(it.id);
            }
            // A pause-mode interrupt brings its own saved value; otherwise the call keeps what an
            // earlier attempt saved.
            Value saved = paused[i]->from_pause ? paused[i]->saved : (before ? before->saved : Value());
            records[id] = Value{{"mode", paused[i]->from_pause ? "pause" : "interrupt"},
                                {"answered", answered},
                                {"saved", saved},
                                {"pending", pending_ids}};
        }
        pause_ = Value{{"ai_id", ai.id}, {"approval", nullptr}, {"calls", records}};
        emit_update("__interrupt__", pending_);
    }

    // Skips when nothing was loaded, nothing changed or there is no store. Answers queued by a
    // pause are written under the new checkpoint's id, and that id becomes the parent of the next
    // save.
    void save() {
        if (!loaded_ || !dirty_ || !core_->options.checkpointer) return;
        Checkpoint cp;
        cp.id = new_checkpoint_id();
        cp.parent_id = parent_id_;
        cp.ts = checkpoint_timestamp();
        cp.channel_values = state_.to_json();
        cp.interrupts = pending_;
        if (!pause_.is_null()) cp.extra["pause"] = pause_;
        cp.metadata = config_.metadata;
        auto& store = *core_->options.checkpointer;
        store.put(config_.thread_id, cp);
        for (const auto& [task, value] : pause_writes_) {
            store.put_writes(config_.thread_id, cp.id, task, {PendingWrite{task, kResultChannel, value}});
        }
        pause_writes_.clear();
        parent_id_ = cp.id;
        dirty_ = false;
    }

    // After a failure the failure counts, not a second one while saving.
    void save_quietly() noexcept {
        try {
            save();
        } catch (...) {
        }
    }

    // Declared first, so it is destroyed last, and its destructor leaves the line if run() did
    // not.
    ThreadTurn turn_;
    std::shared_ptr<const AgentGraph::Core> core_;
    StreamInput input_;
    RunConfig config_;
    std::shared_ptr<RunStream::Channel> out_;
    int limit_;
    Runtime runtime_;
    AgentState state_;
    std::string parent_id_;
    bool loaded_ = false;
    bool dirty_ = false;
    int steps_ = 0;
    Value pending_ = Value::array();  // interrupts the thread waits on
    Value pause_;                     // what a resume needs to know (null when not paused)
    std::map<std::string, ToolResult> written_;                  // answers kept from the paused step
    std::vector<std::pair<std::string, Value>> pause_writes_;    // answers to keep with the next checkpoint
};

}  // namespace

// A non-object config, or keys missing or of the wrong type, leave the defaults.
RunConfig RunConfig::from_value(const Value& config) {
    RunConfig rc;
    if (!config.is_object()) return rc;
    if (auto* id = find_path(config, {"configurable", "thread_id"}); id && id->is_string()) {
        rc.thread_id = id->get<std::string>();
    }
    if (config.contains("metadata") && config["metadata"].is_object()) rc.metadata = config["metadata"];
    if (config.contains("recursion_limit") && config["recursion_limit"].is_number_integer()) {
        rc.recursion_limit = config["recursion_limit"].get<int>();
    }
    return rc;
}

StreamInput StreamInput::of_messages(std::vector<MessagePtr> messages) {
    StreamInput in;
    in.messages = std::move(messages);
    return in;
}

StreamInput StreamInput::of_resume(Value resume) {
    StreamInput in;
    in.resume = std::move(resume);
    return in;
}

StreamInput StreamInput::of_text(const std::string& text) { return of_messages({human_message(text)}); }

// Throws std::invalid_argument unless the input is a map with a "messages" list; each entry is
// read as a message.
StreamInput StreamInput::from_value(const Value& input) {
    StreamInput in;
    if (!input.is_object() || !input.contains("messages") || !input["messages"].is_array()) {
        throw std::invalid_argument("run input must be a map with a 'messages' list");
    }
    for (const auto& m : input["messages"]) in.messages.push_back(make_message(Message::from_json(m)));
    return in;
}

// A model is required. Tool names are unique across the options and every middleware. Channel
// names are unique, and "messages" is reserved. Setup order: option tools, option channels, then
// each middleware's tools and channels. Null tools are skipped; a null middleware throws.
AgentGraph::AgentGraph(AgentOptions options) {
    auto core = std::make_shared<Core>();
    if (!options.model) throw AgentRuntimeError("an agent needs a chat model");
    auto add_tool = [&](const ToolPtr& t) {
        if (!t) return;
        if (core->tool_index.count(t->name)) throw AgentRuntimeError("two tools are named '" + t->name + "'");
        core->tool_index.emplace(t->name, t);
        core->tools.push_back(t);
        // Example: tools added as a then b give "a, b".
        core->tool_names += (core->tool_names.empty() ? "" : ", ") + t->name;
    };
    for (const auto& t : options.tools) add_tool(t);
    auto add_channel = [&](const ChannelSpec& c) {
        if (c.name == "messages" || core->channel_private.count(c.name)) {
            throw AgentRuntimeError("two state channels are named '" + c.name + "'");
        }
        core->channel_private.emplace(c.name, c.is_private);
        core->channels.push_back(c);
    };
    for (const auto& c : options.channels) add_channel(c);
    for (const auto& mw : options.middleware) {
        if (!mw) throw AgentRuntimeError("an empty middleware in the chain");
        for (const auto& t : mw->tools()) add_tool(t);
        for (const auto& c : mw->channels()) add_channel(c);
    }
    core->options = std::move(options);
    core_ = std::move(core);
}

// The turn is joined here on the caller's thread, before the worker exists. The worker holds the
// Pass through a shared_ptr, and RunStream owns the thread.
RunStream AgentGraph::stream(StreamInput input, RunConfig config, Value context) const {
    auto channel = std::make_shared<RunStream::Channel>();
    const auto& store = core_->options.checkpointer;
    // Without a store or a thread id, an empty turn is used, and runs do not queue.
    ThreadTurn turn = store && !config.thread_id.empty() ? ThreadTurn(store.get(), config.thread_id) : ThreadTurn();
    auto pass = std::make_shared<Pass>(core_, std::move(input), std::move(config), std::move(context), channel,
                                       std::move(turn));
    std::thread worker([pass] { pass->run(); });
    return RunStream(std::move(channel), std::move(worker));
}

// exists stays false with no store or no checkpoint for the thread.
StateSnapshot AgentGraph::get_state(const std::string& thread_id) const {
    StateSnapshot snap;
    const auto& store = core_->options.checkpointer;
    if (!store) return snap;
    auto cp = store->latest(thread_id);
    if (!cp) return snap;
    snap.exists = true;
    snap.values = AgentState::from_json(cp->channel_values);
    snap.interrupts = cp->interrupts;
    snap.checkpoint_id = cp->id;
    snap.metadata = cp->metadata;
    return snap;
}

// The update is checked before waiting, so a bad one never queues. The wait has no stop token, so
// it lasts until earlier runs of the thread end. The new checkpoint keeps the previous interrupts
// and extra data, so a pause survives the write. The metadata is replaced only by a given map.
void AgentGraph::update_state(const std::string& thread_id, const StateUpdate& update,
                              std::optional<Value> metadata) const {
    const auto& store = core_->options.checkpointer;
    if (!store) throw AgentRuntimeError("the agent keeps no checkpoints");
    if (thread_id.empty()) throw AgentRuntimeError("a state update needs a thread id");
    core_->check_channels(update);
    // After the thread's running pass has stored its turn, not beside it.
    ThreadTurn turn(store.get(), thread_id);
    turn.wait();
    auto prev = store->latest(thread_id);
    AgentState state;
    Checkpoint cp;
    // With no earlier checkpoint, the update applies to an empty state and the checkpoint has no
    // parent.
    if (prev) {
        state = AgentState::from_json(prev->channel_values);
        cp.parent_id = prev->id;
        cp.interrupts = prev->interrupts;
        cp.extra = prev->extra;
        cp.metadata = prev->metadata;
    }
    if (metadata && metadata->is_object()) cp.metadata = *metadata;
    core_->apply(state, update);
    cp.id = new_checkpoint_id();
    cp.ts = checkpoint_timestamp();
    cp.channel_values = state.to_json();
    // The turn is left when it goes out of scope, after this write.
    store->put(thread_id, cp);
}

const std::vector<ToolPtr>& AgentGraph::tools() const { return core_->tools; }
const std::vector<ChannelSpec>& AgentGraph::channels() const { return core_->channels; }
const AgentOptions& AgentGraph::options() const { return core_->options; }

}  // namespace vxdiag::agent
