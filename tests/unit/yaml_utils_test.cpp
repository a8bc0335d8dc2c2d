/*
 * Checks the YAML helpers on several fronts: how plain scalars resolve under YAML 1.1, how quoting
 * and tags keep or change types, and whether dump and load round trips hold. It also covers errors
 * that name the file and line, two separate bounds on alias expansion (node count and expanded
 * bytes), and the file read, write and append helpers. Each test builds its input in memory or in
 * its own TempDir, so no state passes between tests and they may run in any order.
 */
#include "common/tool/yaml_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "temp_dir.hpp"

namespace yaml_utils_test {

using namespace vxdiag;
using vxdiag::testing_util::TempDir;

// Each text must resolve to the wanted value and also to the same JSON type, so the second check
// tells 1000 as an integer from 1e3 as a float. Examples: 0755 is octal, 7*64 + 5*8 + 5 = 493,
// while 08 stays text because 8 is not an octal digit. 0x with no digits, 1.2.3, 2G and a lone y
// also stay text. The last entry, 2^63-1, must come back as an integer and not be rounded through
// a double.
TEST(YamlUtils, PlainScalarsResolveLikeYaml11) {
    struct Case {
        const char* text;
        Value want;
    };
    const Case cases[] = {
        {"~", nullptr},        {"null", nullptr},      {"", nullptr},         {"NULL", nullptr},
        {"true", true},        {"Yes", true},          {"on", true},          {"OFF", false},
        {"no", false},         {"False", false},       {"22", 22},            {"-7", -7},
        {"+3", 3},             {"0x1F", 31},           {"0o17", 15},          {"0755", 493},
        {"0b101", 5},          {"1_000", 1000},        {"0", 0},              {"1.5", 1.5},
        {"-0.25", -0.25},      {"1e3", 1000.0},        {"1.0e-2", 0.01},      {".5", 0.5},
        {"2G", "2G"},          {"10.0.0.1", "10.0.0.1"}, {"0x", "0x"},        {"08", "08"},
        {"y", "y"},            {"abc", "abc"},         {"-", "-"},            {"1.2.3", "1.2.3"},
        {"9223372036854775807", int64_t{9223372036854775807}},
    };
    for (const auto& c : cases) {
        Value got = YamlUtils::resolve_plain(c.text);
        EXPECT_EQ(got, c.want) << "text: '" << c.text << "' got " << got.dump();
        EXPECT_EQ(got.type(), c.want.type()) << "text: '" << c.text << "'";
    }
    // Infinity and NaN are checked by class because NaN never compares equal, not even to itself.
    EXPECT_TRUE(std::isinf(YamlUtils::resolve_plain("-.inf").get<double>()));
    EXPECT_TRUE(std::isnan(YamlUtils::resolve_plain(".nan").get<double>()));
}

TEST(YamlUtils, QuotedAndTaggedScalarsStayText) {
    // Quotes keep 22 and off as text and !!str keeps 1.5 as text, while !!int turns the quoted '7'
    // into the number 7. An empty quoted scalar is an empty string, but a key with no value at all
    // (f) is null.
    Value doc = YamlUtils::load("a: '22'\nb: \"off\"\nc: !!str 1.5\nd: !!int '7'\ne: ''\nf:\n");
    EXPECT_EQ(doc["a"], "22");
    EXPECT_EQ(doc["b"], "off");
    EXPECT_EQ(doc["c"], "1.5");
    EXPECT_EQ(doc["d"], 7);
    EXPECT_EQ(doc["e"], "");
    EXPECT_TRUE(doc["f"].is_null());
}

TEST(YamlUtils, RoundTripKeepsTypesOrderAndUnicode) {
    // Holds strings that would resolve to other types if written plain ("22", "off", "1e3",
    // "0755", "0x10", a date, a clock time). It also has text with a newline, a colon, a leading
    // hash or a leading space, a float 2.0 with no fraction, non-ASCII text and empty containers.
    // Dumping and loading must give back an equal Value.
    Value doc = Value::parse(R"({"zeta": {"ssh_port": "22", "port": 22, "flag": "off", "on": true,
        "exp": "1e3", "ratio": 2.0, "big": 1e20, "empty": "", "none": null, "date": "2024-01-02",
        "clock": "12:30", "octal": "0755", "hex": "0x10", "name": "数据库", "multi": "a\nb: c",
        "colon": "a: b", "hash": "# not a comment", "lead": " x"},
        "alpha": [1, "2", [], {}, {"k": "v"}]})");
    std::string text = YamlUtils::dump(doc);
    EXPECT_NE(text.find("数据库"), std::string::npos) << text;  // written unescaped
    EXPECT_LT(text.find("zeta"), text.find("alpha")) << "insertion order kept";
    Value back = YamlUtils::load(text);
    EXPECT_EQ(back, doc) << text;
    // Equality alone could let 2.0 come back as the integer 2, so the float type is checked on its
    // own.
    EXPECT_EQ(back["zeta"]["ratio"].type(), Value::value_t::number_float) << text;

    // The second argument sorts keys, so alpha now comes before zeta, the reverse of insertion
    // order.
    std::string sorted = YamlUtils::dump(doc, true);
    EXPECT_LT(sorted.find("alpha"), sorted.find("zeta"));
}

TEST(YamlUtils, ErrorsNameFileAndLine) {
    TempDir dir;
    std::string p = dir.write("bad.yml", "a: 1\nb: [1, 2\nc: 3\n");
    try {
        YamlUtils::load_file(p);
        FAIL() << "no error";
    } catch (const YamlError& e) {
        EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
        EXPECT_GE(e.line(), 2);
    }
    // A second document after ---, a python object tag and a missing file each raise YamlError
    // rather than being ignored.
    EXPECT_THROW(YamlUtils::load("a: 1\n---\nb: 2\n"), YamlError);
    EXPECT_THROW(YamlUtils::load("a: !!python/object:os.system x\n"), YamlError);
    EXPECT_THROW(YamlUtils::load_file(dir.file("missing.yml")), YamlError);
}

// Ten anchors, each a list of ten aliases to the one before. The text stays under a kilobyte, yet
// j expands to 10^10 leaves (a holds 10, b 100, and so on), so loading must stop with the alias
// message.
TEST(YamlUtils, AliasExpansionIsBounded) {
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c, ++prev) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + prev;
        bomb += "]\n";
    }
    try {
        YamlUtils::load(bomb);
        ADD_FAILURE() << "the bomb was loaded";
    } catch (const YamlError& e) {
        EXPECT_NE(std::string(e.what()).find("aliases expand to more than"), std::string::npos) << e.what();
    }
    // A document that is simply large is not said to be an alias bomb.
    std::string big = "[";
    // 1000001 zeros plus the list itself exceed the 1000000-node limit the message names. The
    // message must not mention aliases, so the two limits are reported apart.
    for (int i = 0; i < 1000001; ++i) big += i ? ",0" : "0";
    big += "]";
    try {
        YamlUtils::load(big);
        ADD_FAILURE() << "the large document was loaded";
    } catch (const YamlError& e) {
        EXPECT_NE(std::string(e.what()).find("document too large: more than 1000000 nodes"), std::string::npos)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find("alias"), std::string::npos) << e.what();
    }
}

// Few nodes, many bytes: a long text aliased many times, in the shapes a
// document can take (a scalar, a mapping holding it, a list of it, an alias
// of an alias), at two text sizes 10x apart. Past 64 MiB of expanded text
// the document is refused; the same shape with a few aliases loads whole.
TEST(YamlUtils, AliasExpansionIsBoundedByBytes) {
    // anchor writes the anchor a around the text. In the alias of alias shape, z anchors the text
    // and a is a list holding *z, so each *a reaches the text through two aliases.
    struct Shape {
        const char* name;
        std::string (*anchor)(const std::string& text);
    };
    const Shape shapes[] = {
        {"scalar", [](const std::string& t) { return "a: &a " + t + "\n"; }},
        {"mapping", [](const std::string& t) { return "a: &a {k: " + t + "}\n"; }},
        {"list", [](const std::string& t) { return "a: &a [" + t + ", " + t + "]\n"; }},
        {"alias of alias", [](const std::string& t) { return "z: &z " + t + "\na: &a [*z]\n"; }},
    };
    // Builds the anchored text followed by a list b of that many *a entries. At 100 KiB of text
    // and 1000 aliases the scalar shape expands to 102400000 bytes, about 98 MiB, past 64 MiB; the
    // list shape holds the text twice and is larger still.
    auto document = [](const Shape& shape, size_t text_bytes, int aliases) {
        std::string doc = shape.anchor(std::string(text_bytes, 'x'));
        doc += "b:\n";
        for (int i = 0; i < aliases; ++i) doc += "  - *a\n";
        return doc;
    };
    for (const Shape& shape : shapes) {
        for (size_t text_bytes : {size_t{100} << 10, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(text_bytes) + " bytes");
            try {
                YamlUtils::load(document(shape, text_bytes, 1000));
                ADD_FAILURE() << "the document was loaded";
            } catch (const YamlError& e) {
                EXPECT_NE(std::string(e.what()).find("aliases expand to more than 64 MiB"), std::string::npos)
                    << e.what();
            }
            // Ten aliases of 1 MiB come to about 10 MiB, or 20 MiB for the list shape, which is
            // under the limit, so the document loads and b holds all 10 entries.
            Value small = YamlUtils::load(document(shape, text_bytes, 10));
            EXPECT_EQ(small["b"].size(), 10u);
        }
    }
}

// A.txt holds valid YAML yet yields no value, as does a missing .yml file. A .yaml file that fails
// to parse throws with a fixed message prefix instead.
TEST(YamlUtils, ReadYamlDataOnlyReadsYamlFiles) {
    TempDir dir;
    dir.write("a.txt", "a: 1\n");
    EXPECT_FALSE(YamlUtils::read_yaml_data(dir.file("a.txt")).has_value());
    EXPECT_FALSE(YamlUtils::read_yaml_data(dir.file("none.yml")).has_value());
    dir.write("bad.yaml", "a: [\n");
    try {
        YamlUtils::read_yaml_data(dir.file("bad.yaml"));
        FAIL();
    } catch (const YamlError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error loading YAML from file, error: ", 0), 0u) << e.what();
    }
    // The append call must merge k2 into the mapping already in out.yml, so reading back gives
    // both keys in one object.
    YamlUtils::write_yaml_data(Value{{"k", "v"}}, dir.file("out.yml"));
    YamlUtils::write_yaml_data_append(Value{{"k2", 2}}, dir.file("out.yml"));
    EXPECT_EQ(*YamlUtils::read_yaml_data(dir.file("out.yml")), (Value{{"k", "v"}, {"k2", 2}}));
}

}  // namespace yaml_utils_test
