// The doctor's two pieces of arithmetic: reading the service's Date, and
// turning a skew into a verdict at the right boundaries; a folder in the
// host's way; and what kept the service out of reach.

#include "host/daemon/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "async_test_runner.h"
#include "core/host_paths.h"
#include "https_file_server.h"
#include "refused_port.h"
#include "test_temp_folder.h"

namespace kelvane::host::daemon {
namespace {

TEST(Doctor, ClockVerdictsAtTheirBoundaries) {
  using Level = Check::Level;
  struct Case {
    double ahead;
    double elapsed;
    Level level;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {0, 0.2, Level::pass, "This computer's clock is right"},
      {29.4, 0, Level::pass, "This computer's clock is right"},
      // Halves round away from zero.
      {29.5, 0, Level::warn, "This computer's clock is 30s behind"},
      {-29.5, 0, Level::warn, "This computer's clock is 30s ahead"},
      // Half the request's time is taken off.
      {46, 1, Level::warn, "This computer's clock is 46s behind"},
      {46, 2, Level::warn, "This computer's clock is 45s behind"},
      {-59.4, 0, Level::warn, "This computer's clock is 59s ahead"},
      {-59.5, 0, Level::fail, "This computer's clock is 60s ahead"},
      {75.5, 0, Level::fail, "This computer's clock is 76s behind"},
  };
  for (const auto& c : cases) {
    const Check check = clockCheck(c.ahead, c.elapsed);
    EXPECT_EQ(check.id, "clock");
    EXPECT_EQ(check.level, c.level) << c.ahead;
    EXPECT_EQ(check.detail, c.detail) << c.ahead;
    EXPECT_EQ(check.fix, c.level == Level::pass ? std::nullopt
                                                : std::optional<std::string>(
                                                      "Turn on automatic time with `timedatectl "
                                                      "set-ntp true`."));
  }
}

// Something another user (or root) made where the host keeps its
// temporary files keeps it from starting: the doctor says which folder and
// whose, before the host check that finds no host.
TEST(Doctor, NamesAFolderInTheHostsWayAndItsOwner) {
  foundation::testing::AsyncTestRunner runner;
  foundation::testing::TempFolder temp;
  const auto paths = core::HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", temp / "host"}}, "/");
  ASSERT_EQ(::mkdir(paths.home.c_str(), 0700), 0);
  // No private TMPDIR or XDG_RUNTIME_DIR: the host's folder is in its home.
  const core::Environment environment{{"KELVANE_STUDIO_MCP", ""}, {"KELVANE_VISTREL", ""}};
  DoctorTimings timings;
  timings.host = LinkTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                             std::chrono::milliseconds(10)};
  auto ids = [&] {
    std::vector<Check> checks =
        runner.run(runDoctor(paths, "http://127.0.0.1:9", "1.0", environment, timings));
    std::string out;
    for (const auto& c : checks) out += c.id + " ";
    return std::pair{out, checks};
  };
  EXPECT_EQ(ids().first, "studio_installed paired host_running server live_view ");

  // Removing is advised only where the host's mark shows it made the folder.
  const std::string tmp = paths.home + "/.kelvane-host-tmp";
  const uid_t other = 3000000;  // a uid with no account
  const std::string theirs =
      "The folder " + tmp + " belongs to uid " + std::to_string(other) + ", not to you.";
  struct Case {
    std::string name;
    bool marked;
    uid_t owner;
    std::string detail;
    std::string advice;
  };
  for (const Case& c : std::vector<Case>{
           {"made by a host run as another user", true, other, theirs, "remove it"},
           {"another user's", false, other, theirs, "move it elsewhere"},
           {"the user's own, not made by the host", false, ::geteuid(),
            "The host did not make the folder " + tmp +
                ", so it leaves the folder and what it holds alone.",
            "move it elsewhere"},
       }) {
    std::filesystem::remove_all(tmp);
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    const std::string inside =
        tmp + (c.marked ? "/" + std::string(core::hostFolderMark) : "/notes.txt");
    std::ofstream(inside).flush();
    for (const auto& path : {inside, tmp}) ASSERT_EQ(::chown(path.c_str(), c.owner, -1), 0);
    const auto [listed, checks] = ids();
    EXPECT_EQ(listed, "studio_installed paired host_folder host_running server live_view ")
        << c.name;
    const auto found = std::find_if(checks.begin(), checks.end(),
                                    [](const Check& check) { return check.id == "host_folder"; });
    ASSERT_NE(found, checks.end()) << c.name;
    EXPECT_EQ(found->level, Check::Level::fail);
    EXPECT_EQ(found->detail, c.detail) << c.name;
    ASSERT_TRUE(found->fix);
    EXPECT_NE(found->fix->find(c.advice), std::string::npos) << c.name << ": " << *found->fix;
    EXPECT_EQ(found->fix->find(c.marked ? "move it elsewhere" : "remove"), std::string::npos)
        << *found->fix;
  }
  // An empty folder of the user's without the mark (a host killed before it
  // marked it) is in nobody's way: a start takes it.
  std::filesystem::remove_all(tmp);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  EXPECT_EQ(ids().first, "studio_installed paired host_running server live_view ");
}

// A service out of reach is not always the network's fault: beside the
// advice, the doctor says what stood in the way.
TEST(Doctor, SaysWhatKeptTheServiceOutOfReach) {
  foundation::testing::AsyncTestRunner runner;
  foundation::testing::TempFolder temp;
  const auto paths = core::HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", temp / "host"}}, "/");
  const core::Environment environment{{"KELVANE_STUDIO_MCP", ""}, {"KELVANE_VISTREL", ""}};
  DoctorTimings timings;
  timings.host = LinkTimings{std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                             std::chrono::milliseconds(10)};
  const foundation::testing::RefusedPort closed;
  // Its certificate comes from an authority made for the test, which this
  // computer does not trust.
  kelvane::testing::HttpsFileServer untrusted(
      [](const std::string&) { return kelvane::testing::HttpsFileServer::ok(""); });

  struct Case {
    std::string server;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {closed.origin(), "127.0.0.1 could not be reached (the connection was refused)"},
      {untrusted.origin(), "127.0.0.1 could not be reached (the certificate is not trusted)"},
  };
  for (const auto& c : cases) {
    const std::vector<Check> checks =
        runner.run(runDoctor(paths, c.server, "1.0", environment, timings));
    const auto server =
        std::find_if(checks.begin(), checks.end(), [](const Check& x) { return x.id == "server"; });
    ASSERT_NE(server, checks.end()) << c.server;
    EXPECT_EQ(server->level, Check::Level::fail) << c.server;
    EXPECT_EQ(server->detail, c.detail);
    EXPECT_EQ(server->fix, "Check your internet connection, VPN or firewall.") << c.server;
  }
}

}  // namespace
}  // namespace kelvane::host::daemon
