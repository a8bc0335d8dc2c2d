#pragma once
// Incremental reader of a server-sent event stream: bytes go in as they
// arrive, in pieces of any size, and each complete event comes out with its
// data. Lines end in LF, CRLF or CR; lines starting with ":" are comments;
// the "data" lines of one event are joined by LF; an empty line ends the
// event. Fields other than "data" and "event" are skipped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vxdiag {

class SseReader {
public:
    // Called with the event's type ("" when it named none) and its data.
    // Events without a data line are not reported.
    using EventHandler = std::function<void(std::string_view event, std::string_view data)>;

    // `max_event_bytes` caps what one event (its data and an unfinished
    // line) may hold: past it the reader stops taking input and
    // overflowed() says so, for the caller to end the transfer.
    explicit SseReader(EventHandler on_event, size_t max_event_bytes = SIZE_MAX)
        : on_event_(std::move(on_event)), max_event_bytes_(max_event_bytes) {}

    void feed(std::string_view bytes);
    bool overflowed() const { return overflowed_; }
    // The end of the stream: an event not closed by an empty line is dropped,
    // as the format asks. True when nothing was left unfinished.
    bool finish();

private:
    void line(std::string_view l);
    void overflow();

    EventHandler on_event_;
    std::string partial_;  // an unfinished line
    std::string data_;
    std::string event_;
    bool has_data_ = false;
    bool after_cr_ = false;  // the last byte fed was a CR (a following LF belongs to it)
    size_t max_event_bytes_;
    bool overflowed_ = false;
};

}  // namespace vxdiag
