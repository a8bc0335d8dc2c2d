/*
 * Reviews SQL script files against the review rules and writes one HTML or JSON report into a new
 * run directory named "vxdiag_sql_review_<stamp>" under the store directory. handle() checks the
 * options, opens the connections and gathers regular files from --files, expanding directories and
 * dropping repeated paths. review() then splits each file into statements, skips blanks, comments
 * and repeats within the file, and passes each review to SqlReviewReportStream, which emits the
 * report as pieces through a sink. Its calls must nest as begin, then begin_file, statement and
 * end_file for each file, then end. The pieces go to a PartFile that becomes result.<output> only
 * on commit. For JSON they first wait in an unnamed ScratchFile, because the head carries counts
 * that are known only after the last statement.
 */
#include "handler/analyzer/analyze_sql_review_handler.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "common/option_failure.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/errors.hpp"
#include "common/json_report.hpp"
#include "common/signals.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/sql_statement_splitter.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "handler/analyzer/sql/review_report.hpp"
#include "handler/analyzer/sql/rule_manager.hpp"
#include "handler/meta/html_meta.hpp"

namespace vxdiag {

namespace fs = std::filesystem;
using sql::ReviewReport;

namespace {

// Shown in each HTML file section and as "command" in the JSON head.
constexpr const char* kCommand = "vxdiag analyze sql_review";

// A given option's text; nullopt when absent or empty.
std::optional<std::string> text_option(const Value& options, const char* name) {
    Value v = Util::get_option(options, name);
    if (v.is_null()) return std::nullopt;
    std::string text = value_text(v);
    if (text.empty()) return std::nullopt;
    return text;
}

// substr clamps to the size of s, so a shorter s yields a shorter text that never equals p.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether `s` is valid UTF-8 throughout, read in place (a script of any size
// is copied only when it needs mending).
bool valid_utf8(std::string_view s) {
    // Only bytes of 0x80 and above start a multi-byte check; pure ASCII passes in one sweep.
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // 0xC0 and 0xC1 would only give overlong two-byte forms and 0xF5 and above lie past
        // U+10FFFF, so those lead bytes are rejected here, as are lone continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        // A sequence cut off by the end of the text is invalid.
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            // Each following byte must have the form 10xxxxxx; its low six bits extend the code
            // point.
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Rejects overlong forms, surrogates and values past U+10FFFF; for example E0 80 80
        // decodes to 0, which is below 0x800, so the text is invalid.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}
// The size check comes first so that substr never gets a start beyond the end.
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

AnalyzeSQLReviewHandler::AnalyzeSQLReviewHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)), stdio_(get_stdio(context_->stdio)) {}

// Each failure prints its message and returns false, and handle() turns that into an input error;
// options are echoed masked, so the password never reaches the verbose log.
bool AnalyzeSQLReviewHandler::init_option() {
    const Value& options = context_->options;
    stdio_->print("init option start");
    if (options.is_object()) {
        stdio_->verbose("options:[" + json_dumps(echoed_texts(ReviewReport::masked_options(options))) + "]");
    } else {
        stdio_->verbose("options:[unavailable]");
    }
    auto failed = [&](const std::string& message) {
        stdio_->error(message);
        return false;
    };

    // --files may be a single value or an array; null array items are dropped.
    Value files = Util::get_option(options, "files");
    if (files.is_array()) {
        for (const auto& f : files)
            if (!f.is_null()) file_options_.push_back(value_text(f));
    } else if (!files.is_null()) {
        file_options_.push_back(value_text(files));
    }
    if (file_options_.empty()) return failed("option --files not found, please provide");

    user_ = text_option(options, "user");
    password_ = text_option(options, "password").value_or("");
    if (auto host = text_option(options, "host")) host_ = std::string(StringUtils::trim(*host));
    Value port = Util::get_option(options, "port");
    // The raw value is checked before its text is read; a port that is blank after trimming leaves
    // port_ unset.
    if (!ReviewReport::port_option_ok(port)) return failed("Invalid --port: must be an integer from 1 to 65535");
    if (auto p = text_option(options, "port"); p && !StringUtils::trim(*p).empty())
        port_ = std::string(StringUtils::trim(*p));
    tenant_name_ = text_option(options, "tenant_name");
    // With no --level given, "notice" is used; any text outside the four names fails.
    auto level = ReviewReport::level_option(Util::get_option(options, "level", "notice"));
    if (!level) return failed("Invalid --level: use one of critical, warn, notice, ok");
    level_ = *level;
    parent_dir_ = ReviewReport::prepare_store_dir(Util::get_option(options, "store_dir", "."), stdio_);
    auto output = ReviewReport::output_option(Util::get_option(options, "output", "html"));
    if (!output) return failed("Invalid --output: use html or json");
    output_ = *output;

    // A warning only, because host and port are used only for the --user connection.
    if ((host_ || port_) && !user_) stdio_->warn("--host/--port only take effect with --user.");
    stdio_->print("init option complete");
    return true;
}

// Opens the sys tenant connector in every case and a business tenant connector only when --user is
// given; host and port come from the options first and from the cluster's db_host and db_port
// otherwise.
void AnalyzeSQLReviewHandler::init_connections() {
    sys_connector_ = ReviewReport::open_sys_tenant(context_);
    const Value& cluster = context_->cluster_config;
    const Value* db_host = find_path(cluster, {"db_host"});
    const Value* db_port = find_path(cluster, {"db_port"});
    const Value* sys_user = find_path(cluster, {"tenant_sys", "user"});
    std::string host = host_ ? *host_ : db_host ? value_text(*db_host) : "";
    Value port = port_ ? Value(*port_) : db_port ? *db_port : Value();
    if (user_) {
        stdio_->verbose("init db connector start");
        tenant_connector_ = std::make_unique<VXConnector>(context_, host, port, *user_, password_, std::nullopt, 100);
        stdio_->print(fmt::format("DB connection: using --user (business tenant) at {}:{}, user={}. (password not logged)",
                                  host, value_text(port), *user_));
        stdio_->verbose("init db connector complete");
    } else {
        stdio_->print(fmt::format(
            "DB connection: no --user; defaulting to sys tenant from vxcluster (host={}, port={}, user={}; config "
            "password redacted).",
            db_host ? value_text(*db_host) : "", db_port ? value_text(*db_port) : "",
            sys_user ? value_text(*sys_user) : ""));
    }
}

// Keeps the order of --files; paths that are missing or neither files nor directories are dropped
// silently, since errors go to ec and are not thrown, and repeats are removed later in handle().
std::vector<std::string> AnalyzeSQLReviewHandler::collect_files() const {
    std::vector<std::string> files;
    for (const auto& path : file_options_) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) {
            files.push_back(path);
        } else if (fs::is_directory(path, ec)) {
            // Pipes and sockets below the directory are left out: reading one would wait forever.
            for (auto& f : FileUtil::find_all_file(path, stdio_))
                if (fs::is_regular_file(f, ec)) files.push_back(std::move(f));
        }
    }
    return files;
}

// ---- the report, piece by piece -----------------------------------------------------

SqlReviewReportStream::SqlReviewReportStream(std::string output, Sink sink)
    : json_(output == "json"),
      sink_(std::move(sink)),
      violation_counts_(ReviewReport::empty_counts()),
      statement_counts_(ReviewReport::empty_statement_counts()) {}

namespace {

// A line break and the indentation of nesting level `depth` (two blanks a level).
void newline(std::string& out, int depth) {
    // Used only for JSON so that the document streamed in pieces keeps the same indentation that
    // report_json gives whole values.
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * depth), ' ');
}

// Every JSON text of the report goes through these two: a value standing at
// nesting level `depth` of the document, and a text.
void report_json(std::string& out, const Value& v, int depth) { json_report_append(out, v, 2, depth); }
void report_json_text(std::string& out, std::string_view text) { json_report_append_string(out, text); }

}  // namespace

void SqlReviewReportStream::begin() {
    first_file_ = true;
    // The JSON stream opens the "reports" array whose key json_head writes; HTML starts with the
    // head template, or nothing when the dictionary lacks it.
    sink_(json_ ? std::string("[") : html_dict.get_value("sql_review_html_head_template").value_or(""));
}

void SqlReviewReportStream::begin_file(const std::string& path) {
    const auto esc = [](const std::string& s) { return GlobalHtmlMeta::escape(s); };
    piece_.clear();
    if (json_) {
        // The document's own layout: reports at level 1, a file's entry at 2, its statements at 4.
        if (!first_file_) piece_ += ",";
        newline(piece_, 2);
        piece_ += "{";
        newline(piece_, 3);
        report_json_text(piece_, "file");
        piece_ += ": ";
        report_json_text(piece_, path);
        piece_ += ",";
        newline(piece_, 3);
        report_json_text(piece_, "diagnosticEntries");
        piece_ += ": [";
    } else {
        // Each HTML file section repeats the command and path above its own results table.
        piece_ += "<p>Command: " + esc(kCommand) + "</p>\n<p>Files: " + esc(path) + "</p>\n";
        piece_ += "<h2>Diagnostic results</h2>\n<table>\n";
        piece_ += "<tr><th>SQL text</th><th>Rule</th><th>Description</th><th>Level</th><th>Suggestion</th></tr>\n";
    }
    first_file_ = false;
    // Reset so that the first statement of each file gets no leading comma.
    first_statement_ = true;
    sink_(piece_);
}

void SqlReviewReportStream::statement(std::string_view text, const sql::StatementReview& review) {
    // Totals are kept for both outputs; the violation and statement counts are needed only by
    // json_head, so HTML skips them.
    ++statements_;
    if (!review.reviewed) ++not_reviewed_;
    piece_.clear();
    if (json_) {
        ReviewReport::count_violations(violation_counts_, review.results);
        ReviewReport::count_statement(statement_counts_, review);
        // An entry holds the statement text, its review state and one violation object per result.
        Value entry{{"sqlText", std::string(text)}};
        ReviewReport::add_review_state(entry, review);
        Value violations = Value::array();
        for (const auto& r : review.results) violations.push_back(ReviewReport::violation(r));
        entry["violations"] = std::move(violations);
        if (!first_statement_) piece_ += ",";
        newline(piece_, 4);
        report_json(piece_, entry, 4);
    } else {
        // The statement text is escaped before it becomes HTML table rows.
        piece_ = ReviewReport::result_rows_html({GlobalHtmlMeta::escape(text)}, review, true, true);
    }
    first_statement_ = false;
    sink_(piece_);
}

void SqlReviewReportStream::end_file() {
    piece_.clear();
    if (json_) {
        // A file without statements closes as "[]" on one line; otherwise the bracket gets its own
        // line.
        if (!first_statement_) newline(piece_, 3);
        piece_ += "]";
        newline(piece_, 2);
        piece_ += "}";
    } else {
        piece_ = "</table>\n";
    }
    sink_(piece_);
}

void SqlReviewReportStream::end() {
    piece_.clear();
    if (json_) {
        // With no files the array closes as "[]".
        if (!first_file_) newline(piece_, 1);
        piece_ += "]";
        // This brace closes the document object that json_head left open.
        newline(piece_, 0);
        piece_ += "}";
    } else {
        piece_ = html_dict.get_value("html_footer_temple").value_or("");
    }
    sink_(piece_);
}

// Must be called after end(), since it copies the counts gathered over all statements.
std::string SqlReviewReportStream::json_head(const std::vector<std::string>& files, const std::string& run_dir) const {
    Value doc = Value::object();
    doc["runDir"] = run_dir;
    doc["command"] = kCommand;
    doc["options"] = Value{{"files", files}};
    doc["violationCounts"] = violation_counts_;
    doc["statementCounts"] = statement_counts_;
    std::string head;
    report_json(head, doc, 0);
    // For example "{\n  \"runDir\": ...\n}" loses its final "\n}" and then continues with ",\n
    // \"reports\": ", which the streamed array completes.
    head.resize(head.size() - 2);  // the closing "\n}": the reports follow
    head += ",";
    newline(head, 1);
    report_json_text(head, "reports");
    head += ": ";
    return head;
}

namespace {

// A file written as it is made, under a hidden name beside its place, and
// put there whole by commit(); removed when it never is.
class PartFile {
public:
    // For result.json the part file is .result.json.part in the same directory, so the final
    // rename stays within one filesystem.
    explicit PartFile(std::string path) : path_(std::move(path)) {
        fs::path p(path_);
        part_ = (p.parent_path() / ("." + p.filename().string() + ".part")).string();
        // Mode "x" makes the open fail when the part file already exists, instead of writing into
        // it.
        f_ = std::fopen(part_.c_str(), "wbx");
        if (!f_) throw VXDIAGException(fmt::format("cannot create {}: {}", part_, std::strerror(errno)));
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    // A run that throws before commit() leaves no partial file behind.
    ~PartFile() {
        if (f_) std::fclose(f_);
        if (!committed_) ::unlink(part_.c_str());
    }
    void write(std::string_view s) {
        if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size())
            throw VXDIAGException(fmt::format("cannot write {}: {}", part_, std::strerror(errno)));
    }
    FILE* stream() { return f_; }
    // Data is flushed and synced before the rename, so the target name shows only a complete file.
    void commit() {
        int rc = std::fflush(f_);
        if (rc == 0) rc = ::fsync(fileno(f_));
        // errno is saved before fclose, which could overwrite the cause of a flush or sync
        // failure.
        const int err = errno;
        rc |= std::fclose(f_);
        // Cleared so the destructor will not close the stream again.
        f_ = nullptr;
        if (rc != 0) throw VXDIAGException(fmt::format("cannot write {}: {}", part_, std::strerror(err)));
        if (::rename(part_.c_str(), path_.c_str()) != 0)
            throw VXDIAGException(fmt::format("cannot replace {}: {}", path_, std::strerror(errno)));
        committed_ = true;
    }

private:
    std::string path_, part_;
    FILE* f_ = nullptr;
    bool committed_ = false;
};

// A scratch file with no name (unlinked once open), so nothing stays behind
// whatever ends the run.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& dir) {
        std::string name = (fs::path(dir) / ".scratch-XXXXXX").string();
        // mkstemp fills in the XXXXXX in place and opens the file exclusively.
        int fd = ::mkstemp(name.data());
        if (fd < 0) throw VXDIAGException(fmt::format("cannot create a scratch file in {}: {}", dir, std::strerror(errno)));
        ::unlink(name.c_str());
        // "w+b" allows reading back the bytes written through the same stream.
        f_ = ::fdopen(fd, "w+b");
        if (!f_) {
            ::close(fd);
            throw VXDIAGException(fmt::format("cannot open a scratch file in {}", dir));
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { std::fclose(f_); }
    void write(std::string_view s) {
        if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size())
            throw VXDIAGException(fmt::format("cannot write a scratch file: {}", std::strerror(errno)));
    }
    // Its whole content into `out`.
    void copy_to(PartFile& out) {
        // The flush is required so that buffered writes are visible once the stream is rewound.
        if (std::fflush(f_) != 0 || std::fseek(f_, 0, SEEK_SET) != 0)
            throw VXDIAGException(fmt::format("cannot read back a scratch file: {}", std::strerror(errno)));
        // Copies in chunks of 1 MiB, so a large report is never held whole in memory.
        std::vector<char> buf(1 << 20);
        for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f_)) > 0;) out.write({buf.data(), n});
        // fread returns 0 at both end of file and error; ferror tells which occurred.
        if (std::ferror(f_)) throw VXDIAGException("cannot read back a scratch file");
    }

private:
    FILE* f_ = nullptr;
};

// The statements already met in one file, by place in the file's text: a
// hash and the statement's offset and size (16 bytes each, at most half the
// slots used), compared with the text itself, so a script of a million
// statements keeps no second copy of them.
class SeenStatements {
public:
    // `text` must outlive this object, and every statement passed in must be a view into it,
    // because offsets are measured from its start.
    explicit SeenStatements(std::string_view text) : text_(text) {}
    // True when `s` (a view into the text) is met for the first time.
    bool first(std::string_view s) {
        // Grows before inserting, so at least half of the slots stay empty: 1024 slots hold up to
        // 512 entries, and the 513th insertion first doubles the table to 2048.
        if ((used_ + 1) * 2 > slots_.size()) grow();
        const uint64_t h = std::hash<std::string_view>{}(s);
        const size_t mask = slots_.size() - 1;
        // Linear probing; it always ends, since empty slots remain.
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.size == kEmpty) {
                // A statement of 4 GiB or more is kept with a size that matches no other: never merged.
                slot = {static_cast<uint64_t>(s.data() - text_.data()), static_cast<uint32_t>(h),
                        static_cast<uint32_t>(std::min<size_t>(s.size(), kEmpty - 1))};
                ++used_;
                return true;
            }
            // Only the low 32 bits of the hash are stored, so an equal hash is confirmed against
            // the text itself.
            if (slot.hash == static_cast<uint32_t>(h) && slot.size == s.size() &&
                text_.compare(slot.offset, slot.size, s) == 0)
                return false;
        }
    }

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint64_t offset = 0;
        uint32_t hash = 0;
        uint32_t size = kEmpty;
    };
    // The first call creates 1024 slots; each later call doubles the count and reinserts every
    // used slot.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot());
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.size == kEmpty) continue;
            size_t i = s.hash & mask;  // the hash's low bits place it, as when it was first met
            while (slots_[i].size != kEmpty) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::string_view text_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

}  // namespace

// Returns one message for each file whose splitting reported a problem; exceptions from reading,
// reviewing or the sink stop the bar and propagate.
std::vector<std::string> AnalyzeSQLReviewHandler::review(const std::vector<std::string>& files,
                                                         SqlReviewReportStream& report) const {
    // The bar counts bytes of the files: the statements are only known as they are met.
    uint64_t total = 0;
    for (const auto& path : files) {
        std::error_code ec;
        auto n = fs::file_size(path, ec);
        // A file whose size cannot be read adds nothing to the total.
        if (!ec) total += n;
    }
    // No bar in silent mode: standard output then carries the result document only.
    bool bar = total > 0 && !stdio_->silent() &&
               stdio_->start_progressbar("review sql statements", static_cast<int64_t>(total), "timer");
    std::vector<std::string> problems;
    uint64_t done = 0, shown = 0;
    // The rule set is built once and shared by every file.
    const sql::SQLReviewRuleManager rules;
    try {
        report.begin();
        for (const auto& path : files) {
            std::string text = FileUtil::read_file(path);
            // Invalid UTF-8 is replaced first, so the size used below is that of the mended text.
            if (!valid_utf8(text)) text = utf8_replace_invalid(text);
            const uint64_t size = text.size();
            SeenStatements seen(text);
            report.begin_file(path);
            // The callback runs once per statement; the returned value, when set, describes a
            // splitting problem in that file.
            auto problem = SQLStatementSplitter::each(text, [&](std::string_view statement) {
                check_interrupt();
                std::string_view t = StringUtils::trim(statement);
                // Blank statements, those starting with a line comment, and whole block comments
                // are neither reviewed nor counted.
                if (t.empty() || starts_with(t, "--") || (starts_with(t, "/*") && ends_with(t, "*/"))) return;
                // A statement met again in its file keeps its first place; its review would be the same.
                if (!seen.first(statement)) return;
                report.statement(statement, rules.manager.review_sql_statement(statement, stdio_, level_));
                if (bar) {
                    // For example, with total 10,000, done 4,000 and a statement ending at byte
                    // 300 of its file, at is 4,300; a redraw needs 10,000/1000+1 = 11 more bytes.
                    const uint64_t at = std::min<uint64_t>(
                        total, done + static_cast<uint64_t>(statement.data() + statement.size() - text.data()));
                    // About a thousand redraws for the whole run, whatever its size.
                    if (at - shown >= total / 1000 + 1) {
                        stdio_->update_progressbar(static_cast<int64_t>(at));
                        shown = at;
                    }
                }
            });
            report.end_file();
            // Capped, because the mended text can be longer than the size read from disk.
            done = std::min(total, done + size);
            if (problem)
                problems.push_back(fmt::format("{}: {}; the rest of the file is taken as one statement, which cannot "
                                               "be parsed and is reported as not reviewed",
                                               path, *problem));
        }
        report.end();
    } catch (...) {
        // The bar is closed before the exception propagates, so later output does not run into it.
        if (bar) stdio_->interrupt_progressbar();
        throw;
    }
    if (bar) {
        // Brings the bar to full, since the last statements may fall short of the redraw step.
        stdio_->update_progressbar(static_cast<int64_t>(total));
        stdio_->finish_progressbar();
    }
    return problems;
}

VxdiagResult AnalyzeSQLReviewHandler::handle() {
    const auto started = std::chrono::steady_clock::now();
    ErrorNotes reasons(stdio_);
    // Option errors end the run before any directory or connection is created.
    if (!init_option()) return option_failure(stdio_, reasons, VxdiagResult::INPUT_ERROR_CODE);
    init_connections();

    std::string stamp = TimeUtils::timestamp_to_filename_time(TimeUtils::get_current_us_timestamp());
    std::string run_dir = (fs::path(parent_dir_) / ("vxdiag_sql_review_" + stamp)).string();
    // Also checks that the path is a directory, in case mkdir reports success for a path that is
    // something else.
    if (!DirectoryUtil::mkdir(run_dir, 0755, stdio_) || !fs::is_directory(run_dir))
        throw VXDIAGException("failed to create directory " + run_dir);
    std::string result_file = (fs::path(run_dir) / ("result." + output_)).string();
    stdio_->print(fmt::format("use {} as result store path.", run_dir));

    std::vector<std::string> files = collect_files();
    stdio_->print("files to be processed: " + ReviewReport::list_text(files));
    // An empty list ends the run with an input error, but the run directory has already been
    // created.
    if (files.empty()) {
        stdio_->error("failed to find SQL files from the --files option provided");
        return VxdiagResult::input_error("failed to load sql files from --files");
    }

    // Each path once, at its first place: a second pass over the same file would say the same.
    std::vector<std::string> reviewed;
    {
        // Paths are compared as text, so one file named in two spellings is reviewed twice.
        std::unordered_set<std::string> seen;
        for (const auto& f : files)
            if (seen.insert(f).second) reviewed.push_back(f);
    }
    std::vector<std::string> problems;
    size_t total = 0, not_reviewed = 0;
    // Created before the review, so a failure during the review removes the part file through its
    // destructor.
    PartFile out(result_file);
    if (output_ == "json") {
        // The counts stand before the reports: the reports wait in a scratch file until they are known.
        ScratchFile reports(run_dir);
        SqlReviewReportStream report(output_, [&](std::string_view s) { reports.write(s); });
        problems = review(reviewed, report);
        std::error_code ec;
        // The head is written only after the review, because it holds the finished counts; the
        // streamed reports follow it unchanged.
        out.write(report.json_head(reviewed, fs::current_path(ec).string()));
        reports.copy_to(out);
        total = report.statements();
        not_reviewed = report.not_reviewed();
    } else {
        SqlReviewReportStream report(output_, [&](std::string_view s) { out.write(s); });
        problems = review(reviewed, report);
        total = report.statements();
        not_reviewed = report.not_reviewed();
    }
    // In JSON mode the scratch file is already closed here, since its scope ended above.
    out.commit();
    // Warnings come only after the result file is in place.
    for (const auto& p : problems) stdio_->warn(p);
    ReviewReport::warn_not_reviewed(stdio_, not_reviewed, total);
    std::error_code ec;

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ReviewReport::print_summary(stdio_, "Analyze SQL Review Summary:", run_dir, seconds);
    // result_file is made absolute; if that fails, ec is set and the path is left empty.
    return VxdiagResult::success(Value{{"store_dir", run_dir},
                                       {"result_file", fs::absolute(result_file, ec).string()},
                                       {"statements", total},
                                       {"not_reviewed", not_reviewed}});
}

}  // namespace vxdiag
