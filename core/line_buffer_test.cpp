#include "core/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::core {
namespace {

using Lines = std::vector<std::string>;

TEST(LineBuffer, CutsLinesAcrossAppends) {
  struct Step {
    std::string bytes;
    Lines expected;
  };
  const std::vector<Step> steps = {
      {"{\"a\":1}\n{\"b\":2}\n{\"c\"", {"{\"a\":1}", "{\"b\":2}"}},
      {":3}\n", {"{\"c\":3}"}},
      {"\n\n", {}},        // empty lines are skipped
      {"x\r\n", {"x\r"}},  // CR stays part of the line
      {"sp", {}},
      {"lit", {}},
      {"\nend\n", {"split", "end"}},
  };
  LineBuffer buffer(64);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.bytes);
    EXPECT_EQ(buffer.append(step.bytes), step.expected);
  }
  EXPECT_EQ(buffer.pendingSize(), 0u);
}

TEST(LineBuffer, LimitAppliesToTheUnfinishedTail) {
  LineBuffer exact(65536);
  EXPECT_TRUE(exact.append(std::string(65536, 'a')).empty());
  EXPECT_THROW(exact.append("a"), LineBuffer::LineTooLong);

  // A whole line longer than the limit passes when it arrives in one piece.
  LineBuffer whole(8);
  EXPECT_EQ(whole.append(std::string(20, 'b') + "\n"), Lines{std::string(20, 'b')});

  // The lines found in the failing append are lost with it.
  LineBuffer lost(4);
  EXPECT_THROW(lost.append("ok\nfar too long"), LineBuffer::LineTooLong);
  EXPECT_EQ(LineBuffer::maxLine, 1048576);
}

}  // namespace
}  // namespace kelvane::core
