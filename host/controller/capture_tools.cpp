// Captures made inside tool calls, and the small store of captured files
// that the service downloads afterwards.

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <span>
#include <utility>

#include "core/hex.h"
#include "host/controller/engine_capture.h"
#include "host/controller/local_controller.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/crypto.h"
#include "host/foundation/off_strand.h"

namespace kelvane::host::controller {

namespace asio = boost::asio;
using core::JSON;

namespace {

constexpr int defaultRecordingSeconds = 10;
constexpr int maxRecordingSeconds = 30;
constexpr std::string_view recordTool = "remote_roblox_studio_record_screen";

const std::string* stringMember(const JSON& value, std::string_view key) {
  const JSON* member = value[key];
  return member ? member->asString() : nullptr;
}

// A decimal number written as text ("12", "-2.5", "1e1"), read in the "C"
// locale whatever the process's locale is; none for anything else.
std::optional<double> decimalText(const std::string& text) {
  if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string::npos) {
    return std::nullopt;
  }
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double number = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

JSON resourceLink(const Artifact& artifact) {
  return JSON{{"type", "resource_link"},
              {"name", artifact.id},
              {"uri", "artifact://" + artifact.id},
              {"mimeType", artifact.mimeType}};
}

int recordingSeconds(const JSON* asked) {
  double seconds = 0;
  if (asked && (asked->isInt() || asked->isDouble())) {
    seconds = asked->asNumber().value_or(0);
  } else if (asked && asked->asString()) {
    seconds = decimalText(*asked->asString()).value_or(0);
  }
  if (seconds == 0 || !std::isfinite(seconds)) return defaultRecordingSeconds;
  // Held to the range on the double, before it becomes an integer.
  const double rounded = std::round(seconds);
  if (rounded < 1) return 1;
  if (rounded > maxRecordingSeconds) return maxRecordingSeconds;
  return static_cast<int>(rounded);
}

std::string sha256Text(std::span<const std::uint8_t> bytes) {
  const auto digest = foundation::sha256(bytes);
  return core::hexString(std::span<const std::uint8_t>(digest));
}

asio::awaitable<std::string> LocalController::digestOf(const std::vector<std::uint8_t>& bytes) {
  // A recording or a still may be many MiB: hashed on the pool, not the strand.
  auto hash = [&bytes] { return sha256Text(bytes); };
  co_return co_await foundation::offStrand(strand_.get_inner_executor(), std::move(hash));
}

const Artifact& LocalController::storeArtifact(const Session& session,
                                               std::vector<std::uint8_t> bytes,
                                               const std::string& mimeType, std::string sha256) {
  std::string uuid = foundation::uuidV4();
  std::erase(uuid, '-');
  Artifact artifact;
  artifact.id = "art_" + uuid;
  artifact.sessionId = session.id;
  artifact.generation = session.generation;
  artifact.mimeType = mimeType;
  artifact.sha256 = std::move(sha256);
  artifact.bytes = std::move(bytes);
  artifact.at = continuousNow_();

  const std::int64_t now = artifact.at;
  auto& store = tables_.artifacts;
  store.keepIf([now](const Artifact& a) { return ControllerTables::isServed(a, now); });
  while (store.size() >= ControllerTables::maxArtifacts) store.removeOldest();
  const std::string id = artifact.id;
  store.put(id, std::move(artifact));
  return *store.get(id);
}

namespace {

bool isImageBlock(const JSON& block) {
  const JSON* type = block["type"];
  return type && type->asString() && *type->asString() == "image";
}

}  // namespace

bool hasImageBlock(const JSON& result) {
  const JSON* content = result["content"];
  if (!content || !content->asArray()) return false;
  return std::any_of(content->asArray()->begin(), content->asArray()->end(), isImageBlock);
}

JSON picturesLetGo(JSON result) {
  // Changed where it lies: a result may hold 16 pictures of 20 MiB, and
  // dropping them copies none of it on the strand.
  JSON::Object* members = result.asObject();
  if (!members) return result;
  const auto content = members->find("content");
  if (content == members->end() || !content->second.asArray()) return result;
  for (auto& block : *content->second.asArray()) {
    if (isImageBlock(block)) {
      block =
          JSON{{"type", "text"}, {"text", "The picture was let go: the host no longer keeps it."}};
    }
  }
  return result;
}

std::vector<ResultPicture> resultPictures(const JSON& result, std::size_t limit) {
  std::vector<ResultPicture> pictures;
  if (!result.isObject() || limit == 0) return pictures;
  forEachPicture(result, {"image/png", "image/jpeg", "image/webp"},
                 [&](std::string mimeType, std::vector<std::uint8_t> bytes) {
                   std::string digest = sha256Text(bytes);
                   pictures.push_back({std::move(mimeType), std::move(bytes), std::move(digest)});
                   return pictures.size() < limit;
                 });
  return pictures;
}

JSON LocalController::imageContent(const Session& session, JSON result,
                                   std::vector<ResultPicture> pictures) {
  const JSON* content = result["content"];
  if (pictures.empty() || !content || !content->asArray()) return result;
  // The pictures stay where they were; the links follow them.
  JSON extended = *content;
  for (auto& picture : pictures) {
    extended.push(resourceLink(storeArtifact(session, std::move(picture.bytes), picture.mimeType,
                                             std::move(picture.sha256))));
  }
  result.set("content", std::move(extended));
  return result;
}

asio::awaitable<JSON> LocalController::recordScreen(Session session, std::string name, JSON sent,
                                                    std::string title) {
  if (!view_) throw studio::ViewError("viewport_unavailable");
  auto view = view_;
  const std::string* areaAsked = stringMember(sent, "area");
  const auto area =
      areaAsked && *areaAsked == "window" ? studio::ViewArea::window : studio::ViewArea::view;
  std::optional<std::string> wanted = std::move(title);
  const studio::ViewTarget target = co_await view->target(std::move(wanted));
  if (!target.found) throw studio::ViewError("viewport_not_found");

  std::vector<std::uint8_t> bytes;
  std::string mimeType;
  if (name == recordTool) {
    const int seconds = recordingSeconds(sent["duration_seconds"]);
    bytes = co_await view->record(seconds, studio::ViewQuality::hd, area);
    mimeType = "video/mp4";
  } else {
    // The capture program sizes the still itself.
    bytes = co_await view->frame(studio::ViewQuality::hd, area);
    mimeType = "image/jpeg";
  }
  std::string digest = co_await digestOf(bytes);
  // Stored with the session as the operation started: a capture made for a
  // session stays its own even if the session has ended since.
  const Artifact& stored = storeArtifact(session, std::move(bytes), mimeType, std::move(digest));
  co_return JSON{{"content", JSON::array({resourceLink(stored)})}};
}

asio::awaitable<void> LocalController::captureImage(std::string title) {
  if (!view_) co_return;
  auto view = view_;
  try {
    std::optional<std::string> wanted = std::move(title);
    const studio::ViewTarget target = co_await view->target(std::move(wanted));
    if (!target.found) co_return;
    const auto frame = co_await view->frame(studio::ViewQuality::standard, studio::ViewArea::view);
    (void)frame;
  } catch (...) {
    // Priming is a courtesy to Studio's own capture; only a cancellation of
    // the whole call goes on.
    const auto failure = std::current_exception();
    if (foundation::isCancellation(failure)) foundation::rethrowMapped(failure);
  }
}

}  // namespace kelvane::host::controller
