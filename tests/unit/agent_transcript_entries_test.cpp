// The transcript's entries headless, on the fake clock with TZ=UTC: the
// prompt's mode glyph and highlights, the creation-time toast, the skill
// body's preview, hints and toggling, the reply's streaming operations and
// control bytes drawn as glyphs, the diff, error and note entries, the link
// click of a note, and the conversion of records to widgets and back.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "agent_log_capture.hpp"
#include "env_guard.hpp"
#include "handler/agent/display/glyphs.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/messages.hpp"
#include "handler/agent/tui/widgets/skill_message.hpp"
#include "termui/pilot.hpp"

namespace agent_transcript_entries_test {

using namespace vxdiag;
using namespace vxdiag::agent;
using transcript::MessageData;
using transcript::MessageStore;
using transcript::MessageType;
using transcript::ToolStatus;
using vxdiag::termui::testing::Pilot;
using vxdiag::testing_util::AgentLogCapture;
using vxdiag::testing_util::EnvGuard;

// 2026-03-05 15:07:09 UTC.
constexpr double kMar5 = 1772723229.0;

// The test app is also a TranscriptHost backed by its own MessageStore. This lets a clicked entry
// find its record, and the record's timestamp, through message_store.
class TranscriptApp : public ThemedApp, public TranscriptHost {
public:
    using ThemedApp::ThemedApp;
    MessageStore store;
    MessageStore& message_store() override { return store; }
};

// Trailing blanks are cut off. On an all-blank row, find_last_not_of returns npos, npos + 1 wraps
// to 0, and the whole row is erased.
std::string trimmed(std::string row) {
    row.erase(row.find_last_not_of(' ') + 1);
    return row;
}

// An application with a column of entries, mounted the way the application
// mounts them: a record made from the widget, the widget given its id.
struct Transcript {
    // The guard is declared first, so it records TZ and UI_CHARSET_MODE before set_env changes
    // them, and it puts them back when the fixture is destroyed.
    EnvGuard env{{"TZ", "UI_CHARSET_MODE"}};
    Pilot pilot;
    TranscriptApp app;
    termui::Vertical* box;

    // Members are built in declaration order, so the pilot exists before set_env reads its
    // options, and the app is built only after TZ is UTC and the charset is unicode.
    explicit Transcript(int width = 80, int height = 30) : pilot(width, height), app(set_env(pilot.options())) {
        box = app.mount(std::make_unique<termui::Vertical>(termui::Widget::Props{.id = "messages"}));
        pilot.attach(app);
    }
    ~Transcript() { tzset(); }

    // tzset makes the C library read TZ again; without it, local-time formatting would keep the
    // zone it had already loaded.
    static termui::AppOptions set_env(termui::AppOptions o) {
        EnvGuard::set("TZ", "UTC");
        EnvGuard::set("UI_CHARSET_MODE", "unicode");
        tzset();
        return o;
    }

    // Entries are mounted the way the application mounts them. The record is taken from the widget
    // before mounting. A widget without an id takes the record's generated id, so a click can find
    // its record. A given timestamp replaces the capture time, so toasts show a known time.
    template <class W>
    W* add(std::unique_ptr<W> w, std::optional<double> timestamp = std::nullopt) {
        MessageData record = MessageData::from_widget(*w);
        if (w->id().empty()) w->set_id(record.id);
        if (timestamp) record.timestamp = *timestamp;
        app.store.append(std::move(record));
        W* raw = box->mount(std::move(w));
        pilot.settle();
        return raw;
    }
    // This mounts without adding a store record, for entries whose behaviour without a record is
    // under test.
    template <class W>
    W* mount(std::unique_ptr<W> w) {
        W* raw = box->mount(std::move(w));
        pilot.settle();
        return raw;
    }

    // This collects the text of every Toast in the widget tree; a toast that has timed out no
    // longer appears.
    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (auto* w : app.walk_widgets())
            if (auto* t = dynamic_cast<termui::Toast*>(w)) out.push_back(t->text());
        return out;
    }
    // The screen position of the first cell of `text`.
    std::optional<std::pair<int, int>> find(const std::string& text) const {
        // Rows are searched from the top and the first match wins, so text shown twice resolves to
        // its upper occurrence.
        auto snap = pilot.snapshot();
        for (int y = 0; y < app.size().height; ++y) {
            const std::string row = snap.row(y);
            const size_t at = row.find(text);
            if (at == std::string::npos) continue;
            // Columns count cells; the rows here are single-width text before the match.
            int col = 0;
            // Bytes that are not UTF-8 continuation bytes (10xxxxxx) are counted to turn a byte
            // offset into a column. For example, "│ @" has '@' at byte 4 and column 2, because "│"
            // takes three bytes.
            for (size_t i = 0; i < at; ++i)
                if ((static_cast<unsigned char>(row[i]) & 0xC0) != 0x80) ++col;
            return std::make_pair(col, y);
        }
        return std::nullopt;
    }
    // An ASSERT inside this helper returns only from the helper; the calling test goes on with
    // whatever state it has.
    void click_text(const std::string& text) {
        auto at = find(text);
        ASSERT_TRUE(at) << text << " not on screen:\n" << pilot.snapshot().text();
        pilot.click(at->first, at->second);
        pilot.settle();
    }
    // offset picks a cell to the right of the match's first cell. On a miss, the failure is
    // recorded and an empty Cell is returned, so the caller's checks fail instead of crashing.
    termui::Cell cell_of(const std::string& text, int offset = 0) const {
        auto at = find(text);
        EXPECT_TRUE(at) << text;
        return at ? pilot.snapshot().screen.at(at->first + offset, at->second) : termui::Cell{};
    }
    termui::Color color(std::string_view hex_color) const { return hex(hex_color); }
    ThemeColors colors() const { return get_theme_colors(app); }
    bool shows(const std::string& text) const { return find(text).has_value(); }
};

// The time shows the abbreviated month, an unpadded day and a 12-hour clock with AM/PM, in the
// local zone taken from TZ. Fractions of a second are truncated.
TEST(TranscriptEntries, MessageTimeIsLocalEnglishAndTwelveHour) {
    EnvGuard env({"TZ"});
    EnvGuard::set("TZ", "UTC");
    tzset();
    struct Case {
        double t;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{kMar5, "Mar 5, 3:07:09 PM"},
                                           {kMar5 + 0.999, "Mar 5, 3:07:09 PM"},  // the fraction never rounds up
                                           {1772668800.0, "Mar 5, 12:00:00 AM"},   // midnight
                                           {1772712000.0 + 5, "Mar 5, 12:00:05 PM"},  // noon
                                           {1767225599.0, "Dec 31, 11:59:59 PM"}})
        EXPECT_EQ(format_message_time(c.t), c.text) << c.t;
    // Kolkata is UTC+5:30, so 15:07:09 becomes 20:37:09, shown as 8:37:09 PM.
    EnvGuard::set("TZ", "Asia/Kolkata");
    tzset();
    EXPECT_EQ(format_message_time(kMar5), "Mar 5, 8:37:09 PM");
    EnvGuard::set("TZ", "UTC");
    tzset();
}

// A leading "!" is drawn as "$", a leading "/" keeps "/", and a plain prompt gets ">". The lead
// glyph is bold in the mode's colour, and the border takes the mode's theme variable.
TEST(TranscriptEntries, PromptLeadsWithItsModeGlyphInTheModeColour) {
    Transcript t;
    const ThemeColors c = t.colors();
    struct Case {
        std::string content, shown, lead_color, border_var, mode_class;
    };
    const std::vector<Case> cases = {
        {"!ls -la /tmp", "$ ls -la /tmp", c.mode_bash(), "mode-bash", "-mode-shell"},
        {"/help me", "/ help me", c.mode_command(), "mode-command", "-mode-command"},
        {"why slow?", "> why slow?", c.primary(), "primary", ""},
    };
    // Each prompt is removed once it has been checked, so the next find cannot match an earlier
    // entry.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.content);
        auto* w = t.add(std::make_unique<UserMessage>(k.content));
        auto at = t.find(k.shown);
        ASSERT_TRUE(at) << t.pilot.snapshot().text();
        const termui::Cell lead = t.pilot.snapshot().cell(at->first, at->second);
        EXPECT_EQ(lead.style.fg, t.color(k.lead_color));
        EXPECT_TRUE(lead.style.attrs & termui::kBold);
        // The wide border left of the padding, in the mode's colour.
        EXPECT_EQ(t.pilot.snapshot().cell(at->first - 2, at->second).style.fg, *t.app.variable(k.border_var));
        if (!k.mode_class.empty()) EXPECT_TRUE(w->has_class(k.mode_class));
        EXPECT_FALSE(w->has_class("-ascii"));
        w->remove();
        t.pilot.settle();
    }
}

TEST(TranscriptEntries, PromptHighlightsMentionsButNotAddresses) {
    Transcript t;
    const ThemeColors c = t.colors();
    // The text holds three cases: an e-mail address, a mention ended by a comma, and a mention
    // whose path contains a backslash-escaped blank.
    t.add(std::make_unique<UserMessage>("mail ops@example.com about @logs/vx_server.log, then @a\\ b.txt!"));
    ASSERT_TRUE(t.shows("ops@example.com")) << t.pilot.snapshot().text();
    // An at sign after a letter belongs to an address: plain.
    const auto& at_sign = t.cell_of("@example");
    EXPECT_FALSE(at_sign.style.attrs & termui::kBold);
    EXPECT_NE(at_sign.style.fg, t.color(c.primary()));
    // A mention after a blank: bold primary up to the first character that is no path character.
    for (int i : {0, 5, 18}) {
        const auto& cell = t.cell_of("@logs/vx_server.log", i);
        EXPECT_TRUE(cell.style.attrs & termui::kBold) << i;
        EXPECT_EQ(cell.style.fg, t.color(c.primary())) << i;
    }
    EXPECT_FALSE(t.cell_of("@logs/vx_server.log,", 19).style.attrs & termui::kBold) << "the comma ends it";
    // An escaped blank belongs to the path.
    EXPECT_TRUE(t.cell_of("@a\\ b.txt!", 8).style.attrs & termui::kBold);
    EXPECT_FALSE(t.cell_of("@a\\ b.txt!", 9).style.attrs & termui::kBold);

    // A slash command word in the warning colour, only at the very start.
    t.add(std::make_unique<UserMessage>("//compact now /not"));
    const auto& slash = t.cell_of("/compact");
    EXPECT_EQ(slash.style.fg, t.color(c.warning()));
    EXPECT_TRUE(slash.style.attrs & termui::kBold);
    EXPECT_FALSE(t.cell_of("/not").style.attrs & termui::kBold);
}

// A queued prompt is mounted without a record. It is drawn at 0.6 opacity and keeps the "$" lead
// glyph, but gets no mode class.
TEST(TranscriptEntries, QueuedPromptIsMutedAndFaded) {
    Transcript t;
    auto* w = t.mount(std::make_unique<QueuedUserMessage>("!make test"));
    ASSERT_TRUE(t.shows("$ make test")) << t.pilot.snapshot().text();
    EXPECT_DOUBLE_EQ(w->style().opacity, 0.6);
    EXPECT_FALSE(w->has_class("-mode-shell"));
    // The store has no kind for it.
    EXPECT_EQ(MessageData::from_widget(*w).content, "[Unknown widget: QueuedUserMessage]");
}

// A click on any entry kind shows its record's time in a toast for three seconds: the toast is
// still present at 2.9 s and gone at 3.1 s.
TEST(TranscriptEntries, ClickShowsTheCreationTimeForThreeSeconds) {
    Transcript t;
    t.add(std::make_unique<UserMessage>("first"), kMar5);
    t.add(std::make_unique<ErrorMessage>("disk full"), kMar5 + 60);
    auto* reply = t.add(std::make_unique<AssistantMessage>(), kMar5 + 3600);
    reply->set_content("the answer");
    t.add(std::make_unique<DiffMessage>("--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n", "a.txt"), kMar5 + 7200);
    t.pilot.settle();

    t.click_text("first");
    EXPECT_EQ(t.toasts(), std::vector<std::string>{"Mar 5, 3:07:09 PM"});
    t.pilot.advance(2.9);
    EXPECT_EQ(t.toasts().size(), 1u);
    t.pilot.advance(0.2);
    EXPECT_TRUE(t.toasts().empty());

    // Three clicks in a row stack three toasts in click order, one for each entry's own timestamp.
    t.click_text("disk full");
    t.click_text("the answer");
    t.click_text("File: a.txt");
    EXPECT_EQ(t.toasts(), (std::vector<std::string>{"Mar 5, 3:08:09 PM", "Mar 5, 4:07:09 PM", "Mar 5, 5:07:09 PM"}));
    // Moving past three seconds clears the stacked toasts before the cases that expect none.
    t.pilot.advance(3.1);

    // No record, no id, no host: nothing.
    t.app.store.clear();
    t.click_text("first");
    t.mount(std::make_unique<UserMessage>("no id"));
    t.click_text("no id");
    EXPECT_TRUE(t.toasts().empty());

    // A plain ThemedApp is not a TranscriptHost, so even an id shaped like a record id yields no
    // toast.
    Pilot pilot(40, 6);
    ThemedApp plain(pilot.options());
    plain.mount(std::make_unique<UserMessage>("elsewhere", termui::Widget::Props{.id = "msg-00000001"}));
    pilot.attach(plain);
    pilot.click(3, 0);
    pilot.settle();
    for (auto* w : plain.walk_widgets()) EXPECT_EQ(dynamic_cast<termui::Toast*>(w), nullptr);
}

// This builds n lines, "step 1" to "step n", each ending in a newline.
std::string numbered_lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "step " + std::to_string(i) + "\n";
    return out;
}

// A long skill body starts collapsed. Its front matter is stripped, and none of its lines are
// shown or even rendered until the first expand.
TEST(TranscriptEntries, LongSkillBodyWaitsBehindItsHint) {
    Transcript t;
    auto* w = t.add(std::make_unique<SkillMessage>("triage", "Find the slow queries", "user",
                                                   "---\nname: triage\n---\n" + numbered_lines(10), "tenant 1004"));
    const std::string more = get_glyphs().ellipsis + " 6 more lines \u2014 click or Ctrl+O to expand";
    EXPECT_EQ(w->hint_text(), more);
    EXPECT_TRUE(t.shows("/ skill:triage [user]"));
    EXPECT_TRUE(t.shows("User request: tenant 1004"));
    EXPECT_FALSE(t.shows("step 1"));
    EXPECT_FALSE(w->rendered());
    // The header uses the "skill" theme variable as its colour.
    EXPECT_EQ(t.cell_of("/ skill:triage").style.fg, *t.app.variable("skill"));

    // The request line keeps its click for selecting text.
    t.click_text("User request");
    EXPECT_FALSE(w->expanded());

    t.click_text("/ skill:triage");
    EXPECT_TRUE(w->expanded());
    EXPECT_TRUE(t.shows("step 1"));
    EXPECT_TRUE(t.shows("step 10"));
    // Once expanded, the body shows its numbered lines without the front matter.
    EXPECT_FALSE(t.shows("name: triage"));
    EXPECT_EQ(w->hint_text(), "click or Ctrl+O to collapse");
    EXPECT_TRUE(t.toasts().empty()) << "a toggle shows no time";

    // The body's own click goes on (no toggle); the hint and the description toggle.
    t.click_text("step 3");
    EXPECT_TRUE(w->expanded());
    t.click_text("click or Ctrl+O to collapse");
    EXPECT_FALSE(w->expanded());
    EXPECT_FALSE(t.shows("step 1"));
    EXPECT_EQ(w->hint_text(), more);
    t.click_text("Find the slow queries");
    EXPECT_TRUE(w->expanded());
    w->toggle_body();
    EXPECT_FALSE(w->expanded());
    // Rendered once: the body area holds the one view it got first.
    w->toggle_body();
    t.pilot.settle();
    // After repeated toggles, the "skill-md" area still has exactly one child, so the rendered
    // view is hidden and shown again rather than rebuilt.
    EXPECT_EQ(w->find("skill-md")->children().size(), 1u);
}

// A three-line body is expanded and rendered at once with an empty hint. Toggling hides and shows
// it without ever adding a hint, and a missing source leaves no brackets in the header.
TEST(TranscriptEntries, ShortSkillBodyIsShownAtOnceWithoutHint) {
    Transcript t;
    auto* w = t.add(std::make_unique<SkillMessage>("check", "", "", "one\ntwo\nthree"));
    EXPECT_TRUE(w->expanded());
    EXPECT_TRUE(w->rendered());
    EXPECT_TRUE(t.shows("three"));
    EXPECT_EQ(w->hint_text(), "");
    w->toggle_body();
    t.pilot.settle();
    EXPECT_FALSE(t.shows("one"));
    EXPECT_EQ(w->hint_text(), "");
    w->toggle_body();
    t.pilot.settle();
    EXPECT_TRUE(t.shows("one"));
    EXPECT_FALSE(t.shows("[")) << "no source, no brackets";
}

TEST(TranscriptEntries, SkillBodyEdgeForms) {
    Transcript t;
    // Front matter only before one line of text: that line alone.
    auto* fm = t.add(std::make_unique<SkillMessage>("fm", "", "", "  \n---\nname: fm\n---\n\nOnly this line."));
    EXPECT_TRUE(fm->expanded());
    EXPECT_TRUE(t.shows("Only this line."));
    EXPECT_FALSE(t.shows("name: fm"));

    // Few lines but many characters: the hint without a count.
    auto* wide = t.add(std::make_unique<SkillMessage>("wide", "", "", std::string(301, 'x') + "\nend"));
    EXPECT_FALSE(wide->expanded());
    EXPECT_EQ(wide->hint_text(), "click or Ctrl+O to expand");
    wide->toggle_body();
    EXPECT_EQ(wide->hint_text(), "click or Ctrl+O to collapse");

    // A blank body: nothing to toggle, a click on the header shows the time.
    auto* blank = t.add(std::make_unique<SkillMessage>("blank", "", "", "---\nname: blank\n---\n  \n"), kMar5);
    blank->toggle_body();
    EXPECT_FALSE(blank->expanded());
    t.click_text("/ skill:blank");
    EXPECT_FALSE(blank->expanded());
    EXPECT_EQ(t.toasts(), std::vector<std::string>{"Mar 5, 3:07:09 PM"});

    struct Case {
        std::string body, stripped;
    };
    // The front-matter cases are: blank lines after the block are dropped, leading white space
    // before "---" is allowed, a block without a closing line is left unchanged, text before the
    // first "---" means there is no front matter, and an empty block leaves nothing.
    for (const auto& c : std::vector<Case>{
             {"---\na: 1\n---\n\n\nbody", "body"},
             {"\n\t---\na: 1\n---body", "body"},  // taken from the text without its leading white space
             {"--- \na\n", "--- \na\n"},          // no closing line: unchanged
             {"no front matter\n---\n", "no front matter\n---\n"},
             {"---", "---"},
             {"---\n---", ""}}) {
        EXPECT_EQ(strip_frontmatter(c.body), c.stripped) << c.body;
    }
}

// An empty append starts no stream, but the first non-empty append does. The markdown is drawn as
// it arrives. stop_stream can be called twice, and content() keeps the raw markdown text.
TEST(TranscriptEntries, ReplyStreamsAndSettles) {
    Transcript t;
    auto* w = t.add(std::make_unique<AssistantMessage>());
    w->append_content("");
    EXPECT_FALSE(w->has_stream());
    EXPECT_EQ(w->content(), "");
    w->append_content("Hello ");
    w->append_content("**world**");
    EXPECT_TRUE(w->has_stream());
    t.pilot.settle();
    EXPECT_TRUE(t.shows("Hello world")) << t.pilot.snapshot().text();
    EXPECT_TRUE(t.cell_of("world").style.attrs & termui::kBold);
    w->stop_stream();
    w->stop_stream();
    EXPECT_FALSE(w->has_stream());
    EXPECT_EQ(w->content(), "Hello **world**");

    // set_content while streaming: the stream ends and exactly the new text shows.
    w->append_content(" and more");
    ASSERT_TRUE(w->has_stream());
    // set_content ends an open stream and replaces everything shown, so none of the earlier
    // streamed text stays on screen.
    w->set_content("Replaced.");
    t.pilot.settle();
    EXPECT_FALSE(w->has_stream());
    EXPECT_EQ(w->markdown().markdown(), "Replaced.");
    EXPECT_TRUE(t.shows("Replaced."));
    EXPECT_FALSE(t.shows("Hello"));

    // Text given at construction waits for the caller.
    auto* held = t.add(std::make_unique<AssistantMessage>("held *text*"));
    EXPECT_FALSE(t.shows("held"));
    held->write_initial_content();
    EXPECT_TRUE(held->has_stream());
    t.pilot.settle();
    EXPECT_TRUE(t.shows("held text"));
    held->stop_stream();
    EXPECT_EQ(held->markdown().markdown(), "held *text*");
    auto* empty = t.add(std::make_unique<AssistantMessage>());
    empty->write_initial_content();
    EXPECT_FALSE(empty->has_stream());
}

// ESC and BEL bytes in a reply, including those inside a code block, are drawn as the visible
// glyphs U+241B and U+2407. The raw sequences never reach the terminal output.
TEST(TranscriptEntries, ReplyControlBytesAreDrawnAsGlyphs) {
    Transcript t;
    auto* w = t.add(std::make_unique<AssistantMessage>());
    // The output is cleared first, so only bytes written after the append are examined.
    t.pilot.terminal().clear_output();
    w->append_content("plain \x1b[31mred\x1b[0m and a bell\x07\n\n```\n\x1b]52;c;aGk=\x07\n```\n");
    w->stop_stream();
    t.pilot.settle();
    const std::string out = t.pilot.terminal().output();
    EXPECT_EQ(out.find("\x1b[31m"), std::string::npos);
    EXPECT_EQ(out.find("\x1b]52"), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_TRUE(t.shows("\u241b[31mred\u241b[0m")) << t.pilot.snapshot().text();
    EXPECT_TRUE(t.shows("\u241b]52;c;aGk=\u2407"));
}

TEST(TranscriptEntries, DiffErrorAndNotes) {
    Transcript t;
    const ThemeColors c = t.colors();
    auto* diff = t.add(std::make_unique<DiffMessage>("--- a/x\n+++ b/x\n@@ -3,2 +3,2 @@\n keep\n-old\n+new\n", "conf/x.yml"));
    EXPECT_TRUE(t.cell_of("File: conf/x.yml").style.attrs & termui::kBold);
    auto file_row = t.find("File: conf/x.yml")->second;
    // The row below the file header holds only border glyphs and blanks, so find_first_not_of
    // finds nothing.
    EXPECT_EQ(trimmed(t.pilot.snapshot().row(file_row + 1)).find_first_not_of("\u2502 "), std::string::npos)
        << "a blank row below the header";
    // The count covers one added and one removed line; the "---" and "+++" header lines and the
    // context line are not counted.
    EXPECT_TRUE(t.shows("+1 -1"));
    EXPECT_TRUE(t.shows("old"));
    EXPECT_EQ(diff->style().box.border[0], termui::BorderKind::Solid);
    // With an empty diff and no path, the entry has no header, just the single "No changes
    // detected" line.
    auto* no_path = t.add(std::make_unique<DiffMessage>("", ""));
    EXPECT_EQ(no_path->children().size(), 1u) << "no header, the one note line";
    EXPECT_TRUE(t.shows("No changes detected"));

    t.add(std::make_unique<ErrorMessage>("connection refused"));
    const auto& err = t.cell_of("Error: connection refused");
    EXPECT_EQ(err.style.fg, t.color(c.error()));
    EXPECT_TRUE(err.style.attrs & termui::kBold);
    // An error entry is drawn in bold with the error colour, on the error-muted background, with
    // an "Error: " prefix.
    EXPECT_EQ(err.style.bg, *t.app.variable("error-muted"));

    // A plain-text note is italic and dim, while a note built from styled lines keeps each span's
    // own style and is not dimmed.
    t.add(std::make_unique<AppMessage>("Switched to cluster prod."));
    const auto& note = t.cell_of("Switched");
    EXPECT_TRUE(note.style.attrs & termui::kItalic);
    EXPECT_TRUE(note.style.attrs & termui::kDim);
    termui::Style own;
    own.fg = termui::Color::indexed(2);
    t.add(std::make_unique<AppMessage>(std::vector<termui::Line>{{{"Model: ", {}}, {"gpt-x", own}}}));
    EXPECT_EQ(t.cell_of("gpt-x").style.fg, termui::Color::indexed(2));
    EXPECT_FALSE(t.cell_of("Model: ").style.attrs & termui::kDim) << "a styled note keeps its own styles";

    // Without text, a summarization entry has no raw message and shows the checkmark default. Its
    // label is bold in the primary colour and not italic, and text that is given is kept as the
    // raw message.
    auto* off = t.add(std::make_unique<SummarizationMessage>());
    EXPECT_EQ(off->raw_message(), std::nullopt);
    EXPECT_EQ(off->plain_text(), get_glyphs().checkmark + " Conversation offloaded");
    const auto& sum = t.cell_of("Conversation offloaded");
    EXPECT_EQ(sum.style.fg, t.color(c.primary()));
    EXPECT_TRUE(sum.style.attrs & termui::kBold);
    EXPECT_FALSE(sum.style.attrs & termui::kItalic);
    auto* noted = t.add(std::make_unique<SummarizationMessage>("Offloaded 40 messages."));
    EXPECT_EQ(noted->raw_message(), "Offloaded 40 messages.");
    EXPECT_TRUE(t.cell_of("Offloaded 40").style.attrs & termui::kBold);
}

// A click on a link in a note passes the link to the app's open_link hook. Stopping the click in
// the hook still lets the time toast appear.
TEST(TranscriptEntries, NoteClickOpensTheLinkThenShowsTheTime) {
    Transcript t;
    std::vector<std::string> opened;
    bool launch = true;
    t.app.open_link = [&](termui::Click& click) {
        opened.push_back(click.link);
        if (launch) click.stop();
    };
    termui::Style link;
    // The link holds a query, a semicolon and quotes, and it must reach the hook byte for byte.
    link.link = "https://example.com/docs?a=1;b='2'";
    t.add(std::make_unique<AppMessage>(std::vector<termui::Line>{{{"See ", {}}, {"the docs", link}, {" now", {}}}}),
          kMar5);
    t.click_text("the docs");
    EXPECT_EQ(opened, std::vector<std::string>{link.link});
    EXPECT_EQ(t.toasts(), std::vector<std::string>{"Mar 5, 3:07:09 PM"});
    t.pilot.advance(3.1);
    // Plain text carries no link: the hook is not asked.
    t.click_text("See");
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(t.toasts().size(), 1u);
    // Without a hook nothing opens and the time still shows.
    t.app.open_link = nullptr;
    t.pilot.advance(3.1);
    t.click_text("the docs");
    EXPECT_EQ(t.toasts().size(), 1u);
}

// No mode, an empty mode, "shell" and "command" map to colours without logging. An unknown mode
// logs a warning and falls back to the primary colour.
TEST(TranscriptEntries, ModeColours) {
    AgentLogCapture log;
    const ThemeColors& c = DARK_COLORS;
    EXPECT_EQ(mode_color(std::nullopt, c), c.primary());
    EXPECT_EQ(mode_color("", c), c.primary());
    EXPECT_EQ(mode_color("shell", c), c.mode_bash());
    EXPECT_EQ(mode_color("command", c), c.mode_command());
    EXPECT_FALSE(log.contains("Missing color"));
    EXPECT_EQ(mode_color("python", c), c.primary());
    EXPECT_TRUE(log.contains("Missing color for mode 'python'; falling back to primary."));
}

// The charset is switched to ascii after the app is built, so entries mounted afterwards read it
// at mount time. Each of them gets ASCII border slot 3 while keeping its kind's border colour.
TEST(TranscriptEntries, AsciiModeMarksEntriesForAsciiBorders) {
    Transcript t;
    EnvGuard::set("UI_CHARSET_MODE", "ascii");
    auto* user = t.add(std::make_unique<UserMessage>("!ls"));
    auto* queued = t.mount(std::make_unique<QueuedUserMessage>("later"));
    auto* skill = t.add(std::make_unique<SkillMessage>("s", "", "", "body"));
    auto* err = t.add(std::make_unique<ErrorMessage>("bad"));
    auto* diff = t.add(std::make_unique<DiffMessage>("+a\n"));
    EXPECT_TRUE(user->has_class("-ascii") && user->has_class("-mode-shell"));
    EXPECT_TRUE(queued->has_class("-ascii"));
    EXPECT_EQ(user->style().box.border[3], termui::BorderKind::Ascii);
    EXPECT_EQ(user->style().border_color[3].color, *t.app.variable("mode-bash"));
    for (termui::Widget* w : std::vector<termui::Widget*>{queued, skill, err, diff})
        EXPECT_EQ(w->style().box.border[3], termui::BorderKind::Ascii) << w->type_name();
    EXPECT_EQ(skill->style().border_color[3].color, *t.app.variable("skill"));
    EXPECT_EQ(err->style().border_color[3].color, *t.app.variable("error"));
}

// ---- records to widgets and back ----

TEST(TranscriptConversion, EveryKindRoundTrips) {
    // Each record kind is turned into a widget, mounted, and read back. Type, id and every
    // kind-specific field must survive the round trip; only the timestamp is new.
    Transcript t;
    const Value args{{"sql", "select 1"}, {"limit", 5}};
    std::vector<MessageData> records;
    records.emplace_back(transcript::MessageFields{.type = MessageType::User, .content = "!df -h", .id = "msg-00000001"});
    records.emplace_back(transcript::MessageFields{.type = MessageType::Assistant, .content = "# Done", .id = "msg-00000002"});
    records.emplace_back(transcript::MessageFields{.type = MessageType::Tool,
                                                   .content = "",
                                                   .id = "msg-00000003",
                                                   .tool_name = "db_query",
                                                   .tool_args = args,
                                                   .tool_status = ToolStatus::Success,
                                                   .tool_output = "1",
                                                   .tool_expanded = false});
    records.emplace_back(transcript::MessageFields{.type = MessageType::Skill,
                                                   .content = "",
                                                   .id = "msg-00000004",
                                                   .skill_name = "triage",
                                                   .skill_description = "d",
                                                   .skill_source = "project",
                                                   .skill_args = "go",
                                                   .skill_body = "---\nname: triage\n---\n" + numbered_lines(8),
                                                   .skill_expanded = true});
    records.emplace_back(transcript::MessageFields{.type = MessageType::Error, .content = "boom", .id = "msg-00000005"});
    records.emplace_back(transcript::MessageFields{.type = MessageType::App, .content = "note", .id = "msg-00000006"});
    records.emplace_back(
        transcript::MessageFields{.type = MessageType::Summarization, .content = "Offloaded.", .id = "msg-00000007"});
    records.emplace_back(transcript::MessageFields{
        .type = MessageType::Diff, .content = "+x\n", .id = "msg-00000008", .diff_file_path = "x.txt"});

    for (const MessageData& r : records) {
        // message_type_value gives the kind's text name, so a failure names the kind that broke.
        SCOPED_TRACE(std::string(message_type_value(r.type)));
        std::unique_ptr<termui::Widget> w = r.to_widget();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->id(), r.id);
        termui::Widget* mounted = t.mount(std::move(w));
        // A reply made by to_widget shows nothing until set_content, so its text is set before
        // capture, or the content would come back empty.
        if (auto* reply = dynamic_cast<AssistantMessage*>(mounted)) {
            EXPECT_EQ(reply->markdown().markdown(), "") << "shown only through set_content";
            reply->set_content(r.content);
        }
        // The time is sampled before capture, because from_widget stamps the record with the time
        // of capture, not the original record's time.
        const double before = transcript::message_timestamp_now();
        const MessageData back = MessageData::from_widget(*mounted);
        EXPECT_EQ(back.type, r.type);
        EXPECT_EQ(back.id, r.id);
        EXPECT_GE(back.timestamp, before) << "the time of capture";
        EXPECT_EQ(back.content, r.content);
        EXPECT_EQ(back.tool_name, r.tool_name);
        EXPECT_EQ(back.tool_status, r.tool_status);
        EXPECT_EQ(back.tool_expanded, r.tool_expanded);
        // Optional fields are compared only when the source record set them.
        if (r.tool_args) EXPECT_EQ(*back.tool_args, *r.tool_args);
        if (r.tool_output) EXPECT_EQ(back.tool_output, r.tool_output);
        EXPECT_EQ(back.skill_name, r.skill_name);
        EXPECT_EQ(back.skill_description, r.skill_description);
        EXPECT_EQ(back.skill_source, r.skill_source);
        EXPECT_EQ(back.skill_args, r.skill_args);
        EXPECT_EQ(back.skill_body, r.skill_body);
        EXPECT_EQ(back.skill_expanded, r.skill_expanded);
        if (r.diff_file_path) EXPECT_EQ(back.diff_file_path, r.diff_file_path);
        EXPECT_FALSE(back.is_streaming);
    }
    // The deferred expanded flag opened the long body on mount.
    EXPECT_TRUE(t.shows("step 8"));
}

TEST(TranscriptConversion, WidgetStatesAndFallbacks) {
    Transcript t;
    AgentLogCapture log;
    // A streaming reply is captured with its text so far.
    auto* reply = t.mount(std::make_unique<AssistantMessage>(std::string{}, termui::Widget::Props{.id = "asst-0a1b2c3d"}));
    reply->append_content("partial");
    MessageData streaming = MessageData::from_widget(*reply);
    EXPECT_EQ(streaming.id, "asst-0a1b2c3d");
    EXPECT_EQ(streaming.content, "partial");
    EXPECT_TRUE(streaming.is_streaming);

    // No id: a fresh one.
    MessageData fresh = MessageData::from_widget(UserMessage("hi"));
    // A generated id is "msg-" plus eight hexadecimal digits, 12 characters in total.
    EXPECT_TRUE(std::regex_match(fresh.id, std::regex("msg-[0-9a-f]{8}"))) << fresh.id;
    EXPECT_EQ(fresh.id.size(), 12u);

    // Notes lose their styling; a summarization note made without text keeps the default text.
    termui::Style bold;
    bold.attrs = termui::kBold;
    // A styled note is captured as plain text: spans are joined, and lines are separated by a
    // newline.
    EXPECT_EQ(MessageData::from_widget(AppMessage(std::vector<termui::Line>{{{"a ", {}}, {"b", bold}}, {{"c", {}}}})).content,
              "a b\nc");
    MessageData off = MessageData::from_widget(SummarizationMessage());
    EXPECT_EQ(off.type, MessageType::Summarization);
    EXPECT_EQ(off.content, get_glyphs().checkmark + " Conversation offloaded");

    // A widget of no known kind.
    termui::Static other("x", termui::Widget::Props{.id = "odd"});
    // A widget of no known kind is stored as an App record with a placeholder text, and a warning
    // naming its type and id is logged.
    MessageData unknown = MessageData::from_widget(other);
    EXPECT_EQ(unknown.type, MessageType::App);
    EXPECT_EQ(unknown.content, "[Unknown widget: Static]");
    EXPECT_TRUE(log.contains("Unknown widget type Static (id=odd), storing as APP message"));

    // A collapsed long skill body stays collapsed; missing names become "unknown".
    MessageData skill({.type = MessageType::Skill, .skill_name = "s", .skill_body = numbered_lines(9)});
    auto* sw = t.mount(std::unique_ptr<SkillMessage>(static_cast<SkillMessage*>(skill.to_widget().release())));
    EXPECT_FALSE(sw->expanded());
    EXPECT_FALSE(MessageData::from_widget(*sw).skill_expanded);
    MessageData tool({.type = MessageType::Tool, .tool_name = "ls"});
    // With tool_name cleared, the widget built from the record is captured with the name
    // "unknown".
    tool.tool_name.reset();
    MessageData tool_back = MessageData::from_widget(*t.mount(tool.to_widget()));
    EXPECT_EQ(tool_back.tool_name, "unknown");
}

}  // namespace agent_transcript_entries_test
