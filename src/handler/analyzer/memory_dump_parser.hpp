#pragma once
// The tenant memory dumps a server writes into its log: a marker line, one
// line per tenant, and per tenant context a block of lines down to single
// memory modules. The parser turns one log file into samples by time; the
// node map merges the samples of a node's files per tenant.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handler/analyzer/text_pool.hpp"

namespace vxdiag {

struct MemModule {
    std::string mod_name;
    int64_t mod_hold_bytes = 0;
    int64_t mod_used_bytes = 0;
    int64_t mod_used_block_cnt = 0;
    int64_t mod_avg_used_bytes = 0;
    std::optional<int64_t> mod_block_cnt;
    std::optional<int64_t> mod_chunk_cnt;
};

struct MemContext {
    std::string ctx_name;
    int64_t hold_bytes = 0;
    int64_t used_bytes = 0;
    std::optional<int64_t> idle_size, free_size, wash_related_chunks, washed_blocks, washed_size;
    std::vector<MemModule> mod_info;
};

struct MemTenant {
    int64_t hold = 0;
    int64_t cache_hold = 0;
    int64_t cache_used = 0;
    int64_t cache_item_count = 0;
    std::optional<int64_t> rpc_hold;
    std::vector<MemContext> ctx_info;
};

// One sample: tenant ID -> record, tenants in the order met.
struct MemSample {
    std::vector<std::string> order;
    std::map<std::string, MemTenant> tenants;
    MemTenant& put(const std::string& id);
};

// One file: sample time ("yyyy-mm-dd hh:mm:ss") -> sample, times in the order met.
struct MemoryMap {
    std::vector<std::string> order;
    std::map<std::string, MemSample> samples;
    MemSample& reset(const std::string& time);
};

// One node: tenant -> sample time -> what its charts draw; tenants in the
// order first met. A point keeps the tenant's hold and, in dump order, each
// context's hold and each module's hold; context and module names are kept
// once each in `names`, the order of a dump's keys once in `layouts`. So a
// node holds numbers per sample, not the records of its dumps.
struct NodeMemoryMap {
    static constexpr uint32_t NO_MODULE = UINT32_MAX;
    // Which context and module a held amount belongs to.
    struct Key {
        uint32_t ctx;  // in names
        uint32_t mod;  // in names; NO_MODULE: the context's own hold
        bool operator==(const Key&) const = default;
    };
    struct Point {
        int64_t hold = 0;
        uint32_t layout = 0;          // in `layouts`: the keys of `bytes`, in dump order
        std::vector<int64_t> bytes;  // each context's hold and each module's, in dump order
    };
    std::vector<std::string> tenant_order;
    std::map<std::string, std::map<std::string, Point>> tenants;
    analyzer::TextPool names;
    // The orders of contexts and modules the dumps wrote: a tenant's dumps
    // repeat the same one, kept once.
    std::vector<std::vector<Key>> layouts;

    // A new file begins: its samples replace the earlier files' samples of
    // the same time, tenant by tenant.
    void begin_file();
    // One dump of the current file (a later dump of the same time within
    // the file replaces what the earlier one put there).
    void add(const std::string& time, MemSample&& sample);
    // begin_file() and add() for every sample of `file`, in its order.
    void merge(MemoryMap&& file);
    bool empty() const { return tenants.empty(); }

private:
    std::map<std::string, std::vector<std::string>> file_times_;  // of the current file: time -> its tenants
    std::vector<Key> keys_;                                        // of the dump being added
    std::map<std::string, uint32_t> last_layout_;                  // tenant -> its last dump's layout
};

// The dump layout a server version writes.
struct MemoryBand {
    char name = 'D';
    std::string search_pattern;              // basic regular expression of the marker
    std::vector<std::string> marker_texts;   // a marker line holds all of them
    std::vector<std::string> end_texts;      // an end-of-dump line holds all of them
    bool newer_layout = false;               // context and module lines of versions above 4.0
    bool block_counts = false;               // module lines carry block_cnt and chunk_cnt (below 4.3)
};

// Versions compared as dotted numbers: from 4.3 band A, from 4.2.5.3 B, from
// 4.0 C, else (an empty or unreadable version too) D with the older layout.
MemoryBand memory_band(const std::string& version);

// "1,073,741,824" -> 1073741824; throws std::invalid_argument otherwise.
int64_t convert_string_bytes_2_int_bytes(std::string_view text);

class MemoryDumpParser {
public:
    // Receives each dump of a file in file order: its sample time and its
    // tenants (a later dump of the same time replaces an earlier one).
    using SampleSink = std::function<void(const std::string& time, MemSample&& sample)>;

    explicit MemoryDumpParser(MemoryBand band);
    // The dumps of `path` handed to `sink` one by one, so a file's samples
    // need not be held together. Compressed data that breaks ends the file
    // there: the dumps before it count and `read_in_part` (when given) gets
    // the note naming the break ("" when the file was read whole).
    size_t parse_file(const std::string& path, const SampleSink& sink, std::string* read_in_part) const;
    // The dumps of `path` (a gzip-compressed file decompressed) into `out`,
    // in one pass: a line matching the band's marker pattern starts a dump,
    // its end-of-dump line ends it, and lines outside the dumps are passed
    // over unread. Returns the number of marker lines met. A file that cannot
    // be read throws VXDIAGException; a dump line the parser cannot read
    // throws (std::exception) with what was read kept in `out`.
    size_t parse_file(const std::string& path, MemoryMap& out) const;

    const MemoryBand& band() const { return band_; }

private:
    MemoryBand band_;
};

}  // namespace vxdiag
