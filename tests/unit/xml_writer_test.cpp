// The report XML writer: names, escaping, characters XML 1.0 cannot carry,
// one root.
#include <gtest/gtest.h>

#include "common/tool/xml_writer.hpp"

namespace vxdiag::xml_writer_test {
namespace {

TEST(XmlWriter, NamesAndEscaping) {
    struct Case {
        const char* name;
        bool ok;
    };
    for (const Case& c : std::initializer_list<Case>{{"disk.data_disk_full", true}, {"_x-1", true}, {"时区", true},
                                                     {"1st", false}, {"a b", false}, {"", false}, {"a:b", false},
                                                     {"-a", false}, {"a<b", false}, {"\xff", false},
                                                     // Characters a name could only hold raw.
                                                     {"a\xe2\x80\xae" "b", false}, {"a\xe2\x80\x8b", false},
                                                     {"a\xf3\xa0\x81\x81", false}, {"a\xc2\x9b", false}})
        EXPECT_EQ(XmlWriter::is_name(c.name), c.ok) << c.name;
    EXPECT_EQ(XmlWriter::escape("a<b>&c\t\n\"'"), "a&lt;b&gt;&amp;c\t\n\"'");
    // C0 controls XML 1.0 cannot carry become visible escapes; invalid UTF-8
    // and U+FFFF are replaced.
    EXPECT_EQ(XmlWriter::escape(std::string("x\0y\x01z\xff\xEF\xBF\xBF", 9)),
              "x\\x00y\\x01z\xEF\xBF\xBD\xEF\xBF\xBD");
    // What XML can carry as a reference is written as one: CR, DEL, C1, the
    // bidirectional, zero-width and tag characters. None stands raw.
    EXPECT_EQ(XmlWriter::escape("\x1b[2J\a\r\x7f\xc2\x9b\xe2\x80\xae\xe2\x80\x8b\xe2\x81\xa6\xf3\xa0\x81\x81 时区"),
              "\\x1b[2J\\x07&#13;&#x7f;&#x9b;&#x202e;&#x200b;&#x2066;&#xe0041; 时区");
    // A cut sequence is one replacement, a stray continuation byte another.
    EXPECT_EQ(XmlWriter::escape("a\xe2\x80" "b\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(XmlWriter, DocumentShapeIsChecked) {
    XmlWriter w;
    w.declaration();
    w.start("report");
    w.element("a.b", "1 < 2");
    w.empty("c");
    EXPECT_THROW(w.str(), XmlError);  // <report> still open
    w.end();
    EXPECT_EQ(w.str(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<report><a.b>1 &lt; 2</a.b><c></c></report>");
    EXPECT_THROW(w.start("second"), XmlError);
    EXPECT_THROW(w.end(), XmlError);
    XmlWriter bad;
    EXPECT_THROW(bad.start("9"), XmlError);
    EXPECT_THROW(bad.text("outside"), XmlError);
}

}  // namespace
}  // namespace vxdiag::xml_writer_test
