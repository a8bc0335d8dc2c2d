#pragma once
// Images and videos attached to a chat message: a file becomes an
// attachment record (its bytes in base64, a format name, a placeholder), and
// the records with the message text become the user message's content
// blocks. Nothing here throws: a file that cannot be attached gives nullopt
// and a log line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/value.hpp"

namespace vxdiag::agent {

// Names the chat input gives a failed file as an image; loading looks at the
// data, not at these.
extern const std::vector<std::string> IMAGE_EXTENSIONS;
// Only files with these extensions (any case) are read as videos.
extern const std::vector<std::string> VIDEO_EXTENSIONS;
// Larger files are refused; a file of exactly this size is accepted.
inline constexpr int64_t MAX_MEDIA_BYTES = 20971520;

struct ImageData {
    std::string base64_data;  // standard base64 with padding
    std::string format;       // "png", "jpeg", "gif", "bmp", "tiff", "webp", "ico"
    std::string placeholder = "[image]";

    // {"type": "image_url", "image_url": {"url": "data:image/<format>;base64,<data>"}}
    Value to_message_content() const;
};

struct VideoData {
    std::string base64_data;
    std::string format;  // MIME subtype: "mp4", "quicktime", "avi", "x-ms-wmv", "webm"
    std::string placeholder = "[video]";

    // The runtime's video block: {"type": "video", "base64": data, "mime_type": "video/<format>"}
    Value to_message_content() const;
};

using MediaData = std::variant<ImageData, VideoData>;

// The image format our signature reader recognises in `bytes` (PNG, JPEG,
// GIF, BMP, TIFF, WebP, ICO), or nullopt.
std::optional<std::string> identify_image_format(std::string_view bytes);

std::optional<ImageData> get_image_from_path(const std::string& path);
std::optional<VideoData> get_video_from_path(const std::string& path);
// The image reading first; the video reading only when that gives nothing.
std::optional<MediaData> get_media_from_path(const std::string& path);

std::string encode_to_base64(std::string_view bytes);

// A text block when the text holds anything but white space, then one block
// per image, then one per video, in order.
Value create_multimodal_content(const std::string& text, const std::vector<ImageData>& images,
                                const std::vector<VideoData>& videos = {});

// Images from the system clipboard are read on macOS only; this build runs
// on Linux, so it logs that and gives nullopt.
std::optional<ImageData> get_clipboard_image();

}  // namespace vxdiag::agent
