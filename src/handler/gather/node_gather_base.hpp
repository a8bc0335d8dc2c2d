#pragma once
// The run shape the node gatherers share (OS statistics, stack dumps,
// performance samples, core files, admin dumps):
//
//   MyHandler(context, gather_pack_dir = "./", is_scene = false)
//     : NodeGatherBase(context, gather_pack_dir, is_scene) {}
//   VxdiagResult handle() {
//       init_store_dir();      // --store_dir (not in scene mode)
//       init_config();         // nodes (+ "filter_nodes_list"), file_size_limit
//       ...handler's own checks...
//       gather_nodes(nodes, [&](const Value& node, NodeOutcome& out) { ... });
//       return finish("\nGather Xxx Summary:\n");
//   }
//
// gather_nodes visits the nodes one after another on the calling thread,
// skips docker and kubernetes nodes with a warning (unless told otherwise),
// creates the pack directory when the first node's turn begins, times each
// node and reads the size of its local archive. A per-node body records its
// result in the NodeOutcome; an exception it throws leaves the whole run
// (the run sequence or the `all` leaf reports it). finish() prints the
// summary table and appends it to "result_summary.txt" in the pack directory.
//
// For the remote side, NodeWorkDir gives each node's turn a fresh private
// work directory (random name, mode 0700) under /tmp that holds the named
// gather directory and its archive, and pack_and_download() packs, checks the
// size limit and downloads the archive into the pack directory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/result.hpp"
#include "common/value.hpp"

namespace vxdiag {

class SshClient;
class NodeWorkDir;
class HostPathGuard;
namespace command {
class HostScript;
}

// One visited node, in visiting order.
struct NodeOutcome {
    std::string node;                    // the row's address (`ip`, plus a suffix such as "(vxproxy)")
    std::string error;                   // empty for success
    std::optional<long long> size;       // bytes; read from pack_path when unset and error is empty
    long long seconds = 0;               // whole seconds the node took (truncated)
    std::string pack_path;               // local archive (or directory); empty when none was made
    std::optional<std::string> password; // zip password of the admin dumps; shown once, never stored
    std::string note;                    // shown after the status in parentheses (which tool made it)
};

struct NodePassOptions {
    bool skip_containers = true;  // skip nodes whose ssh_type is docker or kubernetes
    // {0} is the node's ip.
    std::string skip_warning = "Skip gather from node {0} because it is a docker or kubernetes node";
    std::string row_suffix;       // appended to the ip in the row ("(vxproxy)")
};

class NodeGatherBase : public BaseShellHandler {
public:
    static constexpr long long DEFAULT_FILE_SIZE_LIMIT = 2147483648LL;
    static constexpr const char* REMOTE_TMP_DIR = "/tmp";

    NodeGatherBase(const HandlerContext& context, std::string gather_pack_dir = "./", bool is_scene = false);

    virtual VxdiagResult handle() = 0;

    // The pack directory: `local_stored_path` in scene mode, else its
    // sub-directory "vxdiag_gather_pack_<gather_timestamp>" (with a suffix when
    // another run made that name first, once ensure_pack_dir has run).
    std::string pack_dir() const;
    const std::vector<NodeOutcome>& outcomes() const { return outcomes_; }
    const Value& nodes() const { return nodes_; }
    long long file_size_limit() const { return file_size_limit_; }
    int64_t gather_timestamp() const { return gather_timestamp_; }
    const std::string& local_stored_path() const { return local_stored_path_; }

    // "docker" or "kubernetes".
    static bool is_container_node(const Value& node);
    // The node's ip with every ":" replaced by "_" (remote names).
    static std::string ip_for_name(const Value& node);
    static std::string text_of(const Value& node, const char* key, const std::string& def = "");

    // The summary: `title`, then a grid with "Node", "Status", "Size",
    // ["Password",] "Time", "PackPath".
    std::string summary_text(const std::string& title, bool with_password = false) const;

protected:
    // Run step 1: a given --store_dir other than "./" becomes the base
    // directory (absolute, created after the warning when missing; a path that
    // cannot be one fails with VXDIAGInvalidArgs). Nothing in scene mode.
    void init_store_dir();
    // Runs the handler's reading of its options. A value the user gave that
    // cannot be used (VXDIAGInvalidArgs, which names the option) prints its
    // error and gives the 400 result with that message.
    std::optional<VxdiagResult> check_options(const std::function<void()>& read_options);
    // Run step 2: the cluster's servers, replaced by the "filter_nodes_list"
    // selection when it yields one; file_size_limit from the inner config.
    void init_config();
    // init_config(); an unusable setting (a file_size_limit that is no size
    // or does not fit) prints its error, naming the key, and gives the input
    // error (400) with that message; other failures give "init config failed".
    std::optional<VxdiagResult> init_config_checked();
    // Creates the pack directory (0755; an existing one is accepted).
    void ensure_pack_dir();
    // Run step 4 over `nodes`; appends one outcome per visited node.
    void gather_nodes(const Value& nodes, const std::function<void(const Value& node, NodeOutcome& out)>& per_node,
                      const NodePassOptions& options = {});
    // Run steps 5 and 6: no visited node -> verbose and success without a
    // summary; otherwise print and append the summary. Success with
    // {"store_dir": pack_dir()}.
    VxdiagResult finish(const std::string& title);
    // The outcome once the summary is out: success with the pack directory.
    VxdiagResult gathered_result();
    // The local time of the node's turn as YYYYmmddHHMMSS.
    static std::string turn_time();
    // The node's host client; when it cannot be opened, the console's
    // exception report "ssh {user}@{ip}: failed, Please check the node conf."
    // and nullptr.
    std::unique_ptr<SshClient> open_client(const Value& node);
    // The node turn's work directory; when it cannot be made, an error line,
    // the reason as the node's error text and nullptr.
    std::unique_ptr<NodeWorkDir> open_work_dir(SshClient& client, const std::string& prefix, const std::string& name,
                                               NodeOutcome& out);
    // The same directory made by the first step of `script`, the turn's first
    // host command, which the caller fills with its own work and runs; then
    // work_dir_made() tells whether the directory was made (when not: the
    // error line and the node's error text, as open_work_dir).
    std::unique_ptr<NodeWorkDir> plan_work_dir(SshClient& client, const std::string& prefix, const std::string& name,
                                               command::HostScript& script);
    bool work_dir_made(SshClient& client, const command::HostScript& script, NodeWorkDir& work, NodeOutcome& out);

    HandlerContext context_;
    IOPtr stdio_;
    std::string local_stored_path_;
    std::string made_pack_dir_;  // this run's own pack, once made
    bool is_scene_ = false;
    int64_t gather_timestamp_ = 0;
    Value nodes_ = Value::array();
    long long file_size_limit_ = DEFAULT_FILE_SIZE_LIMIT;
    std::vector<NodeOutcome> outcomes_;
};

// A node turn's fresh private work directory under /tmp ("<prefix>" plus six
// random hex digits, mode 0700) holding the gather directory `name` and its
// archive "<name>.tar.gz". Removed with everything in it when the object
// ends, unless keep() was called; a guard on the node (SshClient::guard_path)
// removes it should vxdiag be killed before.
class NodeWorkDir {
public:
    // Makes the directory now (one host command); fails with VXDIAGShellCmdException.
    NodeWorkDir(SshClient& client, const std::string& prefix, std::string name);
    // Only picks the path: the directory is made by `make_step()` of
    // `script`, and set_made() records that it was.
    NodeWorkDir(SshClient& client, const std::string& prefix, std::string name, command::HostScript& script);
    ~NodeWorkDir();
    size_t make_step() const { return make_step_; }
    // Records that the directory exists (and starts its guard on the node).
    void set_made();
    NodeWorkDir(const NodeWorkDir&) = delete;
    NodeWorkDir& operator=(const NodeWorkDir&) = delete;

    const std::string& root() const { return root_; }
    const std::string& name() const { return name_; }
    std::string dir() const { return root_ + "/" + name_; }
    std::string archive() const { return root_ + "/" + name_ + ".tar.gz"; }
    // The directory stays on the host (an archive too large to fetch).
    void keep();
    void remove();

private:
    SshClient& client_;
    std::string root_;
    std::string name_;
    std::unique_ptr<HostPathGuard> guard_;
    bool keep_ = false;
    bool removed_ = false;
    bool made_ = false;
    size_t make_step_ = 0;
};

// Packs the work directory's gather directory, reads the archive's size and,
// below `limit`, downloads it as "<pack_dir>/<name>.tar.gz" and removes the
// remote archive. Returns the local path in both cases; `out.error` becomes
// "File too large" at or above the limit. A download that fails, stalls or
// arrives incomplete becomes `out.error` too (the failure's text); the
// archive goes with the work directory. `on_tar` receives the tar command
// and its reply for the handler's own lines.
std::string pack_and_download(SshClient& client, NodeWorkDir& work, const std::string& pack_dir, long long limit,
                              NodeOutcome& out, const IOPtr& stdio,
                              const std::function<void(const std::string& cmd, const std::string& reply)>& on_tar = {});

// A node whose pack was downloaded (`out.error` empty) but some of whose
// steps failed: the row reads the failures instead of "Completed" (joined by
// "; "), and its size and path stay those of the pack.
void mark_failed_steps(NodeOutcome& out, const std::vector<std::string>& failures);

// pack_and_download in two halves, so that the packing travels in the same
// host command as the turn's last work: add_pack_steps() adds the packing,
// the size and (under sudo) the hand-over to the login user to `script`;
// after the script ran, finish_pack() checks the size and downloads. The
// archive goes with the work directory.
struct PackSteps {
    size_t tar = 0;
    size_t size = 0;
    std::string tar_command;
};
PackSteps add_pack_steps(command::HostScript& script, SshClient& client, const NodeWorkDir& work);
std::string finish_pack(SshClient& client, NodeWorkDir& work, const command::HostScript& script, const PackSteps& steps,
                        const std::string& pack_dir, long long limit, NodeOutcome& out, const IOPtr& stdio,
                        const std::function<void(const std::string& cmd, const std::string& reply)>& on_tar = {});

}  // namespace vxdiag
