#include "handler/agent/tui/widgets/tool_renderers.hpp"

#include "common/termui/markdown.hpp"
#include "common/tool/quoted_literal.hpp"
#include "common/tool/sequence_matcher.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/termui/markdown_view.hpp"
#include "handler/agent/display/tool_display.hpp"
#include "handler/agent/safety/unicode_security.hpp"
#include "handler/agent/session/agent_settings_file.hpp"
#include "handler/agent/tools/file_ops.hpp"
#include "handler/agent/tui/app_themes.hpp"
#include "handler/agent/tui/widgets/themed_text.hpp"

namespace vxdiag::agent {

using termui::Line;
using termui::Static;
using termui::Style;
using termui::StyleRules;

namespace {

std::string text_arg(const Value& args, const char* key) {
    if (!args.is_object()) return "";
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : value_repr(*it);
}

// A text argument's literal form when it is present but no text (empty
// otherwise); with text_arg_ref, text_arg without copying a text.
std::string text_arg_form(const Value& args, const char* key) {
    if (!args.is_object()) return "";
    auto it = args.find(key);
    return it == args.end() || it->is_null() || it->is_string() ? std::string() : value_repr(*it);
}

const std::string& text_arg_ref(const Value& args, const char* key, const std::string& form) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) return it->get_ref<const std::string&>();
    }
    return form;
}

std::string text_form(const Value& v) { return v.is_string() ? v.get<std::string>() : value_repr(v); }

size_t codepoints(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view head_codepoints(std::string_view s, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

// Lines of a text split at line feeds: an empty text has none, and a final
// line feed starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

long long line_count(std::string_view text) {
    return text.empty() ? 0 : static_cast<long long>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Displayed argument text: hidden characters removed, and said so.
std::string shown(const std::string& raw, const std::string& cut) {
    std::string clean = strip_dangerous_unicode(cut);
    return clean == cut && strip_dangerous_unicode(raw) == raw ? clean : clean + std::string(HIDDEN_CHARS_MARKER);
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The lines a block of a preview shows: the first `n` lines of `text`.
std::string_view head_lines(std::string_view text, size_t n) {
    size_t end = 0;
    for (; n > 0 && end < text.size(); --n) {
        const size_t nl = text.find('\n', end);
        end = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return text.substr(0, end);
}

// The lines a block shows a count of: a final line feed starts no line.
long long block_lines(std::string_view text) {
    return line_count(text) - (!text.empty() && text.back() == '\n' ? 1 : 0);
}

// A text a preview shows the head of: the head goes into the preview's data
// under `key`, and, when the text is longer, its line counts under
// `<key>_lines` (lines shown as a block) and `<key>_breaks` (line breaks plus
// one): the preview then never holds or reads the whole text.
void put_head(Value& data, const std::string& key, std::string_view text, size_t lines) {
    const std::string_view head = head_lines(text, lines);
    data[key] = std::string(head);
    if (head.size() == text.size()) return;
    data[key + "_lines"] = block_lines(text);
    data[key + "_breaks"] = line_count(text);
}

Style fg(const std::string& color, uint16_t attrs = 0) {
    Style s;
    s.fg = hex(color);
    s.attrs = attrs;
    return s;
}

// An info string that cannot end the fence line or break it.
std::string info_string(std::string_view ext) {
    std::string out;
    for (char c : ext)
        if (c != '`' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

}  // namespace

// ---- Renderers ----------------------------------------------------------------------

std::pair<ApprovalWidgetKind, Value> ToolRenderer::get_approval_widget(const Value& args) const {
    return {ApprovalWidgetKind::Generic, args};
}

std::pair<ApprovalWidgetKind, Value> WriteFileRenderer::get_approval_widget(const Value& args) const {
    std::string path = text_arg(args, "file_path");
    size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "text" : path.substr(dot + 1);
    // The content may be megabytes: only the shown lines are copied.
    const std::string form = text_arg_form(args, "content");
    Value data = Value::object();
    data["file_path"] = std::move(path);
    put_head(data, "content", text_arg_ref(args, "content", form), WRITE_PREVIEW_LINES);
    data["file_extension"] = std::move(ext);
    return {ApprovalWidgetKind::WriteFile, std::move(data)};
}

std::pair<ApprovalWidgetKind, Value> EditFileRenderer::get_approval_widget(const Value& args) const {
    // The texts may be megabytes: read in place, and only the lines a
    // preview can show are copied into the data.
    const std::string old_form = text_arg_form(args, "old_string"), new_form = text_arg_form(args, "new_string");
    const std::string& old_string = text_arg_ref(args, "old_string", old_form);
    const std::string& new_string = text_arg_ref(args, "new_string", new_form);
    BoundedDiff diff = bounded_diff(old_string, new_string);
    Value data = Value::object();
    data["file_path"] = text_arg(args, "file_path");
    data["diff_lines"] = std::move(diff.lines);
    put_head(data, "old_string", old_string, EDIT_BLOCK_LINES);
    put_head(data, "new_string", new_string, EDIT_BLOCK_LINES);
    // The listed lines of a region too large to compare are not its counts.
    if (diff.counted) {
        data["additions"] = diff.additions;
        data["deletions"] = diff.deletions;
    }
    return {ApprovalWidgetKind::EditFile, std::move(data)};
}

std::pair<ApprovalWidgetKind, Value> TaskRenderer::get_approval_widget(const Value&) const {
    return {ApprovalWidgetKind::Generic, Value::object()};
}

const ToolRenderer& get_renderer(std::string_view tool_name) {
    static const ToolRenderer base;
    static const WriteFileRenderer write;
    static const EditFileRenderer edit;
    static const TaskRenderer task;
    if (tool_name == "write_file") return write;
    if (tool_name == "edit_file") return edit;
    if (tool_name == "task") return task;
    return base;
}

namespace {

// The diff of two texts of at most this many bytes together is computed
// whole; of larger ones only the region between their common first and last
// lines is compared, when it is at most this size on each side.
constexpr size_t kWholeDiffBytes = 256 * 1024;
constexpr size_t kRegionDiffBytes = 256 * 1024;
constexpr size_t kRegionDiffLines = 4000;
constexpr size_t kDiffContext = 3;
constexpr const char* kRegionNotCompared = "Changed region too large to compare line by line: shown as replaced";

// The number of lines of `text` as the diff splits it, without holding them
// all: the text is split in pieces that end after a line feed, where a line
// always ends.
size_t count_text_lines(std::string_view text) {
    constexpr size_t kPiece = 64 * 1024;
    size_t n = 0;
    while (!text.empty()) {
        const size_t nl = text.size() <= kPiece ? std::string_view::npos : text.find('\n', kPiece);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        n += split_text_lines(text.substr(0, end)).size();
        text.remove_prefix(end);
    }
    return n;
}

// The start of the `n`th line before `pos`, a line start (0 when there are
// fewer lines).
size_t back_lines(std::string_view text, size_t pos, size_t n) {
    for (; n > 0 && pos > 0; --n) {
        const size_t nl = pos < 2 ? std::string_view::npos : text.rfind('\n', pos - 2);
        pos = nl == std::string_view::npos ? 0 : nl + 1;
    }
    return pos;
}

// Where the `n`th line feed from `pos` on ends (the text's end when there are
// fewer), read no further than `budget` bytes.
size_t forward_lines(std::string_view text, size_t pos, size_t n, size_t budget = kRegionDiffBytes) {
    text = text.substr(0, std::min(text.size(), pos + budget));
    for (; n > 0 && pos < text.size(); --n) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return text.size();
        pos = nl + 1;
    }
    return pos;
}

// How many of the first `n` bytes at `a` and `b` are equal; with `backward`,
// of the `n` bytes that end there. Compared a block at a time.
size_t equal_bytes(const char* a, const char* b, size_t n, bool backward) {
    constexpr size_t kBlock = 4096;
    size_t done = 0;
    while (done < n) {
        const size_t len = std::min(kBlock, n - done);
        const char* x = backward ? a - done - len : a + done;
        const char* y = backward ? b - done - len : b + done;
        if (std::memcmp(x, y, len) == 0) {
            done += len;
            continue;
        }
        if (backward) {
            size_t k = 0;
            while (x[len - 1 - k] == y[len - 1 - k]) ++k;
            return done + k;
        }
        size_t k = 0;
        while (x[k] == y[k]) ++k;
        return done + k;
    }
    return n;
}

// "@@ -a[,b] +c[,d] @@" with `offset` added to both starts.
std::string shift_hunk(const std::string& header, size_t offset) {
    std::string out;
    size_t i = 0;
    while (i < header.size()) {
        const char c = header[i];
        out += c;
        ++i;
        if ((c == '-' || c == '+') && i < header.size() && std::isdigit(static_cast<unsigned char>(header[i]))) {
            size_t end = i;
            while (end < header.size() && std::isdigit(static_cast<unsigned char>(header[end]))) ++end;
            out += std::to_string(std::stoull(header.substr(i, end - i)) + offset);
            i = end;
        }
    }
    return out;
}

// The first `limit` lines of `text`, each after `mark`; only they are read.
void add_split(std::vector<std::string>& out, std::string_view text, const char* mark, size_t limit) {
    for (std::string_view l : split_text_lines(text.substr(0, forward_lines(text, 0, limit)))) {
        if (limit-- == 0) break;
        out.push_back(mark + std::string(l));
    }
}

}  // namespace

BoundedDiff bounded_diff(std::string_view old_string, std::string_view new_string) {
    BoundedDiff d;
    if (old_string.empty() && new_string.empty()) return d;
    if (old_string.size() + new_string.size() <= kWholeDiffBytes) {
        // The file operations' one diff routine; its two label lines are dropped.
        auto diff = compute_unified_diff(old_string, new_string, "", std::nullopt, kDiffContext);
        if (!diff) return d;
        for (std::string_view l : split_lines(*diff)) d.lines.emplace_back(l);
        if (d.lines.size() > 2) d.lines.erase(d.lines.begin(), d.lines.begin() + 2);
        return d;
    }
    if (old_string == new_string) return d;
    // The lines both texts begin and end with are equal whatever the diff
    // makes of the rest: only the region between them is compared.
    const size_t common = std::min(old_string.size(), new_string.size());
    const size_t same = equal_bytes(old_string.data(), new_string.data(), common, false);
    const size_t nl = same == 0 ? std::string_view::npos : old_string.rfind('\n', same - 1);
    const size_t head = nl == std::string_view::npos ? 0 : nl + 1;
    // Bytes both end with, after the head.
    const size_t tail = equal_bytes(old_string.data() + old_string.size(), new_string.data() + new_string.size(),
                                    common - head, true);
    // The equal end starts after a line feed inside it.
    const size_t tail_nl = old_string.find('\n', old_string.size() - tail);
    const size_t tail_len = tail_nl == std::string_view::npos ? 0 : old_string.size() - (tail_nl + 1);
    const size_t old_end = old_string.size() - tail_len, new_end = new_string.size() - tail_len;

    // The region with its context lines on either side.
    const size_t from = back_lines(old_string, head, kDiffContext);
    const std::string_view old_region = old_string.substr(head, old_end - head);
    const std::string_view new_region = new_string.substr(head, new_end - head);
    const std::string_view before = old_string.substr(from, head - from);
    const std::string_view after =
        old_string.substr(old_end, forward_lines(old_string, old_end, kDiffContext) - old_end);
    const size_t offset = count_text_lines(old_string.substr(0, from));
    if (old_region.size() + before.size() + after.size() <= kRegionDiffBytes &&
        new_region.size() + before.size() + after.size() <= kRegionDiffBytes) {
        auto a = split_text_lines(old_string.substr(from, old_end - from + after.size()));
        auto b = split_text_lines(new_string.substr(from, new_end - from + after.size()));
        if (a.size() <= kRegionDiffLines + 2 * kDiffContext && b.size() <= kRegionDiffLines + 2 * kDiffContext) {
            auto lines = unified_diff_lines(a, b, "", "", kDiffContext);
            if (lines.size() > 2) lines.erase(lines.begin(), lines.begin() + 2);
            for (auto& l : lines) d.lines.push_back(starts(l, "@@") ? shift_hunk(l, offset) : std::move(l));
            return d;
        }
    }
    // Too large to compare in bounded time: the region is shown replaced,
    // its first lines on each side, with the true counts.
    const size_t context_before = count_text_lines(before), context_after = count_text_lines(after);
    d.deletions = count_text_lines(old_region);
    d.additions = count_text_lines(new_region);
    const size_t old_count = context_before + d.deletions + context_after;
    const size_t new_count = context_before + d.additions + context_after;
    d.lines.push_back("@@ -" + std::to_string(offset + (old_count ? 1 : 0)) + "," + std::to_string(old_count) + " +" +
                      std::to_string(offset + (new_count ? 1 : 0)) + "," + std::to_string(new_count) + " @@");
    d.lines.push_back(kRegionNotCompared);
    add_split(d.lines, before, " ", kDiffContext);
    add_split(d.lines, old_region, "-", EDIT_BLOCK_LINES);
    if (d.deletions > EDIT_BLOCK_LINES)
        d.lines.push_back("... (" + std::to_string(d.deletions - EDIT_BLOCK_LINES) + " more lines)");
    add_split(d.lines, new_region, "+", EDIT_BLOCK_LINES);
    if (d.additions > EDIT_BLOCK_LINES)
        d.lines.push_back("... (" + std::to_string(d.additions - EDIT_BLOCK_LINES) + " more lines)");
    add_split(d.lines, after, " ", kDiffContext);
    d.counted = true;
    return d;
}

std::vector<std::string> diff_lines(std::string_view old_string, std::string_view new_string) {
    return bounded_diff(old_string, new_string).lines;
}

namespace {

// Appends the literal of `v` to `out` until `out` holds more than `budget`
// bytes; false once it does.
bool append_repr(const Value& v, std::string& out, size_t budget) {
    if (out.size() > budget) return false;
    switch (v.type()) {
        case Value::value_t::string: {
            const std::string& s = v.get_ref<const std::string&>();
            // Enough of a long text to fill the budget whatever its escapes.
            out += quoted_literal(s.size() > budget ? std::string_view(s).substr(0, budget + 1) : std::string_view(s));
            break;
        }
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                if (!append_repr(item, out, budget)) return false;
            }
            out += ']';
            break;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += quoted_literal(std::string_view(k).substr(0, budget + 1)) + ": ";
                if (!append_repr(item, out, budget)) return false;
            }
            out += '}';
            break;
        }
        default: out += value_repr(v);
    }
    return out.size() <= budget;
}

}  // namespace

std::string repr_head(const Value& value, size_t limit, bool* cut) {
    std::string out;
    // A code point takes at most four bytes.
    append_repr(value, out, 4 * (limit + 1));
    const bool longer = codepoints(out) > limit;
    if (cut) *cut = longer;
    if (longer) out.resize(head_codepoints(out, limit).size());
    return out;
}

// ---- Widgets ---------------------------------------------------------------------------

ToolApprovalWidget::ToolApprovalWidget(Value data, const Glyphs* glyphs, Props props)
    : ToolApprovalWidget(Derived{}, std::move(data), glyphs, std::move(props)) {
    add_text("Tool details not available");
}

ToolApprovalWidget::ToolApprovalWidget(Derived, Value data, const Glyphs* glyphs, Props props)
    : termui::Vertical(std::move(props)), data_(std::move(data)), glyphs_(glyphs) {
    add_class("tool-approval-widget");
}

void ToolApprovalWidget::default_styles(termui::StyleSheet& sheet) const {
    termui::Vertical::default_styles(sheet);
    sheet.add_default(".tool-approval-widget", StyleRules().height(termui::kAuto).color("$text-muted"));
    sheet.add_default(".tool-approval-widget .diff-removed",
                      StyleRules().height(termui::kAuto).padding({0, 1}).color("$text-error").background("$error-muted"));
    sheet.add_default(".tool-approval-widget .diff-added",
                      StyleRules().height(termui::kAuto).padding({0, 1}).color("$text-success").background("$success-muted"));
    sheet.add_default(".tool-approval-widget .diff-context",
                      StyleRules().height(termui::kAuto).padding({0, 1}).color("$text-muted"));
    sheet.add_default(".tool-approval-widget .diff-more", StyleRules().dim());
    sheet.add_default(".tool-approval-widget .removing-title", StyleRules().color("$error").bold());
    sheet.add_default(".tool-approval-widget .adding-title", StyleRules().color("$success").bold());
}

Static* ToolApprovalWidget::add_text(std::string text, std::string classes) {
    // Arguments come from the model: no hidden characters reach the screen
    // (the approval menu warns about them).
    return mount(std::make_unique<Static>(strip_dangerous_unicode(text), Props{.classes = std::move(classes)}));
}

std::string ToolApprovalWidget::text() const {
    std::string out;
    std::function<void(const termui::Widget&)> walk = [&](const termui::Widget& w) {
        for (const auto& child : w.children()) {
            if (auto* md = dynamic_cast<const termui::MarkdownView*>(child.get())) {
                out += md->markdown() + "\n";
            } else if (auto* s = dynamic_cast<const Static*>(child.get())) {
                out += s->text() + "\n";
            } else {
                walk(*child);
            }
        }
    };
    walk(*this);
    if (!out.empty()) out.pop_back();
    return out;
}

std::optional<long long> ToolApprovalWidget::stored_count(const char* key) const {
    if (!data_.is_object()) return std::nullopt;
    auto it = data_.find(key);
    if (it == data_.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

void ToolApprovalWidget::add_file_header(const std::string& path, long long additions, long long deletions) {
    std::string clean = strip_dangerous_unicode(path);
    if (clean != path) clean += HIDDEN_CHARS_MARKER;
    mount(std::make_unique<ThemedText>(
        [clean, additions, deletions](const ThemeColors& c, bool ansi) {
            Style label = ansi ? Style{termui::Color::indexed(6), {}, termui::kBold} : fg(c.primary(), termui::kBold);
            Line line{{"File:", label}, {" " + clean + "  ", {}}};
            if (additions) line.push_back({"+" + std::to_string(additions), fg(c.success())});
            if (additions && deletions) line.push_back({" ", {}});
            if (deletions) line.push_back({"-" + std::to_string(deletions), fg(c.error())});
            return std::vector<Line>{line, Line{}};
        },
        Props{.classes = "file-header"}));
}

GenericApprovalWidget::GenericApprovalWidget(Value data, const Glyphs* glyphs, Props props)
    : ToolApprovalWidget(Derived{}, std::move(data), glyphs, std::move(props)) {
    compose();
}

void GenericApprovalWidget::compose() {
    if (!data_.is_object()) return;
    // Secrets at any depth are masked before any text is made.
    const Value masked = mask_sensitive_args(data_);
    for (const auto& [key, value] : masked.items()) {
        if (value.is_null()) continue;
        // A long text is read only as far as it is shown (and counted).
        const std::string form = is_sensitive_key(key) ? "***" : value.is_string() ? std::string() : value_repr(value);
        const std::string_view raw = is_sensitive_key(key) || !value.is_string() ? std::string_view(form)
                                                                                  : std::string_view(value.get_ref<const std::string&>());
        std::string head(head_codepoints(raw, GENERIC_VALUE_LIMIT));
        std::string cut = head;
        if (head.size() < raw.size())
            cut += "... (" + std::to_string(codepoints(raw) - GENERIC_VALUE_LIMIT) + " more chars)";
        add_text(shown(key, key) + ": " + shown(head, cut), "generic-arg");
    }
}

WriteFileApprovalWidget::WriteFileApprovalWidget(Value data, const Glyphs* glyphs, Props props)
    : ToolApprovalWidget(Derived{}, std::move(data), glyphs, std::move(props)) {
    compose();
}

void WriteFileApprovalWidget::compose() {
    // Only the shown lines are read as lines; the rest is counted.
    static const std::string kNone;
    const Value* c = data_.is_object() && data_.contains("content") ? &data_["content"] : nullptr;
    const std::string content_form = c && !c->is_string() && !c->is_null() ? value_repr(*c) : std::string();
    const std::string& content = c && c->is_string() ? c->get_ref<const std::string&>() : c && !c->is_null() ? content_form : kNone;
    const long long total = stored_count("content_lines").value_or(block_lines(content));
    add_file_header(text_arg(data_, "file_path"), total, 0);
    std::string body;
    size_t start = 0, shown_lines = 0;
    while (start < content.size() && shown_lines < WRITE_PREVIEW_LINES) {
        size_t nl = content.find('\n', start);
        if (nl == std::string::npos) nl = content.size();
        body += strip_dangerous_unicode(std::string_view(content).substr(start, nl - start)) + "\n";
        ++shown_lines;
        start = nl + 1;
    }
    if (total > static_cast<long long>(WRITE_PREVIEW_LINES))
        body += "... (" + std::to_string(total - static_cast<long long>(WRITE_PREVIEW_LINES)) + " more lines)\n";
    std::string ext = text_arg(data_, "file_extension");
    const std::string fence = termui::markdown_fence_for(body);
    markdown_ = fence + info_string(ext.empty() ? "text" : ext) + "\n" + body + fence + "\n";
    mount(std::make_unique<termui::MarkdownView>(markdown_, Props{.classes = "write-preview"}));
}

EditFileApprovalWidget::EditFileApprovalWidget(Value data, const Glyphs* glyphs, Props props)
    : ToolApprovalWidget(Derived{}, std::move(data), glyphs, std::move(props)) {
    compose();
}

void EditFileApprovalWidget::compose() {
    // The texts may be megabytes: read in place when they are texts.
    const std::string old_form = text_arg_form(data_, "old_string"), new_form = text_arg_form(data_, "new_string");
    const std::string& old_string = text_arg_ref(data_, "old_string", old_form);
    const std::string& new_string = text_arg_ref(data_, "new_string", new_form);
    std::vector<std::string> lines;
    if (data_.is_object() && data_.contains("diff_lines") && data_["diff_lines"].is_array())
        for (const auto& l : data_["diff_lines"]) lines.push_back(text_form(l));

    long long additions = 0, deletions = 0;
    const auto count = [this](const char* key) { return stored_count(key); };
    if (count("additions") && count("deletions")) {
        additions = *count("additions");
        deletions = *count("deletions");
    } else if (!lines.empty()) {
        for (const auto& l : lines) {
            additions += starts(l, "+") && !starts(l, "+++");
            deletions += starts(l, "-") && !starts(l, "---");
        }
    } else {
        additions = count("new_string_breaks").value_or(line_count(new_string));
        deletions = count("old_string_breaks").value_or(line_count(old_string));
    }
    add_file_header(text_arg(data_, "file_path"), additions, deletions);

    if (lines.empty() && old_string.empty() && new_string.empty()) {
        add_text("No changes to display");
        return;
    }
    if (!lines.empty()) {
        size_t shown_count = 0;
        for (const auto& l : lines) {
            if (shown_count >= EDIT_DIFF_LINES) {
                // Hunk headers count among the lines left out.
                add_text("... (" + std::to_string(lines.size() - shown_count) + " more lines)", "diff-more");
                break;
            }
            if (starts(l, "@@") || starts(l, "---") || starts(l, "+++") || l.empty()) continue;
            if (l[0] == '-') add_text("- " + l.substr(1), "diff-removed");
            else if (l[0] == '+') add_text("+ " + l.substr(1), "diff-added");
            else if (l[0] == ' ') add_text("  " + l.substr(1), "diff-context");
            else add_text(l);
            ++shown_count;
        }
        return;
    }
    auto block = [this](const std::string& title, const std::string& title_class, const std::string& text,
                        const std::string& mark, const std::string& line_class, long long total) {
        if (text.empty()) return;
        add_text(title, title_class);
        // Only the shown lines are read as lines; the rest is counted.
        size_t start = 0, n = 0;
        for (; start < text.size() && n < EDIT_BLOCK_LINES; ++n) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            add_text(mark + text.substr(start, nl - start), line_class);
            start = nl + 1;
        }
        if (total > static_cast<long long>(EDIT_BLOCK_LINES))
            add_text("... (" + std::to_string(total - static_cast<long long>(EDIT_BLOCK_LINES)) + " more lines)", "diff-more");
    };
    block("Removing:", "removing-title", old_string, "- ", "diff-removed",
          count("old_string_lines").value_or(block_lines(old_string)));
    if (!old_string.empty()) add_text("");
    block("Adding:", "adding-title", new_string, "+ ", "diff-added",
          count("new_string_lines").value_or(block_lines(new_string)));
}

std::unique_ptr<ToolApprovalWidget> make_approval_widget(ApprovalWidgetKind kind, Value data, const Glyphs* glyphs) {
    switch (kind) {
        case ApprovalWidgetKind::Generic: return std::make_unique<GenericApprovalWidget>(std::move(data), glyphs);
        case ApprovalWidgetKind::WriteFile: return std::make_unique<WriteFileApprovalWidget>(std::move(data), glyphs);
        case ApprovalWidgetKind::EditFile: return std::make_unique<EditFileApprovalWidget>(std::move(data), glyphs);
        case ApprovalWidgetKind::Base: break;
    }
    return std::make_unique<ToolApprovalWidget>(std::move(data), glyphs);
}

}  // namespace vxdiag::agent
