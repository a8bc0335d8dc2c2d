#include "handler/agent/tui/widgets/tool_renderers.hpp"

#include "common/termui/markdown.hpp"
#include "common/tool/quoted_literal.hpp"

#include <algorithm>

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
    return {ApprovalWidgetKind::WriteFile,
            Value{{"file_path", path}, {"content", text_arg(args, "content")}, {"file_extension", ext}}};
}

std::pair<ApprovalWidgetKind, Value> EditFileRenderer::get_approval_widget(const Value& args) const {
    std::string old_string = text_arg(args, "old_string"), new_string = text_arg(args, "new_string");
    return {ApprovalWidgetKind::EditFile, Value{{"file_path", text_arg(args, "file_path")},
                                                {"diff_lines", diff_lines(old_string, new_string)},
                                                {"old_string", old_string},
                                                {"new_string", new_string}}};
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

std::vector<std::string> diff_lines(std::string_view old_string, std::string_view new_string) {
    if (old_string.empty() && new_string.empty()) return {};
    // The file operations' one diff routine; its two label lines are dropped.
    auto diff = compute_unified_diff(old_string, new_string, "", std::nullopt, 3);
    if (!diff) return {};
    std::vector<std::string> out;
    for (std::string_view l : split_lines(*diff)) out.emplace_back(l);
    if (out.size() > 2) out.erase(out.begin(), out.begin() + 2);
    return out;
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
    const long long total = line_count(content) - (!content.empty() && content.back() == '\n' ? 1 : 0);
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
    const std::string old_string = text_arg(data_, "old_string"), new_string = text_arg(data_, "new_string");
    std::vector<std::string> lines;
    if (data_.is_object() && data_.contains("diff_lines") && data_["diff_lines"].is_array())
        for (const auto& l : data_["diff_lines"]) lines.push_back(text_form(l));

    long long additions = 0, deletions = 0;
    if (!lines.empty()) {
        for (const auto& l : lines) {
            additions += starts(l, "+") && !starts(l, "+++");
            deletions += starts(l, "-") && !starts(l, "---");
        }
    } else {
        additions = line_count(new_string);
        deletions = line_count(old_string);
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
                        const std::string& mark, const std::string& line_class) {
        if (text.empty()) return;
        add_text(title, title_class);
        const auto block_lines = split_lines(text);
        const size_t n = std::min(block_lines.size(), EDIT_BLOCK_LINES);
        for (size_t i = 0; i < n; ++i) add_text(mark + std::string(block_lines[i]), line_class);
        if (block_lines.size() > EDIT_BLOCK_LINES)
            add_text("... (" + std::to_string(block_lines.size() - EDIT_BLOCK_LINES) + " more lines)", "diff-more");
    };
    block("Removing:", "removing-title", old_string, "- ", "diff-removed");
    if (!old_string.empty()) add_text("");
    block("Adding:", "adding-title", new_string, "+ ", "diff-added");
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
