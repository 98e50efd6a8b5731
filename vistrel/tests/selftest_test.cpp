#include "selftest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kelvane::vistrel {
namespace {

TEST(SelftestText, CheckLinesLineUpAndCountFailures) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Check check(f);
  check(true, "target \"x\"");
  check(false, "frame view hd: {ID:1 Error:viewport_no_frame}");
  check(false, "e2e: no reply");
  EXPECT_EQ(check.failures(), 2);
  std::rewind(f);
  char buf[256] = {};
  std::string all;
  while (std::fgets(buf, sizeof buf, f) != nullptr) all += buf;
  std::fclose(f);
  EXPECT_EQ(all,
            "ok   target \"x\"\n"
            "FAIL frame view hd: {ID:1 Error:viewport_no_frame}\n"
            "FAIL e2e: no reply\n");
}

TEST(SelftestText, QuotingAndBase64) {
  EXPECT_EQ(quoteText("Base\"plate\\probe\n"), R"("Base\"plate\\probe\n")");
  struct Case {
    const char* in;
    std::string want;
  };
  for (const Case& c : {Case{"aGk=", "hi"}, Case{"aGVsbG8=", "hello"},
                        Case{"aGVs*bG8=", "hel"},  // the bytes before a bad one are kept
                        Case{"", ""}}) {
    auto got = unbase64(c.in);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << c.in;
  }
}

TEST(SelftestText, PrefixedLinesAreWrittenWholeAndAPartialLastLineNever) {
  std::vector<std::string> written;
  {
    PrefixWriter w("    child: ", [&](std::string_view line) { written.emplace_back(line); });
    w.write("one\ntw");
    w.write("o\n\nthree");
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{"    child: one\n", "    child: two\n", "    child: \n"}));
}

}  // namespace
}  // namespace kelvane::vistrel
