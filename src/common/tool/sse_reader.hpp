#pragma once
// Incremental reader of a server-sent event stream: bytes go in as they
// arrive, in pieces of any size, and each complete event comes out with its
// data. Lines end in LF, CRLF or CR; lines starting with ":" are comments;
// the "data" lines of one event are joined by LF; an empty line ends the
// event. Fields other than "data" and "event" are skipped.
#include <functional>
#include <string>
#include <string_view>

namespace vxdiag {

class SseReader {
public:
    // Called with the event's type ("" when it named none) and its data.
    // Events without a data line are not reported.
    using EventHandler = std::function<void(std::string_view event, std::string_view data)>;

    explicit SseReader(EventHandler on_event) : on_event_(std::move(on_event)) {}

    void feed(std::string_view bytes);
    // The end of the stream: an event not closed by an empty line is dropped,
    // as the format asks. True when nothing was left unfinished.
    bool finish();

private:
    void line(std::string_view l);

    EventHandler on_event_;
    std::string partial_;  // an unfinished line
    std::string data_;
    std::string event_;
    bool has_data_ = false;
    bool after_cr_ = false;  // the last byte fed was a CR (a following LF belongs to it)
};

}  // namespace vxdiag
