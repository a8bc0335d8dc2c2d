/*
 * Turns SQL syntax trees back into text and compares two trees structurally. print switches on a
 * node's kind and appends to one shared output string, recursing into children. Every operator
 * expression gets its own parentheses, so the printed grouping follows the tree rather than
 * operator precedence. quote_identifier and quote_string escape names and string values on the way
 * out. Node::equals checks the kind first, then same_fields for the scalar fields of that kind and
 * which optional children are present, then recurses over the children in for_each_child order.
 */
#include "handler/analyzer/sql/parser/ast.hpp"

#include "handler/analyzer/sql/parser/sql_lexer.hpp"

namespace vxdiag::sql {

// One case per entry of the VX_SQL_NODE_KINDS list, so a kind added to that list is named here
// without further edits. "?" is reached only for a value outside the enum.
const char* kind_name(NodeKind kind) {
    switch (kind) {
#define VX_SQL_KIND_NAME(Class, hook) \
    case NodeKind::Class: return #Class;
        VX_SQL_NODE_KINDS(VX_SQL_KIND_NAME)
#undef VX_SQL_KIND_NAME
    }
    return "?";
}

std::string quote_identifier(std::string_view name) {
    // A name stays bare only when all of these hold: it is non-empty, it does not start with a
    // digit, it is not a keyword, and it uses only ASCII letters, digits, '_' and '$'. So
    // "user_id" prints as is, while "my col" and "1x" print as `my col` and `1x`; any non-ASCII
    // byte also forces quoting.
    bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9') && keyword_of(name) == Keyword::none;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
            plain = false;
    }
    if (plain) return std::string(name);
    std::string out = "`";
    for (char c : name) {
        // A backtick inside the name is doubled, so a`b becomes `a``b` and reads back as the same
        // name.
        if (c == '`') out.push_back('`');
        out.push_back(c);
    }
    return out + "`";
}

std::string QualifiedName::to_string() const {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back('.');
        // Only a trailing "*" (as in t.*) stays bare. A "*" in any other position is quoted like
        // an ordinary name, so a.* prints as a.* but *.b prints as `*`.b.
        out += parts[i] == "*" && i + 1 == parts.size() ? std::string("*") : quote_identifier(parts[i]);
    }
    return out;
}

// ---- printable form ---------------------------------------------------------------------

namespace {

// Writes the value in single quotes with backslash escapes for backslash, quote, NUL, newline,
// carriage return, tab, backspace and \x1a. For example, it's becomes 'it\'s'. Every other byte is
// copied unchanged.
void quote_string(std::string_view value, std::string& out) {
    out.push_back('\'');
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\x1a': out += "\\Z"; break;
            default: out.push_back(c);
        }
    }
    out.push_back('\'');
}

// Unchecked downcast: every caller has switched on kind() first, so T must be the class of that
// kind.
template <class T>
const T& as(const Node& n) {
    return static_cast<const T&>(n);
}

// Declared ahead because the helpers below recurse back into print.
void print(const Node& n, std::string& out);

// Prints each pointed-to node with sep between them and nothing around them; an empty list adds
// nothing. The pointers are dereferenced without a check.
template <class Ptrs>
void print_list(const Ptrs& items, std::string& out, const char* sep = ", ") {
    bool first = true;
    for (const auto& p : items) {
        if (!first) out += sep;
        first = false;
        print(*p, out);
    }
}

// An empty list still prints "()", so callers test emptiness where the parentheses must be left
// out.
void print_names(const std::vector<std::string>& names, std::string& out) {
    out.push_back('(');
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote_identifier(names[i]);
    }
    out.push_back(')');
}

// "implicit" is the comma form of a join (FROM a, b).
bool is_implicit_join(const Node& n) { return n.is<Join>() && as<Join>(n).type == "implicit"; }

void print_wrapped(const Node& n, bool wrap, std::string& out) {
    if (wrap) out.push_back('(');
    print(n, out);
    if (wrap) out.push_back(')');
}

// A query term: a parenthesised query keeps its parentheses.
void print_term(const Node& n, std::string& out) { print_wrapped(n, n.is<Query>(), out); }

// A single-part name "dual" prints as the keyword DUAL; a qualified name such as db.dual goes
// through to_string unchanged. The partition list follows the name, e.g. t PARTITION (p0, p1).
void print_table_core(const Table& t, std::string& out) {
    if (t.name.parts.size() == 1 && t.name.parts[0] == "dual") {
        out += "DUAL";
    } else {
        out += t.name.to_string();
    }
    if (!t.partitions.empty()) {
        out += " PARTITION ";
        print_names(t.partitions, out);
    }
}

// Each hint string is appended verbatim with one leading space.
void print_hints(const Table& t, std::string& out) {
    for (const auto& h : t.index_hints) out += " " + h;
}

// Unknown type strings fall back to plain JOIN, the same as "inner". "implicit" does not reach
// this function, because print returns before calling it for that type.
const char* join_words(const std::string& type) {
    if (type == "inner") return "JOIN";
    if (type == "cross") return "CROSS JOIN";
    if (type == "straight") return "STRAIGHT_JOIN";
    if (type == "left") return "LEFT JOIN";
    if (type == "right") return "RIGHT JOIN";
    if (type == "natural") return "NATURAL JOIN";
    if (type == "natural left") return "NATURAL LEFT JOIN";
    if (type == "natural right") return "NATURAL RIGHT JOIN";
    return "JOIN";
}

// Each modifier carries a trailing space, so the next token can follow directly.
void print_modifiers(const std::vector<std::string>& mods, std::string& out) {
    for (const auto& m : mods) out += m + " ";
}

// Shared tail of UPDATE and DELETE. Each clause that is present gets a leading space. Only WHERE
// gets its keyword here; the OrderBy and Limit nodes print their own keywords.
void print_tail(const Expression* where, const Node* order, const Node* limit, std::string& out) {
    if (where) {
        out += " WHERE ";
        print(*where, out);
    }
    if (order) {
        out.push_back(' ');
        print(*order, out);
    }
    if (limit) {
        out.push_back(' ');
        print(*limit, out);
    }
}

// The trailing space separates the WITH list from the statement keyword that follows.
void print_with(const With* with, std::string& out) {
    if (!with) return;
    print(*with, out);
    out.push_back(' ');
}

// Opens the parenthesis and writes the value and the keyword only. The caller prints the right
// side and closes the parenthesis, e.g. x NOT IN (1, 2) becomes (x NOT IN (1, 2)).
void print_negatable(const Node& value, bool is_not, const char* word, std::string& out) {
    out.push_back('(');
    print(value, out);
    out += is_not ? " NOT " : " ";
    out += word;
    out.push_back(' ');
}

// Appends the SQL for n to out and relies on every case to handle its kind. Operator nodes wrap
// themselves in parentheses, so a + b * c comes out as (a + (b * c)) whatever brackets the source
// had.
void print(const Node& n, std::string& out) {
    switch (n.kind()) {
        case NodeKind::Query: {
            const auto& q = as<Query>(n);
            print_with(q.with.get(), out);
            // The body is bracketed only when it is itself a Query, which keeps (SELECT ...) ORDER
            // BY x apart from an ORDER BY inside the body.
            print_term(*q.body, out);
            if (q.order_by) {
                out.push_back(' ');
                print(*q.order_by, out);
            }
            if (q.limit) {
                out.push_back(' ');
                print(*q.limit, out);
            }
            // The lock clause text is appended verbatim after LIMIT.
            if (!q.lock.empty()) out += " " + q.lock;
            return;
        }
        case NodeKind::QuerySpecification: {
            const auto& q = as<QuerySpecification>(n);
            print(*q.select, out);
            if (q.from) {
                out += " FROM ";
                print(*q.from, out);
            }
            if (q.where) {
                out += " WHERE ";
                print(*q.where, out);
            }
            if (q.group_by) {
                out.push_back(' ');
                print(*q.group_by, out);
            }
            if (q.having) {
                out += " HAVING ";
                print(*q.having, out);
            }
            if (!q.windows.empty()) {
                out += " WINDOW ";
                print_list(q.windows, out);
            }
            return;
        }
        case NodeKind::Union: {
            const auto& u = as<Union>(n);
            for (size_t i = 0; i < u.relations.size(); ++i) {
                // all[i-1] tells whether the union between relations i-1 and i had ALL; when all
                // is shorter, a plain UNION is printed. For example, relations a, b, c with all =
                // {true} print a UNION ALL b UNION c.
                if (i) out += i - 1 < u.all.size() && u.all[i - 1] ? " UNION ALL " : " UNION ";
                print_term(*u.relations[i], out);
            }
            return;
        }
        case NodeKind::Select: {
            const auto& s = as<Select>(n);
            out += "SELECT ";
            if (s.distinct) out += "DISTINCT ";
            print_modifiers(s.modifiers, out);
            print_list(s.select_items, out);
            return;
        }
        case NodeKind::SingleColumn: {
            const auto& c = as<SingleColumn>(n);
            print(*c.expression, out);
            // A column alias may be written as a string, also an empty one, which
            // no quoted name can carry.
            if (c.alias) out += c.alias->empty() ? std::string(" AS ''") : " AS " + quote_identifier(*c.alias);
            return;
        }
        case NodeKind::GroupBy: {
            const auto& g = as<GroupBy>(n);
            out += "GROUP BY ";
            print_list(g.items, out);
            if (g.with_rollup) out += " WITH ROLLUP";
            return;
        }
        case NodeKind::OrderBy:
            out += "ORDER BY ";
            print_list(as<OrderBy>(n).sort_items, out);
            return;
        case NodeKind::SortItem: {
            const auto& s = as<SortItem>(n);
            print(*s.sort_key, out);
            if (!s.ordering.empty()) out += " " + s.ordering;
            return;
        }
        case NodeKind::Limit: {
            const auto& l = as<Limit>(n);
            out += "LIMIT ";
            // The comma form prints LIMIT offset, count and needs an offset. Otherwise it prints
            // LIMIT count, then OFFSET only when an offset is present.
            if (l.comma_form) {
                print(*l.offset, out);
                out += ", ";
                print(*l.count, out);
            } else {
                print(*l.count, out);
                if (l.offset) {
                    out += " OFFSET ";
                    print(*l.offset, out);
                }
            }
            return;
        }
        case NodeKind::Table: {
            const auto& t = as<Table>(n);
            print_table_core(t, out);
            print_hints(t, out);
            return;
        }
        case NodeKind::AliasedRelation: {
            const auto& a = as<AliasedRelation>(n);
            // For a table, the alias goes between the name with its partitions and the index
            // hints, as in t PARTITION (p0) AS x followed by the hints. Any other relation prints
            // whole before its alias.
            const Table* table = a.relation->as<Table>();
            if (table) {
                print_table_core(*table, out);
            } else {
                print(*a.relation, out);
            }
            out += " AS " + quote_identifier(a.alias);
            if (!a.column_names.empty()) print_names(a.column_names, out);
            if (table) print_hints(*table, out);
            return;
        }
        case NodeKind::TableSubquery:
            out.push_back('(');
            print(*as<TableSubquery>(n).query, out);
            out.push_back(')');
            return;
        case NodeKind::Join: {
            const auto& j = as<Join>(n);
            // Comma joins nest to the left, so t1, t2, t3 prints without brackets. A comma join on
            // the right is bracketed to keep its grouping.
            if (j.type == "implicit") {
                print(*j.left, out);
                out += ", ";
                print_wrapped(*j.right, is_implicit_join(*j.right), out);
                return;
            }
            // For keyword joins, a comma join on the left and any join on the right are bracketed,
            // so the text reads back with the same nesting as the tree.
            print_wrapped(*j.left, is_implicit_join(*j.left), out);
            out += " ";
            out += join_words(j.type);
            out += " ";
            print_wrapped(*j.right, j.right->is<Join>(), out);
            if (j.criteria) {
                out.push_back(' ');
                print(*j.criteria, out);
            }
            return;
        }
        case NodeKind::JoinOn:
            out += "ON ";
            print(*as<JoinOn>(n).expression, out);
            return;
        case NodeKind::JoinUsing:
            out += "USING ";
            print_names(as<JoinUsing>(n).columns, out);
            return;
        case NodeKind::Insert: {
            const auto& i = as<Insert>(n);
            print_with(i.with.get(), out);
            out += i.is_replace ? "REPLACE " : "INSERT ";
            print_modifiers(i.modifiers, out);
            out += "INTO ";
            print(*i.target, out);
            // has_columns is separate from columns so that an empty list, as in INSERT INTO t ()
            // VALUES (), still prints its parentheses, while a statement without a list prints
            // none.
            if (i.has_columns) {
                out += " (";
                for (size_t k = 0; k < i.columns.size(); ++k) {
                    if (k) out += ", ";
                    out += i.columns[k].to_string();
                }
                out += ")";
            }
            // With no source, the statement is the SET form and its assignments print instead.
            if (i.source) {
                out.push_back(' ');
                print(*i.source, out);
            } else {
                out += " SET ";
                print_list(i.assignments, out);
            }
            if (!i.on_duplicate.empty()) {
                out += " ON DUPLICATE KEY UPDATE ";
                print_list(i.on_duplicate, out);
            }
            return;
        }
        case NodeKind::Values:
            out += "VALUES ";
            print_list(as<Values>(n).rows, out);
            return;
        case NodeKind::Update: {
            const auto& u = as<Update>(n);
            print_with(u.with.get(), out);
            out += "UPDATE ";
            print_modifiers(u.modifiers, out);
            print_list(u.table, out);
            out += " SET ";
            print_list(u.set, out);
            print_tail(u.where.get(), u.order_by.get(), u.limit.get(), out);
            return;
        }
        case NodeKind::Delete: {
            const auto& d = as<Delete>(n);
            print_with(d.with.get(), out);
            out += "DELETE ";
            print_modifiers(d.modifiers, out);
            // Comma-separated target table names, used by the two multi-table forms.
            auto targets = [&] {
                for (size_t k = 0; k < d.targets.size(); ++k) {
                    if (k) out += ", ";
                    out += d.targets[k].to_string();
                }
            };
            // single prints DELETE FROM t; targets_from prints DELETE t1 FROM t1 JOIN t2;
            // from_using prints DELETE FROM t1 USING t1 JOIN t2.
            switch (d.form) {
                case Delete::Form::single:
                    out += "FROM ";
                    print_list(d.table, out);
                    break;
                case Delete::Form::targets_from:
                    targets();
                    out += " FROM ";
                    print_list(d.table, out);
                    break;
                case Delete::Form::from_using:
                    out += "FROM ";
                    targets();
                    out += " USING ";
                    print_list(d.table, out);
                    break;
            }
            print_tail(d.where.get(), d.order_by.get(), d.limit.get(), out);
            return;
        }
        case NodeKind::Assignment: {
            const auto& a = as<Assignment>(n);
            print(*a.target, out);
            out += " = ";
            print(*a.value, out);
            return;
        }
        case NodeKind::QualifiedNameReference: out += as<QualifiedNameReference>(n).name.to_string(); return;
        case NodeKind::StringLiteral: {
            const auto& s = as<StringLiteral>(n);
            // Introducer "n" attaches directly as N'..', while any other non-empty introducer is
            // followed by a space, e.g. an introducer _utf8 prints as _utf8 'x'.
            if (s.introducer == "n") {
                out += "N";
            } else if (!s.introducer.empty()) {
                out += s.introducer + " ";
            }
            quote_string(s.value, out);
            return;
        }
        // The literal text is kept verbatim, so a value written as 1.50 or 1e3 prints in that same
        // form.
        case NodeKind::NumericLiteral: out += as<NumericLiteral>(n).text; return;
        case NodeKind::BooleanLiteral: out += as<BooleanLiteral>(n).value ? "TRUE" : "FALSE"; return;
        case NodeKind::NullLiteral: out += "NULL"; return;
        case NodeKind::Parameter: out += "?"; return;
        case NodeKind::Variable: out += as<Variable>(n).name; return;
        case NodeKind::DefaultValue: out += "DEFAULT"; return;
        case NodeKind::ArithmeticBinaryExpression: {
            const auto& b = as<ArithmeticBinaryExpression>(n);
            out.push_back('(');
            print(*b.left, out);
            out += " " + b.op + " ";
            print(*b.right, out);
            out.push_back(')');
            return;
        }
        case NodeKind::ArithmeticUnaryExpression: {
            const auto& u = as<ArithmeticUnaryExpression>(n);
            // The operator sits directly before its operand, e.g. (-x).
            out += "(" + u.op;
            print(*u.value, out);
            out.push_back(')');
            return;
        }
        case NodeKind::ComparisonExpression: {
            const auto& c = as<ComparisonExpression>(n);
            out.push_back('(');
            print(*c.left, out);
            out += " " + c.type + " ";
            // A quantifier such as ANY sits between the operator and the right side, e.g. (a = ANY
            // (subquery)), where the subquery prints its own parentheses.
            if (!c.quantifier.empty()) out += c.quantifier + " ";
            print(*c.right, out);
            out.push_back(')');
            return;
        }
        case NodeKind::LogicalExpression: {
            const auto& l = as<LogicalExpression>(n);
            out.push_back('(');
            // Any op other than "AND" or "OR" prints as XOR.
            print_list(l.terms, out, l.op == "AND" ? " AND " : l.op == "OR" ? " OR " : " XOR ");
            out.push_back(')');
            return;
        }
        case NodeKind::NotExpression:
            out += "(NOT ";
            print(*as<NotExpression>(n).value, out);
            out.push_back(')');
            return;
        case NodeKind::IsPredicate: {
            const auto& p = as<IsPredicate>(n);
            out.push_back('(');
            print(*p.value, out);
            out += p.is_not ? " IS NOT " : " IS ";
            // The test word is appended as stored, e.g. (x IS NOT NULL).
            out += p.test + ")";
            return;
        }
        case NodeKind::InPredicate: {
            const auto& p = as<InPredicate>(n);
            print_negatable(*p.value, p.is_not, "IN", out);
            print(*p.value_list, out);
            out.push_back(')');
            return;
        }
        case NodeKind::InListExpression:
            out.push_back('(');
            print_list(as<InListExpression>(n).values, out);
            out.push_back(')');
            return;
        case NodeKind::LikePredicate: {
            const auto& p = as<LikePredicate>(n);
            print_negatable(*p.value, p.is_not, "LIKE", out);
            print(*p.pattern, out);
            if (p.escape) {
                out += " ESCAPE ";
                print(*p.escape, out);
            }
            out.push_back(')');
            return;
        }
        case NodeKind::BetweenPredicate: {
            const auto& p = as<BetweenPredicate>(n);
            print_negatable(*p.value, p.is_not, "BETWEEN", out);
            print(*p.min, out);
            out += " AND ";
            print(*p.max, out);
            out.push_back(')');
            return;
        }
        case NodeKind::ExistsPredicate: {
            const auto& p = as<ExistsPredicate>(n);
            out += p.is_not ? "(NOT EXISTS " : "(EXISTS ";
            print(*p.subquery, out);
            out.push_back(')');
            return;
        }
        case NodeKind::SubqueryExpression:
            out.push_back('(');
            print(*as<SubqueryExpression>(n).query, out);
            out.push_back(')');
            return;
        case NodeKind::FunctionCall: {
            const auto& f = as<FunctionCall>(n);
            out += f.name.to_string() + "(";
            // With star set, the arguments and DISTINCT are not printed; ORDER BY and SEPARATOR
            // may still follow inside the parentheses.
            if (f.star) {
                out.push_back('*');
            } else {
                if (f.distinct) out += "DISTINCT ";
                print_list(f.arguments, out);
            }
            if (f.order_by) {
                out.push_back(' ');
                print(*f.order_by, out);
            }
            if (f.separator) {
                out += " SEPARATOR ";
                quote_string(*f.separator, out);
            }
            out.push_back(')');
            // OVER goes after the closing parenthesis, followed by either a window name or a
            // parenthesised window spec.
            if (f.over) {
                out += " OVER ";
                print(*f.over, out);
            }
            return;
        }
        case NodeKind::Cast: {
            const auto& c = as<Cast>(n);
            // The cast style prints CAST(v AS t); the convert style prints CONVERT(v, t); any
            // other style prints CONVERT(v USING t).
            out += c.style == Cast::Style::cast ? "CAST(" : "CONVERT(";
            print(*c.value, out);
            out += c.style == Cast::Style::cast ? " AS " : c.style == Cast::Style::convert ? ", " : " USING ";
            out += c.type + ")";
            return;
        }
        case NodeKind::Extract: {
            const auto& e = as<Extract>(n);
            out += "EXTRACT(" + e.unit + " FROM ";
            print(*e.value, out);
            out.push_back(')');
            return;
        }
        case NodeKind::IntervalExpression: {
            const auto& i = as<IntervalExpression>(n);
            out += "(INTERVAL ";
            print(*i.value, out);
            out += " " + i.unit + ")";
            return;
        }
        case NodeKind::CaseExpression: {
            const auto& c = as<CaseExpression>(n);
            out += "CASE";
            if (c.operand) {
                out.push_back(' ');
                print(*c.operand, out);
            }
            for (const auto& w : c.when_clauses) {
                out.push_back(' ');
                print(*w, out);
            }
            if (c.default_value) {
                out += " ELSE ";
                print(*c.default_value, out);
            }
            out += " END";
            return;
        }
        case NodeKind::WhenClause: {
            const auto& w = as<WhenClause>(n);
            out += "WHEN ";
            print(*w.operand, out);
            out += " THEN ";
            print(*w.result, out);
            return;
        }
        case NodeKind::Row:
            out.push_back('(');
            print_list(as<Row>(n).items, out);
            out.push_back(')');
            return;
        case NodeKind::With: {
            const auto& w = as<With>(n);
            out += w.recursive ? "WITH RECURSIVE " : "WITH ";
            print_list(w.queries, out);
            return;
        }
        case NodeKind::WithQuery: {
            const auto& w = as<WithQuery>(n);
            out += quote_identifier(w.name);
            if (!w.column_names.empty()) {
                out.push_back(' ');
                print_names(w.column_names, out);
            }
            out += " AS (";
            print(*w.query, out);
            out.push_back(')');
            return;
        }
        case NodeKind::Window: {
            const auto& w = as<Window>(n);
            // A reference to a named window prints only the quoted name, without parentheses.
            if (w.reference) {
                out += quote_identifier(*w.reference);
                return;
            }
            out.push_back('(');
            // sep starts empty so the first part present gets no leading space, e.g. (w PARTITION
            // BY a ORDER BY b), or just (ORDER BY b).
            const char* sep = "";
            if (!w.base.empty()) {
                out += quote_identifier(w.base);
                sep = " ";
            }
            if (!w.partition_by.empty()) {
                out += sep;
                out += "PARTITION BY ";
                print_list(w.partition_by, out);
                sep = " ";
            }
            if (w.order_by) {
                out += sep;
                print(*w.order_by, out);
                sep = " ";
            }
            if (w.frame) {
                out += sep;
                print(*w.frame, out);
            }
            out.push_back(')');
            return;
        }
        case NodeKind::WindowFrame: {
            const auto& f = as<WindowFrame>(n);
            // Writes the value first when there is one, then the bound word, e.g. 5 PRECEDING, or
            // CURRENT ROW with no value.
            auto bound = [&out](const std::string& kind, const Expression* value) {
                if (value) {
                    print(*value, out);
                    out.push_back(' ');
                }
                out += kind;
            };
            // Prints ROWS BETWEEN 1 PRECEDING AND CURRENT ROW when between is set, otherwise a
            // single bound such as ROWS 1 PRECEDING.
            out += f.unit + (f.between ? " BETWEEN " : " ");
            bound(f.start, f.start_value.get());
            if (f.between) {
                out += " AND ";
                bound(f.end, f.end_value.get());
            }
            return;
        }
        case NodeKind::NamedWindow: {
            const auto& w = as<NamedWindow>(n);
            out += quote_identifier(w.name) + " AS ";
            print(*w.window, out);
            return;
        }
        case NodeKind::JsonExtract: {
            const auto& j = as<JsonExtract>(n);
            out.push_back('(');
            print(*j.value, out);
            out += j.unquote ? " ->> " : " -> ";
            print(*j.path, out);
            out.push_back(')');
            return;
        }
        case NodeKind::Collate: {
            const auto& c = as<Collate>(n);
            out.push_back('(');
            print(*c.value, out);
            out += " COLLATE " + quote_identifier(c.collation) + ")";
            return;
        }
        case NodeKind::Trim: {
            const auto& t = as<Trim>(n);
            out += "TRIM(";
            // The spec and the remove string are each optional, but FROM is always written, e.g.
            // TRIM(FROM x) or TRIM(LEADING 'a' FROM x).
            if (!t.spec.empty()) out += t.spec + " ";
            if (t.remove) {
                print(*t.remove, out);
                out.push_back(' ');
            }
            out += "FROM ";
            print(*t.value, out);
            out.push_back(')');
            return;
        }
        case NodeKind::Substring: {
            const auto& s = as<Substring>(n);
            // The stored function name is printed, so whichever spelling was parsed comes back
            // out.
            out += s.name + "(";
            print(*s.value, out);
            out += " FROM ";
            print(*s.from, out);
            if (s.length) {
                out += " FOR ";
                print(*s.length, out);
            }
            out.push_back(')');
            return;
        }
        case NodeKind::Position: {
            const auto& p = as<Position>(n);
            out += "POSITION(";
            print(*p.needle, out);
            out += " IN ";
            print(*p.haystack, out);
            out.push_back(')');
            return;
        }
        case NodeKind::Truncate:
            out += "TRUNCATE TABLE ";
            print(*as<Truncate>(n).table, out);
            return;
    }
}

// ---- structural equality -------------------------------------------------------------------

// Own fields of two nodes of the same kind, with which optional children are
// present (so a WHERE is never taken for a HAVING).
bool same_fields(const Node& a, const Node& b) {
    // Called only after the kinds are known to match, so both casts are to the same class. Child
    // contents are compared later through the children themselves, so list sizes are checked
    // wherever two lists feed the same child sequence. For example, an Update with tables {a, b}
    // and sets {c} flattens to the same sequence as tables {a} and sets {b, c}.
    switch (a.kind()) {
        case NodeKind::Query: {
            const auto &x = as<Query>(a), &y = as<Query>(b);
            // Presence flags matter: a query with only ORDER BY and one with only LIMIT can have
            // child lists of the same length.
            return !x.with == !y.with && !x.order_by == !y.order_by && !x.limit == !y.limit && x.lock == y.lock;
        }
        case NodeKind::QuerySpecification: {
            const auto &x = as<QuerySpecification>(a), &y = as<QuerySpecification>(b);
            return !x.from == !y.from && !x.where == !y.where && !x.group_by == !y.group_by &&
                   !x.having == !y.having && x.windows.size() == y.windows.size();
        }
        // The whole all vector must match, so UNION and UNION ALL between the same relations
        // compare unequal.
        case NodeKind::Union: return as<Union>(a).all == as<Union>(b).all;
        case NodeKind::Select: {
            const auto &x = as<Select>(a), &y = as<Select>(b);
            return x.distinct == y.distinct && x.modifiers == y.modifiers;
        }
        // Both are optionals, so no alias and an empty-string alias compare unequal.
        case NodeKind::SingleColumn: return as<SingleColumn>(a).alias == as<SingleColumn>(b).alias;
        case NodeKind::GroupBy: return as<GroupBy>(a).with_rollup == as<GroupBy>(b).with_rollup;
        case NodeKind::SortItem: return as<SortItem>(a).ordering == as<SortItem>(b).ordering;
        case NodeKind::Limit: {
            const auto &x = as<Limit>(a), &y = as<Limit>(b);
            return x.comma_form == y.comma_form && !x.offset == !y.offset;
        }
        case NodeKind::Table: {
            const auto &x = as<Table>(a), &y = as<Table>(b);
            return x.name == y.name && x.partitions == y.partitions && x.index_hints == y.index_hints;
        }
        case NodeKind::AliasedRelation: {
            const auto &x = as<AliasedRelation>(a), &y = as<AliasedRelation>(b);
            return x.alias == y.alias && x.column_names == y.column_names;
        }
        case NodeKind::Join: return as<Join>(a).type == as<Join>(b).type;
        case NodeKind::JoinUsing: return as<JoinUsing>(a).columns == as<JoinUsing>(b).columns;
        case NodeKind::Insert: {
            const auto &x = as<Insert>(a), &y = as<Insert>(b);
            return !x.with == !y.with && x.is_replace == y.is_replace && x.modifiers == y.modifiers &&
                   x.has_columns == y.has_columns &&
                   x.columns == y.columns && !x.source == !y.source && x.assignments.size() == y.assignments.size();
        }
        case NodeKind::Update: {
            const auto &x = as<Update>(a), &y = as<Update>(b);
            return !x.with == !y.with && x.modifiers == y.modifiers && x.table.size() == y.table.size() &&
                   x.set.size() == y.set.size() && !x.where == !y.where && !x.order_by == !y.order_by &&
                   !x.limit == !y.limit;
        }
        case NodeKind::Delete: {
            const auto &x = as<Delete>(a), &y = as<Delete>(b);
            return !x.with == !y.with && x.form == y.form && x.modifiers == y.modifiers && x.targets == y.targets &&
                   x.table.size() == y.table.size() && !x.where == !y.where && !x.order_by == !y.order_by &&
                   !x.limit == !y.limit;
        }
        case NodeKind::QualifiedNameReference:
            return as<QualifiedNameReference>(a).name == as<QualifiedNameReference>(b).name;
        case NodeKind::StringLiteral: {
            const auto &x = as<StringLiteral>(a), &y = as<StringLiteral>(b);
            return x.value == y.value && x.introducer == y.introducer;
        }
        case NodeKind::NumericLiteral: return as<NumericLiteral>(a).text == as<NumericLiteral>(b).text;
        case NodeKind::BooleanLiteral: return as<BooleanLiteral>(a).value == as<BooleanLiteral>(b).value;
        case NodeKind::Variable: return as<Variable>(a).name == as<Variable>(b).name;
        case NodeKind::ArithmeticBinaryExpression:
            return as<ArithmeticBinaryExpression>(a).op == as<ArithmeticBinaryExpression>(b).op;
        case NodeKind::ArithmeticUnaryExpression:
            return as<ArithmeticUnaryExpression>(a).op == as<ArithmeticUnaryExpression>(b).op;
        case NodeKind::ComparisonExpression: {
            const auto &x = as<ComparisonExpression>(a), &y = as<ComparisonExpression>(b);
            return x.type == y.type && x.quantifier == y.quantifier;
        }
        case NodeKind::LogicalExpression: return as<LogicalExpression>(a).op == as<LogicalExpression>(b).op;
        case NodeKind::IsPredicate: {
            const auto &x = as<IsPredicate>(a), &y = as<IsPredicate>(b);
            return x.is_not == y.is_not && x.test == y.test;
        }
        case NodeKind::InPredicate: return as<InPredicate>(a).is_not == as<InPredicate>(b).is_not;
        case NodeKind::LikePredicate: {
            const auto &x = as<LikePredicate>(a), &y = as<LikePredicate>(b);
            return x.is_not == y.is_not && !x.escape == !y.escape;
        }
        case NodeKind::BetweenPredicate: return as<BetweenPredicate>(a).is_not == as<BetweenPredicate>(b).is_not;
        case NodeKind::ExistsPredicate: return as<ExistsPredicate>(a).is_not == as<ExistsPredicate>(b).is_not;
        case NodeKind::FunctionCall: {
            const auto &x = as<FunctionCall>(a), &y = as<FunctionCall>(b);
            return x.name == y.name && x.distinct == y.distinct && x.star == y.star && !x.order_by == !y.order_by &&
                   x.separator == y.separator && !x.over == !y.over;
        }
        case NodeKind::Cast: {
            const auto &x = as<Cast>(a), &y = as<Cast>(b);
            return x.style == y.style && x.type == y.type;
        }
        case NodeKind::Extract: return as<Extract>(a).unit == as<Extract>(b).unit;
        case NodeKind::IntervalExpression: return as<IntervalExpression>(a).unit == as<IntervalExpression>(b).unit;
        case NodeKind::CaseExpression: {
            const auto &x = as<CaseExpression>(a), &y = as<CaseExpression>(b);
            return !x.operand == !y.operand && !x.default_value == !y.default_value;
        }
        case NodeKind::With: {
            const auto &x = as<With>(a), &y = as<With>(b);
            return x.recursive == y.recursive && x.queries.size() == y.queries.size();
        }
        case NodeKind::WithQuery: {
            const auto &x = as<WithQuery>(a), &y = as<WithQuery>(b);
            return x.name == y.name && x.column_names == y.column_names;
        }
        case NodeKind::Window: {
            const auto &x = as<Window>(a), &y = as<Window>(b);
            return x.reference == y.reference && x.base == y.base && x.partition_by.size() == y.partition_by.size() &&
                   !x.order_by == !y.order_by && !x.frame == !y.frame;
        }
        case NodeKind::WindowFrame: {
            const auto &x = as<WindowFrame>(a), &y = as<WindowFrame>(b);
            return x.unit == y.unit && x.between == y.between && x.start == y.start && x.end == y.end &&
                   !x.start_value == !y.start_value && !x.end_value == !y.end_value;
        }
        case NodeKind::NamedWindow: return as<NamedWindow>(a).name == as<NamedWindow>(b).name;
        case NodeKind::JsonExtract: return as<JsonExtract>(a).unquote == as<JsonExtract>(b).unquote;
        case NodeKind::Collate: return as<Collate>(a).collation == as<Collate>(b).collation;
        case NodeKind::Trim: {
            const auto &x = as<Trim>(a), &y = as<Trim>(b);
            return x.spec == y.spec && !x.remove == !y.remove;
        }
        case NodeKind::Substring: {
            const auto &x = as<Substring>(a), &y = as<Substring>(b);
            return x.name == y.name && !x.length == !y.length;
        }
        // Kinds without scalar fields of their own, such as OrderBy, Values and Row, are decided
        // by their children alone.
        default: return true;
    }
}

void children_of(const Node& n, std::vector<const Node*>& out) {
    // The child order comes from for_each_child, and equals compares the two lists position by
    // position.
    n.for_each_child([&out](const Node& c) { out.push_back(&c); });
}

}  // namespace

bool Node::equals(const Node& other) const {
    // Same object, equal by definition; this also spares the child walk.
    if (this == &other) return true;
    // The kind is checked first because same_fields casts both nodes to the class of a's kind.
    if (kind() != other.kind() || !same_fields(*this, other)) return false;
    std::vector<const Node*> mine, theirs;
    children_of(*this, mine);
    children_of(other, theirs);
    // Differing child counts mean different trees, and the check keeps the loop below within both
    // vectors.
    if (mine.size() != theirs.size()) return false;
    for (size_t i = 0; i < mine.size(); ++i)
        if (!mine[i]->equals(*theirs[i])) return false;
    return true;
}

std::string Node::to_string() const {
    // Builds the text in one string that the whole recursion appends to, e.g. the expression a = 1
    // comes out as (a = 1).
    std::string out;
    print(*this, out);
    return out;
}

}  // namespace vxdiag::sql
