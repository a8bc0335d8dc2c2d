#pragma once
// Reads a local log file as the text it holds. Rotated logs are often stored
// gzip-compressed: such a file (known by its first bytes, whatever its name)
// is decompressed as it is read, so every reader of logs sees the same lines
// in a plain and in a compressed copy. Data compressed another way is
// refused with a reason instead of being read as text, so no analysis
// mistakes compressed bytes for a file without findings.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vxdiag {

class TextFileReader {
public:
    // Opens `path`. With `raw_limit`, only the first `raw_limit` bytes of
    // the file itself are read (of the compressed data for a compressed
    // file). Throws VXDIAGException "cannot read <path>: <why>", also for a
    // compression other than gzip.
    explicit TextFileReader(const std::string& path, uint64_t raw_limit = UINT64_MAX);
    ~TextFileReader();
    TextFileReader(const TextFileReader&) = delete;
    TextFileReader& operator=(const TextFileReader&) = delete;

    // Up to `n` bytes of text; 0 at the end. Throws VXDIAGException naming
    // the file when it cannot be read or its compressed data is damaged or
    // cut short.
    size_t read(char* buf, size_t n);
    bool compressed() const { return gz_ != nullptr; }
    const std::string& path() const { return path_; }

    // "gzip", "zstd", "xz", "bzip2" when the bytes begin like such data, else "".
    static std::string compression_of(const unsigned char* head, size_t n);

private:
    size_t read_raw(char* buf, size_t n);
    void fill_input();

    struct Gzip;
    std::string path_;
    int fd_ = -1;
    uint64_t left_;                  // raw bytes the limit still allows
    std::vector<unsigned char> head_;  // bytes read to learn the kind, not yet handed on
    size_t head_pos_ = 0;
    std::unique_ptr<Gzip> gz_;
};

}  // namespace vxdiag
