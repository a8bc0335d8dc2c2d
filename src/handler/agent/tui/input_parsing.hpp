#pragma once
// References in the chat input besides plain text: file mentions written
// with an at sign, file paths dropped or pasted from a file manager or a
// terminal, and pasted images and videos shown as numbered placeholders.
// Positions are byte offsets into the UTF-8 text. The parsing functions look
// at the file system (existence checks, directory listings), so callers that
// must not wait run them on a worker thread. Nothing here throws for bad
// input: what cannot be read is a warning (mentions) or no path at all
// (pastes, which the chat input then takes as ordinary text).
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handler/agent/media/media_utils.hpp"

namespace vxdiag::agent {

// ---- patterns ----

// An at sign followed by one or more units, each a backslash and any one
// character but a line feed (an escape), or one of A-Z a-z 0-9 . _ ~ / \ : -.
// `path_text` is the units as written.
struct MentionMatch {
    size_t start = 0;  // the at sign
    size_t end = 0;    // just past the last unit
    std::string path_text;
};
// Every mention in text order, the e-mail guard not applied.
std::vector<MentionMatch> find_mentions(std::string_view text);
// The e-mail guard: the code point just before the at sign at `at` is a
// letter, a digit or one of . _ % + -, so the at sign belongs to an address.
bool is_email_at_sign(std::string_view text, size_t at);

// The input highlight of user messages: a "/" at the very start followed by
// letters, digits, "_" or "-", and every mention that passes the e-mail guard.
enum class HighlightKind { command, mention };
struct InputHighlight {
    size_t start = 0;
    size_t end = 0;
    HighlightKind kind = HighlightKind::mention;
};
std::vector<InputHighlight> find_input_highlights(std::string_view text);

enum class MediaKind { image, video };
// "[image N]" and "[video N]" with N a decimal number.
struct MediaPlaceholder {
    MediaKind kind = MediaKind::image;
    std::string text;  // the whole placeholder
    size_t start = 0;
    size_t end = 0;
};
std::vector<MediaPlaceholder> find_media_placeholders(std::string_view text);

// ---- file mentions ----

struct FileMentions {
    std::string text;                // the input, unchanged
    std::vector<std::string> files;  // resolved regular files, in mention order (repeats kept)
};
// Each mention outside an e-mail address: an escape of a character that
// would end the mention ("\ ", "\'", "\(") becomes that character (escapes of
// mention characters, as in "C:\Users", stay as written), a leading "~"
// the home directory, a relative path is taken from the current directory,
// links are followed. A regular file is added; anything else that exists (a
// directory, a FIFO, a device) prints "Warning: File skipped (not a regular
// file): <path text>", a missing one "Warning: File not found: <path text>"
// (or "Warning: Invalid path <path text>: <error>"), in yellow on the shared
// console.
FileMentions parse_file_mentions(std::string_view text);
// The path text that, after an at sign, parse_file_mentions reads back as
// `path`: every character that would end the mention gets a backslash, a
// leading "~" component is written "./~". Nothing for a path no mention can
// hand back: one with a line break or another control character, a
// backslash, or bytes that are no UTF-8.
std::optional<std::string> mention_path_text(std::string_view path);

// ---- pasted and dropped paths ----

// One token as a path candidate: trimmed, angle brackets removed, a
// "file://" URL read as its percent-decoded path ("//host/path" for a host
// other than localhost, "/C:/x" as "C:/x"); anything else unchanged.
std::optional<std::string> token_to_path_candidate(std::string_view token);

// The candidate ("~" expanded, links followed) as an existing regular file,
// trying the lookup that takes U+00A0 and U+202F for blanks when the plain
// path is none.
std::optional<std::string> resolve_existing_file(std::string_view candidate);

// Walks the path's components from the root (or the current directory): a
// component that does not exist but holds a blank, U+00A0 or U+202F matches
// the entries whose names are equal once those two are read as blanks; for
// the last component files are preferred, for the others directories; the
// first match by name wins. nullopt when a component finds nothing.
std::optional<std::string> find_path_with_unicode_spaces(std::string_view path);

// The resolved files of a payload made only of paths: each line split like a
// shell line, every token an existing regular file. Empty otherwise.
std::vector<std::string> parse_pasted_file_paths(std::string_view text);

// The one path a payload names (quotes, file URLs, Windows forms, dropped
// paths with unquoted blanks), not checked for existence.
std::optional<std::string> normalize_pasted_path(std::string_view text);
// normalize_pasted_path resolved to an existing regular file.
std::optional<std::string> parse_single_pasted_file_path(std::string_view text);

// A message that starts with a dropped path followed by the user's prompt:
// the file and the offset just past the path, where the prompt begins. For a
// single line starting "/" or "~/" with blanks in it, the longest prefix
// (ending before white space) that is an existing file wins.
std::optional<std::pair<std::string, size_t>> extract_leading_pasted_file_path(std::string_view text);

struct ParsedPastedPathPayload {
    std::vector<std::string> paths;
    std::optional<size_t> token_end;  // set when a prompt follows the leading path
};
// The strict multi-path parse, then the single-path parse, then (only with
// `allow_leading_path`) the leading-path extraction; nullopt when none fits.
std::optional<ParsedPastedPathPayload> parse_pasted_path_payload(std::string_view text,
                                                                 bool allow_leading_path = false);

// ---- media placeholders ----

// The pasted images and videos of the current input, kept in step with the
// placeholders still present in its text. Shared by the chat input and the
// turn runner; every operation takes the tracker's lock.
class MediaTracker {
public:
    // Numbers the record ("[image N]" / "[video N]"), keeps it and returns
    // the placeholder to insert into the input.
    std::string add_media(MediaData record);
    std::string add_image(ImageData image);
    std::string add_video(VideoData video);

    std::vector<MediaData> get_media(MediaKind kind) const;
    std::vector<ImageData> get_images() const;
    std::vector<VideoData> get_videos() const;
    int next_image_id() const;
    int next_video_id() const;

    // Both lists emptied and both counters back to 1.
    void clear();
    // Keeps the records whose placeholder is still in `text`; each kind's
    // next id becomes one more than its highest kept id (1 when none is
    // kept). Without any placeholder in the text, clears everything.
    void sync_to_text(std::string_view text);

private:
    mutable std::mutex mu_;
    std::vector<ImageData> images_;
    std::vector<VideoData> videos_;
    int next_image_id_ = 1;
    int next_video_id_ = 1;
};

}  // namespace vxdiag::agent
