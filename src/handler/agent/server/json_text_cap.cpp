/*
 * Runs a state machine over JSON text that may arrive split at any byte: state_, decoded_,
 * hex_left_, code_ and after_high_ all carry across feed() calls, so an escape or a multibyte
 * character cut between two pieces is handled as if it were whole. Text outside strings is copied
 * in runs. Inside a string, each character adds its UTF-8 length to decoded_. Once that count
 * passes max_text_, the rest of the string is skipped up to its closing quote, and that quote is
 * still written. Keys are strings too, and they are cut the same way.
 */
#include "handler/agent/server/json_text_cap.hpp"

namespace vxdiag::agent {

namespace {

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 0;  // not JSON: the parser refuses the text later
}

}  // namespace

void JsonTextCap::feed(std::string_view bytes) {
    seen_ += bytes.size();
    // After an overflow the output has already been released, so later input only adds to seen_.
    if (overflowed_) return;
    size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        switch (state_) {
            case State::outside: {
                // Copied as a run up to the next string.
                size_t q = bytes.find('"', i);
                // The run includes the opening quote itself, so the string's state begins on the
                // byte after it.
                size_t end = q == std::string_view::npos ? bytes.size() : q + 1;
                out_.append(bytes.substr(i, end - i));
                i = end;
                if (q != std::string_view::npos) {
                    state_ = State::text;
                    decoded_ = 0;
                    after_high_ = false;
                }
                break;
            }
            case State::text:
                // With max_text 3, "abcdef" keeps a, b and c, then keeps d because decoded_ is 3
                // and not past 3. At e, decoded_ is 4 > 3 and skipping starts, so the output is
                // "abcd", one character past the limit.
                if (c == '"') {
                    out_.push_back(c);
                    state_ = State::outside;
                } else if (decoded_ > max_text_ && !after_high_ && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
                    // Past the limit, at the start of a character or escape.
                    state_ = c == '\\' ? State::skipping_escape : State::skipping;
                } else {
                    out_.push_back(c);
                    if (c == '\\') {
                        state_ = State::escape;
                    } else {
                        ++decoded_;
                        after_high_ = false;
                    }
                }
                ++i;
                break;
            case State::escape:
                out_.push_back(c);
                if (c == 'u') {
                    state_ = State::unicode;
                    hex_left_ = 4;
                    code_ = 0;
                } else {
                    ++decoded_;
                    after_high_ = false;
                    state_ = State::text;
                }
                ++i;
                break;
            case State::unicode:
                out_.push_back(c);
                code_ = code_ * 16 + hex_value(c);
                if (--hex_left_ == 0) {
                    // A high surrogate counts 4, the UTF-8 length of the whole pair, and sets
                    // after_high_ so the cut cannot fall before its low half. The low half (DC00
                    // to DFFF) then adds nothing, so the pair is counted once.
                    if (code_ >= 0xD800 && code_ <= 0xDBFF) {
                        decoded_ += 4;  // the pair's character
                        after_high_ = true;
                    } else {
                        if (code_ < 0xDC00 || code_ > 0xDFFF) decoded_ += code_ < 0x80 ? 1 : code_ < 0x800 ? 2 : 3;
                        after_high_ = false;
                    }
                    state_ = State::text;
                }
                ++i;
                break;
            case State::skipping: {
                size_t q = bytes.find_first_of("\"\\", i);
                if (q == std::string_view::npos) {
                    i = bytes.size();
                } else if (bytes[q] == '\\') {
                    state_ = State::skipping_escape;
                    i = q + 1;
                } else {
                    out_.push_back('"');
                    state_ = State::outside;
                    i = q + 1;
                }
                break;
            }
            case State::skipping_escape:
                state_ = State::skipping;
                ++i;
                break;
        }
        if (out_.size() > max_kept_) {
            overflowed_ = true;
            // Swapping with an empty string also frees the buffer's capacity, which clear() would
            // keep.
            std::string().swap(out_);
            return;
        }
    }
}

}  // namespace vxdiag::agent
