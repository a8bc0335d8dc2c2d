/*
 * Serves a single agent graph over HTTP on a listening socket inherited from the parent process,
 * and runs the process that hosts it. `run_graph_server` reads the arguments, takes the access
 * token, checks the socket and the configuration, builds the graph, starts `GraphServer::serve` on
 * its own thread, reports readiness, and then waits until the parent's pipe closes or a signal
 * arrives. Each request except `/ok` must first pass the bearer check. `start_run` makes a `Run`
 * the active run of its thread record, starts `graph.stream`, and hands the stream to `pump`,
 * either in a background worker or inside a chunked event-stream answer; `finish` marks the thread
 * free again. The thread map and the worker list are guarded by `Impl::mu`, and each run has its
 * own mutex. `stop` cancels the active runs, ends the listening loop and joins the workers.
 */
#include "handler/agent/server/graph_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "common/errors.hpp"
#include "common/private_temp.hpp"
#include "common/signals.hpp"
#include "common/tool/secret_mask.hpp"
#include "common/tool/dotenv.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/uuid7.hpp"
#include "handler/agent/backends/child_env.hpp"
#include "handler/agent/mcp/mcp_tools.hpp"
#include "handler/agent/runtime/sqlite_checkpoint.hpp"
#include "handler/agent/server/server_config.hpp"
#include "handler/agent/server/server_graph.hpp"
#include "handler/agent/server/stream_wire.hpp"
#include "handler/agent/session/debug_log.hpp"
#include "handler/agent/session/env_vars.hpp"
#include "handler/agent/session/settings.hpp"

namespace fs = std::filesystem;

namespace vxdiag::agent {

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.server"); }

// A quiet stream gets a comment line this often, so a client that went away
// is noticed (its run is then cancelled) while a tool works for long.
constexpr auto kKeepAlive = std::chrono::seconds(1);
// How long a cancel with ?wait=true waits for the run to stop.
constexpr auto kCancelWait = std::chrono::seconds(60);
// Events put together into one write: at most this much text, gathered for
// at most this long.
constexpr size_t kBatchBytes = 256 * 1024;
// The delay is counted from the first event of a batch, not from the latest one, so a steady
// trickle of events still goes out at least every 2 ms.
constexpr auto kBatchDelay = std::chrono::milliseconds(2);

// A server that takes over a socket its parent bound and listens on.
class AdoptingServer : public httplib::Server {
public:
    // Puts an already bound and listening descriptor into the library's socket field, so that
    // `listen_after_bind` serves it without binding anything itself.
    void adopt(int fd) { svr_sock_ = fd; }
    // True only once the loop runs on a valid socket; `stop` waits for this before calling
    // `http.stop`, so the stop is not lost before the loop begins.
    bool listening() const { return is_running() && svr_sock_ != INVALID_SOCKET; }
};

void send_json(httplib::Response& res, int status, const Value& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(json_dumps(body), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& detail) {
    send_json(res, status, Value{{"detail", detail}});
}

// A handler whose failures become a 500 answer here: no exception crosses
// into the HTTP library (whose C++ runtime may not be this program's).
template <class F>
httplib::Server::Handler guarded(F f) {
    // The callable is moved into the handler. A `std::exception` puts its message into the 500
    // detail, and anything else puts a fixed text there.
    return [f = std::move(f)](const httplib::Request& req, httplib::Response& res) {
        try {
            f(req, res);
        } catch (const std::exception& e) {
            send_error(res, 500, e.what());
        } catch (...) {
            send_error(res, 500, "the request failed");
        }
    };
}

// A request body that is a JSON map (an empty body is an empty map).
std::optional<Value> body_map(const httplib::Request& req, httplib::Response& res) {
    if (req.body.empty()) return Value::object();
    // The third argument asks for a parse that does not throw; anything that does not come out as
    // a JSON object gets the 422 below.
    Value v = Value::parse(req.body, nullptr, false);
    if (!v.is_object()) {
        send_error(res, 422, "the request body must be a JSON object");
        return std::nullopt;
    }
    return v;
}

// A wake-up flag with its condition variable. A `notify` that comes before the `wait` is not lost,
// and several notifies that come before one wait produce a single wake-up.
struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    void notify() {
        {
            std::lock_guard lock(mu);
            ready = true;
        }
        cv.notify_all();
    }
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, limit, [this] { return ready; });
        // The flag is cleared on every return, timeout included, so the next wait blocks again
        // until a new notify.
        ready = false;
    }
};

// Gives the `error` field of the stream's error event: a `VXDIAGException` supplies its own kind,
// any other `std::exception` gives "RuntimeError", and anything else gives "Interrupted".
std::string error_kind(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const VXDIAGException& e) {
        return e.kind();
    } catch (const std::exception&) {
        return "RuntimeError";
    } catch (...) {
        return "Interrupted";
    }
}

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the run was interrupted";
    }
}

}  // namespace

// ---- configuration document ----

std::string check_server_config_document(const Value& doc) {
    // Accepts only an object with exactly one entry under "graphs", whose value is the string
    // `BUILTIN_GRAPH`, and with `checkpointer.path` equal to `BUILTIN_CHECKPOINTER`. It returns
    // that entry's key as the graph id; for example, {"graphs": {"agent": BUILTIN_GRAPH}, …} gives
    // "agent".
    if (!doc.is_object()) throw AgentRuntimeError("the server configuration is not a JSON object");
    const Value* graphs = find_path(doc, {"graphs"});
    if (!graphs || !graphs->is_object() || graphs->size() != 1)
        throw AgentRuntimeError("the server configuration must name exactly one graph under \"graphs\"");
    auto it = graphs->begin();
    if (!it.value().is_string() || it.value().get<std::string>() != BUILTIN_GRAPH)
        throw AgentRuntimeError("unknown graph " + json_dumps(it.value()) + ": this server serves only " +
                                BUILTIN_GRAPH);
    const Value* store = find_path(doc, {"checkpointer", "path"});
    if (!store || !store->is_string() || store->get<std::string>() != BUILTIN_CHECKPOINTER)
        throw AgentRuntimeError(std::string("the server configuration must name the checkpoint store ") +
                                BUILTIN_CHECKPOINTER + " under \"checkpointer\"");
    return it.key();
}

// ---- the server ----

struct GraphServer::Impl {
    // One run, shared by the request that started it, its `pump`, cancel requests and status
    // readers. `mu` guards every mutable field, and `cv` is signalled by `finish` once `done` is
    // set.
    struct Run {
        std::string id;
        std::string thread_id;
        std::string created_at;
        std::mutex mu;
        std::condition_variable cv;
        // Goes from "pending" to "running" when `pump` starts, and then to the final status given
        // to `finish`.
        std::string status = "pending";
        std::string error;
        bool done = false;
        // Kept so that a cancel which arrives before `started` hands over the stream still takes
        // effect.
        bool cancel_requested = false;
        std::shared_ptr<RunStream> stream;

        // Takes the run's lock, so callers render runs without holding `Impl::mu`.
        Value to_json() {
            std::lock_guard lock(mu);
            Value v{{"run_id", id}, {"thread_id", thread_id}, {"status", status}, {"created_at", created_at}};
            if (!error.empty()) v["error"] = error;
            return v;
        }
        void cancel() {
            std::shared_ptr<RunStream> s;
            {
                std::lock_guard lock(mu);
                cancel_requested = true;
                s = stream;
            }
            if (s) s->cancel();
        }
        // Hands the started run over; a cancel that came first applies now.
        void started(std::shared_ptr<RunStream> s) {
            // The stream is cancelled outside the lock, as `cancel` does, so the stream's own work
            // never runs under the run's mutex.
            bool cancel_now;
            {
                std::lock_guard lock(mu);
                stream = s;
                cancel_now = cancel_requested;
            }
            if (cancel_now) s->cancel();
        }
        // True if the run ended within the limit; false on timeout, with the run still working.
        bool wait(std::chrono::milliseconds limit) {
            std::unique_lock lock(mu);
            return cv.wait_for(lock, limit, [this] { return done; });
        }
    };
    using RunPtr = std::shared_ptr<Run>;

    // `active` is the one run now working on the thread, or null while it is idle. `runs` keeps at
    // most the 100 newest runs, trimmed in `start_run`.
    struct ThreadRecord {
        Value metadata = Value::object();
        std::string graph_id;
        std::string created_at;
        RunPtr active;
        std::deque<RunPtr> runs;  // newest first
    };

    AgentGraph graph;
    std::string graph_id;
    std::string token;
    AdoptingServer http;
    // Set by `stop`. From then on `start_run` refuses new runs and `pump` cancels the stream it
    // drains on each round.
    std::atomic<bool> stopping{false};
    // `serving` is set once `serve` has passed its `stopping` check; `served` is set when `serve`
    // has returned, whether the loop ended or never started.
    std::atomic<bool> serving{false};
    std::atomic<bool> served{false};
    // Because the `stopping` check in `serve` and the `stopping` set in `stop` share this lock,
    // either `serve` sees the stop and closes the socket, or `stop` sees `serving` and waits for
    // the loop.
    std::mutex serve_mu;  // orders serve() and stop()

    // Where both are held together (the worker sweep in `start_run`), this lock is taken before a
    // run's own `mu`; `finish` takes the two one after the other, never nested.
    std::mutex mu;  // threads, background workers
    std::map<std::string, ThreadRecord> threads;
    // Workers of runs started without a stream. They are joined in `start_run` once they have
    // ended, or in `stop`.
    std::vector<std::pair<RunPtr, std::thread>> background;  // runs without a reader

    Impl(AgentGraph g, std::string id, std::string t) : graph(std::move(g)), graph_id(std::move(id)), token(std::move(t)) {
        routes();
    }

    // Compares the whole header with "Bearer " plus the token. A length mismatch fails without
    // comparing; equal lengths use `CRYPTO_memcmp`, whose time does not depend on where the bytes
    // differ.
    bool authorized(const httplib::Request& req) const {
        const std::string expected = "Bearer " + token;
        const std::string given = req.get_header_value("Authorization");
        return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
    }

    Value thread_json(const std::string& id, const ThreadRecord& t) const {
        return Value{{"thread_id", id},
                     {"graph_id", t.graph_id},
                     {"metadata", t.metadata},
                     {"created_at", t.created_at},
                     {"status", t.active ? "busy" : "idle"}};
    }

    // Registers a thread (the lock held).
    ThreadRecord& register_locked(const std::string& id, const Value& metadata, const std::string& gid) {
        // `operator[]` would overwrite an existing record, so callers check that the id is absent
        // first. Metadata that is not an object becomes {}, and an empty graph id becomes the
        // server's own.
        ThreadRecord& t = threads[id];
        t.metadata = metadata.is_object() ? metadata : Value::object();
        t.graph_id = gid.empty() ? graph_id : gid;
        t.created_at = utc_now_iso();
        return t;
    }

    void routes() {
        // Idle connections close after 1 s; bodies are limited to 64 MiB.
        http.set_keep_alive_timeout(1);
        http.set_payload_max_length(64u * 1024 * 1024);
        // `/ok` answers without a token; every other path needs the bearer header, and without it
        // gets a 401 with a `WWW-Authenticate` challenge.
        http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/ok") return httplib::Server::HandlerResponse::Unhandled;
            if (!authorized(req)) {
                res.set_header("WWW-Authenticate", "Bearer");
                send_error(res, 401, "Unauthorized");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Exceptions that the library catches outside a `guarded` handler still become a 500
        // carrying their text.
        http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            send_error(res, 500, error_text(ep));
        });
        http.Get("/ok", guarded([](const httplib::Request&, httplib::Response& res) { send_json(res, 200, Value{{"ok", true}}); }));
        http.Post("/threads", guarded([this](const httplib::Request& req, httplib::Response& res) { create_thread(req, res); }));
        http.Get(R"(/threads/([^/]+))", guarded([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            auto it = threads.find(req.matches[1]);
            if (it == threads.end()) return send_error(res, 404, "Thread " + std::string(req.matches[1]) + " not found");
            send_json(res, 200, thread_json(it->first, it->second));
        }));
        http.Get(R"(/threads/([^/]+)/state)",
                 guarded([this](const httplib::Request& req, httplib::Response& res) { get_state(req, res); }));
        http.Post(R"(/threads/([^/]+)/state)",
                  guarded([this](const httplib::Request& req, httplib::Response& res) { update_state(req, res); }));
        http.Post(R"(/threads/([^/]+)/runs/stream)",
                  guarded([this](const httplib::Request& req, httplib::Response& res) { start_run(req, res, true); }));
        http.Post(R"(/threads/([^/]+)/runs)",
                  guarded([this](const httplib::Request& req, httplib::Response& res) { start_run(req, res, false); }));
        // The run pointers are copied under `mu` and rendered afterwards, because `to_json` takes
        // each run's lock. The list comes out newest first.
        http.Get(R"(/threads/([^/]+)/runs)", guarded([this](const httplib::Request& req, httplib::Response& res) {
            std::vector<RunPtr> runs;
            {
                std::lock_guard lock(mu);
                auto it = threads.find(req.matches[1]);
                if (it == threads.end())
                    return send_error(res, 404, "Thread " + std::string(req.matches[1]) + " not found");
                runs.assign(it->second.runs.begin(), it->second.runs.end());
            }
            Value out = Value::array();
            for (const auto& r : runs) out.push_back(r->to_json());
            send_json(res, 200, out);
        }));
        http.Get(R"(/threads/([^/]+)/runs/([^/]+))", guarded([this](const httplib::Request& req, httplib::Response& res) {
            RunPtr run = find_run(req.matches[1], req.matches[2]);
            if (!run) return send_error(res, 404, "Run " + std::string(req.matches[2]) + " not found");
            send_json(res, 200, run->to_json());
        }));
        // The cancel is sent first. With `wait=true` or `wait=1` the answer waits up to 60 s for
        // the run to end; after a timeout it reports the status as it stands, possibly still
        // "running".
        http.Post(R"(/threads/([^/]+)/runs/([^/]+)/cancel)",
                  guarded([this](const httplib::Request& req, httplib::Response& res) {
                      RunPtr run = find_run(req.matches[1], req.matches[2]);
                      if (!run) return send_error(res, 404, "Run " + std::string(req.matches[2]) + " not found");
                      run->cancel();
                      std::string wait = req.get_param_value("wait");
                      if (wait == "true" || wait == "1") run->wait(kCancelWait);
                      send_json(res, 200, run->to_json());
                  }));
    }

    // A linear search of the thread's history; a run already dropped from the 100 kept is reported
    // as not found.
    RunPtr find_run(const std::string& thread_id, const std::string& run_id) {
        std::lock_guard lock(mu);
        auto it = threads.find(thread_id);
        if (it == threads.end()) return nullptr;
        for (const auto& r : it->second.runs)
            if (r->id == run_id) return r;
        return nullptr;
    }

    void create_thread(const httplib::Request& req, httplib::Response& res) {
        auto body = body_map(req, res);
        if (!body) return;
        // A string `thread_id` from the body is used as given; otherwise a fresh UUIDv7 names the
        // thread.
        std::string id = body->contains("thread_id") && (*body)["thread_id"].is_string()
                             ? (*body)["thread_id"].get<std::string>()
                             : uuid7();
        std::string gid = body->value("graph_id", graph_id);
        if (gid != graph_id) return send_error(res, 404, "Graph " + gid + " not found");
        // Only "do_nothing" answers with the existing thread; any other value, the default "raise"
        // included, turns an existing id into a 409.
        std::string if_exists = body->value("if_exists", "raise");
        std::lock_guard lock(mu);
        auto it = threads.find(id);
        if (it != threads.end()) {
            if (if_exists == "do_nothing") return send_json(res, 200, thread_json(id, it->second));
            return send_error(res, 409, "Thread " + id + " already exists");
        }
        ThreadRecord& t = register_locked(id, body->contains("metadata") ? (*body)["metadata"] : Value::object(), gid);
        send_json(res, 200, thread_json(id, t));
    }

    bool registered(const std::string& id) {
        std::lock_guard lock(mu);
        return threads.count(id) > 0;
    }

    // Only threads registered in this process are read; a checkpoint stored for an unregistered id
    // still answers 404.
    void get_state(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        if (!registered(id)) return send_error(res, 404, "Thread " + id + " not found");
        StateSnapshot snap = graph.get_state(id);
        send_json(res, 200,
                  Value{{"exists", snap.exists},
                        {"values", snap.values.to_json()},
                        {"interrupts", snap.interrupts},
                        {"checkpoint_id", snap.checkpoint_id},
                        {"metadata", snap.metadata}});
    }

    // The update is refused with a 409 while a run is active. Bad `values` and an
    // `AgentRuntimeError` from the graph both give a 422. The answer reads the state again to
    // report the new checkpoint id.
    void update_state(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        auto body = body_map(req, res);
        if (!body) return;
        {
            std::lock_guard lock(mu);
            auto it = threads.find(id);
            if (it == threads.end()) return send_error(res, 404, "Thread " + id + " not found");
            if (it->second.active) return send_error(res, 409, "Thread " + id + " is busy with a run");
        }
        StateUpdate update;
        try {
            update = StateUpdate::from_json(body->contains("values") ? (*body)["values"] : Value::object());
        } catch (const std::exception& e) {
            return send_error(res, 422, std::string("invalid state update: ") + e.what());
        }
        // Metadata is passed on only when it is an object; otherwise none is given.
        std::optional<Value> metadata;
        if (body->contains("metadata") && (*body)["metadata"].is_object()) metadata = (*body)["metadata"];
        try {
            graph.update_state(id, update, metadata);
        } catch (const AgentRuntimeError& e) {
            return send_error(res, 422, e.what());
        }
        send_json(res, 200, Value{{"checkpoint_id", graph.get_state(id).checkpoint_id}});
    }

    // Marks the run ended (the thread free again) and wakes those waiting.
    void finish(const RunPtr& run, const std::string& status, const std::string& error = {}) {
        std::shared_ptr<RunStream> stream;
        {
            std::lock_guard lock(run->mu);
            // Only the first call counts. Later calls, for example the "cancelled" after a run
            // already ended with "error", change nothing.
            if (run->done) return;
            run->status = status;
            run->error = error;
            run->done = true;
            stream = std::move(run->stream);
        }
        {
            std::lock_guard lock(mu);
            auto it = threads.find(run->thread_id);
            // The thread is freed only if this run is still its active run.
            if (it != threads.end() && it->second.active == run) it->second.active.reset();
        }
        // Waiters are woken after the thread is freed, so anyone woken by `wait` finds the thread
        // idle; `start_run`'s "interrupt" strategy depends on this.
        run->cv.notify_all();
        // The run's thread has ended; its stream is dropped outside the locks.
        stream.reset();
    }

    // Takes every event of the run to its end, handing each batch to `write`
    // (false: the reader is gone, the run is cancelled).
    void pump(const RunPtr& run, const std::function<bool(const std::string&)>& write) {
        // The stream is read under the run's lock, since `started` has stored it before any caller
        // of `pump` runs.
        std::shared_ptr<RunStream> stream;
        {
            std::lock_guard lock(run->mu);
            stream = run->stream;
            run->status = "running";
        }
        // The stream's ready callback only sets the waker's flag; the loop below does the reading
        // on this thread.
        auto waker = std::make_shared<Waker>();
        stream->on_ready([waker] { waker->notify(); });
        auto last_write = std::chrono::steady_clock::now();
        bool interrupted_run = false;
        // Events that come close together go out in one write: a reply
        // streams in many small pieces, and one write (and one wake-up of
        // the reader) per piece would cost more than the pieces themselves.
        std::string batch;
        std::optional<std::chrono::steady_clock::time_point> batch_started;
        for (;;) {
            // Checked on every round, so a stop reaches a run within about one 200 ms wait even
            // when its reader is slow.
            if (stopping) stream->cancel();
            bool ended = false;
            std::exception_ptr error;
            try {
                StreamEvent ev;
                RunStream::Poll p;
                while ((p = stream->poll(ev)) == RunStream::Poll::Event) {
                    // An interrupt shows up as a top-level (empty namespace) "updates" event
                    // carrying "__interrupt__"; it makes the final status "interrupted" unless an
                    // error or a cancel takes precedence.
                    if (ev.ns.empty() && ev.mode == "updates" && ev.data.is_object() && ev.data.contains("__interrupt__"))
                        interrupted_run = true;
                    if (!batch_started) batch_started = std::chrono::steady_clock::now();
                    batch += stream_event_to_sse(ev);
                    // A full batch stops the draining and is written at once, without the delay
                    // below.
                    if (batch.size() >= kBatchBytes) break;
                }
                // Any exception from `poll` ends the run, with the exception kept for the error
                // event.
                ended = p == RunStream::Poll::End;
            } catch (...) {
                error = std::current_exception();
                ended = true;
            }
            const auto now = std::chrono::steady_clock::now();
            // For example, with the first event of a batch at 0 ms and the drain done at 0.5 ms,
            // the loop sleeps 1.5 ms and drains again before writing.
            if (!ended && !batch.empty() && batch.size() < kBatchBytes && now - *batch_started < kBatchDelay) {
                // Not woken per event meanwhile: the events wait in the queue.
                std::this_thread::sleep_for(kBatchDelay - (now - *batch_started));
                continue;
            }
            if (error) {
                log().warning(fmt::format("Run {} failed: {}", run->id, error_text(error)));
                batch += sse_event("error", Value{{"error", error_kind(error)}, {"message", error_text(error)}});
            }
            // Error takes precedence over cancelled, cancelled over interrupted, and interrupted
            // over success.
            std::string status = error ? "error" : stream->cancelled() ? "cancelled" : interrupted_run ? "interrupted" : "success";
            if (ended) {
                batch += sse_event("end", Value{{"status", status}});
                // The run has stored its checkpoint: the thread is free before
                // the reader hears of the end, so a run or state request sent
                // right after it is never told that the thread is busy.
                finish(run, status, error ? error_text(error) : std::string());
            }
            // The SSE comment line is sent only after 1 s with nothing written; a failed
            // keep-alive write is how a reader that left during a long tool call is noticed.
            if (batch.empty() && now - last_write >= kKeepAlive) batch = ": keep-alive\n\n";
            if (!batch.empty()) {
                // On the end the write's result does not matter: the run is already finished.
                if (ended) {
                    write(batch);
                    return;
                }
                // Draining `next` to the end lets the cancelled run write its checkpoint before
                // the thread is freed. Errors during the drain are dropped, and the status is
                // "cancelled".
                if (!write(batch)) {
                    // The reader went away: the run stops, and ends once its
                    // checkpoint is written.
                    stream->cancel();
                    try {
                        while (stream->next()) {
                        }
                    } catch (...) {
                    }
                    finish(run, "cancelled");
                    return;
                }
                last_write = now;
                batch.clear();
                batch_started.reset();
            }
            if (ended) return;
            // The 200 ms limit keeps the keep-alive and `stopping` checks going when no event
            // arrives.
            waker->wait(std::chrono::milliseconds(200));
        }
    }

    // Validates the body, makes the run the thread's active run, starts the graph stream, and then
    // either hands it to a background worker (answering at once with the run's JSON) or streams it
    // as server-sent events in the answer.
    void start_run(const httplib::Request& req, httplib::Response& res, bool streamed) {
        const std::string thread_id = req.matches[1];
        auto body = body_map(req, res);
        if (!body) return;
        if (stopping) return send_error(res, 503, "the server is stopping");
        std::string gid = body->value("assistant_id", graph_id);
        if (gid != graph_id) return send_error(res, 404, "Graph " + gid + " not found");
        StreamInput input;
        try {
            // A non-null `command.resume` takes precedence over `input`; with neither, the request
            // gets a 422.
            const Value* resume = find_path(*body, {"command", "resume"});
            if (resume && !resume->is_null()) {
                input = StreamInput::of_resume(*resume);
            } else if (body->contains("input") && !(*body)["input"].is_null()) {
                input = StreamInput::from_value((*body)["input"]);
            } else {
                return send_error(res, 422, "a run needs an \"input\" or a \"command\" with \"resume\"");
            }
        } catch (const std::exception& e) {
            return send_error(res, 422, std::string("invalid run input: ") + e.what());
        }
        // The thread id from the path overrides any thread id inside `config`.
        Value config = body->contains("config") && (*body)["config"].is_object() ? (*body)["config"] : Value::object();
        RunConfig rc = RunConfig::from_value(config);
        rc.thread_id = thread_id;
        Value context = body->contains("context") ? (*body)["context"] : Value(nullptr);
        // Only "interrupt" lets a new run replace a busy one; any other value, the default
        // "reject" included, answers 409.
        const std::string strategy = body->value("multitask_strategy", "reject");

        auto run = std::make_shared<Run>();
        run->id = uuid7();
        run->thread_id = thread_id;
        run->created_at = utc_now_iso();
        RunPtr busy;
        {
            std::lock_guard lock(mu);
            auto it = threads.find(thread_id);
            if (it == threads.end()) {
                // An unknown thread is created with the run's config metadata unless
                // `if_not_exists` is something other than "create".
                if (body->value("if_not_exists", "create") != "create")
                    return send_error(res, 404, "Thread " + thread_id + " not found");
                register_locked(thread_id, rc.metadata, gid);
                it = threads.find(thread_id);
            }
            busy = it->second.active;
        }
        if (busy) {
            // The busy run is cancelled and awaited for up to 60 s; a run that does not end in
            // time leaves the thread busy, with a 409.
            if (strategy != "interrupt")
                return send_error(res, 409, "Thread " + thread_id + " is busy with run " + busy->id);
            busy->cancel();
            if (!busy->wait(kCancelWait)) return send_error(res, 409, "Thread " + thread_id + " is still busy");
        }
        {
            // Checked again under the lock, because another request may have made its own run
            // active while this one waited.
            std::lock_guard lock(mu);
            ThreadRecord& t = threads[thread_id];
            if (t.active) return send_error(res, 409, "Thread " + thread_id + " is busy with run " + t.active->id);
            t.active = run;
            t.runs.push_front(run);
            // Keeps the history at 100 runs, dropping the oldest.
            if (t.runs.size() > 100) t.runs.pop_back();
        }
        try {
            // If the graph cannot start, `finish` frees the thread again before the 500.
            run->started(std::make_shared<RunStream>(graph.stream(std::move(input), rc, context)));
        } catch (const std::exception& e) {
            finish(run, "error", e.what());
            return send_error(res, 500, e.what());
        }

        if (!streamed) {
            // Workers of runs that ended are joined as new ones start (outside
            // the lock, which an ending worker takes).
            std::vector<std::thread> ended;
            {
                // The sweep takes each run's lock inside `mu`, the one nesting of the two. The
                // joins happen after `mu` is released, because a worker that is ending takes `mu`
                // in `finish`.
                std::lock_guard lock(mu);
                for (auto it = background.begin(); it != background.end();) {
                    bool done;
                    {
                        std::lock_guard run_lock(it->first->mu);
                        done = it->first->done;
                    }
                    if (done) {
                        ended.push_back(std::move(it->second));
                        it = background.erase(it);
                    } else {
                        ++it;
                    }
                }
                // The writer always succeeds, so a background run ends only by itself or through a
                // cancel.
                background.emplace_back(run, std::thread([this, run] {
                                            try {
                                                pump(run, [](const std::string&) { return true; });
                                            } catch (...) {
                                                finish(run, "error", "the run's worker failed");
                                            }
                                        }));
            }
            for (auto& t : ended) t.join();
            // Answers at once, with the run still "pending" or "running".
            return send_json(res, 200, run->to_json());
        }

        // The content provider runs once and pumps the whole run inside that call, writing each
        // batch straight to the connection.
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, run](size_t, httplib::DataSink& sink) {
                try {
                    const std::string head =
                        sse_event("metadata", Value{{"run_id", run->id}, {"thread_id", run->thread_id}});
                    // The metadata event carries the run and thread ids first. If even that write
                    // fails, the run is cancelled and pumped with a writer that fails, which
                    // finishes it as cancelled.
                    if (!sink.write(head.data(), head.size())) {
                        run->cancel();
                        pump(run, [](const std::string&) { return false; });
                        return false;
                    }
                    pump(run, [&sink](const std::string& text) { return sink.write(text.data(), text.size()); });
                    sink.done();
                    return true;
                } catch (...) {
                    run->cancel();
                    finish(run, "error", "the stream failed");
                    return false;
                }
            },
            [this, run](bool) {
                // A stream that never started (the client left at once) still
                // ends its run.
                try {
                    // The release callback runs when the response ends; a run the provider never
                    // pumped is still cancelled and pumped to its end here.
                    bool done;
                    {
                        std::lock_guard lock(run->mu);
                        done = run->done;
                    }
                    if (!done) {
                        run->cancel();
                        pump(run, [](const std::string&) { return false; });
                    }
                } catch (...) {
                    finish(run, "error", "the stream failed");
                }
            });
    }

    // All active runs are cancelled before any is awaited, so their waits overlap instead of
    // adding up to 60 s each.
    void cancel_all() {
        std::vector<RunPtr> active;
        {
            std::lock_guard lock(mu);
            for (auto& [id, t] : threads)
                if (t.active) active.push_back(t.active);
        }
        for (const auto& r : active) r->cancel();
        for (const auto& r : active) r->wait(kCancelWait);
    }
};

GraphServer::GraphServer(AgentGraph graph, std::string graph_id, std::string token)
    : impl_(std::make_unique<Impl>(std::move(graph), std::move(graph_id), std::move(token))) {}

GraphServer::~GraphServer() { stop(); }

// `listen_after_bind` blocks until `http.stop`; `served` is set after it returns, and `stop` waits
// for that.
void GraphServer::serve(int listen_fd) {
    {
        std::lock_guard lock(impl_->serve_mu);
        // A stop that came first closes the socket and marks the server served, so `stop` and
        // `finished` do not wait for a loop that never runs.
        if (impl_->stopping) {
            ::close(listen_fd);
            impl_->served = true;
            return;
        }
        impl_->serving = true;
    }
    impl_->http.adopt(listen_fd);
    impl_->http.listen_after_bind();
    impl_->served = true;
}

bool GraphServer::finished() const { return impl_->served; }

// Safe to call more than once: the destructor calls it again after `run_graph_server` has. Runs
// are cancelled before the listener stops, and workers are joined last.
void GraphServer::stop() {
    if (!impl_) return;
    InterruptShield shield;
    bool serving;
    {
        std::lock_guard lock(impl_->serve_mu);
        impl_->stopping = true;
        serving = impl_->serving;
    }
    impl_->cancel_all();
    if (serving) {
        // The listening loop may not have begun yet: stop it once it has.
        while (!impl_->served) {
            if (impl_->http.listening()) impl_->http.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The workers are swapped out under `mu` and joined outside it, since each worker's `finish`
    // takes `mu`.
    std::vector<std::pair<Impl::RunPtr, std::thread>> workers;
    {
        std::lock_guard lock(impl_->mu);
        workers.swap(impl_->background);
    }
    for (auto& [run, w] : workers)
        if (w.joinable()) w.join();
}

// ---- the server role ----

namespace {

// Takes the token out of the environment, and overwrites it where the
// process's initial environment is kept, so that the agent's own commands
// (children of this process) cannot read it there.
std::optional<std::string> take_token() {
    // An unset or empty variable gives no token. Otherwise the value is copied, overwritten with
    // 'x' in place in the environment block, and then the variable is unset.
    const std::string name(env_vars::SERVER_TOKEN);
    char* raw = std::getenv(name.c_str());
    if (!raw || !*raw) return std::nullopt;
    std::string token(raw);
    std::memset(raw, 'x', std::strlen(raw));
    ::unsetenv(name.c_str());
    return token;
}

bool loopback_socket(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// The workspace and log our parent made for us, when it ended first: only
// its own kind of temporary path, nothing else a caller could name.
void remove_orphaned_files(const std::vector<std::string>& paths) {
    const std::string tmp = temp_dir() + "/";
    for (const auto& path : paths) {
        // With T the temp dir, T/zorvane_server_a is removed, while T/zorvane_server_a/b, anything
        // containing "/..", and T/other are skipped. Removal errors are ignored.
        if (path.rfind(tmp + "zorvane_server_", 0) != 0 || path.find("/..") != std::string::npos ||
            path.find('/', tmp.size()) != std::string::npos)
            continue;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
}

// A line of the server's log (its standard error), secrets masked.
void say(const std::string& line) {
    // Each line is masked, written and flushed at once, so the parent sees it immediately.
    std::string text = mask_log_secrets(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Exit codes: 2 for a missing token, a socket that is not loopback, a bad configuration or bad
// server settings; 1 when the graph cannot be built; 0 after a normal stop. Bad arguments and
// unexpected descriptors throw instead.
int run_graph_server(const std::vector<std::string>& args) {
    std::string config_path;
    std::string host = "127.0.0.1";
    std::string port;
    std::vector<std::string> orphan_removes;
    std::string ready_fd_text, context_fd_text;
    // Every flag takes the next argument as its value, and `--orphan-removes` may repeat. Host and
    // port appear only in the log line.
    for (size_t i = 0; i < args.size(); ++i) {
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) throw AgentRuntimeError(args[i] + " needs a value");
            out = args[++i];
        };
        if (args[i] == "--config") value(config_path);
        else if (args[i] == "--host") value(host);
        else if (args[i] == "--port") value(port);
        else if (args[i] == "--orphan-removes") value(orphan_removes.emplace_back());
        else if (args[i] == "--ready-fd") value(ready_fd_text);
        else if (args[i] == "--local-context-fd") value(context_fd_text);
        else throw AgentRuntimeError("unknown argument of the server role: " + args[i]);
    }
    // The socket and the pipe are ours alone: no command the agent runs gets them.
    ::fcntl(SERVER_LISTEN_FD, F_SETFD, FD_CLOEXEC);
    ::fcntl(SERVER_PARENT_FD, F_SETFD, FD_CLOEXEC);
    // Only the descriptors the parent hands over are taken.
    auto handed_fd = [](const std::string& text, int expected) {
        // A descriptor is taken only when its number is exactly the fixed one expected. An empty
        // value gives -1, and so does a descriptor that is not open (the `fcntl` fails).
        if (text.empty()) return -1;
        if (text != std::to_string(expected)) throw AgentRuntimeError("unexpected descriptor " + text);
        if (::fcntl(expected, F_SETFD, FD_CLOEXEC) != 0) return -1;
        return expected;
    };
    int ready_fd = handed_fd(ready_fd_text, SERVER_READY_FD);
    int context_fd = handed_fd(context_fd_text, SERVER_CONTEXT_FD);
    auto token = take_token();
    // What the parent keeps from its children, this process keeps from its
    // own (the agent's shell commands see no loaded key).
    {
        // The names the parent hides are adopted here, and then the variable carrying them is
        // removed.
        const std::string var(env_vars::SERVER_HIDDEN_ENV);
        const char* hidden = std::getenv(var.c_str());
        adopt_hidden_names(hidden ? hidden : "");
        ::unsetenv(var.c_str());
    }
    if (!token) {
        say("Error: the graph server starts only with its access token from its parent");
        return 2;
    }
    if (!loopback_socket(SERVER_LISTEN_FD)) {
        say("Error: the graph server listens only on a loopback address, on the socket its parent bound");
        return 2;
    }
    Value doc;
    std::string graph_id;
    try {
        auto text = FileUtil::read_file(config_path);
        doc = Value::parse(text);
        graph_id = check_server_config_document(doc);
    } catch (const std::exception& e) {
        say("Error: cannot use the server configuration " + config_path + ": " + e.what());
        return 2;
    }

    // An environment file named by the configuration sets what the
    // environment does not set already.
    if (const Value* env_file = find_path(doc, {"env"}); env_file && env_file->is_string()) {
        // Entries never override the token, the hidden-names variable, or any variable already
        // set. Secret entries are also hidden from children. A file that cannot be read only gives
        // a warning.
        try {
            for (const auto& e : parse_dotenv(FileUtil::read_file(env_file->get<std::string>())).entries) {
                if (e.name == env_vars::SERVER_TOKEN || e.name == env_vars::SERVER_HIDDEN_ENV || std::getenv(e.name.c_str()))
                    continue;
                ::setenv(e.name.c_str(), e.value.c_str(), 0);
                if (is_secret_entry(e.name, e.value)) hide_from_children(e.name);
            }
        } catch (const std::exception& e) {
            say(std::string("Warning: cannot read the environment file: ") + e.what());
        }
    }

    ServerConfig config;
    try {
        // Read after the environment file, so the file's values count.
        config = ServerConfig::from_env();
    } catch (const std::exception& e) {
        say(std::string("Error: ") + e.what());
        return 2;
    }
    // The agent works in the user's directory, not in the workspace.
    if (config.cwd && ::chdir(config.cwd->c_str()) != 0)
        say("Warning: cannot change to " + *config.cwd + ": " + std::strerror(errno));

    std::optional<std::string> db_path;
    // An empty database path counts as none.
    if (const char* p = std::getenv(std::string(env_vars::SERVER_DB_PATH).c_str()); p && *p) db_path = p;
    std::optional<ServerGraph> built;
    try {
        // The context descriptor is -1 when the parent handed none. An interrupt while building
        // exits with 1 and no message.
        built.emplace(build_server_graph(config, db_path, context_fd));
    } catch (const InterruptedError&) {
        return 1;
    } catch (const std::exception& e) {
        say(std::string("Error: could not build the agent graph: ") + e.what());
        return 1;
    }

    GraphServer server(built->graph, graph_id, *token);
    // The server holds its own copy of the token, so this one is overwritten right after.
    token->assign(token->size(), 'x');
    // Exceptions from `serve` are dropped on this thread.
    std::thread serving([&] {
        try {
            server.serve(SERVER_LISTEN_FD);
        } catch (...) {
        }
    });
    say("Graph server for \"" + graph_id + "\" listening on http://" + host + ":" + port);
    // The socket listens since the parent bound it: a request now waits in
    // its queue for the loop just started, so the parent may send it.
    if (ready_fd >= 0) {
        // The readiness byte is written only after the serving thread exists; the write is retried
        // after EINTR.
        ssize_t n;
        do n = ::write(ready_fd, "1", 1);
        while (n < 0 && errno == EINTR);
        ::close(ready_fd);
    }
    if (!built->http_library.joinable()) built->http_library = HttpClient::prepare_in_background();

    // Until the parent goes (its end of the pipe closes) or a signal comes.
    for (;;) {
        if (interrupt_pending()) break;
        // The parent never writes on this pipe: end of file, or a read error other than EINTR or
        // EAGAIN, means it is gone.
        pollfd p{SERVER_PARENT_FD, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r > 0) {
            char c;
            ssize_t n = ::read(SERVER_PARENT_FD, &c, 1);
            // A byte that is actually read is ignored, and the loop goes on.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        } else if (r < 0 && errno != EINTR) {
            break;
        }
        if (server.finished()) break;  // the listening loop ended on its own
    }
    // Our parent is gone when its end of the pipe closed (it closes it only
    // after reaping us otherwise): then its private files are ours to remove.
    pollfd watch{SERVER_PARENT_FD, POLLIN, 0};
    char c;
    // A zero-timeout check: only an end of file already visible on the pipe counts as orphaned, so
    // an exit caused by a signal while the parent is alive keeps its files.
    const bool orphaned = ::poll(&watch, 1, 0) > 0 && ::read(SERVER_PARENT_FD, &c, 1) == 0;
    say("Graph server stopping");
    // The server stops and its thread is joined before the MCP tools and the store are closed, so
    // no run still uses them.
    server.stop();
    serving.join();
    if (built->mcp) built->mcp->cleanup();
    if (built->store) built->store->close();
    if (orphaned) remove_orphaned_files(orphan_removes);
    return 0;
}

}  // namespace vxdiag::agent
