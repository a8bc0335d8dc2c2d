#pragma once
// Syntax tree of the MySQL-mode statements the review rules read: SELECT
// (with UNION), INSERT/REPLACE, UPDATE, DELETE and TRUNCATE, each with an
// optional WITH clause of common table expressions. Nodes own their children;
// absent parts are null pointers. Children are enumerated in the order in
// which they stand in the statement text, which is the order the traversal
// visitor follows.
//
// This module depends on the standard library only, so the parser can be
// built alone (the fuzzing target does that).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vxdiag::sql {

// Every node kind with the name of its visitor hook.
#define VX_SQL_NODE_KINDS(X)                                   \
    X(Query, visit_query)                                      \
    X(QuerySpecification, visit_query_specification)           \
    X(Union, visit_union)                                      \
    X(Select, visit_select)                                    \
    X(SingleColumn, visit_single_column)                       \
    X(GroupBy, visit_group_by)                                 \
    X(OrderBy, visit_order_by)                                 \
    X(SortItem, visit_sort_item)                               \
    X(Limit, visit_limit)                                      \
    X(Table, visit_table)                                      \
    X(AliasedRelation, visit_aliased_relation)                 \
    X(TableSubquery, visit_table_subquery)                     \
    X(Join, visit_join)                                        \
    X(JoinOn, visit_join_on)                                   \
    X(JoinUsing, visit_join_using)                             \
    X(Insert, visit_insert)                                    \
    X(Values, visit_values)                                    \
    X(Update, visit_update)                                    \
    X(Delete, visit_delete)                                    \
    X(Assignment, visit_assignment)                            \
    X(QualifiedNameReference, visit_qualified_name_reference)  \
    X(StringLiteral, visit_string_literal)                     \
    X(NumericLiteral, visit_numeric_literal)                   \
    X(BooleanLiteral, visit_boolean_literal)                   \
    X(NullLiteral, visit_null_literal)                         \
    X(Parameter, visit_parameter)                              \
    X(Variable, visit_variable)                                \
    X(DefaultValue, visit_default_value)                       \
    X(ArithmeticBinaryExpression, visit_arithmetic_binary)     \
    X(ArithmeticUnaryExpression, visit_arithmetic_unary)       \
    X(ComparisonExpression, visit_comparison_expression)       \
    X(LogicalExpression, visit_logical_expression)             \
    X(NotExpression, visit_not_expression)                     \
    X(IsPredicate, visit_is_predicate)                         \
    X(InPredicate, visit_in_predicate)                         \
    X(InListExpression, visit_in_list_expression)              \
    X(LikePredicate, visit_like_predicate)                     \
    X(BetweenPredicate, visit_between_predicate)               \
    X(ExistsPredicate, visit_exists_predicate)                 \
    X(SubqueryExpression, visit_subquery_expression)           \
    X(FunctionCall, visit_function_call)                       \
    X(Cast, visit_cast)                                        \
    X(Extract, visit_extract)                                  \
    X(IntervalExpression, visit_interval_expression)           \
    X(CaseExpression, visit_case_expression)                   \
    X(WhenClause, visit_when_clause)                           \
    X(Row, visit_row)                                          \
    X(With, visit_with)                                        \
    X(WithQuery, visit_with_query)                             \
    X(Window, visit_window)                                    \
    X(WindowFrame, visit_window_frame)                         \
    X(NamedWindow, visit_named_window)                         \
    X(JsonExtract, visit_json_extract)                         \
    X(Collate, visit_collate)                                  \
    X(Trim, visit_trim)                                        \
    X(Substring, visit_substring)                              \
    X(Position, visit_position)                                \
    X(Truncate, visit_truncate)

enum class NodeKind : uint8_t {
#define VX_SQL_KIND_ENUM(Class, hook) Class,
    VX_SQL_NODE_KINDS(VX_SQL_KIND_ENUM)
#undef VX_SQL_KIND_ENUM
};

// Name of a kind ("ComparisonExpression").
const char* kind_name(NodeKind kind);

class Node;
class DefaultTraversalVisitor;

// A non-owning reference to a callable taking one child node; cheap to pass
// by value, valid only during the call that receives it.
class ChildFn {
public:
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ChildFn>>>
    ChildFn(F&& f)  // NOLINT: implicit by design
        : obj_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, const Node& n) { (*static_cast<std::remove_reference_t<F>*>(o))(n); }) {}
    void operator()(const Node& n) const { call_(obj_, n); }

private:
    void* obj_;
    void (*call_)(void*, const Node&);
};

class Node {
public:
    virtual ~Node() = default;
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    virtual NodeKind kind() const = 0;
    // Hands the node to its visitor hook.
    virtual void accept(DefaultTraversalVisitor& visitor, void* context) const = 0;
    // Calls `fn` for every present child, in statement-text order.
    virtual void for_each_child(ChildFn fn) const = 0;

    // Levels of nodes from this one down to its deepest leaf (a leaf is 1).
    unsigned depth() const { return depth_; }
    // Structural equality: same kind, same own fields, equal children.
    bool equals(const Node& other) const;
    // Printable form: the statement or expression as normalised SQL in which
    // every operator expression stands in parentheses, so the tree's shape
    // shows. Parsing it again gives an equal tree.
    std::string to_string() const;

    template <class T>
    bool is() const {
        return kind() == T::KIND;
    }
    template <class T>
    const T* as() const {
        return kind() == T::KIND ? static_cast<const T*>(this) : nullptr;
    }

private:
    friend class Parser;
    unsigned depth_ = 1;
};

class Expression : public Node {};
class Relation : public Node {};
class Statement : public Node {};

using NodePtr = std::unique_ptr<Node>;
using ExprPtr = std::unique_ptr<Expression>;
using RelationPtr = std::unique_ptr<Relation>;

// A dotted name; `parts` holds each part as written, without quotes ("*" for
// the star of "t.*").
// A name as it must be written in SQL text: bare when it is a plain word
// that is no keyword, else in back quotes.
std::string quote_identifier(std::string_view name);

struct QualifiedName {
    std::vector<std::string> parts;
    std::string to_string() const;
    bool operator==(const QualifiedName& o) const { return parts == o.parts; }
};

namespace detail {
template <class T>
void each(const ChildFn& fn, const std::unique_ptr<T>& p) {
    if (p) fn(*p);
}
template <class T>
void each(const ChildFn& fn, const std::vector<std::unique_ptr<T>>& v) {
    for (const auto& p : v)
        if (p) fn(*p);
}
}  // namespace detail

#define VX_SQL_NODE_HEADER(Class)                                               \
    static constexpr NodeKind KIND = NodeKind::Class;                           \
    NodeKind kind() const override { return KIND; }                            \
    void accept(DefaultTraversalVisitor& visitor, void* context) const override;

#define VX_SQL_CHILDREN(...)                                \
    void for_each_child(ChildFn fn) const override {        \
        using detail::each;                                 \
        (void)fn;                                           \
        __VA_ARGS__                                         \
    }

// ---- queries ----------------------------------------------------------------

class OrderBy;
class Limit;
class Select;
class GroupBy;
class Query;
class Window;
class NamedWindow;

// One common table expression: name [(columns)] AS (query).
class WithQuery : public Node {
public:
    VX_SQL_NODE_HEADER(WithQuery)
    std::string name;
    std::vector<std::string> column_names;
    std::unique_ptr<Query> query;
    VX_SQL_CHILDREN(each(fn, query);)
};

// WITH [RECURSIVE] cte, ...: written before a query, an UPDATE, a DELETE or
// an INSERT; its bodies are children of the statement, so a traversal from
// the root reaches them before the main statement's clauses.
class With : public Node {
public:
    VX_SQL_NODE_HEADER(With)
    bool recursive = false;
    std::vector<std::unique_ptr<WithQuery>> queries;
    VX_SQL_CHILDREN(each(fn, queries);)
};

// A whole query: an optional WITH clause and a body (QuerySpecification,
// Union, or a parenthesised Query) with the ORDER BY, LIMIT and locking
// clause that follow it.
class Query : public Statement {
public:
    VX_SQL_NODE_HEADER(Query)
    std::unique_ptr<With> with;
    NodePtr body;
    std::unique_ptr<OrderBy> order_by;
    std::unique_ptr<Limit> limit;
    std::string lock;  // "" or the locking clause, e.g. "FOR UPDATE"
    VX_SQL_CHILDREN(each(fn, with); each(fn, body); each(fn, order_by); each(fn, limit);)
};

// SELECT ... FROM ... WHERE ... GROUP BY ... HAVING ... WINDOW ...
class QuerySpecification : public Node {
public:
    VX_SQL_NODE_HEADER(QuerySpecification)
    std::unique_ptr<Select> select;
    RelationPtr from;
    ExprPtr where;
    std::unique_ptr<GroupBy> group_by;
    ExprPtr having;
    std::vector<std::unique_ptr<NamedWindow>> windows;
    VX_SQL_CHILDREN(each(fn, select); each(fn, from); each(fn, where); each(fn, group_by); each(fn, having);
                    each(fn, windows);)
};

// term UNION [ALL] term ...; `all[i]` tells the operator between relations i and i+1.
class Union : public Node {
public:
    VX_SQL_NODE_HEADER(Union)
    std::vector<NodePtr> relations;
    std::vector<bool> all;
    VX_SQL_CHILDREN(each(fn, relations);)
};

class SingleColumn;

// The select clause of a query.
class Select : public Node {
public:
    VX_SQL_NODE_HEADER(Select)
    bool distinct = false;
    std::vector<std::string> modifiers;  // e.g. "SQL_CALC_FOUND_ROWS"
    std::vector<std::unique_ptr<SingleColumn>> select_items;
    VX_SQL_CHILDREN(each(fn, select_items);)
};

// One select item. A "*" item (alone or behind a table name) is a column
// reference whose last name part is "*".
class SingleColumn : public Node {
public:
    VX_SQL_NODE_HEADER(SingleColumn)
    ExprPtr expression;
    std::optional<std::string> alias;
    VX_SQL_CHILDREN(each(fn, expression);)
};

class GroupBy : public Node {
public:
    VX_SQL_NODE_HEADER(GroupBy)
    std::vector<ExprPtr> items;
    bool with_rollup = false;
    VX_SQL_CHILDREN(each(fn, items);)
};

class SortItem;

class OrderBy : public Node {
public:
    VX_SQL_NODE_HEADER(OrderBy)
    std::vector<std::unique_ptr<SortItem>> sort_items;
    VX_SQL_CHILDREN(each(fn, sort_items);)
};

class SortItem : public Node {
public:
    VX_SQL_NODE_HEADER(SortItem)
    ExprPtr sort_key;
    std::string ordering;  // "", "ASC" or "DESC"
    VX_SQL_CHILDREN(each(fn, sort_key);)
};

// LIMIT count [OFFSET offset], or LIMIT offset, count (`comma_form`).
class Limit : public Node {
public:
    VX_SQL_NODE_HEADER(Limit)
    ExprPtr count;
    ExprPtr offset;
    bool comma_form = false;
    VX_SQL_CHILDREN(if (comma_form) {
        each(fn, offset);
        each(fn, count);
    } else {
        each(fn, count);
        each(fn, offset);
    })
};

// ---- relations ------------------------------------------------------------------

class Table : public Relation {
public:
    VX_SQL_NODE_HEADER(Table)
    QualifiedName name;
    std::vector<std::string> partitions;
    std::vector<std::string> index_hints;  // each as printed, e.g. "USE INDEX (a, b)"
    VX_SQL_CHILDREN()
};

class AliasedRelation : public Relation {
public:
    VX_SQL_NODE_HEADER(AliasedRelation)
    RelationPtr relation;
    std::string alias;
    std::vector<std::string> column_names;
    VX_SQL_CHILDREN(each(fn, relation);)
};

class TableSubquery : public Relation {
public:
    VX_SQL_NODE_HEADER(TableSubquery)
    std::unique_ptr<Query> query;
    VX_SQL_CHILDREN(each(fn, query);)
};

// Two joined relations. Tables listed with commas are joined too, with the
// type "implicit" and no criteria. Chains are left-deep: a JOIN b JOIN c is
// Join(Join(a, b), c).
class Join : public Relation {
public:
    VX_SQL_NODE_HEADER(Join)
    // "implicit", "inner", "cross", "straight", "left", "right", "natural",
    // "natural left", "natural right"
    std::string type;
    RelationPtr left;
    RelationPtr right;
    NodePtr criteria;  // JoinOn, JoinUsing or null
    VX_SQL_CHILDREN(each(fn, left); each(fn, right); each(fn, criteria);)
};

class JoinOn : public Node {
public:
    VX_SQL_NODE_HEADER(JoinOn)
    ExprPtr expression;
    VX_SQL_CHILDREN(each(fn, expression);)
};

class JoinUsing : public Node {
public:
    VX_SQL_NODE_HEADER(JoinUsing)
    std::vector<std::string> columns;
    VX_SQL_CHILDREN()
};

// ---- data changes ---------------------------------------------------------------------

class Assignment;
class Row;

// INSERT or REPLACE: VALUES rows, a query, or SET assignments.
class Insert : public Statement {
public:
    VX_SQL_NODE_HEADER(Insert)
    std::unique_ptr<With> with;  // WITH written before INSERT (one before its SELECT belongs to the query)
    bool is_replace = false;
    std::vector<std::string> modifiers;  // e.g. "IGNORE"
    std::unique_ptr<Table> target;
    bool has_columns = false;  // a column list was written (it may be empty)
    std::vector<QualifiedName> columns;
    NodePtr source;  // Values, Query, or null for the SET form
    std::vector<std::unique_ptr<Assignment>> assignments;  // SET form
    std::vector<std::unique_ptr<Assignment>> on_duplicate;
    VX_SQL_CHILDREN(each(fn, with); each(fn, target); each(fn, source); each(fn, assignments);
                    each(fn, on_duplicate);)
};

class Values : public Node {
public:
    VX_SQL_NODE_HEADER(Values)
    std::vector<std::unique_ptr<Row>> rows;
    VX_SQL_CHILDREN(each(fn, rows);)
};

// UPDATE: `table` holds the updated relations; tables joined (with JOIN or
// commas) make its first entry a Join.
class Update : public Statement {
public:
    VX_SQL_NODE_HEADER(Update)
    std::unique_ptr<With> with;
    std::vector<std::string> modifiers;
    std::vector<RelationPtr> table;
    std::vector<std::unique_ptr<Assignment>> set;
    ExprPtr where;
    std::unique_ptr<OrderBy> order_by;
    std::unique_ptr<Limit> limit;
    VX_SQL_CHILDREN(each(fn, with); each(fn, table); each(fn, set); each(fn, where); each(fn, order_by);
                    each(fn, limit);)
};

// DELETE. `table` holds the relations rows are deleted from (single form) or
// the table references of the multi-table forms (a Join when tables are
// joined); `targets` the tables named before FROM or after FROM ... USING.
class Delete : public Statement {
public:
    VX_SQL_NODE_HEADER(Delete)
    enum class Form : uint8_t { single, targets_from, from_using };
    std::unique_ptr<With> with;
    Form form = Form::single;
    std::vector<std::string> modifiers;
    std::vector<QualifiedName> targets;
    std::vector<RelationPtr> table;
    ExprPtr where;
    std::unique_ptr<OrderBy> order_by;
    std::unique_ptr<Limit> limit;
    VX_SQL_CHILDREN(each(fn, with); each(fn, table); each(fn, where); each(fn, order_by); each(fn, limit);)
};

// TRUNCATE [TABLE] name
class Truncate : public Statement {
public:
    VX_SQL_NODE_HEADER(Truncate)
    std::unique_ptr<Table> table;
    VX_SQL_CHILDREN(each(fn, table);)
};

class QualifiedNameReference;

class Assignment : public Node {
public:
    VX_SQL_NODE_HEADER(Assignment)
    std::unique_ptr<QualifiedNameReference> target;
    ExprPtr value;
    VX_SQL_CHILDREN(each(fn, target); each(fn, value);)
};

// ---- expressions ------------------------------------------------------------------------

class QualifiedNameReference : public Expression {
public:
    VX_SQL_NODE_HEADER(QualifiedNameReference)
    QualifiedName name;
    VX_SQL_CHILDREN()
};

// A string literal; `value` is the text with escapes resolved. `introducer`
// keeps a charset introducer or type word written before it ("_utf8mb4",
// "n", "date", "time", "timestamp"), else "".
class StringLiteral : public Expression {
public:
    VX_SQL_NODE_HEADER(StringLiteral)
    std::string value;
    std::string introducer;
    VX_SQL_CHILDREN()
};

// A number as written (1, 1.5, 1e3, 0x1f, x'1f', b'01').
class NumericLiteral : public Expression {
public:
    VX_SQL_NODE_HEADER(NumericLiteral)
    std::string text;
    VX_SQL_CHILDREN()
};

class BooleanLiteral : public Expression {
public:
    VX_SQL_NODE_HEADER(BooleanLiteral)
    bool value = false;
    VX_SQL_CHILDREN()
};

class NullLiteral : public Expression {
public:
    VX_SQL_NODE_HEADER(NullLiteral)
    VX_SQL_CHILDREN()
};

// A "?" placeholder.
class Parameter : public Expression {
public:
    VX_SQL_NODE_HEADER(Parameter)
    VX_SQL_CHILDREN()
};

// A user or system variable as written ("@a", "@@session.sql_mode").
class Variable : public Expression {
public:
    VX_SQL_NODE_HEADER(Variable)
    std::string name;
    VX_SQL_CHILDREN()
};

// DEFAULT in a VALUES row or a SET assignment.
class DefaultValue : public Expression {
public:
    VX_SQL_NODE_HEADER(DefaultValue)
    VX_SQL_CHILDREN()
};

// + - * / % DIV | & ^ << >>
class ArithmeticBinaryExpression : public Expression {
public:
    VX_SQL_NODE_HEADER(ArithmeticBinaryExpression)
    std::string op;
    ExprPtr left;
    ExprPtr right;
    VX_SQL_CHILDREN(each(fn, left); each(fn, right);)
};

// Unary - + ~
class ArithmeticUnaryExpression : public Expression {
public:
    VX_SQL_NODE_HEADER(ArithmeticUnaryExpression)
    std::string op;
    ExprPtr value;
    VX_SQL_CHILDREN(each(fn, value);)
};

// `type`: "=", "<=>", "!=", "<>", "<", "<=", ">", ">=", "REGEXP", "NOT REGEXP".
// `quantifier` is "ANY", "SOME" or "ALL" for a comparison with a subquery
// (a = ANY (SELECT ...)), whose `right` is then the SubqueryExpression.
class ComparisonExpression : public Expression {
public:
    VX_SQL_NODE_HEADER(ComparisonExpression)
    std::string type;
    std::string quantifier;
    ExprPtr left;
    ExprPtr right;
    VX_SQL_CHILDREN(each(fn, left); each(fn, right);)
};

// a AND b AND c (also OR, XOR): a run of one operator is one node, so long
// condition lists stay shallow.
class LogicalExpression : public Expression {
public:
    VX_SQL_NODE_HEADER(LogicalExpression)
    std::string op;  // "AND", "OR", "XOR"
    std::vector<ExprPtr> terms;
    VX_SQL_CHILDREN(each(fn, terms);)
};

// NOT x, or !x.
class NotExpression : public Expression {
public:
    VX_SQL_NODE_HEADER(NotExpression)
    ExprPtr value;
    VX_SQL_CHILDREN(each(fn, value);)
};

// x IS [NOT] NULL / TRUE / FALSE / UNKNOWN
class IsPredicate : public Expression {
public:
    VX_SQL_NODE_HEADER(IsPredicate)
    ExprPtr value;
    bool is_not = false;
    std::string test;  // "NULL", "TRUE", "FALSE", "UNKNOWN"
    VX_SQL_CHILDREN(each(fn, value);)
};

// x [NOT] IN (list) or x [NOT] IN (subquery): `value_list` is an
// InListExpression or a SubqueryExpression.
class InPredicate : public Expression {
public:
    VX_SQL_NODE_HEADER(InPredicate)
    bool is_not = false;
    ExprPtr value;
    ExprPtr value_list;
    VX_SQL_CHILDREN(each(fn, value); each(fn, value_list);)
};

class InListExpression : public Expression {
public:
    VX_SQL_NODE_HEADER(InListExpression)
    std::vector<ExprPtr> values;
    VX_SQL_CHILDREN(each(fn, values);)
};

class LikePredicate : public Expression {
public:
    VX_SQL_NODE_HEADER(LikePredicate)
    bool is_not = false;
    ExprPtr value;
    ExprPtr pattern;
    ExprPtr escape;
    VX_SQL_CHILDREN(each(fn, value); each(fn, pattern); each(fn, escape);)
};

class BetweenPredicate : public Expression {
public:
    VX_SQL_NODE_HEADER(BetweenPredicate)
    bool is_not = false;
    ExprPtr value;
    ExprPtr min;
    ExprPtr max;
    VX_SQL_CHILDREN(each(fn, value); each(fn, min); each(fn, max);)
};

class SubqueryExpression;

// [NOT] EXISTS (subquery)
class ExistsPredicate : public Expression {
public:
    VX_SQL_NODE_HEADER(ExistsPredicate)
    bool is_not = false;
    std::unique_ptr<SubqueryExpression> subquery;
    VX_SQL_CHILDREN(each(fn, subquery);)
};

class SubqueryExpression : public Expression {
public:
    VX_SQL_NODE_HEADER(SubqueryExpression)
    std::unique_ptr<Query> query;
    VX_SQL_CHILDREN(each(fn, query);)
};

// name([DISTINCT] args [ORDER BY ...] [SEPARATOR '...']) [OVER window];
// count(*) has `star`.
class FunctionCall : public Expression {
public:
    VX_SQL_NODE_HEADER(FunctionCall)
    QualifiedName name;
    bool distinct = false;
    bool star = false;
    std::vector<ExprPtr> arguments;
    std::unique_ptr<OrderBy> order_by;
    std::optional<std::string> separator;
    std::unique_ptr<Window> over;
    VX_SQL_CHILDREN(each(fn, arguments); each(fn, order_by); each(fn, over);)
};

class WindowFrame;

// The window of a window function: OVER name (`reference`), or OVER ([base]
// [PARTITION BY ...] [ORDER BY ...] [frame]); also the body of a named
// window of a WINDOW clause.
class Window : public Node {
public:
    VX_SQL_NODE_HEADER(Window)
    std::optional<std::string> reference;
    std::string base;  // a named window the specification builds on, or ""
    std::vector<ExprPtr> partition_by;
    std::unique_ptr<OrderBy> order_by;
    std::unique_ptr<WindowFrame> frame;
    VX_SQL_CHILDREN(each(fn, partition_by); each(fn, order_by); each(fn, frame);)
};

// ROWS|RANGE start, or ROWS|RANGE BETWEEN start AND end. A bound is "CURRENT
// ROW", "UNBOUNDED PRECEDING", "UNBOUNDED FOLLOWING", or "PRECEDING" /
// "FOLLOWING" after its value.
class WindowFrame : public Node {
public:
    VX_SQL_NODE_HEADER(WindowFrame)
    std::string unit;  // "ROWS" or "RANGE"
    bool between = false;
    std::string start;
    ExprPtr start_value;
    std::string end;  // between only
    ExprPtr end_value;
    VX_SQL_CHILDREN(each(fn, start_value); each(fn, end_value);)
};

// name AS (window) in the WINDOW clause of a query.
class NamedWindow : public Node {
public:
    VX_SQL_NODE_HEADER(NamedWindow)
    std::string name;
    std::unique_ptr<Window> window;
    VX_SQL_CHILDREN(each(fn, window);)
};

// column -> 'path' and column ->> 'path' (`unquote`).
class JsonExtract : public Expression {
public:
    VX_SQL_NODE_HEADER(JsonExtract)
    bool unquote = false;
    ExprPtr value;
    ExprPtr path;  // a StringLiteral
    VX_SQL_CHILDREN(each(fn, value); each(fn, path);)
};

// x COLLATE name
class Collate : public Expression {
public:
    VX_SQL_NODE_HEADER(Collate)
    ExprPtr value;
    std::string collation;
    VX_SQL_CHILDREN(each(fn, value);)
};

// TRIM([LEADING|TRAILING|BOTH] [remove] FROM value); TRIM(value) alone is a
// plain function call.
class Trim : public Expression {
public:
    VX_SQL_NODE_HEADER(Trim)
    std::string spec;  // "", "LEADING", "TRAILING" or "BOTH"
    ExprPtr remove;
    ExprPtr value;
    VX_SQL_CHILDREN(each(fn, remove); each(fn, value);)
};

// SUBSTRING(value FROM from [FOR length]) (also SUBSTR); the form with
// commas is a plain function call.
class Substring : public Expression {
public:
    VX_SQL_NODE_HEADER(Substring)
    std::string name;  // "substring" or "substr", as written in lower case
    ExprPtr value;
    ExprPtr from;
    ExprPtr length;
    VX_SQL_CHILDREN(each(fn, value); each(fn, from); each(fn, length);)
};

// POSITION(needle IN haystack)
class Position : public Expression {
public:
    VX_SQL_NODE_HEADER(Position)
    ExprPtr needle;
    ExprPtr haystack;
    VX_SQL_CHILDREN(each(fn, needle); each(fn, haystack);)
};

// CAST(x AS type), CONVERT(x, type), CONVERT(x USING charset).
class Cast : public Expression {
public:
    VX_SQL_NODE_HEADER(Cast)
    enum class Style : uint8_t { cast, convert, convert_using };
    Style style = Style::cast;
    ExprPtr value;
    std::string type;  // the type or charset, as normalised text
    VX_SQL_CHILDREN(each(fn, value);)
};

// EXTRACT(unit FROM x)
class Extract : public Expression {
public:
    VX_SQL_NODE_HEADER(Extract)
    std::string unit;
    ExprPtr value;
    VX_SQL_CHILDREN(each(fn, value);)
};

// INTERVAL x unit
class IntervalExpression : public Expression {
public:
    VX_SQL_NODE_HEADER(IntervalExpression)
    ExprPtr value;
    std::string unit;
    VX_SQL_CHILDREN(each(fn, value);)
};

class WhenClause;

// CASE [operand] WHEN ... THEN ... [ELSE ...] END
class CaseExpression : public Expression {
public:
    VX_SQL_NODE_HEADER(CaseExpression)
    ExprPtr operand;
    std::vector<std::unique_ptr<WhenClause>> when_clauses;
    ExprPtr default_value;
    VX_SQL_CHILDREN(each(fn, operand); each(fn, when_clauses); each(fn, default_value);)
};

class WhenClause : public Node {
public:
    VX_SQL_NODE_HEADER(WhenClause)
    ExprPtr operand;
    ExprPtr result;
    VX_SQL_CHILDREN(each(fn, operand); each(fn, result);)
};

// (a, b, ...): a row constructor, or one row of a VALUES list.
class Row : public Expression {
public:
    VX_SQL_NODE_HEADER(Row)
    std::vector<ExprPtr> items;
    VX_SQL_CHILDREN(each(fn, items);)
};

#undef VX_SQL_CHILDREN
#undef VX_SQL_NODE_HEADER

}  // namespace vxdiag::sql
