#include "host/service/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "link_test_support.h"
#include "test_temp_folder.h"
#include "testing/dev_service/dev_service.h"

namespace kelvane::host::service {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::DevService;
using kelvane::testing::DevServiceOptions;
using kelvane::testing::Endpoint;
using kelvane::testing::Scripted;
using test::Background;
using test::Recorded;

class PairingTest : public ::testing::Test {
 protected:
  void startService(DevServiceOptions options) {
    service_ = std::make_unique<DevService>(std::move(options));
  }

  PairOptions fastOptions() {
    PairOptions options;
    options.wait = [this](std::chrono::seconds interval) -> boost::asio::awaitable<void> {
      waits_.add(interval);
      co_await foundation::sleepFor(2ms);
    };
    return options;
  }

  boost::asio::awaitable<PairOutcome> pairWith(std::string server, std::string name,
                                               PairOptions options) {
    // A store made for this call only: the pairing must keep its own copy,
    // since the coroutine runs after this expression has ended.
    return pair(
        std::move(server), "1.2.3", foundation::CredentialStore(store_.path()), std::move(name),
        nullptr,
        [this](PairStartOutput start) -> boost::asio::awaitable<void> {
          codes_.add(start.userCode);
          claimsAtCode_ = service_->count(Endpoint::claim);
          co_return;
        },
        std::move(options));
  }

  foundation::testing::TempFolder folder_;
  foundation::CredentialStore store_{folder_.path() + "/home/credentials.json"};
  foundation::testing::AsyncTestRunner runner_{2};
  std::unique_ptr<DevService> service_;
  Recorded<std::string> codes_;
  Recorded<std::chrono::seconds> waits_;
  std::atomic<std::size_t> claimsAtCode_{0};
};

TEST_F(PairingTest, ClaimsAtTheIntervalUntilApprovedThenStoresTheCredentialsPrivately) {
  DevServiceOptions options;
  options.autoApproveAfter = 2;
  options.claimInterval = 7;
  startService(options);

  const auto outcome = runner_.run(
      pairWith(service_->origin() + "/some/path?x=1", std::string(70, 'n'), fastOptions()));

  ASSERT_EQ(outcome.kind, PairOutcome::Kind::paired);
  EXPECT_EQ(codes_.values().size(), 1u);
  EXPECT_EQ(claimsAtCode_, 0u);  // no claim before the code was shown
  EXPECT_EQ(service_->count(Endpoint::claim), 3u);
  EXPECT_EQ(waits_.values(),
            (std::vector<std::chrono::seconds>{7s, 7s, 7s}));  // each claim one interval later

  const auto& credentials = *outcome.credentials;
  EXPECT_EQ(credentials.server, service_->origin());  // path and query dropped
  ASSERT_TRUE(credentials.paired);
  EXPECT_EQ(credentials.paired->robloxUserId, options.robloxUserId);
  EXPECT_EQ(credentials.paired->pairedAt.size(), 24u);
  EXPECT_EQ(store_.load(), credentials);
  struct stat info {};
  ASSERT_EQ(::stat(store_.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);

  const auto start = core::JSON::parse(service_->requests(Endpoint::pairStart).front().body);
  EXPECT_EQ(*start["name"]->asString(), std::string(64, 'n'));
  EXPECT_EQ(*start["publicKey"]->asString(), credentials.publicKey);
}

// A claim whose connection drops is a network failure of that claim: the
// next one follows one interval later, never at once.
TEST_F(PairingTest, ADroppedClaimIsRetriedOneIntervalLater) {
  DevServiceOptions options;
  options.autoApproveAfter = 1;
  startService(options);
  service_->script(Endpoint::claim, Scripted::dropped());
  const auto outcome = runner_.run(pairWith(service_->origin(), "n", fastOptions()));
  ASSERT_EQ(outcome.kind, PairOutcome::Kind::paired);
  EXPECT_EQ(service_->count(Endpoint::claim), 3u);
  EXPECT_EQ(waits_.values().size(), service_->count(Endpoint::claim));
}

TEST_F(PairingTest, ReusesStoredCredentialsOnlyForTheSameOrigin) {
  DevServiceOptions options;
  options.autoApproveAfter = 0;
  startService(options);

  // Credentials of another service: a fresh key, and the file is left alone until approval.
  const auto other = foundation::Credentials::make("https://other.example");
  store_.save(other);
  const auto before = foundation::testing::readFile(store_.path());
  service_->script(Endpoint::claim, Scripted::answer(503, "rate_limited"));
  service_->script(Endpoint::claim, Scripted::answer(400, "invalid_request"));
  EXPECT_THROW(
      {
        try {
          runner_.run(pairWith(service_->origin(), "", fastOptions()));
        } catch (const HostApiError& e) {
          EXPECT_EQ(e.code(), "invalid_request");
          EXPECT_EQ(e.status(), 400);
          throw;
        }
      },
      HostApiError);
  EXPECT_EQ(foundation::testing::readFile(store_.path()), before);
  EXPECT_EQ(service_->count(Endpoint::claim), 2u);  // the 503 was tried again, the 400 ended it
  auto start = core::JSON::parse(service_->requests(Endpoint::pairStart).back().body);
  EXPECT_NE(*start["publicKey"]->asString(), other.publicKey);
  EXPECT_EQ(*start["name"]->asString(), "Computer");

  // Credentials of this service: the same key is used again.
  auto mine = foundation::Credentials::make(service_->origin());
  store_.save(mine);
  const auto outcome = runner_.run(pairWith(service_->origin(), "Desk", fastOptions()));
  ASSERT_EQ(outcome.kind, PairOutcome::Kind::paired);
  EXPECT_EQ(outcome.credentials->publicKey, mine.publicKey);
  start = core::JSON::parse(service_->requests(Endpoint::pairStart).back().body);
  EXPECT_EQ(*start["publicKey"]->asString(), mine.publicKey);
}

TEST_F(PairingTest, EndsGoneOrCancelled) {
  startService(DevServiceOptions{});  // never approves

  // The service says the pairing is gone.
  service_->script(Endpoint::claim, Scripted::answer(410));
  EXPECT_EQ(runner_.run(pairWith(service_->origin(), "Desk", fastOptions())), PairOutcome::gone());

  // An expiry that cannot be read ends the pairing right after the code, without a claim.
  const auto claims = service_->count(Endpoint::claim);
  service_->script(
      Endpoint::pairStart,
      Scripted::raw(
          200, R"({"pairingId":"pairing-123","userCode":"ABCD-EFGH","verificationUrl":"http://x/",)"
               R"("expiresAt":"soon","interval":5})"));
  EXPECT_EQ(runner_.run(pairWith(service_->origin(), "Desk", fastOptions())), PairOutcome::gone());
  EXPECT_EQ(service_->count(Endpoint::claim), claims);

  // The code expires while claims are pending.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  PairOptions expiring = fastOptions();
  expiring.now = [clock] { return std::chrono::system_clock::now() + std::chrono::hours(*clock); };
  expiring.wait = [clock](std::chrono::seconds) -> boost::asio::awaitable<void> {
    *clock += 1;  // each interval moves the clock on by an hour
    co_return;
  };
  EXPECT_EQ(runner_.run(pairWith(service_->origin(), "Desk", expiring)), PairOutcome::gone());

  // Cancelling while waiting to claim.
  PairOptions slow;
  slow.wait = [](std::chrono::seconds) { return foundation::sleepFor(60s); };
  Background<PairOutcome> pairing(runner_.executor(), pairWith(service_->origin(), "Desk", slow));
  ASSERT_TRUE(
      codes_.waitUntil([](const std::vector<std::string>& all) { return all.size() == 4; }));
  pairing.cancel();
  EXPECT_EQ(pairing.get(5s), PairOutcome::cancelled());
  EXPECT_FALSE(std::filesystem::exists(store_.path()));
}

TEST_F(PairingTest, RefusesAnUnreadableServer) {
  startService(DevServiceOptions{});
  for (const std::string server : {"", "not a url", "http://kelvane.example"}) {
    try {
      runner_.run(pairWith(server, "Desk", fastOptions()));
      ADD_FAILURE() << "paired with " << server;
    } catch (const HostApiError& e) {
      EXPECT_EQ(e.status(), 0) << server;
      EXPECT_TRUE(e.code() == "invalid_server" || e.code() == "insecure_server") << server;
    }
  }
}

}  // namespace
}  // namespace kelvane::host::service
