/*
 * Handles the tool's file work: reading files with a size cap, writing through a temporary sibling
 * that is renamed or hard-linked into place, parsing and formatting sizes with the letters B to T,
 * walking directories and hashing. Tar extraction runs libarchive on a thread with its own working
 * directory and checks every member against path, link and kind rules before writing it.
 * tar_gz_to_zip chains extraction, a zip of the extracted files built with minizip (with
 * traditional zip encryption done here when a password is given), and removal of the intermediate
 * files.
 */
#include "common/tool/file_util.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/io/terminal_text.hpp"
#include "common/tool/checked_number.hpp"
#include "common/tool/directory_util.hpp"
#include "common/tool/echoed_value.hpp"
#include "common/tool/quoted_literal.hpp"
#include "common/tool/text_table.hpp"

namespace vxdiag {
namespace fs = std::filesystem;

namespace {

// The letters in power-of-1024 order, so a letter's index is its exponent: K is 1024 to the first
// power and T to the fourth.
constexpr const char* kUnitLetters = "BKMGT";

// Accepts either case. The result is the power of 1024 the letter stands for, and -1 rejects any
// other character, such as a digit.
int unit_index(char c) {
    switch (c) {
        case 'b': case 'B': return 0;
        case 'k': case 'K': return 1;
        case 'm': case 'M': return 2;
        case 'g': case 'G': return 3;
        case 't': case 'T': return 4;
        default: return -1;
    }
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A plain decimal number: optional sign, digits with at most one dot.
bool parse_decimal(const std::string& s, double& out) {
    // Only a sign, digits and one dot pass, so strtod never sees exponents, hex or words. "1.5"
    // and "+3" pass; ".", "1.2.3" and "1e3" fail.
    if (s.empty()) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    bool digit = false, dot = false;
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] >= '0' && s[k] <= '9') digit = true;
        else if (s[k] == '.' && !dot) dot = true;
        else return false;
    }
    if (!digit) return false;
    out = std::strtod(s.c_str(), nullptr);
    return true;
}

std::string random_suffix(size_t n) {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    // The first n characters of a random lowercase UUID in text form; n must not exceed 36. For 8
    // this is the first group of hex digits, which comes before any hyphen.
    return std::string(text, n);
}

std::string temp_sibling(const std::string& path) {
    // The file sits in the same directory as path, so a later rename or link stays on one
    // filesystem.
    return path + "." + random_suffix(8) + ".tmp";
}

void write_all(int fd, const std::string& content, const std::string& what) {
    const char* p = content.data();
    size_t left = content.size();
    // write may take fewer bytes than asked. The loop therefore continues from where it stopped,
    // and retries calls interrupted by a signal.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw VXDIAGException(fmt::format("cannot write {}: {}", what, std::strerror(errno)));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Writes a fresh temporary file beside `path`; returns its name.
std::string write_temp(const std::string& path, const std::string& content, unsigned mode) {
    std::string tmp = temp_sibling(path);
    // O_EXCL makes creation fail rather than reuse an existing file that happens to carry the
    // random name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) throw VXDIAGException(fmt::format("cannot create {}: {}", tmp, std::strerror(errno)));
    try {
        ::fchmod(fd, static_cast<mode_t>(mode));  // the umask must not widen or narrow it
        write_all(fd, content, tmp);
        // The data is on disk before the caller renames or links the file into place.
        if (::fsync(fd) != 0) throw VXDIAGException(fmt::format("cannot write {}: {}", tmp, std::strerror(errno)));
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
    return tmp;
}

// True when `link_target`, read relative to the directory of `member`,
// stays inside the extraction root.
bool stays_inside(const std::string& member, const std::string& link_target) {
    // Absolute targets are refused outright. A relative target is joined to the member's directory
    // and walked with a depth count that must never drop below zero. For member a/b/l, target
    // ../../x gives depths 1, 2, 1, 0, 1 and passes, while ../../../x reaches -1 and fails.
    if (link_target.empty() || link_target[0] == '/') return false;
    fs::path joined = fs::path(member).parent_path() / link_target;
    int depth = 0;
    for (const auto& part : joined) {
        std::string s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

bool unsafe_member_path(const std::string& name) {
    // A ".." component counts wherever it sits, so a/../b is refused even though it stays inside.
    if (name.empty() || name[0] == '/') return true;
    for (const auto& part : fs::path(name))
        if (part == "..") return true;
    return false;
}

// True when `path` (relative, already free of "..") lies inside the top
// directory `top` of the archive (or is that directory).
bool under_top(const fs::path& path, const std::string& top) {
    // The first component after any empty or "." parts must equal top. With top t, t/a and ./t
    // pass, u/a fails, and an empty path fails.
    fs::path n = path.lexically_normal();
    auto it = n.begin();
    while (it != n.end() && (it->empty() || *it == ".")) ++it;
    return it != n.end() && it->string() == top;
}

// Filled in by extract_in_place. ok is true only when the whole archive was read and written;
// otherwise error holds the reason. extracted lists written member names in archive order.
struct ExtractOutcome {
    bool ok = false;
    std::string error;
    // Each member left out, with why: "" for a member whose name cannot be read.
    std::vector<std::pair<std::string, std::string>> skipped;
    std::vector<std::string> extracted;
};

// What kind of member `type` is, for a member that is neither a file, a
// directory nor a link.
const char* special_kind(mode_t type) {
    switch (type) {
        case AE_IFCHR: return "a character device";
        case AE_IFBLK: return "a block device";
        case AE_IFIFO: return "a FIFO";
        case AE_IFSOCK: return "a socket";
        default: return "of an unknown kind";
    }
}

// Why a member is left out, or "" when it may be written. `name` is its path,
// `hard` a hard link's target, `sym` a symbolic link's.
std::string member_refusal(const std::string& name, mode_t type, const char* hard, const char* sym,
                           const std::string& top) {
    // Names are cut with echoed and quoted before they enter a reason.
    auto shown = [](std::string_view s) { return quoted_literal(echoed(s)); };
    // The checks run in this order and the first that applies gives the reason. The general checks
    // come before the optional confinement to top.
    if (name.empty()) return "its name is empty";
    if (name[0] == '/') return "its path is absolute";
    if (unsafe_member_path(name)) return "its path climbs out of the target directory with \"..\"";
    if (hard && unsafe_member_path(hard))
        return fmt::format("it is a hard link to {0}, outside the target directory", shown(hard));
    if (type == AE_IFLNK && !stays_inside(name, sym ? sym : ""))
        return fmt::format("it is a symbolic link to {0}, outside the target directory", shown(sym ? sym : ""));
    // A member with a hard-link target passes this kind check whatever its type.
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return fmt::format("it is {0}; only files, directories and links are unpacked", special_kind(type));
    if (!top.empty()) {
        // Confined to the top directory: the member, a hard link's target
        // and a symbolic link's target all stay inside it.
        if (!under_top(name, top)) return fmt::format("it lies outside the directory {0}", shown(top));
        if (hard && !under_top(hard, top))
            return fmt::format("it is a hard link to {0}, outside the directory {1}", shown(hard), shown(top));
        if (type == AE_IFLNK) {
            // The target is resolved against the member's directory. Member t/a/l pointing to
            // ../../x normalizes to x, which is not under t, so the member is refused.
            fs::path joined = (fs::path(name).parent_path() / (sym ? sym : "")).lexically_normal();
            if (unsafe_member_path(joined.string()) || !under_top(joined, top))
                return fmt::format("it is a symbolic link to {0}, outside the directory {1}", shown(sym ? sym : ""),
                                   shown(top));
        }
    }
    return "";
}

// What libarchive says of a failure, with the system's reason when it left
// one out ("Write failed" alone does not tell a full disk from a lost one),
// and the member it was writing when one is named.
std::string archive_reason(archive* a, const char* fallback, const std::string& member = "") {
    const char* said = archive_error_string(a);
    std::string text = said && *said ? said : fallback;
    const int code = archive_errno(a);
    // libarchive marks its own findings (a bad format, a misuse) with EILSEQ
    // and EINVAL, and with -1: those are no system reason.
    if (code > 0 && code != EILSEQ && code != EINVAL) {
        const char* sys = std::strerror(code);
        // Added only when libarchive's text does not already hold it. "Write failed" with ENOSPC
        // becomes "Write failed: No space left on device".
        if (sys && *sys && text.find(sys) == std::string::npos) text += fmt::format(": {0}", sys);
    }
    return member.empty() ? text : fmt::format("cannot write {0}: {1}", quoted_literal(echoed(member)), text);
}

// Runs on a thread of its own whose working directory is unshared from the
// process, so that it can enter the target directory (libarchive's secure
// flags want member paths relative to it) without moving any other thread.
void extract_in_place(const std::string& archive_path, const std::string& target, const std::string& top,
                      ExtractOutcome& out) {
    // CLONE_FS gives this thread its own working directory, so the chdir below moves only this
    // thread.
    if (::unshare(CLONE_FS) != 0) {
        out.error = fmt::format("cannot isolate the working directory: {}", std::strerror(errno));
        return;
    }
    if (::chdir(target.c_str()) != 0) {
        out.error = fmt::format("cannot enter {}: {}", target, std::strerror(errno));
        return;
    }
    // The libarchive free functions in the unique_ptrs close both handles on every return path.
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> disk(archive_write_disk_new(), archive_write_free);
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    // Times and permission bits are restored; owners are not, because no owner option is set. The
    // three secure flags make libarchive itself refuse "..", writes through symbolic links and
    // absolute paths, in addition to member_refusal.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        out.error = archive_reason(in.get(), "cannot open archive");
        return;
    }
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // libarchive result codes grow more severe as they fall. Anything below ARCHIVE_WARN
        // (failed or fatal) ends the whole extraction here.
        if (r < ARCHIVE_WARN) {
            out.error = archive_reason(in.get(), "damaged archive");
            return;
        }
        // A name the locale cannot express is still read (as UTF-8) and written as such.
        const char* mbs = archive_entry_pathname(entry);
        const char* utf8 = mbs ? nullptr : archive_entry_pathname_utf8(entry);
        std::string name = mbs ? mbs : utf8 ? utf8 : "";
        // The UTF-8 name is copied into the entry so the disk writer uses the same name that was
        // checked.
        if (!mbs && utf8) archive_entry_copy_pathname(entry, utf8);
        if (!mbs && !utf8) {
            out.skipped.emplace_back("", "");
            continue;
        }
        const char* hard = archive_entry_hardlink(entry);
        const char* sym = archive_entry_symlink(entry);
        // Link targets get the same UTF-8 fallback, so member_refusal and the writer see the same
        // text.
        if (!sym) {
            if (const char* s8 = archive_entry_symlink_utf8(entry)) {
                archive_entry_copy_symlink(entry, s8);
                sym = archive_entry_symlink(entry);
            }
        }
        if (!hard) {
            if (const char* h8 = archive_entry_hardlink_utf8(entry)) {
                archive_entry_copy_hardlink(entry, h8);
                hard = archive_entry_hardlink(entry);
            }
        }
        std::string why = member_refusal(name, archive_entry_filetype(entry), hard, sym, top);
        if (!why.empty()) {
            out.skipped.emplace_back(name, why);
            continue;
        }
        // Never hand the original owner or set-id bits to the files we make.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        r = archive_write_header(disk.get(), entry);
        // ARCHIVE_FAILED concerns this entry only, and the loop goes on. The next check treats
        // anything worse as fatal.
        if (r == ARCHIVE_FAILED) {  // refused by the secure flags
            const char* e = archive_error_string(disk.get());
            out.skipped.emplace_back(name, e ? e : "it cannot be written safely");
            continue;
        }
        if (r < ARCHIVE_WARN) {
            out.error = archive_reason(disk.get(), "cannot write", name);
            return;
        }
        // Members with no data, such as directories and links, skip the copy. The blocks carry
        // their offsets, which the disk writer uses to place them.
        if (archive_entry_size(entry) > 0) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            while ((r = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(disk.get(), buf, size, offset) < ARCHIVE_OK) {
                    out.error = archive_reason(disk.get(), "cannot write", name);
                    return;
                }
            }
            // The read loop ends with ARCHIVE_EOF on a complete member. Any other code means the
            // member's data is cut short or damaged.
            if (r != ARCHIVE_EOF) {
                out.error = archive_reason(in.get(), "damaged archive");
                return;
            }
        }
        if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) {
            out.error = archive_reason(disk.get(), "cannot write", name);
            return;
        }
        out.extracted.push_back(name);
    }
    // Closing the writer can still fail. Only after it succeeds is the extraction counted as ok.
    if (archive_write_close(disk.get()) < ARCHIVE_WARN) {
        out.error = archive_reason(disk.get(), "cannot finish writing");
        return;
    }
    out.ok = true;
}

ExtractOutcome extract(const std::string& archive_path, const std::string& target, const std::string& top = "") {
    ExtractOutcome out;
    // The paths are made absolute here because the worker changes its working directory to the
    // target before it opens the archive. A relative path would then resolve against the target.
    std::string abs_archive = fs::absolute(archive_path).string();
    std::string abs_target = fs::absolute(target).string();
    // The thread is joined at once, so extraction stays synchronous for the caller; the thread
    // exists only to own the changed working directory. The immediate join keeps the captured
    // references valid.
    std::thread worker([&] { extract_in_place(abs_archive, abs_target, top, out); });
    worker.join();
    return out;
}

void report_skipped(const IOPtr& io, const ExtractOutcome& out) {
    // One warning per member left out. An empty reason marks a member whose name could not be
    // read.
    for (const auto& [name, why] : out.skipped)
        io->warn(why.empty() ? std::string("skipped an archive member whose name cannot be read in any character set")
                             : fmt::format("skipped archive member {0}: {1}", quoted_literal(echoed(name)), why));
}

// Traditional PKWARE zip encryption, the password protection every unzip
// tool understands. The packaged minizip is built without it, so entries are
// deflated and encrypted here and handed to minizip raw.
class ZipCrypto {
public:
    // The password bytes go through the key update before any data, so the keys depend on the
    // whole password.
    explicit ZipCrypto(const std::string& password) : table_(get_crc_table()) {
        for (unsigned char c : password) update(c);
    }
    unsigned char encrypt(unsigned char c) {
        // The pad byte depends only on the third key. The keys then advance with the plain byte,
        // which lets decryption repeat the same sequence.
        unsigned t = (k2_ | 2) & 0xffff;
        unsigned char pad = static_cast<unsigned char>(((t * (t ^ 1)) >> 8) & 0xff);
        update(c);
        return c ^ pad;
    }
    void encrypt(unsigned char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = encrypt(p[i]);
    }

private:
    uint32_t crc_byte(uint32_t crc, unsigned char b) const { return table_[(crc ^ b) & 0xff] ^ (crc >> 8); }
    void update(unsigned char c) {
        k0_ = crc_byte(k0_, c);
        // uint32_t arithmetic wraps modulo 2^32, which this key update depends on.
        k1_ = (k1_ + (k0_ & 0xff)) * 134775813u + 1;
        k2_ = crc_byte(k2_, static_cast<unsigned char>(k1_ >> 24));
    }
    const z_crc_t* table_;
    uint32_t k0_ = 0x12345678u, k1_ = 0x23456789u, k2_ = 0x34567890u;
};

// Adds one file to an open zip with deflate level 5, streaming it in blocks.
// With a password, the CRC of the plain data is needed ahead of the data
// (it seeds the encryption header), hence a first pass.
void zip_add_file(zipFile zf, const std::string& file, const std::string& member, const std::string& password) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw VXDIAGException(fmt::format("cannot read {}", file));
    std::vector<unsigned char> buf(64 * 1024), zbuf(64 * 1024);
    auto read_block = [&]() -> size_t {
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        return static_cast<size_t>(in.gcount());
    };
    // crc32 with a null buffer returns the starting value of the checksum.
    uLong crc = crc32(0L, Z_NULL, 0);
    if (!password.empty()) {
        while (size_t n = read_block()) crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        // The stream is rewound so the data pass reads the file again from its start.
        in.clear();
        in.seekg(0);
    }
    zip_fileinfo info{};
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        struct tm tmv;
        localtime_r(&st.st_mtime, &tmv);
        // The struct tm fields are copied as they are, with the year made four-digit. The date
        // comes from the file's modification time in local time.
        info.tmz_date = {static_cast<uInt>(tmv.tm_sec), static_cast<uInt>(tmv.tm_min), static_cast<uInt>(tmv.tm_hour),
                         static_cast<uInt>(tmv.tm_mday), static_cast<uInt>(tmv.tm_mon),
                         static_cast<uInt>(tmv.tm_year + 1900)};
        // The Unix permission bits go into the high 16 bits of the external attributes, where
        // unzip tools look for them.
        info.external_fa = static_cast<uLong>(st.st_mode & 0777) << 16;
    }
    // Files at or past the 32-bit size limit need zip64 records.
    int zip64 = st.st_size >= 0xffffffffLL ? 1 : 0;
    // raw = 1: we write the deflated (and encrypted) bytes ourselves; flag bit 0 marks encryption.
    int rc = zipOpenNewFileInZip4_64(zf, member.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 5, 1,
                                     -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                     password.empty() ? 0 : 1, zip64);
    if (rc != ZIP_OK) throw VXDIAGException(fmt::format("cannot add {} to the zip (error {})", member, rc));
    std::optional<ZipCrypto> crypto;
    // Every byte written, the encryption header included, goes through the cipher when a password
    // is set. Empty chunks are not passed to minizip.
    auto put = [&](unsigned char* p, size_t n) {
        if (crypto) crypto->encrypt(p, n);
        if (n && zipWriteInFileInZip(zf, p, static_cast<unsigned>(n)) != ZIP_OK)
            throw VXDIAGException(fmt::format("cannot write {} into the zip", member));
    };
    z_stream zs{};
    // A negative window size makes deflate emit raw data without zlib's header and trailer. That
    // matches the raw mode in which the entry was opened.
    if (deflateInit2(&zs, 5, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
        throw VXDIAGException("cannot start deflate");
    // deflateEnd runs when the function leaves, whether by return or by exception.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
    try {
        if (!password.empty()) {
            crypto.emplace(password);
            unsigned char head[12];
            if (RAND_bytes(head, 11) != 1) throw VXDIAGException("no random bytes for the zip header");
            // The 12-byte header is 11 random bytes followed by the CRC's high byte. Unzip tools
            // decrypt this header and compare its last byte to check the password.
            head[11] = static_cast<unsigned char>((crc >> 24) & 0xff);
            put(head, sizeof head);
        }
        uint64_t total = 0;
        uLong plain_crc = crc32(0L, Z_NULL, 0);
        int flush;
        // An empty read switches to Z_FINISH. The inner loop drains deflate until it leaves space
        // free in the output buffer, meaning it has nothing more for now. A 100 KiB file is read
        // as 64 KiB, then 36 KiB, then 0 bytes, and that last pass finishes the stream.
        do {
            size_t n = read_block();
            total += n;
            plain_crc = crc32(plain_crc, buf.data(), static_cast<uInt>(n));
            flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
            zs.next_in = buf.data();
            zs.avail_in = static_cast<uInt>(n);
            do {
                zs.next_out = zbuf.data();
                zs.avail_out = static_cast<uInt>(zbuf.size());
                if (deflate(&zs, flush) == Z_STREAM_ERROR) throw VXDIAGException("deflate failed");
                put(zbuf.data(), zbuf.size() - zs.avail_out);
            } while (zs.avail_out == 0);
        } while (flush != Z_FINISH);
        // With a password, the header's CRC came from the first pass. A different CRC now would
        // make the header's password check fail, so the file is refused.
        if (!password.empty() && plain_crc != crc)
            throw VXDIAGException(fmt::format("{} changed while it was being packed", file));
        if (zipCloseFileInZipRaw64(zf, total, plain_crc) != ZIP_OK)
            throw VXDIAGException(fmt::format("cannot finish {} in the zip", member));
    } catch (...) {
        // Closes the half-written entry so the caller can still close the zip handle.
        zipCloseFileInZipRaw64(zf, 0, 0);
        throw;
    }
}

// A type of its own lets tar_gz_to_zip report extraction failures under a separate heading.
struct TarFileError : VXDIAGException {
    using VXDIAGException::VXDIAGException;
};

}  // namespace

std::string FileUtil::expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    // Only a lone ~ or ~/... uses HOME, so ~/logs becomes $HOME/logs. ~user/x and a ~ in the
    // middle of a path stay unchanged.
    if (path.size() > 1 && path[1] != '/') return path;  // ~user forms are left alone
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    return h + path.substr(1);
}

namespace {

// True when `p` is `root` itself or lies below it (both absolute and normal).
bool below(const std::filesystem::path& root, const std::filesystem::path& p) {
    // Compares component by component: each part of root must match p in order, and p must
    // continue past root. With root /a/b, /a/b/c passes, while /a/bc fails because bc is not b.
    auto r = root.begin(), i = p.begin();
    for (; r != root.end(); ++r, ++i) {
        if (r->empty()) continue;  // the empty last part of "dir/"
        if (i == p.end() || *i != *r) return false;
    }
    return i != p.end();
}

std::filesystem::path normal_absolute(const std::filesystem::path& p, const std::filesystem::path& base) {
    // A relative path is read against base, or against the working directory when base is empty,
    // then normalized: /x/./y/../z becomes /x/z.
    std::filesystem::path a = p.is_absolute() ? p : (base.empty() ? std::filesystem::absolute(p) : base / p);
    a = a.lexically_normal();
    // "dir/" and "dir" are the same directory.
    if (!a.has_filename() && a.has_parent_path() && a != a.root_path()) a = a.parent_path();
    return a;
}

}  // namespace

std::string FileUtil::confined_path(const std::string& root, const std::string& path, const std::string& what,
                                    const std::string& base) {
    namespace fs = std::filesystem;
    auto refuse = [&] {
        throw VXDIAGInvalidArgs(fmt::format("path {0} lies outside {1} {2}", path, what, root));
    };
    // Empty input is refused before any resolution. With root /data and base /data, the path
    // logs/a gives /data/logs/a.
    if (root.empty() || path.empty()) refuse();
    fs::path r = normal_absolute(expand_user(root), {});
    fs::path b = base.empty() ? fs::path() : normal_absolute(expand_user(base), {});
    fs::path p = normal_absolute(expand_user(path), b);
    // This lexical check catches ".." escapes before anything on disk is consulted.
    if (!below(r, p)) refuse();
    std::error_code ec;
    fs::path real_root = fs::weakly_canonical(r, ec);
    if (ec) refuse();
    // weakly_canonical resolves symbolic links in the existing part of the path, so a link inside
    // root that leads outside it is refused here. The path returned is the lexical one, not the
    // resolved one.
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec || !below(real_root, real)) refuse();
    return p.string();
}

void FileUtil::write_file_atomic(const std::string& path, const std::string& content, unsigned mode) {
    std::string tmp = write_temp(path, content, mode);
    // rename replaces path in one step, so readers see either the old content or the new, never a
    // partial file. The temporary file is removed if the rename fails.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw VXDIAGException(fmt::format("cannot replace {}: {}", path, std::strerror(err)));
    }
}

void FileUtil::write_file_exclusive(const std::string& path, const std::string& content, unsigned mode) {
    std::string tmp = write_temp(path, content, mode);
    // link() fails when the name exists, so a file that appeared meanwhile is never replaced.
    int rc = ::link(tmp.c_str(), path.c_str());
    // errno is saved before the unlink below can overwrite it. On success the temporary name goes
    // away, and path remains as the file's only name.
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) throw VXDIAGException(fmt::format("cannot create {}: {}", path, std::strerror(err)));
}

std::string FileUtil::not_regular_message(const std::string& path) { return "not a regular file: " + path; }

int FileUtil::open_regular_file(const std::string& path) {
    // Non-blocking: opening a FIFO must not wait for a writer; the kind is
    // then checked on the open descriptor, so a swap after a check cannot slip through.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw VXDIAGException(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw VXDIAGException(not_regular_message(path));
    }
    // Blocking mode is restored, so later reads wait for data as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string FileUtil::read_file(const std::string& path, size_t max_bytes) {
    int fd = open_regular_file(path);
    // Closer closes the descriptor on every exit, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string data;
    struct stat st {};
    // Reserves up to the reported size, capped at max_bytes. The size is only a hint; the loop
    // reads until end of file regardless.
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        data.reserve(static_cast<size_t>(std::min<uintmax_t>(static_cast<uintmax_t>(st.st_size), max_bytes)));
    char buf[1 << 16];
    for (;;) {
        size_t want = sizeof buf;
        // Asking for at most one byte past the limit is enough to notice an oversized file without
        // reading all of it. With max_bytes 10 and 10 bytes already held, want is 1, so any byte
        // read makes the size 11 and throws. SIZE_MAX means no limit.
        if (max_bytes != SIZE_MAX) want = std::min(want, max_bytes - std::min(max_bytes, data.size()) + 1);
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw VXDIAGException(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > max_bytes)
            throw VXDIAGException(fmt::format("file too large: {} (more than {} bytes)", path, max_bytes));
    }
    return data;
}

double FileUtil::size(const std::string& size_text, const std::string& unit, const IOPtr& stdio) {
    std::string s = trim(size_text);
    if (s.empty()) throw ValueError("size text is empty");
    // The unit is always the last character, in either case. So "10" fails with unit 0, and "10 K"
    // fails the number check because of its blank.
    char letter = s.back();
    int idx = unit_index(letter);
    if (idx < 0) throw ValueError(fmt::format("unit {} not in {}", letter, "['B', 'K', 'M', 'G', 'T', 'b', 'k', 'm', 'g', 't']"));
    double num;
    if (!parse_decimal(s.substr(0, s.size() - 1), num))
        throw ValueError(fmt::format("size text '{}' is not a number followed by a unit letter", size_text));
    // "1.5K" with unit "M" gives 1.5 × 1024 = 1536 bytes, then 1536 / 1024² = 0.00146484375.
    double bytes = num * std::pow(1024.0, idx);
    if (bytes < 0) throw ValueError("size cannot be negative!");
    // The target unit must be exactly one letter of the same set. It is checked only after the
    // text has parsed.
    int want = unit.size() == 1 ? unit_index(unit[0]) : -1;
    if (want < 0) throw ValueError(fmt::format("unit {} not in {}", unit, "['B', 'K', 'M', 'G', 'T', 'b', 'k', 'm', 'g', 't']"));
    return bytes / std::pow(1024.0, want);
}

long long FileUtil::size_bytes(const std::string& size_text) {
    // Whole numbers, as the start check reads the setting: no rounding in or out of range.
    if (auto bytes = parse_size_bytes(size_text)) return *bytes;
    size(size_text);  // a text that is no size fails here with its reason
    // Reached when the text parses as a size but parse_size_bytes gives no value, which this code
    // reports as too large.
    throw ValueError(fmt::format("size {0} is too large: it must be below 8388608T", trim(size_text)));
}

std::pair<double, std::string> FileUtil::size_format_pair(double num, const std::string& unit, const IOPtr& stdio) {
    if (num < 0) throw ValueError("num cannot be negative!");
    int idx = -1;
    // Only the upper-case letters are accepted here, unlike in size().
    if (unit.size() == 1)
        for (int i = 0; i < 5; ++i)
            if (unit[0] == kUnitLetters[i]) idx = i;
    if (idx < 0) throw ValueError(fmt::format("unit {} is illegal!", unit));
    double v = num * std::pow(1024.0, idx);
    int step = 0;
    // Divides by 1024 while the value exceeds 1024, moving one unit up each time, so 1536 with "B"
    // becomes 1.5 with "K". Climbing past T throws.
    while (v > 1024) {
        v /= 1024;
        if (++step > 4) throw ValueError("size exceed 1023TB!");
    }
    return {v, std::string(1, kUnitLetters[step])};
}

std::string FileUtil::size_format(double num, const std::string& unit, const IOPtr& stdio) {
    auto [v, u] = size_format_pair(num, unit, stdio);
    // Three decimals, so 1.5 K shows as 1.500K.
    return fmt::format("{:.3f}{}", v, u);
}

void FileUtil::write_append(const std::string& filename, const std::string& value, const IOPtr& stdio) {
    // Binary append mode adds the bytes as given to the end of the file, creating the file when it
    // is missing.
    std::ofstream out(filename, std::ios::binary | std::ios::app);
    if (!out) throw VXDIAGException(fmt::format("cannot open {}: {}", filename, std::strerror(errno)));
    out << value;
    // A full disk or a file-size limit shows only when the text is written out.
    if (!out.flush()) throw VXDIAGException(fmt::format("cannot write {}: {}", filename, std::strerror(errno)));
}

void FileUtil::append_text_report(const std::string& filename, std::string_view text, const IOPtr& stdio) {
    write_append(filename, terminal_text(text), stdio);
}

std::vector<std::string> FileUtil::find_all_file(const std::string& dir, const IOPtr& stdio) {
    std::vector<std::string> files;
    std::error_code ec;
    // Top-down: a directory's own files before those of its subdirectories.
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
        fs::path cur = pending.front();
        pending.erase(pending.begin());
        std::vector<fs::path> subdirs;
        for (fs::directory_iterator it(cur, ec), end; !ec && it != end; it.increment(ec)) {
            // Symbolic links to directories are neither followed nor listed; every other
            // non-directory entry is listed, links to files included. Errors go to ec instead of
            // throwing, and end the loop over that directory.
            if (it->is_directory(ec) && !it->is_symlink(ec)) subdirs.push_back(it->path());
            else if (!it->is_directory(ec)) files.push_back(it->path().string());
        }
        pending.insert(pending.begin(), subdirs.begin(), subdirs.end());
    }
    return files;
}

std::string FileUtil::calculate_sha256(const std::string& path, const IOPtr& stdio) {
    std::ifstream in(expand_user(path), std::ios::binary);
    // Any failure to open, read or hash gives an empty string rather than an exception. Success
    // gives 64 lowercase hex digits.
    if (!in) return "";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
    char buf[8192];
    // The loop also runs for the last short read, which fails but leaves gcount above zero.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount())) != 1) return "";
    if (in.bad()) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

bool FileUtil::rm(const std::string& path, const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    io->verbose(fmt::format("rm {}", path));
    // A missing file counts as removed. Other failures only warn.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    io->warn(fmt::format("failed to remove {}", path));
    return false;
}

FILE* FileUtil::open(const std::string& path, const char* mode, const IOPtr& stdio) {
    struct stat st {};
    // An existing path must be a regular file; a missing one gets its parent directories first.
    // mkdir's result is not used, so if it failed, fopen fails and throws.
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) throw VXDIAGException(fmt::format("{} is not file", path));
    } else {
        fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) DirectoryUtil::mkdir(parent.string(), 0755, stdio);
    }
    FILE* f = std::fopen(path.c_str(), mode);
    if (!f) throw VXDIAGException(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    return f;
}

bool FileUtil::extract_tar(const std::string& archive_path, const std::string& target_dir, const IOPtr& stdio,
                           std::string* reason, const TarExtractOptions& options) {
    IOPtr io = get_stdio(stdio);
    try {
        if (!DirectoryUtil::mkdir(target_dir, 0755, io)) throw VXDIAGException("cannot create " + target_dir);
        ExtractOutcome out = extract(archive_path, target_dir, options.top_dir);
        // With options.skipped, the caller gets the skipped names (an empty one for an unreadable
        // name) and no warnings are printed. Without it, each skip is warned on the console. Both
        // lists are filled even when extraction then fails.
        if (options.extracted) *options.extracted = out.extracted;
        if (options.skipped) {
            options.skipped->clear();
            for (const auto& skipped : out.skipped) options.skipped->push_back(skipped.first);
        }
        else report_skipped(io, out);
        if (!out.ok) throw VXDIAGException(out.error);
        return true;
    } catch (const std::exception& e) {
        // Every failure ends here, mkdir's included. The reason goes to *reason when one is given,
        // and the call returns false.
        if (reason) *reason = e.what();
        io->exception(fmt::format("failed to extract tar file {}", archive_path));
        return false;
    }
}

bool FileUtil::tar_gz_to_zip(const std::string& work_dir, const std::string& tar_gz, const std::string& zip_path,
                             const std::string& password, const IOPtr& stdio) {
    IOPtr io = get_stdio(stdio);
    // A fresh name per call, extracted_files_ followed by 6 hex digits, so two conversions in one
    // work_dir do not collide. Mode 0700 keeps the directory to its owner.
    std::string extracted = (fs::path(work_dir) / ("extracted_files_" + random_suffix(6))).string();
    try {
        if (!DirectoryUtil::mkdir(extracted, 0700, io)) throw VXDIAGException("cannot create " + extracted);
        ExtractOutcome out = extract(tar_gz, extracted);
        report_skipped(io, out);
        if (!out.ok) throw TarFileError(out.error);
        io->verbose(fmt::format("tar.gz file extracted to {}", extracted));

        io->verbose("start compress_multiple using minizip");
        // The zip is built under a temporary name and renamed at the end, so zip_path never holds
        // a partial zip.
        std::string tmp_zip = temp_sibling(zip_path);
        zipFile zf = zipOpen64(tmp_zip.c_str(), APPEND_STATUS_CREATE);
        if (!zf) throw VXDIAGException(fmt::format("cannot create {}", zip_path));
        try {
            for (const auto& f : find_all_file(extracted)) {
                fs::path p(f);
                // Member names keep only the file's own directory: extracted/n1/logs/a.log becomes
                // logs/a.log.
                std::string member = p.parent_path().filename().string() + "/" + p.filename().string();
                zip_add_file(zf, f, member, password);
            }
        } catch (...) {
            zipClose(zf, nullptr);
            ::unlink(tmp_zip.c_str());
            throw;
        }
        if (zipClose(zf, nullptr) != ZIP_OK || ::rename(tmp_zip.c_str(), zip_path.c_str()) != 0) {
            ::unlink(tmp_zip.c_str());
            throw VXDIAGException(fmt::format("cannot write {}", zip_path));
        }
        io->verbose(fmt::format("extracted files compressed into {} {}", password.empty() ? "unencrypted" : "encrypted",
                                zip_path));
        // The intermediate directory and the source tar.gz are removed only after the zip is in
        // place. Failures in removing them are reported but do not change the result.
        DirectoryUtil::rm(extracted, io);
        io->verbose(fmt::format("extracted directory {} removed", extracted));
        FileUtil::rm(tar_gz, io);
        io->verbose(fmt::format("original tar.gz file {} removed", tar_gz));
        return true;
    } catch (const TarFileError& e) {
        io->exception(fmt::format("tar file error: {}", e.what()));
    } catch (const std::exception& e) {
        io->exception(fmt::format("an error occurred: {}", e.what()));
    }
    // On any failure the extracted directory is removed, but the tar.gz is kept.
    std::error_code ec;
    if (fs::exists(extracted, ec)) DirectoryUtil::rm(extracted, io);
    return false;
}

std::string FileUtil::show_file_size_tabulate(const std::string& node_name, double size_bytes, const IOPtr& stdio) {
    // A one-row grid under a ZipFileInfo heading, with the size shown through size_format and its
    // default unit.
    return "\nZipFileInfo:\n" + TextTable::grid({"Node", "LogSize"}, {{node_name, size_format(size_bytes)}});
}

std::string FileUtil::show_file_list_tabulate(const std::string& address, const std::vector<std::string>& files,
                                              const IOPtr& stdio) {
    std::string cell = "[";
    // The file names are joined into a bracketed list of quoted names, such as ['a.log', 'b.log'];
    // an empty list gives [].
    for (size_t i = 0; i < files.size(); ++i) cell += (i ? ", '" : "'") + files[i] + "'";
    cell += "]";
    return "\nFileListInfo:\n" + TextTable::grid({"Node", "LogList"}, {{address, cell}});
}

}  // namespace vxdiag
