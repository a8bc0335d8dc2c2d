/*
 * Checks how VxdiagResult renders as a JSON document and as Markdown, that JSON output replaces
 * bytes that are not valid UTF-8 with U+FFFD in both its plain and ASCII-escaped forms, and that
 * data of the wrong type is refused with VXDIAGTypeError. It also checks how error code templates
 * and exceptions word their messages. Every test compares exact strings, so any change to spacing,
 * key order or wording fails.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/result.hpp"

namespace result_test {

using namespace vxdiag;

// Keys keep the order they were given in, separators are ", " and ": ", and non-ASCII text stays
// raw rather than escaped.
TEST(VxdiagResult, JsonDocumentKeepsOrderSeparatorsAndNonAscii) {
    VxdiagResult r(200, Value{{"store_dir", "./pack"}, {"msg", "größe"}});
    r.set_trace_id("6f1f1a3e-0000-11ef-8000-000000000000");
    r.set_command("vxdiag gather log");
    EXPECT_EQ(r.get_result(),
              R"({"code": 200, "data": {"store_dir": "./pack", "msg": "größe"}, "error_data": null, )"
              R"("trace_id": "6f1f1a3e-0000-11ef-8000-000000000000", "command": "vxdiag gather log"})");
}

// Text from hosts (file names, command output) may hold bytes that are no
// UTF-8; the document must still be valid UTF-8 for every JSON parser.
TEST(VxdiagResult, JsonDocumentIsValidUtf8WhateverTheBytes) {
    struct Case {
        std::string in, plain, ascii;
    } cases[] = {
        {"log\xff.log", "\"log\xEF\xBF\xBD.log\"", "\"log\\ufffd.log\""},
        {"a\xC3", "\"a\xEF\xBF\xBD\"", "\"a\\ufffd\""},                    // cut sequence
        {"\xE0\x80\x80", "\"\xEF\xBF\xBD\"", "\"\\ufffd\""},                 // overlong form
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\"", "\"\\ufffd\""},                 // surrogate
        {"gr\xC3\xB6\xC3\x9F", "\"gr\xC3\xB6\xC3\x9F\"", "\"gr\\u00f6\\u00df\""},  // valid text stays
        {"\xF0\x9F\x98\x80\x01", "\"\xF0\x9F\x98\x80\\u0001\"", "\"\\ud83d\\ude00\\u0001\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_dumps(Value(c.in)), c.plain);
        EXPECT_EQ(json_dumps(Value(c.in), true), c.ascii);
        // Keys too, and the parser reads the document back.
        Value doc{{c.in, c.in}};
        EXPECT_NO_THROW((void)Value::parse(json_dumps(doc))) << c.plain;
    }
}

TEST(VxdiagResult, MarkdownNestsMapsAndLists) {
    VxdiagResult r(200, Value{{"store_dir", "/tmp/x"}, {"files", {"a", "b"}}});
    EXPECT_EQ(r.get_result_md(),
              "# Vxdiag Result\n\n- **code**: `200`\n- **data**:\n  - **store_dir**: `/tmp/x`\n"
              "  - **files**:\n    - `a`\n    - `b`\n- **error_data**: `null`\n- **trace_id**: `null`\n"
              "- **command**: `null`");
    // Null data renders as `null` and an empty object as `{}`, so the two stay apart.
    EXPECT_NE(VxdiagResult(200).get_result_md().find("- **data**: `null`"), std::string::npos);
    EXPECT_NE(VxdiagResult(200, Value::object()).get_result_md().find("- **data**: `{}`"), std::string::npos);
}

// Data must be an object; an array, an integer third argument or std::nullopt as the code all
// throw.
TEST(VxdiagResult, RefusesWrongTypes) {
    try {
        VxdiagResult(200, Value::array({1, 2}));
        FAIL();
    } catch (const VXDIAGTypeError& e) {
        // The message ends with a blank, as the shell exception's text below also does.
        EXPECT_STREQ(e.what(), "VxdiagResult data is not dict. Please contact the Vexora community. ");
    }
    EXPECT_THROW(VxdiagResult(200, nullptr, 5), VXDIAGTypeError);
    EXPECT_THROW(VxdiagResult(std::nullopt), VXDIAGTypeError);
}

TEST(Errors, CodeTemplatesAndKinds) {
    // The code is padded to four digits after "VXDIAG-", so 5 becomes 0005.
    EXPECT_EQ(VXDIAGErrorCodeTemplate(5, "x").prepared(), "VXDIAG-0005: x");
    EXPECT_EQ(EC_SQL_EXECUTE_FAILED.format({{"sql", "select 1"}}).msg, "VXDIAG-5000: select 1 execute failed");
    EXPECT_STREQ(VXDIAGShellCmdException("boom").what(), "boom ");
    VXDIAGErrorSuggestionTemplate t("m", false, FixEval{FixEval::SET, "k"});
    // format carries over the one FixEval given to the template.
    EXPECT_EQ(t.format({}).fix_eval.size(), 1u);
}

}  // namespace result_test
