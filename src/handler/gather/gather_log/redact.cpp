/*
 * Redacts gathered log files through Lua plug-ins and packs the redacted copies again, one archive
 * per node directory. A Redact object loads plug-in modules from the program's plugin directory
 * and from the user's directory, where a user module replaces a program module of the same name.
 * check_redact fixes the chain of chosen plug-ins, and redact_files turns the extracted members
 * into jobs that a bounded pool of worker threads passes through redact_file while the calling
 * thread reports slow plug-in calls; repack then tars each node directory. redact_gathered_logs
 * wraps one whole pass and removes the unredacted copies its extraction created, whether the pass
 * ends normally, by interrupt, or by a forced end of a plug-in.
 */
#include "handler/gather/gather_log/redact.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "common/config/inner_config_manager.hpp"
#include "common/errors.hpp"
#include "common/pending_file.hpp"
#include "common/plugin/import_modules.hpp"
#include "common/signals.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/string_utils.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

// Compressed members are decompressed before the plug-ins see them and
// compressed the same way afterwards: rewriting compressed bytes as text
// would destroy them.
enum class Compression { none, gzip, zstd };

// Only the last extension decides: "app.log.gz" and "x.tar.gz" are gzip, while ".GZ" or ".zstd"
// count as plain text.
Compression compression_of(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    if (ext == ".gz") return Compression::gzip;
    if (ext == ".zst") return Compression::zstd;
    return Compression::none;
}

// A compressed member that cannot be taken apart or put back together is
// left out of the redacted pack (with a warning), never copied as it is.
class LeftOut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The size is checked before any memory is allocated, so a file above `limit` costs no buffer; an
// empty file gives an empty string.
std::string read_plain(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw VXDIAGException(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    in.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(in.tellg());
    if (size > limit)
        throw VXDIAGException(fmt::format("the file holds {} bytes, more than the {} a plug-in may handle", size, limit));
    in.seekg(0);
    std::string data(size, '\0');
    if (!in.read(data.data(), static_cast<std::streamsize>(size)))
        throw VXDIAGException(fmt::format("cannot read {}", path));
    return data;
}

// The raw format with gzip and zstd filters yields the single decompressed stream as one entry,
// and failures here throw LeftOut so the member is dropped instead of copied compressed.
std::string read_compressed(const std::string& path, Compression kind, size_t limit) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_format_raw(a.get());
    archive_entry* entry = nullptr;
    if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK ||
        archive_read_next_header(a.get(), &entry) != ARCHIVE_OK)
        throw LeftOut(fmt::format("cannot decompress it: {}", archive_error_string(a.get())
                                                                  ? archive_error_string(a.get())
                                                                  : "unreadable"));
    // A file named ".gz" that holds other data is still read by the raw format, just with no
    // filter, so the filter code is checked to keep a wrong suffix from passing raw bytes to the
    // plug-ins.
    int want = kind == Compression::gzip ? ARCHIVE_FILTER_GZIP : ARCHIVE_FILTER_ZSTD;
    if (archive_filter_code(a.get(), 0) != want)
        throw LeftOut(fmt::format("it is not {} data", kind == Compression::gzip ? "gzip" : "zstd"));
    std::string data;
    char buf[1 << 16];
    for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n < 0) throw LeftOut(fmt::format("cannot decompress it: {}", archive_error_string(a.get())));
        if (n == 0) break;
        // The limit is checked before each append, so the buffer never grows past it: with a limit
        // of 100, 90 bytes held and a 20-byte chunk, 110 > 100 throws.
        if (data.size() + static_cast<size_t>(n) > limit)
            throw LeftOut(fmt::format("it decompresses to more than the {} bytes a plug-in may handle", limit));
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

void write_plain(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
        throw VXDIAGException(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
}

// Failing to set up the compressor is LeftOut (the member is dropped), while failing to open or
// write the file is an ordinary error; redact_file removes the partial output in both cases.
void write_compressed(const std::string& path, Compression kind, const std::string& text) {
    ArchivePtr w(archive_write_new(), archive_write_free);
    int rc = kind == Compression::gzip ? archive_write_add_filter_gzip(w.get()) : archive_write_add_filter_zstd(w.get());
    if (rc != ARCHIVE_OK || archive_write_set_format_raw(w.get()) != ARCHIVE_OK)
        throw LeftOut(fmt::format("cannot compress it again: {}", archive_error_string(w.get())));
    if (archive_write_open_filename(w.get(), path.c_str()) != ARCHIVE_OK)
        throw VXDIAGException(fmt::format("cannot write {}: {}", path, archive_error_string(w.get())));
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
    // The inner name is the stem, so "app.log.gz" stores "app.log".
    archive_entry_set_pathname(e.get(), fs::path(path).stem().c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(text.size()));
    if (archive_write_header(w.get(), e.get()) != ARCHIVE_OK ||
        archive_write_data(w.get(), text.data(), text.size()) != static_cast<la_ssize_t>(text.size()) ||
        archive_write_close(w.get()) != ARCHIVE_OK)
        throw VXDIAGException(fmt::format("cannot write {}: {}", path, archive_error_string(w.get())));
}

// Every regular file below `dir`, in a stable order, as paths relative to it.
std::vector<fs::path> files_below(const fs::path& dir) {
    // is_regular_file follows links, so the is_symlink test is what keeps links to regular files
    // out; sorting gives archives the same member order on every run.
    std::vector<fs::path> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file() && !it->is_symlink()) out.push_back(it->path().lexically_relative(dir));
    std::sort(out.begin(), out.end());
    return out;
}

// "<dir>/<f>" for every file below `dir`, as a gzip-compressed tar at
// `tar_path`. The archive gets its name only once it is complete: a failure
// or a kill part way leaves nothing under that name.
void pack_directory(const fs::path& dir, const fs::path& tar_path) {
    // Everything is written through the pending file's descriptor, so the final name appears only
    // at publish.
    PendingFile file(tar_path.string());
    ArchivePtr w(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(w.get());
    archive_write_set_format_pax_restricted(w.get());
    auto fail = [&](const std::string& what) {
        throw VXDIAGException(fmt::format("cannot pack {} into {}: {}", dir.string(), tar_path.string(), what));
    };
    if (archive_write_open_fd(w.get(), file.fd()) != ARCHIVE_OK) fail(archive_error_string(w.get()));
    std::vector<char> buf(1 << 16);
    for (const auto& rel : files_below(dir)) {
        fs::path full = dir / rel;
        // Mode, size and mtime come from stat, and the tar header keeps only the permission bits.
        struct stat st {};
        if (::stat(full.c_str(), &st) != 0) fail(fmt::format("{}: {}", full.string(), std::strerror(errno)));
        std::ifstream in(full, std::ios::binary);
        if (!in) fail(fmt::format("cannot read {}", full.string()));
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(e.get(), rel.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), st.st_mode & 0777);
        archive_entry_set_size(e.get(), st.st_size);
        archive_entry_set_mtime(e.get(), st.st_mtime, 0);
        if (archive_write_header(w.get(), e.get()) != ARCHIVE_OK) fail(archive_error_string(w.get()));
        // The last read is usually short; gcount still reports those bytes before the stream fails
        // and ends the loop.
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            auto n = static_cast<size_t>(in.gcount());
            if (n && archive_write_data(w.get(), buf.data(), n) != static_cast<la_ssize_t>(n))
                fail(archive_error_string(w.get()));
        }
    }
    if (archive_write_close(w.get()) != ARCHIVE_OK) fail(archive_error_string(w.get()));
    ::fchmod(file.fd(), 0644);
    file.publish(false, true);
}

// Logs are mostly plain ASCII, which needs no UTF-8 clean-up.
bool is_ascii(const std::string& s) {
    // ORs all bytes together, eight at a time and then one by one; any byte of 0x80 or above
    // leaves a high bit in its lane of `acc`, which the mask finds. "caf\xC3\xA9" gives false; an
    // empty string gives true.
    const char* p = s.data();
    size_t n = s.size(), i = 0;
    uint64_t acc = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc |= w;
    }
    for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
    return (acc & 0x8080808080808080ULL) == 0;
}

}  // namespace

// An import failure is only reported in verbose output, so a broken plug-in directory contributes
// nothing and the object is still built; only an empty set of modules draws a warning.
Redact::Redact(const HandlerContext& context, std::string input_file_dir, std::string output_file_dir)
    : context_(context),
      stdio_(get_stdio(context.stdio)),
      input_file_dir_(std::move(input_file_dir)),
      output_file_dir_(std::move(output_file_dir)),
      module_dir_(FileUtil::expand_user("~/.vxdiag/gather/redact")) {
    std::map<std::string, PluginModulePtr> program, user;
    std::error_code ec;
    fs::path program_dir = fs::path(executable_dir()) / "plugins" / "gather" / "redact";
    if (fs::is_directory(program_dir, ec)) {
        try {
            program = import_modules(program_dir.string(), stdio_);
        } catch (const std::exception& e) {
            stdio_->verbose(fmt::format("Failed to import redact modules from plugins directory: {0}", e.what()));
        }
    }
    if (fs::is_directory(module_dir_, ec)) {
        try {
            user = import_modules(module_dir_, stdio_);
        } catch (const std::exception& e) {
            stdio_->verbose(fmt::format("Failed to import redact modules from user directory: {0}", e.what()));
        }
    }
    all_redact_ = std::move(program);
    // User modules are applied after the program ones, so on a shared name the user's module wins.
    for (auto& [name, module] : user) all_redact_[name] = module;
    if (all_redact_.empty()) stdio_->warn("No redact modules found in plugins or user directory");
}

// An unknown name prints an error and throws; a repeated name is kept once, and the chain runs in
// the order names were first given, across calls too.
void Redact::check_redact(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        auto it = all_redact_.find(name);
        if (it == all_redact_.end()) {
            std::string msg = fmt::format("Redact {0} not found", name);
            stdio_->error(msg);
            throw VXDIAGException(msg);
        }
        bool known = std::any_of(redacts_.begin(), redacts_.end(), [&](const auto& r) { return r.first == name; });
        if (!known) redacts_.emplace_back(name, it->second);
    }
}

// Accepts an integer or a string that stoll consumes whole ("8x" fails because `used` is 1, not
// 2); floats, negatives and other types throw. Missing, null or 0 give the default, and larger
// values are capped: "4096" gives 1024.
int Redact::processing_num() const {
    const Value* v = find_path(context_.inner_config, {"gather", "redact_processing_num"});
    long long n = DEFAULT_PROCESSING_NUM;
    if (v && !v->is_null()) {
        bool ok = true;
        if (v->is_number_integer()) {
            n = v->get<long long>();
        } else if (v->is_string()) {
            const std::string& s = v->get_ref<const std::string&>();
            size_t used = 0;
            try {
                n = std::stoll(s, &used);
            } catch (const std::exception&) {
                ok = false;
            }
            ok = ok && used == s.size();
        } else {
            ok = false;
        }
        if (!ok || n < 0)
            throw VXDIAGException(fmt::format("gather.redact_processing_num must be a whole number of at least 0, not {0}",
                                              v->is_string() ? v->get<std::string>() : json_dumps(*v)));
    }
    return n == 0 ? DEFAULT_PROCESSING_NUM : static_cast<int>(std::min<long long>(n, 1024));
}

// Accepts 1 to 86400 seconds as an integer or a parsed string; anything else, including 0, throws.
std::chrono::milliseconds Redact::time_limit_setting() const {
    const Value* v = find_path(context_.inner_config, {"gather", "redact_timeout_seconds"});
    if (!v || v->is_null()) return DEFAULT_TIME_LIMIT;
    std::optional<long long> n;
    if (v->is_number_integer()) n = v->get<long long>();
    if (v->is_string()) n = StringUtils::parse_int(v->get<std::string>());
    if (!n || *n < 1 || *n > 24 * 3600)
        throw VXDIAGException(fmt::format(
            "gather.redact_timeout_seconds must be a whole number of seconds from 1 to 86400, not {0}",
            v->is_string() ? v->get<std::string>() : json_dumps(*v)));
    return std::chrono::seconds(*n);
}

// No files is a warning and success, before any plug-in name is checked; the only false return is
// an empty chain, and other failures throw.
bool Redact::redact_files(const std::vector<std::string>& names, const FileMap& files) {
    if (files.empty()) {
        stdio_->warn("No files to redact");
        return true;
    }
    check_redact(names);
    if (redacts_.empty()) {
        stdio_->error("No redact found");
        return false;
    }
    int workers = processing_num();
    // A limit set on the object wins over the configuration; the chosen value is kept for the
    // monitor and for each redact_file call.
    limit_in_use_ = time_limit_ ? *time_limit_ : time_limit_setting();
    fs::create_directories(output_file_dir_);

    // Both directories are made absolute and normal so that lexically_relative compares like with
    // like.
    fs::path in_dir = fs::absolute(input_file_dir_).lexically_normal();
    fs::path out_dir = fs::absolute(output_file_dir_).lexically_normal();
    std::vector<std::pair<std::string, std::string>> jobs;
    for (const auto& [archive_path, paths] : files) {
        for (const auto& path : paths) {
            fs::path abs = fs::absolute(path).lexically_normal();
            std::error_code ec;
            // Directory members and links are not rewritten (a link could
            // lead the plug-in to a file outside the pack).
            if (!fs::is_regular_file(fs::symlink_status(abs, ec))) continue;
            // A member outside the input directory has a relative path starting with "..": with
            // /a/store as input, /a/other/x gives "../other/x" and is skipped; an empty result, as
            // for different roots, is skipped too.
            fs::path rel = abs.lexically_relative(in_dir);
            if (rel.empty() || *rel.begin() == "..") {
                stdio_->error(fmt::format("Error redact file {0}: it lies outside {1}", path, in_dir.string()));
                continue;
            }
            // The output keeps the member's layout below the input directory, so node directories
            // reappear under the output directory for repack.
            jobs.emplace_back(abs.string(), (out_dir / rel).string());
        }
    }

    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    file_count_ = jobs.size();
    redacted_ = 0;
    // Workers share one atomic index, so each job is taken by exactly one worker; after an
    // interrupt no new job is started, and each worker counts itself finished on return.
    auto work = [&] {
        for (size_t i; !interrupted() && (i = next++) < jobs.size();)
            if (redact_file(jobs[i].first, jobs[i].second)) ++redacted_;
        ++finished;
    };
    std::vector<std::thread> threads;
    // No more threads than jobs; with no jobs none start, the wait loop ends at once and repack
    // runs on an empty directory.
    size_t count = std::min(static_cast<size_t>(workers), jobs.size());
    stdio_->verbose(fmt::format("redact {0} files with {1} workers", jobs.size(), count));
    for (size_t i = 0; i < count; ++i) threads.emplace_back(work);
    // While the workers run, a plug-in call that takes long is named: which
    // plug-in, which file, how long of how long it may take.
    bool noticed = false;
    // Every 200 ms the oldest call past SLOW_CALL_NOTICE is shown in the spinner, and each slow
    // call gets one warning, tracked by its `announced` flag, all under running_mu_ since workers
    // add and remove entries.
    while (finished.load() < threads.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lk(running_mu_);
        Running* slowest = nullptr;
        auto now = std::chrono::steady_clock::now();
        for (auto& [id, r] : running_)
            if (now - r.since >= SLOW_CALL_NOTICE && (!slowest || r.since < slowest->since)) slowest = &r;
        if (!slowest) continue;
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - slowest->since).count();
        auto limit = std::chrono::duration_cast<std::chrono::seconds>(limit_in_use_).count();
        stdio_->update_loading_text(fmt::format("gather redact: waiting for plug-in {0} on {1} ({2} s of {3} s, "
                                                "gather.redact_timeout_seconds)",
                                                slowest->plugin, slowest->file, waited, limit));
        noticed = true;
        for (auto& [id, r] : running_)
            if (now - r.since >= SLOW_CALL_NOTICE && !r.announced) {
                r.announced = true;
                stdio_->warn(fmt::format("redact plug-in {0} is still working on {1}; it is stopped after {2} s "
                                         "(gather.redact_timeout_seconds)",
                                         r.plugin, r.file, limit));
            }
    }
    // The workers capture `jobs` and the counters by reference, so they must all be joined before
    // the interrupt check can unwind out of this frame.
    for (auto& t : threads) t.join();
    if (noticed) stdio_->update_loading_text("gather redact start");
    check_interrupt();
    repack();
    return true;
}

// Returns true only when every plug-in ran and the output was written; a false return, apart from
// an interrupt, comes with a warning or error naming the file.
bool Redact::redact_file(const std::string& input_path, const std::string& output_path) {
    fs::path in = fs::absolute(input_path), out = fs::absolute(output_path);
    Compression kind = compression_of(in.string());
    PluginHostOptions options;
    options.time_limit = time_limit_ ? *time_limit_ : limit_in_use_;
    options.before_forced_end = before_forced_end_;
    // Nothing larger than the state may hold can pass through a plug-in.
    const size_t limit = options.memory_limit;
    try {
        std::error_code ec;
        fs::create_directories(out.parent_path(), ec);
        // Another worker may create the same directory at the same time, so an error counts only
        // if the directory still does not exist.
        if (ec && !fs::is_directory(out.parent_path()))
            throw VXDIAGException(fmt::format("cannot create {}: {}", out.parent_path().string(), ec.message()));
        std::string text = kind == Compression::none ? read_plain(in.string(), limit)
                                                     : read_compressed(in.string(), kind, limit);
        if (!is_ascii(text)) text = StringUtils::drop_invalid_utf8(text);
        size_t held = text.size();
        PluginHost host(stdio_, options);
        // All modules are loaded into one host before any call; the "time_jump" plug-in has its
        // warn_count reset so its warnings count per file.
        for (const auto& [name, module] : redacts_) {
            LuaPlugin& plugin = host.load(module);
            if (plugin.has_field("stdio")) plugin.set_field_to_global("stdio", "vx");
            if (name == "time_jump" && plugin.has_field("warn_count")) plugin.set_field("warn_count", 0);
        }
        // Registers this thread's current call for the monitor on construction and removes it on
        // destruction, so an entry goes away even when the plug-in throws.
        struct Call {
            Redact& r;
            Call(Redact& r, const std::string& plugin, const std::string& file) : r(r) {
                std::lock_guard<std::mutex> lk(r.running_mu_);
                r.running_[std::this_thread::get_id()] = {plugin, file, std::chrono::steady_clock::now(), false};
            }
            ~Call() {
                std::lock_guard<std::mutex> lk(r.running_mu_);
                r.running_.erase(std::this_thread::get_id());
            }
        };
        for (const auto& [name, module] : redacts_) {
            Call call(*this, name, in.string());
            Value result;
            try {
                // Each plug-in receives the previous plug-in's output; `text` is moved into the
                // call and refilled from the result below.
                result = host.load(module).call("redact", {Value(std::move(text)), out.string()});
            } catch (const PluginTimeoutError& e) {
                throw PluginTimeoutError(fmt::format("{0} (gather.redact_timeout_seconds)", e.what()));
            }
            if (!result.is_string())
                throw PluginError(fmt::format("plug-in {0}.redact returned {1}, not text", name, result.type_name()));
            text = std::move(result.get_ref<std::string&>());
            held = std::max(held, text.size());
        }
        try {
            if (kind == Compression::none)
                write_plain(out.string(), text);
            else
                write_compressed(out.string(), kind, text);
        } catch (...) {
            fs::remove(out, ec);
            throw;
        }
        // Estimates this file's memory as the host's peak plus twice the largest text held, e.g.
        // 10 MB + 2 × 3 MB = 16 MB, and raises the shared maximum with a compare-exchange loop
        // that stops once the stored value is at least as large.
        size_t used = host.memory_peak() + 2 * held;
        size_t seen = peak_worker_memory_.load();
        while (used > seen && !peak_worker_memory_.compare_exchange_weak(seen, used)) {
        }
        return true;
    } catch (const InterruptedError&) {
        // Ctrl-C stopped the plug-in; the pass ends after the workers return.
        return false;
    } catch (const LeftOut& e) {
        stdio_->warn(fmt::format("{0} is left out of the redacted pack: {1}", in.string(), e.what()));
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("Error redact file {0}: {1}", in.string(), e.what()));
    }
    return false;
}

// Each directory directly under the output directory becomes "<name>.tar.gz" beside it, in sorted
// order; plain files and links there are left untouched.
void Redact::repack() {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(output_file_dir_))
        if (entry.is_directory() && !entry.is_symlink()) dirs.push_back(entry.path());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) {
        std::string name = dir.filename().string();
        fs::path tar = fs::path(output_file_dir_) / (name + ".tar.gz");
        if (files_below(dir).empty()) {
            // Not one file of this node could be redacted: an empty archive
            // under the node's name would pass for its redacted logs.
            fs::remove_all(dir);
            stdio_->warn(fmt::format("no file of {0} could be redacted: the redacted pack holds no archive of it", name));
            continue;
        }
        // The directory is removed only after packing succeeds; a packing error throws and leaves
        // it in place.
        pack_directory(dir, tar);
        fs::remove_all(dir);
        stdio_->print(name + " is tar on " + tar.string());
    }
}

namespace {

// Removes the unredacted copies an extraction made (the directories
// `created` directly under `base`); each that cannot go is passed to
// `failed`. How many went.
size_t remove_unredacted_copies(const fs::path& base, const std::set<std::string>& created,
                                const std::function<void(const fs::path&, const std::error_code&)>& failed) {
    // symlink_status keeps a link named like a created directory from being followed or removed,
    // and one failed removal does not stop the others.
    size_t removed = 0;
    for (const auto& top : created) {
        std::error_code ec;
        const fs::path dir = base / top;
        if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
        fs::remove_all(dir, ec);
        if (ec) failed(dir, ec);
        else ++removed;
    }
    return removed;
}

}  // namespace

RedactCount redact_gathered_logs(const HandlerContext& context, const std::string& store_dir, const std::string& redact_dir,
                          const std::function<Redact::FileMap()>& extract,
                          const std::vector<std::string>& plugin_names) {
    // Only what this extraction creates is removed afterwards: the pack
    // directory may hold directories of other gatherers or of earlier runs.
    std::set<std::string> existing;
    // The names present before extraction are recorded so that only directories the extraction
    // adds count as its unredacted copies.
    for (const auto& entry : fs::directory_iterator(store_dir)) existing.insert(entry.path().filename().string());
    Redact::FileMap files = extract();
    fs::path base = fs::absolute(store_dir).lexically_normal();
    std::set<std::string> created;
    for (const auto& [archive_path, paths] : files)
        for (const auto& path : paths) {
            fs::path rel = fs::absolute(path).lexically_normal().lexically_relative(base);
            // Only members at least two levels below the pack directory name a top directory:
            // "node1/log/a.log" gives "node1", while a file directly in the pack directory is
            // skipped.
            if (rel.empty() || *rel.begin() == ".." || std::distance(rel.begin(), rel.end()) < 2) continue;
            std::string top = rel.begin()->string();
            if (!existing.count(top)) created.insert(top);
        }
    // The pack directory is the input, so jobs and outputs are laid out per node and repack
    // produces one archive per node.
    Redact redact(context, store_dir, redact_dir);
    // A plug-in that cannot be stopped ends the run: the unredacted copies
    // must not stay in the pack. (What the redacted directory holds is
    // redacted already.)
    auto once = std::make_shared<std::once_flag>();
    auto note = std::make_shared<std::string>();
    redact.set_before_forced_end([once, note, base, created]() -> std::string {
        std::call_once(*once, [&] {
            const size_t removed =
                remove_unredacted_copies(base, created, [&](const fs::path& dir, const std::error_code& ec) {
                    *note += "\ncannot remove the unredacted copy " + dir.string() + ": " + ec.message();
                });
            *note += "\nremoved the unredacted copies of the pack (" + std::to_string(removed) + " directories in " +
                     base.string() + ")";
        });
        return *note;
    });
    // The unredacted copies go once the redaction ran, and at an interrupt
    // that unwinds from inside it; a redaction that failed keeps them.
    auto remove_copies = [&] {
        remove_unredacted_copies(base, created, [&](const fs::path& dir, const std::error_code& ec) {
            get_stdio(context.stdio)->warn(fmt::format("cannot remove {0}: {1}", dir.string(), ec.message()));
        });
    };
    bool chosen = false;
    try {
        chosen = redact.redact_files(plugin_names, files);
    } catch (const InterruptedError&) {
        remove_copies();
        throw;
    }
    remove_copies();
    // The copies are already gone when this throws, which happens when redact_files found no
    // plug-in in the chain.
    if (!chosen) throw VXDIAGException("no redact plug-in was chosen");
    // Returns the files redacted and the files queued as jobs; members skipped as links or outside
    // the pack directory are in neither count.
    return {redact.redacted_count(), redact.file_count()};
}

}  // namespace vxdiag
