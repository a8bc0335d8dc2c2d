/*
 * Turns one parsed map into another by editing the YAML text line by line, so the lines of
 * unchanged keys stay as written. Editor finds a key by walking a path of keys down through
 * indentation levels. It then removes that key's block, inserts rendered lines after a parent's
 * block, appends one-line list items or replaces a value. apply compares before and after
 * recursively and makes these edits, and each edit locates its key anew in the current lines.
 * yaml_edit_in_place runs the editor, parses its output and keeps it only when it equals `after`.
 */
#include "common/tool/yaml_edit.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/tool/yaml_utils.hpp"

namespace vxdiag {

namespace {

// Where a key is: its line, its indent and the lines of its block [begin, end).
// The root has line -1 and indent -1.
struct Loc {
    // Signed so the root can be -1; begin is one past the key line and end is exclusive, so begin
    // == end means nothing stands under the key.
    long line = -1;
    int indent = -1;
    size_t begin = 0;
    size_t end = 0;
};

struct KeyLine {
    std::string key;
    size_t value_pos = 0;  // just after the colon
};

class Editor {
public:
    // A final line break adds no empty line, and text() puts a break after every line, so "a:
    // 1\nb: 2" comes back as "a: 1\nb: 2\n".
    explicit Editor(const std::string& text) {
        size_t start = 0;
        size_t breaks = 0, crlf = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) {
                lines_.push_back(text.substr(start));
                break;
            }
            ++breaks;
            // With three breaks of which two are CR LF, the file keeps "\n" as its line end and
            // those two CRs stay in their lines as text.
            if (nl > start && text[nl - 1] == '\r') ++crlf;
            lines_.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        // A file written with CR LF throughout is edited without its CRs and
        // written back with them, new lines included.
        if (breaks > 0 && crlf == breaks) {
            eol_ = "\r\n";
            for (auto& l : lines_)
                if (!l.empty() && l.back() == '\r') l.pop_back();
        }
        // A tab before the line's first character that is neither blank nor tab is indentation,
        // which indent_of, counting spaces only, could not measure.
        for (const auto& l : lines_)
            if (l.find('\t') != std::string::npos && l.find_first_not_of(" \t") != std::string::npos &&
                l.find('\t') < l.find_first_not_of(" \t"))
                usable_ = false;  // tabs in an indent: not a layout to edit
    }

    bool usable() const { return usable_; }

    static std::optional<std::string> comment_of(const std::string& l) { return trailing_comment(l); }

    std::string text() const {
        std::string out;
        for (const auto& l : lines_) out += l + eol_;
        return out;
    }

    // Changes the map at `path` from `before` to `after`; false when a change
    // cannot be made in place.
    bool apply(const std::vector<std::string>& path, const Value& before, const Value& after) {
        // Removals come first, then additions and changes in after's order; any step that cannot
        // be done fails the whole edit.
        for (const auto& [key, value] : before.items())
            if (!after.contains(key) && !remove(child(path, key))) return false;
        for (const auto& [key, value] : after.items()) {
            auto old = before.find(key);
            if (old == before.end()) {
                if (!insert(path, key, value)) return false;
                continue;
            }
            if (*old == value) continue;
            std::vector<std::string> at = child(path, key);
            // A changed map written as a block is edited key by key; if that recursion fails,
            // replace below rewrites the key's whole block.
            if (old->is_object() && value.is_object() && !old->empty() && has_block_value(at)) {
                if (apply(at, *old, value)) continue;
                // A nested layout it cannot follow: that key's value is written anew.
            }
            // A block list that only grew at its end, such as [a, b] becoming [a, b, c], gets the
            // one new line "- c"; any other list change falls through to replace.
            if (old->is_array() && value.is_array() && !old->empty() && value.size() > old->size() &&
                std::equal(old->begin(), old->end(), value.begin()) && has_block_value(at) &&
                append_items(at, value, old->size()))
                continue;
            if (!replace(at, key, value)) return false;
        }
        return true;
    }

private:
    static std::vector<std::string> child(std::vector<std::string> path, const std::string& key) {
        path.push_back(key);
        return path;
    }

    static int indent_of(const std::string& l) {
        size_t i = l.find_first_not_of(' ');
        return i == std::string::npos ? static_cast<int>(l.size()) : static_cast<int>(i);
    }
    // Blank and comment-only lines are skipped wherever blocks and keys are looked for.
    static bool is_content(const std::string& l) {
        size_t i = l.find_first_not_of(" \t\r");
        return i != std::string::npos && l[i] != '#';
    }
    // "-1" or "--x" at the indent is not a list item.
    static bool is_dash(const std::string& l, int indent) {
        return static_cast<size_t>(indent) < l.size() && l[indent] == '-' &&
               (static_cast<size_t>(indent) + 1 == l.size() || l[indent + 1] == ' ');
    }

    // The comment at the end of a line ("# ..."), outside quotes.
    static std::optional<std::string> trailing_comment(const std::string& l) {
        // A quote opens only at the start, after a blank or after one of :[{,- so the apostrophe
        // in don't opens none. "url: a#b" has no comment, while "a: 1 # n" gives "# n".
        char quote = 0;
        for (size_t i = 0; i < l.size(); ++i) {
            const char c = l[i];
            if (quote) {
                if (quote == '"' && c == '\\') ++i;
                else if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                if (i == 0 || l[i - 1] == ' ' || std::string_view(":[{,-").find(l[i - 1]) != std::string_view::npos)
                    quote = c;
            } else if (c == '#' && (i == 0 || l[i - 1] == ' ' || l[i - 1] == '\t')) {
                return l.substr(i);
            }
        }
        return std::nullopt;
    }

    // The key of a mapping line at `indent`, when it is one this editor reads.
    static std::optional<KeyLine> key_at(const std::string& l, int indent) {
        std::string_view s(l);
        s.remove_prefix(static_cast<size_t>(indent));
        if (s.empty()) return std::nullopt;
        KeyLine k;
        size_t after = 0;
        if (s[0] == '"' || s[0] == '\'') {
            const char q = s[0];
            size_t i = 1;
            for (; i < s.size(); ++i) {
                if (q == '"' && s[i] == '\\') {
                    if (i + 1 >= s.size()) return std::nullopt;
                    char e = s[++i];
                    if (e == '"' || e == '\\') k.key += e;
                    else return std::nullopt;  // other escapes: not read here
                    continue;
                }
                if (s[i] == q) {
                    if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
                        k.key += '\'';
                        ++i;
                        continue;
                    }
                    break;
                }
                k.key += s[i];
            }
            if (i >= s.size()) return std::nullopt;
            after = i + 1;
            while (after < s.size() && s[after] == ' ') ++after;
            if (after >= s.size() || s[after] != ':') return std::nullopt;
        } else {
            // The indicator check rules out list items, flow collections, anchors, aliases, tags
            // and comments. The colon is the first one followed by a blank or the line's end, so
            // "a:b: c" has the key "a:b".
            if (std::string_view("-?{[&*!|>#%@`,]}").find(s[0]) != std::string_view::npos) return std::nullopt;
            size_t i = 0;
            for (; i < s.size(); ++i) {
                if (s[i] == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) break;
                if (s[i] == '#' && i > 0 && s[i - 1] == ' ') return std::nullopt;
            }
            if (i >= s.size()) return std::nullopt;
            std::string_view key = s.substr(0, i);
            while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
            k.key = std::string(key);
            after = i;
        }
        // For "  name: x" at indent 2 the colon is at 4 in the rest: 2 + 4 + 1 = 7, the blank
        // before x.
        k.value_pos = static_cast<size_t>(indent) + after + 1;
        return k;
    }

    // The end of the block under the key on line `i` at `indent`: deeper
    // content lines, or a list written at the key's own indent.
    size_t region_end(size_t i, int indent) const {
        // Skipped comment lines fall inside the block only when deeper content follows them. For
        // "k:", "- a", "- b", "m: 1", all at indent 0, the first dash marks a list at the key's
        // indent, so the block is the two dash lines and stops at m.
        size_t last = i + 1;
        bool same_indent_list = false;
        bool first = true;
        for (size_t j = i + 1; j < lines_.size(); ++j) {
            if (!is_content(lines_[j])) continue;
            int ind = indent_of(lines_[j]);
            if (first && ind == indent && is_dash(lines_[j], indent)) same_indent_list = true;
            first = false;
            if (ind > indent || (ind == indent && same_indent_list && is_dash(lines_[j], indent))) {
                last = j + 1;
                continue;
            }
            break;
        }
        return last;
    }

    // The indent of the first content line of a block; none for an empty one.
    std::optional<int> child_indent(const Loc& loc) const {
        for (size_t j = loc.begin; j < loc.end; ++j)
            if (is_content(lines_[j])) return indent_of(lines_[j]);
        return std::nullopt;
    }

    std::optional<Loc> locate(const std::vector<std::string>& path) const {
        Loc cur{-1, -1, 0, lines_.size()};
        for (const auto& key : path) {
            std::optional<int> ci = child_indent(cur);
            // Children must be deeper than their parent, so a list at the key's own indent or an
            // empty block ends the search.
            if (!ci || *ci <= cur.indent) return std::nullopt;
            std::optional<Loc> found;
            for (size_t j = cur.begin; j < cur.end; ++j) {
                // Only lines at exactly the children's indent are read as keys, so keys of deeper
                // maps and of list items never match.
                if (!is_content(lines_[j]) || indent_of(lines_[j]) != *ci) continue;
                auto k = key_at(lines_[j], *ci);
                if (!k || k->key != key) continue;
                if (found) return std::nullopt;  // a repeated key: not ours to pick
                found = Loc{static_cast<long>(j), *ci, j + 1, region_end(j, *ci)};
            }
            if (!found) return std::nullopt;
            cur = *found;
        }
        return cur;
    }

    // The text after the key's colon, without its comment.
    std::string inline_value(const Loc& loc) const {
        // For "port: 80  # http" the result is "80  # http", with the comment still in it; a line
        // with only a comment after its colon gives empty text.
        const std::string& l = lines_[static_cast<size_t>(loc.line)];
        auto k = key_at(l, loc.indent);
        std::string rest = k ? l.substr(k->value_pos) : std::string();
        size_t s = rest.find_first_not_of(' ');
        if (s == std::string::npos || rest[s] == '#') return {};
        return rest.substr(s);
    }

    // Nothing after the colon and content lines under it: the only layout apply edits inside or
    // appends to.
    bool has_block_value(const std::vector<std::string>& path) const {
        auto loc = locate(path);
        return loc && inline_value(*loc).empty() && loc->begin < loc->end;
    }

    // `key: value` as the writer of whole documents lays it out, indented.
    static std::vector<std::string> render(const std::string& key, const Value& value, int indent) {
        // render("port", 8080, 4) gives the single line "    port: 8080"; the dump's last line
        // break adds no empty line.
        Value one = Value::object();
        one[key] = value;
        std::string text = YamlUtils::dump(one);
        std::vector<std::string> out;
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            out.push_back(std::string(static_cast<size_t>(indent), ' ') + text.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }

    // Items added at the end of a block list go after its last item, at its
    // items' indent; the items there keep their comments.
    bool append_items(const std::vector<std::string>& path, const Value& list, size_t from) {
        // The first content line must be a list item at the children's indent, so a map or scalar
        // under the key is refused. An item that dumps to several lines, such as a map of two
        // keys, makes this fail, and apply then rewrites the whole list. New lines go in at the
        // block's end, before any comments or blank lines that follow it.
        auto loc = locate(path);
        if (!loc) return false;
        std::optional<int> ci = child_indent(*loc);
        if (!ci) return false;
        size_t first = loc->begin;
        while (first < loc->end && !is_content(lines_[first])) ++first;
        if (first >= loc->end || !is_dash(lines_[first], *ci)) return false;
        std::vector<std::string> block;
        for (size_t i = from; i < list.size(); ++i) {
            std::string item = YamlUtils::dump(Value::array({list[i]}));
            if (item.empty() || item.find('\n') != item.size() - 1) return false;  // one line per item only
            item.pop_back();
            block.push_back(std::string(static_cast<size_t>(*ci), ' ') + item);
        }
        lines_.insert(lines_.begin() + static_cast<long>(loc->end), block.begin(), block.end());
        return true;
    }

    bool remove(const std::vector<std::string>& path) {
        auto loc = locate(path);
        if (!loc) return false;
        // Comment lines after the block's last content line stay where they were.
        lines_.erase(lines_.begin() + loc->line, lines_.begin() + static_cast<long>(loc->end));
        return true;
    }

    bool replace(const std::vector<std::string>& path, const std::string& key, const Value& value) {
        auto loc = locate(path);
        if (!loc) return false;
        std::vector<std::string> block = render(key, value, loc->indent);
        const std::string& line = lines_[static_cast<size_t>(loc->line)];
        const std::string old = inline_value(*loc);
        // A scalar on the key's own line: only the value changes, its comment stays.
        if (block.size() == 1 && loc->begin == loc->end && !old.empty() &&
            std::string_view("|>{[&*!").find(old[0]) == std::string_view::npos) {
            std::string comment;
            // old is the line's tail from the value on, so its length tells where the value
            // starts.
            size_t value_at = line.size() - old.size();
            size_t end_of_value = std::string::npos;
            if (old[0] == '"' || old[0] == '\'') {
                for (size_t i = 1; i < old.size(); ++i) {
                    if (old[0] == '"' && old[i] == '\\') {
                        ++i;
                        continue;
                    }
                    if (old[i] == old[0]) {
                        if (old[0] == '\'' && i + 1 < old.size() && old[i + 1] == '\'') {
                            ++i;
                            continue;
                        }
                        end_of_value = i + 1;
                        break;
                    }
                }
                if (end_of_value == std::string::npos) return replace_block(*loc, std::move(block));
            } else {
                // For "80  # http" the value ends at 2 and the tail is "  # http".
                size_t hash = old.find(" #");
                end_of_value = hash == std::string::npos ? old.size() : hash;
                while (end_of_value > 0 && old[end_of_value - 1] == ' ') --end_of_value;
            }
            std::string tail = old.substr(end_of_value);
            size_t t = tail.find_first_not_of(' ');
            // The tail keeps its blanks, so the comment keeps its distance from the value; any
            // other text after the value sends the line to the whole-block rewrite.
            if (t != std::string::npos && tail[t] == '#') comment = tail;
            else if (t != std::string::npos) return replace_block(*loc, std::move(block));
            // The new line keeps the old one's key as written.
            auto k = key_at(block[0], loc->indent);
            if (!k) return replace_block(*loc, std::move(block));
            // Only the rendered value is taken: "  port: 80  # http" set to 8080 becomes "  port:
            // 8080  # http".
            std::string new_value = block[0].substr(k->value_pos);
            size_t v = new_value.find_first_not_of(' ');
            new_value = v == std::string::npos ? std::string() : new_value.substr(v);
            lines_[static_cast<size_t>(loc->line)] = line.substr(0, value_at) + new_value + comment;
            return true;
        }
        return replace_block(*loc, std::move(block));
    }

    bool replace_block(const Loc& loc, std::vector<std::string> block) {
        // A value written anew as a block (a flow map, say) keeps the comment
        // that stood on its key's line.
        const std::string& old = lines_[static_cast<size_t>(loc.line)];
        // The comment is carried only when the rendered first line ends at the colon, that is,
        // when the new value starts on the next line; it goes two blanks after the colon.
        if (auto comment = trailing_comment(old); comment && !block.empty()) {
            auto k = key_at(block[0], loc.indent);
            if (k && block[0].find_first_not_of(' ', k->value_pos) == std::string::npos)
                block[0] = block[0].substr(0, k->value_pos) + "  " + *comment;
        }
        // The new lines go in where the old key stood, so the key keeps its place among its
        // siblings.
        lines_.erase(lines_.begin() + loc.line, lines_.begin() + static_cast<long>(loc.end));
        lines_.insert(lines_.begin() + loc.line, block.begin(), block.end());
        return true;
    }

    bool insert(const std::vector<std::string>& parent, const std::string& key, const Value& value) {
        auto loc = locate(parent);
        if (!loc) return false;
        if (loc->line >= 0 && !inline_value(*loc).empty()) return false;  // a flow or scalar parent
        std::optional<int> ci = child_indent(*loc);
        // Existing children set the indent; an empty block gets the key's indent plus two, and the
        // root gets 0.
        int indent = ci ? *ci : loc->indent + 2;
        if (loc->line < 0) indent = ci ? *ci : 0;
        if (indent <= loc->indent) return false;  // a list at the key's indent
        std::vector<std::string> block = render(key, value, indent);
        // New lines go after the parent block's last line, which at the root is the end of the
        // file.
        lines_.insert(lines_.begin() + static_cast<long>(loc->end), block.begin(), block.end());
        return true;
    }

    std::vector<std::string> lines_;
    std::string eol_ = "\n";
    bool usable_ = true;
};

// Equal as documents: a map's key order does not matter (keys kept where the
// user wrote them, new ones after their siblings).
bool same_document(const Value& a, const Value& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto it = b.find(key);
            if (it == b.end() || !same_document(value, *it)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_document(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace

// Lines are split on \n alone; a CR left at a line's end makes no difference to trailing_comment.
bool yaml_has_comments(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (Editor::comment_of(text.substr(start, nl - start))) return true;
        start = nl + 1;
    }
    return false;
}

std::optional<std::string> yaml_edit_in_place(const std::string& text, const Value& before, const Value& after) {
    if (!before.is_object() || !after.is_object()) return std::nullopt;
    try {
        Editor editor(text);
        if (!editor.usable() || !editor.apply({}, before, after)) return std::nullopt;
        std::string out = editor.text();
        Value back = YamlUtils::load(out);
        // Removing every key leaves text that loads as null; that counts as an empty map, so it
        // can equal an empty `after`.
        if (back.is_null()) back = Value::object();
        if (!same_document(back, after)) return std::nullopt;
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vxdiag
