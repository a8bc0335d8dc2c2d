#include "handler/analyzer/memory_dump_parser.hpp"

#include <regex.h>

#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/tool/string_utils.hpp"
#include "common/value.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"
#include "handler/analyzer/log_error_parser.hpp"

namespace vxdiag {

MemTenant& MemSample::put(const std::string& id) {
    auto it = tenants.find(id);
    if (it == tenants.end()) {
        order.push_back(id);
        return tenants[id];
    }
    it->second = MemTenant();
    return it->second;
}

MemSample& MemoryMap::reset(const std::string& time) {
    auto it = samples.find(time);
    if (it == samples.end()) {
        order.push_back(time);
        return samples[time];
    }
    it->second = MemSample();
    return it->second;
}

void NodeMemoryMap::merge(const MemoryMap& file) {
    for (const auto& time : file.order) {
        const MemSample& s = file.samples.at(time);
        for (const auto& id : s.order) {
            auto it = tenants.find(id);
            if (it == tenants.end()) {
                tenant_order.push_back(id);
                it = tenants.emplace(id, std::map<std::string, MemTenant>()).first;
            }
            it->second[time] = s.tenants.at(id);
        }
    }
}

MemoryBand memory_band(const std::string& version) {
    auto at_least = [&](const char* v) {
        try {
            return !StringUtils::compare_versions_lower(version, v);
        } catch (const std::exception&) {
            return false;
        }
    };
    MemoryBand b;
    bool readable = true;
    try {
        StringUtils::compare_versions_greater(version, "4.0");
    } catch (const std::exception&) {
        readable = false;
    }
    if (readable && at_least("4.3")) {
        b = {'A', "memory_dump.*statistics", {"MemoryDump", "statistics"},
             {"print_tenant_usage", "ServerGTimer", "CHUNK_MGR"}};
    } else if (readable && at_least("4.2.5.3")) {
        b = {'B', "Run print tenant memory usage task", {"Run print tenant memory usage task"},
             {"print_tenant_usage", "MemDumpTimer", "CHUNK_MGR"}};
    } else if (readable && at_least("4.0")) {
        b = {'C', "runTimerTask.*MemDumpTimer", {"runTimerTask", "MemDumpTimer"},
             {"print_tenant_usage", "MemDumpTimer", "CHUNK_MGR"}};
    } else {
        b = {'D', "Run print tenant memstore usage task", {"Run print tenant memstore usage task"}, {"CHUNK_MGR"}};
    }
    b.newer_layout = readable && StringUtils::compare_versions_greater(version, "4.0");
    b.block_counts = b.newer_layout && StringUtils::compare_versions_lower(version, "4.3");
    return b;
}

int64_t convert_string_bytes_2_int_bytes(std::string_view text) {
    std::string digits;
    for (char c : StringUtils::trim(text))
        if (c != ',') digits.push_back(c);
    auto v = StringUtils::parse_int(digits);
    if (digits.empty() || !v) throw std::invalid_argument(fmt::format("not a byte number: '{0}'", std::string(text)));
    return *v;
}

namespace {

// The text between the first `from` and the next `to` after it (to the end
// when `to` is empty).
std::string_view between(std::string_view line, std::string_view from, std::string_view to) {
    size_t b = line.find(from);
    if (b == std::string_view::npos) throw std::invalid_argument(fmt::format("'{0}' missing", std::string(from)));
    b += from.size();
    if (to.empty()) return line.substr(b);
    size_t e = line.find(to, b);
    if (e == std::string_view::npos) throw std::invalid_argument(fmt::format("'{0}' missing", std::string(to)));
    return line.substr(b, e - b);
}

int64_t number(std::string_view line, std::string_view from, std::string_view to) {
    return convert_string_bytes_2_int_bytes(between(line, from, to));
}

bool contains_all(std::string_view line, const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        if (line.find(t) == std::string_view::npos) return false;
    return true;
}

// The literal start of a basic expression, up to its first special character:
// lines without it cannot match, so the expression runs only on the others.
std::string literal_prefix(const std::string& pattern) {
    size_t e = pattern.find_first_of(".*[]\\^$");
    return pattern.substr(0, e);
}

}  // namespace

MemoryDumpParser::MemoryDumpParser(MemoryBand band) : band_(std::move(band)) {}

std::vector<size_t> MemoryDumpParser::parse_memory_label(const std::string& path) const {
    regex_t re;
    if (regcomp(&re, band_.search_pattern.c_str(), REG_NOSUB) != 0)
        throw VXDIAGException("cannot compile " + band_.search_pattern);
    std::string literal = literal_prefix(band_.search_pattern);
    std::vector<size_t> out;
    size_t n = 0;
    std::string line;
    try {
        analyzer::for_each_line(path, [&](std::string_view l) {
            ++n;
            if (!literal.empty() && l.find(literal) == std::string_view::npos) return;
            line.assign(l);
            if (regexec(&re, line.c_str(), 0, nullptr, 0) == 0) out.push_back(n);
        });
    } catch (...) {
        regfree(&re);
        throw;
    }
    regfree(&re);
    return out;
}

void MemoryDumpParser::parse_log_lines(const std::string& path, const std::vector<size_t>& markers,
                                       MemoryMap& out) const {
    if (markers.empty()) return;
    std::deque<size_t> pending(markers.begin() + 1, markers.end());
    size_t start = markers.front();
    bool done = false;
    bool in_context = false, in_module = false;
    std::string ctx_name;
    int64_t ctx_hold = 0, ctx_used = 0;
    std::optional<int64_t> idle_size, free_size;
    MemContext* ctx = nullptr;
    MemContext ctx_holder;  // the current context until it is closed into its tenant
    bool have_ctx = false;
    MemTenant* tenant = nullptr;
    std::string sample_time;
    bool have_sample = false;
    size_t n = 0;
    std::string cleaned;

    auto close_context = [&] {
        if (!tenant) throw std::invalid_argument("context before its tenant line");
        if (have_ctx) tenant->ctx_info.push_back(std::move(ctx_holder));
        ctx_holder = MemContext();
        have_ctx = false;
        ctx = nullptr;
    };

    analyzer::for_each_line(path, [&](std::string_view raw) {
        ++n;
        if (done || n < start) return;
        for (char c : raw)
            if (static_cast<unsigned char>(c) >= 0x80) {
                cleaned = utf8_replace_invalid(raw);
                raw = cleaned;
                break;
            }
        std::string_view line = StringUtils::trim(raw);
        if (contains_all(line, band_.marker_texts)) {
            std::string t = LogErrorParser::get_time_from_vx_log_line(line);
            sample_time = t.substr(0, t.find('.'));
            out.reset(sample_time);
            have_sample = true;
            tenant = nullptr;
        }
        if (contains_all(line, band_.end_texts)) {
            if (!pending.empty()) {
                start = pending.front();
                pending.pop_front();
            } else {
                done = true;
            }
        }
        if (line.find("[MEMORY]") == std::string_view::npos && line.find("MemDump") == std::string_view::npos &&
            line.find("vx_tenant_ctx_allocator") == std::string_view::npos)
            return;
        bool module_line = false;
        if (line.find("[MEMORY] tenant:") != std::string_view::npos) {
            if (!have_sample) throw std::invalid_argument("tenant line before its marker");
            std::string id(StringUtils::trim(between(line, "tenant:", ",")));
            MemTenant rec;
            if (line.find("rpc_") != std::string_view::npos) {
                rec.hold = number(line, "hold:", "rpc_");
                rec.rpc_hold = number(line, "rpc_hold:", "cache_hold");
            } else {
                rec.hold = number(line, "hold:", "cache_");
            }
            rec.cache_hold = number(line, "cache_hold:", "cache_used");
            rec.cache_used = number(line, "cache_used:", "cache_item_count");
            rec.cache_item_count = number(line, "cache_item_count:", "");
            MemTenant& stored = out.samples[sample_time].put(id);
            stored = std::move(rec);
            tenant = &stored;
            return;
        }
        if (line.find("[MEMORY] tenant_id=") != std::string_view::npos) {
            in_context = true;
            ctx_name = std::string(StringUtils::trim(between(line, "ctx_id=", "hold")));
            ctx_hold = number(line, "hold=", "used");
            ctx_used = number(line, "used=", "limit");
            if (!band_.newer_layout) {
                ctx_holder = MemContext();
                ctx_holder.ctx_name = ctx_name;
                ctx_holder.hold_bytes = ctx_hold;
                ctx_holder.used_bytes = ctx_used;
                have_ctx = true;
                ctx = &ctx_holder;
            }
            return;
        }
        if (in_context && line.find("[MEMORY] idle_size=") != std::string_view::npos) {
            idle_size = number(line, "idle_size=", "free_size");
            free_size = number(line, "free_size=", "");
            return;
        }
        if (in_context && line.find("[MEMORY] wash_related_chunks=") != std::string_view::npos) {
            ctx_holder = MemContext();
            ctx_holder.ctx_name = ctx_name;
            ctx_holder.hold_bytes = ctx_hold;
            ctx_holder.used_bytes = ctx_used;
            ctx_holder.idle_size = idle_size;
            ctx_holder.free_size = free_size;
            ctx_holder.wash_related_chunks = number(line, "wash_related_chunks=", "washed_blocks");
            ctx_holder.washed_blocks = number(line, "washed_blocks=", "washed_size");
            ctx_holder.washed_size = number(line, "washed_size=", "");
            have_ctx = true;
            ctx = &ctx_holder;
            return;
        }
        if (line.find("[MEMORY] hold=") != std::string_view::npos) {
            module_line = true;
            in_module = true;
            if (line.find("mod=") != std::string_view::npos) {
                MemModule m;
                m.mod_name = std::string(StringUtils::trim(between(line, "mod=", "")));
                m.mod_hold_bytes = number(line, "hold=", "used");
                m.mod_used_bytes = number(line, "used=", "count");
                m.mod_used_block_cnt = number(line, "count=", "avg_used");
                if (m.mod_name == "SUMMARY" || !band_.block_counts) {
                    m.mod_avg_used_bytes = number(line, "avg_used=", "mod");
                } else {
                    m.mod_avg_used_bytes = number(line, "avg_used=", "block_cnt");
                    m.mod_block_cnt = number(line, "block_cnt=", "chunk_cnt");
                    m.mod_chunk_cnt = number(line, "chunk_cnt=", "mod");
                }
                if (!ctx) throw std::invalid_argument("module line before its context");
                ctx->mod_info.push_back(std::move(m));
            }
        }
        if (!module_line) in_module = false;
        if (!in_module && in_context) {
            in_context = false;
            close_context();
        }
    });
}

}  // namespace vxdiag
