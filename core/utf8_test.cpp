#include "core/utf8.h"

#include <gtest/gtest.h>

namespace kelvane::core {
namespace {

TEST(CharacterCount, CountsUserPerceivedCharacters) {
  struct Case {
    const char* text;
    std::size_t characters;
  };
  const Case cases[] = {
      {"", 0},
      {"token", 5},
      {"a\r\nb", 3},                            // CR LF is one character
      {"e\xCC\x81", 1},                         // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},  // thumbs up + skin tone
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"
       "x",
       2},  // a flag, then x
  };
  for (const auto& c : cases) EXPECT_EQ(characterCount(c.text), c.characters) << c.text;
}

TEST(Utf8, LastCharacterIsOneWholeCluster) {
  struct Case {
    const char* text;
    const char* last;
  } cases[] = {
      {"", ""},
      {"abc.", "."},
      {"line\r\n", "\r\n"},
      {"caf\x65\xcc\x81", "\x65\xcc\x81"},  // e + combining acute
      {"flag \xf0\x9f\x87\xab\xf0\x9f\x87\xb7", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7"},  // one flag
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastCharacter(c.text), c.last) << c.text;
}

}  // namespace
}  // namespace kelvane::core
