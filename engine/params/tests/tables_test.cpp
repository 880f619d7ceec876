/*
 * Tests the parameter-table helpers: a JSON reader that builds either a general document or a
 * struct through a schema, a position search and bracket over number lists, key-text parsing,
 * UTF-8 checks, reading override text named by an environment variable, and the embedded texts.
 * Schema reading goes through parse_pair, which passes a Shape of known member names to parse with
 * a builder that pulls fields out of the resulting Json. The only shared state is temp files and
 * one environment variable, which each override test sets and unsets itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/params/tables.hpp"

using namespace corvalune;
using namespace corvalune::tables;
using namespace std::string_literals;

namespace {

// Used as a search input; since every comparison with NaN is false, position gives 0 and bracket
// gives lower 0, upper 1, weight 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A small schema for the reader tests: "a" required, "b" optional.
struct Pair {
    double a = 0;
    // Stays empty both when "b" is absent and when it is null.
    std::optional<double> b;
};

constexpr std::array<std::string_view, 2> kPairNames{"a", "b"};
// Given to read_json, this shape drops members other than "a" and "b", so the document holds only
// what the builder reads.
constexpr Shape kPairShape{kPairNames};

// Errors come either from the reader (syntax, duplicates, depth) or from the builder: required
// gives "missing field `a`" and number refuses null or a string.
Result<Pair> parse_pair(std::string_view text) {
    return parse<Pair>(text, kPairShape, [](const Json& json) {
        const Fields f(json, kPairNames);
        Pair p;
        p.a = number(f.required("a"));
        // number_or_null turns a JSON null into an empty optional, so {"b": null} leaves b unset
        // while still counting as present.
        if (const Json* b = f.optional("b")) p.b = number_or_null(*b);
        return p;
    });
}

// Builds depth nested empty arrays; for example, nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// The two huge integers lie outside 64-bit integer ranges (2^64 and -2^63), so they must be read
// as doubles and not overflow.
TEST(JsonReading, Accepted) {
    const struct {
        const char* text;
        double a;
        std::optional<double> b;
    } cases[] = {
        {R"({"a": 1})", 1, std::nullopt},
        {" \t\r\n{\"a\": 2.5}\n\r\t ", 2.5, std::nullopt},            // surrounding white space
        {R"({"b": 3, "a": -4e2})", -400, 3},                         // any order, exponents
        {R"({"a": 1, "b": null})", 1, std::nullopt},                 // null where allowed
        {R"({"x": [1, {"y": "z"}], "a": 1, "x": true})", 1, std::nullopt},  // unknown members, even twice
        {R"({"a": 18446744073709551616})", 18446744073709551616.0, std::nullopt},
        {R"({"a": -9223372036854775808})", -9223372036854775808.0, std::nullopt},
        {R"({"a": -0, "b": 0})", -0.0, 0.0},
        {R"({"a": 0, "b": -0.0})", 0.0, -0.0},
    };
    for (const auto& c : cases) {
        const auto p = parse_pair(c.text);
        ASSERT_TRUE(p.ok()) << c.text << ": " << p.error();
        EXPECT_EQ(p->a, c.a) << c.text;
        EXPECT_EQ(p->b, c.b) << c.text;
        // The sign of a zero is read too.
        EXPECT_EQ(std::signbit(p->a), std::signbit(c.a)) << c.text;
        // Only compared when both sides hold a value; for the cases without "b" both are empty.
        if (p->b && c.b) {
            EXPECT_EQ(std::signbit(*p->b), std::signbit(*c.b)) << c.text;
        }
    }
}

TEST(JsonReading, Refused) {
    const struct {
        std::string text;
        // An empty part always matches, because find("") returns 0.
        const char* error;  // a part of the message, or "" for any
    } cases[] = {
        {R"({"a": 1, "a": 2})", "duplicate field `a`"},
        {R"({"b": 1})", "missing field `a`"},
        {R"({"a": null})", "invalid type: null, expected f64"},
        {R"({"a": "1"})", "invalid type: string"},
        {R"([1])", "expected struct"},
        {R"({"a": 1} x)", "line 1"},
        {R"({"a": 1}{})", ""},
        {R"({"a": 1,})", ""},
        {R"({"a": 01})", ""},
        {R"({"a": NaN})", ""},
        {R"({"a": 1e400})", ""},  // too large for a double
        {"{\"a\": 1} \f", ""},    // form feed is not JSON white space
        {"\xEF\xBB\xBF{\"a\": 1}", ""},  // no byte-order mark
        {"{\"a\": 1 /* c */}", ""},
        {"", ""},
        {"{\"a\": 1, \"b\": \"\xFF\"}", ""},  // invalid UTF-8 in a string
        {std::string("{\"a\": 1}\0x", 10), "trailing characters at line 1 column 9"},  // a NUL ends nothing
        {std::string("{\"a\": 1}\n\0", 10), "trailing characters at line 2 column 1"},
        {"{\"a\": 1, \"c\": " + nested(kMaxDepth) + "}", "recursion limit"},
    };
    for (const auto& c : cases) {
        const auto p = parse_pair(c.text);
        ASSERT_FALSE(p.ok()) << c.text;
        EXPECT_NE(p.error().find(c.error), std::string::npos) << c.text << ": " << p.error();
    }
    // Just inside the depth limit reads.
    EXPECT_TRUE(parse_pair("{\"a\": 1, \"c\": " + nested(kMaxDepth - 1) + "}").ok());
    // Far too deep is refused without exhausting the stack.
    EXPECT_FALSE(parse_pair(nested(1'000'000)).ok());
}

TEST(JsonReading, ErrorNamesLineAndColumn) {
    // The reader's sentence, then where it stopped.
    const struct {
        const char* text;
        const char* ending;
    } cases[] = {
        {"{\n  \"a\": 1,\n  \"b\": ]\n}", " at line 3 column 8"},
        {"{\"a\": 1e400}", " at line 1 column 11"},
        {"{\"a\": 1", " at line 1 column 7"},
    };
    for (const auto& c : cases) {
        const auto p = parse_pair(c.text);
        ASSERT_FALSE(p.ok()) << c.text;
        EXPECT_TRUE(p.error().ends_with(c.ending)) << c.text << ": " << p.error();
        EXPECT_FALSE(p.error().starts_with("parse error")) << p.error();
    }
}

TEST(JsonReading, DocumentKeepsEveryValueInOrder) {
    const auto doc = read_json(R"({"n": [1, -0.5, true, false, null, "t\u00e9"], "o": {"k": {}, "k": []}, "e": ""})");
    ASSERT_TRUE(doc.ok()) << doc.error();
    const Json root = doc->root();
    ASSERT_EQ(root.kind(), Json::Kind::object);
    ASSERT_EQ(root.size(), 3u);
    std::vector<std::string_view> names;
    for (const Json& member : root.items()) names.push_back(member.name());
    EXPECT_EQ(names, (std::vector<std::string_view>{"n", "o", "e"}));

    const Json n = *root.items().begin();
    ASSERT_EQ(n.kind(), Json::Kind::array);
    EXPECT_EQ(n.size(), 6u);
    std::vector<Json> items;
    for (const Json& item : n.items()) items.push_back(item);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].number(), 1.0);
    EXPECT_EQ(items[1].number(), -0.5);
    EXPECT_TRUE(items[2].flag());
    EXPECT_EQ(items[3].kind(), Json::Kind::boolean);
    EXPECT_FALSE(items[3].flag());
    EXPECT_EQ(items[4].kind(), Json::Kind::null);
    EXPECT_EQ(items[5].text(), "t\xC3\xA9");
    EXPECT_EQ(items[0].name(), "");  // an item has no name

    // A repeated member name is kept twice; nested empties close where they open.
    const Json o = *++root.items().begin();
    ASSERT_EQ(o.size(), 2u);
    std::vector<Json::Kind> kinds;
    for (const Json& member : o.items()) {
        EXPECT_EQ(member.name(), "k");
        EXPECT_EQ(member.size(), 0u);
        kinds.push_back(member.kind());
    }
    EXPECT_EQ(kinds, (std::vector<Json::Kind>{Json::Kind::object, Json::Kind::array}));
    Json e = root;
    // Json values can be assigned, and the loop leaves e holding the last member.
    for (const Json& member : root.items()) e = member;
    EXPECT_EQ(e.name(), "e");
    EXPECT_EQ(e.kind(), Json::Kind::string);
    EXPECT_EQ(e.text(), "");
}

TEST(JsonReading, MembersOutsideTheShapeLeaveNothingBehind) {
    // However large an unknown member is, the document holds only what the
    // schema reads: the object, the names "a" and "b" and their values.
    std::string zeros = "[0";
    // Each repetition adds several nested values, so the unknown member alone would hold tens of
    // thousands of entries.
    for (int i = 0; i < 10000; ++i) zeros += ",[[],{\"q\":[0,0]},0]";
    zeros += "]";
    for (const std::string& text : {R"({"a": 1, "b": 2})"s, "{\"x\": " + zeros + ", \"a\": 1, \"y\": \"long text\", \"b\": 2}"s,
                                    "{\"a\": 1, \"b\": 2, \"x\": {\"a\": " + zeros + "}}"s}) {
        const auto doc = read_json(text, &kPairShape);
        ASSERT_TRUE(doc.ok()) << doc.error();
        // Five entries: the object, the name "a", its value, the name "b" and its value.
        EXPECT_EQ(doc->entries(), 5u);
        const auto p = parse_pair(text);
        ASSERT_TRUE(p.ok()) << p.error();
        EXPECT_EQ(p->a, 1);
        EXPECT_EQ(p->b, 2);
    }
    // Without a shape everything is kept.
    EXPECT_GT(read_json("{\"x\": " + zeros + ", \"a\": 1}").value().entries(), 50000u);

    // Nested shapes: members named at every level, the rest of each level passed over.
    static constexpr std::array<std::string_view, 1> kInner{"v"};
    static constexpr Shape kRecord{kInner};
    // No names and no member shapes; the third argument is applied to every item of an array or
    // every member of an object, so it serves the "list" array and the "map" object alike.
    static constexpr Shape kRecords{{}, nullptr, &kRecord};
    static constexpr std::array<std::string_view, 2> kOuter{"list", "map"};
    // Matched to kOuter by index: "list" and "map" each get a shape whose items are records.
    static constexpr std::array<Shape, 2> kOuterMembers{kRecords, Shape{{}, nullptr, &kRecord}};
    static constexpr Shape kTop{kOuter, kOuterMembers.data()};
    const auto doc = read_json(
        R"({"list": [{"v": 1, "w": [2]}, {"w": 3}], "map": {"k1": {"v": 4, "z": 5}}, "other": 6})", &kTop);
    ASSERT_TRUE(doc.ok()) << doc.error();
    std::vector<double> values;
    for (const Json& outer : doc->root().items())
        for (const Json& record : outer.items()) {
            // The first record keeps only "v" and the second, with only "w", comes out empty.
            EXPECT_LE(record.size(), 1u);
            for (const Json& v : record.items()) {
                EXPECT_EQ(v.name(), "v");
                values.push_back(v.number());
            }
        }
    EXPECT_EQ(values, (std::vector<double>{1, 4}));
    // The top object; "list" and its array, a record with "v" and 1, an empty
    // record; "map" and its object, "k1" and its record, "v" and 4.
    EXPECT_EQ(doc->entries(), 1u + 2 + (1 + 2) + 1 + 2 + (2 + 2));
}

// On an ascending list the result is the count of entries at or below x. Infinities clamp to the
// ends, and the result never exceeds the size.
TEST(PositionSearch, Lists) {
    const struct {
        std::vector<double> list;
        double x;
        std::size_t position;
    } cases[] = {
        {{}, 5, 0},
        {{35, 61, 91, 124}, 20, 0},
        {{35, 61, 91, 124}, 35, 1},
        {{35, 61, 91, 124}, 48, 1},
        {{35, 61, 91, 124}, 61, 2},
        {{35, 61, 91, 124}, 123.9, 3},
        {{35, 61, 91, 124}, 124, 4},
        {{35, 61, 91, 124}, 127, 4},
        {{35, 61, 91, 124}, kNaN, 0},
        {{35, 61, 91, 124}, -std::numeric_limits<double>::infinity(), 0},
        {{35, 61, 91, 124}, std::numeric_limits<double>::infinity(), 4},
        {{1, 1, 1}, 1, 3},                  // equal entries: all are <= x
        {{1}, 0, 0},
        {{1}, 1, 1},
        {{5, 1, 9, 2, 7}, 3, 2},            // not ascending: the halving walk fixes the answer
        {{5, 1, 9, 2, 7}, 8, 2},
        {{5, 1, 9, 2, 7}, 0, 0},
        {{9, 8, 7, 6}, 7.5, 4},
    };
    for (const auto& c : cases) {
        const std::size_t p = position(c.list, c.x);
        EXPECT_EQ(p, c.position) << "x=" << c.x << " size=" << c.list.size();
        EXPECT_LE(p, c.list.size());
    }
}

TEST(PositionSearch, MatchesCountOfEntriesAtOrBelowOnAscendingLists) {
    std::vector<double> list;
    for (int n = 0; n < 40; ++n) {
        // Steps of 0.5 hit each entry exactly as well as the gaps between entries and both ends.
        for (double x = -1; x <= n + 1; x += 0.5) {
            std::size_t count = 0;
            for (double v : list) count += v <= x;
            ASSERT_EQ(position(list, x), count) << n << " " << x;
        }
        list.push_back(n);
    }
}

// At 48 the weight is (48 - 35) / (61 - 35) = 0.5. Below the first entry the bracket is 0 and 1
// with weight 0, and at or past the last entry both indices are 3.
TEST(PositionSearch, Bracket) {
    const std::vector<double> list{35, 61, 91, 124};
    const struct {
        double x;
        std::size_t lower, upper;
        double weight;
    } cases[] = {
        {20, 0, 1, 0}, {35, 0, 1, 0}, {48, 0, 1, 0.5}, {91, 2, 3, 0}, {124, 3, 3, 0}, {200, 3, 3, 0}, {kNaN, 0, 1, 0},
    };
    for (const auto& c : cases) {
        const Bracket b = bracket(list, c.x);
        EXPECT_EQ(b.lower, c.lower) << c.x;
        EXPECT_EQ(b.upper, c.upper) << c.x;
        EXPECT_DOUBLE_EQ(b.weight, c.weight) << c.x;
    }
    // With one entry, lower and upper are both index 0.
    const Bracket one = bracket(std::vector<double>{5}, 7);
    EXPECT_EQ(one.lower, 0u);
    EXPECT_EQ(one.upper, 0u);
}

TEST(KeyText, DecimalZeroTo255WithOptionalPlus) {
    const struct {
        const char* text;
        std::optional<int> key;
    } cases[] = {
        {"21", 21}, {"+21", 21}, {"0", 0}, {"255", 255}, {"0021", 21}, {"256", std::nullopt},
        {"-3", std::nullopt}, {"-0", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {" 21", std::nullopt}, {"21 ", std::nullopt}, {"2.0", std::nullopt}, {"++1", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto key = parse_key(c.text);
        ASSERT_EQ(key.has_value(), c.key.has_value()) << c.text;
        if (key) {
            EXPECT_EQ(*key, *c.key) << c.text;
        }
    }
    // read_key reports why the text failed, while parse_key only reports whether it did.
    EXPECT_EQ(read_key("x").error(), "invalid digit found in string");
    EXPECT_EQ(read_key("300").error(), "number too large to fit in target type");
    // The overflow at the fourth digit is reported before the later "x", whereas in "25x0" the bad
    // digit comes first.
    EXPECT_EQ(read_key("2560x").error(), "number too large to fit in target type");
    EXPECT_EQ(read_key("25x0").error(), "invalid digit found in string");
    EXPECT_EQ(read_key("").error(), "cannot parse integer from empty string");
}

TEST(Utf8, Validation) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true}, {"plain", true}, {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x8E\xB9", true},
        {"\xC3", false},                 // cut short
        {"\xC0\xAF", false},             // overlong
        {"\xE0\x80\xAF", false},         // overlong
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xFF", false}, {"\x80", false},
        {std::string("a\0b", 3), true},  // NUL is a valid character
    };
    // Checks cut-short sequences, overlong forms, surrogates and values above U+10FFFF, and
    // accepts an embedded NUL.
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

TEST(OverrideText, OnlyReadableRegularFilesOfValidText) {
    const std::string dir = ::testing::TempDir();
    const std::string good = dir + "/corvalune_override_good.json";
    const std::string bad = dir + "/corvalune_override_bad.json";
    // Each temporary stream is closed at the end of its statement, so the file is complete before
    // it is read.
    std::ofstream(good) << "{\"x\": 1}";
    std::ofstream(bad) << "{\"x\": \"\xFF\"}";
    const char* variable = "CORVALUNE_TABLES_TEST_OVERRIDE";

    ::unsetenv(variable);
    EXPECT_FALSE(override_text(variable));
    ::setenv(variable, good.c_str(), 1);
    EXPECT_EQ(override_text(variable), "{\"x\": 1}");
    ::setenv(variable, bad.c_str(), 1);
    EXPECT_FALSE(override_text(variable));  // not UTF-8
    ::setenv(variable, (dir + "/corvalune_no_such_file.json").c_str(), 1);
    EXPECT_FALSE(override_text(variable));
    ::setenv(variable, dir.c_str(), 1);
    EXPECT_FALSE(override_text(variable));  // a folder
    ::setenv(variable, "/dev/zero", 1);
    EXPECT_FALSE(override_text(variable));  // a device: never read
    const std::string fifo = dir + "/corvalune_override_fifo";
    ::unlink(fifo.c_str());
    // If the pipe cannot be made, this case is skipped without failing the test.
    if (::mkfifo(fifo.c_str(), 0600) == 0) {
        ::setenv(variable, fifo.c_str(), 1);
        EXPECT_FALSE(override_text(variable));  // would block if opened
        ::unlink(fifo.c_str());
    }
    ::setenv(variable, (good + "\xFF").c_str(), 1);
    // The path itself holds an invalid UTF-8 byte, so it is refused before any file lookup.
    EXPECT_FALSE(override_text(variable));  // the variable itself is not valid text
    ::unsetenv(variable);
}

TEST(OverrideText, RefusesFilesAboveTheSizeLimit) {
    const std::string big = ::testing::TempDir() + "/corvalune_override_big.json";
    {
        // The inner scope closes the stream before truncate resizes the file.
        std::ofstream out(big);
        out << "{}";
    }
    // Extending the file by truncate gives one byte over the limit without writing that much data.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxFileBytes) + 1), 0);
    ::setenv("CORVALUNE_TABLES_TEST_OVERRIDE", big.c_str(), 1);
    EXPECT_FALSE(override_text("CORVALUNE_TABLES_TEST_OVERRIDE"));
    ::unsetenv("CORVALUNE_TABLES_TEST_OVERRIDE");
    ::unlink(big.c_str());
}

TEST(Embedded, EveryTextIsValidJson) {
    // Walks every value from 0 to residual, so this relies on the enum values running without gaps
    // up to residual.
    for (int i = 0; i <= static_cast<int>(Embedded::residual); ++i) {
        const std::string_view text = embedded(static_cast<Embedded>(i));
        EXPECT_FALSE(text.empty()) << i;
        EXPECT_TRUE(valid_utf8(text)) << i;
        const auto json = read_json(text);
        // error() is only called on failure, so the ternary avoids calling it on a successful
        // result.
        EXPECT_TRUE(json.ok()) << i << ": " << (json.ok() ? "" : json.error());
    }
}
