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
    // What compressed data that is damaged or cut short does: fail the read,
    // or end the text where it broke (broken() then says where).
    enum class OnDamage { fail, stop };

    // Opens `path`. With `raw_limit`, only the first `raw_limit` bytes of
    // the file itself are read (of the compressed data for a compressed
    // file). Throws VXDIAGException "cannot read <path>: <why>", also for a
    // compression other than gzip.
    explicit TextFileReader(const std::string& path, uint64_t raw_limit = UINT64_MAX,
                            OnDamage on_damage = OnDamage::fail);
    ~TextFileReader();
    TextFileReader(const TextFileReader&) = delete;
    TextFileReader& operator=(const TextFileReader&) = delete;

    // Up to `n` bytes of text; 0 at the end. Throws VXDIAGException naming
    // the file when it cannot be read or its compressed data is damaged or
    // cut short.
    size_t read(char* buf, size_t n);
    bool compressed() const { return gz_ != nullptr; }
    const std::string& path() const { return path_; }
    // With OnDamage::stop, once the text has ended early: where the data
    // broke ("the gzip data ends early after line 120 (4096 bytes of
    // text)"); "" while the text is whole.
    const std::string& broken() const { return broken_; }
    // Bytes of text handed on so far (of decompressed text for a compressed file).
    uint64_t text_bytes() const { return gz_ ? text_bytes_ : raw_read_; }

    // The words of broken(): `cut_short` for data that ends early, else for
    // damaged data; `lines` whole lines and `bytes` bytes of text read before.
    static std::string break_text(bool cut_short, uint64_t lines, uint64_t bytes);

    // "gzip", "zstd", "xz", "bzip2" when the bytes begin like such data, else "".
    static std::string compression_of(const unsigned char* head, size_t n);

private:
    size_t read_raw(char* buf, size_t n);
    void fill_input();
    // Damaged or cut data: throws, or (OnDamage::stop) ends the text.
    void damage(bool cut_short, const std::string& why);

    struct Gzip;
    std::string path_;
    int fd_ = -1;
    uint64_t left_;                  // raw bytes the limit still allows
    std::vector<unsigned char> head_;  // bytes read to learn the kind, not yet handed on
    size_t head_pos_ = 0;
    std::unique_ptr<Gzip> gz_;
    OnDamage on_damage_;
    std::string broken_;
    uint64_t text_bytes_ = 0;  // of decompressed text handed on
    uint64_t text_lines_ = 0;
    uint64_t raw_read_ = 0;  // bytes of the file handed on (plain files)
};

}  // namespace vxdiag
