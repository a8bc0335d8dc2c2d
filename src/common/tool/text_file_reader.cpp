#include "common/tool/text_file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/tool/file_util.hpp"

namespace vxdiag {

struct TextFileReader::Gzip {
    z_stream z{};
    std::vector<unsigned char> in = std::vector<unsigned char>(256 * 1024);
    bool in_eof = false;     // the file has no more bytes
    bool in_member = true;   // inside a gzip member (its end not seen yet)
    bool done = false;
    Gzip() {
        // 16 + 15: gzip framing only, the largest window.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
        z.next_in = in.data();
        z.avail_in = 0;
    }
    ~Gzip() { inflateEnd(&z); }
};

std::string TextFileReader::compression_of(const unsigned char* h, size_t n) {
    if (n >= 2 && h[0] == 0x1f && h[1] == 0x8b) return "gzip";
    if (n >= 4 && h[0] == 0x28 && h[1] == 0xb5 && h[2] == 0x2f && h[3] == 0xfd) return "zstd";
    if (n >= 6 && std::memcmp(h, "\xfd" "7zXZ\0", 6) == 0) return "xz";
    if (n >= 3 && h[0] == 'B' && h[1] == 'Z' && h[2] == 'h') return "bzip2";
    return "";
}

std::string TextFileReader::break_text(bool cut_short, uint64_t lines, uint64_t bytes) {
    return fmt::format("the gzip data {0} after line {1} ({2} bytes of text)", cut_short ? "ends early" : "is damaged",
                       lines, bytes);
}

TextFileReader::TextFileReader(const std::string& path, uint64_t raw_limit, OnDamage on_damage)
    : path_(path), left_(raw_limit), on_damage_(on_damage) {
    fd_ = FileUtil::open_regular_file(path);  // a FIFO or a device is refused, never waited on
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    try {
        unsigned char head[6];
        size_t got = 0;
        while (got < sizeof head) {
            size_t n = read_raw(reinterpret_cast<char*>(head) + got, sizeof head - got);
            if (n == 0) break;
            got += n;
        }
        head_.assign(head, head + got);
        std::string kind = compression_of(head_.data(), head_.size());
        if (kind == "gzip") {
            gz_ = std::make_unique<Gzip>();
        } else if (!kind.empty()) {
            throw VXDIAGException(
                fmt::format("cannot read {0}: it holds {1}-compressed data, and only gzip is decompressed", path, kind));
        }
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

TextFileReader::~TextFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

size_t TextFileReader::read_raw(char* buf, size_t n) {
    // Bytes read to learn the kind come first.
    size_t out = 0;
    while (head_pos_ < head_.size() && out < n) buf[out++] = static_cast<char>(head_[head_pos_++]);
    if (out > 0) return out;
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (n == 0) return 0;
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw VXDIAGException(fmt::format("cannot read {0}: {1}", path_, std::strerror(errno)));
        }
        left_ -= static_cast<uint64_t>(r);
        return static_cast<size_t>(r);
    }
}

// Moves the unread input to the front of the buffer and tops it up.
void TextFileReader::fill_input() {
    Gzip& g = *gz_;
    if (g.in_eof) return;
    size_t keep = g.z.avail_in;
    if (keep > 0 && g.z.next_in != g.in.data()) std::memmove(g.in.data(), g.z.next_in, keep);
    size_t n = read_raw(reinterpret_cast<char*>(g.in.data()) + keep, g.in.size() - keep);
    if (n == 0) g.in_eof = true;
    g.z.next_in = g.in.data();
    g.z.avail_in = static_cast<uInt>(keep + n);
}

void TextFileReader::damage(bool cut_short, const std::string& why) {
    if (on_damage_ == OnDamage::fail) throw VXDIAGException(fmt::format("cannot read {0}: {1}", path_, why));
    gz_->done = true;
    broken_ = break_text(cut_short, text_lines_, text_bytes_);
}

size_t TextFileReader::read(char* buf, size_t n) {
    if (!gz_) {
        size_t got = read_raw(buf, n);
        raw_read_ += got;
        return got;
    }
    Gzip& g = *gz_;
    if (g.done || n == 0) return 0;
    n = std::min<size_t>(n, 1u << 30);
    g.z.next_out = reinterpret_cast<Bytef*>(buf);
    g.z.avail_out = static_cast<uInt>(n);
    // Text inflated before data that breaks is handed on first; the break
    // is told with the counts of all text before it.
    auto produced = [&] { return n - g.z.avail_out; };
    auto counted = [&] {
        size_t got = produced();
        text_bytes_ += got;
        text_lines_ += static_cast<uint64_t>(std::count(buf, buf + got, '\n'));
        return got;
    };
    while (g.z.avail_out == n) {
        if (g.z.avail_in == 0) {
            fill_input();
            if (g.z.avail_in == 0) {
                // A member cut short (a copy taken while it was written, a
                // broken transfer) is an error, not a shorter log.
                if (g.in_member) damage(true, "the gzip data ends early");
                g.done = true;
                return 0;
            }
        }
        int rc = inflate(&g.z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            g.in_member = false;
            // Members may follow one another (gzip concatenates them); other
            // trailing bytes are passed over, as gzip itself does.
            if (g.z.avail_in < 2) fill_input();
            if (g.z.avail_in >= 2 && g.z.next_in[0] == 0x1f && g.z.next_in[1] == 0x8b) {
                inflateReset(&g.z);
                g.in_member = true;
            } else {
                g.done = true;
                break;
            }
        } else if (rc == Z_BUF_ERROR) {
            if (g.z.avail_in == 0) continue;  // more input wanted
            size_t got = counted();
            damage(false, "the gzip data is damaged");
            return got;
        } else if (rc != Z_OK) {
            size_t got = counted();
            damage(false, fmt::format("the gzip data is damaged ({0})", g.z.msg ? g.z.msg : "inflate failed"));
            return got;
        }
    }
    return counted();
}

}  // namespace vxdiag
