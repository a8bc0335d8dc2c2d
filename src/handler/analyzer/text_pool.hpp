#pragma once
// Storage for what an analysis meets again and again: texts kept once each
// (trace IDs, thread and tenant names) under small numbers, and a flat index
// of 64-bit keys (a record and an ID, say) for repeat tests that cost a few
// bytes per entry instead of a node per entry.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vxdiag::analyzer {

class TextPool {
public:
    // The number of `text`, the same for equal texts; a new text is copied in.
    uint32_t intern(std::string_view text);
    // The number of `text` when it is in the pool, else UINT32_MAX.
    uint32_t find(std::string_view text) const;
    // The text of a number; valid as long as the pool.
    std::string_view at(uint32_t id) const { return texts_[id]; }
    size_t size() const { return texts_.size(); }
    // The bytes the pool holds: its blocks and its tables.
    size_t kept_bytes() const {
        return block_bytes_ + texts_.capacity() * sizeof(std::string_view) + slots_.capacity() * sizeof(Slot);
    }

private:
    struct Slot {
        uint32_t id = UINT32_MAX;
        uint32_t hash = 0;
    };
    static uint32_t hash_of(std::string_view text);
    void grow();

    std::vector<std::string_view> texts_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t block_left_ = 0;
    size_t block_bytes_ = 0;
    char* block_at_ = nullptr;
    std::vector<Slot> slots_;  // open addressing, a power of two, at most half full
};

// A set of 64-bit keys with a 32-bit value each, open addressing.
class FlatIndex {
public:
    static constexpr uint32_t NONE = UINT32_MAX;
    // The value of `key`, or NONE.
    uint32_t find(uint64_t key) const;
    // Adds `key` with `value` unless present; true when it was added.
    bool insert(uint64_t key, uint32_t value = 0);
    // Room for `n` keys without growing (a count known in advance).
    void reserve(size_t n);
    size_t size() const { return used_; }
    void clear();

private:
    struct Slot {
        uint64_t key;
        uint32_t value;
        bool used;
    };
    static uint64_t mix(uint64_t key);
    void grow();

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

}  // namespace vxdiag::analyzer
