/*
 * Provides the tar plumbing for single-file transfers. write_file_tar packs one local regular file
 * into a pax archive written to a stdio file. extract_entry_to writes the data of the entry the
 * reader currently sits on into a ".part" sibling and renames it over the destination. A
 * FileRemover deletes that partial file on any early exit and is disarmed by clearing its path
 * once the rename and the close have succeeded. The path helpers split a remote path into the
 * member name and the directory the archive is unpacked into.
 */
#include "common/ssh_client/container_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "common/errors.hpp"
#include "common/pending_file.hpp"

namespace vxdiag {

FileRemover::~FileRemover() {
    // Errors from unlink are ignored: cleanup is best effort and runs during unwinding.
    if (!path.empty()) ::unlink(path.c_str());
}

std::string path_base_name(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto pos = s.rfind('/');
    return pos == std::string::npos ? s : s.substr(pos + 1);
}

std::string path_dir_name(const std::string& p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    auto pos = s.rfind('/');
    // Examples: "file" gives ".", "/file" gives "/", and "/a/b/" gives "/a".
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return s.substr(0, pos);
}

void write_file_tar(FILE* out, const std::string& member_name, const std::string& local_path) {
    struct stat st {};
    // stat rejects directories and devices up front with a plain message. Its mode, size and mtime
    // also fill the tar header below.
    if (::stat(local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw VXDIAGException(fmt::format("{0} is not a readable file", local_path));
    std::ifstream in(local_path, std::ios::binary);
    if (!in) throw VXDIAGException(fmt::format("cannot read {0}", local_path));
    std::unique_ptr<archive, decltype(&archive_write_free)> aw(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(aw.get());
    if (archive_write_open_FILE(aw.get(), out) != ARCHIVE_OK) throw VXDIAGException(archive_error_string(aw.get()));
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), member_name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits,
    // which are set separately.
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    // The header declares the size stat reported, so the data written below must add up to that
    // many bytes.
    archive_entry_set_size(e.get(), st.st_size);
    archive_entry_set_mtime(e.get(), st.st_mtime, 0);
    if (archive_write_header(aw.get(), e.get()) != ARCHIVE_OK) throw VXDIAGException(archive_error_string(aw.get()));
    // Chunks of 64 KiB keep memory flat however large the file is.
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // gcount also covers the final short read that set eof, so the last partial chunk is still
        // written.
        auto got = in.gcount();
        if (got > 0 && archive_write_data(aw.get(), buf.data(), static_cast<size_t>(got)) < 0)
            throw VXDIAGException(archive_error_string(aw.get()));
    }
    // bad() separates a real read error from the ordinary end of file, which only sets eof and
    // fail.
    if (in.bad()) throw VXDIAGException(fmt::format("cannot read {0}", local_path));
    // Closing the archive writes the tar trailer. `out` itself stays open for the caller to rewind
    // and send.
    if (archive_write_close(aw.get()) != ARCHIVE_OK) throw VXDIAGException(archive_error_string(aw.get()));
    // Flushing pushes buffered bytes now, so a full disk surfaces here with errno still describing
    // it.
    if (std::fflush(out) != 0) spool_write_failed();
}

void spool_write_failed() {
    // errno is read at call time, so this must run right after the failing call, before anything
    // else can change errno.
    throw VXDIAGException(fmt::format("cannot write the temporary archive: {0}", std::strerror(errno)));
}

void extract_entry_to(archive* ar, const std::string& local_path, const std::string& what) {
    std::string tmp = local_path + ".part";
    // Any throw before the end, including a failed rename, removes the ".part" file.
    FileRemover cleanup{tmp};
    // Held locked while it is written (until after the rename): a later run
    // removes only a ".part" nobody holds. Written through the same
    // descriptor, so a failure names the system's reason (a full disk).
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    } out{open_part_file(tmp)};
    auto write_failed = [&] {
        throw VXDIAGException(fmt::format("cannot write {0}: {1}", tmp, std::strerror(errno)));
    };
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc;
    // Any return other than ARCHIVE_OK ends the loop, and only ARCHIVE_EOF counts as a complete
    // entry.
    while ((rc = archive_read_data_block(ar, &buf, &size, &offset)) == ARCHIVE_OK) {
        // A sparse member's holes are skipped by writing at the block's offset.
        const char* p = static_cast<const char*>(buf);
        for (size_t done = 0; done < size;) {
            // pwrite may write less than asked. For example, with a 100 KiB block at offset 1 MiB
            // and 64 KiB written first, the next call writes the remaining 36 KiB at 1 MiB + 64
            // KiB.
            ssize_t w = ::pwrite(out.fd, p + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (w < 0) {
                // A signal interrupting pwrite is retried without advancing `done`.
                if (errno == EINTR) continue;
                write_failed();
            }
            done += static_cast<size_t>(w);
        }
    }
    if (rc != ARCHIVE_EOF)
        throw VXDIAGException(fmt::format("damaged archive of {0}: {1}", what, archive_error_string(ar)));
    // The rename replaces any existing local_path. It comes before the close so the lock on the
    // file is held until it is in place.
    std::filesystem::rename(tmp, local_path);
    // The last data may meet a full disk only now.
    int fd = out.fd;
    // The descriptor is taken out of Fd so its destructor does not close it a second time.
    out.fd = -1;
    if (::close(fd) != 0) {
        // errno is saved because unlink may change it, while write_failed reports errno. The file
        // is already renamed, so the incomplete result is removed under its final name.
        int err = errno;
        ::unlink(local_path.c_str());
        errno = err;
        write_failed();
    }
    // Disarms the remover: the ".part" name no longer exists after the rename.
    cleanup.path.clear();
}

}  // namespace vxdiag
