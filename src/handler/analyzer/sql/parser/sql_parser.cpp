/*
 * Recursive-descent parser that turns one MySQL-mode SQL statement into a tree of nodes. parse()
 * tokenizes the text into a per-thread token vector and hands it to a Parser, whose statement()
 * looks at the first token (after an optional WITH) and calls the SELECT, INSERT/REPLACE, UPDATE,
 * DELETE or TRUNCATE reader. Every reader moves one shared cursor, which stops on the final end
 * token, so peek() lookahead stays in bounds. Expressions go down by precedence: OR/XOR/AND, NOT,
 * comparisons and IS, then IN/BETWEEN/LIKE/REGEXP, then arithmetic by precedence climbing, then
 * unary operators and primaries. Each finished node goes through done(), which bounds tree depth,
 * while Nest guards bound live recursion; errors are thrown as SqlParseError with a line and
 * column.
 */
#include "handler/analyzer/sql/parser/sql_parser.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace vxdiag::sql {

namespace {

// Upper-cases ASCII letters only; other bytes, including those of multi-byte UTF-8 characters,
// pass through unchanged, so keywords print in one fixed case without any locale lookup.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Lower-cases ASCII letters only, the mirror of upper(); join types and prefix words go through
// it, so their stored text does not depend on how the statement spelled them.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// One instance reads exactly one statement through statement(). Each private reader starts at the
// current token and leaves the cursor on the first token it did not consume, which is how the
// readers hand control to one another.
class Parser {
public:
    // Tokenizes at once into the caller's vector (tokenize clears it first), so lexer errors
    // surface from the constructor before any parsing starts; text_ is kept to turn token offsets
    // into line and column.
    Parser(std::string_view text, std::vector<Token>& tokens) : text_(text), toks_(tokens) { tokenize(text, toks_); }

    // Reads the whole input as one statement. One trailing ';' is allowed and anything after it is
    // an error, so 'SELECT 1; SELECT 2' fails at the second SELECT.
    std::unique_ptr<Statement> statement() {
        std::unique_ptr<Statement> st;
        // Input made only of white space and comments, or nothing at all, tokenizes to the lone
        // end token and is rejected here.
        if (cur().type == TokenType::end) fail("empty statement", cur());
        // WITH before a query belongs to the query; before UPDATE, DELETE or
        // INSERT to that statement.
        std::unique_ptr<With> with;
        // The WITH clause is read before the dispatch and passed to whichever statement follows; a
        // query that is handed this WITH does not look for another one.
        if (at(Keyword::k_with)) with = with_clause();
        const Token& t = cur();
        // A leading '(' starts a parenthesised query such as '(SELECT 1) UNION (SELECT 2)'.
        if (t.is(Keyword::k_select) || t.is_op("(")) {
            st = query(std::move(with));
        } else if (t.is(Keyword::k_insert) || t.is(Keyword::k_replace)) {
            st = insert(std::move(with));
        } else if (t.is(Keyword::k_update)) {
            st = update(std::move(with));
        } else if (t.is(Keyword::k_delete)) {
            st = delete_statement(std::move(with));
        } else if (with) {
            // Reached by a WITH followed by TRUNCATE or any other word, because TRUNCATE takes no
            // WITH.
            fail_expected("SELECT, UPDATE, DELETE or INSERT after the WITH clause");
        } else if (t.is(Keyword::k_truncate) && !peek(1).is_op("(")) {
            st = truncate();
        } else {
            // Bare words are shown upper-cased, so 'show tables' reports 'SHOW'; other tokens are
            // shown by describe(), which keeps their written form.
            std::string what = t.type == TokenType::identifier ? "'" + upper(t.text) + "'" : describe(t);
            fail("unsupported statement " + what +
                     ": only SELECT, INSERT, REPLACE, UPDATE, DELETE and TRUNCATE statements can be read",
                 t);
        }
        accept_op(";");
        if (cur().type != TokenType::end) fail("unexpected " + describe(cur()) + " after the end of the statement", cur());
        return st;
    }

private:
    // ---- tokens -------------------------------------------------------------------

    const Token& cur() const { return toks_[pos_]; }
    // A lookahead past the end returns the last token, which is the end token, so callers may peek
    // any distance without checking bounds.
    const Token& peek(size_t ahead) const {
        size_t i = pos_ + ahead;
        return i < toks_.size() ? toks_[i] : toks_.back();
    }
    // Returns the consumed token and moves on, but stays on the end token once it gets there.
    // References to tokens stay valid because the vector is not changed after the constructor
    // fills it.
    const Token& advance() {
        const Token& t = toks_[pos_];
        if (pos_ + 1 < toks_.size()) ++pos_;
        return t;
    }
    bool at(Keyword k) const { return cur().is(k); }
    bool at_op(std::string_view o) const { return cur().is_op(o); }
    // Consumes the token only when it matches; the boolean lets callers handle optional words such
    // as OUTER or ALL in one line.
    bool accept(Keyword k) {
        if (!at(k)) return false;
        advance();
        return true;
    }
    bool accept_op(std::string_view o) {
        if (!at_op(o)) return false;
        advance();
        return true;
    }
    // `what` is the wording used in the error: expect(k_by, "BY") on 'GROUP x' reports "expected
    // BY but found 'x'".
    void expect(Keyword k, const char* what) {
        if (!accept(k)) fail_expected(what);
    }
    void expect_op(std::string_view o) {
        if (!accept_op(o)) fail_expected("'" + std::string(o) + "'");
    }

    // Quotes a token for error messages, cutting its written text to 40 bytes and marking the cut
    // with '...'; the end token is described in words instead.
    static std::string describe(const Token& t) {
        if (t.type == TokenType::end) return "end of statement";
        std::string_view shown = t.text.substr(0, 40);
        return "'" + std::string(shown) + (t.text.size() > 40 ? "...'" : "'");
    }

    // Every error the parser raises itself goes through here. It appends the 1-based position of
    // `at` to the message and also stores that position in the exception.
    [[noreturn]] void fail(const std::string& message, const Token& at) const {
        unsigned line, column;
        line_column(text_, at.offset, line, column);
        throw SqlParseError(message + " at line " + std::to_string(line) + ", column " + std::to_string(column), line,
                            column);
    }
    // Reports the current token as the one that did not fit.
    [[noreturn]] void fail_expected(const std::string& what) const {
        fail("expected " + what + " but found " + describe(cur()), cur());
    }

    // A token that names a column, table or alias: a quoted name or a bare
    // word that is not reserved.
    static bool is_name(const Token& t) {
        // Unreserved keywords such as OFFSET or WINDOW still pass, which is why callers add their
        // own lookahead wherever such a word may also start a clause.
        return t.type == TokenType::quoted_identifier || (t.type == TokenType::identifier && !is_reserved(t.keyword));
    }
    // After a ".", any word is a name (t.order is a column).
    static bool is_any_name(const Token& t) {
        return t.type == TokenType::quoted_identifier || t.type == TokenType::identifier;
    }
    // Yields a quoted name's resolved content (Token::value) or a bare word's text as written,
    // with its case kept; reserved words are refused.
    std::string name(const char* what) {
        if (!is_name(cur())) fail_expected(what);
        return std::string(advance().name());
    }

    // ---- nesting bounds ----------------------------------------------------------------

    struct Nest {
        // RAII guard for recursion depth. Construction counts one more level and throws once
        // kMaxNesting is passed; it undoes its own increment first, because the destructor of an
        // object whose constructor threw does not run.
        explicit Nest(Parser& p) : parser(p) {
            if (++parser.nesting_ > kMaxNesting) {
                --parser.nesting_;
                parser.fail("statement nested too deeply (more than " + std::to_string(kMaxNesting) +
                                " levels of parentheses, subqueries or operators)",
                            parser.cur());
            }
        }
        // Each fully built guard gives its level back, also while an exception unwinds.
        ~Nest() { --parser.nesting_; }
        Parser& parser;
    };

    // Builds an empty node; readers fill it and then seal it with done() before attaching it to a
    // parent, which is how depths get set.
    template <class T>
    static std::unique_ptr<T> make() {
        return std::make_unique<T>();
    }

    // Seals a node: its depth from its children's, bounded by kMaxDepth.
    template <class T>
    std::unique_ptr<T> done(std::unique_ptr<T> n) {
        // Depth is one more than the deepest child's. In 'a + b + c' the names get 1, a + b gets 2
        // and the outer sum 3.
        unsigned deepest = 0;
        n->for_each_child([&deepest](const Node& c) { deepest = std::max(deepest, c.depth_); });
        n->depth_ = deepest + 1;
        // This catches depth that comes from loops rather than recursion, such as a long run of
        // '+' or of JOINs, which Nest never counts. The error position is wherever parsing stands
        // when the node is sealed.
        if (n->depth_ > kMaxDepth)
            fail("statement nested too deeply (more than " + std::to_string(kMaxDepth) + " levels of joins or operators)",
                 cur());
        return n;
    }

    // SELECT, or WITH ahead of one: the start of a query.
    static bool query_start(const Token& t) { return t.is(Keyword::k_select) || t.is(Keyword::k_with); }
    bool at_query_start() const { return query_start(cur()); }

    // "(" ... "(" SELECT (or WITH) from `ahead` tokens after the current one on.
    bool query_follows_parens(size_t ahead = 0) const {
        // Skips a run of '(' starting `ahead` tokens on and needs at least one. '((SELECT' answers
        // true, while '(a' and a bare 'SELECT' answer false; this tells a derived table or a
        // parenthesised INSERT source from a join group or a column list.
        size_t k = ahead;
        while (peek(k).is_op("(")) ++k;
        return k > ahead && query_start(peek(k));
    }

    // ---- queries ---------------------------------------------------------------------------

    // WITH [RECURSIVE] name [(columns)] AS (query), ...
    std::unique_ptr<With> with_clause() {
        // The guard bounds the recursion WITH -> query -> WITH that nested CTEs create.
        Nest nest(*this);
        expect(Keyword::k_with, "WITH");
        auto w = make<With>();
        // RECURSIVE may also be the name of the first expression.
        if (at(Keyword::k_recursive) && is_name(peek(1))) {
            advance();
            w->recursive = true;
        }
        do {
            auto cte = make<WithQuery>();
            // Each CTE is a name, an optional column list and a parenthesised query, e.g. 'c (x,
            // y) AS (SELECT 1, 2)'.
            cte->name = name("a name for the WITH query");
            if (at_op("(")) cte->column_names = name_list();
            expect(Keyword::k_as, "AS");
            expect_op("(");
            cte->query = query();
            expect_op(")");
            w->queries.push_back(done(std::move(cte)));
        } while (accept_op(","));
        return done(std::move(w));
    }

    // A query expression: optional WITH, then a body of SELECTs joined by UNION, then ORDER BY,
    // LIMIT and a locking clause that apply to the whole body.
    std::unique_ptr<Query> query(std::unique_ptr<With> with = nullptr) {
        Nest nest(*this);
        auto q = make<Query>();
        // A WITH passed in by statement() wins; otherwise a WITH written right here, as in a
        // subquery, is read.
        if (!with && at(Keyword::k_with)) with = with_clause();
        q->with = std::move(with);
        q->body = query_body();
        if (at(Keyword::k_order)) q->order_by = order_by();
        if (at(Keyword::k_limit)) q->limit = limit();
        // locking() yields an empty string when no FOR UPDATE, FOR SHARE or LOCK IN SHARE MODE
        // follows.
        q->lock = locking();
        return done(std::move(q));
    }

    // A parenthesised query comes back as its own Query node, so in '(SELECT a ORDER BY a LIMIT 1)
    // UNION ...' the inner ORDER BY and LIMIT stay with the inner term.
    NodePtr query_term() {
        if (accept_op("(")) {
            auto inner = query();
            expect_op(")");
            return inner;
        }
        if (at(Keyword::k_select)) return query_specification();
        // fail_expected does not return, so control never leaves the function without a value.
        fail_expected("SELECT");
    }

    // UNION DISTINCT is the same as a plain UNION, so only ALL is recorded. `all` holds one flag
    // per UNION, one fewer than `relations`: 'A UNION ALL B UNION C' gives relations A, B, C and
    // all {true, false}. A single term is returned without a Union node.
    NodePtr query_body() {
        NodePtr first = query_term();
        if (!at(Keyword::k_union)) return first;
        auto u = make<Union>();
        u->relations.push_back(std::move(first));
        while (accept(Keyword::k_union)) {
            bool all = accept(Keyword::k_all);
            if (!all) accept(Keyword::k_distinct);
            u->all.push_back(all);
            u->relations.push_back(query_term());
        }
        return done(std::move(u));
    }

    // Clauses are read only in the fixed order FROM, WHERE, GROUP BY, HAVING, WINDOW; a clause out
    // of that order is left unread and later fails as trailing text or in the caller.
    std::unique_ptr<QuerySpecification> query_specification() {
        auto qs = make<QuerySpecification>();
        qs->select = select_clause();
        if (accept(Keyword::k_from)) {
            // FROM DUAL becomes a table named dual; DUAL is reserved, so table_references() could
            // not read it as a table name.
            if (at(Keyword::k_dual)) {
                advance();
                auto t = make<Table>();
                t->name.parts = {"dual"};
                qs->from = done(std::move(t));
            } else {
                qs->from = table_references();
            }
        }
        if (accept(Keyword::k_where)) qs->where = expression();
        if (accept(Keyword::k_group)) {
            expect(Keyword::k_by, "BY");
            auto g = make<GroupBy>();
            do {
                g->items.push_back(expression());
            } while (accept_op(","));
            // Both words must be present; a lone WITH is left for the caller to reject.
            if (at(Keyword::k_with) && peek(1).is(Keyword::k_rollup)) {
                advance();
                advance();
                g->with_rollup = true;
            }
            qs->group_by = done(std::move(g));
        }
        if (accept(Keyword::k_having)) qs->having = expression();
        // WINDOW is unreserved, so it starts the clause only in the shape WINDOW name AS; in
        // 'SELECT a FROM t window' the word is the table alias.
        if (window_clause_ahead()) {
            advance();
            do {
                auto nw = make<NamedWindow>();
                nw->name = name("a window name");
                expect(Keyword::k_as, "AS");
                nw->window = window_specification();
                qs->windows.push_back(done(std::move(nw)));
            } while (accept_op(","));
        }
        return done(std::move(qs));
    }

    // WINDOW name AS: the clause, not an alias named "window".
    bool window_clause_ahead() const {
        return at(Keyword::k_window) && is_name(peek(1)) && peek(2).is(Keyword::k_as);
    }

    // Options before the select list may come in any order and may repeat. ALL is dropped,
    // DISTINCT and DISTINCTROW both set distinct, and the rest are kept upper-cased in written
    // order: 'select sql_no_cache straight_join a' keeps SQL_NO_CACHE, STRAIGHT_JOIN.
    std::unique_ptr<Select> select_clause() {
        expect(Keyword::k_select, "SELECT");
        auto s = make<Select>();
        while (true) {
            const Token& t = cur();
            if (t.is(Keyword::k_all)) {
                advance();
            } else if (t.is(Keyword::k_distinct) || t.is(Keyword::k_distinctrow)) {
                advance();
                s->distinct = true;
            } else if (t.is(Keyword::k_high_priority) || t.is(Keyword::k_straight_join) ||
                       t.is(Keyword::k_sql_small_result) || t.is(Keyword::k_sql_big_result) ||
                       t.is(Keyword::k_sql_buffer_result) || t.is(Keyword::k_sql_cache) ||
                       t.is(Keyword::k_sql_no_cache) || t.is(Keyword::k_sql_calc_found_rows)) {
                s->modifiers.push_back(upper(advance().text));
            } else {
                break;
            }
        }
        do {
            s->select_items.push_back(select_item());
        } while (accept_op(","));
        return done(std::move(s));
    }

    // name . name . * ahead?
    bool qualified_star_ahead() const {
        // Looks ahead over name '.' name '.' ... in pairs and answers true only when the chain
        // ends in '.*', as in 't.*' or 'db.t.*', but not 't.a' or 't.a + 1'; it consumes nothing.
        if (!is_any_name(cur())) return false;
        for (size_t k = 1;; k += 2) {
            if (!peek(k).is_op(".")) return false;
            if (peek(k + 1).is_op("*")) return true;
            if (!is_any_name(peek(k + 1))) return false;
        }
    }

    std::unique_ptr<SingleColumn> select_item() {
        auto item = make<SingleColumn>();
        // A star item is stored as a name reference whose last part is "*", and it takes no alias.
        if (at_op("*") || qualified_star_ahead()) {
            auto ref = make<QualifiedNameReference>();
            // The lookahead above makes sure each token read here is a name followed by '.'.
            while (!at_op("*")) {
                ref->name.parts.emplace_back(advance().name());
                expect_op(".");
            }
            advance();
            ref->name.parts.emplace_back("*");
            item->expression = done(std::move(ref));
            return done(std::move(item));
        }
        item->expression = expression();
        // An alias may follow AS as a name or a string, or stand without AS when it is an
        // unreserved name or a string. 'a b' aliases a as b, while 'a window w as (...)' leaves
        // WINDOW to start its clause.
        if (accept(Keyword::k_as)) {
            if (cur().type == TokenType::string) {
                item->alias = string_value();
            } else {
                item->alias = name("an alias");
            }
        } else if (is_name(cur()) && !window_clause_ahead()) {
            item->alias = std::string(advance().name());
        } else if (cur().type == TokenType::string) {
            item->alias = string_value();
        }
        return done(std::move(item));
    }

    // Joins adjacent string tokens into one value, so 'ab' 'cd' reads as abcd. Every caller checks
    // first that the current token is a string.
    std::string string_value() {
        std::string v = advance().value;
        while (cur().type == TokenType::string) v += advance().value;
        return v;
    }

    // ordering stays empty when neither ASC nor DESC is written, which keeps the default apart
    // from an explicit ASC.
    std::unique_ptr<OrderBy> order_by() {
        expect(Keyword::k_order, "ORDER");
        expect(Keyword::k_by, "BY");
        auto o = make<OrderBy>();
        do {
            auto si = make<SortItem>();
            si->sort_key = expression();
            if (accept(Keyword::k_asc)) {
                si->ordering = "ASC";
            } else if (accept(Keyword::k_desc)) {
                si->ordering = "DESC";
            }
            o->sort_items.push_back(done(std::move(si)));
        } while (accept_op(","));
        return done(std::move(o));
    }

    // Accepts only a number, '?', a variable or an unreserved name, each read through primary();
    // 'LIMIT -1' fails here because '-' is none of these.
    ExprPtr limit_value() {
        const Token& t = cur();
        if (t.type == TokenType::number || t.type == TokenType::parameter || t.type == TokenType::variable ||
            is_name(t))
            return primary();
        fail_expected("a number or ?");
    }

    // 'LIMIT 10, 20' gives offset 10 and count 20; 'LIMIT 20 OFFSET 10' gives the same values with
    // comma_form false, so the written form is kept.
    std::unique_ptr<Limit> limit() {
        expect(Keyword::k_limit, "LIMIT");
        auto l = make<Limit>();
        ExprPtr first = limit_value();
        if (accept_op(",")) {
            l->comma_form = true;
            l->offset = std::move(first);
            l->count = limit_value();
        } else {
            l->count = std::move(first);
            if (accept(Keyword::k_offset)) l->offset = limit_value();
        }
        return done(std::move(l));
    }

    // Rebuilds the clause as upper-case text rather than a node: 'for update skip locked' becomes
    // FOR UPDATE SKIP LOCKED. FOR is taken only when UPDATE or SHARE follows it, and WAIT only
    // with a number after it; otherwise those words are left unread.
    std::string locking() {
        if (at(Keyword::k_for) && (peek(1).is(Keyword::k_update) || peek(1).is(Keyword::k_share))) {
            advance();
            std::string text = "FOR " + upper(advance().text);
            if (accept(Keyword::k_nowait)) {
                text += " NOWAIT";
            } else if (at(Keyword::k_skip) && peek(1).is(Keyword::k_locked)) {
                advance();
                advance();
                text += " SKIP LOCKED";
            } else if (at(Keyword::k_wait) && peek(1).type == TokenType::number) {
                advance();
                text += " WAIT " + std::string(advance().text);
            }
            return text;
        }
        if (accept(Keyword::k_lock)) {
            expect(Keyword::k_in, "IN");
            expect(Keyword::k_share, "SHARE");
            expect(Keyword::k_mode, "MODE");
            return "LOCK IN SHARE MODE";
        }
        return "";
    }

    // ---- relations -------------------------------------------------------------------------

    RelationPtr table_references() {
        // Comma-separated lists bind looser than explicit JOINs: 'a, b JOIN c ON x' becomes
        // implicit(a, join(b, c)), and more commas nest to the left.
        RelationPtr left = join_chain();
        while (accept_op(",")) {
            auto j = make<Join>();
            j->type = "implicit";
            j->left = std::move(left);
            j->right = join_chain();
            left = done(std::move(j));
        }
        return left;
    }

    // Each join takes the tree built so far as its left side and one table factor as its right, so
    // 'a JOIN b JOIN c' is ((a JOIN b) JOIN c); a word that starts no join ends the chain and is
    // left for the caller.
    RelationPtr join_chain() {
        RelationPtr left = table_factor();
        while (true) {
            std::string type;
            if (accept(Keyword::k_join)) {
                type = "inner";
            } else if (at(Keyword::k_inner) && peek(1).is(Keyword::k_join)) {
                advance();
                advance();
                type = "inner";
            } else if (at(Keyword::k_cross) && peek(1).is(Keyword::k_join)) {
                advance();
                advance();
                type = "cross";
            } else if (accept(Keyword::k_straight_join)) {
                type = "straight";
            } else if (at(Keyword::k_left) || at(Keyword::k_right)) {
                // The type is the written word lower-cased, so RIGHT OUTER JOIN is stored as
                // "right".
                type = lower(advance().text);
                accept(Keyword::k_outer);
                expect(Keyword::k_join, "JOIN");
            } else if (accept(Keyword::k_natural)) {
                // 'NATURAL LEFT OUTER JOIN' is stored as "natural left", and NATURAL [INNER] JOIN
                // as "natural".
                type = "natural";
                if (at(Keyword::k_left) || at(Keyword::k_right)) {
                    type += " " + lower(advance().text);
                    accept(Keyword::k_outer);
                } else {
                    accept(Keyword::k_inner);
                }
                expect(Keyword::k_join, "JOIN");
            } else {
                return left;
            }
            auto j = make<Join>();
            j->type = type;
            j->left = std::move(left);
            j->right = table_factor();
            // Natural joins take no ON or USING, so those words are left unread after one. For
            // other kinds both are optional, except that LEFT and RIGHT must have one.
            if (type.rfind("natural", 0) != 0) {
                if (accept(Keyword::k_on)) {
                    auto on = make<JoinOn>();
                    on->expression = expression();
                    j->criteria = done(std::move(on));
                } else if (accept(Keyword::k_using)) {
                    auto using_ = make<JoinUsing>();
                    using_->columns = name_list();
                    j->criteria = done(std::move(using_));
                } else if (type == "left" || type == "right") {
                    fail_expected("ON or USING");
                }
            }
            left = done(std::move(j));
        }
    }

    // "(" name, ... ")"
    std::vector<std::string> name_list() {
        // Needs at least one name, so '()' fails with "expected a column name".
        expect_op("(");
        std::vector<std::string> names;
        do {
            names.push_back(name("a column name"));
        } while (accept_op(","));
        expect_op(")");
        return names;
    }

    // The first part must be an unreserved name, while later parts may be any word. With
    // allow_star, a final '.*' is kept as a "*" part and ends the name: 'db.t.*' gives db, t, *.
    QualifiedName qualified_name(const char* what, bool allow_star = false) {
        QualifiedName qn;
        qn.parts.push_back(name(what));
        while (at_op(".")) {
            if (is_any_name(peek(1))) {
                advance();
                qn.parts.emplace_back(advance().name());
            } else if (allow_star && peek(1).is_op("*")) {
                advance();
                advance();
                qn.parts.emplace_back("*");
                break;
            } else {
                // The dot is consumed first so that the error points at the token after it.
                advance();
                fail_expected("a name after '.'");
            }
        }
        return qn;
    }

    // Follows the select-item alias rules without strings: AS forces a name, and a bare unreserved
    // word is taken unless it starts a WINDOW clause. Reserved words end the relation, which is
    // why in 't USE INDEX (i)' USE reads as a hint and not as an alias.
    std::optional<std::string> table_alias() {
        if (accept(Keyword::k_as)) return name("an alias");
        if (is_name(cur()) && !window_clause_ahead()) return std::string(advance().name());
        return std::nullopt;
    }

    // Three shapes: '(' query ')' with an optional alias and column names; '(' table references
    // ')', returned without a node of its own; or a table name followed by PARTITION, alias and
    // index hints in that order.
    RelationPtr table_factor() {
        Nest nest(*this);
        if (at_op("(")) {
            // The lookahead lets '((SELECT ...))' be a derived table while '(a JOIN b)' stays a
            // join group.
            if (query_follows_parens()) {
                advance();
                auto sub = make<TableSubquery>();
                sub->query = query();
                expect_op(")");
                RelationPtr rel = done(std::move(sub));
                std::optional<std::string> alias = table_alias();
                // Without an alias the subquery stands alone; a column list is read only after an
                // alias.
                if (!alias) return rel;
                auto a = make<AliasedRelation>();
                a->relation = std::move(rel);
                a->alias = *alias;
                if (at_op("(")) a->column_names = name_list();
                return done(std::move(a));
            }
            advance();
            RelationPtr inner = table_references();
            expect_op(")");
            return inner;
        }
        auto t = make<Table>();
        t->name = qualified_name("a table name");
        if (accept(Keyword::k_partition)) t->partitions = name_list();
        std::optional<std::string> alias = table_alias();
        // Several hints may follow, separated by spaces or commas. A comma is consumed only when
        // another hint word follows it, so in 't USE INDEX (i), u' the u is still read as the next
        // table.
        while (at(Keyword::k_use) || at(Keyword::k_ignore) || at(Keyword::k_force)) {
            t->index_hints.push_back(index_hint());
            if (at_op(",") && (peek(1).is(Keyword::k_use) || peek(1).is(Keyword::k_ignore) ||
                               peek(1).is(Keyword::k_force)))
                advance();
        }
        RelationPtr rel = done(std::move(t));
        if (!alias) return rel;
        auto a = make<AliasedRelation>();
        a->relation = std::move(rel);
        a->alias = *alias;
        return done(std::move(a));
    }

    // Rebuilds the hint as text with each index name passed through quote_identifier(). An empty
    // list is accepted and kept as USE INDEX ().
    std::string index_hint() {
        // The first token is USE, IGNORE or FORCE, as the caller checked.
        std::string text = upper(advance().text);
        if (!at(Keyword::k_index) && !at(Keyword::k_key)) fail_expected("INDEX or KEY");
        text += " " + upper(advance().text);
        if (accept(Keyword::k_for)) {
            if (accept(Keyword::k_join)) {
                text += " FOR JOIN";
            } else if (accept(Keyword::k_order)) {
                expect(Keyword::k_by, "BY");
                text += " FOR ORDER BY";
            } else if (accept(Keyword::k_group)) {
                expect(Keyword::k_by, "BY");
                text += " FOR GROUP BY";
            } else {
                fail_expected("JOIN, ORDER BY or GROUP BY");
            }
        }
        expect_op("(");
        text += " (";
        bool first = true;
        // After the first name, each further name must be preceded by ','.
        while (!at_op(")")) {
            if (!first) expect_op(",");
            text += (first ? "" : ", ") + quote_identifier(name("an index name"));
            first = false;
        }
        advance();
        return text + ")";
    }

    // ---- data changes ------------------------------------------------------------------------

    std::vector<std::string> modifiers(std::initializer_list<Keyword> allowed) {
        // Collects the leading option words a statement allows, upper-cased and in written order,
        // and stops at the first word outside `allowed`; repeated words are kept.
        std::vector<std::string> out;
        while (cur().type == TokenType::identifier &&
               std::find(allowed.begin(), allowed.end(), cur().keyword) != allowed.end())
            out.push_back(upper(advance().text));
        return out;
    }

    // A SET item 'col = expr' with a target that may be qualified, as in t.a = 1. ':=' is accepted
    // as well, though the error names only '='.
    std::unique_ptr<Assignment> assignment() {
        auto a = make<Assignment>();
        auto ref = make<QualifiedNameReference>();
        ref->name = qualified_name("a column name");
        a->target = done(std::move(ref));
        if (!accept_op("=") && !accept_op(":=")) fail_expected("'='");
        a->value = expression();
        return done(std::move(a));
    }

    // Reads one or more comma-separated assignments; at least one is required.
    void assignments(std::vector<std::unique_ptr<Assignment>>& out) {
        do {
            out.push_back(assignment());
        } while (accept_op(","));
    }

    // INSERT and REPLACE share this reader: the consumed first word sets is_replace, and INTO is
    // optional.
    std::unique_ptr<Insert> insert(std::unique_ptr<With> with) {
        auto ins = make<Insert>();
        ins->with = std::move(with);
        ins->is_replace = advance().is(Keyword::k_replace);
        ins->modifiers = modifiers(
            {Keyword::k_low_priority, Keyword::k_delayed, Keyword::k_high_priority, Keyword::k_ignore});
        accept(Keyword::k_into);
        auto target = make<Table>();
        target->name = qualified_name("a table name");
        if (accept(Keyword::k_partition)) target->partitions = name_list();
        ins->target = done(std::move(target));
        // A '(' starts a column list unless a query follows it, so 'INSERT INTO t (SELECT ...)'
        // takes the parenthesised query as its source. An empty list '()' sets has_columns with no
        // columns, which differs from having no list at all.
        if (at_op("(") && !query_follows_parens()) {
            advance();
            ins->has_columns = true;
            if (!accept_op(")")) {
                do {
                    ins->columns.push_back(qualified_name("a column name"));
                } while (accept_op(","));
                expect_op(")");
            }
        }
        // VALUES and VALUE mean the same. Each row has its own parentheses and may be empty:
        // 'VALUES (), (1, 2)' gives two rows.
        if (at(Keyword::k_values) || at(Keyword::k_value)) {
            advance();
            auto v = make<Values>();
            do {
                expect_op("(");
                auto row = make<Row>();
                if (!accept_op(")")) {
                    do {
                        row->items.push_back(expression());
                    } while (accept_op(","));
                    expect_op(")");
                }
                v->rows.push_back(done(std::move(row)));
            } while (accept_op(","));
            ins->source = done(std::move(v));
        } else if (at_query_start() || at_op("(")) {
            ins->source = query();
        } else if (accept(Keyword::k_set)) {
            assignments(ins->assignments);
        } else {
            fail_expected("VALUES, SELECT or SET");
        }
        // ON DUPLICATE KEY UPDATE is accepted after any of the three source forms.
        if (accept(Keyword::k_on)) {
            expect(Keyword::k_duplicate, "DUPLICATE");
            expect(Keyword::k_key, "KEY");
            expect(Keyword::k_update, "UPDATE");
            assignments(ins->on_duplicate);
        }
        return done(std::move(ins));
    }

    // The shared tail of UPDATE and DELETE; each clause is optional but must come in this order.
    void where_order_limit(ExprPtr& where, std::unique_ptr<OrderBy>& order, std::unique_ptr<Limit>& lim) {
        if (accept(Keyword::k_where)) where = expression();
        if (at(Keyword::k_order)) order = order_by();
        if (at(Keyword::k_limit)) lim = limit();
    }

    // The table part is a full table-reference list, so multi-table forms like 'UPDATE a JOIN b ON
    // ... SET ...' parse; the vector holds that one tree. SET is reserved, so table_alias() does
    // not take it as an alias.
    std::unique_ptr<Update> update(std::unique_ptr<With> with) {
        expect(Keyword::k_update, "UPDATE");
        auto u = make<Update>();
        u->with = std::move(with);
        u->modifiers = modifiers({Keyword::k_low_priority, Keyword::k_ignore});
        u->table.push_back(table_references());
        expect(Keyword::k_set, "SET");
        assignments(u->set);
        where_order_limit(u->where, u->order_by, u->limit);
        return done(std::move(u));
    }

    // After DELETE FROM: "t1[.*], t2 USING ..." rather than a single table?
    bool delete_targets_ahead() const {
        // Pure lookahead over name(.name|.*) lists, answering true only when such a list is
        // followed by USING. 'DELETE FROM t1, t2.* USING t1 JOIN t2' answers true; 'DELETE FROM t
        // WHERE ...' reaches WHERE and answers false.
        size_t k = 0;
        while (true) {
            if (!is_any_name(peek(k))) return false;
            ++k;
            while (peek(k).is_op(".") && (is_any_name(peek(k + 1)) || peek(k + 1).is_op("*"))) k += 2;
            if (peek(k).is(Keyword::k_using)) return true;
            if (!peek(k).is_op(",")) return false;
            ++k;
        }
    }

    // A target may end in '.*', which qualified_name() keeps as a "*" part.
    std::vector<QualifiedName> delete_targets() {
        std::vector<QualifiedName> out;
        do {
            out.push_back(qualified_name("a table name", true));
        } while (accept_op(","));
        return out;
    }

    // Three forms: DELETE FROM t (one table, alias and hints read by table_factor()), DELETE FROM
    // targets USING refs, and DELETE targets FROM refs; form records which one was written.
    std::unique_ptr<Delete> delete_statement(std::unique_ptr<With> with) {
        expect(Keyword::k_delete, "DELETE");
        auto d = make<Delete>();
        d->with = std::move(with);
        d->modifiers = modifiers({Keyword::k_low_priority, Keyword::k_quick, Keyword::k_ignore});
        if (accept(Keyword::k_from)) {
            if (delete_targets_ahead()) {
                d->form = Delete::Form::from_using;
                d->targets = delete_targets();
                expect(Keyword::k_using, "USING");
                d->table.push_back(table_references());
            } else {
                d->form = Delete::Form::single;
                d->table.push_back(table_factor());
            }
        } else {
            // Without FROM right after the options, the statement must be the multi-table form
            // 'DELETE t1, t2 FROM ...'.
            d->form = Delete::Form::targets_from;
            d->targets = delete_targets();
            expect(Keyword::k_from, "FROM");
            d->table.push_back(table_references());
        }
        where_order_limit(d->where, d->order_by, d->limit);
        return done(std::move(d));
    }

    // TRUNCATE [TABLE] name ("TABLE" alone names the table).
    std::unique_ptr<Truncate> truncate() {
        // Consumes the TRUNCATE that statement() matched; the result holds just the table name,
        // with no alias or options.
        advance();
        if (at(Keyword::k_table) && is_any_name(peek(1))) advance();
        auto t = make<Truncate>();
        auto table = make<Table>();
        table->name = qualified_name("a table name");
        t->table = done(std::move(table));
        return done(std::move(t));
    }

    // ---- expressions ------------------------------------------------------------------------

    ExprPtr expression() {
        // Every full expression enters here, so subqueries, parentheses and argument lists each
        // cost one nesting level, which bounds recursion through parenthesised() and
        // function_call().
        Nest nest(*this);
        return logical(0);
    }

    // OR (||), XOR, AND (&&): one node per run of the same operator.
    ExprPtr logical(int level) {
        // Three levels, OR loosest and AND tightest, so 'a OR b AND c' is OR(a, AND(b, c)). A run
        // such as 'a AND b AND c' becomes one node with three terms, and the symbols || and && are
        // stored as OR and AND.
        static const char* const names[] = {"OR", "XOR", "AND"};
        auto is_op = [&](const Token& t) {
            switch (level) {
                case 0: return t.is(Keyword::k_or) || t.is_op("||");
                case 1: return t.is(Keyword::k_xor);
                default: return t.is(Keyword::k_and) || t.is_op("&&");
            }
        };
        // This recursion goes at most three levels deep before reaching NOT.
        auto next = [&]() { return level < 2 ? logical(level + 1) : not_expression(); };
        ExprPtr first = next();
        if (!is_op(cur())) return first;
        auto l = make<LogicalExpression>();
        l->op = names[level];
        l->terms.push_back(std::move(first));
        while (is_op(cur())) {
            advance();
            l->terms.push_back(next());
        }
        return done(std::move(l));
    }

    // NOT binds looser than comparisons, so 'NOT a = b' is NOT (a = b); a chain of NOTs recurses
    // once per NOT, each under its own guard.
    ExprPtr not_expression() {
        if (!at(Keyword::k_not)) return comparison();
        Nest nest(*this);
        advance();
        ExprPtr value = not_expression();
        // NOT EXISTS is one predicate.
        if (value->kind() == NodeKind::ExistsPredicate) {
            auto* e = static_cast<ExistsPredicate*>(value.get());
            if (!e->is_not) {
                e->is_not = true;
                return value;
            }
        }
        auto n = make<NotExpression>();
        n->value = std::move(value);
        return done(std::move(n));
    }

    // Maps an operator token to its stored spelling, or nullptr for anything else; '<>' and '!='
    // map to different strings.
    static const char* comparison_op(const Token& t) {
        if (t.type != TokenType::op) return nullptr;
        switch (t.op) {
            case op_code("="): return "=";
            case op_code("<=>"): return "<=>";
            case op_code("<>"): return "<>";
            case op_code("!="): return "!=";
            case op_code("<"): return "<";
            case op_code("<="): return "<=";
            case op_code(">"): return ">";
            case op_code(">="): return ">=";
            default: return nullptr;
        }
    }

    // Comparisons and IS tests associate to the left in a loop, so 'a = b = c' is (a = b) = c, and
    // 'a IS NULL IS NOT TRUE' stacks two IsPredicate nodes.
    ExprPtr comparison() {
        ExprPtr left = predicate();
        while (true) {
            if (accept(Keyword::k_is)) {
                auto p = make<IsPredicate>();
                p->is_not = accept(Keyword::k_not);
                const Token& t = cur();
                // UNKNOWN is matched here even though it is not reserved; anything else after IS
                // [NOT] fails.
                if (t.is(Keyword::k_null) || t.is(Keyword::k_true) || t.is(Keyword::k_false) ||
                    t.is(Keyword::k_unknown)) {
                    p->test = upper(advance().text);
                } else {
                    fail_expected("NULL, TRUE, FALSE or UNKNOWN");
                }
                p->value = std::move(left);
                left = done(std::move(p));
                continue;
            }
            const char* op = comparison_op(cur());
            if (!op) return left;
            advance();
            auto c = make<ComparisonExpression>();
            c->type = op;
            c->left = std::move(left);
            // a = ANY (SELECT ...), a > ALL (SELECT ...)
            if ((at(Keyword::k_any) || at(Keyword::k_some) || at(Keyword::k_all)) && query_follows_parens(1)) {
                c->quantifier = upper(advance().text);
                c->right = subquery();
            } else {
                c->right = predicate();
            }
            left = done(std::move(c));
        }
    }

    // A NOT is taken here only when IN, BETWEEN, LIKE, REGEXP or RLIKE follows it; otherwise it is
    // left for the caller. At most one such predicate is read per operand, so in 'a LIKE b LIKE c'
    // the second LIKE is left unread.
    ExprPtr predicate() {
        ExprPtr value = arithmetic();
        bool negated = false;
        if (at(Keyword::k_not)) {
            const Token& n = peek(1);
            if (n.is(Keyword::k_in) || n.is(Keyword::k_between) || n.is(Keyword::k_like) ||
                n.is(Keyword::k_regexp) || n.is(Keyword::k_rlike)) {
                advance();
                negated = true;
            }
        }
        if (accept(Keyword::k_in)) {
            auto p = make<InPredicate>();
            p->is_not = negated;
            p->value = std::move(value);
            expect_op("(");
            // 'IN (SELECT ...)' holds a subquery; any other list holds full expressions, which
            // need not be constants. 'IN ()' fails because the list needs at least one value.
            if (at_query_start()) {
                auto sq = make<SubqueryExpression>();
                sq->query = query();
                p->value_list = done(std::move(sq));
            } else {
                auto list = make<InListExpression>();
                do {
                    list->values.push_back(expression());
                } while (accept_op(","));
                p->value_list = done(std::move(list));
            }
            expect_op(")");
            return done(std::move(p));
        }
        if (accept(Keyword::k_between)) {
            auto p = make<BetweenPredicate>();
            p->is_not = negated;
            p->value = std::move(value);
            // Bounds are read at arithmetic level so that the AND between them is not taken as a
            // logical AND: 'a BETWEEN 1 AND 2 AND b' is (a BETWEEN 1 AND 2) AND b.
            p->min = arithmetic();
            expect(Keyword::k_and, "AND");
            p->max = arithmetic();
            return done(std::move(p));
        }
        if (accept(Keyword::k_like)) {
            auto p = make<LikePredicate>();
            p->is_not = negated;
            p->value = std::move(value);
            p->pattern = arithmetic();
            if (accept(Keyword::k_escape)) p->escape = arithmetic();
            return done(std::move(p));
        }
        // REGEXP and RLIKE are one operator, stored as a comparison of type REGEXP or NOT REGEXP.
        if (at(Keyword::k_regexp) || at(Keyword::k_rlike)) {
            advance();
            auto c = make<ComparisonExpression>();
            c->type = negated ? "NOT REGEXP" : "REGEXP";
            c->left = std::move(value);
            c->right = arithmetic();
            return done(std::move(c));
        }
        return value;
    }

    // Precedence of a binary arithmetic operator at the current token, from
    // the loosest: | & (<< >>) (+ -) (* / % DIV MOD) ^; 0 for none.
    int arithmetic_op(const char*& op) const {
        // Sets `op` only when it returns a level. MOD is stored as %, while DIV keeps its word;
        // any other word or operator returns 0 and ends the arithmetic run.
        const Token& t = cur();
        if (t.type == TokenType::identifier) {
            if (t.keyword == Keyword::k_mod) return op = "%", 5;
            if (t.keyword == Keyword::k_div) return op = "DIV", 5;
            return 0;
        }
        if (t.type != TokenType::op) return 0;
        switch (t.op) {
            case op_code("|"): return op = "|", 1;
            case op_code("&"): return op = "&", 2;
            case op_code("<<"): return op = "<<", 3;
            case op_code(">>"): return op = ">>", 3;
            case op_code("+"): return op = "+", 4;
            case op_code("-"): return op = "-", 4;
            case op_code("*"): return op = "*", 5;
            case op_code("/"): return op = "/", 5;
            case op_code("%"): return op = "%", 5;
            case op_code("^"): return op = "^", 6;
            default: return 0;
        }
    }

    // Precedence climbing; operators of one level associate to the left. The
    // recursion is bounded by the number of levels.
    ExprPtr arithmetic(int min_precedence = 1) {
        // The right operand is read with a minimum one above the current operator, so tighter
        // operators bind into it and equal ones do not. For 'a - b * c + d': '-' (4) reads b * c
        // as its right side since 5 >= 5, then '+' (4) is below 5 and returns, and this loop
        // builds (a - b*c) + d.
        ExprPtr left = unary();
        const char* op = nullptr;
        for (int p; (p = arithmetic_op(op)) >= min_precedence;) {
            advance();
            auto b = make<ArithmeticBinaryExpression>();
            b->op = op;
            b->left = std::move(left);
            b->right = arithmetic(p + 1);
            left = done(std::move(b));
        }
        return left;
    }

    // Prefix operators bind tighter than any binary one, so '-a ^ b' is (-a) ^ b. They nest by
    // recursion with one guard level each, which bounds a long run such as '- - - - 1'.
    ExprPtr unary() {
        if (at_op("-") || at_op("+") || at_op("~")) {
            Nest nest(*this);
            auto u = make<ArithmeticUnaryExpression>();
            // The operator keeps its written text, which is '-', '+' or '~'.
            u->op = std::string(advance().text);
            u->value = unary();
            return done(std::move(u));
        }
        // '!' makes the same NOT node as the keyword but binds at unary level: '!a = b' is (NOT a)
        // = b, while 'NOT a = b' negates the whole comparison.
        if (at_op("!")) {
            Nest nest(*this);
            advance();
            ExprPtr value = unary();
            // "! EXISTS" is NOT EXISTS, one predicate, as its printed form reads back.
            if (value->kind() == NodeKind::ExistsPredicate) {
                auto* e = static_cast<ExistsPredicate*>(value.get());
                if (!e->is_not) {
                    e->is_not = true;
                    return value;
                }
            }
            auto n = make<NotExpression>();
            n->value = std::move(value);
            return done(std::move(n));
        }
        return primary();
    }

    // For a token that makes a node with no content: consume it and seal an empty node.
    template <class T>
    ExprPtr leaf() {
        advance();
        return done(make<T>());
    }

    // The introducer is a lower-cased prefix word such as date or _utf8mb4, or empty; adjacent
    // strings are merged by string_value().
    ExprPtr string_literal(std::string introducer) {
        auto s = make<StringLiteral>();
        s->introducer = std::move(introducer);
        s->value = string_value();
        return done(std::move(s));
    }

    // A primary with what may follow it: COLLATE, and the JSON arrows after
    // a column.
    ExprPtr primary() {
        // Each JSON arrow or COLLATE wraps what has been read so far, so "c->'$.a' COLLATE x" is
        // Collate(JsonExtract(c)). An arrow after anything other than a column name, including a
        // second arrow in a row, is left unread.
        ExprPtr e = primary_core();
        while (true) {
            if ((at_op("->") || at_op("->>")) && e->is<QualifiedNameReference>()) {
                // Each wrap costs a nesting level, which bounds long postfix chains such as
                // repeated COLLATE.
                Nest nest(*this);
                auto j = make<JsonExtract>();
                j->unquote = advance().is_op("->>");
                if (cur().type != TokenType::string) fail_expected("a JSON path string");
                j->value = std::move(e);
                j->path = string_literal("");
                e = done(std::move(j));
            } else if (at(Keyword::k_collate)) {
                Nest nest(*this);
                advance();
                auto c = make<Collate>();
                if (cur().type == TokenType::string) {
                    // A collation is a name: '' names none (and could not be
                    // printed back as one).
                    const Token first = cur();
                    c->collation = string_value();
                    if (c->collation.empty()) fail("empty collation name", first);
                } else if (is_name(cur()) || at(Keyword::k_binary)) {
                    c->collation = std::string(advance().name());
                } else {
                    fail_expected("a collation name");
                }
                c->value = std::move(e);
                e = done(std::move(c));
            } else {
                return e;
            }
        }
    }

    // Dispatches on token type: literals, parameters and variables are read directly, '(' goes to
    // parenthesised(), and words go through the keyword switch, then the prefixed-string check,
    // and finally the name or function-call path.
    ExprPtr primary_core() {
        const Token& t = cur();
        switch (t.type) {
            case TokenType::number: {
                auto n = make<NumericLiteral>();
                // Numbers keep their written text and no value is computed, so '1e400' or '007'
                // survive unchanged.
                n->text = std::string(advance().text);
                return done(std::move(n));
            }
            case TokenType::string: return string_literal("");
            case TokenType::parameter: return leaf<Parameter>();
            case TokenType::variable: {
                auto v = make<Variable>();
                // The variable keeps its text as written, '@' or '@@' prefix included.
                v->name = std::string(advance().text);
                return done(std::move(v));
            }
            case TokenType::op:
                if (t.is_op("(")) return parenthesised();
                // fail_expected does not return, so control never falls into the next case.
                fail_expected("an expression");
            case TokenType::end: fail_expected("an expression");
            case TokenType::identifier:
            case TokenType::quoted_identifier: break;
        }
        if (t.type == TokenType::identifier) {
            // `call` separates a word used as a function from the same word used as a value, e.g.
            // 'default' versus 'default(col)'.
            bool call = peek(1).is_op("(");
            switch (t.keyword) {
                case Keyword::k_null: return leaf<NullLiteral>();
                case Keyword::k_true:
                case Keyword::k_false: {
                    auto b = make<BooleanLiteral>();
                    b->value = advance().is(Keyword::k_true);
                    return done(std::move(b));
                }
                case Keyword::k_default:
                    if (!call) return leaf<DefaultValue>();
                    return function_call(QualifiedName{{std::string(advance().text)}});
                case Keyword::k_exists: return exists();
                case Keyword::k_case: return case_expression();
                case Keyword::k_interval: return interval();
                // CAST, EXTRACT, TRIM, SUBSTRING/SUBSTR and POSITION get their special argument
                // syntax only before '('. Otherwise, being unreserved, they fall through and read
                // as plain names, so a column named position still works.
                case Keyword::k_cast:
                    if (call) return cast();
                    break;
                // CONVERT is reserved and read without checking for '(', so convert() itself
                // reports a missing '('.
                case Keyword::k_convert: return convert();
                case Keyword::k_extract:
                    if (call) return extract();
                    break;
                case Keyword::k_trim:
                    if (call) return trim();
                    break;
                case Keyword::k_substring:
                case Keyword::k_substr:
                    if (call) return substring();
                    break;
                case Keyword::k_position:
                    if (call) return position();
                    break;
                // Reserved words that also name functions.
                case Keyword::k_left:
                case Keyword::k_right:
                case Keyword::k_replace:
                case Keyword::k_insert:
                case Keyword::k_mod:
                case Keyword::k_values:
                    // The function name keeps the written case of the word, so 'Left(a, 1)' is
                    // named Left.
                    if (call) return function_call(QualifiedName{{std::string(advance().text)}});
                    break;
                default: break;
            }
            // Typed literals and charset introducers: DATE '...', _utf8mb4'...', N'...'.
            const Token& n = peek(1);
            // A DATE, TIME or TIMESTAMP word, a word starting with '_', or an N written right
            // against the string makes a prefixed string, as in "_utf8mb4'x'" or "N'x'". With a
            // space, "n 'x'" reads n as a column, and in a select list 'x' becomes its alias.
            if (n.type == TokenType::string) {
                std::string word = lower(t.text);
                if (word == "date" || word == "time" || word == "timestamp" || word[0] == '_' ||
                    (word == "n" && !n.space_before)) {
                    advance();
                    return string_literal(word);
                }
            }
            // Any other reserved word cannot be a value, so 'SELECT FROM t' fails at FROM.
            if (is_reserved(t.keyword)) fail_expected("an expression");
        }
        // Names, bare or quoted, may be qualified, and a '(' after them makes a call, so 'db.f(1)'
        // calls db.f.
        QualifiedName qn = qualified_name("an expression");
        if (at_op("(")) return function_call(std::move(qn));
        auto ref = make<QualifiedNameReference>();
        ref->name = std::move(qn);
        return done(std::move(ref));
    }

    // Three results: a subquery for '(SELECT ...', a Row for a comma list such as '(a, b)', or the
    // inner expression itself, so '(a)' leaves no node for the parentheses.
    ExprPtr parenthesised() {
        expect_op("(");
        if (at_query_start()) {
            auto sq = make<SubqueryExpression>();
            sq->query = query();
            expect_op(")");
            return done(std::move(sq));
        }
        ExprPtr e = expression();
        if (at_op(",")) {
            auto row = make<Row>();
            row->items.push_back(std::move(e));
            while (accept_op(",")) row->items.push_back(expression());
            expect_op(")");
            return done(std::move(row));
        }
        expect_op(")");
        return e;
    }

    // "(" query ")"
    std::unique_ptr<SubqueryExpression> subquery() {
        // Used for ANY, SOME and ALL, after the caller has checked that a query follows, possibly
        // behind more '('.
        expect_op("(");
        auto sq = make<SubqueryExpression>();
        sq->query = query();
        expect_op(")");
        return done(std::move(sq));
    }

    // EXISTS must be followed by '(' and a query, which may itself start with '(', as in 'EXISTS
    // ((SELECT 1))'; 'EXISTS (1)' fails.
    ExprPtr exists() {
        advance();
        expect_op("(");
        if (!at_query_start() && !at_op("(")) fail_expected("a subquery");
        auto e = make<ExistsPredicate>();
        auto sq = make<SubqueryExpression>();
        sq->query = query();
        expect_op(")");
        e->subquery = done(std::move(sq));
        return done(std::move(e));
    }

    // A simple CASE has an operand before the first WHEN and a searched CASE has none; at least
    // one WHEN is required, and ELSE is optional.
    ExprPtr case_expression() {
        advance();
        auto c = make<CaseExpression>();
        if (!at(Keyword::k_when)) c->operand = expression();
        while (accept(Keyword::k_when)) {
            auto w = make<WhenClause>();
            w->operand = expression();
            expect(Keyword::k_then, "THEN");
            w->result = expression();
            c->when_clauses.push_back(done(std::move(w)));
        }
        if (c->when_clauses.empty()) fail_expected("WHEN");
        if (accept(Keyword::k_else)) c->default_value = expression();
        expect(Keyword::k_end, "END");
        return done(std::move(c));
    }

    // A word of a unit or type (reserved words such as CHAR's BINARY included).
    std::string word(const char* what) {
        // Accepts any bare word, reserved or not, and returns it upper-cased; quoted names are
        // refused.
        if (cur().type != TokenType::identifier) fail_expected(what);
        return upper(advance().text);
    }

    // Rebuilds a type as text: 'unsigned integer' becomes UNSIGNED INTEGER, 'decimal(10,2)'
    // becomes DECIMAL(10, 2), and 'char(5) charset utf8' becomes CHAR(5) CHARACTER SET followed by
    // the name passed through quote_identifier().
    std::string type_name() {
        std::string type = word("a type name");
        if ((type == "SIGNED" || type == "UNSIGNED") && cur().type == TokenType::identifier) {
            std::string w = upper(cur().text);
            if (w == "INT" || w == "INTEGER") {
                advance();
                type += " " + w;
            }
        } else if (type == "DOUBLE" && cur().type == TokenType::identifier && upper(cur().text) == "PRECISION") {
            advance();
            type += " PRECISION";
        }
        if (accept_op("(")) {
            type += "(";
            do {
                // Only numbers may appear in the length list, and their count is not checked.
                if (cur().type != TokenType::number) fail_expected("a number");
                type += std::string(advance().text);
                if (at_op(",")) type += ", ";
            } while (accept_op(","));
            expect_op(")");
            type += ")";
        }
        // CHARACTER is reserved, so CHARACTER SET and CHARSET are both matched explicitly, and
        // both print the same way.
        if (at(Keyword::k_character) && peek(1).is(Keyword::k_set)) {
            advance();
            advance();
            type += " CHARACTER SET " + quote_identifier(name("a character set"));
        } else if (accept(Keyword::k_charset)) {
            type += " CHARACTER SET " + quote_identifier(name("a character set"));
        }
        return type;
    }

    // CAST(value AS type); the type is kept as text from type_name(), not as a node.
    ExprPtr cast() {
        advance();
        expect_op("(");
        auto c = make<Cast>();
        c->value = expression();
        expect(Keyword::k_as, "AS");
        c->type = type_name();
        expect_op(")");
        return done(std::move(c));
    }

    // CONVERT(value USING charset) and CONVERT(value, type) share the Cast node, and style records
    // which form was written.
    ExprPtr convert() {
        advance();
        expect_op("(");
        auto c = make<Cast>();
        c->value = expression();
        if (accept(Keyword::k_using)) {
            c->style = Cast::Style::convert_using;
            c->type = quote_identifier(name("a character set"));
        } else {
            expect_op(",");
            c->style = Cast::Style::convert;
            c->type = type_name();
        }
        expect_op(")");
        return done(std::move(c));
    }

    // EXTRACT(unit FROM value); the unit is any word, upper-cased, and is not checked against a
    // list.
    ExprPtr extract() {
        advance();
        expect_op("(");
        auto e = make<Extract>();
        e->unit = word("a unit");
        expect(Keyword::k_from, "FROM");
        e->value = expression();
        expect_op(")");
        return done(std::move(e));
    }

    // INTERVAL expr unit: the value is a full expression, and the unit must be an unreserved bare
    // word, upper-cased, so 'interval 1 day' gives unit DAY.
    ExprPtr interval() {
        advance();
        auto i = make<IntervalExpression>();
        i->value = expression();
        if (!is_name(cur()) || cur().type != TokenType::identifier) fail_expected("an interval unit");
        i->unit = upper(advance().text);
        return done(std::move(i));
    }

    // Reads the arguments after the name: '()' gives none, '(*)' sets star, and a leading DISTINCT
    // or DISTINCTROW sets distinct while ALL is dropped. ORDER BY and SEPARATOR are accepted
    // inside any call, in the way GROUP_CONCAT writes them.
    ExprPtr function_call(QualifiedName fname) {
        expect_op("(");
        auto f = make<FunctionCall>();
        f->name = std::move(fname);
        if (accept_op(")")) return call_end(std::move(f));
        // '*' counts only as the whole argument list; in 'f(*, 1)' the '*' is read as an
        // expression and fails.
        if (at_op("*") && peek(1).is_op(")")) {
            advance();
            advance();
            f->star = true;
            return call_end(std::move(f));
        }
        if (accept(Keyword::k_distinct) || accept(Keyword::k_distinctrow)) {
            f->distinct = true;
        } else {
            accept(Keyword::k_all);
        }
        do {
            f->arguments.push_back(expression());
        } while (accept_op(","));
        if (at(Keyword::k_order)) f->order_by = order_by();
        if (accept(Keyword::k_separator)) {
            if (cur().type != TokenType::string) fail_expected("a separator string");
            f->separator = string_value();
        }
        expect_op(")");
        return call_end(std::move(f));
    }

    // After the ")" of a call: its OVER clause, when it has one. OVER followed
    // by "(" or a name is the clause; otherwise it is an alias.
    ExprPtr call_end(std::unique_ptr<FunctionCall> f) {
        // 'OVER w' refers to a named window and 'OVER (...)' defines one inline; both are stored
        // as a Window node on the call.
        if (at(Keyword::k_over) && (peek(1).is_op("(") || is_name(peek(1)))) {
            advance();
            if (at_op("(")) {
                f->over = window_specification();
            } else {
                auto w = make<Window>();
                w->reference = name("a window name");
                f->over = done(std::move(w));
            }
        }
        return done(std::move(f));
    }

    // ( [base] [PARTITION BY ...] [ORDER BY ...] [ROWS|RANGE frame] )
    std::unique_ptr<Window> window_specification() {
        // A base name is taken only when it is not ROWS or RANGE, which are unreserved but start a
        // frame, so '(ROWS UNBOUNDED PRECEDING)' has no base; PARTITION and ORDER are reserved and
        // never read as one.
        Nest nest(*this);
        expect_op("(");
        auto w = make<Window>();
        if (is_name(cur()) && !at(Keyword::k_rows) && !at(Keyword::k_range)) w->base = name("a window name");
        if (accept(Keyword::k_partition)) {
            expect(Keyword::k_by, "BY");
            do {
                w->partition_by.push_back(expression());
            } while (accept_op(","));
        }
        if (at(Keyword::k_order)) w->order_by = order_by();
        if (at(Keyword::k_rows) || at(Keyword::k_range)) {
            auto f = make<WindowFrame>();
            f->unit = upper(advance().text);
            // With BETWEEN the frame has a start and an end; without it only start is set and end
            // stays empty.
            if (accept(Keyword::k_between)) {
                f->between = true;
                frame_bound(f->start, f->start_value);
                expect(Keyword::k_and, "AND");
                frame_bound(f->end, f->end_value);
            } else {
                frame_bound(f->start, f->start_value);
            }
            w->frame = done(std::move(f));
        }
        expect_op(")");
        return done(std::move(w));
    }

    // CURRENT ROW | UNBOUNDED PRECEDING | UNBOUNDED FOLLOWING | value PRECEDING | value FOLLOWING
    void frame_bound(std::string& kind, ExprPtr& value) {
        // Fills kind, and for an offset bound also value: '3 PRECEDING' gives value 3 and kind
        // PRECEDING, while 'unbounded following' gives kind UNBOUNDED FOLLOWING and no value.
        if (at(Keyword::k_current) && peek(1).is(Keyword::k_row)) {
            advance();
            advance();
            kind = "CURRENT ROW";
            return;
        }
        if (at(Keyword::k_unbounded) && (peek(1).is(Keyword::k_preceding) || peek(1).is(Keyword::k_following))) {
            advance();
            kind = "UNBOUNDED " + upper(advance().text);
            return;
        }
        // The offset is an arithmetic expression, which stops before PRECEDING or FOLLOWING
        // because neither is an operator.
        value = arithmetic();
        if (!at(Keyword::k_preceding) && !at(Keyword::k_following)) fail_expected("PRECEDING or FOLLOWING");
        kind = upper(advance().text);
    }

    // TRIM([LEADING|TRAILING|BOTH] [remove] FROM value); TRIM(value) is a plain call.
    ExprPtr trim() {
        // The lower-cased name is used for the plain-call fallback. LEADING, TRAILING or BOTH
        // counts as a specifier only when ')' or ',' does not follow it, so 'trim(both)' reads
        // both as a column.
        QualifiedName fname{{lower(advance().text)}};
        expect_op("(");
        std::string spec;
        if ((at(Keyword::k_leading) || at(Keyword::k_trailing) || at(Keyword::k_both)) && !peek(1).is_op(")") &&
            !peek(1).is_op(","))
            spec = upper(advance().text);
        ExprPtr remove;
        // 'TRIM(x)' and 'TRIM(x, y)' become plain calls; 'TRIM(LEADING FROM x)' has a specifier
        // and no remove; "TRIM(LEADING 'a' FROM x)" and "TRIM('a' FROM x)" have a remove string.
        if (spec.empty() || !at(Keyword::k_from)) {
            if (spec.empty() && at_op(")")) return plain_call(std::move(fname), nullptr);
            remove = expression();
        }
        if (!accept(Keyword::k_from)) {
            if (!spec.empty()) fail_expected("FROM");
            return plain_call(std::move(fname), std::move(remove));
        }
        auto t = make<Trim>();
        t->spec = std::move(spec);
        t->remove = std::move(remove);
        t->value = expression();
        expect_op(")");
        return done(std::move(t));
    }

    // SUBSTRING(value FROM from [FOR length]); the form with commas is a plain call.
    ExprPtr substring() {
        // The lower-cased written word names both the Substring node and the plain call, so SUBSTR
        // and SUBSTRING stay apart. 'substring(s, 2, 3)' reads s, finds no FROM and goes on as a
        // plain call, while 'substring(s FROM 2 FOR 3)' builds a Substring.
        std::string word = lower(advance().text);
        expect_op("(");
        if (at_op(")")) return plain_call(QualifiedName{{word}}, nullptr);
        ExprPtr value = expression();
        if (!accept(Keyword::k_from)) return plain_call(QualifiedName{{word}}, std::move(value));
        auto s = make<Substring>();
        s->name = std::move(word);
        s->value = std::move(value);
        s->from = expression();
        if (accept(Keyword::k_for)) s->length = expression();
        expect_op(")");
        return done(std::move(s));
    }

    // The rest of a call with plain arguments, `first` already read (when
    // there is one), from "," or ")" on.
    ExprPtr plain_call(QualifiedName fname, ExprPtr first) {
        // Shares call_end() with function_call(), so plain TRIM and SUBSTRING calls can carry OVER
        // too; no DISTINCT, ORDER BY or SEPARATOR is read here.
        auto f = make<FunctionCall>();
        f->name = std::move(fname);
        if (first) {
            f->arguments.push_back(std::move(first));
            while (accept_op(",")) f->arguments.push_back(expression());
        }
        expect_op(")");
        return call_end(std::move(f));
    }

    // POSITION(needle IN haystack)
    ExprPtr position() {
        // The needle is read at arithmetic level so that its IN is not taken as an IN predicate,
        // as in "position('a' in s)".
        advance();
        expect_op("(");
        auto p = make<Position>();
        p->needle = arithmetic();
        expect(Keyword::k_in, "IN");
        p->haystack = expression();
        expect_op(")");
        return done(std::move(p));
    }

    // Tokens' text views and this view point into the caller's statement text, which must stay
    // alive while the parser runs.
    std::string_view text_;
    // Belongs to parse(); the parser only fills and reads it.
    std::vector<Token>& toks_;
    // Index of the current token; it stops on the final end token.
    size_t pos_ = 0;
    // Count of live Nest guards; it drops back as they are destroyed.
    unsigned nesting_ = 0;
};

// Reads one statement and returns its tree, or throws SqlParseError. The token vector is per
// thread, so each call reuses the storage that the previous call on the same thread allocated.
std::unique_ptr<Statement> parse(std::string_view sql) {
    // The token storage of one thread is kept from statement to statement,
    // unless a huge statement made it large.
    thread_local std::vector<Token> tokens;
    // Runs on every exit, a throw included: once a statement has grown the vector past a capacity
    // of 65536 tokens, it is swapped with an empty one to release the memory, while smaller
    // buffers stay for reuse.
    struct Trim {
        ~Trim() {
            if (tokens.capacity() > 65536) std::vector<Token>().swap(tokens);
        }
    } trim;
    // The guard is declared before the Parser, so it runs only after the statement has been read
    // and the tokens are no longer in use.
    return Parser(sql, tokens).statement();
}

}  // namespace vxdiag::sql
