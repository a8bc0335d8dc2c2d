/*
 * Implements the line-based JSON-RPC layer. `parse_message` sorts one text line into a `Message`
 * of one of four kinds, and the `encode_*` functions build outgoing messages as single JSON texts.
 * `LineReader` turns a file descriptor into lines: it polls with a timeout, reads at most 64 KiB
 * per call, and returns one line at a time from its buffer while enforcing a length limit.
 * `LineWriter` appends the line end and writes each line under a mutex, in pieces no larger than
 * `PIPE_BUF`, so lines from different threads never interleave.
 */
#include "handler/agent/cli/json_rpc.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/signals.hpp"
#include "common/tool/json_nesting.hpp"

namespace vxdiag::agent::jsonrpc {

namespace {

// The id defaults to null for errors found before any usable id is known.
Message invalid(int code, std::string message, Value id = nullptr) {
    Message m;
    m.kind = Message::Kind::Invalid;
    m.error_code = code;
    m.error_message = std::move(message);
    m.id = std::move(id);
    return m;
}

// The parser's text without its internal tag ("[json.exception.parse_error.101] ").
std::string parser_text(const std::string& what) {
    // For example, "[x] bad token" becomes "bad token". Text without a leading tag, or with a "["
    // but no closing "] ", is returned unchanged.
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) return what.substr(close + 2);
    }
    return what;
}

// Null counts as usable here, while booleans, objects and arrays do not.
bool usable_id(const Value& id) { return id.is_string() || id.is_number() || id.is_null(); }

}  // namespace

Message parse_message(std::string_view line) {
    // Refused before parsing: a parser pays memory for every level.
    if (json_nesting_exceeds(line))
        return invalid(INVALID_REQUEST, "Invalid Request: the message nests lists and objects deeper than " +
                                            std::to_string(MAX_OUTSIDE_JSON_DEPTH) + " levels");
    Value v;
    try {
        v = Value::parse(line);
    } catch (const std::exception& e) {
        return invalid(PARSE_ERROR, "Parse error: " + parser_text(e.what()));
    }
    if (v.is_array()) return invalid(INVALID_REQUEST, "Invalid Request: batches are not supported; send one message per line");
    if (!v.is_object()) return invalid(INVALID_REQUEST, "Invalid Request: a message must be a JSON object");

    // The id is echoed in the answer only when it is one a client can match.
    Value id = v.contains("id") && usable_id(v["id"]) ? v["id"] : Value(nullptr);
    if (!v.contains("jsonrpc") || v["jsonrpc"] != "2.0")
        return invalid(INVALID_REQUEST, "Invalid Request: \"jsonrpc\" must be \"2.0\"", id);
    // This error is sent with a null id, because the id the client sent cannot be matched.
    if (v.contains("id") && !usable_id(v["id"]))
        return invalid(INVALID_REQUEST, "Invalid Request: \"id\" must be a string or a number");

    if (v.contains("method")) {
        if (!v["method"].is_string()) return invalid(INVALID_REQUEST, "Invalid Request: \"method\" must be a string", id);
        Message m;
        // Only the presence of "id" is checked, so `"id": null` still makes a Request that gets an
        // answer.
        m.kind = v.contains("id") ? Message::Kind::Request : Message::Kind::Notification;
        m.id = id;
        m.method = v["method"].get<std::string>();
        if (v.contains("params")) {
            if (!v["params"].is_object() && !v["params"].is_array())
                return invalid(INVALID_REQUEST, "Invalid Request: \"params\" must be an object or an array", id);
            m.params = std::move(v["params"]);
        }
        return m;
    }
    if (v.contains("id") && (v.contains("result") || v.contains("error"))) {
        Message m;
        m.kind = Message::Kind::Response;
        m.id = id;
        // When both "error" and "result" are present, "error" wins. A null "error" becomes an
        // empty object, so the message still reads as an error.
        if (v.contains("error")) m.error = v["error"].is_null() ? Value(Value::object()) : std::move(v["error"]);
        else m.result = std::move(v["result"]);
        return m;
    }
    return invalid(INVALID_REQUEST, "Invalid Request: a message needs \"method\", or \"id\" with \"result\" or \"error\"",
                   id);
}

std::string encode_request(const Value& id, std::string_view method, const Value& params) {
    // The id is copied as it was received, so a number stays a number and a string stays a string.
    return json_dumps(Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

std::string encode_notification(std::string_view method, const Value& params) {
    return json_dumps(Value{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::string encode_result(const Value& id, const Value& result) {
    return json_dumps(Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string encode_error(const Value& id, int code, std::string_view message) {
    return json_dumps(Value{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// ---- lines in ----

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}

LineReader::Status LineReader::take(std::string& line) {
    for (;;) {
        // The search starts at `scanned_`, so bytes already checked are not scanned again on each
        // call.
        size_t nl = buffer_.find('\n', scanned_);
        if (nl == std::string::npos) {
            scanned_ = buffer_.size();
            if (skipping_) {
                buffer_.clear();
                scanned_ = 0;
                return Status::Idle;
            }
            // A carriage return may still come before the line feed.
            if (buffer_.size() <= max_line_ + 1) return Status::Idle;
            buffer_.clear();
            scanned_ = 0;
            skipping_ = true;
            return Status::TooLong;
        }
        if (skipping_) {
            // The end of the skipped line is found; the bytes after it form the next line.
            buffer_.erase(0, nl + 1);
            scanned_ = 0;
            skipping_ = false;
            continue;
        }
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A complete line over the limit is cleared and reported. Skipping is not set, because its
        // end is already gone from the buffer.
        if (line.size() > max_line_) {
            line.clear();
            return Status::TooLong;
        }
        return Status::Line;
    }
}

LineReader::Status LineReader::next(std::string& line, std::chrono::milliseconds wait) {
    Status s = take(line);
    if (s != Status::Idle) return s;
    if (ended_) return Status::End;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0) {
        // An interrupted wait returns Idle, so the caller's loop gets a chance to look at signals
        // before waiting again.
        if (errno == EINTR) return Status::Idle;
        ended_ = true;
        return Status::End;
    }
    if (r == 0) return Status::Idle;
    char buf[65536];
    // One read per call. The line returned by `take` may leave further complete lines in the
    // buffer, and the next call returns those before it polls.
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Status::Idle;
    // End of input or a read error marks the reader ended. Later calls then give End once `take`
    // has nothing left.
    if (n <= 0) {
        // A last line without its line feed still counts.
        ended_ = true;
        if (!skipping_ && !buffer_.empty()) {
            buffer_.push_back('\n');
            return take(line);
        }
        return Status::End;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return take(line);
}

// ---- lines out ----

LineWriter::LineWriter(int fd) : fd_(fd) {}

bool LineWriter::write_line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    // The text is copied so the line end travels in the same loop of writes as the text itself.
    std::string data = text;
    data.push_back('\n');
    size_t off = 0;
    while (off < data.size()) {
        // Waits in short slices, so a reader that stopped reading cannot hold
        // the program past an interrupt; a pipe that has room takes PIPE_BUF
        // bytes without blocking.
        pollfd p{fd_, POLLOUT, 0};
        // The 100 ms slices decide how soon an interrupt can stop a blocked write.
        int r = ::poll(&p, 1, 100);
        if (interrupt_pending()) {
            closed_ = true;
            return false;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (r > 0 && (p.revents & (POLLERR | POLLNVAL)))) {
            closed_ = true;
            // POLLERR on a pipe's end: its reader is gone.
            failure_ = r < 0 ? errno : (p.revents & POLLERR) ? EPIPE : EBADF;
            return false;
        }
        if (r == 0) continue;
        // Writes of at most `PIPE_BUF` bytes to a pipe are atomic under POSIX, so one piece never
        // mixes with another process's output.
        size_t chunk = std::min<size_t>(data.size() - off, PIPE_BUF);
        ssize_t n = ::write(fd_, data.data() + off, chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            closed_ = true;  // EPIPE: the client went away
            failure_ = errno;
            return false;
        }
        // A partial write only advances the offset; the rest is written on the next pass of the
        // loop.
        off += static_cast<size_t>(n);
    }
    return true;
}

bool LineWriter::closed() const {
    // The same mutex as `write_line`, so a reader of `closed()` sees the state only after any
    // write in progress has finished.
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
}

int LineWriter::failure() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
}

}  // namespace vxdiag::agent::jsonrpc
