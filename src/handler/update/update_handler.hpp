#pragma once
// `update`: refreshes the task data under ~/.vxdiag ("check", "gather", "rca")
// from one tar archive, downloaded from the update server (its address is the
// setting vxdiag.services.update_server; empty means no download at all) or
// given with --file. The archive is unpacked into a staging directory first;
// only a complete, safe unpack is swapped in, and the data that was live
// before moves to "check.d", "gather.d" and "rca.d".
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"

namespace vxdiag {

class UpdateHandler {
public:
    static constexpr const char* VERSION_PATH = "/download-center/opensource/vxdiag/version.yaml";
    static constexpr const char* DATA_PATH = "/download-center/opensource/vxdiag/data.tar";
    // An online update less than this many seconds after the last install is skipped (unless --force).
    static constexpr long UPDATE_INTERVAL_SECONDS = 604800;
    static constexpr const char* SUCCESS_MSG =
        "Successfully updated. The original data is stored in the *. d folder.";

    explicit UpdateHandler(std::shared_ptr<HandlerContext> context);

    // The --file procedure when a file was given, else the online one.
    VxdiagResult handle();
    // Installs a local archive; its digest is not checked (the user vouches
    // for it). Failures of the install itself are thrown.
    VxdiagResult handle_update_offline(const std::string& file);

    // Unpacks `archive` into a staging directory, then rotates the live task
    // directories to their ".d" names, moves the new ones in and writes the
    // install record with `digest`. Throws VXDIAGException when the archive
    // cannot be unpacked or holds no task data, and on any file-system
    // failure; the live data and the ".d" directories are then as before.
    void install(const std::string& archive, const std::string& digest);

    // The directories an install replaces, in rotation order.
    static const char* const TASK_DIRS[3];

    std::string file_path;
    bool force = false;
    std::string local_vxdiag_version;
    std::string remote_vxdiag_version;
    std::string remote_tar_sha;
    std::string local_update_file_sha;
    // $HOME/.vxdiag: fixed, whatever VXDIAG_HOME says.
    std::string work_dir;

private:
    VxdiagResult handle_online();
    VxdiagResult refuse(const std::string& warning, const std::string& error_data);
    VxdiagResult done(const std::string& msg);
    std::string path(const std::string& name) const;

    std::shared_ptr<HandlerContext> context_;
    IOPtr stdio_;
    Value options_;
};

}  // namespace vxdiag
