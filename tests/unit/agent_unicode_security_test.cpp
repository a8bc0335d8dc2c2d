/*
 * Tests the Unicode helpers: finding invisible and direction-changing code points, removing them
 * or showing them as named markers, summarising what was found, classifying scripts, checking URL
 * hosts with punycode, choosing how terminal links are shown, walking nested tool arguments, and
 * the punycode codec itself. detect_dangerous_unicode feeds the summaries and the hidden-character
 * warning of check_url_safety. That check's verdict in turn decides whether check_terminal_link
 * makes a link live. Most tests are case tables compared as exact strings, so any change to
 * message or marker wording must be made here too.
 */
#include "handler/agent/safety/unicode_security.hpp"

#include <gtest/gtest.h>
#include <unicode/uscript.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/tool/punycode.hpp"
#include "common/value.hpp"

namespace agent_unicode_security_test {

using namespace vxdiag;
using namespace vxdiag::agent;

namespace {

std::vector<UnicodeIssue> issues_of(const std::string& text) { return detect_dangerous_unicode(text); }

}  // namespace

TEST(UnicodeSecurityTest, MarkersAndIssueCreation) {
    // One zero width space between two ASCII letters yields exactly one issue, at index 1; only
    // ASCII comes before it, so byte and code point offsets agree here.
    auto issues = issues_of("a\u200Bb");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].position, 1);
    // Stripping removes only the flagged code point. Marker rendering puts its upper-case U+ label
    // and its name, inside angle brackets, in the same place.
    EXPECT_EQ(strip_dangerous_unicode("a\u200Bb"), "ab");
    EXPECT_EQ(render_with_unicode_markers("a\u200Bb"), "a<U+200B ZERO WIDTH SPACE>b");
    // Only the flagged code point is replaced: the invalid byte 0xFF and the Chinese characters
    // pass through byte for byte, so rendering neither re-encodes nor rejects malformed input.
    EXPECT_EQ(render_with_unicode_markers("\u202Eevil\xff 数据"), "<U+202E RIGHT-TO-LEFT OVERRIDE>evil\xff 数据");
    EXPECT_EQ(render_with_unicode_markers("plain"), "plain");

    // The constructor checks its arguments: the label must be the exact upper-case "U+XXXX" form
    // of the given character, and the error message quotes the label it expected.
    try {
        UnicodeIssue(0, "\u202E", "U+202e", "RIGHT-TO-LEFT OVERRIDE");
        ADD_FAILURE() << "a lower-case code point text must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "codepoint 'U+202e' does not match character (expected U+202E)");
    }
    try {
        // Length is counted in code points, so a two-letter string is refused before the label is
        // compared.
        UnicodeIssue(0, "ab", "U+0061", "x");
        ADD_FAILURE() << "two code points must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "character must be a single code point, got length 2");
    }
}

TEST(UnicodeSecurityTest, SummariesAndWarningDetails) {
    // Five distinct flagged characters, more than a summary names by default.
    const std::string five = "\u200B\u200C\u200D\u202E\uFEFF";
    struct Case {
        std::string text;
        std::string want;
    };
    // A summary names distinct characters in order of first appearance (see the last case), up to
    // three by default. It then counts the rest as "+N more entries", or "entry" when only one is
    // left. Empty text gives an empty string.
    const Case cases[] = {
        {"", ""},
        {"x\u200Bx\u200B", "U+200B ZERO WIDTH SPACE"},  // the same character twice counts once
        {five,
         "U+200B ZERO WIDTH SPACE, U+200C ZERO WIDTH NON-JOINER, U+200D ZERO WIDTH JOINER, +2 more entries"},
        {"\u200B\u200C\u200D\u202E",
         "U+200B ZERO WIDTH SPACE, U+200C ZERO WIDTH NON-JOINER, U+200D ZERO WIDTH JOINER, +1 more entry"},
        {"\u202E\u200B", "U+202E RIGHT-TO-LEFT OVERRIDE, U+200B ZERO WIDTH SPACE"},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_issues(issues_of(c.text)), c.want) << c.text;
    // With a limit of five all five fit, so no "more" suffix appears.
    EXPECT_EQ(summarize_issues(issues_of(five), 5).find("more"), std::string::npos);

    // Warning details are joined with "; " and keep two items by default; their overflow suffix
    // has no "entries" word. The second argument sets the limit, so keeping one leaves "+2 more".
    EXPECT_EQ(format_warning_detail({"a", "b", "c"}), "a; b; +1 more");
    EXPECT_EQ(format_warning_detail({"a", "b"}), "a; b");
    EXPECT_EQ(format_warning_detail({"a", "b", "c"}, 1), "a; +2 more");
    EXPECT_EQ(format_warning_detail({}), "");
}

TEST(UnicodeSecurityTest, ScriptClassesFromCharacterNamesAndCategories) {
    // Fullwidth Latin is a class of its own apart from Latin. Hiragana, Han and Hangul all fold
    // into EastAsian, a combining accent is Inherited, and digits and punctuation are Common. A
    // script outside the named classes (Hebrew here) falls to Other.
    const std::pair<char32_t, const char*> cases[] = {
        {U'a', "Latin"},       {0xFF41, "Fullwidth"}, {0x0430, "Cyrillic"},  {0x03B1, "Greek"},
        {0x0570, "Armenian"},  {0x4E00, "EastAsian"}, {0x3042, "EastAsian"}, {0xAC00, "EastAsian"},
        {0x0301, "Inherited"}, {U'1', "Common"},      {U'-', "Common"},      {0x05D0, "Other"},
    };
    for (const auto& [cp, want] : cases) EXPECT_EQ(unicode_script_class(cp), want) << std::hex << uint32_t(cp);
    // ASCII is answered without the character database: as the database's
    // own script property says.
    for (char32_t cp = 0; cp < 0x80; ++cp) {
        UErrorCode err = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(static_cast<UChar32>(cp), &err);
        ASSERT_TRUE(U_SUCCESS(err));
        EXPECT_EQ(unicode_script_class(cp), script == USCRIPT_LATIN ? "Latin" : "Common") << std::hex << uint32_t(cp);
        // Confirms that ICU itself puts every non-Latin ASCII code point in Common, so the two-way
        // mapping above loses nothing.
        if (script != USCRIPT_LATIN) EXPECT_EQ(script, USCRIPT_COMMON) << std::hex << uint32_t(cp);
    }
    int confusables = 0;
    // is_confusable is summed as 0 or 1 over the whole Basic Multilingual Plane. Exactly 26 code
    // points there count, so adding or dropping one means updating this number.
    for (char32_t cp = 0; cp < 0x10000; ++cp) confusables += is_confusable(cp);
    EXPECT_EQ(confusables, 26);
}

TEST(UrlSafetyTest, HostsLabelsAndScripts) {
    struct Case {
        std::string url;
        bool safe;
        std::optional<std::string> decoded;
        std::vector<std::string> warnings;
    };
    // Each case gives the URL, the expected value of safe, the expected decoded host (set only
    // when the result reports one) and the exact warnings in order. An upper-case host with a
    // trailing dot is reported as decoding to 'localhost' and gets a warning, yet still passes;
    // upper case alone (Example.COM) reports nothing.
    const Case cases[] = {
        {"https://example.com/path?q=1", true, std::nullopt, {}},
        {"http://127.0.0.1:8080/x", true, std::nullopt, {}},
        {"http://[::1]:8080/", true, std::nullopt, {}},
        {"http://LOCALHOST./", true, "localhost", {"Punycode domain decodes to 'localhost'"}},
        {"https://user:pw@Example.COM:443/", true, std::nullopt, {}},
        // Cyrillic "а" among Latin letters: both warnings, in order.
        {"https://p\u0430ypal.com/login",
         false,
         std::nullopt,
         {"Domain label 'p\u0430ypal' mixes scripts (Cyrillic, Latin)",
          "Domain label 'p\u0430ypal' contains confusable Unicode characters"}},
        {"https://\u03B1\u03B2\u03B3.gr/", true, std::nullopt, {}},
        {"https://\uFF41bc.com/",
         false,
         std::nullopt,
         {"Domain label '\uFF41bc' mixes scripts (Fullwidth, Latin)",
          "Domain label '\uFF41bc' contains confusable Unicode characters"}},
        // Upper-case Cyrillic is folded like any host.
        {"https://\u0410\u0411.ru", true, std::nullopt, {}},
        {"https://xn--a_b.com/", false, std::nullopt, {"Punycode label(s) could not be decoded: xn--a_b"}},
        {"https://xn--abc-.com/", false, std::nullopt, {"Punycode label(s) could not be decoded: xn--abc-"}},
        {"https://XN--bcher-kva.example/", true, "b\u00FCcher.example",
         {"Punycode domain decodes to 'b\u00FCcher.example'"}},
        // Wholly Cyrillic look-alike of a Latin name: one script, not flagged.
        {"https://xn--80ak6aa92e.com/", true, "\u0430\u0440\u0440\u04CF\u0435.com",
         {"Punycode domain decodes to '\u0430\u0440\u0440\u04CF\u0435.com'"}},
        {"https://xn--80ak6aa92e-l.com/", false, std::nullopt,
         {"Punycode label(s) could not be decoded: xn--80ak6aa92e-l"}},
        // Tab, CR and LF are removed before the host is taken.
        {"  https://p\u0430y\tpal.com", false, std::nullopt,
         {"Domain label 'p\u0430ypal' mixes scripts (Cyrillic, Latin)",
          "Domain label 'p\u0430ypal' contains confusable Unicode characters"}},
        // Without a host nothing says where a URL leads: never safe.
        {"p\u0430ypal.com/login", false, std::nullopt, {"URL has no host"}},
        {"p\u0430ypal.com/lo\u200Bgin", false, std::nullopt,
         {"URL contains hidden Unicode characters (U+200B ZERO WIDTH SPACE)", "URL has no host"}},
        {"javascript:alert(1)", false, std::nullopt, {"URL has no host"}},
        {"file:///etc/passwd", false, std::nullopt, {"URL has no host"}},
        {"https://example.com/a\u202Eb?x=\u2066", false, std::nullopt,
         {"URL contains hidden Unicode characters (U+202E RIGHT-TO-LEFT OVERRIDE, U+2066 LEFT-TO-RIGHT ISOLATE)"}},
        {"http://[::1/x", false, std::nullopt, {"URL could not be parsed"}},
        {"http://::1]/x", false, std::nullopt, {"URL could not be parsed"}},
        {"http://[zz]/", false, std::nullopt, {"URL could not be parsed"}},
        {"", false, std::nullopt, {"URL has no host"}},
        {"http:///just/a/path", false, std::nullopt, {"URL has no host"}},
    };
    // SCOPED_TRACE tags any failure with the URL of the current case, since the table shares one
    // loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        UrlSafetyResult r = check_url_safety(c.url);
        EXPECT_EQ(r.safe, c.safe);
        EXPECT_EQ(r.decoded_domain, c.decoded);
        EXPECT_EQ(r.warnings, c.warnings);
    }
    auto hidden = check_url_safety("https://example.com/a\u202Eb");
    ASSERT_EQ(hidden.issues.size(), 1u);
    EXPECT_EQ(hidden.issues[0].position, 21);
}

// A link is live only for an http or https URL with a host that passes check_url_safety. The shown
// text puts non-ASCII host labels into punycode while keeping user info, port, path and query, and
// marks hidden characters in place. An undecodable xn-- label is shown as it is.
TEST(UrlSafetyTest, OnlyWebAddressesThatPassTheCheckAreLiveLinks) {
    struct Case {
        const char* url;
        bool live;
        const char* shown;
    } cases[] = {
        {"https://example.com/a?b=1", true, "https://example.com/a?b=1"},
        {"http://127.0.0.1:8080/x", true, "http://127.0.0.1:8080/x"},
        {"https://b\u00FCcher.example/", true, "https://xn--bcher-kva.example/"},
        // Look-alike hosts show as what they are.
        {"https://p\u0430ypal.com/login", false, "https://xn--pypal-4ve.com/login"},
        {"https://user@P\u0430ypal.com:8443/", false, "https://user@xn--pypal-4ve.com:8443/"},
        {"https://xn--pypal-4ve.com/", false, "https://xn--pypal-4ve.com/"},
        {"https://xn--a_b.com/", false, "https://xn--a_b.com/"},
        // Hidden characters anywhere: not live, and marked where they are.
        {"https://example.com/a\u202Eb", false, "https://example.com/a<U+202E RIGHT-TO-LEFT OVERRIDE>b"},
        // Not a web address with a host.
        {"javascript:alert(1)", false, "javascript:alert(1)"},
        {"file:///etc/passwd", false, "file:///etc/passwd"},
        {"http:///no/host", false, "http:///no/host"},
        {"ftp://example.com/f", false, "ftp://example.com/f"},
        {"example.com/page", false, "example.com/page"},
        {"http://[::1/x", false, "http://[::1/x"},
    };
    for (const auto& c : cases) {
        TerminalLink link = check_terminal_link(c.url);
        EXPECT_EQ(link.live, c.live) << c.url;
        EXPECT_EQ(link.shown, c.shown) << c.url;
    }
}

// A host with a label in letters other than Latin ones is never a live
// link, even when the label keeps to one script (which the URL check lets
// pass): it shows as punycode, with the reason named. Latin hosts, accented
// ones included, stay live; mixed ones were never live.
TEST(UrlSafetyTest, HostsInOtherScriptsAreShownAsPunycodeAndNotLive) {
    // reason holds a substring expected in link.reason; an empty one requires link.reason to be
    // empty.
    struct Case {
        std::string host;
        bool live;
        std::string shown_host;
        const char* reason;  // part of the reason, or "" for none
    };
    const std::string cyr = "\u0430\u0440\u0440\u04CF\u0435";  // the Cyrillic "apple" look-alike
    const std::string greek = "\u03B1\u03B2\u03B3";
    const Case cases[] = {
        {"apple.com", true, "apple.com", ""},
        {"b\u00FCcher.example", true, "xn--bcher-kva.example", ""},
        {"a-1.b2.example", true, "a-1.b2.example", ""},
        {cyr + ".com", false, "xn--80ak6aa92e.com", "is written in Cyrillic letters"},
        {"xn--80ak6aa92e.com", false, "xn--80ak6aa92e.com", "is written in Cyrillic letters"},
        {"www." + cyr, false, "www.xn--80ak6aa92e", "is written in Cyrillic letters"},
        {greek + ".example", false, "xn--mxacd.example", "is written in Greek letters"},
        {"\u4F8B\u3048.jp", false, "xn--r8jz45g.jp", "is written in EastAsian letters"},
        {"\uFF41\uFF42.example", false, "xn--mi7cc.example", "is written in Fullwidth letters"},
        {"p\u0430ypal.com", false, "xn--pypal-4ve.com", "mixes scripts (Cyrillic, Latin)"},
    };
    for (const auto& c : cases) {
        // Each host is tried bare and after user info, to show that the user part changes neither
        // liveness nor the punycode display.
        for (const std::string scheme : {"https://", "http://user@"}) {
            const std::string url = scheme + c.host + "/p?q=1";
            SCOPED_TRACE(url);
            TerminalLink link = check_terminal_link(url);
            EXPECT_EQ(link.live, c.live);
            EXPECT_EQ(link.shown, scheme + c.shown_host + "/p?q=1");
            // Tests only the first character, so an empty literal takes the branch that requires
            // no reason.
            if (*c.reason) {
                EXPECT_NE(link.reason.find(c.reason), std::string::npos) << link.reason;
            } else {
                EXPECT_EQ(link.reason, "");
            }
        }
    }
    // The URL check itself keeps its rule: a label wholly in one script passes.
    EXPECT_TRUE(check_url_safety("https://" + cyr + ".com/").safe);
}

// The invisible format characters beyond the table (tag characters among
// them) are found, named, removed and marked like the table's own.
TEST(UnicodeSecurityTest, TagAndOtherInvisibleFormatCharacters) {
    // Format characters outside the main table: the tag range, the Arabic letter mark, the
    // Mongolian separator, an invisible operator, deprecated format controls and the annotation
    // terminator, each paired with the name detection must report.
    const std::pair<char32_t, const char*> cases[] = {
        {0xE0001, "LANGUAGE TAG"},       {0xE0020, "TAG SPACE"},          {0xE0041, "TAG LATIN CAPITAL LETTER A"},
        {0xE007F, "CANCEL TAG"},         {0x061C, "ARABIC LETTER MARK"},  {0x180E, "MONGOLIAN VOWEL SEPARATOR"},
        {0x2064, "INVISIBLE PLUS"},      {0x206F, "NOMINAL DIGIT SHAPES"}, {0xFFFB, "INTERLINEAR ANNOTATION TERMINATOR"},
    };
    for (const auto& [cp, name] : cases) {
        std::string ch;
        // Encodes the code point as UTF-8 by hand: two bytes below 0x800, three below 0x10000,
        // four above. No case is ASCII, so the one-byte form is never needed.
        if (cp < 0x800) ch = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        else if (cp < 0x10000) ch = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                static_cast<char>(0x80 | (cp & 0x3F))};
        else ch = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                   static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        SCOPED_TRACE(name);
        auto issues = issues_of("x" + ch + "y");
        ASSERT_EQ(issues.size(), 1u);
        // Only "x" comes before the character, so it sits at index 1.
        EXPECT_EQ(issues[0].position, 1);
        EXPECT_EQ(issues[0].name, name);
        EXPECT_EQ(strip_dangerous_unicode("x" + ch + "y"), "xy");
        // The expected marker is built from codepoint_label, so the label format and the marker
        // format are tested together.
        EXPECT_EQ(render_with_unicode_markers("x" + ch + "y"), "x<" + codepoint_label(cp) + " " + name + ">y");
        // One such character in the path alone is enough to fail the URL check.
        EXPECT_FALSE(check_url_safety("https://example.com/" + ch).safe);
    }
    // Neighbours that are visible or unassigned stay as they are.
    for (char32_t cp : {char32_t{0x2065}, char32_t{0xE0000}, char32_t{0xE0002}, char32_t{0xE0080}, char32_t{0xFE0F}})
        EXPECT_FALSE(is_dangerous_codepoint(cp)) << codepoint_label(cp);
}

TEST(UnicodeSecurityTest, NestedArgumentWalkAndUrlKeys) {
    // Mixed nesting: objects, arrays, an array inside an array, a number inside an array and a
    // numeric top-level field.
    Value args = Value::parse(R"({"a": {"b": ["x", {"url": "y"}, [ "z" ], 3]}, "n": 1, "t": "top"})");
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Only string leaves are reported, each with a path of dotted keys and bracketed indices; the
    // number 3 and the field "n" are skipped.
    EXPECT_EQ(iter_string_values(args), (Pairs{{"a.b[0]", "x"}, {"a.b[1].url", "y"}, {"a.b[2][0]", "z"}, {"t", "top"}}));
    // The optional second argument is put in front of every path.
    EXPECT_EQ(iter_string_values(Value::parse(R"({"url": "u"})"), "args"), (Pairs{{"args.url", "u"}}));
    // An array at the root yields no pairs at all.
    EXPECT_TRUE(iter_string_values(Value::array({"x"})).empty());

    // These keys count as naming a URL: a last dotted part, with any trailing index removed, that
    // is "url" in any case, "endpoint" or "base_url". Plurals, other names, a deeper "url.path"
    // and the empty key do not count.
    const std::pair<const char*, bool> keys[] = {
        {"request.url", true}, {"URL", true},     {"url[0]", true},    {"a.b[1].url", true}, {"endpoint", true},
        {"base_url", true},    {"urls", false},   {"links[0]", false}, {"url.path", false},  {"", false},
    };
    for (const auto& [key, want] : keys) EXPECT_EQ(looks_like_url_key(key), want) << key;
}

TEST(PunycodeTest, DecodeEncodeRoundTrips) {
    // Each pair is an encoded label without the xn-- prefix and the code points it stands for: a
    // Latin accent, a character beyond the Basic Multilingual Plane, Cyrillic and Arabic.
    const std::pair<const char*, std::u32string> valid[] = {
        {"bcher-kva", U"b\u00FCcher"},
        {"ls8h", U"\U0001F4A9"},
        {"80ak6aa92e", U"\u0430\u0440\u0440\u04CF\u0435"},
        {"egbpdaj6bu4bxfgehfvwxn", U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F"},
        {"abc-", U"abc"},
    };
    for (const auto& [text, cps] : valid) {
        EXPECT_EQ(punycode_decode(text), cps) << text;
        // "abc-" decodes to plain "abc", since a trailing delimiter with nothing after it adds no
        // code points. Encoding "abc" does not give that form back, so it is left out of the round
        // trip.
        if (std::string(text) != "abc-") EXPECT_EQ(punycode_encode(cps), std::string(text)) << text;
    }
    // Decoding refuses a character outside the punycode alphabet, a long run of digits and raw
    // non-ASCII bytes, returning nullopt rather than throwing.
    for (const char* bad : {"a_b", "99999999999999", "\xC3\xBC-kva"})
        EXPECT_EQ(punycode_decode(bad), std::nullopt) << bad;
}

}  // namespace agent_unicode_security_test
