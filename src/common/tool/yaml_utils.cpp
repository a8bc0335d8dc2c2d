/*
 * Converts between YAML text and Value. Loading feeds yaml-cpp's event parser into ValueBuilder,
 * which builds Values on a stack of open collections and resolves plain scalars by YAML 1.1 rules
 * through resolve_plain. It also keeps anchored values for their aliases and stops when there are
 * too many nodes or too many bytes from expanded aliases. Parser errors become YamlError with a
 * 1-based line and column. Dumping walks a Value through yaml-cpp's emitter in block style,
 * quoting text that resolve_plain would read as another type and giving every float a dot.
 */
#include "common/tool/yaml_utils.hpp"

#include <sys/stat.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <vector>
#include <sstream>

#include <fmt/format.h>

#include "common/tool/file_util.hpp"

namespace vxdiag {
namespace {

// Aliases can make a small file expand into a huge tree; a configuration never
// needs more nodes than this.
constexpr size_t kMaxNodes = 1'000'000;
// ... nor more text than this out of its aliases: one long text aliased a
// thousand times is few nodes but gigabytes.
constexpr size_t kMaxAliasBytes = size_t{64} << 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matches are exact and case-sensitive, which is why each spelling is listed.
bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (s == w) return true;
    return false;
}

// Digits of `base` with "_" separators allowed (YAML 1.1), at least one digit.
std::optional<unsigned __int128> parse_digits(std::string_view s, int base) {
    if (s.empty()) return std::nullopt;
    unsigned __int128 v = 0;
    bool any = false;
    for (char c : s) {
        // Separators may stand anywhere, but "___" alone has no digit and fails.
        if (c == '_') continue;
        int d;
        if (is_digit(c)) d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        if (d >= base) return std::nullopt;
        v = v * base + d;
        // The value before this step is at most 2^100, so times 16 plus 15 still fits in 128 bits;
        // a number beyond 2^100 is no integer, and since it has no dot it stays text.
        if (v > (static_cast<unsigned __int128>(1) << 100)) return std::nullopt;  // far past 64 bits
        any = true;
    }
    if (!any) return std::nullopt;
    return v;
}

std::optional<Value> resolve_int(std::string_view s) {
    bool neg = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    std::optional<unsigned __int128> v;
    // Prefixes pick the base; a leading 0 with more digits is octal, so "0755" is 493, while "09"
    // fails here and as a float and stays text.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) v = parse_digits(body.substr(2), 16);
    else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) v = parse_digits(body.substr(2), 8);
    else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) v = parse_digits(body.substr(2), 2);
    else if (body.size() > 1 && body[0] == '0') v = parse_digits(body.substr(1), 8);  // YAML 1.1 octal: 0755
    else if (is_digit(body[0])) v = parse_digits(body, 10);
    if (!v) return std::nullopt;
    // A magnitude up to 2^63 still fits int64 as a negative, -9223372036854775808 included;
    // negating through __int128 keeps that case from overflowing. Larger magnitudes become a
    // negative double.
    if (neg) {
        if (*v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return Value(-static_cast<double>(*v));
        return Value(static_cast<int64_t>(-static_cast<__int128>(*v)));
    }
    // A positive value takes the first of int64, uint64 and double that holds it.
    if (*v <= static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(*v));
    if (*v <= std::numeric_limits<uint64_t>::max()) return Value(static_cast<uint64_t>(*v));
    return Value(static_cast<double>(*v));
}

std::optional<Value> resolve_float(std::string_view s) {
    std::string_view body = s;
    bool neg = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    if (one_of(body, {".inf", ".Inf", ".INF"}))
        return Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    // A sign before .nan is refused, so "-.nan" stays text.
    if (body.size() == s.size() && one_of(body, {".nan", ".NaN", ".NAN"}))
        return Value(std::numeric_limits<double>::quiet_NaN());
    // mantissa: digits [. digits] | . digits ; exponent optional but the text
    // needs a dot or an exponent to be a float rather than an int.
    size_t i = 0, n = body.size();
    size_t int_digits = 0, frac_digits = 0;
    // "_" is taken in the integer part only after a digit and anywhere in the fraction; the
    // exponent takes none.
    while (i < n && (is_digit(body[i]) || (body[i] == '_' && int_digits))) {
        if (body[i] != '_') ++int_digits;
        ++i;
    }
    bool dot = false;
    if (i < n && body[i] == '.') {
        dot = true;
        ++i;
        while (i < n && (is_digit(body[i]) || body[i] == '_')) {
            if (body[i] != '_') ++frac_digits;
            ++i;
        }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (!int_digits && !dot) return std::nullopt;
    bool exp = false;
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
        size_t ed = 0;
        while (i < n && is_digit(body[i])) { ++i; ++ed; }
        if (!ed) return std::nullopt;
        exp = true;
    }
    // A dot or an exponent is required: "1e3" gives 1000.0 and "1." gives 1.0.
    if (i != n || (!dot && !exp)) return std::nullopt;
    // The underscores go, and strtod reads the sign as well: "-1_000.5" gives -1000.5.
    std::string clean;
    clean.reserve(s.size());
    for (char c : s)
        if (c != '_') clean.push_back(c);
    return Value(std::strtod(clean.c_str(), nullptr));
}

// Texts a YAML 1.1 loader would turn into dates or base-60 numbers. We keep
// them as text when reading, but quote them when writing so that no other
// reader changes their type either.
bool looks_like_date_or_sexagesimal(std::string_view s) {
    // Four digits, a hyphen and at least eight characters in all.
    if (s.size() >= 8 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-')
        return true;
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i >= s.size() || !is_digit(s[i])) return false;
    // Otherwise, after an optional sign: digits, "_" or "." with at least one colon, such as
    // "1:30".
    bool colon = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == ':') colon = true;
        else if (!is_digit(c) && c != '_' && c != '.') return false;
    }
    return colon;
}

// Marks count from 0, and the message counts from 1.
std::string mark_text(const std::string& source, const YAML::Mark& m) {
    if (m.is_null()) return source;
    return fmt::format("{}, line {}, column {}", source, m.line + 1, m.column + 1);
}

// A null mark gives line and column 0 and a message with the source alone.
[[noreturn]] void fail_at(const std::string& source, const YAML::Mark& m, const std::string& what) {
    throw YamlError(mark_text(source, m) + ": " + what, m.is_null() ? 0 : m.line + 1, m.is_null() ? 0 : m.column + 1);
}

Value tagged_scalar(const std::string& tag, const std::string& text, const YAML::Mark& mark,
                   const std::string& source) {
    // "?" is what an untagged plain scalar carries, so it is resolved; "!" is the non-specific
    // tag, kept as text.
    if (tag == "?") return YamlUtils::resolve_plain(text);
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(text);
    auto typed = YamlUtils::resolve_plain(text);
    // An explicit core tag must agree with the resolved value: "!!float 3" gives 3.0, while "!!int
    // abc" matches nothing and reaches the error below.
    if (tag == "tag:yaml.org,2002:int" && typed.is_number_integer()) return typed;
    if (tag == "tag:yaml.org,2002:float" && typed.is_number()) return Value(typed.get<double>());
    if (tag == "tag:yaml.org,2002:bool" && typed.is_boolean()) return typed;
    if (tag == "tag:yaml.org,2002:null" && typed.is_null()) return typed;
    // Timestamps and binary stay as their text; nothing is decoded.
    if (tag == "tag:yaml.org,2002:timestamp" || tag == "tag:yaml.org,2002:binary") return Value(text);
    // A safe loader builds no objects of other tags.
    fail_at(source, mark, fmt::format("could not determine a constructor for the tag '{}'", tag));
}

size_t count_nodes(const Value& v) {
    // Counts the value and all its descendants, which is as many nodes as an alias of it adds to
    // the total.
    size_t n = 1;
    if (v.is_structured())
        for (const auto& child : v) n += count_nodes(child);
    return n;
}

// What a value holds in memory, roughly: its texts (keys too) and a small
// figure per node.
size_t count_bytes(const Value& v) {
    constexpr size_t kPerNode = 16;
    if (v.is_string()) return kPerNode + v.get_ref<const std::string&>().size();
    size_t n = kPerNode;
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + count_bytes(it.value());
    else if (v.is_array())
        for (const auto& child : v) n += count_bytes(child);
    return n;
}

// An anchored value with its node and byte figures, measured once when the anchor is set, so each
// alias adds them without walking the tree again.
struct Anchored {
    Value value;
    size_t nodes = 0;
    size_t bytes = 0;
};

// Builds Values straight from the parser's events; much faster than going
// through yaml-cpp's node tree.
class ValueBuilder : public YAML::EventHandler {
public:
    // Keeps a reference to the source name, which must outlive the builder, as it does in load.
    explicit ValueBuilder(const std::string& source) : source_(source) {}

    Value take() { return std::move(root_); }
    int documents() const { return documents_; }

    // Counted at each document's start; load refuses a second one.
    void OnDocumentStart(const YAML::Mark&) override { ++documents_; }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // A null key becomes the text "null", since keys are stored as texts.
        add(mark, is_key_position() ? Value("null") : Value(nullptr), anchor);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) fail_at(source_, mark, "unknown alias");
        // The alias counts as the whole anchored value. An anchored list of 1000 texts of 100
        // bytes is 1001 nodes and 1000 × 116 + 16 = 116016 bytes, so its 579th alias passes 64 MiB
        // and fails.
        count_ += it->second.nodes;
        alias_nodes_ += it->second.nodes;
        alias_bytes_ += it->second.bytes;
        if (count_ > kMaxNodes) too_large(mark);
        if (alias_bytes_ > kMaxAliasBytes)
            fail_at(source_, mark,
                    fmt::format("document too large: its aliases expand to more than {0} MiB", kMaxAliasBytes >> 20));
        // Anchor 0 on the copy: an alias does not set an anchor of its own.
        add(mark, it->second.value, 0);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // Keys are never resolved or tag-checked, so "1" or "true" as a key stays that text.
        if (is_key_position()) {
            add(mark, Value(value), anchor);
        } else {
            add(mark, tagged_scalar(tag, value, mark, source_), anchor);
        }
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, Value::array(), anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, Value::object(), anchor);
    }
    void OnMapEnd() override { close(); }

private:
    // An open collection, its anchor (0 for none) and, in a map, a key still waiting for its
    // value.
    struct Frame {
        Value value;
        YAML::anchor_t anchor;
        std::string key;
        bool have_key = false;
    };

    // The top is a map with no key pending, so the next node is a key.
    bool is_key_position() const {
        return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().have_key;
    }

    void bump(const YAML::Mark& mark) {
        // Each node placed adds one, and the limit is checked at once, so a huge document stops
        // early.
        if (++count_ > kMaxNodes) too_large(mark);
    }

    // Only a document whose aliases made up much of its size is said to be
    // one that grows by alias expansion; a plainly large one is just large.
    [[noreturn]] void too_large(const YAML::Mark& mark) const {
        // With 1,000,001 nodes of which 600,000 came from aliases, the alias message is chosen.
        if (alias_nodes_ * 2 > count_)
            fail_at(source_, mark,
                    fmt::format("document too large: its aliases expand to more than {0} nodes", kMaxNodes));
        fail_at(source_, mark, fmt::format("document too large: more than {0} nodes", kMaxNodes));
    }

    void open(const YAML::Mark& mark, Value v, YAML::anchor_t anchor) {
        // A literal collection cannot be a key; only an alias can bring a non-text key, and place
        // writes that key as its dump.
        if (is_key_position()) fail_at(source_, mark, "a mapping key must be a scalar");
        bump(mark);
        stack_.push_back(Frame{std::move(v), anchor});
    }

    void close() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        // The anchor is stored once the collection is complete, so an alias inside its own
        // anchored collection finds no anchor and fails as unknown.
        if (f.anchor) anchors_[f.anchor] = {f.value, count_nodes(f.value), count_bytes(f.value)};
        place(std::move(f.value));
    }

    void add(const YAML::Mark& mark, Value v, YAML::anchor_t anchor) {
        bump(mark);
        if (anchor) anchors_[anchor] = {v, count_nodes(v), count_bytes(v)};
        place(std::move(v));
    }

    void place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& top = stack_.back();
        if (top.value.is_array()) {
            top.value.push_back(std::move(v));
        } else if (!top.have_key) {
            top.key = v.is_string() ? v.get<std::string>() : v.dump();
            top.have_key = true;
        } else {
            // A repeated key keeps the last value.
            top.value[top.key] = std::move(v);
            top.have_key = false;
        }
    }

    const std::string& source_;
    Value root_;
    std::vector<Frame> stack_;
    std::map<YAML::anchor_t, Anchored> anchors_;
    size_t count_ = 0;
    size_t alias_nodes_ = 0;  // nodes that came from expanding aliases
    size_t alias_bytes_ = 0;  // and their bytes
    int documents_ = 0;
};

std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string s = fmt::format("{}", d);
    // Keep a dot so that every YAML reader sees a float, not an int.
    auto e = s.find_first_of("eE");
    std::string mant = e == std::string::npos ? s : s.substr(0, e);
    // fmt gives the shortest form that reads back, which may have no dot: 1.0 prints as "1" and
    // becomes "1.0", and 1e20 prints as "1e+20" and becomes "1.0e+20".
    if (mant.find('.') == std::string::npos) mant += ".0";
    return e == std::string::npos ? mant : mant + s.substr(e);
}

// A control character other than a line feed or a tab: the emitter may
// leave it raw in a plain scalar (a key, say), which a person reading the file
// would see obeyed. Double quotes write it as an escape.
bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
    return false;
}

void emit(YAML::Emitter& out, const Value& v, bool sort_keys) {
    switch (v.type()) {
        case Value::value_t::null:
            out << YAML::Null;
            break;
        case Value::value_t::boolean:
            out << v.get<bool>();
            break;
        case Value::value_t::number_integer:
            out << v.get<int64_t>();
            break;
        case Value::value_t::number_unsigned:
            out << v.get<uint64_t>();
            break;
        case Value::value_t::number_float:
            out << float_text(v.get<double>());
            break;
        case Value::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // A quoting manipulator acts on the next scalar only; double quotes take precedence,
            // so control characters are written as escapes.
            if (has_control(s))
                out << YAML::DoubleQuoted;
            else if (YamlUtils::needs_quotes(s))
                out << YAML::SingleQuoted;
            out << s;
            break;
        }
        case Value::value_t::array:
            // Empty collections as "[]" and "{}" on the key's line.
            if (v.empty()) out << YAML::Flow;
            out << YAML::BeginSeq;
            for (const auto& item : v) emit(out, item, sort_keys);
            out << YAML::EndSeq;
            break;
        case Value::value_t::object: {
            if (v.empty()) out << YAML::Flow;
            out << YAML::BeginMap;
            // Keys are gathered as pointers into v rather than copies so they can be sorted
            // bytewise when asked; each value is then looked up by its key.
            std::vector<const std::string*> keys;
            keys.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
            if (sort_keys) std::sort(keys.begin(), keys.end(), [](auto a, auto b) { return *a < *b; });
            for (const auto* k : keys) {
                out << YAML::Key;
                if (has_control(*k))
                    out << YAML::DoubleQuoted;
                else if (YamlUtils::needs_quotes(*k))
                    out << YAML::SingleQuoted;
                out << *k << YAML::Value;
                emit(out, v.at(*k), sort_keys);
            }
            out << YAML::EndMap;
            break;
        }
        // Any other kind is written as null.
        default:
            out << YAML::Null;
    }
}

// Only a regular file is read: a FIFO or device named as a configuration
// or task file would hang or never end.
std::string read_whole(const std::string& path) {
    // A read failure becomes a YamlError naming the path.
    try {
        return FileUtil::read_file(path);
    } catch (const VXDIAGException& e) {
        throw YamlError(fmt::format("{}: cannot open: {}", path, e.what()));
    }
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// An empty text is null; then come the null words, the YAML 1.1 booleans, and numbers only when
// the first character could start one: "yes" is true, "0x1F" is 31, and "y" stays text.
Value YamlUtils::resolve_plain(std::string_view s) {
    if (s.empty() || one_of(s, {"~", "null", "Null", "NULL"})) return Value(nullptr);
    if (one_of(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return Value(true);
    if (one_of(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return Value(false);
    char c = s[0];
    if (is_digit(c) || c == '-' || c == '+' || c == '.') {
        if (auto i = resolve_int(s)) return *i;
        if (auto f = resolve_float(s)) return *f;
    }
    return Value(std::string(s));
}

// Any text that would not read back as text is quoted: "true", "123" and the empty text all are.
bool YamlUtils::needs_quotes(std::string_view text) {
    if (!resolve_plain(text).is_string()) return true;
    if (looks_like_date_or_sexagesimal(text)) return true;
    // Words other YAML readers take as booleans.
    return one_of(text, {"y", "Y", "n", "N", "=", "<<"});
}

namespace {

// The text read in place: a stream over the caller's bytes, no copy of a
// document of any size.
class ViewBuf : public std::streambuf {
public:
    // setg needs non-const pointers; only a get area is set, and the caller's bytes must outlive
    // the stream.
    explicit ViewBuf(std::string_view text) {
        char* p = const_cast<char*>(text.data());
        setg(p, p, p + text.size());
    }
};

}  // namespace

Value YamlUtils::load(std::string_view text, const std::string& source) {
    ViewBuf buf(text);
    std::istream in(&buf);
    ValueBuilder builder(source);
    try {
        YAML::Parser parser(in);
        // Each document is read whole before the count is checked, so a second document is parsed
        // before it is refused.
        while (parser.HandleNextDocument(builder)) {
            if (builder.documents() > 1)
                throw YamlError(source + ": expected a single document, found more than one");
        }
    } catch (const YAML::Exception& e) {
        fail_at(source, e.mark, e.msg);
    }
    // A text with no document gives the builder's untouched root.
    return builder.take();
}

Value YamlUtils::load_file(const std::string& path) { return load(read_whole(path), path); }

std::string YamlUtils::dump(const Value& data, bool sort_keys, bool ascii) {
    YAML::Emitter out;
    if (ascii) out.SetOutputCharset(YAML::EscapeNonAscii);
    out.SetIndent(2);
    out.SetMapFormat(YAML::Block);
    out.SetSeqFormat(YAML::Block);
    emit(out, data, sort_keys);
    // Checked once after emitting, since the emitter records its error rather than throwing.
    if (!out.good()) throw YamlError("cannot write YAML: " + out.GetLastError());
    std::string s = out.c_str();
    // The emitter's text ends without a line break; one is added so the output ends with one.
    s.push_back('\n');
    return s;
}

bool YamlUtils::is_yaml_file(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file counts; the extension match is
    // case-sensitive.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ends_with(path, ".yaml") || ends_with(path, ".yml");
}

std::optional<Value> YamlUtils::read_yaml_data(const std::string& path) {
    // A missing path, or one not named like YAML, gives no value rather than an error; a parse
    // error is rethrown with a prefix, its line and column kept.
    if (!is_yaml_file(path)) return std::nullopt;
    try {
        return load_file(path);
    } catch (const YamlError& e) {
        throw YamlError(std::string("Error loading YAML from file, error: ") + e.what(), e.line(), e.column());
    }
}

void YamlUtils::write_yaml_data(const Value& data, const std::string& path) {
    // The data is dumped before the file is opened, so a dump error leaves the file as it was.
    std::string text = dump(data);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw YamlError(fmt::format("{}: cannot write: {}", path, std::strerror(errno)));
    out << text;
    if (!out.flush()) throw YamlError(fmt::format("{}: cannot write: {}", path, std::strerror(errno)));
}

void YamlUtils::write_yaml_data_append(const Value& data, const std::string& path) {
    // Each call adds a whole dumped document after what the file already holds.
    std::string text = dump(data);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) throw YamlError(fmt::format("{}: cannot write: {}", path, std::strerror(errno)));
    out << text;
    if (!out.flush()) throw YamlError(fmt::format("{}: cannot write: {}", path, std::strerror(errno)));
}

}  // namespace vxdiag
