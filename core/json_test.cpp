#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelvane::core {
namespace {

TEST(JsonTest, WriterIsCompactSortedAndLeavesSlashes) {
  JSON v = {{"b", 1}, {"a", JSON::array({true, nullptr})}};
  EXPECT_EQ(v.encoded(), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(v.encoded().size(), 23u);
  EXPECT_EQ(JSON("a/b").encoded(), R"("a/b")");
  EXPECT_EQ(JSON("q\"\\\n\x01\x7f").encoded(), "\"q\\\"\\\\\\n\\u0001\x7f\"");
  EXPECT_EQ(JSON("é😀").encoded(), "\"é😀\"");
  // Invalid UTF-8 built in code still writes valid JSON.
  EXPECT_EQ(JSON(std::string("a\xff"
                             "b"))
                .encoded(),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonTest, NonFiniteDoubleNullsTheWholeDocument) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    JSON v = {{"ok", 1}, {"deep", JSON::array({JSON{{"x", d}}})}};
    EXPECT_EQ(v.encoded(), "null");
    EXPECT_EQ(v.text(), "null");
  }
}

TEST(JsonTest, DoublesStayDoublesThroughTheWriter) {
  for (double d : {3.0, -0.0, 0.1, 1e300, -2.5e-7, 9223372036854775808.0}) {
    JSON back = JSON::parse(JSON(d).encoded());
    ASSERT_TRUE(back.isDouble()) << JSON(d).encoded();
    EXPECT_EQ(*back.asDouble(), d);
  }
}

TEST(JsonTest, BuildersAndLookups) {
  JSON v = {{"k", 1}, {"k", 2}, {"n", nullptr}};
  ASSERT_NE(v["k"], nullptr);
  EXPECT_EQ(*v["k"], JSON(2));
  ASSERT_NE(v["n"], nullptr);
  EXPECT_TRUE(v["n"]->isNull());
  EXPECT_EQ(v["missing"], nullptr);
  EXPECT_EQ(JSON::array({1})["k"], nullptr);
  EXPECT_EQ(JSON("k")["k"], nullptr);

  std::vector<std::string> names{"x", "y"};
  std::map<std::string, int> counts{{"b", 2}, {"a", 1}};
  std::optional<int> none;
  JSON built = {{"names", names}, {"counts", counts}, {"none", none}, {"size", names.size()}};
  EXPECT_EQ(built.encoded(), R"({"counts":{"a":1,"b":2},"names":["x","y"],"none":null,"size":2})");
  JSON big(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(big.isDouble());

  JSON grown;
  grown.set("a", 1).set("b", JSON::object());
  grown.erase("a");
  EXPECT_EQ(grown.encoded(), R"({"b":{}})");
}

TEST(JsonTest, AccessorsAndIntRange) {
  struct Case {
    JSON value;
    std::optional<std::int64_t> asInt;
  };
  const Case cases[] = {
      {JSON(3.0), 3},
      {JSON(3.5), std::nullopt},
      {JSON(9223372036854775808.0), std::nullopt},
      {JSON(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
      {JSON(std::nan("")), std::nullopt},
      {JSON(std::numeric_limits<double>::infinity()), std::nullopt},
      {JSON(1e300), std::nullopt},
      {JSON(7), 7},
      {JSON(true), std::nullopt},
      {JSON("7"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.asInt(), c.asInt) << c.value.encoded();
  EXPECT_EQ(JSON(2).asNumber(), 2.0);
  EXPECT_EQ(JSON(true).asNumber(), std::nullopt);
  EXPECT_EQ(JSON(1).asBool(), std::nullopt);
  EXPECT_EQ(JSON(1).asString(), nullptr);
}

TEST(JsonTest, EqualityIsStrictByCase) {
  EXPECT_NE(JSON(1), JSON(1.0));
  EXPECT_NE(JSON(std::nan("")), JSON(std::nan("")));
  EXPECT_EQ(JSON(0.0), JSON(-0.0));
  EXPECT_EQ(JSON(nullptr), JSON());
  EXPECT_EQ((JSON{{"a", 1}, {"b", 2}}), (JSON{{"b", 2}, {"a", 1}}));
  EXPECT_NE(JSON::array({1, 2}), JSON::array({2, 1}));
}

TEST(JsonTest, ParseChoosesTheCase) {
  struct Case {
    const char* text;
    JSON::Type type;
  };
  const Case cases[] = {
      {"1", JSON::Type::Int},          {"-9223372036854775808", JSON::Type::Int},
      {"1.5", JSON::Type::Double},     {"9223372036854775808", JSON::Type::Double},
      {"1e3", JSON::Type::Double},     {"true", JSON::Type::Bool},
      {"\"s\"", JSON::Type::String},   {"null", JSON::Type::Null},
      {" [1,{}] ", JSON::Type::Array}, {R"({"a":{"b":[]}})", JSON::Type::Object},
  };
  for (const auto& c : cases) EXPECT_EQ(JSON::parse(c.text).type(), c.type) << c.text;
  EXPECT_EQ(JSON::parse(R"({"a/b":"\u00e9\/"})"), (JSON{{"a/b", "é/"}}));
  EXPECT_EQ(*JSON::parse(R"({"k":1,"k":2})")["k"], JSON(2));
}

TEST(JsonTest, ParseRefusesBadInput) {
  const std::string bad[] = {
      "",
      "{",
      "[1,]",
      "01",
      "nul",
      "{\"a\" 1}",
      "1 2",
      "'x'",
      "[1] x",
      "1e400000",
      "\"\xff\"",
      "\"\xc0\xaf\"",              // overlong
      "\"\xed\xa0\x80\"",          // encoded surrogate
      R"("\ud800")",               // lone surrogate escape
      std::string("\"a\0b\"", 5),  // raw control character
  };
  for (const auto& text : bad) {
    EXPECT_THROW(JSON::parse(text), JsonError) << text;
    EXPECT_FALSE(JSON::tryParse(text).has_value());
  }
  try {
    JSON::parse("[");
  } catch (const JsonError& e) {
    EXPECT_EQ(e.code(), "invalid_json");
  }
}

TEST(JsonTest, NestingDepthIsLimited) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(JSON::parse(nested(JSON::maxDepth)));
  EXPECT_THROW(JSON::parse(nested(JSON::maxDepth + 1)), JsonError);
  EXPECT_THROW(JSON::parse(nested(100000)), JsonError);
  EXPECT_THROW(JSON::parse(std::string(100000, '[')), JsonError);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_THROW(JSON::parse(objects), JsonError);
}

TEST(JsonTest, RoundTripKeepsEveryValue) {
  JSON v = {{"s", "line\nbreak \"quoted\" / tab\t"},
            {"i", -42},
            {"d", 2.5},
            {"b", false},
            {"n", nullptr},
            {"a", JSON::array({JSON::object(), JSON::array(), "é"})}};
  EXPECT_EQ(JSON::parse(v.encoded()), v);
  EXPECT_EQ(JSON::parse(v.encoded()).encoded(), v.encoded());
}

}  // namespace
}  // namespace kelvane::core
