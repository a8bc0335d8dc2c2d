// The pure parts of the table dump: the tenant of a user text and the
// table-name cleaning (the dump itself runs in e2e/gather_tabledump_test.cpp).
#include <gtest/gtest.h>

#include "handler/gather/gather_table_dump_handler.hpp"

namespace gather_table_dump_test {

using vxdiag::GatherTableDumpHandler;

TEST(GatherTableDumpNames, TenantFromUserText) {
    struct Case {
        const char* user;
        const char* tenant;
    } cases[] = {{"app@t1#c1", "t1"}, {"app@t1", "t1"}, {"app", "app"}, {"app#c1@t1", "t1"},
                 {"a@b@c#d", "b@c"},  {"app@", ""},     {"@t1#", "t1"}};
    for (const auto& c : cases) EXPECT_EQ(GatherTableDumpHandler::tenant_from_user(c.user), c.tenant) << c.user;
}

TEST(GatherTableDumpNames, TableNameCleaning) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"t1", "t1"}, {"db9.t1", "t1"}, {"`db9`.`t1`", "t1"}, {" a.b.c ", "c"}, {"x. t 1 ", "t 1"},
                 {"it's here", "it's here"}};
    for (const auto& c : cases) EXPECT_EQ(GatherTableDumpHandler::clean_table_name(c.in), c.out) << c.in;
    EXPECT_EQ(GatherTableDumpHandler::quote_identifier("a`b c"), "`a``b c`");
}

}  // namespace gather_table_dump_test
