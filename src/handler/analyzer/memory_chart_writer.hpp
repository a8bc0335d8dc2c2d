#pragma once
// The HTML pages of one node's tenant memory: a page per tenant with three
// stacked charts (held memory, contexts, the ten largest modules), an index
// page linking them and an overview with one line per tenant. Pages carry
// their charts inline and open offline.
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/io/io.hpp"
#include "handler/analyzer/memory_dump_parser.hpp"

namespace vxdiag {

// A node whose dumps list more tenants than its charts can show: no page is
// written, and the text says so and why.
class TooManyTenants : public VXDIAGException {
public:
    TooManyTenants(size_t count, size_t limit);
};

class MemoryChartWriter {
public:
    static constexpr size_t MAX_TENANTS = 19;  // 20 tenants or more: no pages

    // Writes the pages of `node` into `dir`; throws on a file that cannot be
    // written (pages written before stay), and TooManyTenants, before
    // writing anything, for a node of more than MAX_TENANTS tenants.
    static void write(const NodeMemoryMap& node, const std::string& dir, const IOPtr& io = nullptr);

    // Bytes to whole mebibytes, a half to the even neighbour.
    static int64_t to_mib(int64_t bytes);
    // Every twelfth label, the last one moved or added as the rule says.
    static std::vector<size_t> tick_positions(size_t label_count);
    static const char* color(size_t tenant_position);
    // Module keys ("<ctx>-<mod>") drawn on the third chart: with more than ten
    // keys the ten largest averages without "-SUMMARY", else every key
    // without "-SUMMARY", in key order. `averages` pairs with `keys`.
    static std::vector<size_t> top_modules(const std::vector<std::string>& keys, const std::vector<double>& averages);
    // A tenant ID that can name a file: letters, digits, "_", "-", "."; not "." or "..".
    static bool safe_tenant_id(const std::string& id);
};

}  // namespace vxdiag
