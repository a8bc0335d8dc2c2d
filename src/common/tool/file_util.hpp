#pragma once
// Local file work of the control host: size texts, summaries, hashes,
// archives, files holding secrets. Operations that take a console report
// through it (when one is given) and answer false instead of failing.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/io/io.hpp"

namespace vxdiag {

// A value the operation cannot work with (bad size text, bad item, ...).
class ValueError : public VXDIAGException {
public:
    using VXDIAGException::VXDIAGException;
    const char* kind() const override { return "ValueError"; }
};

// Limits and results of FileUtil::extract_tar.
struct TarExtractOptions {
    std::string top_dir;                            // only members inside this top directory
    std::vector<std::string>* extracted = nullptr;  // names written, in archive order
    std::vector<std::string>* skipped = nullptr;    // names left out, in archive order
};

class FileUtil {
public:
    // "~" and "~/..." become the home directory ($HOME) and below; other paths stay.
    static std::string expand_user(const std::string& path);

    // Writes `content` to a temporary file beside `path` ("<path>.<random>.tmp",
    // created exclusively) with `mode`, then
    // renames it over `path`, so readers never see a half-written file and
    // the file never exists with wider permissions. Throws VXDIAGException.
    static void write_file_atomic(const std::string& path, const std::string& content, unsigned mode = 0600);
    // Like write_file_atomic, but never replaces an existing file: fails with
    // "File exists" when `path` is already there (checked atomically).
    static void write_file_exclusive(const std::string& path, const std::string& content, unsigned mode = 0600);
    // Whole file as bytes; throws VXDIAGException naming the path. Only a
    // regular file (after links are followed) is read: a directory, FIFO,
    // device or socket is refused with "not a regular file: <path>", without
    // waiting for a FIFO's writer. A file longer than `max_bytes` is refused
    // with "file too large: <path> (more than N bytes)" after reading at most
    // N + 1 bytes.
    static std::string read_file(const std::string& path, size_t max_bytes = SIZE_MAX);
    // The descriptor of `path` opened for reading when it is a regular file
    // (after links); otherwise the refusal above. The caller closes it.
    static int open_regular_file(const std::string& path);
    // The text of that refusal.
    static std::string not_regular_message(const std::string& path);

    // `path` made absolute and normal when it lies strictly below `root`,
    // both as written and with every link resolved; a relative `path` is
    // taken from `base` (the current directory when empty), "~" is expanded.
    // Anything else throws VXDIAGInvalidArgs "path <path> lies outside
    // <what> <root>". The root is the caller's, never read from plug-in data.
    static std::string confined_path(const std::string& root, const std::string& path, const std::string& what,
                                     const std::string& base = "");

    // Size text ("2G", "1.5k": a decimal number and one of b k m g t, either
    // case, powers of 1024) in the wanted unit. Throws ValueError.
    static double size(const std::string& size_text, const std::string& unit = "B", const IOPtr& stdio = nullptr);
    // The same text as a whole number of bytes (a fraction of a byte is
    // dropped). A size of 8388608T (2^63 bytes) or more does not fit and is
    // refused with ValueError, as is any text `size` refuses.
    static long long size_bytes(const std::string& size_text);
    // Display form of a size: three decimals and B, K, M, G or T ("1.500K").
    static std::pair<double, std::string> size_format_pair(double num, const std::string& unit = "B",
                                                           const IOPtr& stdio = nullptr);
    static std::string size_format(double num, const std::string& unit = "B", const IOPtr& stdio = nullptr);

    // Appends the text to the file (created when missing).
    static void write_append(const std::string& filename, const std::string& value, const IOPtr& stdio = nullptr);
    // Appends text written for people to read with cat (a result summary or
    // details file): through the output filter (terminal_text), so an escape
    // sequence from a host, a log or the database shows as visible text.
    static void append_text_report(const std::string& filename, std::string_view text, const IOPtr& stdio = nullptr);
    // Every file below `dir`, walked top-down.
    static std::vector<std::string> find_all_file(const std::string& dir, const IOPtr& stdio = nullptr);
    // Lower-case hex SHA-256 of the file ("~" expanded); "" on any failure.
    static std::string calculate_sha256(const std::string& path, const IOPtr& stdio = nullptr);
    // Removes one file; true when removed or absent, false after a warning.
    static bool rm(const std::string& path, const IOPtr& stdio = nullptr);
    // Opens a file, making its missing parent directory first; a path that
    // exists but is no regular file is refused with "<path> is not file".
    static FILE* open(const std::string& path, const char* mode, const IOPtr& stdio = nullptr);

    // Unpacks a tar archive (any compression) into `target_dir`, streaming.
    // Members with absolute paths or "..", links pointing outside the target,
    // and device or fifo members are skipped (with a warning, unless
    // `options.skipped` takes their names). With `options.top_dir` only
    // members inside that top directory of the archive are written. True when
    // the archive was read to its end; on false, `reason` (when given)
    // receives why not.
    static bool extract_tar(const std::string& archive, const std::string& target_dir, const IOPtr& stdio = nullptr,
                            std::string* reason = nullptr, const TarExtractOptions& options = {});
    // Repacks a gzip tar as a zip (deflate level 5, optional password); the
    // tar.gz is removed on success and kept on failure.
    static bool tar_gz_to_zip(const std::string& work_dir, const std::string& tar_gz, const std::string& zip_path,
                              const std::string& password = "", const IOPtr& stdio = nullptr);

    // "\nZipFileInfo:\n" and a grid table Node | LogSize.
    static std::string show_file_size_tabulate(const std::string& node_name, double size_bytes,
                                               const IOPtr& stdio = nullptr);
    // "\nFileListInfo:\n" and a grid table Node | LogList.
    static std::string show_file_list_tabulate(const std::string& address, const std::vector<std::string>& files,
                                               const IOPtr& stdio = nullptr);
};

}  // namespace vxdiag
