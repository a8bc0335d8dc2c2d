/*
 * Rewrites templates holding #{name} placeholders (and, for SQL, ${name}) so that looked-up values
 * reach a shell script or an SQL statement as data and not as code. For shell, ShellScanner reads
 * the script once with a stack of Frames that model commands, quotes, expansions, comments and
 * here-documents. Each known placeholder becomes a reference to a generated variable and is
 * recorded as an Occurrence. Its Need only tightens as the scanner learns more about its position,
 * and assemble() then either throws Refused or puts the variable assignments in front of the
 * script. For SQL, SqlScanner splits the text into text pieces and bound parameters, and writes
 * numbers and names in place only where no value can be bound. Both scanners use braced_name and
 * the value checks defined above them.
 */
#include "common/tool/placeholder_substitution.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>

#include "common/tool/shell_quote.hpp"

namespace vxdiag::placeholders {

// The message is the placeholder's text, one blank, then the reason, for example "#{tool} would
// name the command to run". Both parts are also kept apart.
Refused::Refused(std::string placeholder, std::string why)
    : std::runtime_error(placeholder + " " + why), placeholder_(std::move(placeholder)), why_(std::move(why)) {}

namespace {

// ASCII letters, digits and underscore only. A byte of a multi-byte UTF-8 character is never a
// name character here.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of "{name}" at t[pos] (pos at the "{"), or 0.
size_t braced_name(std::string_view t, size_t pos, std::string_view& name) {
    // Example: for t = "#{ip}x" and pos 1, e stops at 4 on the "}", name becomes "ip", and the
    // returned length 4 covers "{ip}". An empty name "{}", a name that runs to the end, or any
    // other character before the "}" gives 0 and leaves `name` unchanged.
    if (pos >= t.size() || t[pos] != '{') return 0;
    size_t e = pos + 1;
    while (e < t.size() && is_name_char(t[e])) ++e;
    if (e == pos + 1 || e >= t.size() || t[e] != '}') return 0;
    name = t.substr(pos + 1, e - pos - 1);
    return e - pos + 1;
}

// One UTF-8 character at s[i] from U+00A0 up: its length, else 0.
size_t utf8_letter(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The length comes from the lead byte: C2 to DF start two bytes, E0 to EF three, F0 to F4
    // four. ASCII and continuation bytes are all below C2 and give 0.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (!len || i + len > s.size()) return 0;
    // The lead byte gives 5, 4 or 3 payload bits, and each continuation byte shifts in 6 more.
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum code point for each length rejects overlong forms. Example: E0 82 A9 decodes to
    // 0xA9, which is below 0x800, so it is refused. Surrogates, values past U+10FFFF and
    // everything below U+00A0 (the C1 controls included) are refused too.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0) return 0;
    return len;
}

}  // namespace

// Accepts one optional sign, then at least one ASCII digit and nothing else. So "+7" and "-0012"
// pass, while "", "-", "1e3" and " 1" do not. This is the test applied to values in arithmetic
// positions.
bool is_plain_integer(std::string_view v) {
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts digits with at most one dot, after an optional sign. So "3.", ".5" and "-1.25" pass,
// while "." (no digit), "1.2.3" and "1e3" do not.
bool is_plain_number(std::string_view v) {
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
    int digits = 0, dots = 0;
    for (char c : v) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c == '.') ++dots;
        else return false;
    }
    return digits > 0 && dots <= 1;
}

// A value that may be written as a name. It may hold ASCII name characters, "$" and UTF-8
// characters from U+00A0 up, in any order, so "9ab" and "é$" both pass. An empty value, blanks,
// quotes, dots and invalid UTF-8 fail.
bool is_name_form(std::string_view v) {
    if (v.empty()) return false;
    for (size_t i = 0; i < v.size();) {
        if (is_name_char(v[i]) || v[i] == '$') {
            ++i;
        } else if (size_t n = utf8_letter(v, i)) {
            i += n;
        } else {
            return false;
        }
    }
    return true;
}

// =====================================================================================
// Shell
// =====================================================================================

namespace {

// What a value must be for its position.
enum class Need { Data, Integer, Refuse, HereLiteral };

// One placeholder met in the script, kept in order of appearance. Its need only tightens through
// raise(). HereLiteral is set only when the placeholder is found, and afterwards it can only
// become Refuse.
struct Occurrence {
    std::string text;  // "#{name}"
    std::string name;
    Need need = Need::Data;
    std::string why;  // what is said when the value does not meet `need`
};

// Cmd covers the whole script and each $(...), (...), <(...) and backquoted command, and each
// NAME=(...) list. The other kinds are quoted, expanded, commented or here-document text opened on
// top of a command frame.
enum class K { Cmd, Single, Double, AnsiC, Arith, Param, Subscript, Comment, HereDoc };

// What a frame is to the command around it once it closes.
enum class Role { Word, Subshell, ArithCommand };

// The word currently being read in a command frame. It is built character by character and judged
// by end_word when a blank, an operator or a closing frame ends it.
struct Word {
    std::string raw;       // the word's own characters, '\x01' for a quoted or expanded part
    std::string text;      // the word's value when it holds no expansion (quotes removed)
    // Set by any character or part of the word. end_word drops a word that never started, so two
    // blanks in a row make no empty word.
    bool started = false;
    bool plain = true;     // neither quotes, escapes, expansions nor placeholders
    bool dynamic = false;  // holds an expansion or a placeholder: its value is known only when it runs
    bool literal = false;  // has text of its own besides placeholders
    // Placeholders of the word: its own, and those inside a command
    // substitution or here-document of it, whose value may reach its output.
    std::vector<size_t> occ;
    // after_eq and nested run parallel to occ: entry k of each describes occ[k].
    std::vector<bool> after_eq;  // per placeholder: after the word's first own "="
    std::vector<bool> nested;    // per placeholder: inside a substitution of the word
};

// A case command moves from Subject to In to Pattern, then to Body at the ")" of a pattern. It
// goes back to Pattern after ";;", ";&" or ";;&" and is popped at "esac". Nested case commands
// stack up in Frame::cases.
enum class CaseState { Subject, In, Pattern, Body };
// How a command's arguments are judged, chosen from its name. Code refuses them all. AllInteger
// needs integers. Declare, Printf and Test need integers in some positions. Dynamic, a name known
// only at run time and holding no "/", refuses them.
enum class Kind { Normal, Code, AllInteger, Declare, Printf, Test, Dynamic };
// for and select go None, then Name for the loop variable, In for the expected "in", and Words for
// the list. In "for ((...))" the state jumps straight to Words.
enum class ForState { None, Name, In, Words };

// One open construct on the scanner's stack. Which fields matter depends on the kind: the
// command-level fields for K::Cmd, depth and the flags below it for expansions, and the last group
// for K::HereDoc. owner, body, parent and host are indices into the stack. They stay valid because
// a frame below the top is never removed while frames above it are still open.
struct Frame {
    K kind = K::Cmd;
    Role role = Role::Word;
    int owner = -1;   // the command frame whose current word this frame's text belongs to
    int body = -1;    // opened in a here-document body: that HereDoc frame (its host reads the output)
    int parent = -1;  // Subshell: the command frame it runs in
    // Cmd: the whole command (closer 0), $(...), (...), <(...), `...`, NAME=(...)
    char closer = 0;
    // Set for NAME=(...). The words inside are array values, so end_word returns before any
    // command-position handling.
    bool array_list = false;
    // The next word stands in command position, where a keyword, an assignment or a command name
    // can appear.
    bool at_start = true;
    // The next word is the target of a redirection.
    bool redirect = false;
    bool prefix = false;      // command / builtin / exec: the next word is the command
    bool after_time = false;  // "time": a "-p" may follow
    bool have_command = false;
    ForState for_state = ForState::None;
    bool function_name = false;
    Kind cmd_kind = Kind::Normal;
    // The command's name when it is known as text; empty when it is known only at run time.
    std::string command;
    int args = 0;
    // Used for Declare and Test. Once an option has been seen (or a run-time word that could be
    // one), every placeholder of the command needs an integer.
    bool option_seen = false;
    bool printf_name_next = false;
    bool nested_shell = false;  // a shell word seen: its "-c" makes the rest code
    bool shell_code = false;    // the words from here on are a nested shell's code
    bool remote_code = false;   // the words from here on are ssh's remote command
    // All placeholders of the current command so far. A later option can raise every one of them
    // at once.
    std::vector<size_t> cmd_occ;
    std::vector<size_t> redirect_occ;  // in the command's redirections (its input among them)
    bool piped = false;                // the command reads the output of the one before
    bool line_stdin_shell = false;     // a shell program on this line reads its standard input
    Word word;
    // Inside [[ ... ]], which may span lines. Its words collect in dwords and are judged when "]]"
    // closes it.
    bool dbracket = false;
    std::vector<Word> dwords;
    std::vector<CaseState> cases;
    std::vector<Frame> pending;  // here-documents whose bodies start at the next line
    // Arith, Param, Subscript: nesting of their own brackets
    int depth = 0;
    // Set for $[...], which closes at "]" and not at "))".
    bool dollar_bracket = false;
    bool name_pos = false;   // Param: right after "${"
    bool in_double = false;  // Param: inside "..." or a here-document body
    // HereDoc
    int host = -1;                // the command frame whose line declared it
    bool consumer_shell = false;  // a shell program reads the body as code
    // The delimiter with its quoting removed. A body line equal to it, after leading tabs are
    // stripped for "<<-", ends the body.
    std::string delim;
    // True when any part of the delimiter was quoted or escaped. The body is then taken as it
    // stands, with no expansion.
    bool quoted = false;
    bool strip_tabs = false;
    bool line_start = true;
    // Offset in out_ where the current body line starts. The line can then be compared, with
    // values already in place, against the delimiter.
    size_t line_out = 0;
    // Placeholders written on the current body line.
    std::vector<size_t> line_occ;
};

bool one_of(std::string_view w, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

// A shell variable name, as in "_x1". Both "1x" and "" are rejected.
bool is_plain_name(std::string_view raw) {
    return !raw.empty() && !(raw[0] >= '0' && raw[0] <= '9') && std::all_of(raw.begin(), raw.end(), is_name_char);
}

// "NAME=", "NAME+=" or "NAME[...]=" at the start of a word's own text: the
// position of its "=", else npos.
size_t assignment_eq(std::string_view raw) {
    // Examples: "A=1" gives 1, "A+=1" gives 2, "A[i+1]=x" gives 6 (the "=" after the first "]").
    // "1A=x" and "=x" give npos.
    size_t j = 0;
    while (j < raw.size() && is_name_char(raw[j])) ++j;
    if (j == 0 || (raw[0] >= '0' && raw[0] <= '9')) return std::string_view::npos;
    if (j < raw.size() && raw[j] == '[') {
        size_t close = raw.find(']', j);
        if (close == std::string_view::npos) return std::string_view::npos;
        j = close + 1;
    }
    if (j < raw.size() && raw[j] == '+') ++j;
    return j < raw.size() && raw[j] == '=' ? j : std::string_view::npos;
}

// Matches the command's whole text exactly, with no path stripped, unlike is_shell_program.
Kind kind_of(std::string_view cmd) {
    if (one_of(cmd, {"eval", "source", ".", "trap", "alias", "bind", "complete", "compgen", "enable", "fc"}))
        return Kind::Code;
    if (one_of(cmd, {"let", "read", "mapfile", "readarray", "unset", "getopts", "wait"})) return Kind::AllInteger;
    if (one_of(cmd, {"declare", "typeset", "local", "export", "readonly"})) return Kind::Declare;
    if (cmd == "printf") return Kind::Printf;
    if (cmd == "test" || cmd == "[") return Kind::Test;
    return Kind::Normal;
}

// Returns the text after the last "/": "/usr/bin/bash" gives "bash", and "bash" stays as it is.
std::string_view base_name(std::string_view text) {
    size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// A program that runs its "-c" argument, or what it reads, as shell code.
bool is_shell_program(std::string_view text) {
    // Compares only the last path part, so "/bin/sh" and "sh" both count.
    std::string_view base = base_name(text);
    return one_of(base, {"sh", "bash", "dash", "ksh", "zsh", "ash", "mksh", "su", "runuser", "ssh"});
}

constexpr const char* kArithWhy =
    "stands in an arithmetic position ($((...)), ((...)), $[...], let, an array index, [[ ... -eq ... ]] or "
    "${...}), where only a plain integer is accepted";

// Builds eight lowercase hex characters from a 64-bit generator seeded with two random_device
// draws. It is used only when the caller's tag cannot go into a variable name.
std::string random_tag() {
    std::random_device rd;
    std::mt19937_64 g((static_cast<uint64_t>(rd()) << 32) ^ rd());
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int k = 0; k < 8; ++k) s.push_back(hex[g() % 16]);
    return s;
}

// Scans one shell template left to right and copies it to out_, replacing each known placeholder
// with a variable reference. Each placeholder is judged by the frames open around it at that
// point.
class ShellScanner {
public:
    // t_ is a view and vars_ a reference, so the template and the lookup must outlive run().
    ShellScanner(std::string_view t, const Lookup& vars, std::string tag) : t_(t), vars_(vars), tag_(std::move(tag)) {}

    // The bottom frame is the whole script (closer 0), and no closing character pops it. Each step
    // handles the character at i_ according to the top frame's kind, either consuming it or
    // popping the frame. finish() settles whatever is left open, and assemble() either throws or
    // builds the result.
    std::string run() {
        st_.push_back(Frame{});
        out_.reserve(t_.size() + 32);
        while (i_ < t_.size()) {
            switch (st_.back().kind) {
                case K::Cmd: cmd_step(); break;
                case K::Single: single_step(); break;
                case K::Double: double_step(); break;
                case K::AnsiC: ansi_step(); break;
                case K::Arith: arith_step(); break;
                case K::Param: param_step(); break;
                case K::Subscript: subscript_step(); break;
                case K::Comment: comment_step(); break;
                case K::HereDoc: heredoc_step(); break;
            }
            // What the step just passed decides how the next placeholder reads.
            special_ = next_special_;
            next_special_ = Special::None;
        }
        finish();
        return assemble();
    }

private:
    enum class Special { None, Dollar, Backslash };

    // Returns '\0' past the end, so lookahead needs no bounds check.
    char peek(size_t k) const { return i_ + k < t_.size() ? t_[i_ + k] : '\0'; }
    void emit(std::string_view s) { out_.append(s); }
    void emit_char() { out_.push_back(t_[i_++]); }
    // Copies two characters, or one when only one is left.
    void emit_pair() {
        size_t n = std::min<size_t>(2, t_.size() - i_);
        out_.append(t_.substr(i_, n));
        i_ += n;
    }

    // The first reason wins. From the first text whose reading cannot be told, every later
    // placeholder is refused with that reason, while earlier placeholders keep their own need.
    void poison(const std::string& why) {
        if (!poison_) poison_ = why;
    }

    bool inside(K kind) const {
        for (const auto& f : st_)
            if (f.kind == kind) return true;
        return false;
    }
    bool inside_backquotes() const {
        for (const auto& f : st_)
            if (f.kind == K::Cmd && f.closer == '`') return true;
        return false;
    }

    // Finds the command frame whose current word the top frame's text belongs to: the top itself
    // when it is a command, otherwise its owner. Returns nullptr in comments, in here-document
    // bodies, in frames opened inside a body, and in ((...)) frames pushed without push().
    Frame* owner_cmd() {
        Frame& top = st_.back();
        if (top.kind == K::Cmd) return &top;
        return top.owner >= 0 ? &st_[static_cast<size_t>(top.owner)] : nullptr;
    }

    // Text of the current word (inside quotes, or escaped), its value known.
    void word_text(std::string_view s) {
        // Quoted or escaped text: the word keeps a known value and gains text of its own.
        if (Frame* o = owner_cmd()) {
            Word& w = o->word;
            w.started = true;
            w.literal = true;
            w.text.append(s);
        }
    }
    // A part of the current word whose value is known only when it runs.
    void word_dynamic() {
        // Used for a bare "$" and for $'...' text. The word's value is then known only at run
        // time.
        if (Frame* o = owner_cmd()) {
            Word& w = o->word;
            w.started = true;
            w.plain = false;
            w.dynamic = true;
            w.literal = true;
        }
    }

    // Links the new frame to the nearest command frame below it (its owner). If a here-document
    // body comes first, the frame is linked to that body instead; a comment stops the search, and
    // comments and bodies themselves get neither link. The owner's word gains a '\x01' in raw, so
    // it can never read as a plain keyword or name. Quotes leave the word's value static; any
    // other frame makes it dynamic.
    void push(Frame f) {
        int owner = -1;
        if (f.kind != K::Comment && f.kind != K::HereDoc) {
            for (int k = static_cast<int>(st_.size()) - 1; k >= 0; --k) {
                const Frame& g = st_[static_cast<size_t>(k)];
                if (g.kind == K::Cmd) {
                    owner = k;
                    break;
                }
                if (g.kind == K::HereDoc) {
                    f.body = k;
                    break;
                }
                if (g.kind == K::Comment) break;
            }
        }
        f.owner = owner;
        if (owner >= 0) {
            Word& w = st_[static_cast<size_t>(owner)].word;
            w.started = true;
            w.plain = false;
            w.raw.push_back('\x01');
            if (f.kind != K::Single && f.kind != K::Double) {
                w.dynamic = true;
                w.literal = true;
            }
        }
        st_.push_back(std::move(f));
    }

    // ---- placeholders ----------------------------------------------------------------

    // A #{name} at i_ whose name has a value: its length, else 0.
    size_t known_at(std::string_view& name, std::string& value) {
        // Only "#" placeholders count here. A name with no value from vars_ is no placeholder and
        // stays in the text as written. Example: "#{x}" with x set gives 4.
        if (t_[i_] != '#') return 0;
        size_t n = braced_name(t_, i_ + 1, name);
        if (!n) return 0;
        auto v = vars_(name);
        if (!v) return 0;
        value = std::move(*v);
        return n + 1;
    }

    // One variable per name. A second #{host} reuses the first one's variable and the value stored
    // for it.
    std::string var_for(const std::string& name, const std::string& value) {
        auto it = var_index_.find(name);
        if (it == var_index_.end()) {
            it = var_index_.emplace(name, var_values_.size()).first;
            var_values_.push_back(value);
        }
        return var_name(it->second);
    }
    // Numbered from 1, so with tag "ab12" the first name is "__vxab12_1".
    std::string var_name(size_t k) const { return "__vx" + tag_ + "_" + std::to_string(k + 1); }

    size_t add(std::string text, std::string name, Need need, std::string why) {
        occ_.push_back({std::move(text), std::move(name), need, std::move(why)});
        return occ_.size() - 1;
    }

    // Needs only tighten. Refuse is final, Integer replaces only Data, and the reason that came
    // with the winning need is kept. Example: Data, then Integer with reason A, then Integer with
    // reason B (ignored), then Refuse with reason C ends as Refuse with C.
    static void raise(Occurrence& o, Need need, const std::string& why) {
        if (o.need == Need::Refuse) return;
        if (need == Need::Refuse || (need == Need::Integer && o.need == Need::Data)) {
            o.need = need;
            o.why = why;
        }
    }

    // A known placeholder at i_ in any frame; false when there is none.
    bool placeholder() {
        std::string_view name;
        std::string value;
        size_t n = known_at(name, value);
        if (!n) return false;
        std::string text(t_.substr(i_, n));
        Frame& top = st_.back();
        Need need = Need::Data;
        std::string why;
        // The checks go in order of priority: an earlier poison, then a "$" or backslash just
        // before, then a quoted body's literal text, then the name position of ${...}.
        if (poison_) {
            need = Need::Refuse;
            why = *poison_;
        } else if (special_ != Special::None) {
            need = Need::Refuse;
            why = "follows a \"$\" or a backslash, so its position cannot be told";
        } else if (top.kind == K::HereDoc && top.quoted) {
            need = Need::HereLiteral;
        } else if (top.kind == K::Param && top.name_pos) {
            need = Need::Refuse;
            why = "stands as the name of a ${...} expansion";
        }
        // A here-document a shell program reads is code, expansions in it included.
        for (const Frame& g : st_)
            if (g.kind == K::HereDoc && g.consumer_shell && need != Need::Refuse) {
                need = Need::Refuse;
                why = "stands in a here-document that a shell program reads as code";
            }
        // Inside arithmetic, or inside a command whose output is arithmetic:
        // the value would be evaluated.
        if (top.kind != K::Comment && need != Need::Refuse)
            for (const Frame& g : st_)
                if (g.kind == K::Arith || g.kind == K::Subscript || g.kind == K::Param) {
                    // Any enclosing $((...)), ((...)), $[...], ${...} or index, however far down
                    // the stack, makes the value arithmetic.
                    need = Need::Integer;
                    why = kArithWhy;
                }
        // A NUL byte cannot be stored in a shell variable, so no position accepts such a value.
        if (need != Need::Refuse && value.find('\0') != std::string::npos) {
            need = Need::Refuse;
            why = "has a value holding a NUL byte, which no shell word can carry";
        }
        // Only a quoted body takes the value as raw text, and a line feed there would start a new
        // body line.
        if (need == Need::HereLiteral && value.find('\n') != std::string::npos) {
            need = Need::Refuse;
            why = "has a value holding a line feed, which would end the here-document body it stands in";
        }
        size_t idx = add(text, std::string(name), need, why);
        // The reference is always braced, so following name characters in the template cannot
        // extend the variable's name.
        std::string ref = "${" + var_for(std::string(name), value) + "}";
        if (top.kind == K::HereDoc && top.quoted) {
            // No expansion runs in this body: the value goes in as its text.
            emit(value);
            top.line_occ.push_back(idx);
        } else {
            // The reference expands as one unsplit word. At command level it is double-quoted.
            // Inside '...' the quote is closed, the reference double-quoted and the quote
            // reopened, so 'a#{x}b' becomes 'a'"${v}"'b'. Inside $'...' the same happens,
            // reopening with $'. Everywhere else it is written bare.
            switch (top.kind) {
                case K::Cmd: emit("\"" + ref + "\""); break;
                case K::Single: emit("'\"" + ref + "\"'"); break;
                case K::AnsiC: emit("'\"" + ref + "\"$'"); break;
                default: emit(ref); break;
            }
        }
        // Once a placeholder has been read, ${...} is past its name position.
        if (top.kind == K::Param) top.name_pos = false;
        if (top.kind == K::HereDoc) {
            // The body is input of a command: its output may carry the value.
            if (top.host >= 0) flow_up(top.host, idx);
        } else if (top.kind != K::Comment) {
            // The placeholder joins the current word of its own command directly (not nested).
            // Then flow_up carries it into every word that this command's output feeds.
            int o = top.kind == K::Cmd ? static_cast<int>(st_.size()) - 1 : top.owner;
            if (o >= 0) {
                Word& w = st_[static_cast<size_t>(o)].word;
                w.raw.push_back('\x01');
                join(w, idx, false);
                flow_up(o, idx);
            } else if (int host = body_host(top); host >= 0) {
                // An expansion in a here-document body: its text is the host's input.
                flow_up(host, idx);
            }
        }
        i_ += n;
        return true;
    }

    // after_eq records whether raw already held a "=" when the placeholder joined. So "A=#{x}"
    // marks it as after the "=", and "#{x}=1" does not.
    void join(Word& w, size_t idx, bool nested) {
        w.started = true;
        w.plain = false;
        w.dynamic = true;
        w.occ.push_back(idx);
        w.after_eq.push_back(w.raw.find('=') != std::string::npos);
        w.nested.push_back(nested);
    }

    // What the command frame `cmd` prints is part of the word around it (a
    // $(...) or backquotes in a word), and so on outwards: the placeholder is
    // a nested one of each of those words.
    void flow_up(int cmd, size_t idx) {
        // Walks outward from the command frame `cmd`. A subshell leads to the command it runs in,
        // and the placeholder goes into that command's cmd_occ, not its word. A substitution in a
        // body leads to the body's host. Otherwise the placeholder joins the owning command's word
        // as nested. The walk stops at a frame with neither an owner nor a host. Example: in "echo
        // $(printf #{x})" it joins printf's word, then echo's word as nested.
        for (int c = cmd; c >= 0;) {
            const Frame& f = st_[static_cast<size_t>(c)];
            if (f.role == Role::Subshell) {
                // A subshell's output is its command frame's: part of the command there.
                c = f.parent;
                if (c >= 0) st_[static_cast<size_t>(c)].cmd_occ.push_back(idx);
                continue;
            }
            if (f.owner < 0) {
                // A substitution in a here-document body: its output is part
                // of that body, the input of the command that declared it.
                c = body_host(f);
                continue;
            }
            join(st_[static_cast<size_t>(f.owner)].word, idx, true);
            c = f.owner;
        }
    }

    // The command frame that reads the here-document body `f` was opened in
    // (-1: none).
    int body_host(const Frame& f) const {
        // Returns the command frame that declared the body `f` was opened in, or -1.
        return f.body >= 0 ? st_[static_cast<size_t>(f.body)].host : -1;
    }

    // ---- the command level -----------------------------------------------------------

    // `pipe`: the next command reads this one's output.
    void end_command(Frame& f, bool pipe = false) {
        // A shell program without -c runs what it reads: a here-document, or
        // the output of the commands before it in a pipeline.
        if (f.nested_shell && !f.shell_code) {
            // A shell program with no -c reads its redirections as code, so placeholders in its
            // redirection words (a "<<<" string among them) are refused.
            f.line_stdin_shell = true;
            for (size_t k : f.redirect_occ)
                raise(occ_[k], Need::Refuse, "is the input of a shell program, which runs it");
            // What reaches it through a pipe cannot be told apart.
            if (f.piped) pipe_into_shell_ = true;
        }
        f.redirect_occ.clear();
        // Every per-command field returns to its start state. piped is carried only to the next
        // command, and only when this one ended at "|". line_stdin_shell is cleared at the line
        // break instead.
        f.piped = pipe;
        f.at_start = true;
        f.redirect = false;
        f.prefix = false;
        f.after_time = false;
        f.have_command = false;
        f.for_state = ForState::None;
        f.function_name = false;
        f.cmd_kind = Kind::Normal;
        f.command.clear();
        f.args = 0;
        f.option_seen = false;
        f.printf_name_next = false;
        f.nested_shell = false;
        f.shell_code = false;
        f.remote_code = false;
        f.cmd_occ.clear();
    }

    // Raises every placeholder of the word, nested ones included, to Refuse.
    void refuse_word(const Word& w, const std::string& why) {
        for (size_t k : w.occ) raise(occ_[k], Need::Refuse, why);
    }
    // Raises every placeholder of the word, nested ones included, to Integer.
    void integer_word(const Word& w, const std::string& why) {
        for (size_t k : w.occ) raise(occ_[k], Need::Integer, why);
    }

    // Judges the words of [[ ... ]] when "]]" closes it. A word next to a plain -eq, -ne, -lt,
    // -le, -gt or -ge, or right after -v or -R, must be an integer. Example: "[[ #{n} -gt 3 ]]"
    // needs #{n} to be a plain integer, while "[[ #{s} == x ]]" leaves it as data. The whole test
    // then counts as the command.
    void close_dbracket(Frame& f) {
        auto op = [&](size_t k, std::initializer_list<std::string_view> ops) {
            return k < f.dwords.size() && f.dwords[k].plain && one_of(f.dwords[k].raw, ops);
        };
        for (size_t k = 0; k < f.dwords.size(); ++k) {
            const Word& w = f.dwords[k];
            if (w.occ.empty()) continue;
            if ((k > 0 && op(k - 1, {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"})) ||
                op(k + 1, {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}))
                integer_word(w, kArithWhy);
            if (k > 0 && op(k - 1, {"-v", "-R"}))
                integer_word(w, "names a variable for [[ -v ]], which may evaluate it; only a plain integer is "
                                "accepted there");
        }
        f.dwords.clear();
        f.dbracket = false;
        f.at_start = false;
        f.have_command = true;
    }

    // The keywords that keep the next word in command position.
    static bool opens_command(std::string_view w) {
        // Keywords count only as plain words in command position: a quoted or expanded "if" is a
        // command name.
        return one_of(w, {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "time", "coproc"});
    }

    void end_word(Frame& f) {
        // The word is moved out first, so every handler below finds a fresh word in `f`. The
        // checks then run in grammar order: [[ ]] contents, redirection target, case syntax, array
        // values, function name, for/select, command position, and finally argument.
        Word w = std::move(f.word);
        f.word = Word{};
        // Nothing has been read since the last word ended.
        if (!w.started) return;
        const std::string& raw = w.raw;
        if (f.dbracket) {
            if (w.plain && raw == "]]")
                close_dbracket(f);
            else
                f.dwords.push_back(std::move(w));
            return;
        }
        // A redirection target belongs to the command but is neither its name nor an argument. Its
        // placeholders are also kept in redirect_occ for end_command.
        if (f.redirect) {
            f.redirect = false;
            for (size_t k : w.occ) {
                f.cmd_occ.push_back(k);
                f.redirect_occ.push_back(k);
            }
            return;
        }
        // Case syntax. The first word is the subject (data), and the next must be a plain "in". In
        // Pattern state only "esac" changes anything, so pattern words stay data.
        if (!f.cases.empty() && f.cases.back() != CaseState::Body) {
            CaseState& cs = f.cases.back();
            if (cs == CaseState::Subject) {
                cs = CaseState::In;
            } else if (cs == CaseState::In) {
                if (w.plain && raw == "in")
                    cs = CaseState::Pattern;
                else
                    poison("stands after a case command without \"in\"");
            } else if (w.plain && raw == "esac") {
                f.cases.pop_back();
                f.at_start = false;
                f.have_command = true;
            }
            return;
        }
        // Values of NAME=(...) are data. Their indices were already read as arithmetic.
        if (f.array_list) return;
        if (f.function_name) {
            refuse_word(w, "would name a function");
            f.function_name = false;
            f.at_start = true;
            return;
        }
        switch (f.for_state) {
            // The word after for or select names the loop variable, so a placeholder there is
            // refused.
            case ForState::Name:
                refuse_word(w, "would name the variable of a loop");
                f.for_state = ForState::In;
                return;
            case ForState::In:
                if (w.plain && raw == "in")
                    f.for_state = ForState::Words;
                else
                    poison("stands after a for or select loop without \"in\"");
                return;
            case ForState::Words: return;
            case ForState::None: break;
        }
        // In command position, keywords change the state without ending the command. Anything else
        // names the command or is a NAME=value prefix.
        if (f.at_start) {
            if (w.plain) {
                // After "time", a "-p" is its option and the command word is still to come.
                if (f.after_time && raw == "-p") return;
                f.after_time = raw == "time";
                if (opens_command(raw)) return;
                if (one_of(raw, {"fi", "done", "}"})) {
                    f.at_start = false;
                    f.have_command = true;
                    return;
                }
                if (raw == "case") {
                    f.cases.push_back(CaseState::Subject);
                    f.at_start = false;
                    return;
                }
                if (raw == "esac" && !f.cases.empty()) {
                    f.cases.pop_back();
                    f.at_start = false;
                    f.have_command = true;
                    return;
                }
                if (raw == "for" || raw == "select") {
                    f.for_state = ForState::Name;
                    f.at_start = false;
                    return;
                }
                if (raw == "function") {
                    f.function_name = true;
                    f.at_start = false;
                    return;
                }
                if (raw == "[[") {
                    f.dbracket = true;
                    f.at_start = false;
                    return;
                }
            }
            f.after_time = false;
            // NAME=value before the command: the value is data (an index was checked as arithmetic).
            if (assignment_eq(raw) != std::string::npos) {
                for (size_t k : w.occ) f.cmd_occ.push_back(k);
                return;
            }
            // After command, builtin or exec, static option words are skipped and the command word
            // is still to come.
            if (f.prefix && !w.dynamic && !w.text.empty() && w.text[0] == '-') return;
            // A placeholder that makes up the whole command name, with no text of its own, is
            // refused. One joined to literal text, such as "/opt/#{tool}", is kept as data. One
            // that reaches the name through a substitution is refused unless the word's own text
            // holds a "/".
            for (size_t k = 0; k < w.occ.size(); ++k) {
                if (!w.nested[k] && !w.literal) raise(occ_[w.occ[k]], Need::Refuse, "would name the command to run");
                // A substitution's output names the command, unless the word is a path.
                if (w.nested[k] && w.text.find('/') == std::string::npos)
                    raise(occ_[w.occ[k]], Need::Refuse,
                          "flows into the name of the command to run (through a command substitution)");
            }
            for (size_t k : w.occ) f.cmd_occ.push_back(k);
            // These three keep the next non-option word in command position.
            if (!w.dynamic && one_of(w.text, {"command", "builtin", "exec"})) {
                f.prefix = true;
                return;
            }
            // A builtin runs by its name however it is quoted; a name known only
            // when the command runs could be any of them, unless it is a path.
            if (!w.dynamic) {
                f.command = w.text;
                f.cmd_kind = kind_of(w.text);
            } else {
                f.command = "";
                f.cmd_kind = w.text.find('/') == std::string::npos ? Kind::Dynamic : Kind::Normal;
            }
            // Whether the command is a shell program or ssh decides how argument() judges the
            // words after it.
            f.nested_shell = !w.dynamic && is_shell_program(w.text);
            f.remote_code = !w.dynamic && base_name(w.text) == "ssh";
            f.have_command = true;
            f.at_start = false;
            f.prefix = false;
            f.args = 0;
            return;
        }
        argument(f, w);
    }

    void argument(Frame& f, const Word& w) {
        // cmd_occ takes this word's placeholders before any option below raises all of cmd_occ. So
        // an option raises its own word's placeholders as well as every earlier one in the
        // command.
        ++f.args;
        for (size_t k : w.occ) f.cmd_occ.push_back(k);
        // An option is a static word that starts with "-" or "+".
        bool option = !w.dynamic && !w.text.empty() && (w.text[0] == '-' || w.text[0] == '+');
        // sudo bash -c '...', su - user -c '...', timeout 5 sh -c '...': the rest is a shell's code.
        if (f.shell_code) {
            refuse_word(w, "is part of the code a nested shell runs (sh -c, su -c, ...)");
            return;
        }
        if (f.remote_code) {
            refuse_word(w, "is an argument of ssh, whose remote shell runs its arguments as code");
            return;
        }
        // Also detected among the arguments, so "sudo bash -c ..." and "timeout 5 sh -c ..." reach
        // the -c check below.
        if (!w.dynamic && is_shell_program(w.text)) f.nested_shell = true;
        if (!w.dynamic && base_name(w.text) == "ssh") f.remote_code = true;
        if (f.nested_shell)
            for (size_t k = 0; k < w.occ.size(); ++k)
                if (w.nested[k])
                    raise(occ_[w.occ[k]], Need::Refuse,
                          "flows into the arguments of a shell program (through a substitution), which may run it");
        // After a shell program, a single-dash word holding "c" makes the rest code: "-c", "-ec"
        // and "-lc" do this, "--command" does not. Example: in "sudo bash -lc #{x}", "-lc" sets
        // shell_code and #{x} is then refused.
        if (f.nested_shell && option && w.text.size() > 1 && w.text[1] != '-' &&
            w.text.find('c') != std::string::npos)
            f.shell_code = true;
        std::string what = "is an argument of `" + f.command + "`";
        switch (f.cmd_kind) {
            case Kind::Normal: break;
            case Kind::Dynamic:
                refuse_word(w, "is an argument of a command whose name is known only when it runs (it could be "
                               "eval or another builtin that runs or evaluates its arguments)");
                break;
            case Kind::Code: refuse_word(w, what + ", which runs its arguments as shell code"); break;
            case Kind::AllInteger:
                integer_word(w, what + ", which reads names or arithmetic; only a plain integer is accepted there");
                break;
            // Before any option, a placeholder after NAME= is data, as in "local v=#{x}", while
            // one in the name, or in a word with no "=", needs an integer. After an option, or a
            // run-time word that could be one, every placeholder of the command needs an integer,
            // earlier ones included.
            case Kind::Declare: {
                std::string why = what + ", which may evaluate names and values; only a plain integer is accepted "
                                         "there, or any value after NAME= when no option is given";
                if (option || (w.dynamic && w.occ.empty())) {
                    f.option_seen = true;
                    for (size_t k : f.cmd_occ) raise(occ_[k], Need::Integer, why);
                }
                bool assignment = assignment_eq(w.raw) != std::string::npos;
                for (size_t k = 0; k < w.occ.size(); ++k)
                    if (f.option_seen || !assignment || !w.after_eq[k]) raise(occ_[w.occ[k]], Need::Integer, why);
                break;
            }
            // The word after a first argument of "-v" names a variable. Example: "printf -v #{n}
            // %s x" needs #{n} to be an integer. args counts from 1, so only the first argument
            // can act as "-v".
            case Kind::Printf: {
                if (f.printf_name_next)
                    integer_word(w, what + " naming the variable of -v; only a plain integer is accepted there");
                // A first argument known only when it runs may be "-v" too.
                f.printf_name_next = f.args == 1 && (w.dynamic ? w.occ.empty() : w.text == "-v");
                break;
            }
            // With test or [, a -v or -R anywhere (or a run-time word that could be one) makes
            // every placeholder of the command need an integer, both those before it and those
            // after.
            case Kind::Test: {
                std::string why = what + " with -v, which may evaluate a name; only a plain integer is accepted there";
                if ((!w.dynamic && (w.text == "-v" || w.text == "-R")) || (w.dynamic && w.occ.empty())) {
                    f.option_seen = true;
                    for (size_t k : f.cmd_occ) raise(occ_[k], Need::Integer, why);
                }
                if (f.option_seen) integer_word(w, why);
                break;
            }
        }
    }

    // Called after a line break at command level. The first pending here-document opens above the
    // command, with that command frame as its host. When its delimiter line is met, the frame pops
    // and leaves the line break unread, so the next line-break step opens the following body.
    void start_body() {
        Frame& f = st_.back();
        if (f.kind != K::Cmd || f.pending.empty()) return;
        Frame doc = std::move(f.pending.front());
        f.pending.erase(f.pending.begin());
        doc.host = static_cast<int>(st_.size()) - 1;
        push(std::move(doc));
    }

    // An ordinary character goes into both raw and text, and the word stays plain.
    void word_char(Frame& f) {
        f.word.started = true;
        f.word.literal = true;
        f.word.raw.push_back(t_[i_]);
        f.word.text.push_back(t_[i_]);
        emit_char();
    }

    // The word after "<<" or "<<-": the delimiter without its quoting, and
    // whether any of it was quoted. A placeholder there is refused.
    void heredoc_operator(Frame& f) {
        Frame doc;
        doc.kind = K::HereDoc;
        emit("<<");
        i_ += 2;
        // "<<-" strips leading tabs from body lines and from the delimiter line.
        if (peek(0) == '-') {
            doc.strip_tabs = true;
            emit_char();
        }
        while (peek(0) == ' ' || peek(0) == '\t') emit_char();
        size_t start = i_;
        // The delimiter runs up to a blank or an operator character. Quotes and backslashes are
        // removed from delim, and any of them marks the body as quoted.
        while (i_ < t_.size()) {
            char c = t_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
                c == '<' || c == '>')
                break;
            std::string_view name;
            std::string value;
            // A placeholder in the delimiter is recorded as refused and copied as written, not
            // replaced.
            if (size_t n = known_at(name, value)) {
                add(std::string(t_.substr(i_, n)), std::string(name), Need::Refuse,
                    "stands in a here-document delimiter");
                doc.delim.append(t_.substr(i_, n));
                emit(t_.substr(i_, n));
                i_ += n;
            } else if (c == '\\') {
                doc.quoted = true;
                if (i_ + 1 < t_.size()) doc.delim.push_back(t_[i_ + 1]);
                emit_pair();
            } else if (c == '\'' || c == '"') {
                doc.quoted = true;
                size_t close = t_.find(c, i_ + 1);
                // For an unclosed quote, the rest of the text becomes the delimiter and all later
                // placeholders are refused.
                if (close == std::string_view::npos) {
                    poison("stands after a here-document delimiter whose quote does not close");
                    close = t_.size() - 1;
                }
                doc.delim.append(t_.substr(i_ + 1, close - i_ - 1));
                emit(t_.substr(i_, close - i_ + 1));
                i_ = close + 1;
            } else {
                if (c == '$' || c == '`') poison("stands after a here-document delimiter holding an expansion");
                doc.delim.push_back(c);
                emit_char();
            }
        }
        // With no delimiter, no body is expected.
        if (i_ == start) {
            poison("stands after \"<<\" without a here-document delimiter");
            return;
        }
        f.pending.push_back(std::move(doc));
    }

    void redirect_op(Frame& f) {
        char c = t_[i_], nx = peek(1);
        // A descriptor number written before the operator is no word.
        Word& w = f.word;
        // A digit-only plain word right before the operator is a descriptor, as in "2>", so it is
        // dropped and not ended as a word. Any other started word ends first.
        if (w.started && w.plain && std::all_of(w.raw.begin(), w.raw.end(), [](char d) { return d >= '0' && d <= '9'; }))
            w = Word{};
        else
            end_word(f);
        // "<(" and ">(" open a command frame that is part of the current word.
        if (nx == '(') {
            // <(...) and >(...): a command whose output or input is a word.
            emit_pair();
            Frame sub;
            sub.closer = ')';
            push(std::move(sub));
            return;
        }
        if (f.dbracket) {  // "<" and ">" compare strings there
            emit_char();
            return;
        }
        // "<<<" takes a here-string, whose word is a redirection target like any other.
        if (c == '<' && nx == '<') {
            if (peek(2) == '<') {
                emit("<<<");
                i_ += 3;
                f.redirect = true;
                return;
            }
            heredoc_operator(f);
            return;
        }
        // One operator character, then any ">", "&" or "|" that extends it (">>", ">&", ">|",
        // "<&", "<>"), but never the first character of "&&" or "||", which end the command.
        emit_char();
        while (i_ < t_.size() && (t_[i_] == '>' || t_[i_] == '&' || t_[i_] == '|') &&
               !(t_[i_] == '&' && peek(1) == '&') && !(t_[i_] == '|' && peek(1) == '|'))
            emit_char();
        f.redirect = true;
    }

    // "()" of a function definition at i_ (blanks allowed inside).
    bool function_parens() {
        // Looks past blanks for a ")" after the "(", so "f ( )" and "f()" both count. The
        // definition then ends the command, so the body's opening "{" is back in command position.
        size_t j = i_ + 1;
        while (j < t_.size() && (t_[j] == ' ' || t_[j] == '\t')) ++j;
        if (j >= t_.size() || t_[j] != ')') return false;
        emit(t_.substr(i_, j - i_ + 1));
        i_ = j + 1;
        end_command(st_.back());
        return true;
    }

    void open_paren(Frame& f) {
        char nx = peek(1);
        // Inside [[ ]], or as the optional opening "(" of a case pattern, a parenthesis is only
        // text.
        if (f.dbracket || (!f.cases.empty() && f.cases.back() == CaseState::Pattern && !f.word.started)) {
            emit_char();
            return;
        }
        if (!f.word.started) {
            if ((f.at_start || f.for_state == ForState::Name) && nx == '(') {
                // ((...)) and for ((...)): arithmetic, a command of its own.
                bool loop = f.for_state == ForState::Name;
                if (loop) f.for_state = ForState::Words;
                emit("((");
                i_ += 2;
                Frame a;
                a.kind = K::Arith;
                // In "for ((...))" the for command stays open (Role::Word). A standalone ((...))
                // counts as a command when it closes.
                a.role = loop ? Role::Word : Role::ArithCommand;
                // Pushed directly, without push(), so the frame has no owner and its placeholders
                // join no word. They still need integers as arithmetic.
                st_.push_back(std::move(a));
                return;
            }
            // A "(" in command position opens a subshell. Its parent is this command frame, where
            // flow_up sends its placeholders.
            if (f.at_start) {
                emit_char();
                Frame sub;
                sub.closer = ')';
                sub.role = Role::Subshell;
                sub.parent = static_cast<int>(st_.size()) - 1;
                st_.push_back(std::move(sub));
                return;
            }
            // Right after a command name with no arguments, "()" defines a function.
            if (f.have_command && f.args == 0 && function_parens()) return;
            poison("stands after a parenthesis in a place the shell reads in more than one way");
            emit_char();
            return;
        }
        const std::string& raw = f.word.raw;
        // "NAME=(" or "NAME+=(" opens an array list.
        if (!raw.empty() && raw.back() == '=' && assignment_eq(raw) == raw.size() - 1) {
            // NAME=( ... ): the values of an array.
            emit_char();
            Frame list;
            list.closer = ')';
            list.array_list = true;
            push(std::move(list));
            return;
        }
        if (f.at_start && f.word.plain && is_plain_name(raw)) {
            end_word(f);  // the function's name, taken as a command word
            if (function_parens()) return;
        }
        poison("stands after a parenthesis in a place the shell reads in more than one way");
        emit_char();
    }

    // Pops the top frame. A closed subshell or ((...)) counts as the command of the frame below,
    // so the next word there is no longer in command position.
    void close_frame(Role role) {
        st_.pop_back();
        Frame& outer = st_.back();
        if (outer.kind == K::Cmd && (role == Role::Subshell || role == Role::ArithCommand)) {
            outer.at_start = false;
            outer.have_command = true;
        }
    }

    void push_quote(K kind) {
        Frame q;
        q.kind = kind;
        push(std::move(q));
    }

    // "&&" or "||" at i_: between commands, or between the tests of [[ ... ]].
    void list_operator(Frame& f) {
        // Inside [[ ]], "&&" and "||" join tests and are kept as a word of their own among dwords.
        // Outside, they end the command.
        std::string op(t_.substr(i_, 2));
        emit_pair();
        if (!f.dbracket) {
            end_command(f);
            return;
        }
        Word w;
        w.started = true;
        w.raw = op;
        f.dwords.push_back(std::move(w));
    }

    void cmd_step() {
        Frame& f = st_.back();
        char c = t_[i_], nx = peek(1);
        // A known placeholder is tried first, so its "#" never starts a comment. An unknown
        // #{name} at the start of a word does start one.
        if (c == '#' && placeholder()) return;
        // The closing backquote ends the word and the command of the backquoted frame. A
        // here-document declared inside it has no body to follow, so all later placeholders are
        // refused.
        if (f.closer == '`' && c == '`') {
            end_word(f);
            end_command(f);
            if (!f.pending.empty()) poison("stands after a here-document inside backquotes");
            emit_char();
            close_frame(f.role);
            return;
        }
        if (c == '`' && inside_backquotes()) {
            poison("stands after nested backquotes");
            emit_char();
            return;
        }
        switch (c) {
            case ' ':
            case '\t':
                end_word(f);
                emit_char();
                return;
            case '\n':
                // A line break ends the command, except inside [[ ]], which may span lines. If a
                // shell program on this line reads standard input, every pending body is marked as
                // shell code. Then the first pending body starts.
                end_word(f);
                if (!f.dbracket) end_command(f);
                if (inside(K::HereDoc)) poison("stands after a line break inside an expansion of a here-document body");
                for (auto& doc : f.pending) doc.consumer_shell = doc.consumer_shell || f.line_stdin_shell;
                f.line_stdin_shell = false;
                emit_char();
                start_body();
                return;
            case ';':
                end_word(f);
                // ";;", ";&" and ";;&" end a case branch and go back to reading patterns. A lone
                // ";" ends the command.
                if (f.dbracket) poison("stands after \";\" inside [[ ... ]]");
                if (!f.cases.empty() && f.cases.back() == CaseState::Body && (nx == ';' || nx == '&')) {
                    emit_pair();
                    if (peek(0) == '&') emit_char();
                    end_command(f);
                    f.cases.back() = CaseState::Pattern;
                    return;
                }
                end_command(f);
                emit_char();
                return;
            case '&':
                end_word(f);
                // "&>" is a redirection, "&&" a list operator, and a lone "&" ends the command.
                if (nx == '>') {
                    emit_char();
                    redirect_op(f);
                    return;
                }
                if (nx == '&') {
                    list_operator(f);
                    return;
                }
                if (f.dbracket) poison("stands after \"&\" inside [[ ... ]]");
                end_command(f);
                emit_char();
                return;
            case '|':
                end_word(f);
                // In a case pattern, "|" separates alternatives. Elsewhere "|" and "|&" end the
                // command and mark the next one as piped.
                if (!f.dbracket && !f.cases.empty() && f.cases.back() == CaseState::Pattern) {
                    emit_char();
                    return;
                }
                if (nx == '|') {
                    list_operator(f);
                    return;
                }
                if (f.dbracket) poison("stands after \"|\" inside [[ ... ]]");
                end_command(f, true);
                emit_char();
                if (peek(0) == '&') emit_char();
                return;
            case '(':
                open_paren(f);
                return;
            case ')':
                end_word(f);
                if (f.dbracket) {
                    emit_char();
                    return;
                }
                // A ")" ends a case pattern and starts its body.
                if (!f.cases.empty() && f.cases.back() == CaseState::Pattern) {
                    f.cases.back() = CaseState::Body;
                    end_command(f);
                    emit_char();
                    return;
                }
                // A ")" closes a $(...), (...), <(...) or array list frame. A body still pending,
                // or a case command still open, inside it means later placeholders are refused.
                if (f.closer == ')') {
                    end_command(f);
                    if (!f.pending.empty()) poison("stands after a here-document without its body");
                    if (!f.cases.empty()) poison("stands after a case command that does not close");
                    emit_char();
                    close_frame(f.role);
                    return;
                }
                poison("stands after a closing parenthesis without its opening one");
                emit_char();
                return;
            case '<':
            case '>':
                redirect_op(f);
                return;
            case '\'':
                emit_char();
                push_quote(K::Single);
                return;
            case '"':
                emit_char();
                push_quote(K::Double);
                return;
            case '`':
                open_backquote(nullptr);
                return;
            case '$':
                dollar(false);
                return;
            case '\\':
                // A backslash-newline joins lines and adds nothing to the word. Any other escaped
                // character is literal text of the word, which stops it from being plain, so "\if"
                // is no keyword.
                if (nx == '\n') {  // a line continued
                    emit_pair();
                    return;
                }
                if (f.closer == '`' && (nx == '`' || nx == '"' || nx == '\'')) poison("stands after an escaped quote inside backquotes");
                f.word.started = true;
                f.word.plain = false;
                f.word.literal = true;
                if (i_ + 1 < t_.size()) {
                    f.word.raw.push_back(nx);
                    f.word.text.push_back(nx);
                }
                emit_pair();
                return;
            case '[':
                // A "[" right after a plain name opens an array index when the word could be an
                // assignment: in command position, after a declare-like command, or in an array
                // list. A bare "[" in an array list opens "[i]=v". Elsewhere it is a word
                // character, so "[ -f x ]" stays a test command.
                if (!f.dbracket && ((f.word.started && f.word.plain && is_plain_name(f.word.raw) &&
                                     (f.at_start || f.cmd_kind == Kind::Declare || f.array_list)) ||
                                    (!f.word.started && f.array_list))) {
                    // An array index is arithmetic.
                    f.word.raw.push_back('[');
                    emit_char();
                    Frame s;
                    s.kind = K::Subscript;
                    push(std::move(s));
                    return;
                }
                word_char(f);
                return;
            case '#':
                // "#" starts a comment only at the start of a word, so "a#b" is one word.
                if (!f.word.started) {
                    emit_char();
                    Frame cm;
                    cm.kind = K::Comment;
                    push(std::move(cm));
                    return;
                }
                word_char(f);
                return;
            default:
                word_char(f);
                return;
        }
    }

    // "$" at i_ in a command, in double quotes or in an unquoted here-document body.
    void dollar(bool quoted_context) {
        char nx = peek(1);
        Frame f;
        // "$((" opens arithmetic. "$( (" with a blank opens a command substitution.
        if (nx == '(' && peek(2) == '(') {
            emit("$((");
            i_ += 3;
            f.kind = K::Arith;
        } else if (nx == '(') {
            emit("$(");
            i_ += 2;
            f.closer = ')';
        } else if (nx == '{') {
            emit("${");
            i_ += 2;
            f.kind = K::Param;
            f.name_pos = true;
            const Frame& below = st_.back();
            f.in_double = below.kind == K::Double || below.kind == K::HereDoc ||
                          (below.kind == K::Param && below.in_double);
        } else if (nx == '[') {
            emit("$[");
            i_ += 2;
            f.kind = K::Arith;
            f.dollar_bracket = true;
        } else if (nx == '\'' && !quoted_context) {
            emit("$'");
            i_ += 2;
            f.kind = K::AnsiC;
        } else if (nx == '"' && !quoted_context) {
            emit("$\"");
            i_ += 2;
            f.kind = K::Double;
        } else {
            // A bare "$", such as the start of $HOME or a lone dollar, makes the word dynamic and
            // marks the next character special, so a placeholder right after it is refused.
            word_dynamic();
            if (Frame* o = owner_cmd()) o->word.raw.push_back('$');
            emit_char();
            next_special_ = Special::Dollar;
            return;
        }
        push(std::move(f));
    }

    // ---- quotes, expansions, comments, here-documents --------------------------------

    void single_step() {
        // Inside '...' a placeholder is still replaced, and its reference goes outside the quotes.
        // Every other character is literal word text up to the closing quote.
        if (placeholder()) return;
        char c = t_[i_];
        if (c == '`' && inside_backquotes()) poison("stands after a backquote inside quotes inside backquotes");
        if (c == '\'') {
            emit_char();
            st_.pop_back();
            return;
        }
        word_text(t_.substr(i_, 1));
        emit_char();
    }

    void ansi_step() {
        if (placeholder()) return;
        char c = t_[i_];
        if (c == '`' && inside_backquotes()) poison("stands after a backquote inside quotes inside backquotes");
        if (c == '\'') {
            emit_char();
            st_.pop_back();
            return;
        }
        // $'...' escapes can spell any character, so the word's value counts as known only at run
        // time.
        word_dynamic();  // its escapes can spell anything
        if (c == '\\') {
            emit_pair();
            return;
        }
        emit_char();
    }

    void double_step() {
        if (placeholder()) return;
        char c = t_[i_], nx = peek(1);
        switch (c) {
            case '"':
                emit_char();
                st_.pop_back();
                return;
            case '\\':
                if (nx == '$' || nx == '`' || nx == '"' || nx == '\\' || nx == '\n') {
                    if (inside_backquotes() && (nx == '`' || nx == '"'))
                        poison("stands after an escaped quote inside backquotes");
                    if (nx != '\n') word_text(t_.substr(i_ + 1, 1));
                    emit_pair();
                } else {
                    word_text("\\");
                    emit_char();
                    next_special_ = Special::Backslash;
                }
                return;
            case '`':
                open_backquote("stands after a backquote inside quotes inside backquotes");
                return;
            case '$':
                dollar(true);
                return;
            case '\n':
                // A line break inside an expansion of a body would be read as a body line, so
                // later placeholders are refused.
                if (inside(K::HereDoc)) poison("stands after a line break inside an expansion of a here-document body");
                word_text("\n");
                emit_char();
                return;
            default:
                word_text(t_.substr(i_, 1));
                emit_char();
                return;
        }
    }

    // A backquote that opens a command substitution. Inside backquotes
    // already (when `nested_why` is given) nesting cannot be told apart from
    // the end: the rest is poisoned and no frame opens.
    void open_backquote(const char* nested_why) {
        bool nested = nested_why && inside_backquotes();
        if (nested) poison(nested_why);
        emit_char();
        if (nested) return;
        Frame b;
        b.closer = '`';
        push(std::move(b));
    }

    // The inside of $((...)), ((...)), $[...], ${...} and NAME[...].
    void expansion_step(char open, char close) {
        if (placeholder()) return;
        Frame& f = st_.back();
        char c = t_[i_];
        // Every character ends the name position of "${", so only a placeholder at the very start
        // of ${...} is refused as a name.
        f.name_pos = false;
        // The frame's own brackets nest by depth, so "$(( (1+2) ))" closes only at the outer "))".
        if (c == open) {
            ++f.depth;
            emit_char();
            return;
        }
        if (c == close && f.depth > 0) {
            --f.depth;
            emit_char();
            return;
        }
        switch (c) {
            case '$':
                dollar(false);
                return;
            case '`':
                open_backquote("stands after nested backquotes");
                return;
            case '"':
                emit_char();
                push_quote(K::Double);
                return;
            case '\'':
                // A single quote in ${...} within double quotes is refused, because such a quote
                // can be read in more than one way.
                if (f.kind == K::Param && f.in_double) poison("stands after a single quote inside ${...} within double quotes");
                emit_char();
                push_quote(K::Single);
                return;
            case '\\':
                emit_pair();
                return;
            case '\n':
                if (inside(K::HereDoc)) poison("stands after a line break inside an expansion of a here-document body");
                emit_char();
                return;
            default:
                emit_char();
                return;
        }
    }

    void arith_step() {
        Frame& f = st_.back();
        char c = t_[i_];
        if (f.dollar_bracket) {
            if (c == ']' && f.depth == 0) {
                emit_char();
                st_.pop_back();
                return;
            }
            expansion_step('[', ']');
            return;
        }
        // A ")" at depth 0 followed by another ")" closes the arithmetic. For ((...)) this also
        // makes it the command.
        if (c == ')' && f.depth == 0) {
            if (peek(1) == ')') {
                emit_pair();
                close_frame(f.role);
                return;
            }
            // "$((" that closes with one ")": a command substitution of a subshell.
            poison("stands after a \"((\" that is not arithmetic");
            emit_char();
            st_.pop_back();
            return;
        }
        expansion_step('(', ')');
    }

    void param_step() {
        Frame& f = st_.back();
        if (t_[i_] == '}' && f.depth == 0) {
            emit_char();
            st_.pop_back();
            return;
        }
        expansion_step('{', '}');
    }

    // After the "]", it is appended to the owner's raw, so assignment_eq sees "NAME[...]=" whole.
    void subscript_step() {
        Frame& f = st_.back();
        if (t_[i_] == ']' && f.depth == 0) {
            emit_char();
            st_.pop_back();
            if (Frame* o = owner_cmd()) o->word.raw.push_back(']');
            return;
        }
        expansion_step('[', ']');
    }

    void comment_step() {
        char c = t_[i_];
        if (c == '\n') {
            st_.pop_back();  // the line break is the command's
            return;
        }
        if (c == '`' && inside_backquotes()) {
            // Inside backquotes a backquote ends the command, comment or not.
            poison("stands after a comment inside backquotes");
            st_.pop_back();
            return;
        }
        // A placeholder in a comment is replaced by a bare reference. It needs nothing beyond the
        // poison and "$"/backslash checks, since comment text is never evaluated.
        if (placeholder()) return;
        emit_char();
    }

    // For a quoted body, the line as written to out_, with values already in place, is compared
    // with the delimiter. If they are equal, the line would end the body, so its placeholders are
    // refused. Example: delimiter EOF and the line "#{x}" with x = "EOF".
    void end_body_line(Frame& h) {
        if (!h.quoted || h.line_occ.empty()) return;
        std::string_view line = std::string_view(out_).substr(h.line_out);
        if (h.strip_tabs)
            while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        if (line == h.delim)
            for (size_t k : h.line_occ)
                raise(occ_[k], Need::Refuse, "has a value that would make its line the here-document's delimiter");
        h.line_occ.clear();
    }

    void heredoc_step() {
        Frame& h = st_.back();
        // At the start of each body line, the source line is compared with the delimiter before
        // anything else. The delimiter line is copied as written and the frame pops.
        if (h.line_start) {
            h.line_start = false;
            // find returns npos on the last line; the min turns it into the text's end.
            size_t eol = std::min(t_.find('\n', i_), t_.size());
            std::string_view line = t_.substr(i_, eol - i_);
            std::string_view bare = line;
            if (h.strip_tabs)
                while (!bare.empty() && bare.front() == '\t') bare.remove_prefix(1);
            if (bare == h.delim) {
                emit(line);
                i_ = eol;
                st_.pop_back();  // the line break is the command's: another body may follow
                return;
            }
            h.line_out = out_.size();
            h.line_occ.clear();
        }
        if (placeholder()) return;
        char c = t_[i_], nx = peek(1);
        if (c == '\n') {
            end_body_line(h);
            emit_char();
            h.line_start = true;
            return;
        }
        // An unquoted body expands as double-quoted text does: backslash escapes, "$" and
        // backquotes. Anything else is copied as text.
        if (!h.quoted) {
            if (c == '\\') {
                if (nx == '$' || nx == '`' || nx == '\\' || nx == '\n') {
                    emit_pair();
                } else {
                    emit_char();
                    next_special_ = Special::Backslash;
                }
                return;
            }
            if (c == '$') {
                dollar(true);
                return;
            }
            if (c == '`') {
                if (inside_backquotes()) poison("stands after nested backquotes");
                emit_char();
                Frame b;
                b.closer = '`';
                // push() links the backquoted frame to this body, so its output flows to the
                // body's host.
                push(std::move(b));
                return;
            }
        }
        emit_char();
    }

    // ---- the end ----------------------------------------------------------------------

    void finish() {
        // A body may run to the end of the command (bash warns, and takes it).
        if (st_.back().kind == K::HereDoc) {
            // A body that runs to the end of the text is closed as if its delimiter had come. Its
            // last line is still checked against the delimiter.
            end_body_line(st_.back());
            st_.pop_back();
        }
        if (st_.back().kind == K::Comment) st_.pop_back();
        // The last word and command end normally only when every other frame has closed.
        if (st_.size() == 1) {
            Frame& top = st_.back();
            end_word(top);
            if (top.dbracket) poison("stands in a [[ ... ]] that does not close");
            end_command(top);
        }
        // One pipe into a shell program without -c refuses every placeholder of the script, not
        // only those on that line.
        if (pipe_into_shell_)
            for (auto& o : occ_)
                raise(o, Need::Refuse,
                      "stands in a command that pipes into a shell program, which runs whatever reaches it");
        // Anything still open at the end (a frame, a case command or [[ ]]) refuses every
        // placeholder.
        bool open = st_.size() != 1 || !st_.back().cases.empty() || st_.back().dbracket;
        if (open)
            for (auto& o : occ_)
                raise(o, Need::Refuse,
                      "stands in a command whose quoting does not close (a quote, $(...), backquote, ${...}, [[, "
                      "case or here-document left open)");
    }

    std::string assemble() {
        // Refusals are thrown in the order the placeholders appear, so the first failing one is
        // reported. An Integer need is checked against the value stored for its name.
        for (const auto& o : occ_) {
            if (o.need == Need::Refuse) throw Refused(o.text, o.why);
            if (o.need == Need::Integer) {
                auto it = var_index_.find(o.name);
                if (it == var_index_.end() || !is_plain_integer(var_values_[it->second])) throw Refused(o.text, o.why);
            }
        }
        // With no known placeholders, the script comes back unchanged and no head line is added.
        if (var_values_.empty()) return out_;
        // The head is one line that assigns every variable, separated by "; ", with each value
        // passed through shell_quote, followed by the rewritten script. Example: "echo #{h}" with
        // tag "t1" gives a head assigning __vxt1_1, then "echo "${__vxt1_1}"".
        std::string head;
        for (size_t k = 0; k < var_values_.size(); ++k) {
            if (k) head += "; ";
            head += var_name(k) + "=" + shell_quote(var_values_[k]);
        }
        return head + "\n" + out_;
    }

    std::string_view t_;
    const Lookup& vars_;
    std::string tag_;
    std::string out_;
    // The frame stack. The bottom frame is the whole script and is never popped.
    std::vector<Frame> st_;
    // Every known placeholder, in order; Word::occ and the cmd_occ lists index into it.
    std::vector<Occurrence> occ_;
    // Maps a name to its index in var_values_, which is also its variable's number minus one.
    std::map<std::string, size_t> var_index_;
    std::vector<std::string> var_values_;
    std::optional<std::string> poison_;
    bool pipe_into_shell_ = false;
    size_t i_ = 0;
    Special special_ = Special::None;
    Special next_special_ = Special::None;
};

}  // namespace

std::string substitute_shell(std::string_view tmpl, const Lookup& vars, std::string_view tag) {
    std::string t(tag);
    // The tag becomes part of variable names, so it is used only when it is non-empty and all
    // ASCII letters and digits. Otherwise a random tag is drawn, and the output then differs from
    // call to call.
    bool usable = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    return ShellScanner(tmpl, vars, usable ? std::move(t) : random_tag()).run();
}

// =====================================================================================
// SQL
// =====================================================================================

namespace {

// Index of the quote that closes the quoted text opening at t[i], read with
// backslash escapes or without them (doubled quotes only); npos when it
// does not close.
size_t quote_end(std::string_view t, size_t i, bool backslash) {
    // Example: 'a\'b' closes at its last quote when backslash escapes are read, and at the quote
    // after the backslash when they are not. A doubled quote, as in 'it''s', never closes the
    // text.
    char q = t[i];
    for (size_t j = i + 1; j < t.size(); ++j) {
        if (backslash && t[j] == '\\') {
            ++j;
        } else if (t[j] == q) {
            if (j + 1 < t.size() && t[j + 1] == q) ++j;
            else return j;
        }
    }
    return std::string_view::npos;
}

// The body of a quoted literal as the server reads it by default: doubled
// quotes and backslash escapes undone (\% and \_ keep their backslash, as in
// LIKE patterns).
void append_unescaped(std::string& out, std::string_view body, char quote) {
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        // A backslash at the very end of the body is kept as it is.
        if (c == quote && i + 1 < body.size() && body[i + 1] == quote) {
            out.push_back(quote);
            ++i;
        } else if (c == '\\' && i + 1 < body.size()) {
            char n = body[++i];
            switch (n) {
                case '0': out.push_back('\0'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'b': out.push_back('\b'); break;
                case 'Z': out.push_back('\x1a'); break;
                case '%':
                case '_':
                    out.push_back('\\');
                    out.push_back(n);
                    break;
                default: out.push_back(n);
            }
        } else {
            out.push_back(c);
        }
    }
}

// Characters that continue an unquoted SQL word: name characters, "$" and any byte from 0x80 up.
bool joins_word(char c) { return is_name_char(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

constexpr const char* kStrictWhy =
    ", where no value can be bound; only a name (letters, digits, \"_\", \"$\") or a number is accepted there";

// Splits one SQL template into text pieces and bound values in a single pass. #{name} is looked up
// in env and ${name} in vars.
class SqlScanner {
public:
    SqlScanner(std::string_view t, const Lookup& env, const Lookup& vars) : t_(t), env_(env), vars_(vars) {}

    SqlStatement run() {
        while (i_ < t_.size()) step();
        SqlStatement out;
        out.params = std::move(params_);
        for (const auto& p : pieces_) {
            // Each bound value becomes "%s". Every "%" in the text is doubled only when there is a
            // value to bind. Example: "a % 2 = #{x}" with a non-numeric x gives "a %% 2 = %s".
            if (p.marker) {
                out.sql += "%s";
                continue;
            }
            for (char ch : p.text) {
                out.sql += ch;
                if (ch == '%' && !out.params.empty()) out.sql += '%';
            }
        }
        return out;
    }

private:
    struct Piece {
        std::string text;
        bool marker = false;
    };

    // A placeholder found in the template.
    struct Found {
        size_t at = 0, len = 0;
        bool dollar = false;  // ${name} (task variable) rather than #{name} (env)
        bool known = false;   // the name has a value
        std::string value;    // its value (for an unknown ${name}: the placeholder's text)
    };

    // Consecutive text joins one piece. last_ keeps the last character written, for the joining
    // checks.
    void text(std::string_view s) {
        if (s.empty()) return;
        if (pieces_.empty() || pieces_.back().marker) pieces_.push_back({});
        pieces_.back().text.append(s);
        last_ = s.back();
    }
    void bind(std::string v) {
        pieces_.push_back({"", true});
        params_.push_back(std::move(v));
        // A bound value counts as a quote for the checks that follow, so nothing after it is taken
        // as joined to a word.
        last_ = '\'';
    }

    // An unknown #{name} has no value and is left alone by the callers. An unknown ${name} keeps
    // its own text as its value, so it can still be bound.
    std::optional<Found> placeholder_at(size_t i) const {
        if (t_[i] != '#' && t_[i] != '$') return std::nullopt;
        std::string_view name;
        size_t n = braced_name(t_, i + 1, name);
        if (!n) return std::nullopt;
        Found f;
        f.at = i;
        f.len = n + 1;
        f.dollar = t_[i] == '$';
        auto v = f.dollar ? vars_(name) : env_(name);
        f.known = v.has_value();
        if (v) f.value = std::move(*v);
        else if (f.dollar) f.value = std::string(t_.substr(i, n + 1));
        return f;
    }

    [[noreturn]] void refuse(const Found& f, const std::string& why) const {
        throw Refused(std::string(t_.substr(f.at, f.len)), why);
    }

    void poison(const std::string& why) {
        if (!poison_) poison_ = why;
    }

    void check_common(const Found& f) const {
        if (poison_) refuse(f, *poison_);
    }

    // Applies only while inside an executable comment, that is, while exec_end_ is set.
    void check_exec_value(const Found& f, std::string_view v) const {
        if (exec_end_ != std::string_view::npos &&
            (v.find("*/") != std::string_view::npos || v.find("/*") != std::string_view::npos))
            refuse(f,
                   "stands inside an executable comment (/*!...*/, /*M!...*/), which the server runs or skips by its "
                   "version; its value may not hold \"*/\" or \"/*\" there");
    }

    // A placeholder in statement text: a #{name} number as written, any other
    // value bound.
    void code_placeholder(const Found& f) {
        check_common(f);
        if (last_ == '@' || last_ == '\\') refuse(f, "follows \"@\" or a backslash, so its position cannot be told");
        // Only a #{name} number is written in place, so "LIMIT #{n}" stays a number. A ${name},
        // and any other value, is bound as "%s". Example: n = "-3" after "5-" is written "5- -3".
        if (!f.dollar && is_plain_number(f.value)) {
            if (f.value[0] == '-' && last_ == '-') text(" ");  // "5-" and "-3" must not meet as "--"
            text(f.value);
            return;
        }
        // A bound value glued to the word before it, as in "x#{v}", is refused.
        if (joins_word(last_)) refuse(f, "is joined to the word before it, which a value could turn into a prefix");
        check_exec_value(f, f.value);
        bind(f.value);
    }

    // A placeholder where only a name or a number can stand, as written.
    void strict_placeholder(const Found& f, const std::string& where) {
        check_common(f);
        if (f.value.empty()) return;  // nothing to write
        // Names may hold non-ASCII letters and "$". Anything else, blanks and quotes included, is
        // refused.
        if (!is_name_form(f.value) && !is_plain_number(f.value)) refuse(f, "stands inside " + where + kStrictWhy);
        if (f.value[0] == '-' && last_ == '-') text(" ");
        text(f.value);
    }

    // A quoted literal or back-quoted name at i_.
    void quoted() {
        char q = t_[i_];
        bool ident = q == '`';
        // Literals are read with backslash escapes, back-quoted names without. end_plain is where
        // the same quote ends when backslashes are plain, so a mismatch shows that the end depends
        // on the server's mode.
        size_t end = quote_end(t_, i_, !ident);
        size_t end_plain = quote_end(t_, i_, false);
        bool closed = end != std::string_view::npos;
        size_t stop = closed ? end : t_.size();
        // Oracle-mode q'[...]' quoting ends the same text elsewhere.
        bool q_quote = q == '\'' && i_ > 0 && (t_[i_ - 1] == 'q' || t_[i_ - 1] == 'Q') &&
                       (i_ < 2 || !joins_word(t_[i_ - 2]) || t_[i_ - 2] == 'n' || t_[i_ - 2] == 'N');
        std::vector<Found> found;
        // Collects the placeholders inside: known ones, plus unknown ${name} in literals. In a
        // back-quoted name, only known ones count. An escaped character is skipped.
        for (size_t j = i_ + 1; j < stop; ++j) {
            if (!ident && t_[j] == '\\') {
                ++j;
                continue;
            }
            auto p = placeholder_at(j);
            if (!p || (!p->known && !p->dollar) || (ident && !p->known)) continue;
            j += p->len - 1;
            found.push_back(std::move(*p));
        }
        size_t next = closed ? end + 1 : t_.size();
        // With no placeholder, the quoted text is copied as written. A text whose end differs
        // between the two readings, or a q'...' quote, refuses whatever follows it.
        if (found.empty()) {
            text(t_.substr(i_, next - i_));
            if (closed && end != end_plain)
                poison("stands after a quoted text that ends elsewhere when the server does not read backslashes as "
                       "escapes");
            if (q_quote) poison("stands after a q'...' quote, which some server modes end elsewhere");
            i_ = next;
            return;
        }
        for (const auto& f : found) {
            check_common(f);
            if (!closed) refuse(f, "stands in a quoted text that does not close");
            if (q_quote) refuse(f, "stands in a q'...' quote, which some server modes end elsewhere");
        }
        // In a back-quoted name, values are written in place and may only be names or numbers.
        if (ident) {
            std::string out(1, '`');
            size_t from = i_ + 1;
            for (const auto& f : found) {
                if (!is_name_form(f.value) && !is_plain_number(f.value))
                    refuse(f, std::string("stands inside a back-quoted name") + kStrictWhy);
                check_exec_value(f, f.value);
                out.append(t_.substr(from, f.at - from));
                out += f.value;
                from = f.at + f.len;
            }
            out.append(t_.substr(from, end - from));
            out.push_back('`');
            text(out);
            i_ = next;
            return;
        }
        if (last_ == '@' || last_ == '\\')
            refuse(found.front(), "follows \"@\" or a backslash, so its position cannot be told");
        // One bound value: the literal's text with the values in place.
        std::string filled;
        size_t from = i_ + 1;
        // The whole literal becomes one bound value. Example: 'ab#{x}c' with x = "Z" binds abZc. A
        // ${name} value is wrapped in double quotes, so 'a ${y}' with y = v binds a "v".
        for (const auto& f : found) {
            std::string v = f.dollar ? "\"" + f.value + "\"" : f.value;
            check_exec_value(f, v);
            append_unescaped(filled, t_.substr(from, f.at - from), q);
            filled += v;
            from = f.at + f.len;
        }
        append_unescaped(filled, t_.substr(from, end - from), q);
        bind(std::move(filled));
        i_ = next;
    }

    // Whether the body of an executable comment ends at its first "*/"
    // whether the server runs it or skips it.
    bool exec_body_consistent(size_t from, size_t to) const {
        for (size_t j = from; j < to;) {
            char c = t_[j];
            if (auto p = placeholder_at(j); p && (p->known || p->dollar)) {
                j += p->len;
            } else if (c == '\'' || c == '"' || c == '`') {
                size_t a = quote_end(t_, j, c != '`'), b = quote_end(t_, j, false);
                if (a != b || a == std::string_view::npos || a >= to) return false;
                j = a + 1;
            } else if (c == '#' || (c == '-' && j + 1 < to && t_[j + 1] == '-') ||
                       (c == '/' && j + 1 < to && t_[j + 1] == '*')) {
                return false;
            } else {
                ++j;
            }
        }
        return true;
    }

    // A comment at i_: `open` characters of its opener, its end (npos: the
    // text's end), `close` characters of its closer.
    void comment(size_t open, size_t end, size_t close, const std::string& where, bool line) {
        // The opener is copied as text; known placeholders inside the comment are then strict.
        text(t_.substr(i_, open));
        size_t stop = end == std::string_view::npos ? t_.size() : end;
        for (size_t j = i_ + open; j < stop;) {
            auto p = placeholder_at(j);
            if (p && p->known) {
                // A known placeholder in a block comment that never closes is refused. Line
                // comments may run to the end of the text.
                if (!line && end == std::string_view::npos) refuse(*p, "stands in " + where + " that does not close");
                strict_placeholder(*p, where);
                j += p->len;
            } else {
                size_t n = p ? p->len : 1;
                text(t_.substr(j, n));
                j += n;
            }
        }
        if (end != std::string_view::npos) text(t_.substr(end, close));
        // Stops after the closer, or at the text's end.
        i_ = end == std::string_view::npos ? t_.size() : end + close;
    }

    void step() {
        char c = t_[i_];
        char nx = i_ + 1 < t_.size() ? t_[i_ + 1] : '\0';
        if (exec_end_ != std::string_view::npos && i_ == exec_end_) {
            text("*/");
            i_ += 2;
            exec_end_ = std::string_view::npos;
            return;
        }
        // Known placeholders, and any ${name}, are handled as statement text.
        if (auto p = placeholder_at(i_); p && (p->known || p->dollar)) {
            code_placeholder(*p);
            i_ += p->len;
            return;
        }
        // (An unknown #{name} stays as written: its "#" starts a comment.)
        if (c == '\'' || c == '"' || c == '`') {
            quoted();
            return;
        }
        // A "#", or a "--" followed by a blank, a control character or the end, starts a line
        // comment that runs through its line break.
        if (c == '#' || (c == '-' && nx == '-' && (i_ + 2 >= t_.size() || static_cast<unsigned char>(t_[i_ + 2]) <= 0x20))) {
            size_t nl = t_.find('\n', i_);
            comment(c == '#' ? 1 : 2, nl, 1, "a comment", true);
            return;
        }
        // A "--" without a following blank is copied, but every later placeholder is refused.
        if (c == '-' && nx == '-') {
            poison("stands after \"--\" without a blank, which some server modes read as a comment");
            text("--");
            i_ += 2;
            return;
        }
        if (c == '/' && nx == '*') {
            size_t body = i_ + 2;
            bool exec = false;
            if (body < t_.size() && t_[body] == '!') {
                exec = true;
                ++body;
            } else if (t_.compare(body, 2, "M!") == 0) {
                exec = true;
                body += 2;
            }
            size_t end = t_.find("*/", body);
            if (!exec) {
                bool hint = body < t_.size() && t_[body] == '+';
                comment(2, end, 2, hint ? "an optimizer hint" : "a comment", false);
                return;
            }
            while (body < t_.size() && t_[body] >= '0' && t_[body] <= '9') ++body;
            if (exec_end_ != std::string_view::npos)
                poison("stands after an executable comment inside another one");
            // If the end of an executable comment cannot be told, it is treated as a plain comment
            // and later placeholders are refused.
            if (end == std::string_view::npos || !exec_body_consistent(body, end)) {
                poison("stands after an executable comment whose end depends on whether the server runs it");
                comment(body - i_, end, 2, "an executable comment", false);
                return;
            }
            // Statement text when the server runs it, a comment when it skips
            // it: values go in bound, and none may end or open a comment.
            text(t_.substr(i_, body - i_));
            i_ = body;
            exec_end_ = end;
            return;
        }
        text(t_.substr(i_, 1));
        ++i_;
    }

    std::string_view t_;
    const Lookup& env_;
    const Lookup& vars_;
    std::vector<Piece> pieces_;
    std::vector<std::string> params_;
    size_t i_ = 0;
    // Starts as '\0', so the first placeholder joins nothing.
    char last_ = '\0';
    size_t exec_end_ = std::string_view::npos;
    std::optional<std::string> poison_;
};

}  // namespace

// The statement holds one "%s" per entry of params, in the same order.
SqlStatement substitute_sql(std::string_view tmpl, const Lookup& env, const Lookup& vars) {
    return SqlScanner(tmpl, env, vars).run();
}

}  // namespace vxdiag::placeholders
