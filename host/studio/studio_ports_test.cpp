/*
 * Pins the behaviour of the port helpers: how ViewError keeps or replaces a code, that each enum
 * parses only its exact word and round-trips through its text, and that the value types compare on
 * every field, optional presence and error messages included.
 */
#include "host/studio/studio_ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::host::studio {
namespace {

TEST(ViewError, KeepsOnlyKnownCodes) {
  // Each pair is a given code and the code ViewError must keep. The rejected cases cover the bare
  // prefix, an upper-case letter, a hyphen, a digit, a missing prefix, a trailing space and an
  // empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not_ready", "not_ready"},
      {"viewport_minimized", "viewport_minimized"},
      {"viewport_viewer_limit", "viewport_viewer_limit"},
      {"viewport_", "viewport_unavailable"},
      {"viewport_Minimized", "viewport_unavailable"},
      {"viewport-minimized", "viewport_unavailable"},
      {"viewport_minimized2", "viewport_unavailable"},
      {"minimized", "viewport_unavailable"},
      {"not_ready ", "viewport_unavailable"},
      {"", "viewport_unavailable"},
  };
  for (const auto& [given, kept] : cases) {
    EXPECT_EQ(ViewError(given).code(), kept) << given;
  }
  // ViewError equality looks only at the code, so two different inputs that both normalize to
  // "viewport_unavailable" compare equal.
  EXPECT_EQ(ViewError("x"), ViewError("viewport_unavailable"));
  EXPECT_FALSE(ViewError("not_ready") == ViewError("viewport_unavailable"));
}

TEST(PortWords, ReadOnlyTheirExactWords) {
  EXPECT_EQ(StudioMcpError::kindFromText("stale"), StudioMcpError::Kind::stale);
  for (const auto* other : {"Stale", "stale ", "", "error", "timed_out"}) {
    EXPECT_EQ(StudioMcpError::kindFromText(other), std::nullopt) << other;
  }
  // Each of the five kinds must survive text and back, and its error's code must be exactly its
  // word.
  for (auto kind :
       {StudioMcpError::Kind::unavailable, StudioMcpError::Kind::timeout, StudioMcpError::Kind::rpc,
        StudioMcpError::Kind::stale, StudioMcpError::Kind::closed}) {
    EXPECT_EQ(StudioMcpError::kindFromText(StudioMcpError::kindText(kind)), kind);
    EXPECT_EQ(StudioMcpError(kind, "x").code(), StudioMcpError::kindText(kind));
  }

  EXPECT_EQ(signInStateFromText("signed_in"), SignInMark::State::signedIn);
  EXPECT_EQ(signInStateFromText("signed_out"), SignInMark::State::signedOut);
  EXPECT_EQ(signInStateFromText("Signed_in"), std::nullopt);

  EXPECT_EQ(viewPlayoutFromText("short"), ViewPlayout::short_);
  EXPECT_EQ(viewPlayoutText(ViewPlayout::short_), "short");
  EXPECT_EQ(viewQualityFromText("hd"), ViewQuality::hd);
  EXPECT_EQ(viewQualityFromText("HD"), std::nullopt);
  EXPECT_EQ(viewAreaFromText("window"), ViewArea::window);
  EXPECT_EQ(viewAreaFromText("screen"), std::nullopt);
  EXPECT_EQ(modeFromText("play"), OpenStudio::Mode::play);
}

TEST(PortValues, CompareEveryField) {
  // An absent name and an empty name differ, since std::optional compares whether a value is
  // present before comparing values.
  const OpenStudio unnamed{"a", OpenStudio::Mode::edit, std::nullopt, std::nullopt};
  const OpenStudio emptyName{"a", OpenStudio::Mode::edit, std::nullopt, ""};
  EXPECT_NE(unnamed, emptyName);

  // The same text under a different place kind compares unequal.
  EXPECT_NE(StudioLaunch::Place::cloud("1"), StudioLaunch::Place::file("1"));
  EXPECT_EQ((StudioLaunch{StudioLaunch::Place::file("/p.rbxl"), 5}),
            (StudioLaunch{StudioLaunch::Place::file("/p.rbxl"), 5}));

  EXPECT_EQ(StudioMcpError(StudioMcpError::Kind::rpc, "a"),
            StudioMcpError(StudioMcpError::Kind::rpc, "a"));
  // The message takes part in equality, so the same kind with another message is a different
  // error.
  EXPECT_FALSE(StudioMcpError(StudioMcpError::Kind::rpc, "a") ==
               StudioMcpError(StudioMcpError::Kind::rpc, "b"));
}

}  // namespace
}  // namespace kelvane::host::studio
