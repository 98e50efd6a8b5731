// Workspaces, sessions and their binding to Studio editors, the session
// view, and Studio's open windows.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "host/controller/body_fields.h"
#include "host/controller/controller_errors.h"
#include "host/controller/local_controller.h"
#include "host/foundation/crypto.h"
#include "host/foundation/off_strand.h"
#include "host/service/service_contract.h"
#include "host/studio/place_files.h"

namespace kelvane::host::controller {

namespace asio = boost::asio;
using service::TunnelResponse;
using studio::OpenStudio;

namespace {

constexpr std::int64_t uploadLifeMs = 1800000;
constexpr std::int64_t attestationLifeSeconds = 60;

bool isCloudId(std::string_view text) {
  return !text.empty() && text.front() != '0' && service::checks::isDigits(text, 1, 20);
}
bool isDigitId(std::string_view text) { return service::checks::isDigits(text, 1, 20); }

const Body& objectBody(const Context& context) {
  const Body* body = context.body ? context.body->asObject() : nullptr;
  if (!body) throw Invalid();
  return *body;
}

// The editor's name without a trailing " (placeId: <digits>)".
std::string withoutPlaceIdSuffix(const std::string& name) {
  constexpr std::string_view open = " (placeId: ";
  if (name.empty() || name.back() != ')') return name;
  const auto start = name.rfind(open);
  if (start == std::string::npos) return name;
  const std::string_view digits(name.data() + start + open.size(),
                                name.size() - start - open.size() - 1);
  if (!service::checks::isDigits(digits, 1, digits.size() + 1)) return name;
  return name.substr(0, start);
}

// The live session on the target already: one with the same target key,
// or, for a window, one bound to that window whatever its own target.
const Session* sessionOnTarget(const ControllerTables& tables, const Target& target,
                               std::int64_t now) {
  const std::string key = targetKey(target);
  const auto* window = std::get_if<WindowTarget>(&target);
  for (const auto& [id, other] : tables.sessions()) {
    if (!other.isLive(now)) continue;
    const auto* ready = std::get_if<Ready>(&other.state);
    if (targetKey(other.target) == key ||
        (window && ready && ready->nativeId == window->nativeId)) {
      return &other;
    }
  }
  return nullptr;
}

// Whether a live session is bound to an editor.
bool anyEditorTaken(const ControllerTables& tables, std::int64_t now) {
  return std::any_of(tables.sessions().begin(), tables.sessions().end(), [now](const auto& entry) {
    return entry.second.isLive(now) && std::holds_alternative<Ready>(entry.second.state);
  });
}

}  // namespace

std::string studioWindowTitle(const OpenStudio& editor) {
  if (editor.file) return *editor.file;
  return withoutPlaceIdSuffix(editor.name.value_or(""));
}

asio::awaitable<TunnelResponse> LocalController::storePlace(Context context) {
  if (context.raw.empty()) throw Refusal(422, "place_empty");
  if (context.raw.size() > maxPlaceBytes) throw Refusal(413, "place_too_large");
  const std::string_view bytes(reinterpret_cast<const char*>(context.raw.data()),
                               context.raw.size());
  const auto format = studio::placeFormat(bytes);
  if (!format) throw Refusal(415, "unsupported_place_format");
  // A write that fails leaves no file behind and registers nothing.
  auto write = [dir = placesDir_, format = *format, bytes] {
    return studio::writePlace(dir, "Place", format, bytes);
  };
  const auto written =
      co_await foundation::offStrand(strand_.get_inner_executor(), std::move(write));
  const std::string id = foundation::uuidV4();
  tables_.uploads.put(id, Upload{written.file, written.path, continuousNow_() + uploadLifeMs});
  co_return TunnelResponse::json(
      200,
      core::JSON{{"id", id}, {"bytes", context.raw.size()}, {"format", studio::rawValue(*format)}});
}

Target LocalController::baseplateTarget() {
  const auto place = studio::templateFile(studio::PlaceTemplate::baseplate);
  const auto written =
      studio::writePlace(placesDir_, std::string(place.name), place.format, place.bytes);
  return FileTarget{written.file, written.path};
}

TunnelResponse LocalController::createWorkspace(const Context& context) {
  const Body& body = objectBody(context);
  if (body.empty()) throw Invalid();
  const std::string kind = stringField("kind", body);
  Target target;
  if (kind == "live_cloud_place") {
    const Body place = objectField("target", body);
    if (place.empty()) throw Invalid();
    if (const auto it = place.find("creator"); it == place.end() || !it->second.isObject()) {
      throw Invalid();
    }
    // The creator is checked, not kept.
    const Body creator = objectField("creator", place);
    choiceField("type", {"user", "group"}, std::nullopt, creator);
    stringField("id", creator, isDigitId);
    const std::string placeId = stringField("place_id", place, isCloudId);
    const std::string universeId = stringField("universe_id", place, isCloudId);
    target = CloudTarget{placeId, universeId};
  } else if (kind == "local_place") {
    const std::string uploadId = stringField("place_upload_id", body, {}, Bounds{1, 100});
    const Upload* taken = tables_.uploads.get(uploadId);
    if (!taken) throw Refusal(409, "place_upload_used");
    const Upload upload = *taken;
    tables_.uploads.erase(uploadId);
    if (continuousNow_() >= upload.expiresAt) {
      // Nobody can take this upload any more, and the sweep no longer knows it.
      std::error_code ignored;
      std::filesystem::remove(upload.path, ignored);
      throw Refusal(409, "place_upload_expired");
    }
    target = FileTarget{upload.file, upload.path};
  } else if (kind == "local_template") {
    if (stringField("template", body) != "baseplate") throw Refusal(409, "host_target_unsupported");
    target = baseplateTarget();
  } else if (kind == "open_window") {
    target = WindowTarget{stringField("native_id", body, {}, Bounds{1, 200})};
  } else {
    throw Invalid();
  }
  const std::string id = foundation::uuidV4();
  tables_.workspaces.emplace(id, target);
  return TunnelResponse::json(200, core::JSON{{"id", id},
                                              {"generation", 1},
                                              {"status", "ready"},
                                              {"data", core::JSON{{"kind", kind}}}});
}

asio::awaitable<TunnelResponse> LocalController::openSession(Context context) {
  const Body& body = objectBody(context);
  const std::string connectionId = stringField("connection_id", body);
  const std::string workspaceId = stringField("workspace_id", body);
  const std::string mode =
      choiceField("authority_mode", {"full_studio", "managed_inspection"}, "full_studio", body);
  const std::int64_t ttl = intField("ttl_seconds", Bounds{60, 86400}, 3600, body);
  if (!tables_.connections.contains(connectionId)) throw Refusal(404, "not_found");
  const auto workspace = tables_.workspaces.find(workspaceId);
  if (workspace == tables_.workspaces.end()) throw Refusal(404, "not_found");
  const Target target = workspace->second;
  if (const Session* other = sessionOnTarget(tables_, target, now_())) {
    throw Refusal(409, "place_open", other->id);
  }

  // An editor serves one live session. A cloud place is known to be an
  // editor's by its identity: when every editor that shows the place is
  // taken, the place is open already. Only while some editor is taken can
  // that refuse, and then the editors are asked who shows it, as a binding
  // would: an older identity may say the taken editor left the place, or
  // that a free one has not come to it, when the opposite is now true.
  // Every probe of the open ends in time for its answer to be of use.
  const auto* cloud = std::get_if<CloudTarget>(&target);
  ProbeRound round;
  const Moment asked = moment();
  round.until = asked.boot + (context.deadline - openReserveMs - asked.wall);
  std::vector<OpenStudio> editors;
  if (cloud && anyEditorTaken(tables_, now_())) {
    editors = co_await studio_->studios();
    co_await askWhoShows(*cloud, editors, round);
  }

  // No suspension from the check to the insertion: of two opens on one
  // place, one gets the session and the other "place_open".
  const std::int64_t now = now_();
  if (const Session* other = sessionOnTarget(tables_, target, now)) {
    throw Refusal(409, "place_open", other->id);
  }
  if (cloud) {
    const Session* holder = nullptr;
    bool free = false;
    // A taken editor counts with what it last showed, which may only
    // refuse; a free one only with what it showed lately or in this open,
    // which lets the open through.
    for (const auto& editor : editors) {
      if (const Session* taken = tables_.holderOf(editor.nativeId, now)) {
        if (showsPlace(lastKnownIdentity(editor.nativeId), *cloud)) holder = taken;
      } else if (showsPlace(confirmedIdentity(editor.nativeId, round), *cloud)) {
        free = true;
      }
    }
    if (holder && !free) throw Refusal(409, "place_open", holder->id);
  }

  Session session;
  session.id = foundation::uuidV4();
  session.connectionId = connectionId;
  session.target = target;
  session.authorityMode = *authorityModeFromText(mode);
  session.expiresAt = now + ttl * 1000;
  session.state = Starting{now, continuousNow_()};
  session.openedAt = now;
  const std::string id = session.id;
  tables_.store(std::move(session));

  co_await refresh(id, &round);
  const core::JSON view = co_await sessionView(id, &round);
  co_return TunnelResponse::json(200, view);
}

asio::awaitable<void> LocalController::askWhoShows(CloudTarget place,
                                                   std::vector<OpenStudio> editors,
                                                   ProbeRound& round) {
  // Free editors first: one that shows the place settles the open, and no
  // taken editor is waited on. An editor running one of our calls is not
  // asked (identity() sees to that): what is known of it counts.
  for (const bool taken : {false, true}) {
    for (const auto& editor : editors) {
      const Session* holder = tables_.holderOf(editor.nativeId, now_());
      if ((holder != nullptr) != taken) continue;
      const auto shown = co_await shownIn(editor.nativeId, round);
      if (!taken && showsPlace(shown, place)) co_return;
    }
  }
}

asio::awaitable<TunnelResponse> LocalController::listSessions(Context) {
  std::vector<std::string> ids;
  for (const auto& [id, session] : tables_.sessions()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ProbeRound round;
  core::JSON views = core::JSON::array();
  for (const auto& id : ids) {
    core::JSON view = co_await sessionView(id, &round);
    views.push(std::move(view));
  }
  co_return TunnelResponse::json(200, views);
}

asio::awaitable<TunnelResponse> LocalController::stopSession(Context context) {
  const auto found = tables_.session(context.params.at(0));
  if (!found) throw Refusal(404, "not_found");
  const Body& body = objectBody(context);
  const std::int64_t generation = intField("expected_generation", std::nullopt, std::nullopt, body);
  const bool closeStudio = boolField("close_studio", body).value_or(false);
  if (generation != found->generation) throw Refusal(409, "stale_generation");
  if (found->isLive(now_())) {
    endSession(found->id, Stopped{});
    if (closeStudio && found->launchedOnBoot) {
      std::optional<studio::StudioLaunch::Place> place;
      if (const auto* cloud = std::get_if<CloudTarget>(&found->target)) {
        place = studio::StudioLaunch::Place::cloud(cloud->placeId);
      } else if (const auto* file = std::get_if<FileTarget>(&found->target)) {
        place = studio::StudioLaunch::Place::file(file->path);
      }
      if (place) {
        // Built before the await: a temporary inside a co_await expression
        // does not survive the suspension with this compiler.
        studio::StudioLaunch launch{*place, *found->launchedOnBoot};
        co_await studio_->closeLaunch(std::move(launch));
      }
    }
  }
  const core::JSON view = co_await sessionView(found->id);
  co_return TunnelResponse::json(200, view);
}

asio::awaitable<TunnelResponse> LocalController::showSession(Context context) {
  const std::string id = context.params.at(0);
  ProbeRound round;
  co_await refresh(id, &round);
  const core::JSON view = co_await sessionView(id, &round);
  co_return TunnelResponse::json(200, view);
}

asio::awaitable<void> LocalController::refresh(std::string id, ProbeRound* round) {
  ProbeRound own;
  if (!round) round = &own;
  auto session = tables_.session(id);
  if (!session) throw Refusal(404, "not_found");
  if (hasEnded(session->state) || session->isExpired(now_())) co_return;

  const auto editors = co_await studio_->studios();
  session = tables_.session(id);
  if (!session) throw Refusal(404, "not_found");
  if (hasEnded(session->state) || session->isExpired(now_())) co_return;

  if (const auto* ready = std::get_if<Ready>(&session->state)) {
    const std::string nativeId = ready->nativeId;
    const bool listed = std::any_of(editors.begin(), editors.end(),
                                    [&](const OpenStudio& e) { return e.nativeId == nativeId; });
    if (listed) co_return;
    auto stillReadyOn = [this, &id, &nativeId] {
      const auto now = tables_.session(id);
      const auto* r = now ? std::get_if<Ready>(&now->state) : nullptr;
      return r && r->nativeId == nativeId;
    };
    if (session->editorKey) {
      if (!view_) co_return;
      bool gone = false;
      try {
        std::string key = *session->editorKey;
        gone = co_await view_->editorGone(std::move(key));
      } catch (...) {
        // Undecided: a later refresh asks again.
      }
      if (gone && stillReadyOn()) endSession(id, Failed{"native_studio_closed"});
      co_return;
    }
    if (session->closeBusy) co_return;
    if (stillReadyOn()) endSession(id, Failed{"native_studio_closed"});
    co_return;
  }

  // An editor serves one live session: one that another is bound to is
  // passed over, and the session waits as if its editor were not open.
  const auto* window = std::get_if<WindowTarget>(&session->target);
  bool windowTaken = false;
  std::vector<OpenStudio> free;
  for (const auto& e : editors) {
    if (!tables_.holderOf(e.nativeId, now_(), id)) {
      free.push_back(e);
    } else if (window && window->nativeId == e.nativeId) {
      windowTaken = true;
    }
  }
  const auto found = co_await findStudio(session->target, free, *round);
  session = tables_.session(id);
  if (!session || !std::holds_alternative<Starting>(session->state)) co_return;
  if (found && !tables_.holderOf(found->nativeId, now_(), id)) {
    Session bound = *session;
    bound.state = Ready{found->nativeId};
    tables_.store(std::move(bound));
    co_return;
  }
  if (!found && !windowTaken && std::holds_alternative<WindowTarget>(session->target)) {
    endSession(id, Failed{"native_studio_closed"});
    co_return;
  }
  auto stillStarting = [this, &id] {
    const auto now = tables_.session(id);
    return now && std::holds_alternative<Starting>(now->state);
  };
  if (session->launchedAt && signIn_) {
    const std::int64_t launchedAt = *session->launchedAt;
    const auto mark = co_await signIn_->latest();
    if (mark && mark->state == studio::SignInMark::State::signedOut && mark->at >= launchedAt &&
        stillStarting()) {
      endSession(id, Failed{"studio_signed_out"});
      co_return;
    }
  }
  session = tables_.session(id);
  if (!session || !stillStarting()) co_return;
  if (continuousNow_() - std::get<Starting>(session->state).sinceOnBoot > readyTimeoutMs_) {
    endSession(id, Failed{"native_bind_timeout"});
    co_return;
  }
  if (!launch_ || session->launchedAt) co_return;
  // A free editor that did not answer may still show the place: Studio is
  // not asked to open it again until that editor says where it is.
  if (const auto* cloud = std::get_if<CloudTarget>(&session->target)) {
    for (const auto& e : free) {
      if (round->silent.contains(e.nativeId) && showsPlace(lastKnownIdentity(e.nativeId), *cloud)) {
        co_return;
      }
    }
  }

  // Launched at most once: the mark goes down before the launch is asked for.
  Session launching = *session;
  launching.launchedAt = now_();
  launching.launchedOnBoot = continuousNow_();
  const Target target = launching.target;
  tables_.store(std::move(launching));
  if (const auto* cloud = std::get_if<CloudTarget>(&target)) {
    studio_->openPlace(cloud->placeId, cloud->universeId);
  } else if (const auto* file = std::get_if<FileTarget>(&target)) {
    bool failed = false;
    try {
      std::string path = file->path;
      co_await studio_->openFile(std::move(path));
    } catch (...) {
      failed = true;
    }
    if (failed && stillStarting()) endSession(id, Failed{"native_launch_failed"});
  }
}

asio::awaitable<std::optional<OpenStudio>> LocalController::findStudio(
    Target target, std::vector<OpenStudio> editors, ProbeRound& round) {
  if (const auto* window = std::get_if<WindowTarget>(&target)) {
    for (const auto& e : editors) {
      if (e.nativeId == window->nativeId) co_return e;
    }
    co_return std::nullopt;
  }
  if (const auto* file = std::get_if<FileTarget>(&target)) {
    for (const auto& e : editors) {
      if (e.file && *e.file == file->name) co_return e;
    }
    co_return std::nullopt;
  }
  const auto& cloud = std::get<CloudTarget>(target);
  // An editor busy with one of our calls shows no place; in an open neither
  // does one that did not answer, where elsewhere its failure fails the
  // refresh.
  for (const auto& e : editors) {
    std::optional<studio::StudioIdentity> found;
    if (round.until) {
      found = co_await shownIn(e.nativeId, round);
    } else {
      found = co_await identity(e.nativeId, &round);
    }
    if (showsPlace(found, cloud)) co_return e;
  }
  co_return std::nullopt;
}

asio::awaitable<core::JSON> LocalController::sessionView(std::string id, ProbeRound* round) {
  auto session = tables_.session(id);
  if (!session) throw Refusal(404, "not_found");
  const std::int64_t now = now_();
  std::optional<core::JSON> attested;
  if (!session->isExpired(now)) {
    if (const auto* ready = std::get_if<Ready>(&session->state)) {
      attested = co_await attestation(*session, ready->nativeId, round);
      session = tables_.session(id);
      if (!session) throw Refusal(404, "not_found");
    }
  }
  core::JSON diagnostic;
  if (session->editorClosed) {
    diagnostic = "native_studio_closed";
  } else if (const auto* failed = std::get_if<Failed>(&session->state)) {
    diagnostic = failed->diagnostic;
  }
  core::JSON data{{"profile_id", profileId_},
                  {"authority_mode", authorityModeText(session->authorityMode)},
                  {"expires_at", session->expiresAt / 1000}};
  if (attested) data.set("attestation", *attested);
  co_return core::JSON{
      {"id", session->id},
      {"generation", session->generation},
      {"status", now < session->expiresAt ? stateWord(session->state) : "expired"},
      {"diagnostic", diagnostic},
      {"relaunches", 0},
      {"data", data},
  };
}

asio::awaitable<std::optional<core::JSON>> LocalController::attestation(Session session,
                                                                        std::string nativeId,
                                                                        ProbeRound* round) {
  const auto found = co_await identity(nativeId, round);
  if (!found) co_return std::nullopt;
  const auto editors = co_await studio_->studios();
  const auto editor = std::find_if(editors.begin(), editors.end(),
                                   [&](const OpenStudio& e) { return e.nativeId == nativeId; });
  if (editor == editors.end()) co_return std::nullopt;
  const std::int64_t until =
      std::min(session.expiresAt / 1000, now_() / 1000 + attestationLifeSeconds);
  co_return core::JSON{
      {"native_id", nativeId},
      {"user_id", found->userId},
      {"place_id", found->placeId},
      {"universe_id", found->universeId},
      {"creator_id", found->creatorId},
      {"creator_type", found->creatorType},
      {"state", editor->mode == OpenStudio::Mode::play ? "play" : "edit"},
      {"team_create_connected", false},
      {"expires_at", until},
  };
}

asio::awaitable<TunnelResponse> LocalController::listWindows(Context) {
  const auto identified = co_await identifiedEditors();
  core::JSON rows = core::JSON::array();
  for (const auto& [editor, found] : identified) {
    // A busy editor is listed as it last was, with its session, unless a
    // sign-in or sign-out since makes that unknown.
    if (!found) continue;
    core::JSON sessionId;
    if (const Session* holder = tables_.holderOf(editor.nativeId, now_())) sessionId = holder->id;
    rows.push(core::JSON{
        {"native_id", editor.nativeId},
        {"name", found->name && !found->name->empty() ? *found->name : studioWindowTitle(editor)},
        {"mode", editor.mode == OpenStudio::Mode::play ? "play" : "edit"},
        {"user_id", found->userId},
        {"place_id", found->placeId},
        {"universe_id", found->universeId},
        {"creator_id", found->creatorId},
        {"creator_type", found->creatorType},
        {"from_file", editor.file.has_value()},
        {"session_id", sessionId},
    });
  }
  co_return TunnelResponse::json(200, rows);
}

asio::awaitable<std::string> LocalController::findWindow(Session session) {
  if (const auto* file = std::get_if<FileTarget>(&session.target)) co_return file->name;
  const auto* ready = std::get_if<Ready>(&session.state);
  if (!ready) throw studio::ViewError("viewport_not_found");
  const std::string nativeId = ready->nativeId;
  const auto editors = co_await studio_->studios();
  const auto editor = std::find_if(editors.begin(), editors.end(),
                                   [&](const OpenStudio& e) { return e.nativeId == nativeId; });
  if (editor != editors.end()) {
    if (std::holds_alternative<WindowTarget>(session.target)) {
      if (auto title = studioWindowTitle(*editor); !title.empty()) co_return title;
    } else if (editor->name && !editor->name->empty()) {
      const std::string ending =
          " (placeId: " + std::get<CloudTarget>(session.target).placeId + ")";
      std::string name = *editor->name;
      if (name.size() >= ending.size() && name.ends_with(ending))
        name.resize(name.size() - ending.size());
      co_return name;
    }
  }
  ProbeRound round;
  auto found = co_await identity(nativeId, &round);
  // A busy editor's window still bears the name it last gave.
  if (round.busy(nativeId)) found = lastKnownIdentity(nativeId);
  if (found && found->name && !found->name->empty()) co_return *found->name;
  throw studio::ViewError("viewport_not_found");
}

}  // namespace kelvane::host::controller
