/*
 * Shared run machinery for the node gatherers: it settles the run timestamp and pack directory,
 * visits the nodes in order with one NodeOutcome each, and renders the summary grid. On the remote
 * side, NodeWorkDir picks a fresh private directory and makes it either at once or as the first
 * step of a caller's HostScript. Once made, the directory is guarded on the node and removed when
 * the object ends, unless keep() was called. Packing is split in two: add_pack_steps queues tar,
 * size and optional hand-over steps into a script. After the caller runs it, finish_pack checks
 * tar, parses the size, applies the limit and downloads; pack_and_download runs both halves as one
 * script.
 */
#include "handler/gather/node_gather_base.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "common/command_helpers.hpp"
#include "common/host_script.hpp"
#include "common/errors.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/file_util.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"
#include "common/tool/time_utils.hpp"
#include "common/tool/util.hpp"
#include "handler/gather/gather_pack_dir.hpp"

namespace vxdiag {

namespace fs = std::filesystem;

// Handlers built with the same "gather_timestamp" variable compute the same pack directory name;
// without it, each constructor takes its own current time.
NodeGatherBase::NodeGatherBase(const HandlerContext& context, std::string gather_pack_dir, bool is_scene)
    : context_(context), stdio_(get_stdio(context.stdio)), local_stored_path_(std::move(gather_pack_dir)),
      is_scene_(is_scene) {
    Value ts = context_.get_variable("gather_timestamp");
    // An integer is taken as is, a floating value is truncated (1.5e15 gives 1500000000000000),
    // and a missing or non-numeric variable gives 0, which the next line replaces with the current
    // microsecond time.
    int64_t v = ts.is_number_integer() ? ts.get<int64_t>() : ts.is_number() ? static_cast<int64_t>(ts.get<double>()) : 0;
    gather_timestamp_ = v != 0 ? v : TimeUtils::get_current_us_timestamp();
}

std::string NodeGatherBase::text_of(const Value& node, const char* key, const std::string& def) {
    // A non-object node, a missing key or a null value all give `def`. Non-string values are
    // rendered through value_text, so a numeric port comes back as text.
    if (!node.is_object() || !node.contains(key) || node[key].is_null()) return def;
    return node[key].is_string() ? node[key].get<std::string>() : value_text(node[key]);
}

bool NodeGatherBase::is_container_node(const Value& node) {
    std::string t = text_of(node, "ssh_type");
    return t == "docker" || t == "kubernetes";
}

std::string NodeGatherBase::ip_for_name(const Value& node) {
    std::string ip = text_of(node, "ip");
    // IPv6 colons become underscores before file_name_part, so "fe80::1" enters it as "fe80__1".
    for (auto& c : ip)
        if (c == ':') c = '_';
    return GatherPackDir::file_name_part(ip);
}

std::string NodeGatherBase::turn_time() {
    return TimeUtils::timestamp_to_filename_time(TimeUtils::get_current_us_timestamp());
}

std::unique_ptr<SshClient> NodeGatherBase::open_client(const Value& node) {
    // InterruptedError is rethrown so Ctrl-C still ends the run; any other failure is reported and
    // turned into nullptr, leaving the caller to decide the node's row.
    try {
        return std::make_unique<SshClient>(context_, node);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception&) {
        stdio_->exception(fmt::format("ssh {0}@{1}: failed, Please check the node conf.",
                                      echoed(text_of(node, "ssh_username")), echoed(text_of(node, "ip"))));
        return nullptr;
    }
}

std::unique_ptr<NodeWorkDir> NodeGatherBase::open_work_dir(SshClient& client, const std::string& prefix,
                                                           const std::string& name, NodeOutcome& out) {
    try {
        return std::make_unique<NodeWorkDir>(client, prefix, name);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("Failed to create the work directory on server {0}: {1}", client.get_name(), e.what()));
        out.error = e.what();
        return nullptr;
    }
}

std::unique_ptr<NodeWorkDir> NodeGatherBase::plan_work_dir(SshClient& client, const std::string& prefix,
                                                           const std::string& name, command::HostScript& script) {
    return std::make_unique<NodeWorkDir>(client, prefix, name, script);
}

bool NodeGatherBase::work_dir_made(SshClient& client, const command::HostScript& script, NodeWorkDir& work,
                                   NodeOutcome& out) {
    // A step that ran and failed keeps the node's own reply; a step that never ran gets its own
    // wording, since it has no reply to quote.
    if (script.ok(work.make_step())) {
        work.set_made();
        return true;
    }
    std::string why = script.ran(work.make_step())
                          ? fmt::format("mkdir -m 700 {0} failed: {1}", echoed(work.root()),
                                        StringUtils::trim(script.text_of(work.make_step())))
                          : fmt::format("mkdir -m 700 {0} failed: the host command did not run", echoed(work.root()));
    stdio_->error(fmt::format("Failed to create the work directory on server {0}: {1}", client.get_name(), why));
    out.error = why;
    return false;
}

void NodeGatherBase::init_store_dir() {
    // Scene mode and an option that is not a string, empty or "./" leave the constructor's
    // gather_pack_dir in place. "~/out" is expanded, made absolute and normalized before
    // ensure_store_dir sees it.
    if (is_scene_) return;
    Value opt = Util::get_option(context_.options, "store_dir");
    if (!opt.is_string()) return;
    std::string dir = opt.get<std::string>();
    if (dir.empty() || dir == "./") return;
    dir = fs::absolute(FileUtil::expand_user(dir)).lexically_normal().string();
    GatherPackDir::ensure_store_dir(dir, stdio_);
    local_stored_path_ = dir;
}

void NodeGatherBase::init_config() {
    const Value& cluster = context_.cluster_config;
    // A missing or non-array "servers" gives an empty list, so gather_nodes visits nothing and
    // finish reports that there is no node.
    nodes_ = cluster.is_object() && cluster.contains("servers") && cluster["servers"].is_array() ? cluster["servers"]
                                                                                               : Value::array();
    // The filtered list replaces the servers only when get_nodes_list yields one.
    if (auto selected = Util::get_nodes_list(context_, nodes_, stdio_)) nodes_ = *selected;
    file_size_limit_ = GatherPackDir::file_size_limit(context_.inner_config, DEFAULT_FILE_SIZE_LIMIT);
}

std::optional<VxdiagResult> NodeGatherBase::check_options(const std::function<void()>& read_options) {
    try {
        read_options();
    } catch (const VXDIAGInvalidArgs& e) {
        stdio_->error(e.what());
        return VxdiagResult::input_error(e.what());
    }
    return std::nullopt;
}

// VXDIAGInvalidArgs is caught before VXDIAGException, so a bad user setting maps to the 400 input
// error rather than to "init config failed".
std::optional<VxdiagResult> NodeGatherBase::init_config_checked() {
    try {
        init_config();
    } catch (const VXDIAGInvalidArgs& e) {
        // A setting the user gave that cannot be used: bad input, named.
        stdio_->error(e.what());
        return VxdiagResult::input_error(e.what());
    } catch (const VXDIAGException& e) {
        stdio_->error(e.what());
        return VxdiagResult::server_error(fmt::format("init config failed: {0}", e.what()));
    }
    return std::nullopt;
}

std::string NodeGatherBase::pack_dir() const {
    // In scene mode the caller's directory is the pack itself, with no timestamped sub-directory.
    if (is_scene_) return local_stored_path_;
    if (!made_pack_dir_.empty()) return made_pack_dir_;
    // Before ensure_pack_dir has run, this is only the expected name; the created name, which may
    // carry a suffix, wins once made_pack_dir_ is set.
    return (fs::path(local_stored_path_) / GatherPackDir::name(gather_timestamp_)).string();
}

void NodeGatherBase::ensure_pack_dir() {
    if (is_scene_) {
        std::string dir = pack_dir();
        if (fs::is_directory(dir)) return;
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 0755);
        return;
    }
    // gather_nodes calls this for every node, but made_pack_dir_ makes every call after the first
    // a no-op, so leftovers are swept and the pack created once.
    if (made_pack_dir_.empty()) {
        GatherPackDir::sweep_leftovers(local_stored_path_, stdio_);
        made_pack_dir_ = GatherPackDir::create(local_stored_path_, gather_timestamp_);
    }
}

void NodeGatherBase::gather_nodes(const Value& nodes,
                                  const std::function<void(const Value& node, NodeOutcome& out)>& per_node,
                                  const NodePassOptions& options) {
    if (!nodes.is_array()) return;
    for (const auto& node : nodes) {
        std::string ip = text_of(node, "ip");
        // Skipped nodes get no outcome. They are absent from the summary, and a run of only
        // containers reaches finish with no outcomes and no pack directory made.
        if (options.skip_containers && is_container_node(node)) {
            stdio_->warn(fmt::format(fmt::runtime(options.skip_warning), echoed(ip)));
            continue;
        }
        NodeOutcome out;
        out.node = echoed(ip) + options.row_suffix;
        auto start = std::chrono::steady_clock::now();
        // The pack directory is ensured before per_node, so the body can write or download into
        // pack_dir().
        ensure_pack_dir();
        per_node(node, out);
        out.seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        // The size is read only when the body left it unset and recorded no error. fs::file_size
        // throws on a missing archive, which ends the whole run.
        if (out.error.empty() && !out.size) {
            // The local archive must exist now: a failed download ends the run here.
            out.size = static_cast<long long>(fs::file_size(out.pack_path));
        }
        outcomes_.push_back(std::move(out));
    }
}

std::string NodeGatherBase::summary_text(const std::string& title, bool with_password) const {
    std::vector<std::string> header = {"Node", "Status", "Size"};
    if (with_password) header.push_back("Password");
    header.insert(header.end(), {"Time", "PackPath"});
    TextTable table(header);
    for (const auto& o : outcomes_) {
        // A row with an error "x" and the note "vxstack" reads "Error:" plus row_text of "x", then
        // " (vxstack)"; a clean one reads "Completed (vxstack)".
        std::string status = o.error.empty() ? "Completed" : "Error:" + GatherPackDir::row_text(o.error);
        if (!o.note.empty()) status += " (" + o.note + ")";
        std::vector<std::string> row = {o.node, status,
                                        FileUtil::size_format(static_cast<double>(o.size.value_or(0)))};
        if (with_password) row.push_back(o.password.value_or(""));
        row.push_back(std::to_string(o.seconds) + " s");
        row.push_back(o.pack_path);
        table.add_row(std::move(row));
    }
    return title + table.render_grid();
}

VxdiagResult NodeGatherBase::finish(const std::string& title) {
    // With no outcomes, nothing is printed or appended to the pack directory.
    if (outcomes_.empty()) {
        stdio_->verbose("No node to gather from, skip");
        return VxdiagResult::success(Value{{"store_dir", pack_dir()}});
    }
    std::string text = summary_text(title);
    stdio_->print(text);
    GatherPackDir::append_summary(pack_dir(), text);
    return gathered_result();
}

VxdiagResult NodeGatherBase::gathered_result() {
    // A node's row may hold a normal outcome in words (no process, no core
    // file in the window, declined), so the table, not the code, tells each
    // node's outcome.
    return VxdiagResult::success(Value{{"store_dir", pack_dir()}});
}

// ---- remote side ------------------------------------------------------------------

NodeWorkDir::NodeWorkDir(SshClient& client, const std::string& prefix, std::string name)
    : client_(client), name_(std::move(name)) {
    // The inner gather directory is made by the same host command after "&&", so it is attempted
    // only when the fresh root was created.
    auto [root, make] =
        command::fresh_remote_dir_command(NodeGatherBase::REMOTE_TMP_DIR, prefix, client_.work_dir_owner_record());
    root_ = root;
    ExecResult r = client_.exec_cmd_result(make + " && mkdir -m 700 " + shell_quote(dir()));
    if (r.exit_status != 0) {
        std::string why(StringUtils::trim(r.err.empty() ? r.out : r.err));
        // The root may exist when only the inner directory failed; an existing
        // root of someone else's was never ours to remove.
        if (why.find(root_ + "'") == std::string::npos && why.find(root_ + ":") == std::string::npos) {
            made_ = true;
            remove();
        }
        throw VXDIAGShellCmdException(fmt::format("mkdir -m 700 {0} failed: {1}", echoed(root_), why));
    }
    set_made();
}

NodeWorkDir::NodeWorkDir(SshClient& client, const std::string& prefix, std::string name, command::HostScript& script)
    : client_(client), name_(std::move(name)) {
    auto [root, make] =
        command::fresh_remote_dir_command(NodeGatherBase::REMOTE_TMP_DIR, prefix, client_.work_dir_owner_record());
    root_ = root;
    // Only the step index is recorded; made_ stays false, so the destructor removes nothing until
    // work_dir_made confirms the step and calls set_made.
    make_step_ = script.add_required(make + " && mkdir -m 700 " + shell_quote(dir()));
}

void NodeWorkDir::set_made() {
    // Idempotent, so a second call starts no second guard.
    if (made_) return;
    made_ = true;
    // Should vxdiag be killed, a process on the node removes the directory.
    guard_ = client_.guard_path(root_);
}

// The node-side guard is told to keep the path and then dropped, so neither it nor the destructor
// removes the directory.
void NodeWorkDir::keep() {
    keep_ = true;
    if (guard_) guard_->keep();
    guard_.reset();
}

NodeWorkDir::~NodeWorkDir() {
    if (keep_ || !made_) return;
    // Failures are swallowed because a destructor must not throw.
    try {
        remove();
    } catch (...) {
    }
}

void NodeWorkDir::remove() {
    if (removed_ || !made_) return;
    // removed_ is set before the removal, so a later call (the destructor after an explicit
    // remove) does nothing even if rm failed.
    removed_ = true;
    InterruptShield after_ctrl_c_too;  // nothing is left on the node after Ctrl-C either
    PendingCleanup named(fmt::format("the removal of {0} on {1}", root_, client_.get_ip()));
    struct DropGuard {
        std::unique_ptr<HostPathGuard>& g;
        ~DropGuard() { g.reset(); }
    } drop{guard_};
    command::rm_rf_file(client_, root_);
}

PackSteps add_pack_steps(command::HostScript& script, SshClient& client, const NodeWorkDir& work) {
    PackSteps steps;
    // The archive's paths start with `name/`, so unpacking it recreates the gather directory.
    steps.tar_command = "cd " + shell_quote(work.root()) + " && tar -czf " + shell_quote(work.name() + ".tar.gz") + " " +
                        shell_quote(work.name()) + "/*";
    steps.tar = script.add(steps.tar_command, true);
    steps.size = script.add("wc -c < " + shell_quote(work.archive()), true);
    // The hand-over step is added only when hand_over_command returns a command.
    if (std::string cmd = command::hand_over_command(client, work.root()); !cmd.empty()) script.add(cmd);
    return steps;
}

std::string finish_pack(SshClient& client, NodeWorkDir& work, const command::HostScript& script, const PackSteps& steps,
                        const std::string& pack_dir, long long limit, NodeOutcome& out, const IOPtr& stdio,
                        const std::function<void(const std::string&, const std::string&)>& on_tar) {
    // on_tar sees the reply before the status check, so the handler can log tar's output even when
    // it failed.
    if (on_tar) on_tar(steps.tar_command, std::string(StringUtils::trim(script.out(steps.tar) + script.err(steps.tar))));
    std::string remote = work.archive();
    std::string local = (fs::path(pack_dir) / (work.name() + ".tar.gz")).string();
    // A pack tar did not finish (a full disk, say) is never fetched: it would
    // pass for what was gathered. The row says what the node said.
    if (!script.ok(steps.tar)) {
        std::string said(StringUtils::trim(script.err(steps.tar)));
        // Only the first line of the error text is kept for the row; empty error text falls back
        // to the exit status.
        said = said.substr(0, said.find('\n'));
        if (said.empty()) said = fmt::format("tar exited with status {0}", script.status(steps.tar));
        out.error = fmt::format("tar -czf {0} failed: {1}", remote, said);
        get_stdio(stdio)->error(fmt::format("{0} (server {1})", out.error, client.get_name()));
        // The local path is returned without a download; the error set here stops gather_nodes
        // from reading its size.
        return local;
    }
    std::string text(StringUtils::trim(script.out(steps.size)));
    // The size must be all digits after trimming ("1048576\n" becomes 1048576). Anything else
    // throws, which gather_nodes does not catch, ending the run.
    if (!script.ok(steps.size) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw VXDIAGShellCmdException(
            fmt::format("can not get size of {0}: {1}", remote, StringUtils::trim(script.text_of(steps.size))));
    long long size = std::stoll(text);
    // The limit is exclusive: with the default 2147483648, an archive of exactly 2 GiB is refused.
    if (size >= limit) {
        out.error = "File too large";
        return local;
    }
    try {
        // The expected size is passed so download_checked can compare what arrived against it.
        command::download_checked(client, remote, local, stdio, size);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        // What was gathered is still on the node; the archive goes with the
        // work directory (on a node in trouble its /tmp is what runs out).
        get_stdio(stdio)->error(fmt::format("{0} (server {1})", e.what(), client.get_name()));
        out.error = e.what();
    }
    return local;
}

void mark_failed_steps(NodeOutcome& out, const std::vector<std::string>& failures) {
    // An existing error, such as a failed download, wins over step failures, and no failures leave
    // "Completed".
    if (!out.error.empty() || failures.empty()) return;
    std::string why;
    // {"a failed", "b failed"} becomes "a failed; b failed".
    for (const auto& f : failures) why += (why.empty() ? "" : "; ") + f;
    out.error = why;
    std::error_code ec;
    // The error_code overload means a missing local archive leaves size unset instead of throwing.
    // This is needed because gather_nodes reads the size only when the error is empty.
    auto bytes = fs::file_size(out.pack_path, ec);
    if (!ec) out.size = static_cast<long long>(bytes);
}

std::string pack_and_download(SshClient& client, NodeWorkDir& work, const std::string& pack_dir, long long limit,
                              NodeOutcome& out, const IOPtr& stdio,
                              const std::function<void(const std::string&, const std::string&)>& on_tar) {
    // The script holds only the pack steps, so the node sees one host command for packing.
    command::HostScript script;
    PackSteps steps = add_pack_steps(script, client, work);
    script.run(client);
    return finish_pack(client, work, script, steps, pack_dir, limit, out, stdio, on_tar);
}

}  // namespace vxdiag
