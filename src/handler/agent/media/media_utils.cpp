/*
 * Turns image and video files into base64 attachment records for chat messages. Both loaders first
 * stat the path and accept only a regular, non-empty file no larger than MAX_MEDIA_BYTES. They
 * then read it through read_file, capped at the limit plus one byte, and re-check the size of what
 * was read. The format comes from the leading signature bytes: for images from the data alone, for
 * videos only after the extension is accepted. create_multimodal_content turns the records and the
 * message text into one content array; get_clipboard_image only logs.
 */
#include "handler/agent/media/media_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/tool/file_util.hpp"
#include "common/tool/websocket_client.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

const std::vector<std::string> IMAGE_EXTENSIONS = {".bmp", ".gif", ".ico", ".jpg", ".jpeg",
                                                   ".tif", ".tiff", ".webp", ".png"};
// Compared with the lower-cased extension, dot included, so "clip.MP4" matches ".mp4".
const std::vector<std::string> VIDEO_EXTENSIONS = {".avi", ".m4v", ".mov", ".mp4", ".wmv", ".webm"};

namespace {

using namespace std::literals;

AgentLogger& log() { return agent_logger("zorvane_cli.media_utils"); }

// Used only for the size shown in log lines. Integer division rounds down, so a 20971521-byte file
// reports "(20 MB, max 20 MB)".
constexpr int64_t kMiB = 1024 * 1024;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives false rather than reading past the end when data is shorter than at plus the prefix
// length: starts("RIF", "RIFF") is false.
bool starts(std::string_view data, std::string_view prefix, size_t at = 0) {
    return data.size() >= at + prefix.size() && data.substr(at, prefix.size()) == prefix;
}

// Assembles four bytes little-endian: bytes 28 00 00 00 give 40. The caller must ensure at + 3 is
// inside the data; the BMP branch checks for 26 bytes before reading at offset 14.
uint32_t le32(std::string_view d, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(d[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

// The file's size from its metadata, or an error text.
bool file_size(const std::string& path, int64_t& size, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // Directories, FIFOs and devices are refused here. stat follows symbolic links, so a link to a
    // regular file passes.
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        return false;
    }
    size = static_cast<int64_t>(st.st_size);
    return true;
}

// Reads the whole file, at most `limit` + 1 bytes (a file that grew past the
// limit meanwhile is then refused by the caller's checks). `expected` is the
// size the metadata gave.
bool read_file(const std::string& path, int64_t expected, int64_t limit, std::string& out, std::string& error) {
    int fd = -1;
    try {
        fd = FileUtil::open_regular_file(path);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // Starts with the smaller of the metadata size and the limit, plus one byte. For an unchanged
    // 10-byte file the buffer holds 11 bytes: the first read fills 10 and the next returns 0,
    // ending the loop.
    out.resize(static_cast<size_t>(std::min(expected, limit)) + 1);
    size_t len = 0;
    while (len < static_cast<size_t>(limit) + 1) {
        // Grows only when a file got larger after stat, doubling each time but never past limit +
        // 1. Reading stops at limit + 1 bytes, which the callers then refuse as too large.
        if (len == out.size()) out.resize(std::min(out.size() * 2, static_cast<size_t>(limit) + 1));
        ssize_t n = ::read(fd, out.data() + len, out.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
    }
    ::close(fd);
    // Trims to the bytes actually read, so a file that shrank gives fewer bytes than `expected`.
    out.resize(len);
    return true;
}

}  // namespace

Value ImageData::to_message_content() const {
    return Value{{"type", "image_url"}, {"image_url", Value{{"url", "data:image/" + format + ";base64," + base64_data}}}};
}

Value VideoData::to_message_content() const {
    return Value{{"type", "video"}, {"base64", base64_data}, {"mime_type", "video/" + format}};
}

std::optional<std::string> identify_image_format(std::string_view d) {
    if (starts(d, "\x89PNG\r\n\x1a\n")) return "png";
    if (starts(d, "\xFF\xD8\xFF")) return "jpeg";
    if (starts(d, "GIF87a") || starts(d, "GIF89a")) return "gif";
    // The sv literals keep their embedded NUL bytes; a plain string literal converted to
    // string_view would stop at the first NUL.
    if (starts(d, "II*\0"sv) || starts(d, "MM\0*"sv)) return "tiff";
    if (starts(d, "RIFF") && starts(d, "WEBP", 8)) return "webp";
    // At least 26 bytes are required so that the four bytes at offset 14 can be read. A header
    // size of 40, for example, matches the case list below.
    if (starts(d, "BM") && d.size() >= 26) {
        // The size of the header that follows names one of the known layouts.
        switch (le32(d, 14)) {
            case 12: case 40: case 52: case 56: case 64: case 108: case 124: return "bmp";
            default: break;
        }
    }
    // Besides the four-byte signature, bytes 4 and 5 must not both be zero, so a buffer of zeros
    // after the signature is refused.
    if (starts(d, "\0\0\1\0"sv) && d.size() >= 6 && (d[4] != 0 || d[5] != 0)) return "ico";
    return std::nullopt;
}

std::string encode_to_base64(std::string_view bytes) { return base64_encode(bytes); }

std::optional<ImageData> get_image_from_path(const std::string& path) {
    int64_t size = 0;
    std::string error;
    if (!file_size(path, size, error)) {
        log().debug(fmt::format("Failed to load image from {}: {}", path, error));
        return std::nullopt;
    }
    // An empty file gives nullopt without a log line. A size exactly equal to MAX_MEDIA_BYTES
    // passes the next check.
    if (size == 0) return std::nullopt;
    if (size > MAX_MEDIA_BYTES) {
        log().warning(fmt::format("Image file {} is too large ({} MB, max {} MB)", path, size / kMiB,
                                  MAX_MEDIA_BYTES / kMiB));
        return std::nullopt;
    }
    std::string bytes;
    if (!read_file(path, size, MAX_MEDIA_BYTES, bytes, error)) {
        log().debug(fmt::format("Failed to load image from {}: {}", path, error));
        return std::nullopt;
    }
    // Checked again after reading because the file may have changed since stat. Growth yields
    // limit + 1 bytes and shrinking to nothing yields zero bytes, and both are refused here.
    if (bytes.empty() || static_cast<int64_t>(bytes.size()) > MAX_MEDIA_BYTES) return std::nullopt;
    auto format = identify_image_format(bytes);
    if (!format) {
        log().debug(fmt::format("Failed to load image from {}: unrecognised image data", path));
        return std::nullopt;
    }
    ImageData image;
    image.base64_data = encode_to_base64(bytes);
    image.format = *format == "jpg" ? "jpeg" : *format;
    return image;
}

std::optional<VideoData> get_video_from_path(const std::string& path) {
    // The extension is checked before any file access, so a path that is neither image nor video
    // leaves get_media_from_path with nullopt and no warning.
    const std::string ext = lower(std::filesystem::path(path).extension().string());
    if (std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), ext) == VIDEO_EXTENSIONS.end())
        return std::nullopt;
    int64_t size = 0;
    std::string error;
    if (!file_size(path, size, error)) {
        log().warning(fmt::format("Failed to load video from {}: {}", path, error));
        return std::nullopt;
    }
    if (size == 0) return std::nullopt;
    if (size > MAX_MEDIA_BYTES) {
        log().warning(fmt::format("Video file {} is too large ({} MB, max {} MB)", path, size / kMiB,
                                  MAX_MEDIA_BYTES / kMiB));
        return std::nullopt;
    }
    std::string d;
    if (!read_file(path, size, MAX_MEDIA_BYTES, d, error)) {
        log().warning(fmt::format("Failed to load video from {}: {}", path, error));
        return std::nullopt;
    }
    // Fewer than 8 bytes is refused without a log line.
    if (d.size() < 8 || static_cast<int64_t>(d.size()) > MAX_MEDIA_BYTES) return std::nullopt;
    std::string format;
    // "ftyp" at offset 4 marks the container. The brand at offset 8 decides the result: "qt  "
    // gives quicktime and any other brand gives mp4, so a ".m4v" file reports mp4.
    if (starts(d, "ftyp", 4))
        format = starts(d, "qt  ", 8) ? "quicktime" : "mp4";
    else if (starts(d, "RIFF") && starts(d, "AVI ", 8))
        format = "avi";
    else if (starts(d, "\x30\x26\xB2\x75"))
        format = "x-ms-wmv";
    else if (starts(d, "\x1A\x45\xDF\xA3"))
        format = "webm";
    // The extension was accepted but no signature matched, which earns a warning rather than the
    // silent refusal that a wrong extension gets.
    if (format.empty()) {
        log().warning(fmt::format("Video file {} has unrecognized signature for extension '{}'; skipping. If this "
                                  "is a valid video, the format may not be supported yet.",
                                  path, ext));
        return std::nullopt;
    }
    VideoData video;
    video.base64_data = encode_to_base64(d);
    video.format = format;
    return video;
}

std::optional<MediaData> get_media_from_path(const std::string& path) {
    // Every path goes through image loading first, so a video file is read in full once, fails the
    // image signatures (a debug line), and is then read again by the video loader.
    if (auto image = get_image_from_path(path)) return MediaData(std::move(*image));
    if (auto video = get_video_from_path(path)) return MediaData(std::move(*video));
    return std::nullopt;
}

Value create_multimodal_content(const std::string& text, const std::vector<ImageData>& images,
                                const std::vector<VideoData>& videos) {
    Value blocks = Value::array();
    // A text block only when the text has a non-blank character. Text "  \n" with one image gives
    // a single image block.
    if (text.find_first_not_of(" \t\n\r\f\v") != std::string::npos)
        blocks.push_back(Value{{"type", "text"}, {"text", text}});
    for (const auto& i : images) blocks.push_back(i.to_message_content());
    for (const auto& v : videos) blocks.push_back(v.to_message_content());
    return blocks;
}

std::optional<ImageData> get_clipboard_image() {
    struct utsname u {};
    // Falls back to "linux" when uname fails; in every case the result is nullopt.
    std::string platform = ::uname(&u) == 0 ? lower(u.sysname) : "linux";
    log().warning(fmt::format("Clipboard image paste is not supported on {}. Only macOS is currently supported. You "
                              "can still attach images by dragging and dropping file paths.",
                              platform));
    return std::nullopt;
}

}  // namespace vxdiag::agent
