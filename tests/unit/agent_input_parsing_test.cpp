// Input parsing on real temporary trees: file mentions with their warnings,
// pasted and dropped paths (quotes, file URLs, blanks that are U+00A0 or
// U+202F on disk, a prompt after the path), the highlight and placeholder
// patterns, and the media tracker's numbering.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "handler/agent/display/shared_console.hpp"
#include "handler/agent/tui/input_parsing.hpp"
#include "handler/agent/tui/textual_adapter.hpp"
#include "temp_dir.hpp"

namespace agent_input_parsing_test {

using namespace vxdiag::agent;
using namespace std::literals;
using vxdiag::testing_util::TempDir;
namespace fs = std::filesystem;

const std::string NBSP = "\xC2\xA0";
const std::string NNBSP = "\xE2\x80\xAF";

// The shared console's lines while it lives.
class ConsoleLines {
public:
    ConsoleLines()
        : route_([this](const Line& line) {
              std::string text;
              for (const auto& span : line) {
                  text += span.text;
                  if (span.style != "yellow") text += " [style " + span.style + "]";
              }
              lines_.push_back(text);
          }) {}
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
    ConsoleRoute route_;
};

// Runs the test in the directory, then goes back.
class InDir {
public:
    explicit InDir(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~InDir() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

class InputParsingTest : public ::testing::Test {
protected:
    // Real path of a file in the tree (the temporary directory may sit behind a link).
    std::string real(const std::string& name) { return fs::canonical(dir.file(name)).string(); }
    TempDir dir;
};

TEST_F(InputParsingTest, MentionsResolveFilesAndWarnAboutTheRest) {
    dir.write("notes.txt", "n");
    dir.write("my folder/a.txt", "a");
    dir.write("sub/b.txt", "b");
    fs::create_symlink(dir.file("sub/b.txt"), dir.file("link.txt"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    InDir in(dir.path());
    ConsoleLines console;

    auto got = parse_file_mentions("mail bob@example.com about @notes.txt and @my\\ folder/a.txt, "
                                   "@sub then @missing.txt and @notes.txt. plus @link.txt and @notes.txt "
                                   "@fifo @/dev/null");
    EXPECT_EQ(got.text.substr(0, 10), "mail bob@e");
    EXPECT_EQ(got.files, (std::vector<std::string>{real("notes.txt"), real("my folder/a.txt"), real("sub/b.txt"),
                                                   real("notes.txt")}));
    // Not the e-mail address; the missing file and the file with a full stop
    // each warn once. A directory, a FIFO and a device exist: they are named
    // for what they are, and never opened (a FIFO without a writer would hold
    // the call).
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Warning: File skipped (not a regular file): sub",
                                                         "Warning: File not found: missing.txt",
                                                         "Warning: File not found: notes.txt.",
                                                         "Warning: File skipped (not a regular file): fifo",
                                                         "Warning: File skipped (not a regular file): /dev/null"}));
}

// A mentioned file that is not sent (not UTF-8 text: a binary, a Latin-1
// text) is named on the screen as well as in what the model receives.
TEST_F(InputParsingTest, FilesNotSentAreNamedOnTheConsole) {
    const std::string latin1 = dir.write("latin1.txt", "caf\xE9\n");
    const std::string binary = dir.write("prog.bin", std::string("\x7f" "ELF\x00\xff", 6));
    const std::string text = dir.write("ok.txt", "caf\xC3\xA9\n");
    ConsoleLines console;
    std::string sent = build_referenced_input("look", {latin1, text, binary});
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Warning: File not sent (not valid UTF-8 text): " + latin1,
                                                         "Warning: File not sent (not valid UTF-8 text): " + binary}));
    EXPECT_NE(sent.find("### latin1.txt\n[Error reading file: not valid UTF-8 text]"), std::string::npos) << sent;
    EXPECT_NE(sent.find("### prog.bin\n[Error reading file: not valid UTF-8 text]"), std::string::npos) << sent;
    EXPECT_NE(sent.find("caf\xC3\xA9"), std::string::npos) << sent;
}

TEST_F(InputParsingTest, MentionEdgeCases) {
    dir.write("a.txt", "a");
    InDir in(dir.path());
    {
        // An address guard looks at the code point before the at sign.
        ConsoleLines console;
        EXPECT_TRUE(parse_file_mentions("x.y+z@a.txt 100%@a.txt caf\xC3\xA9@a.txt").files.empty());
        EXPECT_TRUE(console.lines().empty());
        EXPECT_EQ(parse_file_mentions("(@a.txt) \xE2\x86\x92@a.txt").files.size(), 2u);
    }
    {
        // Home directory, and an escaped NUL that must not cut the path short.
        const char* old_home = std::getenv("HOME");
        std::string saved = old_home ? old_home : "";
        ::setenv("HOME", dir.path().c_str(), 1);
        ConsoleLines console;
        auto got = parse_file_mentions("@~/a.txt @a.txt\\\0x"s);
        if (old_home) ::setenv("HOME", saved.c_str(), 1);
        else ::unsetenv("HOME");
        EXPECT_EQ(got.files, std::vector<std::string>{real("a.txt")});
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(console.lines()[0], "Warning: Invalid path a.txt\\\0x: embedded null byte"s);
    }
    {
        // A link loop is an invalid path, named with the system's reason.
        fs::create_symlink(dir.file("loop"), dir.file("loop"));
        ConsoleLines console;
        EXPECT_TRUE(parse_file_mentions("@loop/x").files.empty());
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(console.lines()[0].rfind("Warning: Invalid path loop/x: ", 0), 0u) << console.lines()[0];
    }
}

TEST(InputPatternsTest, HighlightsAndPlaceholders) {
    std::string text = "/help-me now @src/a\\ b.c, me@x.org and @~/x:1 @";
    auto h = find_input_highlights(text);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(text.substr(h[0].start, h[0].end - h[0].start), "/help-me");
    EXPECT_EQ(h[0].kind, HighlightKind::command);
    EXPECT_EQ(text.substr(h[1].start, h[1].end - h[1].start), "@src/a\\ b.c");
    EXPECT_EQ(h[1].kind, HighlightKind::mention);
    EXPECT_EQ(text.substr(h[2].start, h[2].end - h[2].start), "@~/x:1");
    EXPECT_TRUE(find_input_highlights("a /help").empty());
    EXPECT_TRUE(find_input_highlights("/ x").empty());

    auto p = find_media_placeholders("[image 1] [image ] [video 22][image 3x] [IMAGE 4] [image 10]");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].text, "[image 1]");
    EXPECT_EQ(p[1].kind, MediaKind::video);
    EXPECT_EQ(p[1].text, "[video 22]");
    EXPECT_EQ(p[2].text, "[image 10]");
}

TEST_F(InputParsingTest, StrictMultiPathPastes) {
    dir.write("one.txt", "1");
    dir.write("two words.txt", "2");
    std::string one = dir.file("one.txt"), two = dir.file("two words.txt");

    EXPECT_EQ(parse_pasted_file_paths("'" + one + "' \"" + two + "\""),
              (std::vector<std::string>{real("one.txt"), real("two words.txt")}));
    EXPECT_EQ(parse_pasted_file_paths("  " + one + "\r\n\n" + dir.path() + "/two\\ words.txt\n"),
              (std::vector<std::string>{real("one.txt"), real("two words.txt")}));
    // One missing file, an unclosed quote, a directory: not a file drop at all.
    EXPECT_TRUE(parse_pasted_file_paths("'" + one + "' '" + dir.file("gone.txt") + "'").empty());
    EXPECT_FALSE(parse_pasted_path_payload("'" + one + "' '" + dir.file("gone.txt") + "'"));
    EXPECT_TRUE(parse_pasted_file_paths("'" + one).empty());
    EXPECT_TRUE(parse_pasted_file_paths(dir.path()).empty());
    EXPECT_TRUE(parse_pasted_file_paths(" \n ").empty());

    auto payload = parse_pasted_path_payload("<" + one + ">\n" + dir.path() + "/'two words.txt'");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->paths, (std::vector<std::string>{real("one.txt"), real("two words.txt")}));
    EXPECT_FALSE(payload->token_end);
}

TEST_F(InputParsingTest, FileUrlsAndWindowsForms) {
    struct Case {
        std::string token;
        std::optional<std::string> candidate;
    };
    const std::vector<Case> cases = {
        {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
        {"file://server/share/x.txt", "//server/share/x.txt"},
        {"file://localhost/etc/x%2Fy", "/etc/x/y"},
        {"file:///C:/x.txt", "C:/x.txt"},
        {"file:///tmp/q.txt?x=1#frag", "/tmp/q.txt"},
        {"  <file:///tmp/a.txt>  ", "/tmp/a.txt"},
        {"file://", std::nullopt},
        {"< >", std::nullopt},
        {"   ", std::nullopt},
        {"relative/x.txt", "relative/x.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(token_to_path_candidate(c.token), c.candidate) << c.token;

    const std::vector<Case> single = {
        {"\"'/tmp/with blank/x.txt'\"", "/tmp/with blank/x.txt"},
        {"C:\\Users\\me\\x.txt", "C:\\Users\\me\\x.txt"},
        {"\\\\server\\share\\x.txt", "\\\\server\\share\\x.txt"},
        {"~/dropped with blanks.txt", "~/dropped with blanks.txt"},
        {"'just one'", "just one"},
        {"two words", std::nullopt},
        {"'unclosed", std::nullopt},
        {"/one/line\n/two/lines", std::nullopt},
        {"file:///C:/Users/x.txt", "C:/Users/x.txt"},
    };
    for (const auto& c : single) EXPECT_EQ(normalize_pasted_path(c.token), c.candidate) << c.token;

    dir.write("a b.txt", "x");
    std::string url = "file://" + dir.path() + "/a%20b.txt";
    EXPECT_EQ(parse_single_pasted_file_path(url), real("a b.txt"));
    auto payload = parse_pasted_path_payload(url);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->paths, std::vector<std::string>{real("a b.txt")});
}

TEST_F(InputParsingTest, UnicodeBlanksOnDiskMatchPlainBlanks) {
    // Screenshots are saved with U+202F before "PM"; the pasted text has a blank.
    std::string shot = "Shot 1.02" + NNBSP + "PM.png";
    dir.write("dir" + NBSP + "one/" + shot, "png");
    dir.write("dir one.txt", "a file where a directory is wanted");
    std::string typed = dir.path() + "/dir one/Shot 1.02 PM.png";
    EXPECT_EQ(parse_single_pasted_file_path(typed), real("dir" + NBSP + "one/" + shot));
    EXPECT_EQ(parse_pasted_file_paths("'" + typed + "'"), std::vector<std::string>{real("dir" + NBSP + "one/" + shot)});

    // Among several matches the last component prefers files, the others
    // directories, then the first by name.
    dir.write("pick/x" + NBSP + "y/file.txt", "dir child");
    dir.write("pick/x" + NNBSP + "y", "a file");
    dir.write("pick/x y2" + NBSP + "z", "file one");
    dir.write("pick/x y2" + NNBSP + "z", "file two");
    fs::create_directories(dir.file("pick/q" + NBSP + "r"));
    EXPECT_EQ(find_path_with_unicode_spaces(dir.path() + "/pick/x y/file.txt"), dir.file("pick/x" + NBSP + "y/file.txt"));
    EXPECT_EQ(find_path_with_unicode_spaces(dir.path() + "/pick/x y"), dir.file("pick/x" + NNBSP + "y"));
    // U+202F sorts after U+00A0 byte for byte.
    EXPECT_EQ(find_path_with_unicode_spaces(dir.path() + "/pick/x y2 z"), dir.file("pick/x y2" + NBSP + "z"));
    EXPECT_EQ(resolve_existing_file(dir.path() + "/pick/q r"), std::nullopt);  // a directory is no file
    EXPECT_EQ(find_path_with_unicode_spaces(dir.path() + "/pick/nospace/f"), std::nullopt);
    {
        InDir in(dir.path());
        EXPECT_EQ(resolve_existing_file("pick/x y/file.txt"), real("pick/x" + NBSP + "y/file.txt"));
    }
}

TEST_F(InputParsingTest, LeadingPathWithAPrompt) {
    dir.write("my report.txt", "r");
    dir.write("my report", "shorter prefix, also a file");
    dir.write("plain.txt", "p");
    std::string base = dir.path();

    std::string text = base + "/my report.txt what does it say?";
    auto got = extract_leading_pasted_file_path(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, real("my report.txt"));
    EXPECT_EQ(got->second, (base + "/my report.txt").size());
    EXPECT_EQ(text.substr(got->second), " what does it say?");

    // A first token that is a file wins at once, quoted or not; leading
    // blanks count in the offset.
    text = "  " + base + "/plain.txt   explain";
    got = extract_leading_pasted_file_path(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, real("plain.txt"));
    EXPECT_EQ(text.substr(got->second), "   explain");
    text = "'" + base + "/my report.txt' summarise it";
    got = extract_leading_pasted_file_path(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(text.substr(got->second), " summarise it");

    EXPECT_FALSE(extract_leading_pasted_file_path("'" + base + "/my report.txt summarise"));  // no closing quote
    EXPECT_FALSE(extract_leading_pasted_file_path(base + "/nothing here at all"));
    EXPECT_FALSE(extract_leading_pasted_file_path(base + "/my report.txt\nsecond line"));
    EXPECT_FALSE(extract_leading_pasted_file_path(""));

    // Only the combined entry with allow_leading_path reports where the prompt starts.
    text = base + "/my report.txt what?";
    EXPECT_FALSE(parse_pasted_path_payload(text));
    auto payload = parse_pasted_path_payload(text, true);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->paths, std::vector<std::string>{real("my report.txt")});
    EXPECT_EQ(payload->token_end, (base + "/my report.txt").size());
}

TEST_F(InputParsingTest, HostilePastesGiveNoPath) {
    dir.write("a.txt", "a");
    std::string file = dir.file("a.txt");
    // A NUL byte would cut the name short for the system: never the file before it.
    for (const auto& text : {file + "\0junk"s, "'"s + file + "\0x'"s, "file://"s + file + "%00x"s}) {
        EXPECT_FALSE(parse_pasted_path_payload(text, true)) << text;
        EXPECT_TRUE(parse_pasted_file_paths(text).empty()) << text;
    }
    // A megabyte of words on one line, starting like a path: no path, no
    // error, and quickly (each candidate longer than a path can be is skipped).
    std::string big = dir.path() + "/";
    while (big.size() < (1u << 20)) big += "word another \"quoted\" ";
    EXPECT_FALSE(parse_pasted_path_payload(big, true));
    std::string lines;
    while (lines.size() < (1u << 20)) lines += "some pasted log line with words\n";
    EXPECT_FALSE(parse_pasted_path_payload(lines, true));
    EXPECT_FALSE(parse_pasted_path_payload(std::string(1u << 20, 'x'), true));
}

TEST(MediaTrackerTest, PlaceholdersFollowTheText) {
    MediaTracker tracker;
    EXPECT_EQ(tracker.add_image(ImageData{"AAAA", "png"}), "[image 1]");
    EXPECT_EQ(tracker.add_media(VideoData{"BBBB", "mp4"}), "[video 1]");
    EXPECT_EQ(tracker.add_media(ImageData{"CCCC", "jpeg"}), "[image 2]");
    EXPECT_EQ(tracker.add_image(ImageData{"DDDD", "gif"}), "[image 3]");

    // The user deletes image 2: the others stay, the next id follows the highest.
    tracker.sync_to_text("look [image 1] and [image 3] [video 1]");
    ASSERT_EQ(tracker.get_images().size(), 2u);
    EXPECT_EQ(tracker.get_images()[1].base64_data, "DDDD");
    EXPECT_EQ(tracker.next_image_id(), 4);

    // Ids 1 and 3; deleting 1 keeps 3 and the next is 4.
    tracker.sync_to_text("[image 3] [video 1]");
    ASSERT_EQ(tracker.get_images().size(), 1u);
    EXPECT_EQ(tracker.get_images()[0].placeholder, "[image 3]");
    EXPECT_EQ(tracker.add_image(ImageData{"EEEE", "png"}), "[image 4]");
    EXPECT_EQ(std::get<ImageData>(tracker.get_media(MediaKind::image).back()).base64_data, "EEEE");

    // Deleting the last image leaves the video: the image counter starts again.
    tracker.sync_to_text("[video 1] only");
    EXPECT_TRUE(tracker.get_images().empty());
    EXPECT_EQ(tracker.next_image_id(), 1);
    EXPECT_EQ(tracker.next_video_id(), 2);
    EXPECT_EQ(tracker.get_videos().size(), 1u);

    // Deleting every placeholder resets both.
    tracker.sync_to_text("no placeholders [image 9]x");
    tracker.sync_to_text("plain text");
    EXPECT_TRUE(tracker.get_videos().empty());
    EXPECT_EQ(tracker.add_image(ImageData{"FFFF", "png"}), "[image 1]");
    EXPECT_EQ(tracker.add_video(VideoData{"GGGG", "webm"}), "[video 1]");
    tracker.clear();
    EXPECT_TRUE(tracker.get_media(MediaKind::video).empty());
    EXPECT_EQ(tracker.next_video_id(), 1);
}

}  // namespace agent_input_parsing_test
