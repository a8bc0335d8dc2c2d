#pragma once
// Keeps what a caller uses of a JSON answer that may be huge: the text
// arrives in pieces and goes out the same, except that every string is cut
// once its decoded length passes a limit (the rest of it is read and
// dropped), so a 300 MiB message costs the bytes kept, not the bytes sent.
// The result stays valid JSON: strings are cut between characters and
// escape sequences, never inside one, and a surrogate pair stays whole.
#include <cstddef>
#include <string>
#include <string_view>

namespace vxdiag::agent {

class JsonTextCap {
public:
    // A string longer than `max_text` decoded bytes keeps a little more than
    // `max_text` (so the caller can tell it was cut); past `max_kept` bytes
    // of output in all, overflowed() is set and further input is dropped.
    JsonTextCap(size_t max_text, size_t max_kept) : max_text_(max_text), max_kept_(max_kept) {}

    void feed(std::string_view bytes);
    bool overflowed() const { return overflowed_; }
    // Bytes fed in all.
    size_t seen() const { return seen_; }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    enum class State { outside, text, escape, unicode, skipping, skipping_escape };

    size_t max_text_;
    size_t max_kept_;
    std::string out_;
    size_t seen_ = 0;
    bool overflowed_ = false;
    State state_ = State::outside;
    size_t decoded_ = 0;     // decoded bytes of the current string so far
    int hex_left_ = 0;       // hex digits of a \u escape still to come
    unsigned code_ = 0;      // the \u escape's value so far
    bool after_high_ = false;  // the last escape was a high surrogate: its low half must follow
};

}  // namespace vxdiag::agent
