#pragma once
// Writes server log text holding tenant memory dumps in the layout of each
// version band ('A' from 4.3, 'B' from 4.2.5.3, 'C' from 4.0, 'D' below),
// with the marker, end and field texts the memory analysis reads, between
// ordinary log lines. Used by the memory analysis tests and its benchmark.
#include <cstdint>
#include <string>
#include <vector>

namespace vxtest {

struct DumpTenant {
    std::string id;
    int64_t hold = 0;                 // bytes
    std::vector<std::string> ctxs;    // context names
    std::vector<std::string> mods;    // module names of every context
    int64_t mod_hold = 1048576;       // bytes of the first module; later ones grow
};

inline std::string grouped(int64_t v) {
    std::string d = std::to_string(v), out;
    int n = 0;
    for (size_t i = d.size(); i-- > 0;) {
        out.insert(out.begin(), d[i]);
        if (++n % 3 == 0 && i > 0) out.insert(out.begin(), ',');
    }
    return out;
}

// One dump at `time` ("yyyy-mm-dd hh:mm:ss"). `newer`: context lines with
// idle and wash lines (versions above 4.0); `blocks`: module lines with
// block_cnt and chunk_cnt (above 4.0, below 4.3). `back_to_back`: no line
// between a context's last module and the next header (or tenant line).
inline std::string memory_dump(char band, const std::string& time, const std::vector<DumpTenant>& tenants,
                               bool newer, bool blocks, bool back_to_back = false) {
    std::string p = "[" + time + ".100000] INFO  ";
    std::string out = p + "[SQL] execute (x.cpp:1) [9][T1][Y0-1] ordinary line\n";
    switch (band) {
        case 'A': out += p + "[COMMON] operator() (memory_dump.cpp:10) [1][ServerGTimer] MemoryDump statistics begin\n"; break;
        case 'B': out += p + "[COMMON] run (mem.cpp:1) [1][MemDumpTimer] Run print tenant memory usage task\n"; break;
        case 'C': out += p + "[COMMON] runTimerTask (timer.cpp:1) [1][MemDumpTimer] run timer MemDumpTimer\n"; break;
        default: out += p + "[COMMON] run (mem.cpp:1) [1][T0] Run print tenant memstore usage task\n";
    }
    for (const auto& t : tenants) {
        out += p + "[MEMORY] tenant: " + t.id + ", limit: 2,147,483,648 hold: " + grouped(t.hold) +
               " rpc_hold: 0 cache_hold: 8,388,608 cache_used: 8,388,608 cache_item_count: 4\n";
        int64_t mh = t.mod_hold;
        for (const auto& c : t.ctxs) {
            out += p + "[MEMORY] tenant_id=" + t.id + " ctx_id=" + c + " hold=" + grouped(t.hold / 2) +
                   " used=1,000 limit=9,223,372,036,854,775,807\n";
            if (newer) {
                out += p + "[MEMORY] idle_size=0 free_size=4,096\n";
                out += p + "[MEMORY] wash_related_chunks=1 washed_blocks=2 washed_size=3\n";
            }
            auto mod_line = [&](const std::string& name, int64_t hold) {
                std::string l = p + "[MEMORY] hold=" + grouped(hold) + " used=1,024 count=3 avg_used=341";
                if (blocks && name != "SUMMARY") l += " block_cnt=2 chunk_cnt=1";
                return l + " mod=" + name + "\n";
            };
            int64_t sum = 0;
            for (const auto& m : t.mods) {
                out += mod_line(m, mh);
                sum += mh;
                mh += 1048576;
            }
            out += mod_line("SUMMARY", sum);
            if (!back_to_back) out += p + "[MEMORY] ctx end\n";
        }
    }
    if (band == 'A') out += p + "[COMMON] print_tenant_usage (x.cpp:1) [1][ServerGTimer] [CHUNK_MGR] done\n";
    else if (band == 'D') out += p + "[COMMON] print (x.cpp:1) [CHUNK_MGR] free chunks\n";
    else out += p + "[COMMON] print_tenant_usage (x.cpp:1) [1][MemDumpTimer] [CHUNK_MGR] done\n";
    out += p + "[SQL] execute (x.cpp:1) [9][T1][Y0-1] another ordinary line\n";
    return out;
}

}  // namespace vxtest
