/*
 * Turns HTML into Markdown in three stages. limit_html_nesting scans the raw markup and drops
 * start tags beyond a depth, together with their matching end tags. gumbo then parses the result,
 * with each allocation routed through ParserBudget, which longjmps out of the parser once the byte
 * limit would be passed. Converter walks the tree and feeds a Writer, which holds breaks, spaces
 * and line prefixes pending until the next content arrives; emphasis, links and cells are first
 * rendered by a nested inline Writer and then placed as one piece of text. text_to_markdown fences
 * plain text instead.
 */
#include "common/tool/html_to_markdown.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace vxdiag {

namespace {

// ---- nesting limit ----

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_'; }

// Lowers each byte with std::tolower; used for tag names and for the URL scheme checks.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Byte-wise case-insensitive search starting at `from`: an empty needle matches at `from` itself,
// and npos comes back when no full match fits before the end.
size_t find_ci(std::string_view hay, std::string_view needle, size_t from) {
    if (needle.empty()) return from;
    for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() &&
               std::tolower(static_cast<unsigned char>(hay[i + k])) == std::tolower(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The ">" that ends a tag whose name ends at `pos`, skipping quoted values.
size_t tag_end(std::string_view html, size_t pos) {
    while (pos < html.size()) {
        char c = html[pos];
        if (c == '>') return pos;
        // A quoted attribute value may contain '>', so it is skipped whole; an unclosed quote
        // returns npos, which makes the caller stop scanning.
        if (c == '"' || c == '\'') {
            size_t q = html.find(c, pos + 1);
            if (q == std::string_view::npos) return q;
            pos = q + 1;
            continue;
        }
        ++pos;
    }
    return std::string_view::npos;
}

// Elements that never take an end tag, so they add no nesting depth.
const std::set<std::string, std::less<>>& void_elements() {
    static const std::set<std::string, std::less<>> s{"area", "base",  "basefont", "bgsound", "br",    "col",
                                                      "embed", "frame", "hr",       "image",   "img",   "input",
                                                      "keygen", "link", "menuitem", "meta",    "param", "source",
                                                      "track", "wbr"};
    return s;
}

// Elements whose end tag may be left out: the parser closes them itself, so
// they never pile up.
const std::set<std::string, std::less<>>& optional_end_elements() {
    static const std::set<std::string, std::less<>> s{"p",     "li",    "dt",       "dd",    "tr",    "td",   "th",
                                                      "option", "optgroup", "rb",   "rt",    "rtc",   "rp",   "thead",
                                                      "tbody", "tfoot", "colgroup", "caption", "html", "head", "body"};
    return s;
}

// Elements whose content is text up to their own end tag.
const std::set<std::string, std::less<>>& raw_text_elements() {
    static const std::set<std::string, std::less<>> s{"script", "style",   "textarea", "title",    "xmp",
                                                      "iframe", "noembed", "noframes", "plaintext"};
    return s;
}

// ---- parser memory budget ----

struct alignas(std::max_align_t) BlockHeader {
    // Blocks form a doubly linked list so budget_free can unlink any block in constant time; the
    // struct's alignment keeps `h + 1`, the pointer handed to the parser, aligned for any type.
    BlockHeader* prev;
    BlockHeader* next;
    // The cost charged for the block, not the requested size, so a free subtracts exactly what the
    // allocation added.
    size_t size;
};

// Every block the parser holds, so that an abandoned parse can be freed
// whole; the parser is left by a jump when the budget is spent (it holds no
// resource but this memory).
struct ParserBudget {
    // Bytes charged for the blocks still listed; never above `limit`.
    size_t live = 0;
    size_t limit = 0;
    BlockHeader* head = nullptr;
    // Jump target armed by parse_within before the parser runs.
    std::jmp_buf exhausted;

    // Frees the blocks left after gumbo_destroy_output or after an abandoned parse, and resets
    // `live`.
    void free_all() {
        while (head) {
            BlockHeader* next = head->next;
            std::free(head);
            head = next;
        }
        live = 0;
    }
};

void* budget_alloc(void* userdata, size_t size) {
    auto* b = static_cast<ParserBudget*>(userdata);
    // Counted with the bookkeeping around each block, as the process pays it.
    size_t cost = size + sizeof(BlockHeader) + 16;
    // The check comes before malloc, so `live` never exceeds `limit`; the jump lands in
    // parse_within's setjmp, which then returns null.
    if (b->live + cost > b->limit) std::longjmp(b->exhausted, 1);
    auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    // A failed malloc ends the parse the same way as a spent budget.
    if (!h) std::longjmp(b->exhausted, 1);
    h->size = cost;
    h->prev = nullptr;
    // New blocks go to the head of the list.
    h->next = b->head;
    if (b->head) b->head->prev = h;
    b->head = h;
    b->live += cost;
    return h + 1;
}

void budget_free(void* userdata, void* ptr) {
    // Null is ignored, as free() does.
    if (!ptr) return;
    auto* b = static_cast<ParserBudget*>(userdata);
    // The header sits right before the pointer that budget_alloc returned.
    BlockHeader* h = static_cast<BlockHeader*>(ptr) - 1;
    if (h->prev) h->prev->next = h->next;
    else b->head = h->next;
    if (h->next) h->next->prev = h->prev;
    b->live -= h->size;
    std::free(h);
}

// No object with a destructor lives in this frame: the jump out of the
// parser lands here.
GumboOutput* parse_within(const std::string& html, ParserBudget& budget, const GumboOptions& options) {
    // setjmp yields 0 on the direct call and 1 when budget_alloc jumps back; the partly built tree
    // is then left for free_all.
    if (setjmp(budget.exhausted) != 0) return nullptr;
    return gumbo_parse_with_options(&options, html.data(), html.size());
}

// ---- Markdown writer ----

// Collects Markdown: words and marks on lines, breaks between blocks (kept
// pending until more content comes, so a document never starts or ends with
// blank lines), and line prefixes for block quotes and list items. An inline
// writer turns every break into a blank.
class Writer {
public:
    explicit Writer(bool inline_only) : inline_(inline_only) {}

    bool inline_only() const { return inline_; }

    // A break before the next content: 1 starts a new line, 2 leaves a blank one.
    void block(int lines) {
        // In inline mode a block boundary is only a word gap.
        if (inline_) {
            space();
            return;
        }
        // The first block of a list item or quote starts right after its marker.
        if (!prefixes_.empty() && !prefixes_.back().used) lines = std::min(lines, 1);
        // Breaks merge by maximum: block(1) then block(2) leaves one blank line, and two block(2)
        // calls still leave just one.
        pending_nl_ = std::max(pending_nl_, lines);
    }
    void space() { pending_space_ = true; }

    // Content on the current line (no line feeds in it).
    void text(std::string_view s) {
        // Empty text does not flush pending breaks or spaces.
        if (s.empty()) return;
        start_content();
        out_ += s;
    }

    // <br>: the line ends here, with a hard break.
    void line_break() {
        if (inline_) {
            space();
            return;
        }
        // A <br> before any content is dropped, so the output never starts with a break.
        if (out_.empty()) return;
        // When a break is already pending (after a block, say), a <br> turns it into a blank line
        // instead of a two-space hard break.
        if (pending_nl_ >= 1) {
            pending_nl_ = 2;
        } else {
            pending_nl_ = 1;
            hard_break_ = true;
        }
    }

    // A line of preformatted text, kept as it is, on a line of its own.
    void raw_line(std::string_view s) {
        // start_content writes the line prefixes; for an empty line their trailing blanks (such as
        // the indent of a list item) are stripped again.
        start_content();
        if (s.empty()) {
            while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        }
        out_ += s;
        // Each raw line leaves a newline pending, so the next line starts on its own.
        pending_nl_ = std::max(pending_nl_, 1);
    }

    // Lines from now on begin with `first` (the first line written) or
    // `rest` (the lines after it).
    void push_prefix(std::string first, std::string rest) { prefixes_.push_back({std::move(first), std::move(rest)}); }
    // Must pair with the last push_prefix; popping with no prefix pushed is undefined.
    void pop_prefix() { prefixes_.pop_back(); }

    // An inline writer keeps one trailing blank, so wrapped() and link() can see that the source
    // ended in whitespace; in block mode pending breaks are dropped, so no trailing newline is
    // written.
    std::string finish() {
        if (inline_ && pending_space_ && !out_.empty()) out_ += ' ';
        // The output is moved out, so finish is called once.
        return std::move(out_);
    }

private:
    // `used` stays false until the first line under this prefix is written, so a marker such as
    // "1. " appears once and later lines get `rest`.
    struct Prefix {
        std::string first, rest;
        bool used = false;
    };

    // Flushes what is pending before new content: breaks, then a single space.
    void start_content() {
        // At the very start pending breaks and spaces are discarded, so the document never opens
        // with blank lines; an inline writer keeps one leading blank.
        if (out_.empty()) {
            bool lead = inline_ && pending_space_;
            pending_nl_ = 0;
            pending_space_ = false;
            hard_break_ = false;
            if (lead) out_ += ' ';
            if (!inline_) write_prefix();
            return;
        }
        // Example: two pending lines inside a quote write "\n", then a blank_prefix line ">" with
        // its "\n", then "> " from write_prefix before the text.
        if (pending_nl_ > 0) {
            // Two trailing spaces make Markdown's hard line break; they are only written when a
            // single newline follows.
            if (hard_break_ && pending_nl_ == 1) out_ += "  ";
            out_ += '\n';
            for (int i = 1; i < pending_nl_; ++i) {
                out_ += blank_prefix();
                out_ += '\n';
            }
            pending_nl_ = 0;
            hard_break_ = false;
            pending_space_ = false;
            write_prefix();
            return;
        }
        if (pending_space_) {
            // Avoids doubling a blank that the content itself already ended with.
            if (out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
            pending_space_ = false;
        }
    }

    // Writes every prefix outward-in and marks each one used, e.g. "> " then "* " for a list
    // inside a quote.
    void write_prefix() {
        for (auto& p : prefixes_) {
            out_ += p.used ? p.rest : p.first;
            p.used = true;
        }
    }

    // Only prefixes already used count, and trailing blanks are trimmed: "> " with a list indent
    // of "  " gives ">".
    std::string blank_prefix() const {
        std::string s;
        for (const auto& p : prefixes_)
            if (p.used) s += p.rest;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    std::string out_;
    std::vector<Prefix> prefixes_;
    // Newlines to write before the next content; the callers in this file pass 1 or 2.
    int pending_nl_ = 0;
    bool pending_space_ = false;
    bool hard_break_ = false;
    bool inline_;
};

// Backslashes only *, _ and `; every other byte passes through unchanged.
std::string escape_text(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (char c : word) {
        if (c == '*' || c == '_' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of HTML whitespace become one space and the ends are dropped: "  a \n b " gives "a b".
std::string collapse_space(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (html_space(c)) {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && html_space(s[b])) ++b;
    while (e > b && html_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// Longest run of `c`: "a``b`" with '`' gives 2, so a fence one longer cannot close early.
size_t longest_run(std::string_view s, char c) {
    size_t best = 0, run = 0;
    for (char x : s) {
        run = x == c ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// A missing attribute gives "", so callers need no null checks.
const char* attr(const GumboNode* n, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    return a ? a->value : "";
}

// Spaces and parentheses are percent-encoded so they cannot end the "(url)" part: "a b(1)" becomes
// "a%20b%281%29".
std::string url_for_markdown(std::string_view url) {
    std::string out;
    for (char c : trim(url)) {
        if (c == ' ') out += "%20";
        else if (c == '(') out += "%28";
        else if (c == ')') out += "%29";
        else out += c;
    }
    return out;
}

// Builds ` "title"` with inner quotes backslashed, or "" when the title collapses to nothing.
std::string title_part(std::string_view title) {
    std::string t = collapse_space(title);
    if (t.empty()) return "";
    std::string out = " \"";
    for (char c : t) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The language of a code block from a "language-x" or "lang-x" class.
std::string code_language(const GumboNode* n) {
    std::string cls = attr(n, "class");
    size_t pos = 0;
    // Splits the class on single spaces; the first word with a known prefix and a non-empty rest
    // wins, so "x language-cpp" gives "cpp" and a bare "language-" is skipped.
    while (pos < cls.size()) {
        size_t end = cls.find(' ', pos);
        if (end == std::string::npos) end = cls.size();
        std::string word = cls.substr(pos, end - pos);
        for (const char* p : {"language-", "lang-"}) {
            if (word.rfind(p, 0) == 0 && word.size() > std::strlen(p)) return word.substr(std::strlen(p));
        }
        pos = end + 1;
    }
    return "";
}

class Converter {
public:
    // Bounds the converter's recursion independently of the max_nesting given to
    // limit_html_nesting.
    static constexpr int kMaxDepth = 600;

    void node(const GumboNode* n, Writer& w, int depth) {
        switch (n->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_CDATA: text(n->v.text.text, w); return;
            case GUMBO_NODE_WHITESPACE: w.space(); return;
            case GUMBO_NODE_COMMENT: return;
            // The document node has no tag; only its children are rendered.
            case GUMBO_NODE_DOCUMENT: children(n, w, depth); return;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: break;
        }
        // `depth` counts element levels entered; past the limit the subtree is flattened with the
        // iterative raw_text.
        if (depth > kMaxDepth) {
            // Deeper than any real page: its text only, without recursion.
            w.space();
            text(raw_text(n).c_str(), w);
            w.space();
            return;
        }
        element(n, w, depth + 1);
    }

private:
    void children(const GumboNode* n, Writer& w, int depth) {
        // Document and element nodes keep their children in different union members; template
        // nodes use the element one.
        const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) node(static_cast<const GumboNode*>(kids.data[i]), w, depth);
    }

    // Splits the text into words that are escaped separately; each whitespace run becomes one
    // pending space, which the Writer merges with its neighbours.
    void text(const char* s, Writer& w) {
        std::string_view t(s);
        size_t i = 0;
        while (i < t.size()) {
            if (html_space(t[i])) {
                w.space();
                while (i < t.size() && html_space(t[i])) ++i;
                continue;
            }
            size_t j = i;
            while (j < t.size() && !html_space(t[j])) ++j;
            w.text(escape_text(t.substr(i, j - i)));
            i = j;
        }
    }

    // The children rendered on one line, blanks at the ends kept.
    std::string inline_text(const GumboNode* n, int depth) {
        // A separate writer, so breaks inside the content become blanks and the result fits on one
        // line.
        Writer w(true);
        children(n, w, depth);
        return w.finish();
    }

    // Every text below `n` as it stands (line breaks for <br>), without recursion.
    static std::string raw_text(const GumboNode* n) {
        std::string out;
        std::vector<const GumboNode*> stack{n};
        while (!stack.empty()) {
            const GumboNode* cur = stack.back();
            stack.pop_back();
            switch (cur->type) {
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_CDATA:
                case GUMBO_NODE_WHITESPACE: out += cur->v.text.text; break;
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: {
                    if (cur->v.element.tag == GUMBO_TAG_BR) {
                        out += '\n';
                        break;
                    }
                    const GumboVector& kids = cur->v.element.children;
                    for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
                    break;
                }
                default: break;
            }
        }
        return out;
    }

    // The marks go around the trimmed text and any whitespace at the ends is moved outside, as "**
    // a**" is not emphasis in Markdown: "<b> hi </b>" gives a space, "**hi**", a space. Empty
    // content emits only the spaces.
    void wrapped(const GumboNode* n, Writer& w, int depth, const char* mark) {
        std::string s = inline_text(n, depth);
        std::string t = trim(s);
        bool lead = !s.empty() && html_space(s.front());
        bool trail = !s.empty() && html_space(s.back());
        if (lead) w.space();
        if (!t.empty()) w.text(mark + t + mark);
        if (trail) w.space();
    }

    void element(const GumboNode* n, Writer& w, int depth) {
        GumboTag tag = n->v.element.tag;
        switch (tag) {
            // These elements are dropped along with their whole content.
            case GUMBO_TAG_SCRIPT:
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_HEAD:
            case GUMBO_TAG_TEMPLATE:
            case GUMBO_TAG_NOSCRIPT:
            case GUMBO_TAG_SVG:
            case GUMBO_TAG_MATH:
            case GUMBO_TAG_INPUT:
            case GUMBO_TAG_SELECT:
            case GUMBO_TAG_TEXTAREA:
            case GUMBO_TAG_IFRAME:
            case GUMBO_TAG_OBJECT:
            case GUMBO_TAG_EMBED:
            case GUMBO_TAG_AUDIO:
            case GUMBO_TAG_VIDEO:
            case GUMBO_TAG_CANVAS: return;
            case GUMBO_TAG_H1:
            case GUMBO_TAG_H2:
            case GUMBO_TAG_H3:
            case GUMBO_TAG_H4:
            case GUMBO_TAG_H5:
            case GUMBO_TAG_H6: {
                // Relies on H1 to H6 being consecutive in GumboTag: H3 gives level 3 and "### ".
                int level = 1 + static_cast<int>(tag - GUMBO_TAG_H1);
                // Heading text is rendered inline, so a <br> or a paragraph in it becomes a blank.
                std::string t = trim(inline_text(n, depth));
                w.block(2);
                if (!t.empty()) w.text(std::string(static_cast<size_t>(level), '#') + " " + t);
                w.block(2);
                return;
            }
            case GUMBO_TAG_BR: w.line_break(); return;
            case GUMBO_TAG_HR:
                w.block(2);
                w.text("---");
                w.block(2);
                return;
            case GUMBO_TAG_B:
            case GUMBO_TAG_STRONG: wrapped(n, w, depth, "**"); return;
            case GUMBO_TAG_I:
            case GUMBO_TAG_EM:
            case GUMBO_TAG_CITE:
            case GUMBO_TAG_DFN: wrapped(n, w, depth, "*"); return;
            case GUMBO_TAG_CODE:
            case GUMBO_TAG_KBD:
            case GUMBO_TAG_SAMP:
            case GUMBO_TAG_TT: inline_code(n, w); return;
            case GUMBO_TAG_PRE: pre(n, w); return;
            case GUMBO_TAG_A: link(n, w, depth); return;
            case GUMBO_TAG_IMG: image(n, w); return;
            case GUMBO_TAG_UL:
            case GUMBO_TAG_OL: list(n, w, depth); return;
            case GUMBO_TAG_LI:
                // An item outside any list.
                prefixed(n, w, depth, "* ", 1);
                return;
            case GUMBO_TAG_BLOCKQUOTE:
                // An inline writer cannot prefix lines, so a quote there falls through to its
                // plain children.
                if (w.inline_only()) break;
                prefixed(n, w, depth, "> ", 2);
                return;
            case GUMBO_TAG_TABLE: table(n, w, depth); return;
            // Each of these sits on a line of its own without a blank line around it.
            case GUMBO_TAG_DT:
            case GUMBO_TAG_DD:
            case GUMBO_TAG_TR:
                w.block(1);
                children(n, w, depth);
                w.block(1);
                return;
            // Cells reached here (outside a rendered table) are only separated by blanks.
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                w.space();
                children(n, w, depth);
                w.space();
                return;
            case GUMBO_TAG_P:
            case GUMBO_TAG_DIV:
            case GUMBO_TAG_SECTION:
            case GUMBO_TAG_ARTICLE:
            case GUMBO_TAG_HEADER:
            case GUMBO_TAG_FOOTER:
            case GUMBO_TAG_MAIN:
            case GUMBO_TAG_NAV:
            case GUMBO_TAG_ASIDE:
            case GUMBO_TAG_FIGURE:
            case GUMBO_TAG_FIGCAPTION:
            case GUMBO_TAG_FORM:
            case GUMBO_TAG_FIELDSET:
            case GUMBO_TAG_ADDRESS:
            case GUMBO_TAG_DETAILS:
            case GUMBO_TAG_SUMMARY:
            case GUMBO_TAG_DL:
            case GUMBO_TAG_CENTER:
            case GUMBO_TAG_HGROUP:
            case GUMBO_TAG_CAPTION:
            case GUMBO_TAG_BODY:
            case GUMBO_TAG_HTML:
                w.block(2);
                children(n, w, depth);
                w.block(2);
                return;
            // Unknown inline elements such as span just pass their children through.
            default: break;
        }
        children(n, w, depth);
    }

    // The children as a block whose first line begins with `marker` and
    // whose other lines begin with `marker` ("> ") or blanks as wide.
    void prefixed(const GumboNode* n, Writer& w, int depth, const std::string& marker, int lines) {
        // The break is requested before the push; while the new prefix is unused, inner block()
        // calls are capped at one line, so "<li><p>x</p></li>" gives "* x" and not a marker on an
        // empty line.
        w.block(lines);
        // Quote lines keep "> " on every line; list items indent later lines by the marker's
        // width, e.g. "10. " gives four blanks.
        w.push_prefix(marker, marker == "> " ? marker : std::string(marker.size(), ' '));
        children(n, w, depth);
        w.pop_prefix();
        w.block(lines);
    }

    // Uses the raw text, so markup inside loses its marks and nothing is escaped; the fence is one
    // backtick longer than the longest run, and a blank pads content touching a backtick: "`x"
    // gives "`` `x ``".
    void inline_code(const GumboNode* n, Writer& w) {
        std::string s = collapse_space(raw_text(n));
        if (s.empty()) return;
        std::string fence(longest_run(s, '`') + 1, '`');
        const char* pad = s.front() == '`' || s.back() == '`' ? " " : "";
        w.text(fence + pad + s + pad + fence);
    }

    void pre(const GumboNode* n, Writer& w) {
        std::string lang = code_language(n);
        const GumboVector& kids = n->v.element.children;
        // The language comes from the pre's class, else from the first code child that has one.
        for (unsigned i = 0; lang.empty() && i < kids.length; ++i) {
            auto* k = static_cast<const GumboNode*>(kids.data[i]);
            if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_CODE) lang = code_language(k);
        }
        std::string body = raw_text(n);
        // Carriage returns are removed and trailing newlines dropped before the fence is chosen.
        body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
        while (!body.empty() && body.back() == '\n') body.pop_back();
        if (w.inline_only()) {
            w.text(collapse_space(body));
            return;
        }
        // At least three backticks and always more than the longest run inside: a body holding
        // "````" gets a five-backtick fence.
        std::string fence(std::max<size_t>(3, longest_run(body, '`') + 1), '`');
        w.block(2);
        w.raw_line(fence + lang);
        size_t pos = 0;
        // An empty body writes no lines; "a\n\nb" writes "a", "" and "b", and `pos` passes the
        // size after the last line, ending the loop.
        while (pos <= body.size() && !body.empty()) {
            size_t nl = body.find('\n', pos);
            if (nl == std::string::npos) nl = body.size();
            w.raw_line(std::string_view(body).substr(pos, nl - pos));
            pos = nl + 1;
        }
        w.raw_line(fence);
        w.block(2);
    }

    void link(const GumboNode* n, Writer& w, int depth) {
        std::string href = trim(attr(n, "href"));
        std::string s = inline_text(n, depth);
        std::string t = trim(s);
        bool lead = !s.empty() && html_space(s.front());
        bool trail = !s.empty() && html_space(s.back());
        if (lead) w.space();
        // An empty or javascript: target keeps only the text.
        if (href.empty() || lower(href).rfind("javascript:", 0) == 0) {
            w.text(t);
        } else if (!t.empty()) {
            std::string title = title_part(attr(n, "title"));
            if (t == escape_text(href) && title.empty()) w.text("<" + href + ">");
            else w.text("[" + t + "](" + url_for_markdown(href) + title + ")");
        }
        if (trail) w.space();
    }

    void image(const GumboNode* n, Writer& w) {
        std::string src = trim(attr(n, "src"));
        // The alt text is collapsed and escaped like ordinary text.
        std::string alt = escape_text(collapse_space(attr(n, "alt")));
        if (src.empty() || lower(src).rfind("data:", 0) == 0) {
            // An inline picture would hand the reader kilobytes of base64.
            if (!alt.empty()) w.text(alt);
            return;
        }
        w.text("![" + alt + "](" + url_for_markdown(src) + title_part(attr(n, "title")) + ")");
    }

    void list(const GumboNode* n, Writer& w, int depth) {
        bool ordered = n->v.element.tag == GUMBO_TAG_OL;
        long number = 1;
        if (ordered) {
            const char* start = attr(n, "start");
            char* end = nullptr;
            // strtol leaves `end` at `start` for "" or non-numeric input, keeping 1; start="3"
            // numbers the items 3, 4, 5.
            long v = std::strtol(start, &end, 10);
            if (end != start) number = v;
        }
        // A nested list starts on the next line, a top-level one after a blank line.
        w.block(list_depth_ > 0 ? 1 : 2);
        ++list_depth_;
        const GumboVector& kids = n->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) {
            auto* k = static_cast<const GumboNode*>(kids.data[i]);
            // Non-item children are rendered as they stand, and so is every child in inline mode;
            // numbers advance only for li elements.
            if (k->type != GUMBO_NODE_ELEMENT || k->v.element.tag != GUMBO_TAG_LI || w.inline_only()) {
                node(k, w, depth);
                continue;
            }
            // `depth + 1` because prefixed calls children directly, skipping the increment node()
            // would add.
            prefixed(k, w, depth + 1, ordered ? std::to_string(number++) + ". " : "* ", 1);
        }
        --list_depth_;
        w.block(list_depth_ > 0 ? 1 : 2);
    }

    // Rows of a table, through its row groups, without nested tables' rows.
    static void collect_rows(const GumboNode* n, std::vector<const GumboNode*>& rows) {
        const GumboVector& kids = n->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) {
            auto* k = static_cast<const GumboNode*>(kids.data[i]);
            if (k->type != GUMBO_NODE_ELEMENT) continue;
            GumboTag t = k->v.element.tag;
            // Row groups are searched recursively, but a nested table's rows are not reached
            // because only these tags are entered.
            if (t == GUMBO_TAG_TR) rows.push_back(k);
            else if (t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TBODY || t == GUMBO_TAG_TFOOT) collect_rows(k, rows);
        }
    }

    void table(const GumboNode* n, Writer& w, int depth) {
        if (w.inline_only()) {
            w.space();
            children(n, w, depth);
            w.space();
            return;
        }
        std::vector<const GumboNode*> rows;
        collect_rows(n, rows);
        std::string caption;
        const GumboVector& kids = n->v.element.children;
        for (unsigned i = 0; i < kids.length; ++i) {
            auto* k = static_cast<const GumboNode*>(kids.data[i]);
            // When a table has several captions, the last one wins.
            if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_CAPTION) caption = trim(inline_text(k, depth));
        }
        std::vector<std::vector<std::string>> cells;
        size_t cols = 0;
        for (const GumboNode* r : rows) {
            std::vector<std::string> line;
            const GumboVector& rk = r->v.element.children;
            for (unsigned i = 0; i < rk.length; ++i) {
                auto* c = static_cast<const GumboNode*>(rk.data[i]);
                if (c->type != GUMBO_NODE_ELEMENT || (c->v.element.tag != GUMBO_TAG_TD && c->v.element.tag != GUMBO_TAG_TH))
                    continue;
                std::string t = trim(inline_text(c, depth));
                std::string cell;
                for (char ch : t) {
                    // A pipe inside a cell is backslashed so it does not split the cell.
                    if (ch == '|') cell += '\\';
                    cell += ch;
                }
                line.push_back(cell);
                // colspan adds empty cells to keep later columns in place: colspan="3" adds two. A
                // missing or non-numeric value yields 0, adding none, and the count is capped at
                // 64.
                long span = std::strtol(attr(c, "colspan"), nullptr, 10);
                for (long s = 1; s < std::min(span, 64L); ++s) line.emplace_back();
            }
            cols = std::max(cols, line.size());
            cells.push_back(std::move(line));
        }
        w.block(2);
        if (!caption.empty()) {
            w.text(caption);
            w.block(2);
        }
        // A table without cells leaves only its caption.
        if (cols == 0) return;
        auto row_text = [&](const std::vector<std::string>& line) {
            std::string s = "|";
            // Rows shorter than the widest one are padded with empty cells.
            for (size_t i = 0; i < cols; ++i) s += " " + (i < line.size() ? line[i] : std::string()) + " |";
            return s;
        };
        for (size_t r = 0; r < cells.size(); ++r) {
            w.text(row_text(cells[r]));
            w.block(1);
            // The first row serves as the header: "| a | b |" is followed by "| --- | --- |".
            if (r == 0) {
                std::string sep = "|";
                for (size_t i = 0; i < cols; ++i) sep += " --- |";
                w.text(sep);
                w.block(1);
            }
        }
        w.block(2);
    }

    // How many list elements enclose the current one; selects one or two lines around a list.
    int list_depth_ = 0;
};

}  // namespace

// A linear scan rather than a parse: it only tracks how many start tags that need an end tag are
// open, and copies the input unchanged until the first tag is dropped.
std::string limit_html_nesting(std::string_view html, int max_nesting) {
    std::string out;
    size_t copied = 0;
    bool changed = false;
    int depth = 0;
    int foreign = 0;  // inside <svg> or <math>, where "/>" closes an element
    std::map<std::string, int, std::less<>> dropped;
    size_t i = 0;
    // Copies everything since the last drop up to `from`, then skips the tag up to `to`.
    auto drop = [&](size_t from, size_t to) {
        out.append(html.substr(copied, from - copied));
        copied = to;
        changed = true;
    };
    while ((i = html.find('<', i)) != std::string_view::npos) {
        size_t lt = i;
        // Comments are skipped whole, so tags inside them are not counted.
        if (html.substr(lt, 4) == "<!--") {
            size_t end = html.find("-->", lt + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        // Doctypes and processing instructions neither open nor close anything.
        if (lt + 1 < html.size() && (html[lt + 1] == '!' || html[lt + 1] == '?')) {
            size_t end = html.find('>', lt);
            i = end == std::string_view::npos ? html.size() : end + 1;
            continue;
        }
        bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
        size_t ns = lt + (closing ? 2 : 1);
        // A '<' not followed by a letter is text, as in "a < b".
        if (ns >= html.size() || !std::isalpha(static_cast<unsigned char>(html[ns]))) {
            i = lt + 1;
            continue;
        }
        size_t ne = ns;
        while (ne < html.size() && name_char(html[ne])) ++ne;
        std::string name = lower(html.substr(ns, ne - ns));
        size_t gt = tag_end(html, ne);
        // An unterminated tag stops the scan; the rest is copied unchanged.
        if (gt == std::string_view::npos) break;
        bool self_closing = html[gt - 1] == '/';
        i = gt + 1;
        // Raw-text content is skipped up to its end tag, found case-insensitively, so "<div>"
        // inside a <script> is not counted; the end tag itself is scanned next.
        if (!closing && raw_text_elements().count(name)) {
            size_t close = find_ci(html, "</" + name, i);
            i = close == std::string_view::npos ? html.size() : close;
            continue;
        }
        // Void elements and those with an optional end tag never add depth.
        if (void_elements().count(name) || optional_end_elements().count(name)) continue;
        if (name == "svg" || name == "math") {
            if (!closing && !self_closing) ++foreign;
            else if (closing && foreign > 0) --foreign;
        }
        // Inside svg or math a self-closing tag closes at once and opens no level.
        if (!closing && self_closing && foreign > 0) continue;
        if (!closing) {
            // With a limit of 256, the 257th nested open tag is dropped and counted under its
            // name, so a later end tag of that name is dropped as well.
            if (depth >= max_nesting) {
                drop(lt, gt + 1);
                ++dropped[name];
            } else {
                ++depth;
            }
        } else {
            // End tags first cancel dropped start tags of the same name; only then do they close a
            // counted level.
            auto it = dropped.find(name);
            if (it != dropped.end() && it->second > 0) {
                drop(lt, gt + 1);
                --it->second;
            } else if (depth > 0) {
                --depth;
            }
        }
    }
    // With nothing dropped, the input is returned as it was.
    if (!changed) return std::string(html);
    out.append(html.substr(copied));
    return out;
}

std::string html_to_markdown(std::string_view html, const HtmlToMarkdownLimits& limits) {
    // Nesting is limited before parsing, since the parser's time grows with the square of the
    // depth.
    std::string input = limit_html_nesting(html, limits.max_nesting);
    ParserBudget budget;
    budget.limit = limits.max_parser_bytes;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = budget_alloc;
    options.deallocator = budget_free;
    options.userdata = &budget;
    // Recording parse errors copies the open-element stack for each one.
    options.max_errors = 0;
    GumboOutput* output = parse_within(input, budget, options);
    // Null means the budget was spent mid-parse; gumbo_destroy_output cannot be used on the
    // partial tree, so free_all releases every block still held.
    if (!output) {
        budget.free_all();
        // The byte limit is shifted into MiB for the message: 512 << 20 reads as "512".
        throw HtmlConversionError(fmt::format("the page needs more than {} MiB to parse", limits.max_parser_bytes >> 20));
    }
    std::string md;
    // Conversion may throw (for example when a string cannot grow), and the tree must still be
    // destroyed.
    try {
        Writer w(false);
        Converter c;
        c.node(output->document, w, 0);
        md = w.finish();
    } catch (...) {
        // The destroy call releases blocks through budget_free; free_all then frees whatever is
        // still listed.
        gumbo_destroy_output(&options, output);
        budget.free_all();
        throw;
    }
    gumbo_destroy_output(&options, output);
    budget.free_all();
    return md;
}

// CRs and trailing newlines are removed before the fence is chosen: "a```b" gets a four-backtick
// fence.
std::string text_to_markdown(std::string_view text) {
    std::string body(text);
    body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
    while (!body.empty() && body.back() == '\n') body.pop_back();
    if (body.empty()) return "";
    std::string fence(std::max<size_t>(3, longest_run(body, '`') + 1), '`');
    return fence + "\n" + body + "\n" + fence;
}

}  // namespace vxdiag
