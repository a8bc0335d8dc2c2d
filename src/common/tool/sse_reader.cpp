/*
 * Parses a server-sent event stream that arrives in pieces. feed splits the bytes at CR or LF,
 * keeps an unfinished line in partial_ between calls, and passes each complete line to line, which
 * gathers data_ and event_ until an empty line reports the event. after_cr_ carries a CR that
 * ended one piece, so an LF opening the next piece is not read as a second, empty line. overflow
 * frees the buffers and turns every later feed into a no-op; finish resets the event state but
 * leaves overflowed_ set.
 */
#include "common/tool/sse_reader.hpp"

namespace vxdiag {

void SseReader::feed(std::string_view bytes) {
    if (overflowed_) return;
    size_t i = 0;
    if (after_cr_ && !bytes.empty()) {
        after_cr_ = false;
        if (bytes[0] == '\n') i = 1;
    }
    while (i < bytes.size()) {
        size_t end = bytes.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            // The cap counts the unfinished line, the pending data and the new bytes: with a cap
            // of 10, 6 data bytes, 2 buffered bytes and 3 arriving bytes give 11, which overflows.
            if (partial_.size() + data_.size() + (bytes.size() - i) > max_event_bytes_) return overflow();
            partial_.append(bytes.substr(i));
            return;
        }
        if (partial_.size() + data_.size() + (end - i) > max_event_bytes_) return overflow();
        if (partial_.empty()) {
            line(bytes.substr(i, end - i));
        } else {
            partial_.append(bytes.substr(i, end - i));
            std::string whole = std::move(partial_);
            // A moved-from string has no specified value, so partial_ is cleared before it is used
            // again.
            partial_.clear();
            line(whole);
        }
        if (bytes[end] == '\r') {
            if (end + 1 == bytes.size()) {
                after_cr_ = true;
                return;
            }
            if (bytes[end + 1] == '\n') ++end;
        }
        i = end + 1;
    }
}

void SseReader::overflow() {
    overflowed_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
    data_.clear();
    data_.shrink_to_fit();
    has_data_ = false;
}

bool SseReader::finish() {
    bool clean = partial_.empty() && !has_data_ && !overflowed_;
    partial_.clear();
    data_.clear();
    event_.clear();
    has_data_ = false;
    after_cr_ = false;
    return clean;
}

void SseReader::line(std::string_view l) {
    if (l.empty()) {
        if (has_data_) on_event_(event_, data_);
        data_.clear();
        event_.clear();
        has_data_ = false;
        return;
    }
    if (l[0] == ':') return;
    // A line without ":" is a field with an empty value, so a bare "data" adds an empty data line.
    size_t colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
        value = l.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (has_data_) data_.push_back('\n');
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    }
}

}  // namespace vxdiag
