/*
 * Checks the global return-code dictionary VX_RET_DICT against a table of runs of consecutive
 * codes. Every code in each run must be present under the key "-<code>" with a name starting
 * "VX_", and each run's first and last names must match. Apart from the crash key, the dictionary
 * may hold nothing else. Further tests count entries by how many texts they carry and pin down
 * names shared by two codes. They also cover accessors that answer absent past the end of a short
 * row, and the parsing of a return code out of a log line.
 */
#include <gtest/gtest.h>

#include <set>

#include "handler/meta/vx_ret_dict.hpp"

namespace vxdiag::meta_ret_dict_test {
namespace {

// The runs of consecutive codes with the names of their first and last code.
struct CodeRun {
    // Inclusive bounds of a run. Any code between the last of one run and the first of the next
    // must be absent from the dictionary.
    int first, last;
    // Expected names of the run's first and last code. For a run of one code both are the same.
    const char* first_name;
    const char* last_name;
};
// The runs are listed in ascending order and do not overlap. The first test collects their codes
// into a set and requires 978 distinct keys, so widening or splitting a run means updating that
// count too.
const CodeRun kRuns[] = {
    {976, 976, "VX_ERR_CBY_PSEUDO_COLUMN_NOT_ALLOWED", "VX_ERR_CBY_PSEUDO_COLUMN_NOT_ALLOWED"},
    {1436, 1437, "VX_ERR_CBY_LOOP", "VX_ERR_CBY_JOIN_NOT_ALLOWED"},
    {1788, 1788, "VX_ERR_CBY_CONNECT_BY_REQUIRED", "VX_ERR_CBY_CONNECT_BY_REQUIRED"},
    {4000, 4039, "VX_ERROR", "VX_KILLED_BY_THROTTLING"}, {4041, 4044, "VX_DECRYPT_FAILED", "VX_SKEY_VERSION_WRONG"},
    {4048, 4055, "VX_NOT_REGISTERED", "VX_INVALID_ERROR"},
    {4057, 4058, "VX_DECIMAL_OVERFLOW_WARN", "VX_DECIMAL_UNLEGAL_ERROR"},
    {4060, 4068, "VX_OBJ_DIVIDE_ERROR", "VX_INVALID_LOG"}, {4070, 4078, "VX_INVALID_DATA", "VX_DIVISION_BY_ZERO"},
    {4080, 4081, "VX_EXCEED_MEM_LIMIT", "VX_RESULT_UNKNOWN"}, {4084, 4085, "VX_NO_RESULT", "VX_QUEUE_OVERFLOW"},
    {4097, 4104, "VX_TERM_LAGGED", "VX_INIT_FAIL"}, {4106, 4107, "VX_NOT_ENOUGH_STORE", "VX_BLOCK_SWITCHED"},
    {4109, 4128, "VX_STATE_NOT_MATCH", "VX_RPC_PACKET_INVALID"}, {4133, 4133, "VX_NO_TABLET", "VX_NO_TABLET"},
    {4138, 4139, "VX_SNAPSHOT_DISCARDED", "VX_DATA_NOT_UPTODATE"}, {4142, 4144, "VX_ROW_MODIFIED", "VX_BAD_ADDRESS"},
    {4146, 4147, "VX_ENQUEUE_FAILED", "VX_INVALID_CONFIG"},
    {4149, 4190, "VX_STMT_EXPIRED", "VX_INVALID_DATE_FORMAT_END"},
    {4200, 4201, "VX_HASH_EXIST", "VX_HASH_NOT_EXIST"},
    {4204, 4228, "VX_HASH_GET_TIMEOUT", "VX_ERR_FIELD_SPECIFIED_TWICE"},
    {4232, 4234, "VX_NOT_FOLLOWER", "VX_ERR_OUT_OF_UPPER_BOUND"},
    {4236, 4252, "VX_VXCONFIG_RETURN_ERROR", "VX_ERR_TIMEOUT_TRUNCATED"},
    {4254, 4298, "VX_ERR_NET_PACKET_TOO_LARGE", "VX_OBJECT_NAME_NOT_EXIST"},
    {4300, 4336, "VX_ERR_INVALID_SEQUENCE_NAME", "VX_ERR_AES_IV_LENGTH"},
    {4505, 4505, "VX_IMPORT_NOT_IN_SERVER", "VX_IMPORT_NOT_IN_SERVER"},
    {4507, 4507, "VX_CONVERT_ERROR", "VX_CONVERT_ERROR"}, {4510, 4510, "VX_BYPASS_TIMEOUT", "VX_BYPASS_TIMEOUT"},
    {4512, 4512, "VX_RS_STATE_NOT_ALLOW", "VX_RS_STATE_NOT_ALLOW"},
    {4515, 4515, "VX_NO_REPLICA_VALID", "VX_NO_REPLICA_VALID"}, {4517, 4519, "VX_NO_NEED_UPDATE", "VX_ITER_STOP"},
    {4523, 4533, "VX_ZONE_ALREADY_MASTER", "VX_INDEXING_ZONE_INVALID"},
    {4537, 4554, "VX_ROOT_TABLE_RANGE_NOT_EXIST", "VX_REBALANCE_TASK_NOT_IN_PROGRESS"},
    {4600, 4611, "VX_DATA_SOURCE_NOT_EXIST", "VX_NO_UPS_MAJORITY"},
    {4613, 4615, "VX_INDEX_COUNT_REACH_THE_LIMIT", "VX_TABLEGROUP_NOT_EMPTY"},
    {4620, 4626, "VX_INVALID_SERVER_STATUS", "VX_RESOURCE_POOL_ALREADY_GRANTED"},
    {4628, 4634, "VX_SERVER_ALREADY_DELETED", "VX_RESOURCE_UNIT_IS_REFERENCED"},
    {4636, 4685, "VX_DIFFERENT_PRIMARY_ZONE", "VX_ACTIVE_MEMTBALE_NOT_EXSIT"},
    {5000, 5003, "VX_ERR_PARSER_INIT", "VX_ERR_GEN_PLAN"},
    {5006, 5008, "VX_ERR_PARSER_SYNTAX", "VX_ERR_COLUMN_DUPLICATE"},
    {5010, 5012, "VX_ERR_OPERATOR_UNKNOWN", "VX_ERR_ILLEGAL_ID"},
    {5014, 5020, "VX_ERR_ILLEGAL_VALUE", "VX_ERR_TABLE_EXIST"},
    {5022, 5032, "VX_ERR_EXPR_UNKNOWN", "VX_ERR_DELETE_NULL_ROWKEY"},
    {5034, 5035, "VX_ERR_USER_EMPTY", "VX_ERR_USER_NOT_EXIST"},
    {5038, 5041, "VX_ERR_WRONG_PASSWORD", "VX_ERR_UPDATE_JOIN_COLUMN"},
    {5043, 5044, "VX_ERR_PREPARE_STMT_NOT_FOUND", "VX_ERR_SYS_VARIABLE_UNKNOWN"},
    {5046, 5046, "VX_ERR_OLDER_PRIVILEGE_VERSION", "VX_ERR_OLDER_PRIVILEGE_VERSION"},
    {5050, 5059, "VX_ERR_USER_EXIST", "VX_ERR_TOO_MANY_SESSIONS"},
    {5061, 5061, "VX_ERR_TOO_MANY_PS", "VX_ERR_TOO_MANY_PS"},
    {5063, 5074, "VX_ERR_HINT_UNKNOWN", "VX_ERR_NOP_VALUE"},
    {5080, 5081, "VX_ERR_PS_TOO_MANY_PARAM", "VX_ERR_READ_ONLY"},
    {5083, 5087, "VX_ERR_INVALID_TYPE_FOR_OP", "VX_ERR_CAST_NUMBER_OVERFLOW"},
    {5090, 5094, "VX_SCHEMA_NUMBER_PRECISION_OVERFLOW", "VX_ERR_TOO_MANY_JOIN_TABLES"},
    {5099, 5103, "VX_ERR_SYS_CONFIG_UNKNOWN", "VX_ERR_INCORRECT_GLOBAL_LOCAL_VAR"},
    {5107, 5107, "VX_INVALID_ARGUMENT_FOR_IS", "VX_INVALID_ARGUMENT_FOR_IS"},
    {5112, 5112, "VX_ERR_USER_VARIABLE_UNKNOWN", "VX_ERR_USER_VARIABLE_UNKNOWN"},
    {5114, 5114, "VX_INVALID_NUMERIC", "VX_INVALID_NUMERIC"},
    {5116, 5122, "VX_SQL_LOG_OP_SETCHILD_OVERFLOW", "VX_SQL_OPT_ERROR"},
    {5130, 5131, "VX_SQL_RESOLVER_NO_MEMORY", "VX_SQL_DML_ONLY"},
    {5133, 5140, "VX_ERR_NO_GRANT", "VX_SQL_PC_PLAN_SIZE_LIMIT"},
    {5142, 5151, "VX_ERR_UNKNOWN_CHARSET", "VX_TABLEGROUP_NOT_EXIST"},
    {5153, 5180, "VX_SUBQUERY_TOO_MANY_ROW", "VX_ERR_WRONG_TYPE_FOR_VAR"},
    {5182, 5185, "VX_ERR_PRIV_USAGE", "VX_ERR_NO_TABLES_USED"},
    {5187, 5187, "VX_CANT_REMOVE_ALL_FIELDS", "VX_CANT_REMOVE_ALL_FIELDS"},
    {5189, 5197, "VX_NO_PARTS_ERROR", "VX_ERR_TOO_MANY_COLUMNS"},
    {5199, 5203, "VX_ERR_TOO_BIG_ROWSIZE", "VX_ERR_TOO_BIG_PRECISION"},
    {5206, 5220, "VX_WRONG_GROUP_FIELD", "VX_ERR_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION"},
    {5222, 5224, "VX_ERR_TRUNCATED_WRONG_VALUE", "VX_WRONG_NAME_FOR_INDEX"},
    {5226, 5226, "VX_REACH_MEMORY_LIMIT", "VX_REACH_MEMORY_LIMIT"},
    {5228, 5229, "VX_ERR_NON_UPDATABLE_TABLE", "VX_ERR_WARN_DATA_OUT_OF_RANGE"},
    {5233, 5253, "VX_ERR_OPTION_PREVENTS_STATEMENT", "VX_ERR_EMPTY_QUERY"},
    {5255, 5315, "VX_ERR_FIELD_NOT_FOUND_PART", "VX_ERR_NO_REFERENCED_ROW"},
    {5317, 5348, "VX_ERR_CANNOT_ADD_FOREIGN", "VX_ERR_TOO_LONG_STRING_IN_CONCAT"},
    {5350, 5350, "VX_ERR_UPD_CAUSE_PART_CHANGE", "VX_ERR_UPD_CAUSE_PART_CHANGE"},
    {5541, 5561, "VX_ERR_SP_ALREADY_EXISTS", "VX_ERR_INVALID_WINDOW_FUNC_USE"},
    {5563, 5566, "VX_ERR_CONTRAINT_NOT_FOUND", "VX_ERR_REORGANIZE_OUTSIDE_RANGE"},
    {5568, 5594, "VX_ER_UNSUPPORTED_PS", "VX_ERR_TRUNCATE_ILLEGAL_FK"},
    {5596, 5622, "VX_ER_INVALID_USE_OF_NULL", "VX_ERR_OUTER_JOIN_ON_CORRELATION_COLUMN"},
    {5624, 5624, "VX_ERR_OUTER_JOIN_WITH_SUBQUERY", "VX_ERR_OUTER_JOIN_WITH_SUBQUERY"},
    {5627, 5638, "VX_SCHEMA_EAGAIN", "VX_ERR_INPUT_VALUE_NOT_LONG_ENOUGH"},
    {5640, 5642, "VX_ERR_INVALID_QUARTER_VALUE", "VX_ERR_INVALID_DAY_OF_THE_WEEK"},
    {5644, 5668, "VX_ERR_INVALID_HOUR12_VALUE", "VX_ERR_NOT_SELECTED_EXPR"},
    {5671, 5683, "VX_ERR_UK_PK_DUPLICATE", "VX_ERR_TOO_MANY_ARGS_FOR_FUN"},
    {6001, 6006, "VX_TRANSACTION_SET_VIOLATION", "VX_ERR_EXCLUSIVE_LOCK_CONFLICT_NOWAIT"},
    {6201, 6201, "VX_CLOCK_OUT_OF_ORDER", "VX_CLOCK_OUT_OF_ORDER"},
    {6203, 6215, "VX_MASK_SET_NO_NODE", "VX_PARTITION_IS_NOT_FROZEN"},
    {6219, 6234, "VX_TRANS_INVALID_LOG_TYPE", "VX_TRANS_CTX_COUNT_REACH_LIMIT"},
    {6301, 6322, "VX_LOG_ID_NOT_FOUND", "VX_CLOG_SLIDE_TIMEOUT"},
    {7000, 7007, "VX_ELECTION_WARN_LOGBUF_FULL", "VX_ELECTION_WARN_LEADER_LEASE_EXPIRED"},
    {7010, 7015, "VX_ELECTION_WARN_INVALID_MESSAGE", "VX_ELECTION_WARN_RUNTIME_OUT_OF_RANGE"},
    {7021, 7022, "VX_ELECTION_WARN_LAST_OPERATION_NOT_DONE", "VX_ELECTION_WARN_CURRENT_SERVER_NOT_LEADER"},
    {7024, 7027, "VX_ELECTION_WARN_NO_PREPARE_MESSAGE", "VX_ELECTION_MGR_IS_RUNNING"},
    {7029, 7035, "VX_ELECTION_WARN_NO_MAJORITY_PREPARE_MESSAGE", "VX_ELECTION_MGR_NOT_RUNNING"},
    {7100, 7108, "VX_TRANSFER_TASK_COMPLETED", "VX_TRANSFER_CTX_TS_NOT_MATCH"},
    {8001, 8004, "VX_SERVER_IS_INIT", "VX_PACKET_CLUSTER_ID_NOT_MATCH"},
    {9001, 9020, "VX_URI_ERROR", "VX_RESTORE_PARTITION_TWICE"},
    {30002, 30004, "VX_ERR_CBY_CONNECT_BY_PATH_NOT_ALLOWED", "VX_ERR_CBY_CONNECT_BY_PATH_INVALID_SEPARATOR"},
    {30007, 30007, "VX_ERR_CBY_CONNECT_BY_ROOT_ILLEGAL_USED", "VX_ERR_CBY_CONNECT_BY_ROOT_ILLEGAL_USED"},
    {30929, 30930, "VX_ERR_CBY_OREDER_SIBLINGS_BY_NOT_ALLOWED", "VX_ERR_CBY_NOCYCLE_REQUIRED"},
    {32031, 32031, "VX_ERR_CTE_ILLEGAL_QUERY_NAME", "VX_ERR_CTE_ILLEGAL_QUERY_NAME"},
    {32033, 32034, "VX_ERR_CTE_UNSUPPORTED_COLUMN_ALIASING", "VX_ERR_UNSUPPORTED_USE_OF_CTE"},
    {32038, 32049, "VX_ERR_CTE_COLUMN_NUMBER_NOT_MATCH", "VX_ERR_CTE_COLUMN_ALIAS_DUPLICATE"},
    {32480, 32490, "VX_ERR_CTE_ILLEGAL_SEARCH_CYCLE_CLAUSE", "VX_ERR_CTE_RECURSIVE_QUERY_NAME_REFERENCED_MORE_THAN_ONCE"},
};

TEST(MetaRetDict, HoldsEveryCodeOfEveryRunAndNothingElse) {
    // Collects every key the runs produce, so the loop over entries below can flag any dictionary
    // key outside them.
    std::set<std::string> expected;
    for (const CodeRun& run : kRuns) {
        for (int code = run.first; code <= run.last; ++code) {
            // A key is a minus sign followed by the decimal code, so code 4000 becomes "-4000".
            // Lookups shows that padded, signless or space-wrapped forms are not found.
            std::string key = "-" + std::to_string(code);
            auto entry = VX_RET_DICT.get(key);
            ASSERT_TRUE(entry) << key;
            ASSERT_TRUE(entry->name()) << key;
            // rfind with start position 0 matches only at the start, so this requires the "VX_"
            // prefix.
            EXPECT_EQ(entry->name()->rfind("VX_", 0), 0u) << key;
            expected.insert(key);
        }
        // Dereferences without a check, which relies on the loop above having already asserted
        // that both end codes exist. The optional name is compared directly with the C string.
        EXPECT_EQ(VX_RET_DICT.get("-" + std::to_string(run.first))->name(), run.first_name);
        EXPECT_EQ(VX_RET_DICT.get("-" + std::to_string(run.last))->name(), run.last_name);
    }
    EXPECT_EQ(expected.size(), 978u);
    // One more than the expected keys: the extra entry is the crash key, which the loop below
    // exempts.
    EXPECT_EQ(VX_RET_DICT.size(), 979u);
    for (const auto& [key, entry] : VX_RET_DICT.entries()) {
        if (key != VxRetDict::CRASH_KEY) {
            // Fails for any key that is neither a run member nor the crash key.
            EXPECT_EQ(expected.count(key), 1u) << "unexpected key " << key;
        }
    }
}

// Entries carry between two and five texts. The counts 971, 6, 1 and 1 add up to the dictionary's
// 979 entries. Of the 971 four-text rows, 963 use the generic cause and solution; the rest carry
// their own.
TEST(MetaRetDict, RowShapes) {
    int regular = 0, four = 0, three = 0, two = 0, five = 0;
    std::multiset<std::string> names;
    for (const auto& [key, entry] : VX_RET_DICT.entries()) {
        switch (entry.size()) {
            case 2: ++two; break;
            case 3: ++three; break;
            case 4: ++four; break;
            case 5: ++five; break;
            // Any row with fewer than two or more than five texts is reported, so the counts below
            // cannot miss it.
            default: ADD_FAILURE() << key << " has " << entry.size() << " texts";
        }
        if (entry.size() == 4 && entry.cause() == "Internal Error" && entry.solution() == "Contact Vexora Support")
            ++regular;
        // No text may be empty, which means a row ends after its last real text.
        for (const std::string& text : entry.texts) EXPECT_FALSE(text.empty()) << key;
        names.insert(*entry.name());
    }
    EXPECT_EQ(regular, 963);
    EXPECT_EQ(four, 971);
    EXPECT_EQ(three, 6);
    EXPECT_EQ(two, 1);
    EXPECT_EQ(five, 1);
    // Names are not unique. Two pairs of codes share a name, and one of these pairs differs only
    // in the case of its message.
    EXPECT_EQ(names.count("VX_MISS_ARGUMENT"), 2u);
    EXPECT_EQ(names.count("VX_ERR_INVALID_NUMBER_FORMAT_MODEL"), 2u);
    EXPECT_EQ(VX_RET_DICT.get("-4272")->name(), "VX_MISS_ARGUMENT");
    EXPECT_EQ(VX_RET_DICT.get("-4277")->name(), "VX_MISS_ARGUMENT");
    EXPECT_EQ(VX_RET_DICT.get("-5606")->message(), "Invalid number format model");
    EXPECT_EQ(VX_RET_DICT.get("-5608")->message(), "invalid number format model");
}

TEST(MetaRetDict, Lookups) {
    // The text order is name, message, cause, solution, as this row shows.
    auto common = VX_RET_DICT.get("-4000");
    ASSERT_TRUE(common);
    EXPECT_EQ(common->texts,
              (std::vector<std::string>{"VX_ERROR", "Common error", "Internal Error", "Contact Vexora Support"}));
    // Keys match exactly. There is no sign, zero or space normalisation, and the lookup is
    // case-sensitive. -4040 lies in the gap between the runs 4000 to 4039 and 4041 to 4044.
    for (const char* absent : {"4000", "-4040", "", "-", "-04000", " -4000", "-4000 ", "crash_error"})
        EXPECT_FALSE(VX_RET_DICT.get(absent)) << absent;

    // Only the upper-case spelling of the crash key is found; the lower-case one above is absent.
    auto crash = VX_RET_DICT.get("CRASH_ERROR");
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->texts,
              (std::vector<std::string>{"CRASH ERROR", "CRASH ERROR!!!", "Internal Error", "Contact Vexora Support"}));

    // Short rows answer absent past their end instead of failing.
    auto short_row = VX_RET_DICT.get("-5190");
    ASSERT_TRUE(short_row);
    EXPECT_EQ(short_row->size(), 2u);
    EXPECT_EQ(short_row->name(), "VX_WRONG_SUB_KEY");
    EXPECT_EQ(short_row->message()->substr(0, 45), "Incorrect prefix key; the used key part isn't");
    EXPECT_FALSE(short_row->cause());
    EXPECT_FALSE(short_row->solution());
    // at counts from 1: in the five-text row below, at(5) is the last text and at(6) is absent.
    // Index 0 is absent as well.
    EXPECT_FALSE(short_row->at(0));
    // A three-text row has a cause but no solution.
    auto three = VX_RET_DICT.get("-4220");
    EXPECT_EQ(three->cause(), "Internal Error");
    EXPECT_FALSE(three->solution());

    // Irregular texts are kept exactly, blanks included.
    EXPECT_EQ(VX_RET_DICT.get("-4292")->cause(), "Can not initialize function ");
    EXPECT_EQ(VX_RET_DICT.get("-5306")->message(), "Cannot remove all partitions,  use DROP TABLE instead");
    EXPECT_EQ(VX_RET_DICT.get("-5023")->solution(), "Maybe you should use java.sql.Timestamp instead of java.util.Date.");
    auto five = VX_RET_DICT.get("-6211");
    EXPECT_EQ(five->size(), 5u);
    EXPECT_EQ(five->at(5), "Contact Vexora Support");
    EXPECT_FALSE(five->at(6));
}

TEST(MetaRetDict, KeyOfLogLine) {
    // Only the first "ret=-<digits>" in the line counts, so -4012 wins over the later -5006. The
    // result is the key form with its minus sign.
    EXPECT_EQ(VxRetDict::key_of_log_line("[2024] WARN fail(ret=-4012, x=1) ret=-5006"), "-4012");
    EXPECT_EQ(VxRetDict::key_of_log_line("ret=-4000"), "-4000");
    // A value without a minus sign, a minus followed by a non-digit, and an empty line all give an
    // empty result.
    EXPECT_FALSE(VxRetDict::key_of_log_line("ret=4000"));
    EXPECT_FALSE(VxRetDict::key_of_log_line("ret=-x"));
    EXPECT_FALSE(VxRetDict::key_of_log_line(""));
}

}  // namespace
}  // namespace vxdiag::meta_ret_dict_test
