#pragma once
// Internal to the remote kind: file transfers over an SFTP channel of the
// connection, driven without blocking (ssh_connection.hpp), so that Ctrl-C,
// a time limit and the stall limit end them at once whatever the server
// does. A download is written to "<local>.part" and renamed when complete;
// an upload is written to a hidden temporary name beside the target and
// renamed over it when complete, so no half-written file ever passes for the
// real one on either side.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vxdiag {

struct SshConnection;

struct SftpTarget {
    std::shared_ptr<SshConnection> conn;
    std::string node;     // the node's name ("remote_10_0_0_5"), for messages
    int stall_seconds = 60;
};

// With `size_on_node`, reads stop at that size and a server whose file is
// larger fails the download at once (nothing past it reaches the disk).
void sftp_download(const SftpTarget& target, const std::string& remote_path, const std::string& local_path,
                   std::optional<uint64_t> size_on_node = std::nullopt);
void sftp_upload(const SftpTarget& target, const std::string& remote_path, const std::string& local_path);

// Runs `cmd` on a fresh channel of the connection (no wrapper) and waits at
// most `limit_ms` for its end, whatever the interrupt. False when it could not
// be sent or did not end in time. Used for the work that follows a stop.
bool run_short_command(SshConnection& conn, const std::string& cmd, int limit_ms);

}  // namespace vxdiag
