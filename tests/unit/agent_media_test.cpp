// Media attachments: formats from the files' signatures, size limits checked
// before reading, and the content blocks of a message.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_log_capture.hpp"
#include "handler/agent/media/media_utils.hpp"
#include "temp_dir.hpp"

namespace agent_media_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using namespace std::literals;
using testing_util::AgentLogCapture;
using testing_util::TempDir;

std::string bmp_header() {
    std::string h = "BM" + std::string(12, '\0') + "\x28\0\0\0"s + std::string(8, '\0');
    return h;
}

// Each case writes its bytes under the given name and compares the detected format, or its
// absence, with the expected one. The shot.jpg and h.png cases show that the extension plays no
// part in choosing an image format.
TEST(MediaTest, ImageFormatsComeFromTheData) {
    struct Case {
        const char* file;
        std::string bytes;
        std::optional<std::string> format;
    };
    const std::vector<Case> cases = {
        {"shot.jpg", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "png"},  // the data decides, not the name
        {"photo.jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "jpeg"},
        {"a.gif", "GIF87a\1\0\1\0"s, "gif"},
        {"b.gif", "GIF89a\1\0\1\0"s, "gif"},
        {"c.bmp", bmp_header(), "bmp"},
        {"d.tif", "II*\0\x08\0\0\0"s, "tiff"},
        {"e.tiff", "MM\0*\0\0\0\x08"s, "tiff"},
        {"f.webp", "RIFF\x24\0\0\0WEBPVP8 "s, "webp"},
        {"g.ico", "\0\0\1\0\1\0\x10\x10"s, "ico"},
        {"h.png", "BM but not a bitmap header", std::nullopt},
        {"i.png", "plain text, not an image", std::nullopt},
        {"j.mkv", "\x1A\x45\xDF\xA3 matroska"s, std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto image = get_image_from_path(dir.write(c.file, c.bytes));
        // ASSERT leaves the test at the first mismatch, because the dereference of c.format below
        // is only valid when an image was expected.
        ASSERT_EQ(image.has_value(), c.format.has_value()) << c.file;
        if (!image) continue;
        EXPECT_EQ(image->format, *c.format) << c.file;
        // The stored data is the base64 of the whole file, not only of its signature.
        EXPECT_EQ(image->base64_data, encode_to_base64(c.bytes)) << c.file;
        EXPECT_EQ(image->placeholder, "[image]");
    }
    // An .mkv is neither an image nor an admitted video, whatever it holds.
    EXPECT_FALSE(get_media_from_path(dir.file("j.mkv")));
    // An empty file and a path where nothing was written both yield no image.
    EXPECT_FALSE(get_image_from_path(dir.write("empty.png", "")));
    EXPECT_FALSE(get_image_from_path(dir.file("missing.png")));
}

// avi.mp4 shows that the signature picks the format among admitted extensions. short.mp4 shows
// that seven bytes are too few to match. clip.mkv shows that a valid webm signature is still
// refused under an extension that isn't admitted.
TEST(MediaTest, VideoFormatsComeFromTheSignature) {
    struct Case {
        const char* file;
        std::string bytes;
        std::optional<std::string> format;
    };
    const std::vector<Case> cases = {
        {"clip.mov", "\0\0\0\x14" "ftypqt  \0\0\0\0"s, "quicktime"},
        {"clip.mp4", "\0\0\0\x18" "ftypisom\0\0\x02\0"s, "mp4"},
        {"clip.M4V", "\0\0\0\x18" "ftypM4V \0\0\0\0"s, "mp4"},
        {"avi.mp4", "RIFF\0\0\0\0AVI LIST"s, "avi"},  // the signature decides
        {"clip.wmv", "\x30\x26\xB2\x75\x8E\x66\xCF\x11"s, "x-ms-wmv"},
        {"clip.webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "webm"},
        {"short.mp4", "\0\0\0\0fty"s, std::nullopt},  // 7 bytes
        {"odd.avi", "not a video at all", std::nullopt},
        {"clip.mkv", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, std::nullopt},  // extension not admitted
    };
    TempDir dir;
    // Log output is captured so that the skip message for odd.avi can be checked after the loop.
    AgentLogCapture logs;
    for (const auto& c : cases) {
        auto video = get_video_from_path(dir.write(c.file, c.bytes));
        ASSERT_EQ(video.has_value(), c.format.has_value()) << c.file;
        if (!video) continue;
        EXPECT_EQ(video->format, *c.format) << c.file;
        EXPECT_EQ(video->placeholder, "[video]");
        // Each accepted video must also come back from the generic lookup as the VideoData
        // alternative of its variant.
        auto media = get_media_from_path(dir.file(c.file));
        ASSERT_TRUE(media && std::holds_alternative<VideoData>(*media)) << c.file;
    }
    // The message names the full path and the extension with its leading dot.
    EXPECT_TRUE(logs.contains("Video file " + dir.file("odd.avi") +
                              " has unrecognized signature for extension '.avi'; skipping. If this is a valid video, "
                              "the format may not be supported yet."));
}

// 20971520 is 20 × 1024 × 1024. That size is accepted and one byte more is refused, for images and
// videos alike. The size in the log is rounded, so a refused file still reads "20 MB, max 20 MB".
TEST(MediaTest, SizeLimitAcceptsExactlyTwentyMebibytes) {
    TempDir dir;
    AgentLogCapture logs;
    // Writes the signature, then extends the file to the exact size with the shell's truncate,
    // which pads it with zero bytes. Only the header carries content, and the test fails here if
    // the command doesn't return 0.
    auto sized = [&](const std::string& name, const std::string& head, long size) {
        std::string path = dir.write(name, head);
        EXPECT_EQ(::system(("truncate -s " + std::to_string(size) + " '" + path + "'").c_str()), 0);
        return path;
    };
    const std::string png = "\x89PNG\r\n\x1a\n"s;
    const std::string mp4 = "\0\0\0\x18" "ftypisom"s;
    EXPECT_TRUE(get_image_from_path(sized("at.png", png, 20971520)));
    std::string over = sized("over.png", png, 20971521);
    EXPECT_FALSE(get_image_from_path(over));
    EXPECT_TRUE(logs.contains("Image file " + over + " is too large (20 MB, max 20 MB)"));
    EXPECT_TRUE(get_video_from_path(sized("at.mp4", mp4, 20971520)));
    std::string over_video = sized("over.mp4", mp4, 20971521);
    EXPECT_FALSE(get_video_from_path(over_video));
    EXPECT_TRUE(logs.contains("Video file " + over_video + " is too large (20 MB, max 20 MB)"));
}

TEST(MediaTest, MessageContentBlocks) {
    TempDir dir;
    const std::string jpeg = "\xFF\xD8\xFF\xDB\0\x43\0"s;
    auto image = get_image_from_path(dir.write("p.jpg", jpeg));
    ASSERT_TRUE(image);
    // The block is an image_url object whose url is a data URL made of the image/jpeg mime type
    // and the file's base64.
    EXPECT_EQ(image->to_message_content(),
              (Value{{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + encode_to_base64(jpeg)}}}}));

    // White space alone gives no text block.
    Value only_image = create_multimodal_content(" \n\t ", {*image});
    ASSERT_EQ(only_image.size(), 1u);
    EXPECT_EQ(only_image[0]["type"], "image_url");

    // A VideoData is built straight from base64 text and a format, without any file.
    VideoData video{"AAAA", "webm"};
    Value all = create_multimodal_content("look", {*image, *image}, {video});
    // The text block comes first, then one block per image, then the videos: 1 + 2 + 1 = 4, so
    // index 3 is the video block.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (Value{{"type", "text"}, {"text", "look"}}));
    EXPECT_EQ(all[3], (Value{{"type", "video"}, {"base64", "AAAA"}, {"mime_type", "video/webm"}}));

    // "foob" is four bytes, one past a three-byte group, so its last group ends in two padding
    // characters.
    EXPECT_EQ(encode_to_base64("foob"), "Zm9vYg==");
}

// Here the clipboard call returns no image and logs why, pointing the user to file paths instead.
TEST(MediaTest, ClipboardImagesAreNotReadOnLinux) {
    AgentLogCapture logs;
    EXPECT_FALSE(get_clipboard_image());
    EXPECT_TRUE(logs.contains("Clipboard image paste is not supported on linux. Only macOS is currently supported. "
                              "You can still attach images by dragging and dropping file paths."));
}

}  // namespace agent_media_test
