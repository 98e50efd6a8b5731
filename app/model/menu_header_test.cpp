/*
 * Tests the menu header model. makeHeader turns the app model and a summary of its link into a
 * MenuHeader, whose second line and accessibility label are built from its fields, and the free
 * functions turn text, tones and the wall clock into what the panel and the icon draw. Each test
 * builds its inputs either directly or through the app fixture, then compares the results with
 * literal expected values.
 */
#include "app/model/menu_header.h"

#include <gtest/gtest.h>

#include "app/model/testing/app_fixture.h"

namespace kelvane::app::model {
namespace {

using namespace std::chrono_literals;
using core::DaemonState;
using core::Motion;
using testing::AppFixture;
namespace samples = core::samples;

// A work entry in the working phase with a tool set; delivered with an online status, it makes the
// header's art move as working.
core::StudioWork working() {
  core::StudioWork work;
  work.place = "Obby";
  work.phase = core::StudioWork::Phase::working;
  work.tool = "run_code";
  return work;
}

TEST(MenuHeader, NamesAccountErrorAndMotion) {
  AppFixture app;
  // Set before started(), so the model starts with this default already in place.
  app.defaults.booleans["welcomed"] = true;
  auto& model = app.started();

  // No status has been delivered yet, so there is no host or account. The second line falls back
  // to its default text and the art is still.
  auto header = makeHeader(model, core::summarize(model.link(), app.wallNow), app.wallNow);
  EXPECT_EQ(header.secondLine(), "This computer");
  EXPECT_EQ(header.moving, Motion::still);

  auto status = samples::status(samples::online());
  status.account = samples::account("ada", "Ada L");
  status.work = {working()};
  app.deliver(status);
  // The action error is set on the model after the status arrives, and makeHeader copies it into
  // the header's error field unchanged.
  model.setActionError("The host is not running.");
  header = makeHeader(model, core::summarize(model.link(), app.wallNow), app.wallNow);
  EXPECT_EQ(header.secondLine(), "Studio Mac \u00b7 @ada");
  EXPECT_EQ(header.error, "The host is not running.");
  EXPECT_EQ(header.moving, Motion::working);

  // Connected and paired but not online: the art stays still whatever the work.
  status.state = samples::connecting();
  // Only the daemon state changes here, and the same account and work are delivered again. So the
  // still art comes from the state alone.
  app.deliver(status);
  header = makeHeader(model, core::summarize(model.link(), app.wallNow), app.wallNow);
  EXPECT_EQ(header.moving, Motion::still);
}

// Each copy changes exactly one of the five fields from base, so a comparison that skipped any
// field would let that copy compare equal to base.
TEST(MenuHeader, EqualityCoversEveryShownField) {
  MenuHeader base;
  base.summary.title = "Ready";
  base.name = "Studio Mac";
  auto same = base;
  EXPECT_EQ(base, same);
  std::vector<MenuHeader> changed(5, base);
  changed[0].summary.detail = "other";
  changed[1].name = std::nullopt;
  changed[2].who = "@ada";
  // An empty error string still differs from no error, because the optional's presence alone
  // counts.
  changed[3].error = "";
  changed[4].moving = Motion::opening;
  for (const auto& other : changed) EXPECT_NE(base, other);
}

TEST(MenuHeader, AccessibilityLabelReadsThePresentTextsInOrder) {
  // Absent or empty texts are left out of the label, and the rest are joined with ", ". The order
  // is title, who, detail, hint, code and error, whatever order they were set in, and the code is
  // prefixed with "Code ".
  MenuHeader header;
  header.summary.title = "Approve in your browser";
  header.summary.detail = "Check the code.";
  EXPECT_EQ(header.accessibilityLabel(), "Approve in your browser, Check the code.");
  header.who = "@ada";
  header.summary.hint = "A hint.";
  header.summary.code = "ABCD-EFGH";
  header.error = "The host is not running.";
  EXPECT_EQ(header.accessibilityLabel(),
            "Approve in your browser, @ada, Check the code., A hint., Code ABCD-EFGH, The host is "
            "not running.");
}

TEST(MenuHeader, IconFramesFollowTheLinkAndReduceMotion) {
  // A fixed wall time 1234 ms past midnight, so the running frame is some mid-cycle value rather
  // than zero.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + 1234ms;
  auto status = samples::status(samples::online());
  core::StudioWork work;
  work.place = "Obby";
  work.phase = core::StudioWork::Phase::opening;
  status.work = {work};
  // The same status gives an online link here, and below, after only its state changes to
  // connecting, a connected link that is not online.
  const auto online = core::Link::connected(status);
  status.state = samples::connecting();
  const auto connecting = core::Link::connected(status);
  const std::int64_t running = animationFrame(now);

  // Online without reduce motion, the icon redraws every 140 ms with the running frame. With
  // reduce motion it shows the motion's resting frame and redraws once a second.
  EXPECT_EQ(iconFrame(online, now, false),
            (IconFrame{true, Motion::opening, running, std::chrono::milliseconds(140)}));
  EXPECT_EQ(iconFrame(online, now, true),
            (IconFrame{true, Motion::opening, core::Glyph::restingFrame(Motion::opening),
                       std::chrono::milliseconds(1000)}));
  // A link that is not online, whether connecting or still looking, gets the disconnected, still
  // picture and no redraw interval, whatever its work.
  EXPECT_EQ(iconFrame(connecting, now, false), (IconFrame{false, Motion::still, 0, std::nullopt}));
  EXPECT_EQ(iconFrame(core::Link::looking(), now, false),
            (IconFrame{false, Motion::still, 0, std::nullopt}));

  // 0.14 s steps since 1 January 2001.
  const auto reference = std::chrono::sys_days{std::chrono::year{2001} / 1 / 1};
  // 139 ms is still inside the first 140 ms step, so it is frame 0. 140 ms starts frame 1, and
  // 1400 ms / 140 ms gives frame 10.
  EXPECT_EQ(animationFrame(reference + 139ms), 0);
  EXPECT_EQ(animationFrame(reference + 140ms), 1);
  EXPECT_EQ(animationFrame(reference + 1400ms), 10);
}

TEST(MenuHeader, ToneColours) {
  EXPECT_EQ(toneColour(core::Tone::good), (Colour{0.2, 0.66, 0.4, 1}));
  EXPECT_EQ(toneColour(core::Tone::busy), (Colour{0.17, 0.39, 0.87, 1}));
  EXPECT_EQ(toneColour(core::Tone::attention), (Colour{0.87, 0.55, 0.16, 1}));
  // Quiet has no colour of its own, so the optional is empty.
  EXPECT_FALSE(toneColour(core::Tone::quiet));
}

TEST(MenuHeader, LongTextsWrapIntoShortRows) {
  const std::string detail =
      "Kelvane keeps the host running in the background while you work, and it starts it again "
      "when it stops.";
  // The break comes after "you": the first row is 58 characters, and adding " work," would make it
  // 64, past the 60-character row.
  const auto rows = wrapLines(detail);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "Kelvane keeps the host running in the background while you");
  EXPECT_EQ(rows[1], "work, and it starts it again when it stops.");
  // size() counts bytes, which equals characters here because the text is all ASCII.
  for (const auto& row : rows) EXPECT_LE(row.size(), headerRowCharacters);

  // Empty text gives no rows, a run of blanks collapses to one, and a word wider than the width
  // ("defgh" at 3) keeps its own row. The last case is six code points but 11 bytes, and it still
  // fits width 6.
  const struct {
    std::string text;
    std::size_t width;
    std::vector<std::string> rows;
  } cases[] = {
      {"", 60, {}},
      {"short", 60, {"short"}},
      {"a  b", 60, {"a b"}},
      {"abc defgh ij", 3, {"abc", "defgh", "ij"}},
      // Counted in characters, not bytes.
      {"\u00e9\u00e9\u00e9 \u00e9\u00e9", 6, {"\u00e9\u00e9\u00e9 \u00e9\u00e9"}},
  };
  // The text is streamed into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(wrapLines(c.text, c.width), c.rows) << c.text;
}

}  // namespace
}  // namespace kelvane::app::model
