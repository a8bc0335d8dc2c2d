#pragma once
// Transfers and path guards of the local kind, on the control host itself.
#include <memory>
#include <cstdint>
#include <optional>
#include <string>

#include "common/ssh_client/ssher_client.hpp"

namespace vxdiag {

// Copies `from` to `to` in pieces through "<to>.part" (renamed when
// complete, removed otherwise), watching Ctrl-C and the stall limit (the
// stall fails with TransferStalled naming `what`). With `keep_mode`, `to`
// gets the permission bits of `from`. With `max_bytes`, the copy stops
// there (a file that grows while it is copied is taken at its measured size).
void copy_file_watched(const std::string& from, const std::string& to, const std::string& what, int stall_seconds,
                       bool keep_mode,
                       std::optional<uint64_t> max_bytes = std::nullopt);

// A process of our own, outside our process group and session, that removes
// `path` when the pipe to it closes: when the guard goes, and when vxdiag
// ends in any way, SIGKILL included. nullptr when it cannot be started.
std::unique_ptr<HostPathGuard> make_local_path_guard(const std::string& path);

}  // namespace vxdiag
