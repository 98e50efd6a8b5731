/*
 * Table-driven tests of host_service against FakeAgent and MemoryDefaults. Each row builds fresh
 * fakes and calls one function. It then checks the answer, plus the registration count and
 * recorded commands, or the stored build default, so no row can leak state into the next.
 * SCOPED_TRACE or the streamed bundle path names the row that failed.
 */
#include "app/model/host_service.h"

#include <gtest/gtest.h>

#include "app/model/testing/fakes.h"

namespace kelvane::app::model {
namespace {

using core::HostAvailability;
using Status = HostAgent::Status;
using testing::FakeAgent;
using testing::MemoryDefaults;

TEST(HostService, AvailabilityIsAnExactTextTest) {
  struct Case {
    const char* bundle;
    HostAvailability expected;
  };
  // Every row uses "/home/ada" as home. The lower-case "applications" row and the nested Tools row
  // show that only the exact parent text counts.
  const std::vector<Case> cases = {
      {"/Applications/Kelvane.app", HostAvailability::startable},
      {"/home/ada/Applications/Kelvane.app", HostAvailability::startable},
      {"/home/ada/Applications/Tools/Kelvane.app", HostAvailability::outsideApplications},
      {"/home/ada/applications/Kelvane.app", HostAvailability::outsideApplications},
      {"/home/ada/Downloads/Kelvane.app", HostAvailability::outsideApplications},
      {"/Applications//Kelvane.app", HostAvailability::outsideApplications},
      {"/home/ada/src/kelvane/build/dev", HostAvailability::notBundled},
      {"/Applications/Kelvane.apps", HostAvailability::notBundled},
      {"/Applications/Kelvane", HostAvailability::notBundled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostAvailability(c.bundle, "/home/ada"), c.expected) << c.bundle;
  }
}

TEST(HostService, RegistrationAnswers) {
  struct Case {
    const char* name;
    HostAvailability availability;
    Status before;
    Status afterRegister;
    bool registerFails;
    int registrations;
    HostRegistration expected;
  };
  // Rows whose before status is enabled or requiresApproval expect 0 registrations, because
  // registerHost registers only from notRegistered or notFound. The last row expects enabled even
  // though registration throws, because registerHost reads the status again in its catch block and
  // gives up only when it is neither requiresApproval nor enabled.
  const std::vector<Case> cases = {
      {"not bundled touches nothing", HostAvailability::notBundled, Status::notRegistered,
       Status::enabled, false, 0, HostRegistration::notStarted(HostAvailability::notBundled)},
      {"outside Applications touches nothing", HostAvailability::outsideApplications,
       Status::notRegistered, Status::enabled, false, 0,
       HostRegistration::notStarted(HostAvailability::outsideApplications)},
      {"already enabled is not registered again", HostAvailability::startable, Status::enabled,
       Status::enabled, false, 0, HostRegistration::enabled()},
      {"awaiting approval is not registered again", HostAvailability::startable,
       Status::requiresApproval, Status::enabled, false, 0, HostRegistration::needsApproval()},
      {"fresh registration", HostAvailability::startable, Status::notRegistered, Status::enabled,
       false, 1, HostRegistration::enabled()},
      {"not found is registered", HostAvailability::startable, Status::notFound, Status::enabled,
       false, 1, HostRegistration::enabled()},
      {"registration left waiting for approval", HostAvailability::startable, Status::notRegistered,
       Status::requiresApproval, true, 1, HostRegistration::needsApproval()},
      {"registration failed outright", HostAvailability::startable, Status::notRegistered,
       Status::notRegistered, true, 1, HostRegistration::notStarted(HostAvailability::startable)},
      {"registration failed but enabled anyway", HostAvailability::startable, Status::notRegistered,
       Status::enabled, true, 1, HostRegistration::enabled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent;
    agent.current = c.before;
    agent.afterRegister = c.afterRegister;
    agent.registerFails = c.registerFails;
    EXPECT_EQ(registerHost(c.availability, agent), c.expected);
    EXPECT_EQ(agent.registrations, c.registrations);
    // Registration alone must leave the agent's command list empty, so registerHost never restarts
    // or kickstarts as a side effect.
    EXPECT_TRUE(agent.commands.empty());
  }
}

TEST(HostService, RestartsOnceForANewBuild) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> build;
    HostAvailability availability;
    Status status;
    bool restarts;
  };
  // stored is the previous default, where nullopt means the key was never written, and build is
  // the bundle's build. A restart is expected only when a stored value exists and differs from
  // build.value_or(""), as with "120" against nullopt, which becomes "".
  const std::vector<Case> cases = {
      {"first launch ever only records", std::nullopt, "120", HostAvailability::startable,
       Status::enabled, false},
      {"same build", "120", "120", HostAvailability::startable, Status::enabled, false},
      {"new build", "119", "120", HostAvailability::startable, Status::enabled, true},
      {"bundle without a build against a build", "120", std::nullopt, HostAvailability::startable,
       Status::enabled, true},
      {"bundle without a build again", "", std::nullopt, HostAvailability::startable,
       Status::enabled, false},
      {"new build, outside Applications", "119", "120", HostAvailability::outsideApplications,
       Status::enabled, false},
      {"new build, agent not enabled", "119", "120", HostAvailability::startable,
       Status::requiresApproval, false},
  };
  // The last two rows change the build but expect no restart, because restartHost also requires
  // startable availability and an enabled agent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent;
    agent.current = c.status;
    MemoryDefaults defaults;
    // Only a present stored value is written, so the first-launch row starts with no key at all.
    if (c.stored) defaults.strings[std::string(hostStartedForBuildKey)] = *c.stored;
    BundleInfo bundle;
    bundle.build = c.build;
    restartHostIfNewBuild(bundle, defaults, c.availability, agent);
    EXPECT_EQ(agent.commands,
              c.restarts ? std::vector<std::string>{"restart"} : std::vector<std::string>{});
    // The default is overwritten on every call, including the first, and gets the empty string
    // when the bundle has no build.
    EXPECT_EQ(defaults.strings[std::string(hostStartedForBuildKey)], c.build.value_or(""));
  }
}

}  // namespace
}  // namespace kelvane::app::model
