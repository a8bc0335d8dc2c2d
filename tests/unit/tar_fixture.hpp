/*
 * Tests describe an archive as a list of TarMember values made by the small helpers, and write_tar
 * turns that list into a file with libarchive, writing one header per member in list order. Each
 * kind maps to a libarchive file type and a fixed permission. Only plain files carry data; for
 * links the content field holds the target. write_tar throws only when the output file cannot be
 * opened.
 */
#pragma once
// Builds tar archives member by member with libarchive, including members a
// careful extractor must refuse (absolute paths, "..", links leading out).
#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vxdiag::testing_util {

// The meaning of content depends on kind. Kind defaults to File, so brace-initialising with just a
// name and content gives a regular file.
struct TarMember {
    enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice, BlockDevice };
    std::string name;
    std::string content;  // file data, or the link target
    Kind kind = File;
};

// Each helper fills the three fields in declaration order. tar_dir and tar_special leave content
// empty, so write_tar writes no data for them.
inline TarMember tar_file(std::string name, std::string content) { return {std::move(name), std::move(content), TarMember::File}; }
inline TarMember tar_dir(std::string name) { return {std::move(name), "", TarMember::Dir}; }
inline TarMember tar_symlink(std::string name, std::string target) {
    return {std::move(name), std::move(target), TarMember::Symlink};
}
inline TarMember tar_hardlink(std::string name, std::string target) {
    return {std::move(name), std::move(target), TarMember::Hardlink};
}
// A member that is neither a file, a directory nor a link.
inline TarMember tar_special(std::string name, TarMember::Kind kind) { return {std::move(name), "", kind}; }

// Writes a ustar/pax archive (or, with `gnu`, one in GNU tar's format, whose
// long names travel in "././@LongLink" members) with the members in order.
inline void write_tar(const std::string& path, const std::vector<TarMember>& members, bool gnu = false) {
    // A fresh writer is made on each call and freed on both the failure path and the normal end.
    archive* a = archive_write_new();
    // pax_restricted writes ustar headers and adds pax extended headers only for members that need
    // them, such as names too long for ustar.
    if (gnu)
        archive_write_set_format_gnutar(a);
    else
        archive_write_set_format_pax_restricted(a);
    // The writer is freed before throwing, so a failed open leaves nothing allocated.
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(a);
        throw std::runtime_error("cannot create " + path);
    }
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        switch (m.kind) {
            case TarMember::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0644);
                // The size in the header must match the bytes written below, or the member
                // boundaries in the archive come out wrong.
                archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
                break;
            case TarMember::Dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                archive_entry_set_perm(e, 0755);
                break;
            case TarMember::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_perm(e, 0777);
                archive_entry_set_symlink(e, m.content.c_str());
                break;
            // A hard link is a regular-file header with a link target and no size set, so no data
            // follows it; content names the path it links to.
            case TarMember::Hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0644);
                archive_entry_set_hardlink(e, m.content.c_str());
                break;
            case TarMember::Fifo:
            case TarMember::CharDevice:
            case TarMember::BlockDevice:
                // The three special kinds share one branch, which picks the file type with a
                // nested conditional. Each of them gets device numbers 1 and 3 and no data.
                archive_entry_set_filetype(e, m.kind == TarMember::Fifo         ? AE_IFIFO
                                              : m.kind == TarMember::CharDevice ? AE_IFCHR
                                                                                : AE_IFBLK);
                archive_entry_set_perm(e, 0644);
                archive_entry_set_rdevmajor(e, 1);
                archive_entry_set_rdevminor(e, 3);
                break;
        }
        archive_write_header(a, e);
        // Data is written only for non-empty files, matching the size set above. For an empty
        // file, the header with size zero is the whole member.
        if (m.kind == TarMember::File && !m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    // Closing writes out what is still buffered, including the end-of-archive blocks, before the
    // writer is freed.
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace vxdiag::testing_util
