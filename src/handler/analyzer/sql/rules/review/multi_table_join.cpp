/*
 * Counts the joins of a statement with one visitor that runs in two modes. match stops descending
 * at a join once five have been counted, while the full count walks every join and decides the
 * result. A finding needs more than five joins, so with exactly five joins match is true but the
 * result is the all-clear one.
 */
#include "handler/analyzer/sql/rules/review/multi_table_join.hpp"

#include <string>

#include "handler/analyzer/sql/parser/default_traversal_visitor.hpp"

namespace vxdiag::sql {

namespace {

constexpr int kJoinLimit = 5;

class Visitor : public DefaultTraversalVisitor {
public:
    explicit Visitor(bool stop_at_limit) : stop_at_limit_(stop_at_limit) {}
    int joins = 0;
    bool found = false;

    void visit_join(const Join& node, void* ctx) override {
        ++joins;
        // Counting happens before descending, so in stopping mode the fifth join cuts off only the
        // nodes beneath it; other branches are still visited and keep counting.
        if (stop_at_limit_ && joins >= kJoinLimit) {
            found = true;
            return;
        }
        process_if(node.left.get(), ctx);
        process_if(node.right.get(), ctx);
        // A USING list holds no joins.
        if (const auto* on = node.criteria ? node.criteria->as<JoinOn>() : nullptr) process_if(on->expression.get(), ctx);
    }

private:
    bool stop_at_limit_;
};

}  // namespace

bool MultiTableJoinRule::match(const Statement& root, const void*) {
    Visitor v(true);
    // A traversal failure is ignored, so the joins counted up to the failure still decide the
    // outcome.
    traverse(v, root);
    return v.found;
}

int MultiTableJoinRule::get_join_count(const Statement& root, const void*) {
    Visitor v(false);
    traverse(v, root);
    return v.joins;
}

Result MultiTableJoinRule::suggestion(const Statement& root, const void*) {
    int count = get_join_count(root);
    std::string finding;
    // For example, six joins produce the finding that names 6, while five give an empty finding
    // and the all-clear text.
    if (count > kJoinLimit) {
        finding = "The query involves " + std::to_string(count) +
                  " tables in JOIN operations, exceeding the recommended limit of 5.\n"
                  "Consider the following optimizations:\n"
                  "- Break the query into smaller, simpler queries and use application-side processing to combine "
                  "results.\n"
                  "- Review the schema design; denormalization or indexed views might reduce the need for complex "
                  "joins.\n"
                  "- Ensure all joined columns are properly indexed for involved tables.\n"
                  "- If applicable, consider using materialized views or caching strategies for frequently accessed "
                  "subsets of data.";
    }
    return rule_result<MultiTableJoinRule>(
        count > kJoinLimit, Level::WARN, finding,
        "The number of joined tables is within the recommended limit. No further action needed.");
}

}  // namespace vxdiag::sql
