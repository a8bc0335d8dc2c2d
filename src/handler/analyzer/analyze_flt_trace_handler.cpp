/*
 * Finds one trace id in trace logs and writes the spans found there as a tree report. The logs are
 * either searched on each configured node over SSH or, when --files is given, in local files.
 * handle runs the steps in order: options and configuration, a fresh result directory, then the
 * server nodes. Next the proxy nodes are optionally narrowed through the database's audit view,
 * then the proxy nodes are searched. Every search writes a result file of matching lines and
 * records in origins_ which source file and line each result line came from. The result files are
 * then parsed in blocks by a thread pool and fed to the tree in order. output writes the report,
 * ending with what was skipped, not read or read only in part.
 */
#include "handler/analyzer/analyze_flt_trace_handler.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <regex>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/option_failure.hpp"
#include "common/command_helpers.hpp"
#include "common/config/constants.hpp"
#include "common/errors.hpp"
#include "common/node_text_filter.hpp"
#include "common/io/terminal_text.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_file_reader.hpp"
#include "common/tool/time_utils.hpp"
#include "common/vx_connector.hpp"
#include "handler/analyzer/analyze_skeleton.hpp"
#include "handler/gather/gather_pack_dir.hpp"

namespace fs = std::filesystem;

namespace vxdiag {

using analyzer::SpanRecord;

namespace {

// Also bounds line_excerpt, which copies at most four times this many bytes (400), enough for 100
// code points of up to four bytes each.
constexpr size_t kConsoleItemWidth = 100;
// The longest trace id taken: it names the report and the search results
// ("VXPROXY-<id>.999"), which must fit a file name of 255 bytes.
constexpr size_t kMaxTraceIdBytes = 200;
// Starts a line on a node's standard error that names a file it could not read.
constexpr const char* NOT_READ_MARK = "vxdiag-not-read: ";
// Names a searched file in a node's search result, before the lines found in it.
constexpr std::string_view FILE_MARK = "vxdiag-file: ";

// Writing our own result file failed: that ends the run, unlike a log file
// that cannot be read.
class WriteFailure : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
};

// Strict UTF-8 check. A lead byte fixes the length (2, 3 or 4 bytes), and each following byte must
// have the form 10xxxxxx. Overlong forms, surrogates and values above U+10FFFF are refused. For
// example, C0 80 decodes to 0 with length 2 and fails the overlong test; a byte such as 0x80 or
// 0xF8 matches no lead pattern and fails at once.
bool valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the text is invalid.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

size_t count_of(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    // Each search resumes after the previous match, so matches never overlap: "aaaa" holds "aa"
    // twice, not three times.
    for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

std::optional<Value> decode(std::string_view text) {
    // Parsing runs without exceptions: a parse error comes back as a discarded value, which
    // becomes nullopt, so callers can try several repairs cheaply.
    Value v = Value::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The first `width` - 3 code points, a blank and "..." for a long item.
std::string console_item(std::string_view item) {
    if (analyzer::code_points(item) <= kConsoleItemWidth) return std::string(item);
    // Lead bytes are counted (any byte not of the form 10xxxxxx). The loop stops at the lead byte
    // of the 98th code point, so the cut never splits a character.
    size_t keep = kConsoleItemWidth - 3, cps = 0, i = 0;
    for (; i < item.size(); ++i) {
        if ((static_cast<unsigned char>(item[i]) & 0xC0) != 0x80) {
            if (cps == keep) break;
            ++cps;
        }
    }
    return std::string(item.substr(0, i)) + " ...";
}

// The start of a line as a warning quotes it: control characters (a raw tab,
// an escape) shown as "?", so log text never acts on the terminal.
std::string line_excerpt(std::string_view line) {
    // Only the first 400 bytes are copied, so a very long log line costs little before
    // console_item shortens it.
    std::string text(line.substr(0, 4 * kConsoleItemWidth));
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return console_item(text);
}

// An absent or null option gives the fallback, and an integer is taken as it is. Anything else is
// read as text and trimmed, so " 7 " gives 7; text that does not parse throws an invalid-arguments
// error naming the option.
long long whole_number(const Value& options, const char* name, long long fallback) {
    if (!options.is_object() || !options.contains(name) || options[name].is_null()) return fallback;
    const Value& v = options[name];
    if (v.is_number_integer()) return v.get<long long>();
    std::string text(StringUtils::trim(value_text(v)));
    auto n = StringUtils::parse_int(text);
    if (!n) throw VXDIAGInvalidArgs(fmt::format("option --{0} must be a whole number: {1}", name, text));
    return *n;
}

// Takes the constant from CONST() only when it is an integer; a non-integer value or any exception
// during the look-up gives the fallback.
long long const_int(const char* name, long long fallback) {
    try {
        const Value& v = CONST().get(name);
        if (v.is_number_integer()) return v.get<long long>();
    } catch (const std::exception&) {
    }
    return fallback;
}

std::string node_text(const Value& node, const char* key) {
    // A non-object node, a missing key and a null value all give "", so callers compare with ""
    // instead of checking presence.
    return node.is_object() && node.contains(key) && !node[key].is_null() ? value_text(node[key]) : "";
}

}  // namespace

AnalyzeFltTraceHandler::AnalyzeFltTraceHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)),
      stdio_(get_stdio(context_ ? context_->stdio : nullptr)),
      gather_timestamp_(TimeUtils::get_current_us_timestamp()) {}

// Returns false after printing the reason, and handle turns that into an input error. A non-empty
// --files list clears is_ssh_, which selects the local search instead of the nodes.
bool AnalyzeFltTraceHandler::init_option() {
    const Value& options = context_->options;
    gather_pack_dir_ = analyzer::resolve_store_dir(options, stdio_);
    files_ = analyzer::option_list(options, "files");
    if (!files_.empty()) is_ssh_ = false;
    auto id = analyzer::option_text(options, "flt_trace_id");
    if (!id) {
        stdio_->error("option --flt_trace_id not found, please provide");
        return false;
    }
    // The id names the report and the grep results: it must stay one path
    // element of its own, never the directory itself or its parent.
    if (id->find('/') != std::string::npos) {
        stdio_->error("option --flt_trace_id must not contain '/'");
        return false;
    }
    // It names a file, so it fits a file name (a trace id has 36 characters).
    if (id->size() > kMaxTraceIdBytes) {
        stdio_->error(fmt::format("option --flt_trace_id is {0} bytes long, more than the {1} a trace id may have: {2}",
                                  id->size(), kMaxTraceIdBytes, echoed(*id)));
        return false;
    }
    if (*id == "." || *id == "..") {
        stdio_->error(fmt::format("option --flt_trace_id must not be '{0}'", *id));
        return false;
    }
    flt_trace_id_ = *id;
    // Searched as a pattern offline: a bad one is the user's, named by its option.
    if (flt_trace_id_.find_first_of(".[]*^$\\") != std::string::npos) {
        try {
            analyzer::GrepFilter check({flt_trace_id_}, stdio_, "--flt_trace_id");
        } catch (const analyzer::OptionFailure&) {
            return false;
        }
    }
    // Each limit comes from its option, else from the constants table, else from the number given
    // here: with neither --top nor FLT_TRACE_TREE_TOP_LEAF set, top_ is 5. The worker count has no
    // option.
    top_ = whole_number(options, "top", const_int("FLT_TRACE_TREE_TOP_LEAF", 5));
    max_recursion_ = whole_number(options, "recursion", const_int("FLT_TRACE_TREE_MAX_RECURSION", 5));
    output_ = whole_number(options, "output", const_int("FLT_TRACE_OUTPUT", 50));
    // Defaults to /tmp; get_online_log_file also treats an empty value as /tmp.
    temp_dir_ = analyzer::option_text(options, "temp_dir").value_or("/tmp");
    workers_ = static_cast<int>(const_int("FLT_TRACE_WORKER", 4));
    return true;
}

void AnalyzeFltTraceHandler::init_config() {
    // Cluster servers come first, then proxy servers, and any configuration without a servers
    // array is skipped. handle later splits the nodes by host_type, not by the configuration they
    // came from.
    for (const Value* view : {&context_->cluster_config, &context_->vxproxy_config}) {
        if (!view->is_object() || !view->contains("servers") || !(*view)["servers"].is_array()) continue;
        for (const auto& n : (*view)["servers"]) nodes_.push_back(n);
    }
}

std::string AnalyzeFltTraceHandler::node_dir_name(const Value& node, const std::string& ip) const {
    // Names from the configuration: one bounded name inside the result directory.
    if (node_text(node, "ssh_type") == "docker")
        return "docker_" + GatherPackDir::file_name_part(node_text(node, "container_name"));
    return GatherPackDir::file_name_part(ip);
}

std::vector<std::string> AnalyzeFltTraceHandler::get_log_name_list_offline() const {
    std::vector<std::string> out;
    std::error_code ec;
    // Canonical paths are compared. A file whose path relative to the result directory does not
    // start with ".." lies inside it and is dropped: with a result directory of /d/r, the path
    // /d/r/n/x gives n/x and is skipped, while /d/a.log gives ../a.log and is kept.
    fs::path result = fs::weakly_canonical(result_dir_, ec);
    for (const auto& f : analyzer::choose_offline_files(files_)) {
        // The result directory may lie below a searched directory: never read our own output.
        fs::path p = fs::weakly_canonical(f, ec);
        auto rel = p.lexically_relative(result);
        if (!rel.empty() && *rel.begin() != "..") continue;
        out.push_back(f);
    }
    stdio_->verbose(fmt::format("get log list {0}", fmt::join(out, ", ")));
    return out;
}

// Writes every matching line of the local files to <node_dir>/<id>. For each written line it
// records the source file's index and line number in origins_ under that path, so result line n
// maps to origins.lines[n-1].
void AnalyzeFltTraceHandler::get_offline_log_file(const std::string& node_dir) {
    std::vector<std::string> names = get_log_name_list_offline();
    if (names.empty()) return;
    // grep -e semantics in-process: a basic expression, or a plain search when
    // the id holds none of its special characters (a trace id never does).
    bool plain = flt_trace_id_.find_first_of(".[]*^$\\") == std::string::npos;
    analyzer::GrepFilter filter;
    if (!plain) filter = analyzer::GrepFilter({flt_trace_id_}, stdio_, "--flt_trace_id");
    std::string target = (fs::path(node_dir) / flt_trace_id_).string();
    FILE* out = std::fopen(target.c_str(), "wb");
    if (!out) throw VXDIAGException(fmt::format("cannot write {0}: {1}", target, std::strerror(errno)));
    std::string pending;
    try {
        // Keyed by the result file's path, the key shown_note uses to map a result line back to
        // its source.
        Origins& origins = origins_[target];
        for (const auto& name : names) {
            check_interrupt();
            // The file is listed before it is read, so a file that then fails still holds its
            // index and the indexes recorded earlier stay valid.
            const auto file_index = static_cast<uint32_t>(origins.files.size());
            origins.files.push_back(name);
            uint64_t line_no = 0;
            // A write failure or an interrupt escapes this try and ends the run; any other error
            // of one file is passed to left_out, and the loop goes on with the next file.
            try {
                std::string note = analyzer::for_each_line(name, [&](std::string_view l) {
                    ++line_no;
                    bool hit = plain ? l.find(flt_trace_id_) != std::string_view::npos : filter.matches(l);
                    if (!hit) return;
                    origins.lines.emplace_back(file_index, line_no);
                    pending.append(l).push_back('\n');
                    // The buffer is written out once it passes 1 << 20 bytes (1 MiB), so memory
                    // stays bounded however many lines match.
                    if (pending.size() >= (1 << 20)) {
                        if (std::fwrite(pending.data(), 1, pending.size(), out) != pending.size())
                            throw WriteFailure("cannot write " + target);
                        pending.clear();
                    }
                });
                ++logs_read_;
                // The lines found before a break stay, and the file is named as read in part.
                if (!note.empty()) left_out(note);
            } catch (const WriteFailure&) {
                throw;
            } catch (const InterruptedError&) {
                throw;
            } catch (const std::exception& e) {
                left_out(e.what());
            }
        }
        // Writes the last partly filled buffer; if anything escapes, the outer handler closes the
        // file before rethrowing.
        if (std::fwrite(pending.data(), 1, pending.size(), out) != pending.size())
            throw VXDIAGException("cannot write " + target);
    } catch (...) {
        std::fclose(out);
        throw;
    }
    // fclose can report a deferred write error, so its result is checked too.
    if (std::fclose(out) != 0) throw VXDIAGException("cannot write " + target);
}

// Connects, makes a fresh work directory, runs one shell loop that searches every trace log into a
// single remote file, downloads that file and removes the work directory. If the connection or the
// work directory fails, status is set to skip with the reason and "" is returned. A failed
// download is only printed: "" is returned and status is left alone.
std::string AnalyzeFltTraceHandler::get_online_log_file(const Value& node, const std::string& ip,
                                                        const std::string& node_dir, NodeStatus& status) {
    std::unique_ptr<SshClient> client;
    try {
        client = std::make_unique<SshClient>(*context_, node);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception&) {
        stdio_->exception(fmt::format("ssh {0}@{1}: failed, Please check the conf.", echoed(node_text(node, "ssh_username")),
                                      echoed(ip)));
        status = {true, "Please check the conf."};
        return "";
    }
    std::string work_dir;
    try {
        work_dir = command::make_fresh_remote_dir(*client, temp_dir_.empty() ? "/tmp" : temp_dir_, "vx_flt_trace_");
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("{0}: {1}", ip, e.what()));
        status = {true, e.what()};
        client->ssh_close();
        return "";
    }
    std::string fetched;
    try {
        std::string home = node_text(node, "home_path");
        if (home.empty())
            home = node_text(node, "host_type") == "VXPROXY" ? "/root/vxproxy" : "/root/vxserver";
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        std::string remote = work_dir + "/" + flt_trace_id_;
        // The glob stays outside the quotes so the node's shell expands it.
        // Rotated logs may be gzip-compressed: they are searched decompressed.
        // Data that breaks keeps the lines before the break; the file is then
        // named on standard error with how its data broke ("end": cut short)
        // and the lines and bytes of text read, counted once more.
        std::string id = shell_quote(flt_trace_id_);
        // Each file is named before its lines and each line keeps its number,
        // so a line found later is told by the node's file and line.
        std::string grep = node_grep() + " -n -e " + id;
        // Standard output, meaning the file markers and grep -n lines, goes to the remote file.
        // When gzip fails, the loop runs it twice more: once for the error text and once for the
        // line and byte counts of what came out. It then writes the kind, the two counts and the
        // file name after NOT_READ_MARK on standard error, the shape node_break_notes reads.
        std::string cmd = "for f in " + shell_quote(home + "/log") + "/*trace.log*; do printf '%s\\n' \"" +
                          std::string(FILE_MARK) + "$f\"; case \"$f\" in *.gz) { gzip -dc -- \"$f\" 2>/dev/null || { "
                          "e=$(gzip -dc -- \"$f\" 2>&1 >/dev/null); n=$(gzip -dc -- \"$f\" 2>/dev/null | wc -l -c); "
                          "case \"$e\" in *'unexpected end'*) k=end;; *) k=damaged;; esac; echo \"" +
                          std::string(NOT_READ_MARK) + "$k \"$n\" $f\" >&2; }; } | " + grep + ";; *) " + grep +
                          " -- \"$f\";; esac; done > " + shell_quote(remote);
        stdio_->verbose(fmt::format("grep files, run cmd = [{0}]", cmd));
        ExecResult r = client->exec_cmd_result(cmd);
        // Only the command's standard error is used here, for its NOT_READ_MARK lines; the result
        // itself arrives through the download below.
        for (const auto& note : node_break_notes(ip, r.err)) left_out(note);
        std::string name = node_text(node, "host_type") + "-" + flt_trace_id_;
        std::string local = analyzer::unique_path(node_dir, name);
        try {
            command::download_from_work_dir(*client, work_dir, remote, local, stdio_);
            // take_node_origins rewrites the download in place, so fetched is set only after that
            // succeeds.
            take_node_origins(local, ip);
            fetched = local;
        } catch (const InterruptedError&) {
            throw;
        } catch (const WriteFailure&) {
            throw;  // our own result, not the node's: the run ends
        } catch (const std::exception& e) {
            stdio_->error(fmt::format("Download File Failed error: {0}", e.what()));
        }
    } catch (...) {
        // Whatever escapes, the remote work directory is removed and the session closed before
        // rethrowing; errors of this clean-up are ignored.
        try {
            command::rm_rf_file(*client, work_dir, stdio_);
            client->ssh_close();
        } catch (...) {
        }
        throw;
    }
    command::rm_rf_file(*client, work_dir, stdio_);
    client->ssh_close();
    return fetched;
}

std::pair<AnalyzeFltTraceHandler::NodeStatus, std::vector<std::string>> AnalyzeFltTraceHandler::handle_from_node(
    const Value& node_in, bool is_proxy) {
    (void)is_proxy;
    NodeStatus status;
    Value node = node_in;
    std::string ip = is_ssh_ ? node_text(node, "ip") : std::string("127.0.0.1");
    if (!is_ssh_) node["ip"] = ip;
    stdio_->verbose(fmt::format("Sending Collect Shell Command to node {0} ...", echoed(ip)));
    std::string node_dir = (fs::path(result_dir_) / node_dir_name(node, ip)).string();
    fs::create_directories(node_dir);
    if (is_ssh_) {
        // Only status decides whether the node is skipped; the returned path is not needed,
        // because the directory scan below finds the file.
        get_online_log_file(node, ip, node_dir, status);
        if (status.skip) {
            stdio_->error(fmt::format("skip node {0}: {1}", echoed(ip), status.error));
            node_failures_.push_back(fmt::format("{0}: {1}", echoed(ip), status.error));
            return {status, {}};
        }
        // A node counts as read once its search ran, even when the download then failed.
        ++logs_read_;
    } else {
        get_offline_log_file(node_dir);
    }
    std::vector<std::string> fresh;
    std::error_code ec;
    // An error of the directory walk ends the scan quietly; an entry whose type cannot be read is
    // simply skipped.
    for (auto it = fs::recursive_directory_iterator(node_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        std::string p = it->path().string();
        // Only files whose path contains the id are taken. counted_ keeps any file from being
        // returned twice when two nodes map to the same directory.
        if (p.find(flt_trace_id_) == std::string::npos || counted_.count(p)) continue;
        fresh.push_back(p);
    }
    // Sorting makes the parse order, and with it the order in which the tree is built, independent
    // of directory order.
    std::sort(fresh.begin(), fresh.end());
    for (const auto& p : fresh) counted_.insert(p);
    return {status, fresh};
}

std::string AnalyzeFltTraceHandler::shown_note(const ParsedFile& p, size_t k, size_t first_line,
                                               const std::string& path) const {
    const ParsedFile::Note& n = p.notes[k];
    const size_t line = first_line + n.line;  // in the merged result, from 1
    auto found = origins_.find(path);
    if (found == origins_.end() || line == 0 || line > found->second.lines.size()) return p.note(k, first_line);
    const auto& [file, source_line] = found->second.lines[line - 1];
    if (source_line == 0 || file >= found->second.files.size()) return p.note(k, first_line);
    std::string head = n.head;
    // The last occurrence is replaced, since the head ends with the path just before the line
    // number.
    if (size_t at = head.rfind(path); at != std::string::npos)
        head.replace(at, path.size(), found->second.files[file]);
    return head + std::to_string(source_line) + n.tail;
}

// Cleans a downloaded result file. A FILE_MARK line starts a new source, named ip:file. A line
// that starts with digits and a colon is recorded as (file index, number) and kept without that
// prefix. After the first marker, "12:{...}" is kept as "{...}" with origin (0, 12). The clean
// text goes to path.lines, which then replaces path by rename; on any failure the temporary file
// is removed.
void AnalyzeFltTraceHandler::take_node_origins(const std::string& path, const std::string& ip) {
    Origins& origins = origins_[path];
    const std::string plain = path + ".lines";
    FILE* out = std::fopen(plain.c_str(), "wb");
    if (!out) throw WriteFailure(fmt::format("cannot write {0}: {1}", plain, std::strerror(errno)));
    std::string pending;
    bool have_file = false;
    try {
        analyzer::for_each_line(path, [&](std::string_view l) {
            if (l.substr(0, FILE_MARK.size()) == FILE_MARK) {
                origins.files.push_back(ip + ":" + std::string(l.substr(FILE_MARK.size())));
                have_file = true;
                return;
            }
            size_t digits = 0;
            uint64_t number = 0;
            // At most 19 digits are read, so the number always fits in 64 bits.
            while (digits < l.size() && digits < 19 && l[digits] >= '0' && l[digits] <= '9')
                number = number * 10 + static_cast<uint64_t>(l[digits++] - '0');
            // A numbered line before any file marker has no file to point at, so its origin counts
            // as unknown.
            if (have_file && digits > 0 && digits < l.size() && l[digits] == ':') {
                l.remove_prefix(digits + 1);
                origins.lines.emplace_back(static_cast<uint32_t>(origins.files.size() - 1), number);
            } else {
                origins.lines.emplace_back(0, 0);  // kept as it came, its origin unknown
            }
            pending.append(l).push_back('\n');
            if (pending.size() >= (1 << 20)) {
                if (std::fwrite(pending.data(), 1, pending.size(), out) != pending.size())
                    throw WriteFailure("cannot write " + plain);
                pending.clear();
            }
        });
        if (std::fwrite(pending.data(), 1, pending.size(), out) != pending.size())
            throw WriteFailure("cannot write " + plain);
    } catch (...) {
        std::fclose(out);
        std::remove(plain.c_str());
        throw;
    }
    if (std::fclose(out) != 0 || std::rename(plain.c_str(), path.c_str()) != 0) {
        std::remove(plain.c_str());
        throw WriteFailure("cannot write " + path);
    }
}

// ---- parsing ---------------------------------------------------------------------------

std::optional<Value> AnalyzeFltTraceHandler::parse_line(std::string_view line, const std::string& trace_id) {
    // Finds the span object that starts with this id and decodes it, trying repairs in order.
    // First the rest of the line; then, with several spans on one line, the text up to the next
    // span; then a cut line closed again; then raw tabs escaped. Returns nullopt when the line
    // holds no span of this id, and throws when every repair fails.
    std::string needle = "{\"trace_id\":\"" + trace_id + "\"";
    size_t pos = line.find(needle);
    if (pos == std::string_view::npos) return std::nullopt;
    static constexpr std::string_view key = "\"trace_id\"";
    static constexpr std::string_view suffix = "...\"}]}";
    std::string_view rest = line.substr(pos);
    // Counted over the whole line: a single key means the span runs to the end of the line.
    if (count_of(line, key) == 1) {
        if (auto v = decode(rest)) return v;
    } else {
        // Several spans on one line: the first runs up to the brace of the next.
        size_t next = line.find("{\"trace_id\"", pos + 1);
        if (next != std::string_view::npos) {
            std::string_view cut = line.substr(pos, next - pos);
            while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',' || cut.back() == '\t')) cut.remove_suffix(1);
            // A piece of 10 characters or fewer is not tried as a span.
            if (cut.size() > 10)
                if (auto v = decode(cut)) return v;
        }
        if (auto v = decode(rest)) return v;
    }
    // A line the server cut short: closed again after its last complete part.
    std::string first;
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "]}")
        first = std::string(rest.substr(0, rest.size() - 2)) + std::string(suffix);
    else
        first = std::string(rest) + "}";
    if (auto v = decode(first)) return v;
    // Raw tabs inside texts: escaped, and the last four characters dropped.
    std::string tabbed;
    tabbed.reserve(rest.size() + 8);
    for (char c : rest) {
        if (c == '\t') tabbed += "\\t";
        else tabbed.push_back(c);
    }
    std::string second = tabbed.size() > 4 ? tabbed.substr(0, tabbed.size() - 4) + std::string(suffix) : std::string();
    if (auto v = decode(second)) return v;
    throw std::invalid_argument("no repair decodes the span");
}

namespace {

// One line of a result file into `out` (line counted from 0 in the block).
void parse_result_line(std::string_view line, size_t line_no, const std::string& path, const std::string& trace_id,
                       const std::string& host_ip, const std::string& host_type,
                       AnalyzeFltTraceHandler::ParsedFile& out) {
    // Every skip is counted, but only the first MAX_NOTES of a parse keep a note with their line,
    // so a badly broken file costs bounded memory.
    auto skip = [&](std::string head, std::string tail) {
        ++out.skipped;
        if (out.notes.size() < AnalyzeFltTraceHandler::ParsedFile::MAX_NOTES)
            out.notes.push_back({std::move(head), line_no, std::move(tail)});
    };
    if (!valid_utf8(line)) {
        // Only a line of the trace counts as skipped; others are not ours.
        if (line.find(trace_id) != std::string_view::npos)
            skip(fmt::format("skip a line that is not valid UTF-8: {0} line ", path), "");
        return;
    }
    std::optional<Value> span;
    try {
        span = AnalyzeFltTraceHandler::parse_line(line, trace_id);
    } catch (const std::invalid_argument&) {
        // The start of the line lets the reader find it in the original log.
        skip(fmt::format("skip a line no repair decodes: {0} line ", path), ": " + line_excerpt(line));
        return;
    }
    // A line without a span of this trace is not part of the trace and is ignored without a note.
    if (!span) return;
    // The fields are checked in this order and the first one missing is named: id and parent_id
    // must be texts, start_ts and end_ts numbers, and name only has to be present.
    const char* missing = nullptr;
    if (!span->is_object()) missing = "id";
    else if (!span->contains("id") || !(*span)["id"].is_string()) missing = "id";
    else if (!span->contains("parent_id") || !(*span)["parent_id"].is_string()) missing = "parent_id";
    else if (!span->contains("name")) missing = "name";
    else if (!span->contains("start_ts") || !(*span)["start_ts"].is_number()) missing = "start_ts";
    else if (!span->contains("end_ts") || !(*span)["end_ts"].is_number()) missing = "end_ts";
    if (missing) {
        skip(fmt::format("skip a span without a usable {0}: {1} line ", missing, path), "");
        return;
    }
    out.spans.push_back(SpanRecord::from_span(host_ip, host_type + " ", *span));
}

}  // namespace

// Parses a whole file; lines counts every line read, so a note's line is its 0-based position in
// the file.
AnalyzeFltTraceHandler::ParsedFile AnalyzeFltTraceHandler::parse_log_file(const std::string& path,
                                                                          const std::string& trace_id,
                                                                          const std::string& host_ip,
                                                                          const std::string& host_type) {
    ParsedFile out;
    analyzer::for_each_line(path, [&](std::string_view line) {
        parse_result_line(line, out.lines++, path, trace_id, host_ip, host_type, out);
    });
    return out;
}

// Parses the lines that begin inside [begin, end) of a file. A line that crosses end belongs to
// the block where it begins, so blocks cut at any byte offsets together cover each line exactly
// once. buf is the caller's scratch space, grown as needed and reused from block to block.
AnalyzeFltTraceHandler::ParsedFile AnalyzeFltTraceHandler::parse_log_block(const std::string& path, uint64_t begin,
                                                                           uint64_t end, const std::string& trace_id,
                                                                           const std::string& host_ip,
                                                                           const std::string& host_type,
                                                                           std::vector<char>& buf) {
    ParsedFile out;
    int fd = FileUtil::open_regular_file(path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // From the byte before `begin`: a line begins in the block when the byte
    // before it is a line feed (or it is the file's first line).
    uint64_t at = begin > 0 ? begin - 1 : 0;
    // Room for the whole block plus 64 KiB, so most lines that cross end are finished without a
    // refill.
    const size_t want = static_cast<size_t>(end - at) + (64 << 10);
    if (buf.size() < want) buf.resize(want);
    size_t have = 0;
    bool eof = false;
    auto fill = [&] {
        // A full buffer doubles before the next read, so a line longer than the buffer still fits.
        if (have == buf.size()) buf.resize(buf.size() * 2);
        for (;;) {
            ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(at + have));
            // An interrupted read is retried. Any other error throws a VXDIAGException, which
            // handle records as a file that could not be read.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw VXDIAGException(fmt::format("cannot read {0}: {1}", path, std::strerror(errno)));
            if (n == 0) eof = true;
            have += static_cast<size_t>(n);
            return;
        }
    };
    size_t pos = 0;
    // A block starting at 0 needs no skip: the file's first line starts the first block.
    if (begin > 0) {
        // Skip the rest of the line that began before the block.
        for (;;) {
            if (pos == have) {
                // A file that ends inside the skipped line gives an empty result.
                if (eof) return out;
                fill();
                continue;
            }
            const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', have - pos));
            if (nl) {
                pos = static_cast<size_t>(nl - buf.data()) + 1;
                break;
            }
            pos = have;
        }
    }
    // Lines that begin before `end`.
    while (at + pos < end) {
        const char* nl = nullptr;
        while (!(nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', have - pos))) && !eof) fill();
        size_t stop = nl ? static_cast<size_t>(nl - buf.data()) : have;
        if (stop == pos && !nl) break;  // the end of the file
        parse_result_line(std::string_view(buf.data() + pos, stop - pos), out.lines++, path, trace_id, host_ip,
                          host_type, out);
        // A last line without a line feed is parsed too; the next pass then finds nothing more and
        // breaks.
        pos = nl ? stop + 1 : have;
    }
    return out;
}

// ---- proxy narrowing -----------------------------------------------------------------

std::string AnalyzeFltTraceHandler::get_sql_audit_view_name() const {
    try {
        std::string version = command::get_vxserver_version(*context_).value_or("");
        if (version.rfind("4.", 0) == 0 || StringUtils::compare_versions_greater(version, "4.0.0.0"))
            return "vexora.gv$vx_sql_audit";
        return "vexora.gv$sql_audit";
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // Any failure to get the version, other than an interrupt, falls back to the older view
        // name.
        stdio_->warn(fmt::format("Failed to get Vexora version, defaulting to 3.x view name (gv$sql_audit): {0}", e.what()));
        return "vexora.gv$sql_audit";
    }
}

std::vector<std::string> AnalyzeFltTraceHandler::extract_sql_trace_ids_from_logs(
    const std::vector<std::string>& files) const {
    // Distinct matches in the order first seen; lines are cleared of invalid UTF-8 before
    // matching. A file that cannot be read costs only a verbose message.
    static const std::regex re("YB[0-9A-F]+-[0-9A-F]+-[0-9]+-[0-9]+");
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& f : files) {
        try {
            analyzer::for_each_line(f, [&](std::string_view l) {
                std::string line = utf8_drop_invalid(l);
                for (std::sregex_iterator it(line.begin(), line.end(), re), end; it != end; ++it)
                    if (seen.insert(it->str()).second) out.push_back(it->str());
            });
        } catch (const std::exception& e) {
            stdio_->verbose(fmt::format("Failed to read file {0}: {1}", f, e.what()));
        }
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> AnalyzeFltTraceHandler::extract_time_range_from_logs(
    const std::vector<std::string>& files) const {
    static const std::regex time_re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    static const std::regex start_re(R"("start_ts":\s*(\d+))");
    static const std::regex end_re(R"("end_ts":\s*(\d+))");
    // lo and hi track the earliest and latest positive times found. Plain date-time stamps and
    // start_ts/end_ts values both enter the same range, which is widened by five minutes on each
    // side; nullopt when nothing was found.
    int64_t lo = 0, hi = 0;
    bool any = false;
    auto take = [&](int64_t us) {
        if (us <= 0) return;
        if (!any || us < lo) lo = us;
        if (!any || us > hi) hi = us;
        any = true;
    };
    for (const auto& f : files) {
        try {
            analyzer::for_each_line(f, [&](std::string_view l) {
                std::string line = utf8_drop_invalid(l);
                std::smatch m;
                if (std::regex_search(line, m, time_re)) take(TimeUtils::datetime_to_timestamp(m.str()));
                for (const auto* re : {&start_re, &end_re})
                    if (std::regex_search(line, m, *re)) {
                        auto v = StringUtils::parse_int(m[1].str());
                        if (v && *v < 253402300799000000LL) take(*v);
                    }
            });
        } catch (const std::exception& e) {
            stdio_->verbose(fmt::format("Failed to read file {0}: {1}", f, e.what()));
        }
    }
    if (!any) return std::nullopt;
    constexpr int64_t five_minutes = 5 * 60 * 1000000LL;
    return std::make_pair(TimeUtils::timestamp_to_text(lo - five_minutes), TimeUtils::timestamp_to_text(hi + five_minutes));
}

std::vector<std::string> AnalyzeFltTraceHandler::query_client_ips(VXConnector& conn, const std::string& sql,
                                                                  const std::vector<Value>& params,
                                                                  const std::string& what, const std::string& view) {
    // Returns the trimmed, non-empty first column of every row. A failed query returns an empty
    // list, so the caller goes on to its next query; only an interrupt escapes.
    std::vector<std::string> ips;
    stdio_->verbose(fmt::format("Querying {0} by {1}", view, what));
    try {
        auto [columns, rows] = conn.execute_sql_return_columns_and_data(sql, params);
        for (const auto& row : rows) {
            if (!row.is_array() || row.empty() || row[0].is_null()) continue;
            std::string ip(StringUtils::trim(value_text(row[0])));
            if (ip.empty()) continue;
            stdio_->verbose(fmt::format("Found client_ip: {0}", ip));
            ips.push_back(ip);
        }
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->verbose(fmt::format("Failed to query {0} by {1}: {2}", view, what, e.what()));
    }
    return ips;
}

// Keeps the proxies whose configured ip appears as a client_ip in the audit view. Three queries
// are tried in turn, each only when the previous one found nothing: by the SQL trace ids in the
// server results, by the time window, then by the trace id itself. nullopt means all proxies are
// searched: no database host, no proxies, no client ip, no match, or an error.
std::optional<std::vector<Value>> AnalyzeFltTraceHandler::filter_vxproxy_nodes_by_client_ip_from_logs(
    const std::vector<std::string>& server_files) {
    try {
        const Value& cluster = context_->cluster_config;
        const Value* host = find_path(cluster, {"db_host"});
        if (!host || host->is_null() || value_text(*host).empty()) {
            stdio_->warn("Database connection not available, skip vxproxy node filtering");
            return std::nullopt;
        }
        std::vector<Value> proxies;
        const Value& pv = context_->vxproxy_config;
        if (pv.is_object() && pv.contains("servers") && pv["servers"].is_array())
            for (const auto& n : pv["servers"]) proxies.push_back(n);
        if (proxies.empty()) {
            stdio_->verbose("No vxproxy nodes configured, skip filtering");
            return std::nullopt;
        }
        std::string view = get_sql_audit_view_name();
        stdio_->print(fmt::format("Starting to filter vxproxy nodes based on client_ip from {0} for FLT trace_id: {1}",
                                  view, flt_trace_id_));
        stdio_->print(fmt::format("Original vxproxy nodes count: {0}", proxies.size()));
        std::vector<std::string> sql_ids = extract_sql_trace_ids_from_logs(server_files);
        auto window = extract_time_range_from_logs(server_files);

        const Value* port = find_path(cluster, {"db_port"});
        const Value* user = find_path(cluster, {"tenant_sys", "user"});
        const Value* password = find_path(cluster, {"tenant_sys", "password"});
        stdio_->verbose(fmt::format("Connecting to database {0}:{1} to query {2}", value_text(*host),
                                    port ? value_text(*port) : "", view));
        VXConnector conn(context_, value_text(*host), port ? *port : Value(nullptr), user ? value_text(*user) : "",
                         password && !password->is_null() ? std::optional<std::string>(value_text(*password))
                                                          : std::nullopt);
        // A connector without a connection counts as a failure, and the outer catch turns it into
        // searching all proxies.
        if (!conn.conn) throw VXDIAGDBConnException("cannot connect to the database");
        const std::string base = "SELECT DISTINCT client_ip FROM " + view +
                                 " WHERE client_ip IS NOT NULL AND client_ip != '' AND ";
        std::vector<std::string> ips;
        if (!sql_ids.empty()) {
            stdio_->verbose(fmt::format("Found {0} SQL trace_id(s) in FLT trace logs", sql_ids.size()));
            // One %s placeholder per id, with the ids passed as parameters: three ids give
            // "trace_id IN (%s, %s, %s)".
            std::vector<std::string> marks(sql_ids.size(), "%s");
            std::vector<Value> params(sql_ids.begin(), sql_ids.end());
            ips = query_client_ips(conn, base + "trace_id IN (" + fmt::format("{}", fmt::join(marks, ", ")) + ") LIMIT 1000",
                                   params, "SQL trace_ids", view);
        }
        if (ips.empty() && window) {
            stdio_->verbose(fmt::format("Querying {0} by time range: {1} to {2}", view, window->first, window->second));
            // The newer view's request_time is converted with usec_to_time; the older one's is
            // divided by 1,000,000 and read as seconds.
            std::string t = view == "vexora.gv$vx_sql_audit" ? "usec_to_time(request_time)"
                                                             : "from_unixtime(request_time/1000000)";
            ips = query_client_ips(conn, base + t + " >= %s AND " + t + " <= %s LIMIT 1000",
                                   {Value(window->first), Value(window->second)}, "time range", view);
        }
        if (ips.empty()) {
            stdio_->verbose("Trying direct FLT trace_id query as fallback");
            ips = query_client_ips(conn, base + "trace_id = %s LIMIT 1000", {Value(flt_trace_id_)},
                                   "FLT trace_id (fallback)", view);
        }
        if (ips.empty()) {
            stdio_->warn(fmt::format("No client_ip found in {0}, using all vxproxy nodes", view));
            return std::nullopt;
        }
        // Sorted with duplicates dropped, so the printed list is ordered and each ip is shown
        // once.
        std::sort(ips.begin(), ips.end());
        ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
        stdio_->print(fmt::format("Found {0} distinct client_ip(s): {1}", ips.size(), fmt::join(ips, ", ")));
        stdio_->verbose("Matching vxproxy nodes with client_ip(s)...");
        std::vector<Value> matched;
        for (const auto& p : proxies) {
            std::string ip(StringUtils::trim(node_text(p, "ip")));
            // The node's ip must equal a client ip exactly after trimming.
            if (std::find(ips.begin(), ips.end(), ip) == ips.end()) continue;
            stdio_->verbose(fmt::format("Matched vxproxy node: {0}", ip));
            matched.push_back(p);
        }
        if (matched.empty()) {
            stdio_->warn("No vxproxy nodes matched the client_ip(s), using all vxproxy nodes");
            return std::nullopt;
        }
        return matched;
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->warn(fmt::format("Failed to filter vxproxy nodes by client_ip: {0}, using all vxproxy nodes", e.what()));
        return std::nullopt;
    }
}

// ---- report ----------------------------------------------------------------------------

std::optional<std::string> AnalyzeFltTraceHandler::output(analyzer::Tree& tree) {
    // Writes the tree to <result_dir>/<id>.txt, one item per line, and echoes the first output_ -
    // 1 items to the console. With output_ at 50, that is 49 items and then the "too large"
    // notice. It then appends the left-out list and returns the file's first 61 lines. An empty
    // tree writes nothing and returns nullopt.
    if (tree.empty()) {
        stdio_->warn("The analysis result is empty");
        return std::nullopt;
    }
    std::string path = (fs::path(result_dir_) / (flt_trace_id_ + ".txt")).string();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw VXDIAGException(fmt::format("cannot write {0}: {1}", path, std::strerror(errno)));
    long long count = 0;
    bool failed = false;
    try {
        tree.traverse(static_cast<int>(max_recursion_), static_cast<int>(top_), [&](std::string_view item) {
            // The report is read with cat: trace fields pass the output filter.
            const std::string shown = terminal_text(item);
            // Write errors are remembered rather than thrown, so the traversal finishes and the
            // file is closed before the failure is raised.
            if (std::fwrite(shown.data(), 1, shown.size(), out) != shown.size() || std::fputc('\n', out) == EOF)
                failed = true;
            ++count;
            if (count < output_) stdio_->print(console_item(item));
            else if (count == output_) stdio_->print("Result too large, wait a moment ...\n");
        });
    } catch (...) {
        std::fclose(out);
        throw;
    }
    // What was left out closes the report, so it never reads as complete when it is not.
    std::string left_out = terminal_text(left_out_text());
    if (!left_out.empty() && std::fwrite(left_out.data(), 1, left_out.size(), out) != left_out.size()) failed = true;
    if (std::fclose(out) != 0 || failed) throw VXDIAGException("cannot write " + path);
    std::string abs = fs::absolute(path).string();
    stdio_->verbose(fmt::format("Result saved: {0}", abs));
    analyzer::print_closing_hint(stdio_, abs);
    std::string head;
    int lines = 0;
    try {
        // The head is read back from the file, so it shows the filtered text with the left-out
        // lines at its end; a read failure returns what was read so far.
        analyzer::for_each_line(path, [&](std::string_view l) {
            if (lines >= 61) return;
            head.append(l).push_back('\n');
            ++lines;
        });
    } catch (const std::exception&) {
    }
    return head;
}

std::string AnalyzeFltTraceHandler::left_out_text() const {
    // Empty when nothing was skipped, left unread or read in part; otherwise one line per entry,
    // each ending in a line feed.
    std::string text;
    if (skipped_lines_ > 0)
        text += fmt::format("Skipped lines: {0} line(s) of the trace could not be read as spans (see the warnings)\n",
                            skipped_lines_);
    for (const auto& why : not_read_) text += "Not read: " + why + "\n";
    for (const auto& note : read_in_part_) text += note + "\n";
    return text;
}

void AnalyzeFltTraceHandler::left_out(const std::string& why) {
    stdio_->warn(why);
    // A message starting "Read in part: " goes to read_in_part_ and any other to not_read_; every
    // message is warned at once.
    if (why.rfind("Read in part: ", 0) == 0) read_in_part_.push_back(why);
    else not_read_.push_back(why);
}

// Turns each NOT_READ_MARK line of a node's standard error into a note. Zero bytes of output means
// the file was not read at all; otherwise it was read in part, with "end" telling a file cut short
// from a damaged one. "end 120 8000 /l/a.gz" gives kind end, 120 lines, 8000 bytes and the file
// /l/a.gz. A line without a blank becomes the file name, with zero counts.
std::vector<std::string> AnalyzeFltTraceHandler::node_break_notes(const std::string& ip, const std::string& err) {
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = err.find(NOT_READ_MARK, pos)) != std::string::npos) {
        pos += std::strlen(NOT_READ_MARK);
        size_t nl = err.find('\n', pos);
        std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // "<end|damaged> <lines> <bytes> <file>"
        std::string kind, file;
        unsigned long long lines = 0, bytes = 0;
        size_t sp = line.find(' ');
        if (sp != std::string::npos) {
            kind = line.substr(0, sp);
            char* end = nullptr;
            const char* p = line.c_str() + sp + 1;
            // strtoull skips leading blanks, so padding before the counts does no harm.
            lines = std::strtoull(p, &end, 10);
            p = end;
            bytes = std::strtoull(p, &end, 10);
            while (*end == ' ') ++end;
            file = end;
        } else {
            file = line;
        }
        for (char& c : file)  // a node's file name is shown, never obeyed by the terminal
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        // Nothing came out: the file is not read at all.
        if (bytes == 0) out.push_back(fmt::format("{0}: cannot read {1}: gzip could not decompress it", ip, file));
        else out.push_back(analyzer::read_in_part(ip + ":" + file, TextFileReader::break_text(kind == "end", lines, bytes)));
    }
    return out;
}

// ---- run -------------------------------------------------------------------------------

VxdiagResult AnalyzeFltTraceHandler::handle() {
    ErrorNotes reasons(stdio_);
    if (!init_option()) return option_failure(stdio_, reasons, VxdiagResult::INPUT_ERROR_CODE);
    init_config();
    std::string dir = (fs::path(gather_pack_dir_) /
                       fmt::format("vxdiag_analyze_flt_result_{0}", TimeUtils::timestamp_to_filename_time(gather_timestamp_)))
                          .string();
    // A second run in the same second gets a directory of its own: its node
    // directories would otherwise count the first run's files as its own.
    result_dir_ = dir;
    // create_directory returns false when the name already exists, so the suffix climbs through
    // dir, dir_1, dir_2 and so on until a name is new.
    for (int i = 1; !fs::create_directory(result_dir_); ++i) result_dir_ = dir + "_" + std::to_string(i);
    stdio_->verbose(fmt::format("Use {0} as pack dir.", result_dir_));

    std::vector<Value> servers, proxies;
    // Nodes are split by host_type: VXPROXY nodes go to the proxy pass and every other node to the
    // server pass.
    for (const auto& n : nodes_) (node_text(n, "host_type") == "VXPROXY" ? proxies : servers).push_back(n);

    std::vector<std::pair<Value, std::string>> results;  // node record, result file
    auto fetch = [&](const std::vector<Value>& list, bool is_proxy) {
        for (const auto& node : list) {
            check_interrupt();
            auto [status, fresh] = handle_from_node(node, is_proxy);
            Value n = node;
            if (!is_ssh_) n["ip"] = "127.0.0.1";
            for (const auto& f : fresh) results.emplace_back(n, f);
            if (!is_ssh_) break;
        }
    };
    fetch(servers, false);
    // Offline, the proxy pass searches the same local files whatever the
    // database says: narrowing would only cost the queries.
    if (is_ssh_ && !proxies.empty() && !results.empty()) {
        std::vector<std::string> server_files;
        for (const auto& r : results) server_files.push_back(r.second);
        size_t before = proxies.size();
        auto narrowed = filter_vxproxy_nodes_by_client_ip_from_logs(server_files);
        if (narrowed && !narrowed->empty()) {
            stdio_->print(fmt::format("Successfully filtered vxproxy nodes: {0} -> {1} nodes (reduced by {2} nodes)",
                                      before, narrowed->size(), before - narrowed->size()));
            proxies = *narrowed;
        } else {
            stdio_->print(fmt::format("No matching vxproxy nodes found by client_ip, fallback to old strategy: collect "
                                      "logs from all {0} vxproxy node(s)",
                                      before));
        }
    }
    fetch(proxies, true);
    // Nothing at all was read. The reason names what failed (no files, every file failed, no node,
    // or each node's failure), and nothing_read ends the run with the result directory.
    if (logs_read_ == 0) {
        std::string why;
        if (!is_ssh_) {
            why = get_log_name_list_offline().empty() ? analyzer::no_offline_files_text(files_)
                                                      : "No log file was read: every file of --files failed";
        } else if (node_failures_.empty()) {
            why = "No log was read: no node to search";
        } else {
            why = fmt::format("No log was read from any of the {0} node(s): {1}", node_failures_.size(),
                              fmt::join(node_failures_, "; "));
        }
        return analyzer::nothing_read(stdio_, why, Value{{"store_dir", result_dir_}});
    }

    // Parsing in a small pool, the result files cut into blocks of whole
    // lines; records enter the tree in file and line order, each block as
    // soon as it and the blocks before it are parsed. The pool runs at most a
    // few blocks ahead, so only those hold records of their own.
    analyzer::Tree tree;
    if (!results.empty()) {
        // Small blocks keep what is in flight small: the records of a few
        // blocks and one buffer a worker.
        constexpr uint64_t BLOCK = 256 << 10;
        struct Block {
            size_t file;
            uint64_t begin, end;
            bool last;  // the file's last block
        };
        std::vector<Block> blocks;
        for (size_t f = 0; f < results.size(); ++f) {
            std::error_code ec;
            uint64_t size = fs::file_size(results[f].second, ec);
            if (ec) size = 0;  // the parse names the file that cannot be read
            // Every file gets at least one block, even an empty or unreadable one, so its failure
            // is still reported. A 600 KiB file gives [0, 256K), [256K, 512K) and [512K, 600K),
            // and only the last of these is marked last.
            for (uint64_t b = 0; b == 0 || b < size; b += BLOCK)
                blocks.push_back({f, b, std::min(b + BLOCK, size), b + BLOCK >= size});
        }
        const size_t n = blocks.size();
        // The worker count is clamped to at least 1 and at most the number of blocks. With 4
        // workers the window is 8, so block i can be claimed only while i < taken + 8.
        const size_t pool = std::max<size_t>(1, std::min<size_t>(std::max(workers_, 1), n));
        const size_t window = 2 * pool;
        std::vector<ParsedFile> parsed(n);
        std::vector<std::exception_ptr> errors(n);
        std::vector<char> done(n, 0);
        std::mutex mu;
        std::condition_variable ready, room;
        size_t next = 0, taken = 0;
        bool stop = false;
        auto work = [&] {
            std::vector<char> scratch;
            for (;;) {
                size_t i;
                {
                    std::unique_lock<std::mutex> lock(mu);
                    // A worker waits until the next block fits the window, all blocks are claimed,
                    // or stop is set.
                    room.wait(lock, [&] { return stop || next >= n || next < taken + window; });
                    if (stop || next >= n) return;
                    i = next++;
                }
                try {
                    const Block& b = blocks[i];
                    const auto& [node, path] = results[b.file];
                    parsed[i] = parse_log_block(path, b.begin, b.end, flt_trace_id_, node_text(node, "ip"),
                                                node_text(node, "host_type"), scratch);
                } catch (...) {
                    // Errors are stored per block and raised by the main thread in block order, so
                    // each one is reported where its file falls in the sequence.
                    errors[i] = std::current_exception();
                }
                std::lock_guard<std::mutex> lock(mu);
                done[i] = 1;
                ready.notify_all();
            }
        };
        std::vector<std::thread> threads;
        // Every parsing thread is joined before this scope is left, also by a failure.
        struct Joiner {
            std::vector<std::thread>& threads;
            std::mutex& mu;
            std::condition_variable& room;
            bool& stop;
            ~Joiner() {
                {
                    std::lock_guard<std::mutex> lock(mu);
                    // stop wakes every waiting worker; a worker busy with a block finishes it
                    // before it sees stop and returns.
                    stop = true;
                }
                room.notify_all();
                for (auto& t : threads)
                    if (t.joinable()) t.join();
            }
        } joiner{threads, mu, room, stop};
        for (size_t t = 0; t < pool; ++t) threads.emplace_back(work);
        size_t file_lines = 0, file_spans = 0, file_skipped = 0, file_notes = 0;
        bool file_failed = false;
        for (size_t i = 0; i < n; ++i) {
            const Block& b = blocks[i];
            const std::string& path = results[b.file].second;
            {
                std::unique_lock<std::mutex> lock(mu);
                // Blocks are consumed strictly in order; moving taken forward opens the window,
                // and room wakes the workers.
                ready.wait(lock, [&] { return done[i] != 0; });
                taken = i + 1;
            }
            room.notify_all();
            // A file's first block resets the per-file counters.
            if (b.begin == 0) {
                stdio_->verbose(fmt::format("parse file: {0}", path));
                file_lines = file_spans = file_skipped = file_notes = 0;
                file_failed = false;
            }
            ParsedFile p = std::move(parsed[i]);
            // Only a file's first error is reported. An interrupt is rethrown and ends the run; a
            // VXDIAGException marks the file as not read. Every later block of that file is then
            // dropped, so a file that fails partway contributes only the blocks before the
            // failure.
            if (errors[i] && !file_failed) {
                file_failed = true;
                try {
                    std::rethrow_exception(errors[i]);
                } catch (const InterruptedError&) {
                    throw;
                } catch (const VXDIAGException& e) {  // the file could not be read
                    left_out(e.what());
                }
            }
            if (file_failed) continue;
            // Each file's skipped lines are told in file order, the first few one by one.
            for (size_t k = 0; k < p.notes.size() && file_notes < ParsedFile::MAX_NOTES; ++k, ++file_notes)
                stdio_->warn(shown_note(p, k, file_lines + 1, path));
            file_lines += p.lines;
            file_skipped += p.skipped;
            file_spans += p.spans.size();
            tree.build(p.spans, [this](const std::string& m) { stdio_->verbose(m); });
            if (b.last) {
                stdio_->verbose(fmt::format("file:{0} trace:{1} total:{2}", path, flt_trace_id_, file_spans));
                // Skipped lines beyond the notes shown are summed up by count once the file ends.
                if (file_skipped > file_notes)
                    stdio_->warn(fmt::format("{0}: {1} more skipped line(s) not listed", path, file_skipped - file_notes));
                skipped_lines_ += file_skipped;
            }
        }
    }
    auto text = output(tree);
    // Without a report, the left-out list is warned here instead, with its last line feed dropped.
    if (!text && (skipped_lines_ > 0 || !not_read_.empty())) {
        std::string left_out = left_out_text();
        if (!left_out.empty()) left_out.pop_back();
        stdio_->warn(left_out);
    }
    // The run succeeds even without a report; the result is null then, and the counts and lists
    // tell what was left out.
    return VxdiagResult::success(Value{{"store_dir", result_dir_},
                                       {"result", text ? Value(*text) : Value(nullptr)},
                                       {"skipped_lines", skipped_lines_},
                                       {"not_read", not_read_},
                                       {"read_in_part", read_in_part_}});
}

}  // namespace vxdiag
