// The viewport of a session's Studio: browser viewers, warming the capture
// program, and single frames from the capture program or from Studio itself.

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/base64url.h"
#include "host/controller/body_fields.h"
#include "host/controller/controller_errors.h"
#include "host/controller/engine_capture.h"
#include "host/controller/local_controller.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/crypto.h"
#include "host/foundation/off_strand.h"
#include "host/studio/jpeg_downscale.h"

namespace kelvane::host::controller {

namespace asio = boost::asio;
using service::TunnelResponse;

namespace {

// Used when a viewer names no frame rate or one that cannot be read; it is also the highest rate
// allowed.
constexpr int defaultFps = 30;
// 20 MiB is 20971520 bytes, and base64 spends four characters on every three bytes: 4 ×
// ceil(20971520 / 3) = 4 × 6990507 = 27962028 characters.
constexpr std::size_t maxImageBase64 = 27962028;  // 20 MiB once decoded
// How long Studio's own screen_capture tool is given to answer.
constexpr std::chrono::milliseconds engineCaptureTimeout{6000};

// Gives the query's text for name, or nothing when the name is absent. An empty value stays an
// empty string.
std::optional<std::string> queryValue(const Context& context, const std::string& name) {
  auto it = context.query.find(name);
  if (it == context.query.end()) return std::nullopt;
  return it->second;
}

// queryInt decides what an absent or malformed value becomes. The tests show "1.5" refused as
// invalid_request, and an absent value later failing as stale_generation.
std::int64_t expectedGeneration(const Context& context) {
  return queryInt(queryValue(context, "expected_generation"));
}

// A view port failure as the answer that names it, with the session.
[[noreturn]] void refuseView(const studio::ViewError& failure, const std::string& sessionId) {
  // Only a full viewer table is answered as 429; every other failure the view port names is 409.
  // Either way, the port's own code and the session id are sent back.
  const std::int64_t status = failure.code() == "viewport_viewer_limit" ? 429 : 409;
  throw Refusal(status, failure.code(), sessionId);
}

// The frame rate a viewer asked for, read as C's number reader does in the
// "C" locale whatever the process's locale is, held to 1..30.
int fpsOf(const std::optional<std::string>& value) {
  // strtod would skip leading white space and read " 12" as 12, so a leading space is rejected to
  // keep the whole text the number. An absent or empty value gives the default.
  if (!value || value->empty() || std::isspace(static_cast<unsigned char>(value->front()))) {
    return defaultFps;
  }
  // Made once and kept for the process, so the decimal point is always '.'. For example, "12.5"
  // reads as 12.5 even when the process locale uses a comma.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double number = strtod_l(value->c_str(), &end, cLocale);
  // Any trailing text, as in "12x" or "x", falls back to 30.
  if (end != value->c_str() + value->size()) return defaultFps;
  // 0, inf and nan give the default. Negative numbers carry on and are clamped below.
  if (number == 0 || !std::isfinite(number)) return defaultFps;
  // std::round takes halves away from zero. "12.5" gives 13 and "1.5" gives 2; "0.4" gives 0 and
  // "-7" gives -7, and the next line raises both to 1. "31" is held down to 30.
  const double rounded = std::round(number);
  if (rounded < 2) return 1;
  if (rounded > defaultFps) return defaultFps;
  return static_cast<int>(rounded);
}

// Only the exact lower-case words count; "Short" or anything else is adaptive.
studio::ViewPlayout playoutOf(const std::optional<std::string>& value) {
  if (value == "immediate") return studio::ViewPlayout::immediate;
  if (value == "short") return studio::ViewPlayout::short_;
  return studio::ViewPlayout::adaptive;
}

// Only lower-case "hd" asks for high quality; "HD" stays standard.
bool isHd(const Context& context) { return queryValue(context, "quality") == "hd"; }

// Lets a cancelled request end as cancelled. Any other failure is swallowed by the caller, which
// then falls back to Studio's capture.
void rethrowIfCancelled(std::exception_ptr failure) {
  if (foundation::isCancellation(failure)) foundation::rethrowMapped(failure);
}

}  // namespace

// Accepts a picture only if its text is within the size limit, decodes to at least one byte,
// re-encodes to exactly the same text, and starts (and for JPEG also ends) the way its declared
// type does. Any other mime type is refused.
std::optional<std::vector<std::uint8_t>> decodeImage(std::string_view mimeType,
                                                     std::string_view base64) {
  // Checked on the text alone, so an oversize picture is never decoded.
  if (base64.size() > maxImageBase64) return std::nullopt;
  auto bytes = core::Base64::decode(base64);
  if (!bytes || bytes->empty()) return std::nullopt;
  // Only the canonical text: a lenient reading could accept a different picture.
  if (core::Base64::encode(std::span<const std::uint8_t>(*bytes)) != base64) return std::nullopt;
  const auto& b = *bytes;
  auto at = [&b](std::size_t offset, std::string_view text) {
    return b.size() >= offset + text.size() &&
           std::equal(
               text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(offset),
               [](char c, std::uint8_t byte) { return static_cast<std::uint8_t>(c) == byte; });
  };
  bool good = false;
  if (mimeType == "image/png") {
    // "PNG" must follow the first byte and the IHDR chunk name must sit at offset 12, within at
    // least 24 bytes.
    good = b.size() >= 24 && at(1, "PNG") && at(12, "IHDR");
  } else if (mimeType == "image/jpeg") {
    // The start marker FF D8 must come first and the end marker FF D9 last. The tests' five bytes
    // FF D8 00 FF D9 pass, and dropping the last byte fails.
    good = b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[b.size() - 2] == 0xFF &&
           b.back() == 0xD9;
  } else if (mimeType == "image/webp") {
    // A RIFF container whose form type at offset 8 is WEBP.
    good = b.size() >= 20 && at(0, "RIFF") && at(8, "WEBP");
  }
  if (!good) return std::nullopt;
  return bytes;
}

// Reads the generation before the context is used up, brings the session up to date, then asks the
// tables for it as ready at that generation and the current time. The tests show an unknown id
// answering 404 not_found, a missing generation 409 stale_generation, and an ended session 409
// session_not_ready.
asio::awaitable<Session> LocalController::viewerSession(Context context) {
  const std::int64_t generation = expectedGeneration(context);
  const std::string id = context.params.at(0);
  co_await refresh(id);
  co_return tables_.readySession(id, generation, now_());
}

// Passes only when a view port exists and finds the session's window visible. A missing port, a
// window not found and a minimized window all give 409 viewport_unavailable, while a port failure
// keeps its own code.
asio::awaitable<Session> LocalController::viewTarget(Context context) {
  Session session = co_await viewerSession(std::move(context));
  if (!view_) throw Refusal(409, "viewport_unavailable", session.id);
  auto view = view_;
  studio::ViewTarget target;
  try {
    std::optional<std::string> title = co_await findWindow(session);
    target = co_await view->target(std::move(title));
  } catch (const studio::ViewError& failure) {
    refuseView(failure, session.id);
  }
  if (!target.found || target.minimized) throw Refusal(409, "viewport_unavailable", session.id);
  co_return session;
}

// Everything in the request is checked first, so a malformed offer for an unknown session gets 400
// rather than 404, and the view port is never asked.
asio::awaitable<TunnelResponse> LocalController::offerViewport(Context context) {
  // The body and query are judged before the session is looked at.
  const Body* body = context.body ? context.body->asObject() : nullptr;
  if (!body) throw Invalid();
  // The tests show a nine-character sdp refused as invalid_request.
  std::string sdp = stringField("sdp", *body, {}, Bounds{10, 65536});
  core::JSON servers = core::JSON::array();
  // The tests show absent servers sent on as an empty array, while nine servers or a null are
  // refused.
  for (auto& server : iceServers("ice_servers", *body)) servers.push(std::move(server));
  const int fps = fpsOf(queryValue(context, "fps"));
  const auto playout = playoutOf(queryValue(context, "playout"));
  const auto quality = isHd(context) ? studio::ViewQuality::hd : studio::ViewQuality::standard;

  const Session session = co_await viewTarget(std::move(context));
  auto view = view_;
  studio::ViewAnswer answer;
  try {
    answer = co_await view->offer(std::move(sdp), fps, quality, playout, std::move(servers));
  } catch (const studio::ViewError& failure) {
    refuseView(failure, session.id);
  }
  // The session may have ended while the capture program answered; a viewer
  // registered now would go on streaming a window nobody may watch.
  const auto current = tables_.session(session.id);
  // A session that is gone, ended or expired all count here. The new peer is closed so the capture
  // program stops streaming it, and the offer answers 409 session_not_ready.
  if (!current || hasEnded(current->state) || current->isExpired(now_())) {
    closeViewers({answer.peer});
    throw Refusal(409, "session_not_ready", session.id);
  }
  // The peer is recorded under its session only once the session is known to be live, so drops and
  // session ends can find it.
  tables_.peers[answer.peer] = session.id;
  // Re-arms the expiry timer with the new viewer counted. The tests show viewers closing at their
  // own session's expiry with no request arriving.
  armExpiry(now_());
  co_return TunnelResponse::json(201, core::JSON{{"sdp", answer.sdp},
                                                 {"peer", answer.peer},
                                                 {"profile", answer.profile},
                                                 {"fps", answer.fps},
                                                 {"min_kbps", answer.minKbps},
                                                 {"max_kbps", answer.maxKbps}});
}

// A peer is closed only through its own session. An unknown peer and another session's peer get
// the same 404 not_found, and the view port is not asked.
asio::awaitable<TunnelResponse> LocalController::closeViewportPeer(Context context) {
  const std::string sessionId = context.params.at(0);
  std::string peer = context.params.at(1);
  const auto entry = tables_.peers.find(peer);
  if (entry == tables_.peers.end() || entry->second != sessionId) {
    co_return refusalAnswer(404, "not_found");
  }
  // The peer is forgotten before the close is sent, so a second drop answers 404 even if the close
  // fails.
  tables_.peers.erase(entry);
  if (view_) {
    auto view = view_;
    // The viewer is ours no longer, whatever the capture program makes of it.
    try {
      co_await view->closePeer(std::move(peer));
    } catch (...) {
    }
  }
  // Answers 204 with no body and no headers.
  co_return TunnelResponse::json(204, std::nullopt);
}

// Needs the same visible window as an offer, and answers 202 once the capture program has warmed.
asio::awaitable<TunnelResponse> LocalController::warmViewport(Context context) {
  const Session session = co_await viewTarget(std::move(context));
  auto view = view_;
  try {
    co_await view->warm();
  } catch (const studio::ViewError& failure) {
    refuseView(failure, session.id);
  }
  co_return TunnelResponse::json(202, core::JSON{{"warm", true}});
}

// engine is true for the engine-frame route, which skips the capture program and goes straight to
// Studio's capture.
asio::awaitable<TunnelResponse> LocalController::viewportFrame(Context context, bool engine) {
  const std::int64_t generation = expectedGeneration(context);
  const bool hd = isHd(context);
  const Session session = co_await viewerSession(std::move(context));
  // viewerSession only returns a ready session, and std::get relies on that.
  const std::string nativeId = std::get<Ready>(session.state).nativeId;

  std::optional<std::vector<std::uint8_t>> image;
  // Without a view port this path is skipped, and captureScreen then refuses with
  // viewport_unavailable.
  if (!engine && view_) {
    auto view = view_;
    std::string title;
    try {
      // Failing to find the window is a refusal, not a fallback.
      title = co_await findWindow(session);
    } catch (const studio::ViewError& failure) {
      refuseView(failure, session.id);
    }
    // Anything the capture program cannot give is left to Studio's own capture.
    std::optional<studio::ViewTarget> target;
    try {
      std::optional<std::string> wanted = title;
      target = co_await view->target(std::move(wanted));
    } catch (...) {
      rethrowIfCancelled(std::current_exception());
    }
    // A missing or minimized window gets no frame here; the Studio capture then checks for
    // minimizing itself and refuses a minimized window.
    if (target && target->found && !target->minimized) {
      try {
        image = co_await view->frame(hd ? studio::ViewQuality::hd : studio::ViewQuality::standard,
                                     studio::ViewArea::view);
      } catch (...) {
        rethrowIfCancelled(std::current_exception());
      }
    }
  }
  if (!image) {
    try {
      // Failures of the Studio capture are refusals; for example, a minimized window answers 409
      // viewport_minimized.
      image = co_await captureScreen(session, nativeId, hd);
    } catch (const studio::ViewError& failure) {
      refuseView(failure, session.id);
    }
  }
  // A picture taken while the session ended is not handed out.
  tables_.readySession(session.id, generation, now_());
  co_return TunnelResponse::bytes(200, std::span<const std::uint8_t>(*image), "image/jpeg");
}

asio::awaitable<std::vector<std::uint8_t>> LocalController::captureScreen(Session session,
                                                                          std::string nativeId,
                                                                          bool hd) {
  // A 36-character UUID in upper case, behind the 8-character prefix, gives a 44-character capture
  // id.
  std::string uuid = foundation::uuidV4();
  for (auto& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string captureId = "Kelvane_" + uuid;
  core::JSON arguments{{"studio_id", nativeId}, {"capture_id", captureId}};
  if (!view_) throw studio::ViewError("viewport_unavailable");
  auto view = view_;
  auto studio = studio_;
  // Arguments are named before each await: this compiler loses temporaries
  // that live across a suspension.
  const std::optional<std::string> title = co_await findWindow(std::move(session));
  // Studio paints nothing into a minimized window, so its picture would be stale.
  const bool minimizedBefore = co_await view->minimized(title);
  // Checked both before and after the call, so a window minimized while Studio captured also
  // yields no picture.
  if (minimizedBefore) throw studio::ViewError("viewport_minimized");
  std::string tool = "screen_capture";
  const core::JSON result =
      co_await studio->call(std::move(tool), std::move(arguments), engineCaptureTimeout);
  const bool minimizedAfter = co_await view->minimized(title);
  if (minimizedAfter) throw studio::ViewError("viewport_minimized");
  // Only an isError that is exactly true counts. A missing or non-boolean field lets the content
  // be read.
  if (const core::JSON* isError = result["isError"]; isError && isError->asBool() == true) {
    throw studio::ViewError("viewport_no_frame");
  }
  // Decoding and resizing a picture of up to 20 MiB is kept off the
  // controller's strand.
  auto pool = strand_.get_inner_executor();
  // result is captured by reference; it lives in this coroutine's frame, which stays suspended
  // until offStrand completes.
  auto fit = [&result, hd] { return fittedStill(result, hd); };
  auto jpeg = co_await foundation::offStrand(std::move(pool), std::move(fit));
  // No picture in the content decoded and downscaled.
  if (!jpeg) throw studio::ViewError("viewport_no_frame");
  co_return std::move(*jpeg);
}

// Walks a tool result's content array and hands each decodable picture of an allowed type to take,
// in order; take returns false to stop the walk. Elements that are not objects, are not of type
// "image", lack string mimeType or data, carry another type or fail decodeImage are skipped
// silently.
void forEachPicture(
    const core::JSON& result, std::initializer_list<std::string_view> types,
    const std::function<bool(std::string mimeType, std::vector<std::uint8_t> bytes)>& take) {
  const core::JSON* content = result["content"];
  if (!content || !content->asArray()) return;
  for (const auto& element : *content->asArray()) {
    if (!element.asObject()) continue;
    const core::JSON* type = element["type"];
    const core::JSON* mime = element["mimeType"];
    const core::JSON* data = element["data"];
    if (!type || type->asString() == nullptr || *type->asString() != "image") continue;
    if (!mime || !mime->asString() || !data || !data->asString()) continue;
    if (std::find(types.begin(), types.end(), *mime->asString()) == types.end()) continue;
    auto bytes = decodeImage(*mime->asString(), *data->asString());
    if (bytes && !take(*mime->asString(), std::move(*bytes))) return;
  }
}

// JPEG and PNG pictures are offered in turn to studio::downscaledJPEG. The first successful result
// is kept, and nullopt comes back when none succeeds.
std::optional<std::vector<std::uint8_t>> fittedStill(const core::JSON& result, bool hd) {
  std::optional<std::vector<std::uint8_t>> jpeg;
  forEachPicture(result, {"image/jpeg", "image/png"},
                 [&](std::string, std::vector<std::uint8_t> bytes) {
                   jpeg = studio::downscaledJPEG(bytes, hd);
                   // Returning true moves on to the next picture, so the walk stops at the first
                   // successful downscale.
                   return !jpeg;
                 });
  return jpeg;
}

}  // namespace kelvane::host::controller
