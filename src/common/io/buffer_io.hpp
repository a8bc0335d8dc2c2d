#pragma once
// In-memory text streams: where console output is held while a spinner or
// progress bar draws, and the console's de-duplicating exit buffer.
#include <string>
#include <string_view>
#include <vector>

namespace vxdiag {

class BufferIO {
public:
    explicit BufferIO(bool auto_clear = true) : auto_clear_(auto_clear) {}
    virtual ~BufferIO() = default;

    bool isatty() const { return false; }
    bool writable() const { return !closed_; }
    void close() { closed_ = true; }
    void open() {
        pieces_.clear();
        closed_ = false;
    }
    virtual void write(std::string_view text) {
        if (!closed_) pieces_.emplace_back(text);
    }
    // Everything written, joined; emptied afterwards when auto-clearing.
    std::string read() {
        std::string out;
        for (const auto& p : pieces_) out += p;
        if (auto_clear_) pieces_.clear();
        return out;
    }
    void clear() { pieces_.clear(); }
    bool flush() {
        if (auto_clear_) pieces_.clear();
        return true;
    }
    bool empty() const { return pieces_.empty(); }

protected:
    std::vector<std::string> pieces_;
    bool auto_clear_;
    bool closed_ = false;
};

// Holds each distinct text once.
class SetBufferIO : public BufferIO {
public:
    using BufferIO::BufferIO;
    void write(std::string_view text) override {
        for (const auto& p : pieces_) {
            if (p == text) return;
        }
        BufferIO::write(text);
    }
};

}  // namespace vxdiag
