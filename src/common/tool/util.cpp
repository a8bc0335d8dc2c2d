#include "common/tool/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/io/format_text.hpp"
#include "common/tool/string_utils.hpp"
#include "common/tool/text_table.hpp"

namespace vxdiag {

namespace {
// Characters (code points) of a text: the scene tables' measure.
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}
}  // namespace

Value Util::get_option(const Value& options, const std::string& name, Value def) {
    if (!options.is_object()) return def;
    auto it = options.find(name);
    if (it == options.end() || it->is_null()) return def;
    return *it;
}

void Util::set_option(Value& options, const std::string& name, Value value) {
    if (!options.is_object()) options = Value::object();
    options[name] = std::move(value);
}

namespace {

// Equal values, maps compared as maps: the order of their keys does not count.
bool same_value(const Value& a, const Value& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_value(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

}  // namespace

std::optional<Value> Util::get_nodes_list(const HandlerContext& context, const Value& nodes, const IOPtr& io) {
    Value filter = context.get_variable("filter_nodes_list");
    if (!filter.is_array() || filter.empty()) return std::nullopt;
    Value selected = Value::array();
    if (nodes.is_array()) {
        for (const auto& node : nodes) {
            for (const auto& f : filter) {
                if (same_value(node, f)) {
                    selected.push_back(node);
                    break;
                }
            }
        }
    }
    if (selected.empty() || selected.size() != filter.size()) {
        get_stdio(io)->warn("Warn: no nodes found in context.");
        return std::nullopt;
    }
    return selected;
}

void Util::print_scene(const Value& scenes, const IOPtr& io_in) {
    IOPtr io = get_stdio(io_in);
    static const char* keys[] = {"command", "info_en", "info_cn"};
    // Each cell as it is printed (filtered, tabs expanded) and split into its
    // lines, and measured in characters of that text: an escape such as
    // "\x1b" or a line break in a description never shifts the columns
    // after it.
    using Cell = std::vector<std::string>;
    std::vector<std::array<Cell, 3>> rows;
    size_t width[3] = {0, 0, 0};
    auto cell_of = [&](const std::string& text, int k) {
        Cell lines;
        std::string shown = TextTable::shown(text);
        for (size_t start = 0;;) {
            size_t nl = shown.find('\n', start);
            lines.push_back(shown.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            width[k] = std::max(width[k], char_count(lines.back()));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return lines;
    };
    if (scenes.is_object()) {
        for (const auto& [name, scene] : scenes.items()) {
            std::array<Cell, 3> row;
            for (int k = 0; k < 3; ++k)
                row[k] = cell_of(scene.is_object() && scene.contains(keys[k]) ? value_text(scene[keys[k]]) : "", k);
            rows.push_back(std::move(row));
        }
    }
    auto line = std::string(width[0] + width[1] + width[2] + 5, '-');
    auto pad = [](const std::string& s, size_t w) {
        size_t n = char_count(s);
        return n >= w ? s : s + std::string(w - n, ' ');
    };
    // Green on a terminal only (the console decides): piped or logged rows
    // carry no escape codes. A cell of several lines continues under its
    // own column.
    auto render = [&](const std::array<Cell, 3>& r) {
        size_t height = std::max({r[0].size(), r[1].size(), r[2].size()});
        for (size_t l = 0; l < height; ++l) {
            auto at = [&](int k) { return l < r[k].size() ? r[k][l] : std::string(); };
            std::string text =
                fmt::format("{}   {}   {}", pad(at(0), width[0]), pad(at(1), width[1]), pad(at(2), width[2]));
            io->print(StyledText(FormtatText::success(text)));
        }
    };
    io->print(line);
    // Without rows there are no header words either.
    if (rows.empty())
        io->print(StyledText());
    else
        render({Cell{keys[0]}, Cell{keys[1]}, Cell{keys[2]}});
    io->print(line);
    for (const auto& r : rows) render(r);
    io->print(line);
}

void Util::print_line(char c, size_t length, const IOPtr& io) { get_stdio(io)->print(std::string(length, c)); }

void Util::print_title(std::string_view name, const IOPtr& io) { get_stdio(io)->print(fmt::format("\n[{}]:", name)); }

std::string Util::gen_password(size_t length, std::string_view alphabet) {
    return StringUtils::random_string(length, alphabet);
}

}  // namespace vxdiag
