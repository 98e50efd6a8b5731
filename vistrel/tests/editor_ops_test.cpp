/*
 * Checks the editor operations against a scripted FakeWindowAccess: title matching, finding and
 * closing a place's native editor, reading the window number of an editor id, and the minimized
 * check. Failures are compared by the text the thrown CodeError carries.
 */
#include "editor_ops.h"

#include <gtest/gtest.h>

#include "fake_window_access.h"
#include "protocol.h"

namespace kelvane::vistrel {
namespace {

// Returns the what() text of a CodeError thrown by f, or "none" when f returns normally, so a call
// that succeeds where a failure is expected fails the comparison. Any other exception passes
// through.
std::string failureCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const CodeError& e) {
    return e.what();
  }
  return "none";
}

// A match needs the exact name with its case. Spaces around the name, one unsaved mark right after
// it and the editor suffix are allowed. A space before the mark, a second mark or extra characters
// ("Place10") break it, and an empty name never matches.
TEST(EditorTitle, MatchesThePlaceNameWithSuffixSpaceAndUnsavedMark) {
  struct Case {
    const char* window;
    const char* wanted;
    bool match;
  } cases[] = {
      {"Place1 - Roblox Studio", "Place1", true},
      {"Place1* - Roblox Studio", "Place1", true},
      {"Place1", "Place1", true},
      {"Place1* - Roblox Studio", "Place1*", true},
      {"  Place1  - Roblox Studio", "Place1", true},
      {"place1 - Roblox Studio", "Place1", false},
      {"Place1 * - Roblox Studio", "Place1", false},  // no trim after the mark
      {"Place1**", "Place1", false},
      {"Place1 - Roblox Studio", "", false},
      {"Place10 - Roblox Studio", "Place1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(editorTitleMatches(c.window, c.wanted), c.match) << c.window << " / " << c.wanted;
}

TEST(NativeEditor, GivesTheIdAndClosesOnlyTheWindowTheCallerMeant) {
  FakeWindowAccess fake;
  // Both windows belong to process 55 and only window 9 shows Place1, so the id is process/window,
  // "55/9". An empty expected id closes nothing.
  fake.windows = {studio(7, "Other - Roblox Studio", 55), studio(9, "Place1* - Roblox Studio", 55)};
  EXPECT_EQ(nativeEditor(fake, "Place1", ""), "55/9");
  EXPECT_TRUE(fake.closed.empty());

  // An id naming another window (8) is refused before any close request.
  EXPECT_EQ(failureCode([&] { nativeEditor(fake, "Place1", "55/8"); }), "viewport_not_found");
  EXPECT_TRUE(fake.closed.empty());

  // With the matching id, the editor is closed by its process and the window's full title, unsaved
  // mark included.
  EXPECT_EQ(nativeEditor(fake, "Place1", "55/9"), "55/9");
  ASSERT_EQ(fake.closed.size(), 1u);
  EXPECT_EQ(fake.closed[0], (std::pair<int, std::string>{55, "Place1* - Roblox Studio"}));

  // A close that reports 0 becomes viewport_unavailable.
  fake.closeResult = 0;
  EXPECT_EQ(failureCode([&] { nativeEditor(fake, "Place1", "55/9"); }), "viewport_unavailable");

  // A second window showing the place, in process 56, makes the match ambiguous.
  fake.windows.push_back(studio(11, "Place1 - Roblox Studio", 56));
  fake.closed.clear();
  EXPECT_EQ(failureCode([&] { nativeEditor(fake, "Place1", "55/9"); }), "viewport_not_found");
  EXPECT_TRUE(fake.closed.empty()) << "two windows show the place: nothing is closed";
}

// Only the part after the single slash is read, and it must be a plain decimal from 1 to
// 4294967295. A windowGone result of 1 gives true, 0 gives false and -1 gives
// viewport_unavailable.
TEST(NativeEditorGone, ReadsTheWindowNumberOfAWellFormedId) {
  FakeWindowAccess fake;
  fake.gone = 1;
  EXPECT_TRUE(nativeEditorGone(fake, "123/456"));
  EXPECT_TRUE(nativeEditorGone(fake, "anything/4294967295"));
  fake.gone = 0;
  EXPECT_FALSE(nativeEditorGone(fake, "123/456"));
  fake.gone = -1;
  EXPECT_EQ(failureCode([&] { nativeEditorGone(fake, "123/456"); }), "viewport_unavailable");
  for (const char* bad :
       {"123/0", "123/abc", "456", "1/2/3", "123/", "123/4294967296", "123/-1", "123/+4", ""}) {
    EXPECT_EQ(failureCode([&] { nativeEditorGone(fake, bad); }), "viewport_bad_request") << bad;
  }
}

TEST(StudioMinimized, AnyMatchedWindowMinimizedAndUnreadableStatesFail) {
  FakeWindowAccess fake;
  EXPECT_EQ(failureCode([&] { studioMinimized(fake, std::nullopt); }), "viewport_not_found");
  fake.windows = {studio(1, "A - Roblox Studio"), studio(2, "B - Roblox Studio")};
  fake.ax[1] = {1, 0, {}};
  fake.ax[2] = {1, 1, {}};
  // Any matched window counts, and window 2's ax result differs in its second field. The lowercase
  // filter picks window A alone, giving false.
  EXPECT_TRUE(studioMinimized(fake, std::nullopt));
  EXPECT_FALSE(studioMinimized(fake, std::string("a - roblox")));
  EXPECT_EQ(failureCode([&] { studioMinimized(fake, std::string("C")); }), "viewport_not_found");
  fake.ax[1] = {-1, 0, {}};
  EXPECT_EQ(failureCode([&] { studioMinimized(fake, std::nullopt); }), "viewport_unavailable");
}

}  // namespace
}  // namespace kelvane::vistrel
