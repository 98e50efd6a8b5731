/*
 * These tests run each body reader inside outcome(), which turns a refusal into the text
 * "Invalid". That lets one table per test hold accepted values and refusals side by side. The
 * tests cover the general field readers, the ICE server list and integer query values, each
 * compared by JSON equality with the case name attached.
 */
#include "host/controller/body_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/controller/controller_errors.h"

namespace kelvane::host::controller {
namespace {

using core::JSON;

// Runs a reader and gives its result as JSON, or "Invalid" when it refused.
JSON outcome(const std::function<JSON()>& read) {
  // Only Invalid is caught; any other exception leaves outcome() and fails the test instead of
  // being counted as a refusal.
  try {
    return read();
  } catch (const Invalid&) {
    // None of the cases reads a value whose text is "Invalid", so this marker cannot be mistaken
    // for a real result.
    return JSON("Invalid");
  }
}

// The caller must pass a JSON object, because the pointer from asObject() is dereferenced
// unchecked; every call here passes an object literal.
Body body(JSON value) { return *value.asObject(); }

TEST(BodyFields, ReadersFollowTheirRules) {
  // The fixture holds one member per kind of value the readers must tell apart. The key "none" is
  // left out on purpose, so every "missing" case looks it up.
  const Body b = body(JSON{{"text", "hello"},
                           {"null", nullptr},
                           {"three", 3},
                           {"threePointZero", 3.0},
                           {"threePointFive", 3.5},
                           {"digitText", "3"},
                           {"flag", false},
                           {"astral", "\xF0\x9F\x98\x80"},  // one character, two units
                           {"object", JSON{{"a", 1}}},
                           {"big", 1e300}});
  // This predicate is the pattern that stringField checks the text against: "hello" passes it and
  // "3" does not.
  const auto isHello = [](std::string_view t) { return t == "hello"; };
  struct Case {
    const char* name;
    std::function<JSON()> read;
    JSON expected;
  };
  const std::vector<Case> cases = {
      {"string", [&] { return JSON(stringField("text", b)); }, "hello"},
      {"string missing", [&] { return JSON(stringField("none", b)); }, "Invalid"},
      {"string null", [&] { return JSON(stringField("null", b)); }, "Invalid"},
      {"string number", [&] { return JSON(stringField("three", b)); }, "Invalid"},
      {"string pattern", [&] { return JSON(stringField("text", b, isHello)); }, "hello"},
      {"string pattern fails", [&] { return JSON(stringField("digitText", b, isHello)); },
       "Invalid"},
      {"astral counts two",
       [&] {
         // The member is four bytes and one character, yet bounds of exactly 2 accept it, so the
         // length is counted in neither bytes nor characters.
         return JSON(stringField("astral", b, {}, Bounds{2, 2}));
       },
       "\xF0\x9F\x98\x80"},
      {"astral over one",
       [&] {
         // The same text fails with an upper bound of 1, which pins the count at exactly two.
         return JSON(stringField("astral", b, {}, Bounds{1, 1}));
       },
       "Invalid"},
      {"length under",
       [&] {
         // "hello" is five units long, one short of the minimum 6, so it is refused even though it
         // has the right type.
         return JSON(stringField("text", b, {}, Bounds{6, 9}));
       },
       "Invalid"},
      {"choice",
       [&] {
         // The value must be one of the listed choices; the default is used only when the member
         // is absent, never for a value outside the list.
         return JSON(choiceField("text", {"x", "hello"}, std::nullopt, b));
       },
       "hello"},
      {"choice default", [&] { return JSON(choiceField("none", {"x"}, "dflt", b)); }, "dflt"},
      {"choice outside despite default", [&] { return JSON(choiceField("text", {"x"}, "x", b)); },
       "Invalid"},
      {"choice missing no default",
       [&] { return JSON(choiceField("none", {"x"}, std::nullopt, b)); }, "Invalid"},
      {"int", [&] { return JSON(intField("three", std::nullopt, std::nullopt, b)); }, 3},
      {"int from 3.0",
       [&] { return JSON(intField("threePointZero", std::nullopt, std::nullopt, b)); }, 3},
      {"int from 3.5",
       [&] { return JSON(intField("threePointFive", std::nullopt, std::nullopt, b)); }, "Invalid"},
      {"int from text", [&] { return JSON(intField("digitText", std::nullopt, std::nullopt, b)); },
       "Invalid"},
      {"int huge double", [&] { return JSON(intField("big", std::nullopt, std::nullopt, b)); },
       "Invalid"},
      {"int over max",
       [&] {
         // 3 is above the upper bound of 2, so the read is refused.
         return JSON(intField("three", Bounds{0, 2}, std::nullopt, b));
       },
       "Invalid"},
      {"int at bounds",
       [&] {
         // Bounds of {3, 3} accept 3, which shows both ends are inclusive.
         return JSON(intField("three", Bounds{3, 3}, std::nullopt, b));
       },
       3},
      {"int default unchecked",
       [&] {
         // The default 7 lies outside Bounds{60, 90} and is still returned, because defaults are
         // not checked against the bounds.
         return JSON(intField("none", Bounds{60, 90}, 7, b));
       },
       7},
      {"bool", [&] { return JSON(*boolField("flag", b)); }, false},
      {"bool missing", [&] { return JSON(boolField("none", b).has_value()); }, false},
      {"bool null", [&] { return JSON(boolField("null", b).has_value()); }, "Invalid"},
      {"optional string null", [&] { return JSON(optionalStringField("null", b).has_value()); },
       "Invalid"},
      {"optional string missing", [&] { return JSON(optionalStringField("none", b).has_value()); },
       false},
      {"object", [&] { return JSON(objectField("object", b)); }, JSON{{"a", 1}}},
      {"object missing", [&] { return JSON(objectField("none", b)); }, JSON::object()},
      {"object wrong", [&] { return JSON(objectField("text", b)); }, "Invalid"},
  };
  // The case name is streamed into the failure message so that a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.read), c.expected) << c.name;
}

// The limits are at most 8 servers, at most 8 urls per server and at most 500 characters per text;
// each case sits on one side of a limit.
TEST(BodyFields, IceServers) {
  // These two texts differ by one character, one just at the limit and one just past it.
  const std::string text500(500, 'u');
  const std::string text501(501, 'u');
  // This builds an array of n copies of one entry, used for both the inputs and the expected
  // outputs.
  auto list = [](std::size_t n, JSON entry) {
    JSON a = JSON::array();
    for (std::size_t i = 0; i < n; ++i) a.push(entry);
    return a;
  };
  // A minimal valid server, which passes through unchanged.
  const JSON plain{{"urls", "stun:example.test"}};
  struct Case {
    const char* name;
    JSON servers;
    JSON expected;
  };
  const std::vector<Case> cases = {
      {"eight", list(8, plain), list(8, plain)},
      {"nine", list(9, plain), "Invalid"},
      {"not an array", plain, "Invalid"},
      {"empty urls list", list(1, JSON{{"urls", JSON::array()}}),
       list(1, JSON{{"urls", JSON::array()}})},
      {"nine urls", list(1, JSON{{"urls", list(9, "stun:a")}}), "Invalid"},
      {"url of 500", list(1, JSON{{"urls", text500}}), list(1, JSON{{"urls", text500}})},
      {"url of 501 in a list", list(1, JSON{{"urls", list(1, text501)}}), "Invalid"},
      {"no urls", list(1, JSON{{"username", "u"}}), "Invalid"},
      {"urls a number", list(1, JSON{{"urls", 5}}), "Invalid"},
      {"credential of 501", list(1, JSON{{"urls", "a"}, {"credential", text501}}), "Invalid"},
      {"username null", list(1, JSON{{"urls", "a"}, {"username", nullptr}}), "Invalid"},
      {"extra members dropped",
       list(1, JSON{{"urls", "a"}, {"username", "u"}, {"credential", "c"}, {"x", 1}}),
       list(1, JSON{{"urls", "a"}, {"username", "u"}, {"credential", "c"}})},
      {"entry not an object", list(1, "stun:a"), "Invalid"},
  };
  for (const auto& c : cases) {
    // Each list is wrapped under the member name that iceServers reads.
    const Body b = body(JSON{{"ice_servers", c.servers}});
    EXPECT_EQ(outcome([&] { return JSON(iceServers("ice_servers", b)); }), c.expected) << c.name;
  }
  // A body without the member gives an empty list rather than a refusal.
  EXPECT_EQ(iceServers("ice_servers", Body{}), std::vector<JSON>{});
}

// An absent, empty or space-and-tab-only text reads as 0. Surrounding spaces and tabs are trimmed,
// but a newline is refused. A decimal or exponent form is accepted only when its value is a whole
// number within the int64 range.
TEST(BodyFields, QueryInt) {
  struct Case {
    std::optional<std::string> text;
    JSON expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"", 0},
      {"  \t ", 0},
      {"30", 30},
      {"30.0", 30},
      {" 30\t", 30},
      {"+30", 30},
      {"-7", -7},
      {"3e1", 30},
      {"30.5", "Invalid"},
      {"word", "Invalid"},
      {"30x", "Invalid"},
      {"\n30", "Invalid"},
      {"inf", "Invalid"},
      {"nan", "Invalid"},
      {"1e19", "Invalid"},
      {"9223372036854775808", "Invalid"},
      {"-9223372036854775808", INT64_MIN},
      {"+-3", "Invalid"},
      {"0x10", "Invalid"},
      {"1e400", "Invalid"},
  };
  for (const auto& c : cases) {
    // An absent text is labelled "<absent>" in failure messages.
    EXPECT_EQ(outcome([&] { return JSON(queryInt(c.text)); }), c.expected)
        << c.text.value_or("<absent>");
  }
}

}  // namespace
}  // namespace kelvane::host::controller
