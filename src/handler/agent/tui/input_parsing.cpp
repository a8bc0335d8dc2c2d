/*
 * Parses the chat input for at-sign file mentions, slash-command and mention highlights, and
 * "[image N]"/"[video N]" placeholders, and turns pasted or dropped text into existing regular
 * files. Mention scanning (mention_units_end, find_mentions, the e-mail guard) feeds both the
 * highlighter and parse_file_mentions, while mention_path_text writes paths in the escaped form
 * that unescape_mention reads back. Pastes pass through a chain: token_to_path_candidate and
 * normalize_pasted_path shape the text, resolve_existing_file checks the file system and retries
 * with U+00A0 and U+202F taken as blanks, and parse_pasted_path_payload tries the multi-path,
 * single-path and leading-path readings in that order. MediaTracker numbers pasted media under one
 * mutex and, through sync_to_text, drops records whose placeholders have left the text.
 */
#include "handler/agent/tui/input_parsing.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <utf8proc.h>

#include "common/tool/file_util.hpp"
#include "common/tool/shell_words.hpp"
#include "common/tool/unicode_text.hpp"
#include "common/tool/url_parts.hpp"
#include "handler/agent/display/shared_console.hpp"
#include "handler/agent/session/debug_log.hpp"

namespace vxdiag::agent {

namespace fs = std::filesystem;

namespace {

AgentLogger& log() { return agent_logger("zorvane_cli.input"); }

constexpr std::string_view NBSP = "\xC2\xA0";         // U+00A0
constexpr std::string_view NARROW_NBSP = "\xE2\x80\xAF";  // U+202F

// ASCII units only; the backslash is among them, so a backslash at the very end of the text, or
// one before a line feed, still counts as a unit of its own.
bool is_mention_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '/' || c == '\\' || c == ':' || c == '-';
}

// Letters, digits and marks of other scripts name files as well as ASCII
// ones do (a completed "@漢字.md" must read back as that file).
bool is_mention_code_point(const CodePoint& cp) {
    // ASCII is left to is_mention_char, so an ASCII blank or quote never passes here, and an
    // invalid sequence never joins a mention.
    if (!cp.valid || cp.value < 0x80) return false;
    if (is_unicode_alnum(cp.value)) return true;
    // Nonspacing, spacing and enclosing marks join too, so a name written with combining accents
    // stays one mention.
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp.value));
    return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC || category == UTF8PROC_CATEGORY_ME;
}

// The end of the mention units starting at `i` (i itself when there are none).
size_t mention_units_end(std::string_view text, size_t i) {
    while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
            i += 1 + decode_code_point(text, i + 1).length;
        } else if (is_mention_char(text[i])) {
            ++i;
        } else if (CodePoint cp = decode_code_point(text, i); is_mention_code_point(cp)) {
            i += cp.length;
        } else {
            break;
        }
    }
    return i;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether `cp` (at the start of `text`) goes into a mention as it is.
bool plain_mention_unit(std::string_view text, const CodePoint& cp) {
    // ASCII is judged by is_mention_char on the byte itself, other code points by
    // is_mention_code_point; an invalid sequence is never plain.
    return cp.valid && (cp.value < 0x80 ? is_mention_char(text[0]) : is_mention_code_point(cp));
}

// The path a mention's units name: an escape of a character that would end
// the mention stands for that character; other escapes stay as written.
std::string unescape_mention(std::string_view units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size();) {
        // A backslash as the last byte has nothing to escape and is copied by the else branch.
        if (units[i] == '\\' && i + 1 < units.size()) {
            const CodePoint cp = decode_code_point(units, i + 1);
            // At least one byte is consumed even when the decoder reports length zero, so the loop
            // always advances.
            const size_t len = std::max<size_t>(cp.length, 1);
            if (!plain_mention_unit(units.substr(i + 1), cp)) {
                out.append(units.substr(i + 1, len));
            } else {
                out.append(units.substr(i, 1 + len));
            }
            i += 1 + len;
        } else {
            out += units[i++];
        }
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search resumes past the inserted text, so a replacement containing `from` is not
    // rescanned; replacing the two-byte NBSP with one blank restarts one byte after the match.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// U+00A0 and U+202F read as plain blanks.
std::string unicode_spaces_as_blanks(std::string_view text) {
    return replace_all(replace_all(std::string(text), NBSP, " "), NARROW_NBSP, " ");
}

bool has_blank_like(std::string_view text) {
    return text.find(' ') != std::string_view::npos || text.find(NBSP) != std::string_view::npos ||
           text.find(NARROW_NBSP) != std::string_view::npos;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:\..." or "C:/..." at the start, or "\\server\share".
bool is_windows_path(std::string_view text) {
    if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '/' || text[2] == '\\'))
        return true;
    // Only the UNC prefix is checked, not the server and share that follow it.
    return starts_with(text, "\\\\");
}

// The path text with "~" expanded, made absolute against the current
// directory; nullopt for text that cannot name a file at all: one holding a
// NUL byte (the system would read only the part before it) or longer than
// the system takes for a path.
std::optional<fs::path> usable_path(std::string_view candidate) {
    if (candidate.find('\0') != std::string_view::npos || candidate.size() >= PATH_MAX) return std::nullopt;
    std::error_code ec;
    // The error_code overload of fs::absolute is used, so a failure, such as having no current
    // directory, gives nullopt instead of an exception.
    fs::path p = fs::absolute(fs::path(FileUtil::expand_user(std::string(candidate))), ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::string> resolved_regular_file(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical follows links along the existing prefix and normalizes "." and ".." in the
    // rest, so the result is the path the file system would open.
    fs::path r = fs::weakly_canonical(path, ec);
    if (ec) {
        log().debug("Could not resolve " + path.string() + ": " + ec.message());
        return std::nullopt;
    }
    // is_regular_file follows a final link; a failed check counts the same as not being a regular
    // file.
    if (!fs::is_regular_file(r, ec)) return std::nullopt;
    return r.string();
}

}  // namespace

// ---- patterns ----

std::vector<MentionMatch> find_mentions(std::string_view text) {
    std::vector<MentionMatch> out;
    size_t i = 0;
    while ((i = text.find('@', i)) != std::string_view::npos) {
        size_t end = mention_units_end(text, i + 1);
        // A bare at sign, as in "a @ b", gives no match, and the scan moves on one byte; matches
        // never overlap because the next search starts at `end`.
        if (end == i + 1) {
            ++i;
            continue;
        }
        // `path_text` keeps escapes as written; only parse_file_mentions unescapes them.
        out.push_back({i, end, std::string(text.substr(i + 1, end - i - 1))});
        i = end;
    }
    return out;
}

bool is_email_at_sign(std::string_view text, size_t at) {
    // At offset zero nothing precedes the at sign, so a mention at the very start of the input is
    // never taken for an address.
    if (at == 0) return false;
    CodePoint before = decode_code_point(text, previous_code_point_start(text, at));
    if (!before.valid) return false;
    char32_t c = before.value;
    // Example: in "me@host" the "e" marks an address; in "see @notes.md" the blank before the at
    // sign leaves a mention.
    return is_unicode_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

std::vector<InputHighlight> find_input_highlights(std::string_view text) {
    std::vector<InputHighlight> out;
    size_t from = 0;
    // Only a slash at byte zero can start a command; a lone "/" leaves end at 1 and gives no
    // command highlight.
    if (!text.empty() && text[0] == '/') {
        size_t end = 1;
        while (end < text.size() && (is_ascii_letter(text[end]) || (text[end] >= '0' && text[end] <= '9') ||
                                     text[end] == '_' || text[end] == '-'))
            ++end;
        if (end > 1) {
            out.push_back({0, end, HighlightKind::command});
            from = end;
        }
    }
    // Mentions are searched only after the command, then shifted back by `from`; the e-mail guard
    // reads the full text, so in "/cmd@file" the "d" before the at sign makes it an address and it
    // gets no highlight.
    for (const auto& m : find_mentions(text.substr(from))) {
        size_t start = m.start + from;
        if (is_email_at_sign(text, start)) continue;
        out.push_back({start, m.end + from, HighlightKind::mention});
    }
    return out;
}

std::vector<MediaPlaceholder> find_media_placeholders(std::string_view text) {
    std::vector<MediaPlaceholder> out;
    size_t i = 0;
    while ((i = text.find('[', i)) != std::string_view::npos) {
        std::string_view rest = text.substr(i);
        MediaKind kind;
        size_t digits = 0;
        // `digits` is the length of the seven-byte prefix, which is where the number must begin.
        if (starts_with(rest, "[image ")) {
            kind = MediaKind::image;
            digits = 7;
        } else if (starts_with(rest, "[video ")) {
            kind = MediaKind::video;
            digits = 7;
        } else {
            ++i;
            continue;
        }
        size_t end = digits;
        while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
        // Rejected: no digit ("[image ]"), text ending inside the number, or anything other than
        // ']' after it.
        if (end == digits || end >= rest.size() || rest[end] != ']') {
            ++i;
            continue;
        }
        // Example: "[image 12]" stops at offset 9 on ']', so end becomes 10 and the match covers
        // [i, i+10).
        ++end;
        out.push_back({kind, std::string(rest.substr(0, end)), i, i + end});
        // Scanning resumes after the closing bracket; after a rejection only one byte is skipped,
        // so "[[image 1]" still finds the inner placeholder.
        i += end;
    }
    return out;
}

// ---- file mentions ----

FileMentions parse_file_mentions(std::string_view text) {
    FileMentions result{std::string(text), {}};
    for (const auto& m : find_mentions(text)) {
        if (is_email_at_sign(text, m.start)) continue;
        // The warnings below quote m.path_text as typed, not the unescaped path.
        std::string path_text = unescape_mention(m.path_text);
        std::error_code ec;
        std::string error;
        fs::path resolved;
        // A NUL byte can only arrive through an escape (a backslash followed by NUL), which
        // unescaping turns into the byte itself; it is reported instead of being passed to the
        // file system.
        if (path_text.find('\0') != std::string::npos) {
            error = "embedded null byte";
        } else {
            fs::path abs = fs::absolute(fs::path(FileUtil::expand_user(path_text)), ec);
            // weakly_canonical runs only when absolute succeeded; either failure leaves its
            // message in `error`.
            if (!ec) resolved = fs::weakly_canonical(abs, ec);
            if (ec) error = ec.message();
        }
        if (!error.empty()) {
            console_print(Line{{"Warning: Invalid path " + m.path_text + ": " + error, "yellow"}});
            continue;
        }
        // fs::status follows links, so a link to a regular file is added under its target's path;
        // a status error gives a status that neither exists nor is regular, so it falls through to
        // "File not found".
        const fs::file_status st = fs::status(resolved, ec);
        if (fs::is_regular_file(st)) {
            result.files.push_back(resolved.string());
        } else if (fs::exists(st)) {
            // A directory, a FIFO, a socket or a device: never opened (a FIFO
            // would wait for a writer); said for what it is, since it exists.
            console_print(Line{{"Warning: File skipped (not a regular file): " + m.path_text, "yellow"}});
        } else {
            console_print(Line{{"Warning: File not found: " + m.path_text, "yellow"}});
        }
    }
    return result;
}

std::optional<std::string> mention_path_text(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string out;
    // parse_file_mentions expands a leading "~", so "./" pins the path to an entry literally named
    // "~": "~/a" becomes "./~/a".
    if (path == "~" || starts_with(path, "~/")) out = "./";
    for (size_t i = 0; i < path.size();) {
        const CodePoint cp = decode_code_point(path, i);
        // Invalid UTF-8, or a code point the decoder cannot step over, makes the whole path
        // unwritable rather than partly escaped.
        if (!cp.valid || cp.length == 0) return std::nullopt;
        const char32_t c = cp.value;
        // Controls cannot be typed back nor shown; a backslash would start an
        // escape of its own.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == '\\')
            return std::nullopt;
        if (!plain_mention_unit(path.substr(i), cp)) out += '\\';
        out.append(path.substr(i, cp.length));
        i += cp.length;
    }
    return out;
}

// ---- pasted and dropped paths ----

std::optional<std::string> token_to_path_candidate(std::string_view token) {
    std::string_view t = unicode_strip(token);
    if (t.empty()) return std::nullopt;
    // One pair of angle brackets is removed and the inside is trimmed again, so "< >" yields
    // nothing.
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>') {
        t = unicode_strip(t.substr(1, t.size() - 2));
        if (t.empty()) return std::nullopt;
    }
    if (!starts_with(t, "file://")) return std::string(t);
    UrlParts url;
    try {
        // split_url throws on a malformed URL; that becomes nullopt with a debug line rather than
        // an exception for the caller.
        url = split_url(t);
    } catch (const UrlParseError& e) {
        log().debug("Could not read file URL: " + std::string(e.what()));
        return std::nullopt;
    }
    std::string_view path_part = url.rest;
    // Query and fragment are cut before percent-decoding, so an encoded "%3F" in a file name
    // survives as a literal "?".
    path_part = path_part.substr(0, path_part.find_first_of("?#"));
    std::string path = percent_decode(path_part);
    std::string netloc = url.netloc.value_or("");
    if (!netloc.empty() && utf8_lower(netloc) != "localhost") path = "//" + netloc + path;
    if (path.size() >= 3 && path[0] == '/' && is_ascii_letter(path[1]) && path[2] == ':') path.erase(0, 1);
    if (path.empty()) return std::nullopt;
    return path;
}

std::optional<std::string> find_path_with_unicode_spaces(std::string_view path_text) {
    auto usable = usable_path(path_text);
    if (!usable) return std::nullopt;
    fs::path given = FileUtil::expand_user(std::string(path_text));
    std::error_code ec;
    // The walk starts at the root of an absolute path and otherwise at the current directory,
    // which is where a relative path would resolve.
    fs::path current = given.is_absolute() ? given.root_path() : fs::current_path(ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> parts;
    for (const auto& part : given.relative_path())
        if (!part.empty()) parts.push_back(part);
    for (size_t i = 0; i < parts.size(); ++i) {
        fs::path next = current / parts[i];
        // Existing components are taken as they are; an error from exists counts as missing.
        if (fs::exists(next, ec)) {
            current = std::move(next);
            continue;
        }
        std::string name = parts[i].string();
        // Only a missing component holding a blank-like character can be rescued, and only inside
        // a directory; any other miss ends the search.
        if (!fs::is_directory(current, ec) || !has_blank_like(name)) return std::nullopt;
        std::string wanted = unicode_spaces_as_blanks(name);
        bool last = i + 1 == parts.size();
        std::vector<std::string> matches, preferred;
        fs::directory_iterator it(current, ec), end;
        if (ec) return std::nullopt;
        for (; it != end; it.increment(ec)) {
            if (ec) return std::nullopt;
            std::string entry = it->path().filename().string();
            // Both sides are normalized, so a typed blank matches a stored U+202F, and a typed
            // U+00A0 matches a stored blank.
            if (unicode_spaces_as_blanks(entry) != wanted) continue;
            matches.push_back(entry);
            std::error_code kind_ec;
            // A kind error is ignored: such an entry still matches but is not preferred.
            if (last ? it->is_regular_file(kind_ec) : it->is_directory(kind_ec)) preferred.push_back(entry);
        }
        if (ec || matches.empty()) return std::nullopt;
        auto& pool = preferred.empty() ? matches : preferred;
        // Sorting makes the choice among several equal-looking names stable, since the bytewise
        // smallest name wins.
        std::sort(pool.begin(), pool.end());
        current /= pool.front();
    }
    return current.string();
}

std::optional<std::string> resolve_existing_file(std::string_view candidate) {
    auto path = usable_path(candidate);
    if (!path) {
        log().debug("Not a usable path: too long or holding a NUL byte");
        return std::nullopt;
    }
    // The plain path is tried first; the directory walk lists directories, so it runs only when
    // that fails.
    if (auto file = resolved_regular_file(*path)) return file;
    auto found = find_path_with_unicode_spaces(candidate);
    if (!found) return std::nullopt;
    // The walk's result is canonicalized and checked again, so links it crossed are followed and a
    // matched directory is still refused.
    return resolved_regular_file(*found);
}

std::vector<std::string> parse_pasted_file_paths(std::string_view text) {
    std::string_view payload = unicode_strip(text);
    if (payload.empty()) return {};
    std::vector<std::string> tokens;
    size_t pos = 0;
    // After the last line `pos` is set past the end, so a final line without a break is read
    // exactly once and the loop stops; "\r\n" counts as one break.
    while (pos <= payload.size()) {
        size_t eol = payload.find_first_of("\r\n", pos);
        std::string_view line = payload.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? payload.size() + 1
                                            : eol + (payload.substr(eol, 2) == "\r\n" ? 2 : 1);
        line = unicode_strip(line);
        if (line.empty()) continue;
        std::vector<std::string> words;
        try {
            words = split_shell_words(line);
        } catch (const ShellWordsError&) {
            return {};
        }
        // A non-blank line that yields no words rejects the whole payload, just as a
        // ShellWordsError does.
        if (words.empty()) return {};
        for (auto& w : words) tokens.push_back(std::move(w));
    }
    std::vector<std::string> paths;
    for (const auto& token : tokens) {
        auto candidate = token_to_path_candidate(token);
        // All or nothing: one token that is not an existing regular file empties the result, so
        // prose mixed with a path attaches nothing.
        if (!candidate) return {};
        auto file = resolve_existing_file(*candidate);
        if (!file) return {};
        paths.push_back(std::move(*file));
    }
    return paths;
}

std::optional<std::string> normalize_pasted_path(std::string_view text) {
    std::string_view payload = unicode_strip(text);
    if (payload.empty()) return std::nullopt;
    std::string_view s = payload;
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
    if (starts_with(s, "file://")) return token_to_path_candidate(s);
    // Windows forms are returned raw, so their backslashes never reach the shell-style split
    // below.
    if (is_windows_path(s)) return std::string(s);
    // A single-line "~/" path, or an absolute one with a second slash, is kept whole with its
    // unquoted blanks: "/tmp/My File.png" stays one candidate, where the split would give two
    // words and fail, while "/help" has one slash and goes through the split.
    if (!has_line_break(s) && (starts_with(s, "~/") || (starts_with(s, "/") && s.find('/', 1) != std::string_view::npos)))
        return std::string(s);
    std::vector<std::string> words;
    try {
        words = split_shell_words(payload);
    } catch (const ShellWordsError&) {
        return std::nullopt;
    }
    // Exactly one word is required; several words mean the payload is not a single path.
    if (words.size() != 1) return std::nullopt;
    return token_to_path_candidate(words.front());
}

std::optional<std::string> parse_single_pasted_file_path(std::string_view text) {
    auto candidate = normalize_pasted_path(text);
    if (!candidate) return std::nullopt;
    return resolve_existing_file(*candidate);
}

std::optional<std::pair<std::string, size_t>> extract_leading_pasted_file_path(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view body = unicode_lstrip(text);
    // `lead` counts the stripped leading white space, so returned offsets refer to the original
    // text.
    const size_t lead = text.size() - body.size();
    if (body.empty()) return std::nullopt;

    // The first token: a quoted one ends past its closing quote, another one
    // at the first white space; a backslash escapes the character after it.
    size_t token_end = std::string_view::npos;
    if (body[0] == '"' || body[0] == '\'') {
        for (size_t j = 1; j < body.size(); ++j) {
            // In a quoted token a backslash skips the next byte, so an escaped quote does not
            // close it; without a closing quote there is no leading path at all.
            if (body[j] == '\\') {
                ++j;
            } else if (body[j] == body[0]) {
                token_end = j + 1;
                break;
            }
        }
        if (token_end == std::string_view::npos) return std::nullopt;
    } else {
        size_t j = 0;
        while (j < body.size()) {
            if (body[j] == '\\') {
                j = std::min(body.size(), j + 1 + decode_code_point(body, j + 1).length);
                continue;
            }
            CodePoint cp = decode_code_point(body, j);
            if (cp.valid && is_unicode_space(cp.value)) break;
            j += cp.length;
        }
        token_end = j;
    }
    if (auto file = parse_single_pasted_file_path(body.substr(0, token_end)))
        return std::make_pair(std::move(*file), lead + token_end);

    // The fallback covers an unquoted dropped path with blanks, and only for a single line
    // starting "/" or "~/".
    if (has_line_break(body) || !(starts_with(body, "/") || starts_with(body, "~/")) || !has_blank_like(body))
        return std::nullopt;
    std::vector<size_t> ends;
    for (size_t j = 0; j < body.size();) {
        CodePoint cp = decode_code_point(body, j);
        if (cp.valid && is_unicode_space(cp.value)) ends.push_back(j);
        j += cp.length;
    }
    ends.push_back(body.size());
    // Cut points are every white-space code point plus the end, tried longest first. Example:
    // "/tmp/My File.png describe it" gives ends 7, 16, 25 and 28; 28 and 25 name no file, so 16
    // yields "/tmp/My File.png" and the offset lead + 16.
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        std::string_view candidate = unicode_rstrip(body.substr(0, *it));
        // Longer text cannot name a file; skipping it keeps a huge paste cheap.
        if (candidate.empty() || candidate.size() >= PATH_MAX) continue;
        if (auto file = parse_single_pasted_file_path(candidate))
            return std::make_pair(std::move(*file), lead + candidate.size());
    }
    return std::nullopt;
}

std::optional<ParsedPastedPathPayload> parse_pasted_path_payload(std::string_view text, bool allow_leading_path) {
    // The multi-path reading goes first because a payload of several paths fails the single-path
    // parse, which needs exactly one word.
    auto paths = parse_pasted_file_paths(text);
    if (!paths.empty()) return ParsedPastedPathPayload{std::move(paths), std::nullopt};
    // A single path with unquoted blanks fails the multi-path parse and is caught here;
    // `token_end` stays empty because no prompt follows it.
    if (auto one = parse_single_pasted_file_path(text)) return ParsedPastedPathPayload{{std::move(*one)}, std::nullopt};
    if (allow_leading_path) {
        if (auto lead = extract_leading_pasted_file_path(text))
            return ParsedPastedPathPayload{{std::move(lead->first)}, lead->second};
    }
    return std::nullopt;
}

// ---- media placeholders ----

namespace {

int placeholder_id(const std::string& placeholder) {
    // "[image N]" / "[video N]" as this tracker wrote it.
    size_t blank = placeholder.find(' ');
    // atoi reads the digits and stops at ']': "[image 12]" gives 12; text with no blank gives 0.
    return blank == std::string::npos ? 0 : std::atoi(placeholder.c_str() + blank + 1);
}

template <class Record>
int keep_present(std::vector<Record>& records, const std::vector<std::string>& present) {
    std::vector<Record> kept;
    int highest = 0;
    for (auto& r : records) {
        // A record survives only if its exact placeholder text appears; placeholders in the text
        // that have no record are ignored.
        if (std::find(present.begin(), present.end(), r.placeholder) == present.end()) continue;
        highest = std::max(highest, placeholder_id(r.placeholder));
        kept.push_back(std::move(r));
    }
    records = std::move(kept);
    // Example: records 1, 2 and 3 with only "[image 1]" and "[image 3]" left keep those two and
    // return 4; with only "[image 1]" left the next id is 2, so a later paste reuses 2.
    return highest + 1;
}

}  // namespace

std::string MediaTracker::add_media(MediaData record) {
    // Any alternative other than ImageData is read as VideoData.
    if (auto* image = std::get_if<ImageData>(&record)) return add_image(std::move(*image));
    return add_video(std::move(std::get<VideoData>(record)));
}

std::string MediaTracker::add_image(ImageData image) {
    std::lock_guard<std::mutex> lock(mu_);
    // Post-increment: the first image after a clear is "[image 1]".
    image.placeholder = "[image " + std::to_string(next_image_id_++) + "]";
    images_.push_back(std::move(image));
    // The placeholder is copied into the return value while the lock is still held.
    return images_.back().placeholder;
}

std::string MediaTracker::add_video(VideoData video) {
    std::lock_guard<std::mutex> lock(mu_);
    video.placeholder = "[video " + std::to_string(next_video_id_++) + "]";
    videos_.push_back(std::move(video));
    return videos_.back().placeholder;
}

std::vector<MediaData> MediaTracker::get_media(MediaKind kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<MediaData> out;
    // Returns a snapshot converted to MediaData, so later additions do not change what the caller
    // holds.
    if (kind == MediaKind::image) out.assign(images_.begin(), images_.end());
    else out.assign(videos_.begin(), videos_.end());
    return out;
}

std::vector<ImageData> MediaTracker::get_images() const {
    std::lock_guard<std::mutex> lock(mu_);
    return images_;
}

std::vector<VideoData> MediaTracker::get_videos() const {
    std::lock_guard<std::mutex> lock(mu_);
    return videos_;
}

int MediaTracker::next_image_id() const {
    std::lock_guard<std::mutex> lock(mu_);
    return next_image_id_;
}

int MediaTracker::next_video_id() const {
    std::lock_guard<std::mutex> lock(mu_);
    return next_video_id_;
}

void MediaTracker::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    images_.clear();
    videos_.clear();
    // The counters restart at 1, so placeholder numbers are reused after a clear.
    next_image_id_ = 1;
    next_video_id_ = 1;
}

void MediaTracker::sync_to_text(std::string_view text) {
    // The text is scanned before the lock is taken, so the lock covers only the list updates.
    auto found = find_media_placeholders(text);
    std::lock_guard<std::mutex> lock(mu_);
    if (found.empty()) {
        images_.clear();
        videos_.clear();
        next_image_id_ = 1;
        next_video_id_ = 1;
        return;
    }
    std::vector<std::string> image_texts, video_texts;
    // Placeholder texts are split by kind, so image and video numbers are kept and counted apart.
    for (auto& p : found) (p.kind == MediaKind::image ? image_texts : video_texts).push_back(std::move(p.text));
    next_image_id_ = keep_present(images_, image_texts);
    next_video_id_ = keep_present(videos_, video_texts);
}

}  // namespace vxdiag::agent
