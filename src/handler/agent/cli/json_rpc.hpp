#pragma once
// JSON-RPC 2.0 over a byte stream of lines: one message per line (UTF-8, no
// line break inside, since the writer escapes every one), as editors speak
// it to the agent over standard input and output. Reading a message, writing
// one, and the line framing with its size limit. Knows nothing of what the
// methods mean.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace vxdiag::agent::jsonrpc {

// The standard error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// One line read as a message.
struct Message {
    enum class Kind {
        Request,       // method and id: answered with a result or an error
        Notification,  // method without id: never answered
        Response,      // id with result or error: the answer to one of our requests
        Invalid,       // answered with `error_code` and `error_message` (id null when unknown)
    };
    Kind kind = Kind::Invalid;
    Value id;  // text or number; null when absent or unknown
    std::string method;
    Value params;  // a map or a list; null when absent
    Value result;
    Value error;  // a response's error object; null when it brought a result
    int error_code = 0;
    std::string error_message;
};

// Never throws: a line that is no JSON is a parse error, a JSON value that is
// no single message (a list, a number, a map without "jsonrpc": "2.0", an id
// that is no text or number, params that are no map or list) an invalid
// request, with a message saying what is wrong; so is a line that nests
// deeper than MAX_OUTSIDE_JSON_DEPTH, refused before it is parsed.
Message parse_message(std::string_view line);

// The lines of outgoing messages, without the line end.
std::string encode_request(const Value& id, std::string_view method, const Value& params);
std::string encode_notification(std::string_view method, const Value& params);
std::string encode_result(const Value& id, const Value& result);
std::string encode_error(const Value& id, int code, std::string_view message);

// Reads lines from a descriptor. A line longer than the limit is reported
// once, as soon as it passes the limit, and its bytes are skipped up to its
// end without being kept. A carriage return before the line feed is dropped.
class LineReader {
public:
    enum class Status {
        Line,     // `line` holds the next line
        TooLong,  // a line passed the limit (skipped)
        Idle,     // nothing complete arrived within the wait
        End,      // end of input, or the descriptor failed
    };

    LineReader(int fd, size_t max_line);
    // Waits at most `wait` for input.
    Status next(std::string& line, std::chrono::milliseconds wait);
    size_t max_line() const { return max_line_; }

private:
    // Takes a complete line out of the buffer; Idle when there is none.
    Status take(std::string& line);

    int fd_;
    size_t max_line_;
    std::string buffer_;
    size_t scanned_ = 0;  // bytes of the buffer known to hold no line feed
    bool skipping_ = false;  // inside a line that passed the limit
    bool ended_ = false;
};

// Writes whole lines to a descriptor, one writer at a time, so lines of
// several threads never interleave.
class LineWriter {
public:
    explicit LineWriter(int fd);
    // False once the reader went away (or the descriptor failed); later
    // writes then do nothing.
    bool write_line(const std::string& text);
    bool closed() const;
    // Why it closed: EPIPE when the reader went away, the write's errno
    // (ENOSPC, EIO, ...) when the output could not be written; 0 while open
    // or after an interrupt.
    int failure() const;

private:
    int fd_;
    mutable std::mutex mu_;
    bool closed_ = false;
    int failure_ = 0;
};

}  // namespace vxdiag::agent::jsonrpc
