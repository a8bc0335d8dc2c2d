#pragma once
// `tool config_check`: before any real work, whether the cluster
// configuration is usable: the database answers the sys-tenant login, and
// every server and proxy node accepts an SSH login and has the expected
// program and directories. A sectioned report with a closing summary; the
// findings are the result's data (never a password or a key).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/io/format_text.hpp"
#include "common/io/io.hpp"
#include "common/result.hpp"
#include "common/value.hpp"

namespace vxdiag {

class ConfigCheckHandler : public SafeStdio {
public:
    static constexpr size_t RULE_WIDTH = 70;
    static constexpr size_t LABEL_WIDTH = 26;
    static constexpr size_t BLOCK_ERROR_CHARS = 100;
    static constexpr size_t SUMMARY_ERROR_CHARS = 50;

    explicit ConfigCheckHandler(std::shared_ptr<HandlerContext> context);

    // 200 when every check passed; 400 "Configuration check found {0}
    // failed items" otherwise (both with the findings); 500 when the
    // handler itself fails.
    VxdiagResult handle();

    // The first `n` characters (code points) of UTF-8 text.
    static std::string first_chars(std::string_view text, size_t n);

private:
    struct Counters {
        int success = 0, failed = 0, skipped = 0;
    };

    void check_database();
    // "vxserver" or "vxproxy"; returns the node results in finishing order.
    Value check_nodes(const Value& view, const std::string& type);
    void check_one_node(size_t index, const Value& node, const std::string& type, Value& results, std::mutex& lock);
    void print_summary();
    void print_group_summary(const char* label, const Value& nodes);
    StyledText paint(std::string_view text, int color) const;

    std::shared_ptr<HandlerContext> context_;
    bool color_ = false;
    Value db_connection_;
    Value server_nodes_ = Value::array();
    Value proxy_nodes_ = Value::array();
    Counters counters_;
};

}  // namespace vxdiag
