/*
 * Provides what the parameter and variable snapshots share. The constructor takes the gather
 * timestamp and opens a sys-tenant connection from the cluster config. handle() settles the store
 * directory, creates "gather_<kind>" below it and calls execute(), which runs the subclass's
 * gather() and turns any ordinary exception into failure_. write_snapshot streams a query's rows
 * into a CSV through a TempFile named with the process id, renames it to the final name only after
 * the flush, and records that path in file_name_ for print_finished. InterruptedError and
 * ExitRequest pass through every catch here unchanged.
 */
#include "handler/gather/config_snapshot.hpp"
#include "handler/gather/gather_pack_dir.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/errors.hpp"
#include "common/io/format_text.hpp"
#include "common/tool/csv_writer.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

namespace {

// The parameter name is bound as the %s argument; get_cluster_name passes "cluster".
constexpr const char* kClusterNameSql =
    "select value from vexora.__all_virtual_tenant_parameter_stat where name = %s";

// Removes the file when the snapshot did not complete.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    // The stream is closed if still open, and the path is unlinked unless keep_as succeeded, so a
    // throw anywhere between open() and keep_as leaves no ".part" file behind.
    ~TempFile() {
        if (file_) std::fclose(file_);
        if (!kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::FILE* open() {
        // The "x" flag makes fopen fail when the path already exists, so an existing file is never
        // reused or truncated.
        file_ = std::fopen(path_.c_str(), "wbx");
        if (!file_) throw VXDIAGException(fmt::format("can not write {0}: {1}", path_, std::strerror(errno)));
        return file_;
    }
    void keep_as(const std::string& target) {
        // The result of fclose is checked because buffered write errors can surface only on close;
        // file_ is cleared on both paths so the destructor never closes the stream twice.
        if (std::fclose(file_) != 0) {
            file_ = nullptr;
            throw VXDIAGException(fmt::format("can not write {0}: {1}", path_, std::strerror(errno)));
        }
        file_ = nullptr;
        // The temporary file sits in the target's directory, so rename replaces an older snapshot
        // in one step: it holds either the old file or the complete new one.
        if (std::rename(path_.c_str(), target.c_str()) != 0)
            throw VXDIAGException(fmt::format("can not write {0}: {1}", target, std::strerror(errno)));
        // kept_ is set only after a successful rename; if the rename fails, the destructor still
        // unlinks the part file.
        kept_ = true;
    }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    bool kept_ = false;
};

}  // namespace

ConfigSnapshot::ConfigSnapshot(std::shared_ptr<HandlerContext> context, std::string gather_pack_dir,
                               std::string kind, std::string result_key, std::string store_dir_warning,
                               std::string failure_text)
    : SafeStdio(context ? context->stdio : nullptr),
      context_(std::move(context)),
      gather_pack_dir_(std::move(gather_pack_dir)),
      kind_(std::move(kind)),
      result_key_(std::move(result_key)),
      store_dir_warning_(std::move(store_dir_warning)),
      failure_text_(std::move(failure_text)) {
    // The run's "gather_timestamp" variable is used when it holds an integer, otherwise the
    // current time in microseconds; it becomes the time part of the file name.
    Value ts = context_->get_variable("gather_timestamp");
    gather_timestamp_ = ts.is_number_integer() ? ts.get<int64_t>() : TimeUtils::get_current_us_timestamp();
    try {
        const Value& cluster = context_->cluster_config;
        const Value* sys = find_path(cluster, {"tenant_sys"});
        const Value* user = sys ? find_path(*sys, {"user"}) : nullptr;
        // Only the user is required. A null password becomes nullopt, a missing or null host an
        // empty string, and a missing port a null Value.
        if (!user || user->is_null()) throw VXDIAGConfNotFoundException("tenant_sys.user is not configured");
        const Value* password = find_path(*sys, {"password"});
        const Value* host = find_path(cluster, {"db_host"});
        const Value* port = find_path(cluster, {"db_port"});
        vxconn_ = std::make_unique<VXConnector>(
            context_, host && !host->is_null() ? value_text(*host) : std::string(), port ? *port : Value(nullptr),
            value_text(*user),
            password && !password->is_null() ? std::optional<std::string>(value_text(*password)) : std::nullopt,
            std::string("vexora"), 10000);
    } catch (const InterruptedError&) {
        // Interrupts and exit requests propagate as they are, without the connection error being
        // printed.
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("Failed to connect to database: {0}", e.what());
        stdio->error(msg);
        // A setting the user left out or wrote wrong stays the user's mistake.
        if (dynamic_cast<const VXDIAGInvalidArgs*>(&e)) throw VXDIAGInvalidArgs(msg);
        throw VXDIAGFormatException(msg);
    }
}

ConfigSnapshot::~ConfigSnapshot() = default;

std::string ConfigSnapshot::absolute_path(const std::string& path) {
    // For example, "out/x/" under "/w" becomes "/w/out/x/" and then "/w/out/x"; the size guard
    // keeps "/" itself.
    std::string p = fs::absolute(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string ConfigSnapshot::file_name_part(std::string name) { return GatherPackDir::file_name_part(std::move(name)); }

std::string ConfigSnapshot::field_text(VXColumn::Kind kind, std::string_view text) {
    // Only the last dot counts. For example "12:30:05.5" gives "12:30:05.500000" and
    // "12:30:05.1234567" is cut to "12:30:05.123456". Values of other kinds, and values without a
    // dot, pass unchanged.
    if (kind != VXColumn::Kind::datetime && kind != VXColumn::Kind::time) return std::string(text);
    size_t dot = text.rfind('.');
    if (dot == std::string_view::npos) return std::string(text);
    std::string_view fraction = text.substr(dot + 1);
    // An empty fraction ("12:30:05.") also counts as all zeros, so the dot is dropped too.
    if (fraction.find_first_not_of('0') == std::string_view::npos) return std::string(text.substr(0, dot));
    std::string out(text.substr(0, dot + 1));
    out.append(fraction.substr(0, 6));
    out.append(fraction.size() < 6 ? 6 - fraction.size() : 0, '0');
    return out;
}

void ConfigSnapshot::init_option() {
    // An absent, empty or "./" store_dir means the current directory. A named directory that does
    // not exist is announced through store_dir_warning_ ({0}: its echoed absolute path) and
    // created with its parents. The directory given to the constructor is overwritten here.
    Value option = Util::get_option(context_->options, "store_dir");
    std::string store_dir = option.is_null() ? std::string() : value_text(option);
    if (!store_dir.empty() && store_dir != "./" && !fs::exists(store_dir)) {
        stdio->warn(fmt::format(fmt::runtime(store_dir_warning_), echoed(absolute_path(store_dir))));
        fs::create_directories(store_dir);
    }
    gather_pack_dir_ = absolute_path(store_dir.empty() || store_dir == "./" ? std::string(".") : store_dir);
}

VxdiagResult ConfigSnapshot::handle() {
    init_option();
    // From here on, gather_pack_dir_ names the "gather_<kind>" subdirectory, which is what the
    // result reports under result_key_.
    std::string dir = (fs::path(gather_pack_dir_) / ("gather_" + kind_)).string();
    DirectoryUtil::mkdir(dir, 0755, stdio);
    stdio->verbose(fmt::format("Use {0} as pack dir.", dir));
    gather_pack_dir_ = dir;
    if (!execute()) return VxdiagResult::server_error(failure_);
    return VxdiagResult::success(Value{{result_key_, gather_pack_dir_}});
}

bool ConfigSnapshot::execute() {
    try {
        gather();
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        // failure_text_ is formatted at run time with the exception text as {0}.
        failure_ = fmt::format(fmt::runtime(failure_text_), e.what());
        stdio->error(failure_);
    }
    // Success means failure_ is empty, so a gather() that sets failure_ without throwing also
    // makes handle() return the server error.
    return failure_.empty();
}

std::string ConfigSnapshot::get_cluster_name() {
    std::string name;
    try {
        // Any failure, an empty result included, only warns and yields "", so the snapshot is
        // still written with an empty cluster part in its name.
        auto [columns, rows] = vxconn_->execute_sql_return_columns_and_data(kClusterNameSql, {Value("cluster")});
        if (rows.empty() || !rows[0].is_array() || rows[0].empty()) throw VXDIAGException("no cluster parameter");
        name = rows[0][0].is_null() ? std::string() : value_text(rows[0][0]);
    } catch (const InterruptedError&) {
        throw;
    } catch (const ExitRequest&) {
        throw;
    } catch (const std::exception& e) {
        stdio->warn(fmt::format("failed to get vexora cluster name:{0}", e.what()));
        return "";
    }
    stdio->verbose(fmt::format("get vexora cluster name {0}", name));
    return name;
}

void ConfigSnapshot::write_snapshot(const std::string& cluster_name, const std::vector<std::string>& header,
                                    const std::string& sql, const std::function<std::string_view(size_t)>& null_text) {
    // For example, cluster "a/b" with kind "parameters" gives "a_b_parameters_<time>.csv".
    std::string name = fmt::format("{0}_{1}_{2}.csv", file_name_part(cluster_name), kind_,
                                   TimeUtils::timestamp_to_filename_time(gather_timestamp_));
    std::string path = (fs::path(gather_pack_dir_) / name).string();
    // The ".<pid>.part" suffix keeps runs in different processes from sharing one temporary file.
    TempFile tmp(path + fmt::format(".{}.part", ::getpid()));
    CsvWriter csv(tmp.open());
    for (const auto& h : header) csv.field(h);
    csv.end_record();
    std::vector<VXColumn::Kind> kinds;
    // The column callback fills kinds, and the row callback indexes it by column number.
    vxconn_->execute_sql_stream(
        sql, {}, [&](const std::vector<VXColumn>& columns) {
            for (const auto& c : columns) kinds.push_back(c.kind);
        },
        [&](const VXTextRow& row) {
            for (size_t i = 0; i < row.size(); ++i) {
                // NULL cells take null_text(i), so the caller picks the text per column. Datetime
                // and time cells are normalised by field_text; all other cells are written as the
                // server sent them.
                if (!row[i]) csv.field(null_text(i));
                else if (kinds[i] == VXColumn::Kind::datetime || kinds[i] == VXColumn::Kind::time)
                    csv.field(field_text(kinds[i], *row[i]));
                else csv.field(*row[i]);
            }
            csv.end_record();
        });
    // The flush and keep_as come before file_name_ is set, so file_name_ only ever names a
    // complete, renamed file.
    csv.flush();
    tmp.keep_as(path);
    file_name_ = path;
}

void ConfigSnapshot::print_finished(const std::string& what) {
    // The path is shell-quoted so the printed command still works when it holds blanks or quotes.
    std::string cmd = "cat " + shell_quote(file_name_);
    stdio->print(fmt::format("Gather {0} finished. For more details, please run cmd '", what) +
                 FormtatText::warning(cmd) + "'");
}

}  // namespace vxdiag
