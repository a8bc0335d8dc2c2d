/*
 * Installs task data (the directories check, gather and rca) into ~/.vxdiag, from an archive
 * fetched from the configured update server or from a local .tar given with --file. handle picks
 * the path: the online one reads a version document, refuses when it asks for a newer vxdiag or
 * names no digest, skips when the install record shows the same digest or a recent install, then
 * downloads the archive and checks its SHA-256. Both paths end in install, which takes an
 * exclusive lock, unpacks into a staging directory beside the live data and writes the new record
 * there. It then swaps directories by renames kept in a journal that undoes them unless all of
 * them succeeded; the declaration order of lock, staging directory and journal decides the order
 * of cleanup.
 */
#include "handler/update/update_handler.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/command/base_command.hpp"
#include "common/errors.hpp"
#include "common/service_settings.hpp"
#include "common/signals.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/http_client.hpp"
#include "common/tool/net_utils.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/yaml_utils.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

// The only top-level archive entries that are installed; is_task_dir filters by it and install's
// rename loop walks it, so a name added here changes both.
const char* const UpdateHandler::TASK_DIRS[3] = {"check", "gather", "rca"};

namespace {

// NO_NETWORK goes out with a server error; SAME_SHA and TOO_SOON go out with success, since
// skipping is a normal outcome.
constexpr const char* NO_NETWORK = "network connectivity failed. Please check your network connection.";
constexpr const char* SAME_SHA = "remote_tar_sha as local_tar_sha. No need to update.";
constexpr const char* TOO_SOON = "data_update_time No need to update.";
// The record of the last install, in the work directory: data_update_time in seconds since the
// epoch and remote_tar_sha, which is empty after an offline install.
constexpr const char* RECORD_FILE = "data_version.yaml";

// lstat does not follow links, so a dangling symlink counts as existing and is moved like any
// other entry.
bool lexists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A symlink to a directory is not a real directory here, so a task entry in an archive that is a
// link is ignored.
bool is_real_dir(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes a tree even where an archive made directories without write permission.
void remove_tree(const std::string& root) {
    std::error_code ec;
    // Only a real directory is walked; for a file or a symlink, remove_all removes just that
    // entry.
    if (is_real_dir(root)) {
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        // Each subdirectory gets owner read, write and search permission first, because deleting
        // an entry needs write and search permission on the directory holding it; symlinked
        // directories are skipped so nothing outside the tree changes.
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // Errors land in ec and are dropped: this runs from a destructor, where a throw would end the
    // program.
    fs::remove_all(root, ec);
}

// A fresh directory beside the live task data (same file system, so the
// final moves are renames); removed with everything left in it.
class StagingDir {
public:
    explicit StagingDir(const std::string& work_dir) {
        // mkdtemp replaces the six X characters with a unique suffix and creates the directory
        // with mode 0700; the ".update_staging_" prefix is what InstallLock looks for when
        // clearing leftovers.
        std::string tmpl = work_dir + "/.update_staging_XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            throw VXDIAGException(fmt::format("cannot create a staging directory in {}: {}", work_dir,
                                              std::strerror(errno)));
        path_ = tmpl;
    }
    // Takes along whatever is still inside: unpacked entries that were not installed, and the old
    // subdirectory with the backups an install displaced.
    ~StagingDir() { remove_tree(path_); }
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The renames of one install. Unless committed, they are undone in reverse
// order, so a failure half-way leaves the live data and the backups as they were.
class RenameJournal {
public:
    RenameJournal() = default;
    RenameJournal(const RenameJournal&) = delete;
    RenameJournal& operator=(const RenameJournal&) = delete;
    // Undoes the recorded renames newest first, so each target is free again when its source comes
    // back; failures here are ignored. Example: after check to check.d and unpacked/check to
    // check, the undo moves check back to unpacked/check, then check.d back to check.
    ~RenameJournal() {
        if (committed_) return;
        for (auto it = done_.rbegin(); it != done_.rend(); ++it) ::rename(it->second.c_str(), it->first.c_str());
    }
    // A pair is recorded only after its rename succeeded, so a failed rename is never undone.
    void move(const std::string& from, const std::string& to) {
        if (::rename(from.c_str(), to.c_str()) != 0)
            throw VXDIAGException(fmt::format("cannot move {} to {}: {}", from, to, std::strerror(errno)));
        done_.emplace_back(from, to);
    }
    void commit() { committed_ = true; }

private:
    std::vector<std::pair<std::string, std::string>> done_;
    bool committed_ = false;
};

// One install at a time per work directory. Whoever holds the lock also
// clears staging directories that an install killed half-way left behind.
class InstallLock {
public:
    explicit InstallLock(const std::string& work_dir) {
        std::string lock_file = work_dir + "/.update.lock";
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy
        // would keep the flock held after this process ends.
        fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw VXDIAGException(fmt::format("cannot open {}: {}", lock_file, std::strerror(errno)));
        // LOCK_NB makes a second install fail at once instead of waiting; the lock is released
        // when the descriptor is closed in the destructor.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            throw VXDIAGException(fmt::format("another update of {} is running", work_dir));
        }
        std::error_code ec;
        // Leftovers are cleared only once the lock is held, so a staging directory of an install
        // still running is never touched; rfind at position 0 is a prefix test.
        for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind(".update_staging_", 0) == 0) remove_tree(it->path().string());
    }
    ~InstallLock() { ::close(fd_); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    int fd_ = -1;
};

bool is_task_dir(const std::string& name) {
    for (const char* d : UpdateHandler::TASK_DIRS)
        if (name == d) return true;
    return false;
}

// Whole seconds from a record value: a number, or text holding one.
double seconds_of(const Value& v, const std::string& file) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        char* end = nullptr;
        errno = 0;
        double d = std::strtod(s.c_str(), &end);
        if (!s.empty() && end && *end == '\0' && errno == 0 && std::isfinite(d)) return d;
    }
    throw VXDIAGException(fmt::format("data_update_time in {} is not a number: {}", file, value_text(v)));
}

// The compression a file's first bytes show, with the command that undoes
// it; nothing for any other content (or a file that cannot be read).
std::optional<std::pair<std::string, std::string>> compressed_kind(const std::string& path) {
    // Six bytes is the longest signature tested (xz); n stays -1 when the file cannot be opened,
    // and a failed read also yields -1.
    unsigned char head[6] = {};
    ssize_t n = -1;
    try {
        int fd = FileUtil::open_regular_file(path);
        n = ::read(fd, head, sizeof head);
        ::close(fd);
    } catch (const VXDIAGException&) {
        return std::nullopt;
    }
    auto starts = [&](std::initializer_list<unsigned char> magic) {
        // A signature matches only when at least its length was read, so a short file matches
        // nothing.
        if (n < static_cast<ssize_t>(magic.size())) return false;
        size_t i = 0;
        for (unsigned char c : magic)
            if (head[i++] != c) return false;
        return true;
    };
    if (starts({0x1f, 0x8b})) return std::make_pair(std::string("gzip-compressed"), std::string("gunzip -k"));
    if (starts({'B', 'Z', 'h'})) return std::make_pair(std::string("bzip2-compressed"), std::string("bunzip2 -k"));
    if (starts({0xfd, '7', 'z', 'X', 'Z', 0x00})) return std::make_pair(std::string("xz-compressed"), std::string("unxz -k"));
    if (starts({0x28, 0xb5, 0x2f, 0xfd})) return std::make_pair(std::string("zstd-compressed"), std::string("unzstd"));
    return std::nullopt;
}

}  // namespace

// options_ falls back to an empty map when there is no context.
UpdateHandler::UpdateHandler(std::shared_ptr<HandlerContext> context)
    : context_(std::move(context)),
      stdio_(get_stdio(context_ ? context_->stdio : nullptr)),
      options_(context_ ? context_->options : Value::object()) {
    local_vxdiag_version = VXDIAG_VERSION;
    work_dir = FileUtil::expand_user("~/.vxdiag");
    // --file and --force are read only under the update namespace; otherwise handle takes the
    // online path.
    if (context_ && context_->ns && context_->ns->spacename == "update" && options_.is_object()) {
        if (options_.contains("file") && options_["file"].is_string()) file_path = options_["file"];
        if (options_.contains("force")) force = value_truthy(options_["force"]);
    }
}

std::string UpdateHandler::path(const std::string& name) const { return work_dir + "/" + name; }

VxdiagResult UpdateHandler::refuse(const std::string& warning, const std::string& error_data) {
    stdio_->warn(warning);
    return VxdiagResult::server_error(error_data);
}

VxdiagResult UpdateHandler::done(const std::string& msg) {
    stdio_->print("[update] " + msg);
    return VxdiagResult::success(Value{{"msg", msg}});
}

VxdiagResult UpdateHandler::handle() {
    if (!file_path.empty()) return handle_update_offline(file_path);
    return handle_online();
}

VxdiagResult UpdateHandler::handle_online() {
    ServiceSettings settings =
        ServiceSettings::from_inner_config(context_ ? context_->inner_config : Value::object());
    std::optional<std::string> base;
    try {
        // A throw and an empty result are both refused before any network use.
        base = HttpClient::https_base(settings.update_server);
    } catch (const std::exception& e) {
        std::string msg = fmt::format("Failed to update. Error message: {}", e.what());
        return refuse("[update] " + msg, msg);
    }
    if (!base) {
        std::string msg =
            "no update server is set (vxdiag.services.update_server), so nothing was downloaded. To install task "
            "data from a local archive, run: update --file <path of data.tar>";
        return refuse("[update] " + msg, msg);
    }

    stdio_->verbose(fmt::format("[update] probing the update server {}", *base));
    if (!NetUtils::network_connectivity(*base, settings.ca_file)) {
        stdio_->verbose(fmt::format("[update] {} gave no answer within 3 seconds: it is unreachable, or its "
                                    "certificate is not trusted (an extra CA file can be set in vxdiag.services.ca_file)",
                                    *base));
        return refuse(std::string("[update] ") + NO_NETWORK, NO_NETWORK);
    }

    try {
        // The work directory must exist before the downloads, which are written into it.
        if (!DirectoryUtil::mkdir(work_dir, 0700, stdio_)) throw VXDIAGException("cannot create " + work_dir);
        std::string version_url = *base + VERSION_PATH;
        std::string version_file = path("remote_version.yaml");
        stdio_->verbose(fmt::format("[update] downloading {} to {}", version_url, version_file));
        NetUtils::download_file(version_url, version_file, settings.ca_file);
        Value doc = YamlUtils::load_file(version_file);
        if (!doc.is_object()) throw VXDIAGException(fmt::format("the version document {} is not a YAML map", version_url));

        if (!doc.contains("vxdiag_version") || doc["vxdiag_version"].is_null()) {
            std::string msg = "vxdiag_version is None. Do not perform the upgrade process.";
            return refuse(msg, msg);
        }
        remote_vxdiag_version = std::string(StringUtils::trim(value_text(doc["vxdiag_version"])));
        bool needs_newer_tool = false;
        // compare_versions_greater throws invalid_argument on text that is not a version; it is
        // rethrown as VXDIAGException so the outer catch reports it. Example: remote 3.2.0 against
        // local 3.1.0 is refused.
        try {
            needs_newer_tool = StringUtils::compare_versions_greater(remote_vxdiag_version, local_vxdiag_version);
        } catch (const std::invalid_argument& e) {
            throw VXDIAGException(fmt::format("vxdiag_version {0} in the version document {1} is not a version: {2}",
                                              remote_vxdiag_version, version_url, e.what()));
        }
        if (needs_newer_tool) {
            std::string msg = fmt::format(
                "remote_vxdiag_version is {0}. local_vxdiag_version is {1}. "
                "remote_vxdiag_version>local_vxdiag_version. Unable to update dependency files, please upgrade "
                "vxdiag. Do not perform the upgrade process.",
                remote_vxdiag_version, local_vxdiag_version);
            return refuse(msg, msg);
        }
        if (!doc.contains("remote_tar_sha") || doc["remote_tar_sha"].is_null()) {
            std::string msg = "remote_tar_sha is None. Do not perform the upgrade process.";
            return refuse(msg, msg);
        }
        remote_tar_sha = value_text(doc["remote_tar_sha"]);

        std::string record_file = path(RECORD_FILE);
        // --force skips both the same-digest and the interval checks; without a record file both
        // are skipped too.
        if (!force && lexists(record_file)) {
            Value record = YamlUtils::load_file(record_file);
            if (!record.is_object())
                throw VXDIAGException(fmt::format("{} is not a YAML map (remove it or run update --force)", record_file));
            if (record.contains("remote_tar_sha") && !record["remote_tar_sha"].is_null() &&
                value_text(record["remote_tar_sha"]) == remote_tar_sha) {
                stdio_->warn(std::string("[update] ") + SAME_SHA);
                return VxdiagResult::success(Value{{"msg", SAME_SHA}});
            }
            if (record.contains("data_update_time") && !record["data_update_time"].is_null()) {
                double last = seconds_of(record["data_update_time"], record_file);
                // Example: with a recorded time of 1000, any run before 1000 plus
                // UPDATE_INTERVAL_SECONDS is refused as too soon.
                if (static_cast<double>(std::time(nullptr)) - last < UPDATE_INTERVAL_SECONDS) {
                    stdio_->warn(std::string("[update] ") + TOO_SOON);
                    return VxdiagResult::success(Value{{"msg", TOO_SOON}});
                }
            }
        }

        std::string data_url = *base + DATA_PATH;
        std::string data_file = path("data.tar");
        stdio_->verbose(fmt::format("[update] downloading {} to {}", data_url, data_file));
        NetUtils::download_file(data_url, data_file, settings.ca_file);
        // Downloads can take long; an interrupt requested meanwhile stops the run before hashing.
        check_interrupt();
        local_update_file_sha = FileUtil::calculate_sha256(data_file, stdio_);
        if (local_update_file_sha != remote_tar_sha) {
            std::string msg = fmt::format(
                "remote_tar_sha is {0}, but local_tar_sha is {1}. Unable to update dependency files. Do not perform "
                "the upgrade process.",
                remote_tar_sha, local_update_file_sha);
            return refuse(msg, msg);
        }
        install(data_file, remote_tar_sha);
        return done(SUCCESS_MSG);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("Failed to update. Error message: {}", e.what());
        return refuse("[update] " + msg, msg);
    }
}

VxdiagResult UpdateHandler::handle_update_offline(const std::string& file) {
    std::string archive = FileUtil::expand_user(file);
    if (!lexists(archive)) {
        std::string msg = fmt::format("{} does not exist.", echoed(archive));
        stdio_->error(msg);
        return VxdiagResult::server_error(msg);
    }
    // The size test keeps compare from starting before the beginning of a name shorter than four
    // characters.
    if (archive.size() < 4 || archive.compare(archive.size() - 4, 4, ".tar") != 0) {
        std::string msg = fmt::format("{} is not a tar file.", echoed(archive));
        // What it is instead, when its first bytes say: a compressed tar is
        // the usual slip, and its remedy is one command.
        if (auto kind = compressed_kind(archive))
            msg += fmt::format(" It is {0}: give the plain .tar it holds (unpack it first, for example with {1}).",
                               kind->first, kind->second);
        stdio_->error(msg);
        return VxdiagResult::server_error(msg);
    }
    // The empty digest recorded here never equals a non-empty remote digest, so the next online
    // run is not skipped as same-digest; the interval check still applies.
    install(archive, "");
    return done(SUCCESS_MSG);
}

void UpdateHandler::install(const std::string& archive, const std::string& digest) {
    if (!DirectoryUtil::mkdir(work_dir, 0700, stdio_)) throw VXDIAGException("cannot create " + work_dir);
    // The lock is taken before the staging directory exists, so lock cleanup cannot remove this
    // install's own staging directory.
    InstallLock lock(work_dir);
    // Declared before the journal, so a rollback moves things back out of
    // the staging directory before it is removed.
    StagingDir staging(work_dir);
    const std::string unpacked = staging.path() + "/unpacked";
    stdio_->verbose(fmt::format("[update] unpacking {} into {}", archive, unpacked));
    std::string reason;
    // On failure nothing live was touched; the staging directory and the lock are released as the
    // exception unwinds.
    if (!FileUtil::extract_tar(archive, unpacked, stdio_, &reason))
        throw VXDIAGException(
            fmt::format("{} could not be unpacked ({}); the task data was not changed", echoed(archive), reason));
    check_interrupt();

    // Only the task directories are installed: an archive must not replace
    // the configuration, the logs or anything else in the work directory.
    bool any = false;
    std::error_code ec;
    // An iteration error ends the loop and is reported just below.
    for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // A task name that is not a real directory falls through to the warning and is not
        // installed.
        if (is_task_dir(name) && is_real_dir(it->path().string())) {
            any = true;
            continue;
        }
        stdio_->warn(fmt::format("[update] archive entry '{}' ignored: only the directories check, gather and rca "
                                 "are installed",
                                 name));
    }
    if (ec) throw VXDIAGException(fmt::format("cannot list {}: {}", unpacked, ec.message()));
    if (!any)
        throw VXDIAGException(
            fmt::format("{} holds none of the task directories check, gather, rca; the task data was not changed",
                        archive));

    // The record is written inside staging so that its placement, too, is a rename the journal can
    // undo.
    const std::string record_tmp = staging.path() + "/" + RECORD_FILE;
    Value record = Value::object();
    record["data_update_time"] = static_cast<int64_t>(std::time(nullptr));
    record["remote_tar_sha"] = digest;
    FileUtil::write_file_atomic(record_tmp, YamlUtils::dump(record), 0644);
    // old collects the backups and the record this install displaces; it is removed with the
    // staging directory.
    const std::string old = staging.path() + "/old";
    if (::mkdir(old.c_str(), 0700) != 0)
        throw VXDIAGException(fmt::format("cannot create {}: {}", old, std::strerror(errno)));

    // From here on only renames: each is undone when a later one fails.
    RenameJournal journal;
    // For check: ~/.vxdiag/check.d goes to old/check.d, check becomes check.d, and unpacked/check
    // becomes check. A task directory the archive lacks is left only as its backup.
    for (const char* name : TASK_DIRS) {
        const std::string live = path(name);
        const std::string backup = live + ".d";
        if (lexists(backup)) journal.move(backup, old + "/" + name + ".d");
        if (lexists(live)) journal.move(live, backup);
        const std::string staged = unpacked + "/" + name;
        if (is_real_dir(staged)) journal.move(staged, live);
        stdio_->verbose(fmt::format("[update] {} installed; the previous data is in {}", live, backup));
    }
    const std::string record_file = path(RECORD_FILE);
    // The previous record goes to old and the new one takes its place, so a rollback restores the
    // old record as well.
    if (lexists(record_file)) journal.move(record_file, old + "/" + RECORD_FILE);
    journal.move(record_tmp, record_file);
    // After commit, destruction runs in reverse order of declaration: the journal does nothing,
    // the staging directory is removed with old, and then the lock is released.
    journal.commit();
    // The backups replaced by this install go with the staging directory.
}

}  // namespace vxdiag
