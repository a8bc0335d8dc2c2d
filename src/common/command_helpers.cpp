/*
 * Helpers the diagnostic commands use on cluster hosts. They move files through SshClient and
 * check downloads by local size. They create private work directories that carry an owner record,
 * sweep up directories left by killed runs, pick log files by time window, find server and proxy
 * process IDs, and read versions by SQL with an SSH fallback. Lookups that need several shell
 * commands add them as steps to one HostScript, call run once, and then read each step's output by
 * the index add returned. LocalClient runs commands on this machine through bash.
 */
#include "common/command_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "common/errors.hpp"
#include "common/host_script.hpp"
#include "common/signals.hpp"
#include "common/ssh_client/remote_client.hpp"
#include "common/ssh_client/shell_process.hpp"
#include "common/ssh_client/ssh_client.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/shell_quote.hpp"
#include "common/tool/time_utils.hpp"
#include "common/vx_connector.hpp"

namespace vxdiag::command {

namespace {

// Strips spaces, tabs, CR and LF from both ends; an all-blank string gives "".
std::string trim(std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A trailing CR is removed so CRLF output splits like LF; a final newline adds no empty line, but
// blank lines inside the text are kept.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// Empty text is rejected, so a blank reply never passes as a number; signs, spaces and dots are
// rejected too.
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// IDs made only of zeros ("0", "000") are refused; leading zeros otherwise pass ("007").
bool valid_pid(const std::string& s) {
    if (!all_digits(s)) return false;
    return s.find_first_not_of('0') != std::string::npos;
}

bool ends_with(const std::string& s, std::string_view suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// Host replies usually end in a newline, hence the trim; anything but bare digits raises a
// shell-command error naming `what`.
long long whole_number(const std::string& text, const std::string& what) {
    std::string t = trim(text);
    if (!all_digits(t)) throw VXDIAGShellCmdException(fmt::format("{0} is not a number: {1}", what, t));
    return std::stoll(t);
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

// Formats like a Python list for messages: {"a","b"} gives "['a', 'b']", and an empty vector gives
// "[]".
std::string list_text(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", '" : "'") + v[i] + "'";
    return out + "]";
}

const Value* member(const Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A null pointer or JSON null gives ""; strings come back without quotes; other values come back
// as their JSON text, e.g. the number 2881 gives "2881".
std::string text_of(const Value* v) {
    if (!v || v->is_null()) return "";
    if (v->is_string()) return v->get<std::string>();
    return v->dump();
}

}  // namespace

// Failures are written to the error and verbose output and not thrown, and local_path is returned
// in both cases; download_checked is the variant that raises.
std::string download_file(SshClient& client, const std::string& remote_path, const std::string& local_path,
                          const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    try {
        client.download(remote_path, local_path);
    } catch (const std::exception& e) {
        io->error(fmt::format("Download File Failed error: {0}", e.what()));
        io->verbose(e.what());
    }
    return local_path;
}

// The client takes the remote path first. An upload failure is reported on the error output only.
void upload_file(SshClient& client, const std::string& local_path, const std::string& remote_path,
                 const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    io->verbose(fmt::format("Please wait a moment, upload file to server {0}, local file path {1}, remote file path {2}",
                            client.get_name(), local_path, remote_path));
    try {
        client.upload(remote_path, local_path);
    } catch (const std::exception& e) {
        io->error(fmt::format("Upload File Failed error: {0}", e.what()));
    }
}

void rm_rf_file(SshClient& client, const std::string& dir, const IOPtr&) {
    client.exec_cmd("rm -rf " + shell_quote(dir));
}

std::string mkdir(SshClient& client, const std::string& dir, const IOPtr&) {
    return client.exec_cmd("mkdir -p " + shell_quote(dir));
}

// Each thread seeds its own generator once. The low 24 bits print as exactly six zero-padded
// lower-case hex digits, e.g. 0xa1f3 gives "00a1f3".
std::string random_hex6() {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    return fmt::format("{:06x}", static_cast<unsigned>(rng() & 0xffffff));
}

// Each record holds "<pid> <start time> <boot id>". The stat line is cut after its last ") " so a
// process name with spaces or parentheses cannot shift fields; the 20th word left is the process
// start time. "-mtime +0" selects records more than a day old, doubled braces are format escapes
// for literal braces, and set -f keeps the collected names from being glob-expanded.
std::string sweep_work_dirs_command(const std::string& parent) {
    // Only our own directories of our names (which hold no blank, quote or
    // line break), never through a link. A record's owner is alive when a
    // process of its ID and start time runs since the same boot. A record
    // that names nobody (empty: no guard yet on a host where the record
    // starts empty; unreadable) tells nothing while it is fresh, and is a
    // leftover once it is a day old (its run was killed before its guard
    // started; no run waits that long for it). A directory without a record
    // (one kept for the user) always stays. Only the shell's own reads run,
    // one find for the records that name nobody, and one rm for all
    // leftovers.
    return fmt::format(
        "( cd {0} 2>/dev/null || exit 0; "
        "__vx_k=; read -r __vx_k < /proc/sys/kernel/random/boot_id 2>/dev/null; __vx_r=; __vx_a=; "
        "for __vx_o in */{1}; do "
        "[ -f \"$__vx_o\" ] || continue; __vx_d=${{__vx_o%/{1}}}; "
        "case $__vx_d in vxdiag_*|vx_*) ;; *) continue;; esac; "
        "case $__vx_d in *[!A-Za-z0-9_.-]*) continue;; esac; "
        "[ -d \"$__vx_d\" ] && [ ! -h \"$__vx_d\" ] && [ -O \"$__vx_d\" ] || continue; "
        "__vx_p=; __vx_t=; __vx_b=; read -r __vx_p __vx_t __vx_b 2>/dev/null < \"$__vx_o\"; "
        "case $__vx_p in ''|*[!0-9]*) __vx_a=\"$__vx_a ./$__vx_o\"; continue;; esac; "
        "if [ -n \"$__vx_k\" ] && [ \"$__vx_b\" = \"$__vx_k\" ] && [ -r /proc/$__vx_p/stat ]; then "
        "__vx_s=; read -r __vx_s < /proc/$__vx_p/stat 2>/dev/null; __vx_s=${{__vx_s##*\") \"}}; "
        "set -f; set -- $__vx_s; set +f; [ \"${{20}}\" = \"$__vx_t\" ] && continue; fi; "
        "__vx_r=\"$__vx_r $__vx_d\"; done; "
        "if [ -n \"$__vx_a\" ]; then set -f; for __vx_o in $(find $__vx_a -type f -mtime +0 2>/dev/null); do "
        "__vx_d=${{__vx_o#./}}; __vx_r=\"$__vx_r ${{__vx_d%/{1}}}\"; done; set +f; fi; "
        "[ -z \"$__vx_r\" ] || {{ set -f; rm -rf -- $__vx_r; }} )",
        shell_quote(parent), kWorkDirOwnerFile);
}

// Returns the new path and the command that makes it. Trailing slashes are dropped and a root
// parent is kept single, e.g. parent "/tmp//" with prefix "vx_" gives "/tmp/vx_3fa91c", and "/"
// gives "/vx_3fa91c".
std::pair<std::string, std::string> fresh_remote_dir_command(const std::string& parent, const std::string& prefix,
                                                             const std::string& owner_record) {
    std::string base = parent;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string path = (base == "/" ? "" : base) + "/" + prefix + random_hex6();
    // Leftovers of killed runs under the same parent go first (this costs no
    // host command of its own). The parent may be missing; the new directory
    // itself must not exist. Its owner record is there, whole, before
    // anything else is: the given record (one write), or an empty file.
    const std::string record = shell_quote(path + "/" + kWorkDirOwnerFile);
    // An empty owner record still creates the record file, empty, through ": >".
    const std::string write_record =
        owner_record.empty() ? ": > " + record : "printf '%s\\n' " + shell_quote(owner_record) + " > " + record;
    // The sweep's output and status are discarded because it is followed by ";". The new directory
    // is made without -p, so an existing path of the same name makes the command fail instead of
    // reusing it. A failed record write does not fail the command.
    return {path, sweep_work_dirs_command(base) + " >/dev/null 2>&1; { [ -d " + shell_quote(base) + " ] || mkdir -p " +
                      shell_quote(base) + "; } && mkdir -m 700 " + shell_quote(path) + " && { { " + write_record +
                      "; } 2>/dev/null || true; }"};
}

// Removes the directory only when its record file exists and the record's first line equals
// owner_record exactly. Otherwise nothing is removed and the command ends with a non-zero status.
std::string remove_unguarded_work_dir_command(const std::string& dir, const std::string& owner_record) {
    const std::string record = shell_quote(dir + "/" + kWorkDirOwnerFile);
    return "__vx_l=; [ -f " + record + " ] && { read -r __vx_l < " + record + " || :; } && [ \"$__vx_l\" = " +
           shell_quote(owner_record) + " ] && rm -rf -- " + shell_quote(dir);
}

// The error text prefers stderr and falls back to stdout, so a shell that writes its complaint to
// stdout still explains the failure.
std::string make_fresh_remote_dir(SshClient& client, const std::string& parent, const std::string& prefix) {
    auto [path, cmd] = fresh_remote_dir_command(parent, prefix, client.work_dir_owner_record());
    ExecResult r = client.exec_cmd_result(cmd);
    if (r.exit_status != 0) {
        std::string why = trim(r.err.empty() ? r.out : r.err);
        throw VXDIAGShellCmdException(fmt::format("mkdir -m 700 {0} failed: {1}", echoed(path), why));
    }
    return path;
}

void tar_gz_dir(SshClient& client, const std::string& father_dir, const std::string& tar_dir, const IOPtr&) {
    // The source directory is removed only when tar succeeded, because the steps are chained with
    // &&.
    client.exec_cmd("cd " + shell_quote(father_dir) + " && tar -zcvf " + shell_quote(tar_dir + ".tar.gz") + " " +
                    shell_quote(tar_dir) + " && rm -rf " + shell_quote(tar_dir));
}

std::string get_file_size(SshClient& client, const std::string& file_path, const IOPtr&) {
    // Column 5 of "ls -nl" is the size in bytes; -n prints numeric owner IDs so that owner names
    // cannot change the column count.
    return client.exec_cmd("ls -nl " + shell_quote(file_path) + " | awk '{print $5}'");
}

std::string tar_gz_in_work_dir(SshClient& client, const std::string& work_dir, const std::string& name,
                               std::string* command, std::string* reply) {
    std::string tar_name = name + ".tar.gz";
    std::string cmd = "cd " + shell_quote(work_dir) + " && tar -czf " + shell_quote(tar_name) + " " +
                      shell_quote(name) + "/*";
    // The exit status is not checked here; callers that want to judge the result pass pointers for
    // the command and its trimmed combined output, and either pointer may be null.
    ExecResult r = client.exec_cmd_result(cmd);
    if (command) *command = cmd;
    if (reply) *reply = trim(r.out + r.err);
    // Joined like fresh_remote_dir_command: trailing slashes stripped, and root keeps one slash.
    std::string base = work_dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return (base == "/" ? "" : base) + "/" + tar_name;
}

long long remote_file_size(SshClient& client, const std::string& file_path) {
    std::string text = trim(get_file_size(client, file_path));
    if (!all_digits(text))
        throw VXDIAGShellCmdException(fmt::format("can not get size of {0}: {1}", file_path, text));
    return std::stoll(text);
}

// Gives back a command only for a remote client running under sudo; $SUDO_USER is expanded by the
// host shell, and the whole work directory is given to that user. Otherwise the result is "" and
// nothing runs.
std::string hand_over_command(SshClient& client, const std::string& work_dir) {
    if (auto* remote = dynamic_cast<RemoteClient*>(client.client().get()); remote && remote->remote_client_sudo())
        return "chown -R \"$SUDO_USER\" " + shell_quote(work_dir);
    return "";
}

void download_from_work_dir(SshClient& client, const std::string& work_dir, const std::string& remote_path,
                            const std::string& local_path, const IOPtr& stdio, long long expected_size) {
    if (std::string cmd = hand_over_command(client, work_dir); !cmd.empty()) client.exec_cmd(cmd);
    download_checked(client, remote_path, local_path, stdio, expected_size);
}

// A negative expected_size means the size is unknown, and the client then gets no size to check.
void download_checked(SshClient& client, const std::string& remote_path, const std::string& local_path,
                      const IOPtr& stdio, long long expected_size) {
    get_stdio(stdio)->verbose(fmt::format("download {0} to {1}", remote_path, local_path));
    try {
        client.download(remote_path, local_path,
                        expected_size >= 0 ? std::optional<uint64_t>(expected_size) : std::nullopt);
    } catch (const InterruptedError&) {
        // Interruption passes through unchanged so that a cancelled run is not reported as a
        // download failure.
        throw;
    } catch (const std::exception& e) {
        // The kinds' own messages mostly name the file already.
        std::string why = e.what();
        if (why.find(remote_path) != std::string::npos) throw VXDIAGException(why);
        throw VXDIAGException(fmt::format("download of {0} failed: {1}", remote_path, why));
    }
    // Some kinds report a failed copy only on the console: the local file tells.
    std::error_code ec;
    // A missing local file counts as failure even when the client raised nothing. The client's
    // last recorded failure is preferred as the reason.
    auto got = std::filesystem::file_size(local_path, ec);
    if (ec) {
        std::string why = client.last_download_failure();
        if (why.empty()) why = fmt::format("no local copy {0}", local_path);
        throw VXDIAGException(fmt::format("download of {0} failed: {1}", remote_path, why));
    }
    // A size mismatch deletes the partial copy first, e.g. expected 1024 and got 512 removes the
    // file and reports "received 512 of 1024 bytes".
    if (expected_size >= 0 && got != static_cast<uintmax_t>(expected_size)) {
        std::filesystem::remove(local_path, ec);
        throw VXDIAGException(fmt::format("download of {0} failed: received {1} of {2} bytes", remote_path, got,
                                          expected_size));
    }
}

bool is_empty_dir(SshClient& client, const std::string& dir_path, const IOPtr&) {
    // Counts the words printed by ls -A (hidden entries included but not "." and ".."); only a
    // count of 0 means empty. A non-numeric reply throws.
    return whole_number(client.exec_cmd("ls -A " + shell_quote(dir_path) + "|wc -w"), "entry count") == 0;
}

bool is_empty_file(SshClient& client, const std::string& file_path, const IOPtr& stdio) {
    return whole_number(get_file_size(client, file_path, stdio), "file size") == 0;
}

// Line feeds are removed and the rest must match one listed name exactly: "x86_64\n" passes,
// "armv7l" fails.
bool is_supported_arch_text(const std::string& out) {
    std::string a;
    for (char c : out)
        if (c != '\n') a.push_back(c);
    for (const char* ok : {"i386", "i486", "i586", "alpha", "x86_64", "aarch64"})
        if (a == ok) return true;
    return false;
}

// Any failure to run "arch" counts as unsupported rather than being raised.
bool is_support_arch(SshClient& client) {
    try {
        return is_supported_arch_text(client.exec_cmd("arch"));
    } catch (const std::exception&) {
    }
    return false;
}

// ---- log-file selection ---------------------------------------------------

namespace {

// Names ending in "log" or "wf" are treated as the current log; every other name is taken as a
// rotated one.
bool is_live_name(const std::string& name) { return ends_with(name, "log") || ends_with(name, "wf"); }

// A rotated log may be kept gzip-compressed: its name is read without ".gz".
std::string without_gz(const std::string& name) {
    return name.ends_with(".gz") ? name.substr(0, name.size() - 3) : name;
}

// The prefix is the name without ".gz" and without its last 14 characters, which is what links the
// rotations of one log. Names of 24 characters or fewer give "", which marks no chain.
std::string rotated_prefix(const std::string& full) {
    std::string name = without_gz(full);
    return name.size() > 24 ? name.substr(0, name.size() - 14) : std::string();
}

// Only the first 14 characters of the stamp found in the name are converted; a name without a
// stamp gives "".
std::string rotated_end_time(const std::string& full) {
    std::string stamp = TimeUtils::extract_filename_time_from_log_name(without_gz(full));
    if (stamp.empty()) return "";
    return TimeUtils::filename_time_to_datetime(stamp.substr(0, 14));
}

}  // namespace

// Tells which files need their first line read, and which also need their last line (flag true).
// Current logs need both. A rotated log needs only its first line, and only when the previous
// rotated name gave no prefix. A later rotation in a chain takes its start from the name before
// it, so reading it is not needed.
std::vector<std::pair<std::string, bool>> logfile_lines_needed(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, bool>> out;
    std::string prev_prefix;
    for (const auto& name : names) {
        if (name.empty()) continue;
        if (is_live_name(name)) {
            out.emplace_back(name, true);
            continue;
        }
        if (prev_prefix.empty()) out.emplace_back(name, false);
        prev_prefix = rotated_prefix(name);
    }
    return out;
}

// Times are compared as strings, so every time given and extracted must share one sortable format.
std::vector<std::string> select_logfile_names(const std::vector<std::string>& names,
                                              const std::map<std::string, LogEdgeLines>& lines,
                                              const std::string& from_time_str, const std::string& to_time_str,
                                              const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    std::vector<std::string> selected;
    std::string prev_prefix, prev_end;
    for (const auto& name : names) {
        if (name.empty()) {
            io->verbose("existing file name is empty");
            continue;
        }
        auto it = lines.find(name);
        if (!is_live_name(name)) {
            std::string prefix = rotated_prefix(name);
            std::string end = rotated_end_time(name);
            std::string start;
            // In a chain A1, A2 with the same prefix, A1 runs from its first line's time to the
            // stamp in its name, and A2 runs from A1's stamp to its own.
            if (!prev_prefix.empty() && prev_prefix == prefix) {
                start = prev_end;
            } else if (!prev_prefix.empty()) {
                start.clear();
                end.clear();
            } else if (it != lines.end()) {
                start = TimeUtils::extract_time_from_log_file_text(it->second.head);
            }
            if (!start.empty() && !end.empty() && start <= to_time_str && end >= from_time_str)
                selected.push_back(name);
            prev_prefix = prefix;
            prev_end = end;
            continue;
        }
        // A current log is considered only when its lines were read and its first line held text.
        if (it == lines.end() || !it->second.has_tail) continue;
        std::string start = TimeUtils::extract_time_from_log_file_text(it->second.head);
        std::string end = TimeUtils::extract_time_from_log_file_text(it->second.tail);
        io->verbose(fmt::format("The log file {0} starts at {1} ends at {2}", name, start, end));
        io->verbose(fmt::format("to_time_str {0} from_time_str {1}", to_time_str, from_time_str));
        // An empty start counts as early; an empty end is never in the window.
        if (start <= to_time_str && !end.empty() && end >= from_time_str) selected.push_back(name);
    }
    return selected;
}

std::vector<std::string> get_logfile_name_list(SshClient& client, const std::string& from_time_str,
                                               const std::string& to_time_str, const std::string& log_dir,
                                               const std::string& log_files, const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    io->verbose(fmt::format("get log file name list, from time {0}, to time {1}, log dir {2}, log files {3}",
                            from_time_str, to_time_str, log_dir, log_files));
    std::vector<std::string> names;
    // The listing has one name per line; surrounding blanks are trimmed off, and blank lines
    // become empty names, which are skipped later.
    for (auto& l : split_lines(log_files)) names.push_back(trim(l));
    auto needed = logfile_lines_needed(names);
    std::map<std::string, LogEdgeLines> lines;
    if (!needed.empty()) {
        // One round trip for every first and last line; each line comes back
        // as a step of its own, so no line of a file can pass for another's.
        HostScript script;
        // Each entry pairs the step index of the head with that of the tail, if any, in the same
        // order as `needed`, so results line up by position.
        std::vector<std::pair<size_t, std::optional<size_t>>> steps;
        for (const auto& [name, needs_tail] : needed) {
            std::string path = shell_quote(log_dir + "/" + name);
            // A rotated log kept gzip-compressed starts where its text starts.
            size_t head = script.add(name.ends_with(".gz") ? "gzip -dc -- " + path + " 2>/dev/null | head -n 1"
                                                           : "head -n 1 -- " + path + " 2>/dev/null",
                                     true);
            std::optional<size_t> tail;
            // The end is the last line holding text: a process that crashed
            // leaves a block of NUL bytes after it, with or without a line
            // feed, which would otherwise pass for a last line without a time.
            if (needs_tail)
                tail = script.add("tail -c 8388608 -- " + path +
                                      " 2>/dev/null | tr -d '\\000' | LC_ALL=C grep -a '[^[:space:]]' | tail -n 1",
                                  true);
            steps.emplace_back(head, tail);
        }
        script.run(client);
        auto first_line = [](const std::string& text) {
            for (const auto& l : split_lines(text))
                if (!l.empty()) return l;
            return std::string();
        };
        for (size_t i = 0; i < needed.size(); ++i) {
            // Results are stored by name, so a name listed twice keeps the lines read last.
            auto& e = lines[needed[i].first];
            e.head = first_line(script.out(steps[i].first));
            if (steps[i].second) {
                // A one-line file gives the same line twice; an empty file none.
                e.has_tail = !e.head.empty();
                e.tail = first_line(script.out(*steps[i].second));
            }
        }
    }
    auto selected = select_logfile_names(names, lines, from_time_str, to_time_str, io);
    if (!selected.empty())
        io->verbose(fmt::format("Find the qualified log file {0} on Server [{1}], wait for the next step",
                                list_text(selected), client.get_name()));
    else
        io->warn(fmt::format("No found the qualified log file on Server [{0}]", client.get_name()));
    return selected;
}

// ---- process IDs ----------------------------------------------------------

namespace {

// Splits on any whitespace and keeps only tokens that valid_pid accepts; anything else in an ID
// file is ignored.
std::vector<std::string> valid_tokens(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string tok;
    while (in >> tok)
        if (valid_pid(tok)) out.push_back(tok);
    return out;
}

// The IDs of the process list whose second column is a valid ID, from lines
// of "ps -ef" that name the executable.
std::vector<std::string> pids_of_listing(const std::string& listing) {
    // The second column of "ps -ef" is the process ID; lines with fewer columns or a non-numeric
    // second column are skipped.
    std::vector<std::string> pids;
    for (auto& l : split_lines(listing)) {
        std::istringstream in(l);
        std::string a, b;
        if (in >> a >> b && valid_pid(b)) pids.push_back(b);
    }
    return pids;
}

}  // namespace

// The whole lookup as steps of one host command: the ID file(s), the IDs of
// every live process (to check the file's IDs) and the process list's lines
// that name the executable (the fallback).
static PidSteps add_pid_steps(HostScript& script, const std::string& read_ids, const std::string& home_path,
                              const std::string& exe) {
    // All three steps are added to the caller's script; nothing runs until the script runs. ps_cmd
    // is kept so the log can show what was searched.
    PidSteps p;
    p.exe = exe;
    p.ids = script.add(read_ids, true);
    p.alive = script.add("ps -e -o pid=", true);
    // The grep pattern is the path itself, quoted as one word.
    p.ps_cmd = "ps -ef | grep " + shell_quote(home_path + "/bin/" + exe) + " | grep -v grep";
    p.listed = script.add(p.ps_cmd, true);
    return p;
}

PidSteps add_vxserver_pid_steps(HostScript& script, const std::string& home_path) {
    // The ID file of vxserver is a single fixed file; a missing file gives no IDs, and the lookup
    // falls back to the process list.
    return add_pid_steps(script, "cat " + shell_quote(home_path + "/run/vxserver.pid"), home_path, "vxserver");
}

PidSteps add_vxproxy_pid_steps(HostScript& script, const std::string& home_path) {
    // Every vxproxy-*.pid directly under run/ is read in one cat; a missing directory or no match
    // gives empty output with errors hidden.
    return add_pid_steps(script,
                         "find " + shell_quote(home_path + "/run") +
                             " -maxdepth 1 -type f -name 'vxproxy-*.pid' -exec cat {} + 2>/dev/null",
                         home_path, "vxproxy");
}

// IDs from the file count only if a running process has them: file "123 456" with live "456" gives
// ["456"]. When none survive, or the file gave none, the ps listing decides; an empty result means
// no process was found.
std::vector<std::string> read_pids(const HostScript& s, const PidSteps& p, const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    auto tokens = valid_tokens(s.text_of(p.ids));
    if (!tokens.empty()) {
        std::vector<std::string> live;
        for (auto& l : split_lines(s.out(p.alive))) {
            std::string t = trim(l);
            if (std::find(tokens.begin(), tokens.end(), t) != tokens.end()) live.push_back(t);
        }
        if (!live.empty()) return live;
        io->verbose(fmt::format("{0} pid(s) from file do not exist, falling back to ps", p.exe));
    }
    auto pids = pids_of_listing(s.out(p.listed));
    if (!pids.empty()) {
        io->verbose(fmt::format("get {0} pid by cmd: {1}, pids: {2}", p.exe, p.ps_cmd, list_text(pids)));
        return pids;
    }
    io->verbose(fmt::format("No {0} process found at the specified path.", p.exe));
    return {};
}

namespace {

// The script is built by `add`, run once, and read by read_pids. A host failure gives an empty
// list, logged as an exception or only verbosely per log_exception; interruption is raised.
std::vector<std::string> lookup_pids(SshClient& client, const std::function<PidSteps(HostScript&)>& add,
                                     const IOPtr& io, bool log_exception) {
    HostScript s;
    PidSteps p = add(s);
    try {
        s.run(client);
    } catch (const InterruptedError&) {
        throw;
    } catch (const std::exception& e) {
        std::string msg = fmt::format("Failed to find {0} pid, error: {1}", p.exe, e.what());
        if (log_exception) io->exception(msg);
        else io->verbose(msg);
        return {};
    }
    return read_pids(s, p, io);
}

}  // namespace

std::vector<std::string> get_vxserver_pid(SshClient& client, const std::string& home_path, const IOPtr& stdio) {
    // A failed vxserver lookup is logged as an exception, while vxproxy's below is logged only
    // verbosely.
    return lookup_pids(client, [&](HostScript& s) { return add_vxserver_pid_steps(s, home_path); }, get_stdio(stdio),
                       true);
}

std::vector<std::string> get_vxproxy_pid(SshClient& client, const std::string& home_path, const IOPtr& stdio) {
    return lookup_pids(client, [&](HostScript& s) { return add_vxproxy_pid_steps(s, home_path); }, get_stdio(stdio),
                       false);
}

// ---- versions -------------------------------------------------------------

std::string parse_version_from_sql_text(const std::string& text) {
    // Takes everything after "-v" up to the line's end. Without a match, the first line holding
    // text is returned as it stands (untrimmed); with no such line, the whole text is returned.
    static const std::regex re("Vexora_?(?:.CE)?-v([^\\n]*)");
    std::smatch m;
    if (std::regex_search(text, m, re)) return m[1].str();
    for (auto& l : split_lines(text))
        if (!trim(l).empty()) return l;
    return text;
}

std::optional<std::string> parse_vxserver_version_banner(const std::string& text) {
    static const std::regex re("\\(Vexora.(.*?)\\)");
    std::smatch m;
    if (!std::regex_search(text, m, re)) return std::nullopt;
    std::string v;
    for (char c : m[1].str())
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) v.push_back(c);
    return trim(v);
}

namespace {

std::string strip_letters(const std::string& s) {
    std::string v;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) v.push_back(c);
    return trim(v);
}

// No servers at all gives "" rather than `def`; `def` is used only when the first server has no
// home_path.
std::string first_node_home(const Value& view, const std::string& def) {
    const Value* servers = member(view, "servers");
    if (!servers || !servers->is_array() || servers->empty()) return "";
    std::string h = text_of(member((*servers)[0], "home_path"));
    return h.empty() ? def : h;
}

std::string banner_with_libs_command(const std::string& home, const char* exe) {
    // Points the loader at the install's own lib directory for this one run of the executable.
    return "export LD_LIBRARY_PATH=" + shell_quote(home + "/lib") + " && " + shell_quote(home + "/bin/" + exe) +
           " --version";
}

// An executable's version banner, plain and (for an output the caller cannot
// read) with the install's libraries, both from one host command. `plain` is
// absent when the first command gave no text; texts follow the single
// command's rule (error output when there is any) and are trimmed.
struct Banners {
    std::optional<std::string> plain;
    std::string with_libs;
};
// Both steps run in one script even when the plain banner would do, which saves a second round
// trip. Invalid UTF-8 is dropped before trimming.
Banners version_banners(SshClient& client, const std::string& home, const char* exe) {
    HostScript s;
    size_t plain = s.add(shell_quote(home + "/bin/" + exe) + " --version", true);
    size_t libs = s.add(banner_with_libs_command(home, exe), true);
    s.run(client);
    Banners b;
    std::string text = trim(utf8_drop_invalid(s.text_of(plain)));
    if (!text.empty()) b.plain = text;
    b.with_libs = trim(utf8_drop_invalid(s.text_of(libs)));
    return b;
}

std::string sql_first_cell(const HandlerContext& context, const Value& cluster, const std::string& sql,
                           const std::string& failure_prefix) {
    // The connector takes a shared context, so the caller's context is copied into one. The port
    // is 2881 when the cluster names none, and the password is passed only when tenant_sys has
    // one.
    auto ctx = std::make_shared<HandlerContext>(context);
    const Value* sys = member(cluster, "tenant_sys");
    try {
        VXConnector conn(ctx, text_of(member(cluster, "db_host")),
                         member(cluster, "db_port") ? *member(cluster, "db_port") : Value(2881),
                         text_of(sys ? member(*sys, "user") : nullptr),
                         sys && member(*sys, "password") ? std::optional<std::string>(text_of(member(*sys, "password")))
                                                         : std::nullopt,
                         std::nullopt, 100);
        auto rows = conn.execute_sql(sql);
        // An empty result counts as failure and is raised, like a connection error, with
        // failure_prefix in front.
        if (rows.empty() || !rows[0].is_array() || rows[0].empty()) throw std::runtime_error("no rows");
        return text_of(&rows[0][0]);
    } catch (const std::exception& e) {
        throw std::runtime_error(failure_prefix + e.what());
    }
}

}  // namespace

std::string get_vxserver_version_by_sql(const HandlerContext& context, const Value& cluster) {
    IOPtr io = get_stdio(context.stdio);
    io->verbose(fmt::format("start get_vxserver_version_by_sql . input: {0}:{1}", text_of(member(cluster, "db_host")),
                            text_of(member(cluster, "db_port"))));
    std::string text = sql_first_cell(context, cluster, "select version();",
                                      "get_vxserver_version_by_sql Exception. Maybe cluster'info is error: ");
    return parse_version_from_sql_text(text);
}

// No plain banner gives nullopt. A plain banner that does not parse sends the parse to the banner
// run with the install's libraries, which must hold "REVISION". There the last word inside the
// parentheses, with letters removed, is the version.
std::optional<std::string> get_vxserver_version_by_ssh(SshClient& client, const std::string& home_path,
                                                       const IOPtr&) {
    Banners b = version_banners(client, home_path, "vxserver");
    if (!b.plain) return std::nullopt;
    if (auto v = parse_vxserver_version_banner(*b.plain)) return v;
    std::string second = b.with_libs;
    if (second.find("REVISION") == std::string::npos)
        throw std::runtime_error(fmt::format("Please check conf about vxserver,{0}", second));
    static const std::regex re("\\(Vexora[^)]*\\s([^\\s)]*)\\)");
    std::smatch m;
    if (!std::regex_search(second, m, re))
        throw std::runtime_error(fmt::format("Please check conf about vxserver,{0}", second));
    return strip_letters(m[1].str());
}

namespace {

// SQL comes first; any exception it raises moves to SSH on the first server of the cluster, whose
// home_path defaults to "/root/vxserver". A failure there raises `failure`. An empty string from
// either route also raises `failure`, while nullopt is returned as it is.
template <class SqlFn, class SshFn>
std::optional<std::string> two_step(const HandlerContext& context, const char* by_sql, const char* by_ssh,
                                    const char* failure, SqlFn sql, SshFn ssh) {
    IOPtr io = get_stdio(context.stdio);
    io->verbose(by_sql);
    std::optional<std::string> result;
    try {
        result = sql();
    } catch (const std::exception&) {
        io->verbose(by_ssh);
        try {
            const Value* servers = member(context.cluster_config, "servers");
            if (!servers || !servers->is_array() || servers->empty()) throw std::runtime_error("no server node");
            SshClient client(context, (*servers)[0]);
            result = ssh(client, first_node_home(context.cluster_config, "/root/vxserver"));
        } catch (const std::exception&) {
            throw std::runtime_error(failure);
        }
    }
    if (result && result->empty()) throw std::runtime_error(failure);
    return result;
}

}  // namespace

std::optional<std::string> get_vxserver_version(const HandlerContext& context) {
    return two_step(
        context, "get vxserver version, by sql", "get vxserver version, by sql fail. by ssh",
        "get vxserver version fail. Please check conf about vxserver's node or vxconnector's info.",
        [&] { return std::optional<std::string>(get_vxserver_version_by_sql(context, context.cluster_config)); },
        [&](SshClient& c, const std::string& home) { return get_vxserver_version_by_ssh(c, home, context.stdio); });
}

std::string get_vxserver_commit_id(const HandlerContext& context) {
    // Printed after "vxserver commit id: "; an unknown one prints nothing there.
    return two_step(
        context, "get vxserver commit id, by sql", "get vxserver commit id, by sql fail. by ssh",
        "get vxserver commit id fail. Please check conf about vxserver's node or vxconnector's info.",
        [&] {
            // The empty prefix leaves the SQL error's own text; it only decides the fallback and
            // is never shown to the user.
            return std::optional<std::string>(sql_first_cell(context, context.cluster_config,
                                                             "select build_version from vexora.__all_server;", ""));
        },
        [&](SshClient& c, const std::string& home) -> std::optional<std::string> {
            // The banner's first line names the executable and its build; a
            // usable output holds "REVISION".
            Banners b = version_banners(c, home, "vxserver");
            if (!b.plain) return std::nullopt;
            std::string text = *b.plain;
            // The plain banner is used when it holds "REVISION"; otherwise the banner run with the
            // install's libraries must hold it.
            if (text.find("REVISION") == std::string::npos) text = b.with_libs;
            if (text.find("REVISION") == std::string::npos)
                throw std::runtime_error(fmt::format("Please check conf about vxserver,{0}", text));
            // Takes the first run of non-space characters after "REVISION" and an optional colon:
            // "REVISION: abc123-x" gives "abc123-x". Without that form, the first line of text is
            // returned; it exists because the text contains "REVISION".
            static const std::regex rev("REVISION:?\\s*([^\\s]+)");
            std::smatch m;
            if (std::regex_search(text, m, rev)) return m[1].str();
            return split_lines(text).front();
        })
        .value_or("");
}

namespace {

std::optional<std::string> first_match(const std::string& text, const std::regex& re) {
    std::smatch m;
    if (std::regex_search(text, m, re)) return m[0].str();
    return std::nullopt;
}

const std::regex& four_part() {
    static const std::regex re("\\d+\\.\\d+\\.\\d+\\.\\d+");
    return re;
}
const std::regex& three_part() {
    static const std::regex re("\\d+\\.\\d+\\.\\d+");
    return re;
}

// Only the first proxy node is used; a missing or empty server list raises the caller's message.
const Value& first_proxy(const HandlerContext& context, const char* failure) {
    const Value* servers = member(context.vxproxy_config, "servers");
    if (!servers || !servers->is_array() || servers->empty()) throw std::runtime_error(failure);
    return (*servers)[0];
}

std::string proxy_home(const Value& node) {
    std::string h = text_of(member(node, "home_path"));
    return h.empty() ? "/root/vxproxy" : h;
}

}  // namespace

// The plain banner is tried for a four-part number. The banner run with the install's libraries
// must hold "REVISION" and is then tried for four parts, then three; anything else raises.
std::optional<std::string> get_vxproxy_version(const HandlerContext& context) {
    IOPtr io = get_stdio(context.stdio);
    const Value& node = first_proxy(context, "vxproxy_nodes is not exist. get_vxproxy_version fail");
    SshClient client(context, node);
    std::string home = proxy_home(node);
    Banners b = version_banners(client, home, "vxproxy");
    if (!b.plain) return std::nullopt;
    if (auto v = first_match(*b.plain, four_part())) return v;
    std::string cmd = banner_with_libs_command(home, "vxproxy");
    std::string second = b.with_libs;
    io->verbose(fmt::format("get vxproxy version with LD_LIBRARY_PATH,cmd:{0}, result:{1}", cmd, second));
    if (second.find("REVISION") == std::string::npos)
        throw std::runtime_error(fmt::format("Please check conf about proxy,{0}", second));
    if (auto v = first_match(second, four_part())) return v;
    if (auto v = first_match(second, three_part())) return v;
    throw std::runtime_error(fmt::format("Please check conf about proxy,{0}", second));
}

// Returns the text inside the parentheses after "vxproxy", trimmed. Unlike get_vxproxy_version, an
// empty plain banner raises instead of giving nullopt.
std::string get_vxproxy_full_version(const HandlerContext& context) {
    const Value& node = first_proxy(context, "vxproxy_nodes is not exist. get_vxproxy_full_version fail");
    SshClient client(context, node);
    std::string home = proxy_home(node);
    static const std::regex re("vxproxy\\s*\\(([^)]*)\\)");
    Banners b = version_banners(client, home, "vxproxy");
    if (!b.plain) throw std::runtime_error("Failed to get vxproxy version info");
    std::smatch m;
    if (std::regex_search(*b.plain, m, re)) return trim(m[1].str());
    std::string second = b.with_libs;
    if (second.find("REVISION") == std::string::npos)
        throw std::runtime_error(fmt::format("Please check conf about proxy,{0}", second));
    if (std::regex_search(second, m, re)) return trim(m[1].str());
    throw std::runtime_error(fmt::format("Failed to parse vxproxy full version from output: {0}", second));
}

LocalClient::LocalClient(IOPtr stdio, std::optional<double> timeout)
    : stdio_(get_stdio(stdio)), timeout_(timeout) {}

std::optional<std::string> LocalClient::run(const std::string& cmd) {
    // Log lines show the command in the form given by shown_command, not necessarily as it runs.
    const std::string shown = shown_command(cmd);
    stdio_->verbose(fmt::format("[local host] run cmd = [{0}] on localhost", shown));
    ProcessResult p;
    try {
        // A failure to start the command is logged and gives nullopt. Interruption raises, a
        // timeout logs and gives nullopt, and otherwise the command's standard output is returned.
        p = run_process({"/bin/bash", "-c", cmd}, std::nullopt, timeout_, true);
    } catch (const std::exception& e) {
        stdio_->error(fmt::format("run cmd = [{0}] on localhost", shown));
        stdio_->verbose(e.what());
        return std::nullopt;
    }
    if (p.interrupted) throw InterruptedError();
    if (p.timed_out) {
        stdio_->error(fmt::format("run cmd = [{0}] on localhost", shown));
        stdio_->verbose(fmt::format("no end within {0} seconds; the command's processes were ended", *timeout_));
        return std::nullopt;
    }
    return std::move(p.out);
}

std::optional<std::string> LocalClient::run(const std::vector<std::string>& words) {
    std::string cmd;
    // Each word is quoted on its own and joined with single spaces, so a word holding blanks stays
    // one argument to bash.
    for (const auto& w : words) cmd += (cmd.empty() ? "" : " ") + shell_quote(w);
    return run(cmd);
}

}  // namespace vxdiag::command
