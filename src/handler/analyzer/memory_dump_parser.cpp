#include "handler/analyzer/memory_dump_parser.hpp"

#include <regex.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <thread>
#include <fmt/format.h>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/tool/find_text.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_file_reader.hpp"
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

void NodeMemoryMap::begin_file() { file_times_.clear(); }

void NodeMemoryMap::add(const std::string& time, MemSample&& sample) {
    auto [written, fresh] = file_times_.try_emplace(time);
    if (!fresh) {
        for (const auto& id : written->second) tenants[id].erase(time);
        written->second.clear();
    }
    for (const auto& id : sample.order) {
        auto it = tenants.find(id);
        if (it == tenants.end()) {
            tenant_order.push_back(id);
            it = tenants.emplace(id, std::map<std::string, Point>()).first;
        }
        const MemTenant& rec = sample.tenants.at(id);
        Point p;
        p.hold = rec.hold;
        size_t n = 0;
        for (const auto& ctx : rec.ctx_info) n += 1 + ctx.mod_info.size();
        p.bytes.reserve(n);
        keys_.clear();
        for (const auto& ctx : rec.ctx_info) {
            uint32_t c = names.intern(ctx.ctx_name);
            keys_.push_back({c, NO_MODULE});
            p.bytes.push_back(ctx.hold_bytes);
            for (const auto& m : ctx.mod_info) {
                keys_.push_back({c, names.intern(m.mod_name)});
                p.bytes.push_back(m.mod_hold_bytes);
            }
        }
        // The same order as the tenant's last dump (the common case), else a new one.
        auto [last, first] = last_layout_.try_emplace(id, 0);
        if (first || layouts[last->second] != keys_) {
            last->second = static_cast<uint32_t>(layouts.size());
            layouts.push_back(keys_);
        }
        p.layout = last->second;
        it->second[time] = std::move(p);
        written->second.push_back(id);
    }
}

void NodeMemoryMap::merge(MemoryMap&& file) {
    begin_file();
    for (const auto& time : file.order) add(time, std::move(file.samples.at(time)));
    file = MemoryMap();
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
    // Millions of these per file: plain digits and commas are read at once,
    // anything else the long way.
    {
        size_t b = 0, e = text.size();
        while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
        while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
        uint64_t v = 0;
        size_t digits = 0;
        bool plain = b < e;
        for (size_t i = b; i < e && plain; ++i) {
            char c = text[i];
            if (c == ',') continue;
            if (c < '0' || c > '9' || digits >= 18) plain = false;
            else {
                v = v * 10 + static_cast<uint64_t>(c - '0');
                ++digits;
            }
        }
        if (plain && digits > 0) return static_cast<int64_t>(v);
    }
    char buf[64];
    size_t n = 0;
    std::string heap;
    for (char c : StringUtils::trim(text)) {
        if (c == ',') continue;
        if (n < sizeof buf) buf[n++] = c;
        else {
            if (heap.empty()) heap.assign(buf, n);
            heap.push_back(c);
        }
    }
    std::string_view digits = heap.empty() ? std::string_view(buf, n) : std::string_view(heap);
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

// Where each of the keys "<name>=" of a module line first occurs, found in
// one walk over its "=" signs: the same places find() would give for each.
struct ModuleKeys {
    static constexpr std::string_view names[] = {"hold", "used", "count", "avg_used", "block_cnt", "chunk_cnt", "mod"};
    size_t at[7];  // position of the name, or npos
    explicit ModuleKeys(std::string_view line) {
        std::fill(std::begin(at), std::end(at), std::string_view::npos);
        size_t left = 7;
        for (size_t eq = line.find('='); left && eq != std::string_view::npos; eq = line.find('=', eq + 1))
            for (size_t k = 0; k < 7; ++k) {
                const std::string_view n = names[k];
                if (at[k] != std::string_view::npos || eq < n.size() || line[eq - 1] != n.back()) continue;
                // Compared by hand: the names are a few bytes, a library call costs more.
                const char* p = line.data() + eq - n.size();
                size_t i = 0;
                while (i + 1 < n.size() && p[i] == n[i]) ++i;
                if (i + 1 == n.size()) {
                    at[k] = eq - n.size();
                    --left;
                }
            }
    }
    // between(line, names[k] + "=", to), with the first place known.
    std::string_view value(std::string_view line, size_t k, std::string_view to) const {
        if (at[k] == std::string_view::npos)
            throw std::invalid_argument(fmt::format("'{0}=' missing", std::string(names[k])));
        size_t b = at[k] + names[k].size() + 1;
        if (to.empty()) return line.substr(b);
        size_t e = line.find(to, b);
        if (e == std::string_view::npos) throw std::invalid_argument(fmt::format("'{0}' missing", std::string(to)));
        return line.substr(b, e - b);
    }
    int64_t number(std::string_view line, size_t k, std::string_view to) const {
        return convert_string_bytes_2_int_bytes(value(line, k, to));
    }
};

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

namespace {

// The longest of the texts: the rarest to look for across a block.
std::string_view longest(const std::vector<std::string>& texts) {
    std::string_view out;
    for (const auto& t : texts)
        if (t.size() > out.size()) out = t;
    return out;
}

bool has_high_byte(const char* p, size_t n) {
    unsigned char any = 0;
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    return any & 0x80;
}

enum class DumpLine { tenant, context, idle, wash, module, other };

// What a reading thread made of one line that can matter to the dumps.
// Kept small: a block holds tens of thousands of them.
struct LineRecord {
    static constexpr uint32_t NONE = UINT32_MAX;
    std::string_view line;  // as read, inside the block
    // The line is of a kind read ahead (`kind`, idle and wash as if inside a
    // context) and its fields are here; else it is examined in turn.
    bool read = false;
    bool hit = false;     // matches the marker pattern
    bool marker = false;  // holds the band's longest marker text
    bool end = false;     // holds the band's longest end text
    DumpLine kind = DumpLine::other;
    uint32_t error = NONE;  // why a field did not read (the share's texts): thrown when the line is used
    uint32_t name = NONE;   // context name (the share's texts)
    // Module lines: a run of them reads as one record, whose modules stand
    // at [mod, mod + mods) of the share's modules.
    uint32_t mod = NONE;
    uint32_t mods = 0;
    int64_t n[3] = {0, 0, 0};
};

// Looks for one text across a block, again only once the reading passed it.
struct NextText {
    std::string_view needle;
    const char* at = nullptr;  // the next place at or after the reading, or null
    bool none = false;         // not in the rest of the block
    // Whether the text lies in [from, line_end).
    bool in(const char* from, const char* line_end, const char* end) {
        if (needle.empty()) return true;
        if (!none && (!at || at < from)) {
            at = find_text(from, static_cast<size_t>(end - from), needle);
            none = !at;
        }
        return at && at < line_end;
    }
};

}  // namespace

size_t MemoryDumpParser::parse_file(const std::string& path, MemoryMap& out) const {
    return parse_file(
        path, [&](const std::string& time, MemSample&& sample) { out.reset(time) = std::move(sample); }, nullptr);
}

size_t MemoryDumpParser::parse_file(const std::string& path, const SampleSink& sink, std::string* read_in_part) const {
    regex_t re;
    if (regcomp(&re, band_.search_pattern.c_str(), REG_NOSUB) != 0)
        throw VXDIAGException("cannot compile " + band_.search_pattern);
    struct Regex {
        regex_t* re;
        ~Regex() { regfree(re); }
    } re_holder{&re};
    const std::string literal = literal_prefix(band_.search_pattern);
    const std::string_view marker_needle = longest(band_.marker_texts);
    const std::string_view end_needle = longest(band_.end_texts);
    const bool same_marker = !literal.empty() && literal == marker_needle;

    // Where the dumps are: a marker line (the search pattern) starts one; its
    // end-of-dump line ends it, unless more markers came meanwhile, each of
    // which keeps the reading going to one further end line.
    bool active = false;
    size_t owed = 0;     // markers met inside a dump, each good for one more end line
    size_t markers = 0;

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
    // The dump being read: handed to the sink whole at the next marker, at
    // the end of the file, or with what it holds when reading fails.
    MemSample sample;
    std::string cleaned;

    auto close_context = [&] {
        if (!tenant) throw std::invalid_argument("context before its tenant line");
        if (have_ctx) tenant->ctx_info.push_back(std::move(ctx_holder));
        ctx_holder = MemContext();
        have_ctx = false;
        ctx = nullptr;
    };
    // A context still open when the next one, a tenant line, a marker or the
    // end of the dump comes is complete: contexts written back to back (no
    // other line between a context's modules and the next header) are all kept.
    auto close_open_context = [&] {
        if (!in_context) return;
        in_context = false;
        in_module = false;
        close_context();
    };
    auto flush_sample = [&] {
        if (!have_sample) return;
        have_sample = false;
        tenant = nullptr;
        sink(sample_time, std::move(sample));
        sample = MemSample();
    };
    auto new_context = [&] {
        ctx_holder = MemContext();
        ctx_holder.ctx_name = ctx_name;
        ctx_holder.hold_bytes = ctx_hold;
        ctx_holder.used_bytes = ctx_used;
        have_ctx = true;
        ctx = &ctx_holder;
    };
    // The end of every dump line: a line other than a module line closes the
    // module run, and with it the open context.
    auto after_line = [&](bool module_line) {
        if (!module_line) in_module = false;
        if (!in_module && in_context) {
            in_context = false;
            close_context();
        }
    };

    auto kind_of = [&](std::string_view line) {
        if (line.find("[MEMORY] tenant:") != std::string_view::npos) return DumpLine::tenant;
        if (line.find("[MEMORY] tenant_id=") != std::string_view::npos) return DumpLine::context;
        if (in_context && line.find("[MEMORY] idle_size=") != std::string_view::npos) return DumpLine::idle;
        if (in_context && line.find("[MEMORY] wash_related_chunks=") != std::string_view::npos) return DumpLine::wash;
        if (line.find("[MEMORY] hold=") != std::string_view::npos) return DumpLine::module;
        return DumpLine::other;
    };

    // Where a line's read-ahead texts and modules are kept.
    struct Store {
        std::vector<std::string> texts;
        std::vector<MemModule> mods;
        void clear() {
            texts.clear();
            mods.clear();
        }
    };
    // The fields of a line of a kind read ahead, in the order the kinds name
    // them; the first that does not read throws.
    auto read_fields = [&](LineRecord& r, std::string_view line, Store& st) {
        switch (r.kind) {
        case DumpLine::context:
            r.name = static_cast<uint32_t>(st.texts.size());
            st.texts.emplace_back(StringUtils::trim(between(line, "ctx_id=", "hold")));
            r.n[0] = number(line, "hold=", "used");
            r.n[1] = number(line, "used=", "limit");
            break;
        case DumpLine::idle:
            r.n[0] = number(line, "idle_size=", "free_size");
            r.n[1] = number(line, "free_size=", "");
            break;
        case DumpLine::wash:
            r.n[0] = number(line, "wash_related_chunks=", "washed_blocks");
            r.n[1] = number(line, "washed_blocks=", "washed_size");
            r.n[2] = number(line, "washed_size=", "");
            break;
        case DumpLine::module:
            if (ModuleKeys keys(line); keys.at[6] != std::string_view::npos) {
                enum { hold, used, count, avg_used, block_cnt, chunk_cnt, mod };
                r.mod = static_cast<uint32_t>(st.mods.size());
                r.mods = 1;
                MemModule& m = st.mods.emplace_back();
                m.mod_name = std::string(StringUtils::trim(keys.value(line, mod, "")));
                m.mod_hold_bytes = keys.number(line, hold, "used");
                m.mod_used_bytes = keys.number(line, used, "count");
                m.mod_used_block_cnt = keys.number(line, count, "avg_used");
                if (m.mod_name == "SUMMARY" || !band_.block_counts) {
                    m.mod_avg_used_bytes = keys.number(line, avg_used, "mod");
                } else {
                    m.mod_avg_used_bytes = keys.number(line, avg_used, "block_cnt");
                    m.mod_block_cnt = keys.number(line, block_cnt, "chunk_cnt");
                    m.mod_chunk_cnt = keys.number(line, chunk_cnt, "mod");
                }
            }
            break;
        default:
            break;
        }
    };
    auto read_ahead = [&](LineRecord& r, std::string_view line, Store& st) {
        try {
            read_fields(r, line, st);
        } catch (const std::exception& e) {
            r.error = static_cast<uint32_t>(st.texts.size());
            st.texts.emplace_back(e.what());
        }
    };

    // A line read ahead, in turn.
    auto apply = [&](LineRecord& r, Store& st) {
        auto fail = [&] {
            if (r.error != LineRecord::NONE) throw std::invalid_argument(st.texts[r.error]);
        };
        switch (r.kind) {
        case DumpLine::context:
            close_open_context();
            in_context = true;
            fail();
            ctx_name = std::move(st.texts[r.name]);
            ctx_hold = r.n[0];
            ctx_used = r.n[1];
            if (!band_.newer_layout) new_context();
            return;
        case DumpLine::idle:
            if (!in_context) break;  // outside a context it is just another dump line
            fail();
            idle_size = r.n[0];
            free_size = r.n[1];
            return;
        case DumpLine::wash:
            if (!in_context) break;
            fail();
            new_context();
            ctx_holder.idle_size = idle_size;
            ctx_holder.free_size = free_size;
            ctx_holder.wash_related_chunks = r.n[0];
            ctx_holder.washed_blocks = r.n[1];
            ctx_holder.washed_size = r.n[2];
            return;
        case DumpLine::module:
            in_module = true;
            fail();
            if (r.mods > 0) {
                if (!ctx) throw std::invalid_argument("module line before its context");
                auto first = st.mods.begin() + r.mod;
                ctx->mod_info.reserve(ctx->mod_info.size() + r.mods);
                std::move(first, first + r.mods, std::back_inserter(ctx->mod_info));
            }
            after_line(true);
            return;
        default:
            break;
        }
        after_line(false);
    };

    Store own;  // for the lines examined in turn
    // Any other line inside a dump, examined as it comes; `marker` and `end`
    // tell whether it holds the band's longest marker and end texts.
    auto dump_line = [&](std::string_view raw, bool marker, bool end) {
        if (has_high_byte(raw.data(), raw.size())) {
            cleaned = utf8_replace_invalid(raw);
            raw = cleaned;
        }
        std::string_view line = StringUtils::trim(raw);
        if (marker && contains_all(line, band_.marker_texts)) {
            close_open_context();
            flush_sample();
            std::string t = LogErrorParser::get_time_from_vx_log_line(line);
            sample_time = t.substr(0, t.find('.'));
            have_sample = true;
            tenant = nullptr;
        }
        if (end && contains_all(line, band_.end_texts)) {
            if (owed > 0) {
                --owed;
            } else {
                active = false;
                close_open_context();
            }
        }
        if (line.find("[MEMORY]") == std::string_view::npos && line.find("MemDump") == std::string_view::npos &&
            line.find("vx_tenant_ctx_allocator") == std::string_view::npos)
            return;
        LineRecord r;
        Store& st = own;
        st.clear();
        r.kind = kind_of(line);
        if (r.kind == DumpLine::tenant) {
            close_open_context();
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
            MemTenant& stored = sample.put(id);
            stored = std::move(rec);
            tenant = &stored;
            return;
        }
        if (r.kind == DumpLine::context) {
            close_open_context();
            in_context = true;  // before its fields, as they read
        }
        read_ahead(r, line, st);
        apply(r, st);
    };

    // A reading thread's share of a block (whole lines): every line that can
    // matter becomes a record, the common dump lines with their fields read.
    struct Share {
        const char* begin = nullptr;
        const char* end = nullptr;
        std::vector<LineRecord> records;
        Store store;
        std::string regex_line;
        std::exception_ptr failure;
    };
    auto read_share = [&](Share& sh) {
        sh.records.clear();
        sh.store.clear();
        const char* end = sh.end;
        const bool high_bytes = has_high_byte(sh.begin, static_cast<size_t>(end - sh.begin));
        // "[MEMORY]" stands on nearly every line: looked for in the line itself;
        // the rare texts across the block.
        NextText lit{literal}, mark{marker_needle}, stop{end_needle}, dump{"MemDump"}, alloc{"vx_tenant_ctx_allocator"};
        for (const char* cur = sh.begin; cur < end;) {
            const char* le = static_cast<const char*>(std::memchr(cur, '\n', static_cast<size_t>(end - cur)));
            if (!le) le = end;
            // The marker text is often the pattern's literal start itself: one search serves both.
            const bool lit_in = lit.in(cur, le, end);
            const bool mark_in = same_marker ? lit_in : mark.in(cur, le, end);
            const bool end_in = stop.in(cur, le, end);
            const bool memory_in =
                std::string_view(cur, static_cast<size_t>(le - cur)).find("[MEMORY]") != std::string_view::npos;
            if (!lit_in && !mark_in && !end_in && !memory_in && !dump.in(cur, le, end) && !alloc.in(cur, le, end)) {
                cur = le + 1;
                continue;
            }
            LineRecord& r = sh.records.emplace_back();
            r.line = std::string_view(cur, static_cast<size_t>(le - cur));
            r.marker = mark_in;
            r.end = end_in;
            if (lit_in) {
                sh.regex_line.assign(r.line);
                r.hit = regexec(&re, sh.regex_line.c_str(), 0, nullptr, 0) == 0;
            }
            // Read ahead: a line holding "[MEMORY] " once and nothing that
            // changes the reading itself.
            if (!r.hit && !r.marker && !r.end && memory_in &&
                !(high_bytes && has_high_byte(r.line.data(), r.line.size()))) {
                std::string_view line = StringUtils::trim(r.line);
                size_t p = line.find("[MEMORY]");
                if (p != std::string_view::npos && line.compare(p, 9, "[MEMORY] ") == 0 &&
                    line.find("[MEMORY]", p + 8) == std::string_view::npos) {
                    std::string_view rest = line.substr(p + 9);
                    r.read = !rest.starts_with("tenant:");
                    if (rest.starts_with("tenant_id=")) r.kind = DumpLine::context;
                    else if (rest.starts_with("idle_size=")) r.kind = DumpLine::idle;
                    else if (rest.starts_with("wash_related_chunks=")) r.kind = DumpLine::wash;
                    else if (rest.starts_with("hold=")) r.kind = DumpLine::module;
                    if (r.read) read_ahead(r, line, sh.store);
                    // Consecutive module lines that read become one record:
                    // nothing between them can change how they are taken.
                    if (r.read && r.kind == DumpLine::module && r.error == LineRecord::NONE && sh.records.size() > 1) {
                        LineRecord& prev = sh.records[sh.records.size() - 2];
                        if (prev.read && prev.kind == DumpLine::module && prev.error == LineRecord::NONE) {
                            if (r.mods > 0) {
                                if (prev.mods == 0) prev.mod = r.mod;
                                prev.mods += r.mods;
                            }
                            sh.records.pop_back();
                        }
                    }
                }
            }
            cur = le + 1;
        }
    };

    // The file is read in blocks of whole lines. A block is split among a few
    // threads at line ends, and its records are taken in file order on this
    // thread while the threads read the next block. Two blocks and their
    // records are all the reading holds, whatever the file's size.
    constexpr size_t BLOCK = 2 << 20;
    struct Block {
        std::vector<char> buf = std::vector<char>(BLOCK);
        size_t size = 0;  // bytes of whole lines at the front of buf
        size_t parts = 0;
        std::vector<Share> shares;
        std::vector<std::thread> pool;
        // Every thread is joined before the block is read again or left.
        void join() noexcept {
            for (auto& t : pool)
                if (t.joinable()) t.join();
            pool.clear();
        }
        ~Block() { join(); }
    };
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    Block blocks[2];
    for (auto& b : blocks) b.shares.resize(threads);

    auto run = [&](Share& sh) {
        try {
            read_share(sh);
        } catch (...) {
            sh.failure = std::current_exception();
        }
    };
    // Splits the block and sets its threads going (a small block is read here).
    auto start = [&](Block& b) {
        const char* begin = b.buf.data();
        const char* end = begin + b.size;
        size_t n = b.size;
        b.parts = n < BLOCK / 4 ? 1 : threads;
        const char* cur = begin;
        for (size_t i = 0; i < b.parts; ++i) {
            const char* stop = i + 1 == b.parts ? end : std::min(end, begin + n * (i + 1) / b.parts);
            if (stop < end && stop > cur) {
                const char* nl = static_cast<const char*>(std::memchr(stop, '\n', static_cast<size_t>(end - stop)));
                stop = nl ? nl + 1 : end;
            }
            if (stop < cur) stop = cur;
            b.shares[i].begin = cur;
            b.shares[i].end = stop;
            b.shares[i].failure = nullptr;
            cur = stop;
        }
        if (b.parts == 1) {
            run(b.shares[0]);
            return;
        }
        for (size_t i = 0; i < b.parts; ++i) b.pool.emplace_back(run, std::ref(b.shares[i]));
    };
    // Waits for the block's threads and takes its records in order.
    auto take = [&](Block& b) {
        b.join();
        for (size_t i = 0; i < b.parts; ++i)
            if (b.shares[i].failure) std::rethrow_exception(b.shares[i].failure);
        for (size_t i = 0; i < b.parts; ++i) {
            for (LineRecord& r : b.shares[i].records) {
                if (r.hit) ++markers;
                if (!active) {
                    if (!r.hit) continue;
                    active = true;
                } else if (r.hit) {
                    ++owed;
                }
                if (r.read) apply(r, b.shares[i].store);
                else dump_line(r.line, r.marker, r.end);
            }
        }
    };

    TextFileReader in(path, UINT64_MAX, TextFileReader::OnDamage::stop);
    bool eof = false;
    std::vector<char> carry;  // the unfinished last line of the block before
    // Fills `b` with the carried bytes and then whole lines; false when the file gave nothing more.
    auto fill = [&](Block& b) {
        size_t have = carry.size();
        if (b.buf.size() < have + BLOCK) b.buf.resize(have + BLOCK);
        // memcpy of nothing still wants valid pointers: an empty carry has none.
        if (have > 0) std::memcpy(b.buf.data(), carry.data(), have);
        carry.clear();
        for (;;) {
            while (!eof && have < b.buf.size()) {
                size_t n = in.read(b.buf.data() + have, b.buf.size() - have);
                if (n == 0) eof = true;
                have += n;
            }
            if (eof) {
                b.size = have;
                // A line cut by a break in the data is no line: it is left out.
                if (!in.broken().empty()) {
                    const char* nl = static_cast<const char*>(memrchr(b.buf.data(), '\n', have));
                    b.size = nl ? static_cast<size_t>(nl - b.buf.data()) + 1 : 0;
                }
                return b.size > 0;
            }
            const char* last_nl = static_cast<const char*>(memrchr(b.buf.data(), '\n', have));
            if (last_nl) {
                b.size = static_cast<size_t>(last_nl - b.buf.data()) + 1;
                carry.assign(b.buf.data() + b.size, b.buf.data() + have);
                return true;
            }
            b.buf.resize(b.buf.size() * 2);  // one line longer than the block
        }
    };

    try {
        size_t cur = 0;
        bool more = fill(blocks[cur]);
        if (more) start(blocks[cur]);
        while (more) {
            Block& next = blocks[cur ^ 1];
            bool has_next = fill(next);
            blocks[cur].join();
            if (has_next) start(next);
            take(blocks[cur]);
            cur ^= 1;
            more = has_next;
        }
        close_open_context();
    } catch (...) {
        // What the file gave until the failure stays.
        for (auto& b : blocks) b.join();
        flush_sample();
        throw;
    }
    flush_sample();
    std::string note = analyzer::break_note(in);
    if (!note.empty() && in.text_bytes() == 0) throw VXDIAGException(note);
    if (read_in_part) *read_in_part = note;
    return markers;
}

}  // namespace vxdiag
