#include "handler/analyzer/sql/rules/review/update_delete_without_where_or_true_condition.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

namespace {

// The value of a constant operand, as far as a condition needs it.
struct Constant {
    enum class Kind { null, number, string } kind = Kind::null;
    double number = 0;
    std::string text;
};

// Leading numeric prefix of a text, the way the server reads a string in a
// numeric context ("12abc" is 12, "abc" is 0).
double numeric_prefix(const std::string& s) {
    const char* begin = s.c_str();
    char* end = nullptr;
    double v = std::strtod(begin, &end);
    return end == begin ? 0.0 : v;
}

std::optional<double> numeric_literal(const std::string& t) {
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    const bool hex = t.size() >= 2 && ((lower(t[0]) == 'x' && t[1] == '\'') || (t[0] == '0' && lower(t[1]) == 'x'));
    const bool bits = t.size() >= 2 && ((lower(t[0]) == 'b' && t[1] == '\'') || (t[0] == '0' && lower(t[1]) == 'b'));
    if (hex || bits) {
        // Only truth matters here: a bit or hex literal is non-zero when any digit is.
        for (size_t i = 2; i < t.size(); ++i)
            if (std::isxdigit(static_cast<unsigned char>(t[i])) && t[i] != '0') return 1.0;
        return 0.0;
    }
    const char* begin = t.c_str();
    char* end = nullptr;
    double v = std::strtod(begin, &end);
    if (end == begin || *end != '\0') return std::nullopt;
    return v;
}

std::optional<Constant> constant(const Expression* e) {
    if (!e) return std::nullopt;
    if (e->is<NullLiteral>()) return Constant{};
    if (const auto* b = e->as<BooleanLiteral>()) return Constant{Constant::Kind::number, b->value ? 1.0 : 0.0, {}};
    if (const auto* n = e->as<NumericLiteral>()) {
        auto v = numeric_literal(n->text);
        if (!v) return std::nullopt;
        return Constant{Constant::Kind::number, *v, {}};
    }
    if (const auto* s = e->as<StringLiteral>()) {
        if (!s->introducer.empty() && s->introducer[0] != '_' && s->introducer != "n" && s->introducer != "N")
            return std::nullopt;  // DATE '...' and the like: not a plain text
        return Constant{Constant::Kind::string, 0, s->value};
    }
    if (const auto* u = e->as<ArithmeticUnaryExpression>()) {
        auto v = constant(u->value.get());
        if (!v || v->kind == Constant::Kind::null) return v;
        double x = v->kind == Constant::Kind::number ? v->number : numeric_prefix(v->text);
        if (u->op == "-") return Constant{Constant::Kind::number, -x, {}};
        if (u->op == "+") return Constant{Constant::Kind::number, x, {}};
    }
    return std::nullopt;
}

// Three-valued truth of a condition with an extra "cannot tell".
enum class Truth { yes, no, null, unknown };

Truth truth_of_constant(const Constant& c) {
    if (c.kind == Constant::Kind::null) return Truth::null;
    double x = c.kind == Constant::Kind::number ? c.number : numeric_prefix(c.text);
    return x != 0 ? Truth::yes : Truth::no;
}

std::string fold_case_and_trailing_blanks(const std::string& s) {
    std::string out;
    for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

Truth compare(const std::string& op, const Constant& a, const Constant& b) {
    if (a.kind == Constant::Kind::null || b.kind == Constant::Kind::null) {
        if (op == "<=>") return a.kind == b.kind ? Truth::yes : Truth::no;
        return Truth::null;
    }
    int order = 0;
    if (a.kind == Constant::Kind::string && b.kind == Constant::Kind::string) {
        if (a.text != b.text) {
            // The default collation ignores case and trailing blanks; only
            // equality of texts that differ beyond that is certain.
            if (fold_case_and_trailing_blanks(a.text) == fold_case_and_trailing_blanks(b.text)) return Truth::unknown;
            if (op == "=" || op == "<=>") return Truth::no;
            if (op == "<>" || op == "!=") return Truth::yes;
            return Truth::unknown;
        }
    } else {
        double x = a.kind == Constant::Kind::number ? a.number : numeric_prefix(a.text);
        double y = b.kind == Constant::Kind::number ? b.number : numeric_prefix(b.text);
        order = x < y ? -1 : (x > y ? 1 : 0);
    }
    bool r;
    if (op == "=" || op == "<=>") r = order == 0;
    else if (op == "<>" || op == "!=") r = order != 0;
    else if (op == "<") r = order < 0;
    else if (op == "<=") r = order <= 0;
    else if (op == ">") r = order > 0;
    else if (op == ">=") r = order >= 0;
    else return Truth::unknown;
    return r ? Truth::yes : Truth::no;
}

Truth not_of(Truth t) {
    if (t == Truth::yes) return Truth::no;
    if (t == Truth::no) return Truth::yes;
    return t;
}

// AND and OR of two truths: a false (a true) decides; otherwise "cannot tell"
// wins over NULL, which wins over the neutral value.
Truth and_of(Truth a, Truth b) {
    if (a == Truth::no || b == Truth::no) return Truth::no;
    if (a == Truth::unknown || b == Truth::unknown) return Truth::unknown;
    if (a == Truth::null || b == Truth::null) return Truth::null;
    return Truth::yes;
}

Truth or_of(Truth a, Truth b) {
    if (a == Truth::yes || b == Truth::yes) return Truth::yes;
    if (a == Truth::unknown || b == Truth::unknown) return Truth::unknown;
    if (a == Truth::null || b == Truth::null) return Truth::null;
    return Truth::no;
}

// A comparison of two expressions when both are constants, else "cannot tell".
Truth compare_constants(const std::string& op, const Expression* a, const Expression* b) {
    auto x = constant(a);
    auto y = x ? constant(b) : std::nullopt;
    return x && y ? compare(op, *x, *y) : Truth::unknown;
}

// Folds a condition made of constants; anything that reads a column, a
// variable, a function or a subquery is "cannot tell".
Truth fold(const Expression* e) {
    if (!e) return Truth::unknown;
    if (auto c = constant(e)) return truth_of_constant(*c);
    if (const auto* n = e->as<NotExpression>()) return not_of(fold(n->value.get()));
    if (const auto* l = e->as<LogicalExpression>()) {
        if (l->op == "AND") {
            Truth acc = Truth::yes;
            for (const auto& t : l->terms) {
                acc = and_of(acc, fold(t.get()));
                if (acc == Truth::no) return acc;
            }
            return acc;
        }
        if (l->op == "OR") {
            Truth acc = Truth::no;
            for (const auto& t : l->terms) {
                acc = or_of(acc, fold(t.get()));
                if (acc == Truth::yes) return acc;
            }
            return acc;
        }
        if (l->op == "XOR") {
            bool odd = false;
            for (const auto& t : l->terms) {
                Truth v = fold(t.get());
                if (v != Truth::yes && v != Truth::no) return v == Truth::null ? Truth::null : Truth::unknown;
                odd ^= v == Truth::yes;
            }
            return odd ? Truth::yes : Truth::no;
        }
        return Truth::unknown;
    }
    if (const auto* c = e->as<ComparisonExpression>()) {
        if (!c->quantifier.empty() || !c->left || !c->right) return Truth::unknown;
        auto a = constant(c->left.get());
        auto b = constant(c->right.get());
        if (a && b) return compare(c->type, *a, *b);
        // A column compared with itself by a reflexive operator holds on every
        // row that has a value, the case the rule has always named.
        if (c->left->equals(*c->right) && (c->type == "=" || c->type == "<=>" || c->type == "<=" || c->type == ">="))
            return Truth::yes;
        return Truth::unknown;
    }
    if (const auto* p = e->as<InPredicate>()) {
        // x IN (a, b, ...) is x = a OR x = b OR ...; a subquery cannot be told.
        const auto* list = p->value_list ? p->value_list->as<InListExpression>() : nullptr;
        if (!list || list->values.empty()) return Truth::unknown;
        Truth acc = Truth::no;
        for (const auto& item : list->values) {
            acc = or_of(acc, compare_constants("=", p->value.get(), item.get()));
            if (acc == Truth::yes) break;
        }
        return p->is_not ? not_of(acc) : acc;
    }
    if (const auto* b = e->as<BetweenPredicate>()) {
        // x BETWEEN lo AND hi is x >= lo AND x <= hi.
        Truth t = and_of(compare_constants(">=", b->value.get(), b->min.get()),
                         compare_constants("<=", b->value.get(), b->max.get()));
        return b->is_not ? not_of(t) : t;
    }
    if (const auto* p = e->as<IsPredicate>()) {
        Truth v = fold(p->value.get());
        if (v == Truth::unknown) return Truth::unknown;
        bool r;
        if (p->test == "NULL" || p->test == "UNKNOWN") r = v == Truth::null;
        else if (p->test == "TRUE") r = v == Truth::yes;
        else if (p->test == "FALSE") r = v == Truth::no;
        else return Truth::unknown;
        return (r != p->is_not) ? Truth::yes : Truth::no;
    }
    return Truth::unknown;
}

class Visitor : public DefaultTraversalVisitor {
public:
    bool unbounded = false;  // no WHERE, equal operands, or a condition that folds to true
    bool bounded = false;    // any other condition
    void visit_update(const Update& node, void*) override { check(node.where.get()); }
    void visit_delete(const Delete& node, void*) override { check(node.where.get()); }

private:
    void check(const Expression* where) {
        if (!where) {
            unbounded = true;
            return;
        }
        // 1 = 1, id = id, and (whatever the operator) 1 <> 1.
        const auto* c = where->as<ComparisonExpression>();
        if (c && c->left && c->right && c->left->equals(*c->right)) {
            unbounded = true;
            return;
        }
        // TRUE, 1, 'a' = 'a', NOT FALSE, x = 5 OR 1 = 1 ...
        if (fold(where) == Truth::yes) {
            unbounded = true;
            return;
        }
        bounded = true;
    }
};

}  // namespace

bool UpdateDeleteWithoutWhereOrTrueConditionRule::match(const Statement& root, const void*) {
    Visitor v;
    traverse(v, root);
    return v.unbounded && !v.bounded;
}

Result UpdateDeleteWithoutWhereOrTrueConditionRule::suggestion(const Statement& root, const void*) {
    return rule_result<UpdateDeleteWithoutWhereOrTrueConditionRule>(
        match(root), Level::CRITICAL,
        "Executing UPDATE or DELETE statements without a WHERE clause or with an always-true WHERE condition can be "
        "extremely dangerous, potentially affecting all rows in the table. Please ensure a proper and specific WHERE "
        "condition is used to limit the scope of the operation.",
        "UPDATE or DELETE operations include a WHERE clause with a specific condition, adhering to best practices.");
}

}  // namespace vxdiag::sql
