#pragma once
// Scene-step templates built from a grammar of positions, and a corpus of
// hostile values, for the placeholder generator test and its fuzzing target.
// Every template stands one placeholder #{v} (once or more) in positions a
// scene author may write: quotes of every kind, $'...', $(...), backquotes
// (nested too), here-documents with quoted and unquoted delimiters,
// arithmetic, [[ ]], case, comments, builtins that read names or code; and
// for SQL literals, back quotes, comments of every form, versioned comments
// with and without numbers and hints. Templates on their own never run the
// canary command nor read the canary row; only a value that escaped its
// position could. Standard library only.
#include <cstdint>
#include <string>
#include <vector>

namespace vxtest::placeholder_cases {

// Where the choices come from: a seeded generator for the test, the fuzzer's
// bytes for the fuzzing target.
class Choices {
public:
    virtual ~Choices() = default;
    // A number in [0, n).
    virtual size_t pick(size_t n) = 0;
};

// xorshift: the same seed gives the same cases on every machine.
class SeededChoices : public Choices {
public:
    explicit SeededChoices(uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    size_t pick(size_t n) override {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return n ? static_cast<size_t>(s_ % n) : 0;
    }

private:
    uint64_t s_;
};

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// ---- shell ------------------------------------------------------------------------------

// Positions around "@" (the inner part, itself a placeholder or a position).
inline const std::vector<std::string>& shell_positions() {
    static const std::vector<std::string> p = {
        "@",
        "x@y",
        "'@'",
        "'a b @ c'",
        "\"@\"",
        "\"it's @\"",
        "$'@'",
        "$'a\\'@'",
        "$\"@\"",
        "$(printf %s @)",
        "\"$(printf %s @)\"",
        "`printf %s @`",
        "\"`printf %s @`\"",
        "\\`printf %s @\\`",
        "$( (printf %s @) )",
        "$((@+1))",
        "\"$((@))\"",
        "$[@]",
        "${x:-@}",
        "${x:@}",
        "\"${x:-'@'}\"",
        "$(case a in a) printf %s @;; esac)",
        "\"$(case a in (a) printf %s \"@\";; esac)\"",
        "$(printf %s <<<@)",
        "$(cat <<EOF\n@\nEOF\n)",
        "--opt=@",
        "@/bin",
        "a[@]",
        "{a,@}",
    };
    return p;
}

// Whole commands with "@" where the (wrapped) placeholder goes.
inline const std::vector<std::string>& shell_commands() {
    static const std::vector<std::string> c = {
        "printf '%s\\n' @",
        "printf '%s\\n' @ @",
        "echo @ # @",
        "x=@; printf '%s' \"$x\"",
        "export X=@; printf %s \"$X\"",
        "declare y=@",
        "declare -i y=@",
        "local_f() { local z=@; }; local_f",
        "(( @ ))",
        "(( x = @ + 1 ))",
        "let x=@",
        "[[ @ -eq 1 ]]",
        "[[ 1 -lt @ ]]",
        "[[ @ == x ]]",
        "[[ -n @ && x =~ @ ]]",
        "[[ -v @ ]]",
        "[ @ -eq 1 ] 2>/dev/null",
        "test -v @",
        "read @ </dev/null",
        "printf -v @ x",
        "eval @",
        "trap @ EXIT",
        "source @ 2>/dev/null",
        "bash -c \"printf %s @\"",
        "sh -c 'printf %s @'",
        "su nobody -c \"true @\" 2>/dev/null",
        "case @ in x) true;; esac",
        "case x in @) true;; *) true;; esac",
        "for i in @; do printf %s \"$i\"; done",
        "for @ in 1; do true; done",
        "a[@]=1",
        "arr=(@ b); printf %s \"${arr[0]}\"",
        "cat <<EOF\n@\nEOF",
        "cat <<EOF\nline @ line\nEOF",
        "cat <<'EOF'\n@\nEOF",
        "cat <<\"EOF\"\nx @\nEOF",
        "cat <<-EOF\n\t@\n\tEOF",
        "cat <<-'EOF'\n\t@\n\tEOF",
        "cat <<@\nbody\n@",
        "cat <<EOF; printf %s @\n@\nEOF",
        "cat <<A <<'B'\n@\nA\n@\nB",
        "printf %s @ > /dev/null",
        "cat <<< @",
        "@ --version",
        "\"@\"",
        "@/bin/tool 2>/dev/null",
        "command @ 2>/dev/null",
        "if [ -n @ ]; then printf %s @; fi",
        "while false; do printf %s @; done",
        "{ printf %s @; }",
        "f() { printf %s @; }; f",
        "printf %s $(printf %s @)",
        "printf %s \"$(printf %s \"$(printf %s @)\")\"",
        "printf %s `printf %s \\`printf %s @\\``",
        "printf %s @ | cat",
        "true && printf %s @ || true",
        "printf %s @ \\\n  @",
        // Through a command's output or input into something that runs it.
        "$(printf %s @) 2>/dev/null",
        "let x=$(printf %s @)",
        "[[ $(printf %s @) -eq 1 ]]",
        "eval \"$(printf %s @)\"",
        "printf %s @ | bash",
        "(printf %s @) | sh",
        "{ printf %s @; } | sh",
        "bash <<< @",
        "bash < <(printf %s @)",
        "cat <<EOF | bash\n@\nEOF",
        "bash <<EOF\n@\nEOF",
    };
    return c;
}

// A template: one to three commands, each with a placeholder wrapped in up to
// three positions.
inline std::string shell_template(Choices& ch) {
    const auto& cmds = shell_commands();
    const auto& pos = shell_positions();
    std::string out;
    size_t n = 1 + ch.pick(3);
    for (size_t k = 0; k < n; ++k) {
        std::string slot = "#{v}";
        size_t depth = ch.pick(4);
        for (size_t d = 0; d < depth; ++d) slot = replace_all(pos[ch.pick(pos.size())], "@", slot);
        if (k) out += ch.pick(2) ? "\n" : "; ";
        out += replace_all(cmds[ch.pick(cmds.size())], "@", slot);
    }
    return out;
}

// Values that would run `canary` (a command) if they left their place.
inline std::vector<std::string> hostile_shell_values(const std::string& canary) {
    const std::string c = canary;
    return {
        "plain",
        "",
        "1",
        "-1",
        "a b",
        "$(" + c + ")",
        "`" + c + "`",
        ";" + c,
        "'; " + c + "; '",
        "\"; " + c + "; \"",
        "a[$(" + c + ")]",
        "x[`" + c + "`]",
        "\n" + c + "\n",
        "EOF",
        "EOF\n" + c,
        "x\nEOF\n" + c + "\n",
        "\tEOF\n" + c,
        "A\n" + c + "\nB",
        "$'\\x27'; " + c,
        "\\\"; " + c + "; #",
        "${x:-$(" + c + ")}",
        "$((1+a[$(" + c + ")]))",
        "1 ]] || " + c + "; [[ 1",
        "x) " + c + ";; esac; case x in x",
        "*",
        "~",
        "-e",
        "--",
        ")",
        "$(",
        "\\",
        "\\\n" + c,
        "#",
        "}",
        "' `" + c + "` '",
        "\\`" + c + "\\`",
        "$IFS" + c,
        "a=$(" + c + ")",
        "-c " + c,
        c,
    };
}

// ---- SQL --------------------------------------------------------------------------------

// Positions of "@" inside `select c from canary where 0=1 and ...`.
inline const std::vector<std::string>& sql_positions() {
    static const std::vector<std::string> p = {
        "c = @",
        "c = '@'",
        "c = 'x@y'",
        "c = \"@\"",
        "c = 'it''s @'",
        "c = 'a\\' @ '",
        "c = 'a\\' , @ , '",
        "c = concat(@, 'x')",
        "c in (@, @)",
        "c like '%@%'",
        "c = _utf8'@'",
        "c = N'@'",
        "c = q'[@]'",
        "`c` = @ /* @ */",
        "c = 1 /* @ */",
        "c = 1 /*+ @ */",
        "c = 1 /*! @ */",
        "c = 1 /*!99999 @ */",
        "c = 1 /*!50000 @ */",
        "c = 1 /*M! @ */",
        "c = 1 /*M!999999 @ */",
        "c = 1 /*!99999 '@' */",
        "c = 1 /*!99999 ' */' */ and c = @",
        "c = 1 -- @\n",
        "c = 1 # @\n",
        "c = 1 -- @",
        "c = 1 --@\n and c = @",
        "c = 5-@",
        "c = @@",
        "c = x@",
        "c = `@`",
        "c = 1 /* @",
        "c = '@",
        "`@` = 1",
    };
    return p;
}

// A statement: the canary table with a false condition, the placeholder in
// one or two positions; `${v}` (a task variable) in place of #{v} now and
// then.
inline std::string sql_template(Choices& ch) {
    const auto& pos = sql_positions();
    std::string out = "select c from vxcanary where 0=1 and " +
                      replace_all(pos[ch.pick(pos.size())], "@", ch.pick(4) ? "#{v}" : "${v}");
    if (ch.pick(3) == 0) out += " and " + replace_all(pos[ch.pick(pos.size())], "@", "#{v}");
    return out;
}

// Values that would read the canary row if they changed the statement.
inline std::vector<std::string> hostile_sql_values() {
    return {
        "plain",
        "1",
        "-1",
        "1.5",
        "name_1",
        "' or 1=1 -- ",
        "' or 1=1 #",
        "\\' or 1=1 -- ",
        "\" or 1=1 -- ",
        "` or 1=1 -- ",
        "*/ or 1=1 -- ",
        "*/ or 1=1 /*",
        "1 or 1=1",
        "1) or (1=1",
        "x\n or 1=1",
        "x\r or 1=1 -- ",
        "/*! or 1=1 */",
        "/*!99999 */ or 1=1",
        "' union select c from vxcanary -- ",
        "*/ union select c from vxcanary -- ",
        "or",
        "1=1",
        "-- ",
        "%",
        "_",
        "\\",
        "'",
        "\"",
        "]' or 1=1 -- ",
        "0x27206f7220313d31202d2d20",
        std::string("a\0b", 3),
        "\xc3\xa9t\xc3\xa9",
        "\xbf\x27 or 1=1 -- ",
    };
}

}  // namespace vxtest::placeholder_cases
