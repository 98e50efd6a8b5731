#include "host/service/studio_report.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "core/studio_issue.h"

namespace kelvane::host::service {

namespace {

bool signedOutMark(const std::optional<studio::SignInMark>& mark) {
  return mark && mark->state == studio::SignInMark::State::signedOut;
}

// How an editor busy with one of the controller's calls counts (see
// LastIdentity::counted); none when the editor is not busy.
std::optional<std::optional<studio::StudioIdentity>> whenBusy(
    const BusyEditors& busy, const std::string& nativeId,
    const std::optional<studio::SignInMark>& mark) {
  const auto it = busy.find(nativeId);
  if (it == busy.end()) return std::nullopt;
  return it->second.counted(mark);
}

// Who is in one editor. A busy editor is not asked; one that does not
// answer throws StudioMcpError, unless a call of the controller reached it
// just before the probe, which then waited behind that call.
boost::asio::awaitable<std::optional<studio::StudioIdentity>> identityOf(
    const std::string& nativeId, studio::StudioPort& studio, const BusyEditorsSource& busy,
    const std::optional<studio::SignInMark>& mark) {
  const BusyEditors before = co_await busy();
  if (auto last = whenBusy(before, nativeId, mark)) co_return *last;
  std::exception_ptr silent;
  try {
    co_return co_await studio.identify(nativeId);
  } catch (const studio::StudioMcpError& e) {
    if (e.kind() != studio::StudioMcpError::Kind::timeout) throw;
    silent = std::current_exception();
  }
  const BusyEditors after = co_await busy();
  if (auto last = whenBusy(after, nativeId, mark)) co_return *last;
  std::rethrow_exception(silent);
}

// Every editor's identity, in listing order, without repeats; none when Studio
// could not be listed or one editor could not be identified.
boost::asio::awaitable<std::optional<std::pair<std::vector<std::string>, std::int64_t>>>
signedInUsers(studio::StudioPort& studio, const BusyEditorsSource& busy,
              std::optional<studio::SignInMark> mark) {
  std::vector<studio::OpenStudio> open;
  try {
    open = co_await studio.studios();
  } catch (const studio::StudioMcpError&) {
    co_return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const auto& editor : open) {
    std::optional<studio::StudioIdentity> identity;
    try {
      identity = co_await identityOf(editor.nativeId, studio, busy, mark);
    } catch (const studio::StudioMcpError&) {
      co_return std::nullopt;
    }
    if (identity && std::find(ids.begin(), ids.end(), identity->userId) == ids.end()) {
      ids.push_back(identity->userId);
    }
  }
  co_return std::pair{std::move(ids), static_cast<std::int64_t>(open.size())};
}

}  // namespace

boost::asio::awaitable<HelloStudio> studioReport(std::string pairedUserId,
                                                 studio::StudioPort& studio,
                                                 studio::SignInPort& signIn,
                                                 const StudioFactsSource& facts,
                                                 const BusyEditorsSource& busy) {
  const auto mark = co_await signIn.latest();
  const StudioFacts known = co_await facts();
  const auto users = co_await signedInUsers(studio, busy, mark);
  if (!users) {
    co_return HelloStudio{
        false, std::nullopt, signedOutMark(mark),
        core::studioIssueOf(known.installed, known.outdated, std::nullopt, known.mcpSettingOff)};
  }
  const auto& [ids, open] = *users;
  std::optional<std::string> user;
  if (std::find(ids.begin(), ids.end(), pairedUserId) != ids.end()) {
    user = pairedUserId;
  } else if (!ids.empty()) {
    user = ids.front();
  }
  const bool someoneSignedIn =
      std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id != "0"; });
  co_return HelloStudio{
      true, user, someoneSignedIn ? false : signedOutMark(mark),
      core::studioIssueOf(known.installed, known.outdated, open, known.mcpSettingOff)};
}

}  // namespace kelvane::host::service
