/*
 * Two open-addressing hash tables with linear probing. TextPool copies each distinct text once
 * into arena blocks and hands out dense ids in insertion order. FlatIndex maps 64-bit keys to
 * 32-bit values. Both keep a power-of-two slot count, start at 1024 and double before an insert
 * would make them more than half full, so a probe always reaches an empty slot. Neither removes
 * single entries; FlatIndex::clear drops everything.
 */
#include "handler/analyzer/text_pool.hpp"

#include <cstring>

namespace vxdiag::analyzer {

namespace {

// Arena block size. Texts longer than a quarter of it (65536 bytes) get a block of their own, so
// they never consume a shared block.
constexpr size_t kBlock = 256 * 1024;

}  // namespace

uint32_t TextPool::hash_of(std::string_view text) {
    // FNV-1a, then mixed: short texts of a few distinct bytes spread well.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    // The shift-multiply-shift step spreads the FNV result so that the low bits, which pick the
    // slot through the mask, depend on every input byte.
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

uint32_t TextPool::find(std::string_view text) const {
    if (slots_.empty()) return UINT32_MAX;
    const uint32_t h = hash_of(text);
    const size_t mask = slots_.size() - 1;
    // The search stops at the first empty slot. Because the table is kept at most half full, an
    // empty slot always exists and the loop ends.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.id == UINT32_MAX) return UINT32_MAX;
        if (s.hash == h && texts_[s.id] == text) return s.id;
    }
}

void TextPool::grow() {
    std::vector<Slot> old = std::move(slots_);
    // Stored hashes are reused, so texts are not rehashed. Each slot is only re-placed in the
    // doubled table.
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot());
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.id == UINT32_MAX) continue;
        size_t i = s.hash & mask;
        while (slots_[i].id != UINT32_MAX) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

uint32_t TextPool::intern(std::string_view text) {
    // Growth happens before probing so the slot found below stays valid. It also happens when the
    // text turns out to be present already. Example: with 1024 slots, (512 + 1) * 2 = 1026 > 1024,
    // so interning the 513th text doubles the table to 2048 slots. The first call grows an empty
    // table to 1024.
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    const uint32_t h = hash_of(text);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.id == UINT32_MAX) break;
        if (s.hash == h && texts_[s.id] == text) return s.id;
    }
    // Copied into the current block, or a block of its own when larger.
    char* at;
    if (text.size() > kBlock / 4) {
        blocks_.push_back(std::make_unique<char[]>(text.size() ? text.size() : 1));
        block_bytes_ += text.size() ? text.size() : 1;
        at = blocks_.back().get();
    } else {
        // When the current block lacks room, its leftover bytes are abandoned and a fresh block is
        // started. block_bytes_ counts whole blocks, so kept_bytes includes that slack.
        if (text.size() > block_left_) {
            blocks_.push_back(std::make_unique<char[]>(kBlock));
            block_bytes_ += kBlock;
            block_at_ = blocks_.back().get();
            block_left_ = kBlock;
        }
        at = block_at_;
        block_at_ += text.size();
        block_left_ -= text.size();
    }
    // An empty text copies nothing. Its view points at the current block position, which is null
    // before any block exists.
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    const auto id = static_cast<uint32_t>(texts_.size());
    texts_.emplace_back(at, text.size());
    // i still names the empty slot found by the probe, since nothing has changed slots_ since
    // then.
    slots_[i] = Slot{id, h};
    return id;
}

// The MurmurHash3 64-bit finalizer. It makes keys that differ only in high bits land in different
// low-bit slots.
uint64_t FlatIndex::mix(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ULL;
    key ^= key >> 33;
    return key;
}

uint32_t FlatIndex::find(uint64_t key) const {
    if (slots_.empty()) return NONE;
    const size_t mask = slots_.size() - 1;
    for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.used) return NONE;
        if (s.key == key) return s.value;
    }
}

// Rounds 2n up to a power of two, with 1024 as the minimum. Example: n = 1500 gives 1024 → 2048 →
// 4096. A table that is already large enough is left alone, so reserve never shrinks. An empty
// table is reallocated directly; a filled one doubles by rehashing until large enough.
void FlatIndex::reserve(size_t n) {
    size_t want = 1024;
    while (want < 2 * n) want *= 2;
    if (slots_.size() >= want) return;
    if (used_ == 0) {
        slots_.assign(want, Slot{0, 0, false});
        return;
    }
    while (slots_.size() < want) grow();
}

void FlatIndex::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0, false});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (!s.used) continue;
        size_t i = mix(s.key) & mask;
        while (slots_[i].used) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

bool FlatIndex::insert(uint64_t key, uint32_t value) {
    // Same half-full rule as TextPool. Growth happens even when the key turns out to be present.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = mix(key) & mask;
    for (;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (!s.used) break;
        // A duplicate key keeps its first value and the insert reports false.
        if (s.key == key) return false;
    }
    slots_[i] = Slot{key, value, true};
    ++used_;
    return true;
}

void FlatIndex::clear() {
    slots_.clear();
    // Memory is released. The next insert starts again at 1024 slots.
    slots_.shrink_to_fit();
    used_ = 0;
}

}  // namespace vxdiag::analyzer
