#pragma once
// A host command's output handed on piece by piece as it arrives, so that a
// command printing hundreds of megabytes never sits in memory whole. The
// pieces go through the same text rules as the whole-text output of the
// client kinds (invalid UTF-8 dropped, the remote kind's klist notice removed,
// the result trimmed), each rule kept across piece boundaries.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace vxdiag {

// Receives the output text of one command as it arrives.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(std::string_view piece) = 0;
    // Takes back everything written so far: the text turned out not to be the
    // output (the command wrote to its error stream, whose text then is the
    // output instead, written after the restart).
    virtual void restart() = 0;
};

using TextFn = std::function<void(std::string_view)>;

// utf8_drop_invalid over a stream: a sequence cut at a piece's end is held
// until the next piece (or dropped at the end when it stays incomplete).
class Utf8DropStream {
public:
    explicit Utf8DropStream(TextFn out) : out_(std::move(out)) {}
    void write(std::string_view piece);
    void finish();

private:
    TextFn out_;
    std::string held_;
};

// The remote kind's removal of "klist: No credentials cache found (filename:
// <name>)" notices over a stream; text that may begin a notice is held until
// it is known whether it is one.
class KlistNoticeStream {
public:
    explicit KlistNoticeStream(TextFn out) : out_(std::move(out)) {}
    void write(std::string_view piece);
    void finish();

private:
    TextFn out_;
    std::string pending_;
};

// Trims the text of a stream: leading white space is skipped, trailing white
// space held until something else follows it (and dropped at the end).
class TrimStream {
public:
    explicit TrimStream(OutputSink& out) : out_(out) {}
    void write(std::string_view piece);
    // Forgets what it held and restarts the sink.
    void restart();
    bool wrote() const { return started_; }

private:
    OutputSink& out_;
    bool started_ = false;
    std::string blanks_;
};

// Bytes kept in memory up to a bound, then in an unnamed temporary file.
class SpillBuffer {
public:
    explicit SpillBuffer(size_t memory_limit = 1 << 20) : limit_(memory_limit) {}
    ~SpillBuffer();
    SpillBuffer(const SpillBuffer&) = delete;
    SpillBuffer& operator=(const SpillBuffer&) = delete;
    void append(std::string_view bytes);
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    // Hands the bytes over in order, in pieces.
    void replay(const TextFn& out);

private:
    size_t limit_;
    size_t size_ = 0;
    std::string memory_;
    std::FILE* file_ = nullptr;
};

}  // namespace vxdiag
