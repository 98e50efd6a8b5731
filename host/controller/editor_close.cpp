// Closing the Studio editor window of a session: the capture program presses
// the window's close button, after the window has been matched to the
// session's editor, user and place, and the host watches the editor go.

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <exception>
#include <string_view>
#include <utility>

#include "host/controller/body_fields.h"
#include "host/controller/controller_errors.h"
#include "host/controller/local_controller.h"

namespace kelvane::host::controller {

namespace asio = boost::asio;
using service::TunnelResponse;
using studio::OpenStudio;

namespace {

// The watch after a press lasts 5000 ms on the continuous clock, polled every 250 ms, so it takes
// at most 20 sleeps before it gives up.
constexpr std::int64_t closeWatchMs = 5000;
constexpr std::chrono::milliseconds closePollEvery{250};

// Code points of UTF-8 text, lower-cased; none for text that is not UTF-8.
std::optional<std::u32string> lowered(std::string_view text) {
  // Made once and shared by every call. If newlocale fails, utf8 is null, only ASCII points are
  // lowered (through std::tolower), and all other points are kept as they are.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Length from the lead byte: below 0x80 is one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four. A continuation byte (10xxxxxx) or anything from 0xF8 up gives 0, which makes the text
    // not UTF-8.
    const std::size_t length = lead < 0x80         ? 1
                               : (lead >> 5) == 6  ? 2
                               : (lead >> 4) == 14 ? 3
                               : (lead >> 3) == 30 ? 4
                                                   : 0;
    // A sequence cut short by the end of the text also means the text is not UTF-8.
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // The mask keeps the payload bits of the lead byte. For example, length 2 gives 0x7F >> 2 =
    // 0x1F (five bits), length 3 gives 0x0F, and length 4 gives 0x07.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      // Every byte after the lead must have the form 10xxxxxx, and each one adds six more bits.
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = (point << 6) | (next & 0x3F);
    }
    // Case is folded per code point, so "OBBY" and "Obby" both become "obby". Points above
    // 0x10FFFF are left unlowered.
    if (utf8 && point <= 0x10FFFF) {
      point = static_cast<char32_t>(towlower_l(static_cast<wint_t>(point), utf8));
    } else if (point < 0x80) {
      point = static_cast<char32_t>(std::tolower(static_cast<int>(point)));
    }
    out.push_back(point);
    i += length;
  }
  return out;
}

// Titles that a person, or a window search, could take for one another.
bool sameTitleIgnoringCase(std::string_view a, std::string_view b) {
  const auto la = lowered(a);
  const auto lb = lowered(b);
  // When either side is not UTF-8, only a byte-for-byte match counts as the same title.
  if (!la || !lb) return a == b;
  return *la == *lb;
}

// The same answer is given by the first successful close and by every later request once
// editorClosed is set.
TunnelResponse closedAnswer(const Session& session) {
  return TunnelResponse::json(
      200,
      core::JSON{{"id", session.id}, {"generation", session.generation}, {"editor_closed", true}});
}

}  // namespace

// The checks run in order: session, body, generation, already closed, busy, running operations,
// readiness, target kind, chosen editor, and a call left from another session. Only after all of
// them does the close take the busy flag and run closeEditorBusy.
asio::awaitable<TunnelResponse> LocalController::closeEditor(Context context) {
  const std::string id = context.params.at(0);
  auto session = tables_.session(id);
  if (!session) throw Refusal(404, "not_found");
  const Body* body = context.body ? context.body->asObject() : nullptr;
  if (!body || body->empty()) throw Invalid();
  const std::int64_t generation =
      intField("expected_generation", std::nullopt, std::nullopt, *body);
  if (generation != session->generation) throw Refusal(409, "stale_generation");
  // This is answered before the busy and readiness checks, so a session that this close already
  // stopped still gets 200 on a repeat, without asking Studio or the capture program.
  if (session->editorClosed) co_return closedAnswer(*session);
  if (session->closeBusy) throw Refusal(409, "editor_close_busy");
  for (const auto& [opId, operation] : tables_.operations()) {
    // Closing the editor under a running tool call would cut it off midway.
    if (operation.sessionId == id && operation.state == OperationState::dispatched) {
      throw Refusal(409, "editor_close_busy");
    }
  }
  if (session->authorityMode != AuthorityMode::fullStudio || session->isExpired(now_()) || !view_) {
    throw Refusal(409, "session_not_ready");
  }
  if (std::holds_alternative<WindowTarget>(session->target)) {
    throw Refusal(409, "editor_close_target");
  }
  // The native id recorded at an earlier press wins over the Ready state's. A request that follows
  // a pending close therefore aims at the editor that was actually pressed.
  std::optional<std::string> chosen = session->editorSent;
  if (!chosen) {
    if (const auto* ready = std::get_if<Ready>(&session->state)) chosen = ready->nativeId;
  }
  if (!chosen) throw Refusal(409, "session_not_ready");
  // Nor under a call that outlived its session there: the editor would
  // answer nothing until it ends.
  if (tables_.runsCall(*chosen)) throw Refusal(409, "editor_close_busy");

  // The flag is stored before the first co_await, so a second request that runs while this one is
  // suspended finds closeBusy and gets editor_close_busy.
  session->closeBusy = true;
  tables_.store(*session);
  // Any exception is held instead of propagating at once, so the busy flag below is cleared on
  // every path before the exception is rethrown.
  std::exception_ptr failure;
  TunnelResponse answer;
  try {
    answer = co_await closeEditorBusy(id, *chosen);
  } catch (...) {
    failure = std::current_exception();
  }
  // Whatever happened, cancellation included, the next close may run.
  if (auto current = tables_.session(id); current && current->closeBusy) {
    // The session is read again instead of storing the earlier copy. closeEditorBusy stores
    // editorSent, editorKey and editorClosed, and the old copy would write over them.
    current->closeBusy = false;
    tables_.store(*current);
  }
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

asio::awaitable<TunnelResponse> LocalController::closeEditorBusy(std::string id,
                                                                 std::string nativeId) {
  // Local copies keep the same two ports for the whole close, across all of its suspensions.
  auto studio = studio_;
  auto view = view_;
  // Reads the session fresh, marks the editor closed and stores that before endSession, then
  // answers from the copy that was just stored.
  auto success = [this, &id]() {
    auto session = tables_.session(id);
    if (!session) throw Refusal(409, "session_not_ready");
    session->editorClosed = true;
    tables_.store(*session);
    endSession(id, Stopped{});
    return closedAnswer(*session);
  };
  auto listedIn = [&nativeId](const std::vector<OpenStudio>& editors) {
    return std::find_if(editors.begin(), editors.end(),
                        [&](const OpenStudio& e) { return e.nativeId == nativeId; });
  };

  // The first listing chooses the path. If the editor is absent, the close can only be confirmed.
  // If it is present, the window is matched, checked and pressed.
  const auto editors = co_await studio->studios();
  const auto listed = listedIn(editors);
  if (listed == editors.end()) {
    // Gone from Studio's list: only the capture program can say the window
    // went too, and only for a window it was asked to close.
    const auto session = tables_.session(id);
    if (!session) throw Refusal(409, "session_not_ready");
    // editorKey is stored only after a confirmed press. Without it, no window was pressed, so
    // nothing shows that the window closed.
    if (!session->editorKey) throw Refusal(409, "editor_close_unverified");
    std::string key = *session->editorKey;
    const bool gone = co_await view->editorGone(std::move(key));
    if (!gone) throw Refusal(409, "editor_close_unverified");
    co_return success();
  }

  const OpenStudio editor = *listed;
  const std::string title = studioWindowTitle(editor);
  // A window without a title cannot be searched for, so it cannot be pressed.
  if (title.empty()) throw Refusal(409, "editor_close_target");
  // The capture program finds windows by title; one that could match another
  // editor's window might close the wrong place.
  const auto alike = std::count_if(editors.begin(), editors.end(), [&](const OpenStudio& e) {
    return sameTitleIgnoringCase(studioWindowTitle(e), title);
  });
  // The count includes the editor itself, so 1 means no other editor looks alike. For example,
  // "Obby" and "OBBY" give 2, and the close is refused.
  if (alike != 1) throw Refusal(409, "editor_close_target");

  std::string editorId;
  try {
    std::string wanted = title;
    std::string noKey;
    // With an empty key this only asks which window has the title. The keyed request further down
    // is the press.
    editorId = co_await view->editor(std::move(wanted), std::move(noKey));
  } catch (const studio::ViewError&) {
    throw Refusal(409, "editor_close_target");
  }
  {
    const auto session = tables_.session(id);
    // If an earlier press recorded a window, the window found now must be that same one.
    if (session && session->editorKey && *session->editorKey != editorId) {
      throw Refusal(409, "editor_close_target");
    }
  }
  std::string asked = nativeId;
  // The editor's identity must show the connection's expected user and the session's place before
  // anything is pressed.
  const auto identity = co_await studio->identify(std::move(asked));
  if (!identity) throw Refusal(409, "editor_close_target");
  {
    const auto session = tables_.session(id);
    if (!session) throw Refusal(409, "session_not_ready");
    const auto connection = tables_.connections.find(session->connectionId);
    if (connection == tables_.connections.end() ||
        identity->userId != connection->second.expectedRobloxUserId) {
      throw Refusal(409, "editor_close_target");
    }
    bool samePlace = false;
    if (const auto* file = std::get_if<FileTarget>(&session->target)) {
      // A file target matches on the editor's open file name. A cloud target is judged by
      // showsPlace. Any other target leaves samePlace false.
      samePlace = editor.file && *editor.file == file->name;
    } else if (const auto* cloud = std::get_if<CloudTarget>(&session->target)) {
      samePlace = showsPlace(identity, *cloud);
    }
    if (!samePlace) throw Refusal(409, "editor_close_target");
    const auto* ready = std::get_if<Ready>(&session->state);
    // The session is checked again after the awaits above: it may have expired or moved to another
    // editor in the meantime.
    if (!ready || session->isExpired(now_()) || ready->nativeId != nativeId) {
      throw Refusal(409, "session_not_ready");
    }
  }

  std::string pressed;
  try {
    std::string wanted = title;
    std::string key = editorId;
    // The capture program answers with the id of the window it pressed, which must be the window
    // found by the lookup.
    pressed = co_await view->editor(std::move(wanted), std::move(key));
  } catch (const studio::ViewError&) {
    throw Refusal(409, "editor_close_target");
  }
  if (pressed != editorId) throw Refusal(409, "editor_close_target");
  {
    auto session = tables_.session(id);
    if (!session) throw Refusal(409, "session_not_ready");
    // Both are stored before the watch, so a later request can confirm the close through the gone
    // branch above, even if this watch times out or fails.
    session->editorSent = nativeId;
    session->editorKey = editorId;
    tables_.store(*session);
  }

  const std::int64_t deadline = continuousNow_() + closeWatchMs;
  while (true) {
    const auto now = co_await studio->studios();
    // The close counts only when Studio no longer lists the editor and the capture program also
    // reports the window gone.
    if (listedIn(now) == now.end()) {
      std::string key = editorId;
      const bool gone = co_await view->editorGone(std::move(key));
      if (gone) co_return success();
    }
    // The first check comes before any sleep, so a window that is already gone costs no sleep. The
    // deadline is tested only after each sleep.
    co_await sleep_(closePollEvery);
    // The press stays on record, so a later request can confirm the close.
    if (continuousNow_() >= deadline) throw Refusal(409, "editor_close_pending");
  }
}

}  // namespace kelvane::host::controller
