#include "handler/gather/gather_pack_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/pending_file.hpp"
#include "common/plugin/plugin_confinement.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/io/terminal_text.hpp"
#include "common/tool/time_utils.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

std::string GatherPackDir::name(int64_t us) {
    return "vxdiag_gather_pack_" + TimeUtils::timestamp_to_filename_time(us);
}

std::string GatherPackDir::create(const std::string& store_dir, int64_t us) {
    return plugin_confinement::make_run_dir(store_dir, name(us));
}

void GatherPackDir::ensure_store_dir(const std::string& dir, const IOPtr& stdio) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        sweep_leftovers(dir, stdio);
        return;
    }
    if (fs::exists(fs::symlink_status(dir, ec)))
        throw VXDIAGInvalidArgs(fmt::format("--store_dir {0}: exists and is not a directory", dir));
    get_stdio(stdio)->warn(
        fmt::format("args --store_dir [{0}] incorrect: No such directory, Now create it",
                    echoed(fs::absolute(dir).string())));
    fs::create_directories(dir, ec);
    if (ec) throw VXDIAGInvalidArgs(fmt::format("--store_dir {0}: cannot be created: {1}", echoed(dir), ec.message()));
}

void GatherPackDir::sweep_leftovers(const std::string& dir, const IOPtr& stdio) {
    for (const auto& path : sweep_part_files(dir))
        get_stdio(stdio)->warn(terminal_text(fmt::format("removed {0}: a partial download left by an earlier run", path)));
}

std::string GatherPackDir::append_summary(const std::string& dir, const std::string& text) {
    std::string path = (fs::path(dir) / SUMMARY_FILE).string();
    bool open_line = false;
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (in && in.tellg() > 0) {
            in.seekg(-1, std::ios::end);
            open_line = in.get() != '\n';
        }
    }
    // Read with cat: node answers in it pass the output filter.
    const std::string shown = terminal_text(text);
    std::ofstream out(path, std::ios::app | std::ios::binary);
    if (open_line) out << '\n';
    out << shown;
    if (shown.empty() || shown.back() != '\n') out << '\n';
    out.close();
    if (!out) throw VXDIAGException(fmt::format("can not write {0}", path));
    return path;
}

std::string GatherPackDir::file_name_part(std::string name, size_t max) {
    for (auto& c : name)
        if (c == '/' || c == '\0') c = '_';
    for (auto& c : name) {
        if (c != '.') break;
        c = '_';
    }
    if (name.size() > max) {
        size_t cut = max;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

namespace {

// The texts the C library gives the error numbers: the reasons the control
// host's system calls (and the tools on a node) report, as they stand in a
// message. Longest first, so that a text holding a shorter one wins.
const std::vector<std::string>& system_reasons() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (int e = 1; e < 256; ++e) {
            const char* t = std::strerror(e);
            if (!t || !*t || std::strncmp(t, "Unknown error", 13) == 0) continue;
            out.emplace_back(t);
        }
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        return out;
    }();
    return texts;
}

// `line` cut to at most `max` bytes, never inside a UTF-8 sequence.
size_t cut_point(const std::string& line, size_t max) {
    if (line.size() <= max) return line.size();
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// Where our host clients set a library's reason after the command or
// address they echo: "... command=[<script>], exception:<reason>",
// "ssh <ip> port <port> failed, exception:<reason>", and the local kind's
// "... command=[<script>]  Exception = [<reason>]".
constexpr std::string_view kReasonLeads[] = {", exception:", " Exception = ["};
// What the SSH library says of a connection that broke ("Socket error:
// disconnected", or a system error's text after the same words).
constexpr std::string_view kSocketReason = "Socket error: ";

// The line of `text` from `from` on, without trailing blanks.
std::string_view line_from(std::string_view text, size_t from) {
    std::string_view rest = text.substr(from);
    rest = rest.substr(0, rest.find('\n'));
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
    return rest;
}

// The library's reason a failure names after one of our reason leads (the
// last one: an echoed script may hold the same words), or empty.
std::string_view led_reason(std::string_view near) {
    size_t at = std::string_view::npos;
    std::string_view lead;
    for (auto l : kReasonLeads) {
        size_t p = near.rfind(l);
        if (p != std::string_view::npos && (at == std::string_view::npos || p > at)) {
            at = p;
            lead = l;
        }
    }
    if (at == std::string_view::npos) return {};
    std::string_view reason = line_from(near, at + lead.size());
    if (lead.back() == '[' && !reason.empty() && reason.back() == ']') reason.remove_suffix(1);
    while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
    return reason;
}

}  // namespace

std::string GatherPackDir::row_text(const std::string& text, size_t max) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const size_t cut = cut_point(line, max);
    const std::string_view kept(line.data(), cut);
    auto plain = [&] { return cut < line.size() ? line.substr(0, cut) + " ..." : line; };
    // The reason stands last in a message ("cannot write <path>: No space
    // left on device", "command=[<script>], exception:Socket error:
    // disconnected"), behind paths or a script that may be long, or on a
    // later line: the row would keep the paths and lose the one thing the
    // reader needs. The reason that the row would lose leads it instead.
    // Looked for near the start: a command's whole error stream may come.
    const std::string_view near = std::string_view(text).substr(0, 64 * 1024);
    std::string_view reason = led_reason(near);
    if (!reason.empty()) {
        if (kept.find(reason) != std::string_view::npos) return plain();
    } else {
        // Else the first system reason (or the SSH library's word for a
        // broken connection) the row would lose.
        size_t at = std::string::npos;
        for (const auto& r : system_reasons()) {
            if (kept.find(r) != std::string_view::npos) continue;
            size_t p = near.find(r);
            if (p < at) {
                at = p;
                reason = r;
            }
        }
        size_t s = near.find(kSocketReason);
        if (s != std::string_view::npos && s <= at) {
            std::string_view r = line_from(near, s);
            if (kept.find(r) == std::string_view::npos) reason = r;
        }
    }
    if (reason.empty() || max < 16) return plain();
    // A reason longer than half the row is cut itself, the context after it.
    std::string head(reason.substr(0, cut_point(std::string(reason), max / 2)));
    if (head.size() < reason.size()) head += " ...";
    head += ": ";
    size_t room = cut_point(line, max - head.size());
    return head + line.substr(0, room) + (room < line.size() ? " ..." : "");
}

long long GatherPackDir::file_size_limit(const Value& inner, long long fallback) {
    const Value* s = find_path(inner, {"vxdiag", "basic", "file_size_limit"});
    if (!s || s->is_null()) return fallback;
    std::string t = s->is_string() ? s->get<std::string>() : value_text(*s);
    if (t.empty()) return fallback;
    try {
        return FileUtil::size_bytes(t);
    } catch (const std::exception& e) {
        throw VXDIAGInvalidArgs(fmt::format("vxdiag.basic.file_size_limit {0}: {1}", t, e.what()));
    }
}

}  // namespace vxdiag
