/*
 * Answers the requests the service tunnels to this host. handle() does the work that needs no
 * shared state on the caller's thread: it matches the method and "/v1/" segments against the route
 * table, checks the HMAC signature and the deadline window, and decodes the base64 body. It then
 * hops onto strand_, where handleOnStrand() records the request id against replay, sweeps what has
 * expired, and passes the request through run(), idempotent() and dispatch() to a handler. The
 * handlers and the timer wake-ups read and change tables_ from strand_. Identity probes of Studio
 * editors share a ProbeRound, so each editor is asked at most once per request and an editor busy
 * with one of our calls is not asked. Expiry timers wake through sleepUntil_ to end viewers when
 * no request comes, and stopAll() sets stopped_, which ends that re-arming and the freed-editor
 * reports.
 */
#include "host/controller/local_controller.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/base64url.h"
#include "core/iso_time.h"
#include "host/controller/body_fields.h"
#include "host/controller/controller_errors.h"
#include "host/controller/request_target.h"
#include "host/controller/work_summary.h"
#include "host/foundation/boot_clock.h"
#include "host/foundation/crypto.h"
#include "host/foundation/on_strand.h"
#include "host/foundation/with_timeout.h"
#include "host/service/service_contract.h"

namespace kelvane::host::controller {

namespace asio = boost::asio;
using service::StudioHostCapability;
using service::TunnelRequest;
using service::TunnelResponse;

// Each enumerator selects one branch of dispatch(); routes() maps a method and a path onto exactly
// one of them.
enum class LocalController::Handler {
  profiles,
  createConnection,
  signInState,
  logout,
  storePlace,
  createWorkspace,
  listWindows,
  listSessions,
  openSession,
  sessionView,
  closeEditor,
  stopSession,
  acquireWriterLease,
  renewWriterLease,
  grantAccess,
  mcp,
  lookupOperation,
  operation,
  artifactInfo,
  artifact,
  offerViewport,
  closeViewportPeer,
  warmViewport,
  viewportFrame,
  viewportEngineFrame,
  viewportStream,
};

// One entry of the route table. A ":id" or ":peer" segment captures that path segment into
// Context::params. With raw set, the body is kept as decoded bytes rather than parsed as JSON.
// With idempotent set, the request goes through the idempotency-key reply cache.
struct LocalController::Route {
  std::string_view method;
  std::vector<std::string_view> pattern;  // the segments after "/v1/"
  Handler handler;
  bool raw = false;
  bool idempotent = false;
};

namespace {

// Accepts only text that service::checks::isDigits passes with the bounds 1 and 20.
bool isUserId(std::string_view text) { return service::checks::isDigits(text, 1, 20); }

// Waits on the boot clock until `now` reads `due`, looking again at least
// once a minute: the wall clock may be set while it waits.
asio::awaitable<void> sleepUntilWall(std::function<std::int64_t()> now, std::int64_t due) {
  // With `due` 150000 ms ahead, this sleeps 60000, 60000 and then 30000 ms, reading `now` again
  // before each sleep. If the wall clock is set forward meanwhile, the loop ends at the next
  // reading.
  constexpr std::int64_t lookAgainMs = 60000;
  // When `due` has already passed, `left` starts at or below zero and nothing is awaited.
  for (std::int64_t left = due - now(); left > 0; left = due - now()) {
    co_await foundation::sleepFor(std::chrono::milliseconds(std::min(left, lookAgainMs)));
  }
}

}  // namespace

// The table is a function-local static, built once on the first call. Only the places upload is
// raw. The idempotent routes are those creating connections, places, workspaces and sessions, plus
// access grants. The renew route captures two ids: the session in params[0] and the lease in
// params[1].
const std::vector<LocalController::Route>& LocalController::routes() {
  // Tried in this order; the first route whose method and segments fit wins.
  static const std::vector<Route> table = {
      {"GET", {"profiles"}, Handler::profiles},
      {"POST", {"connections"}, Handler::createConnection, false, true},
      {"GET", {"connections", ":id", "signin"}, Handler::signInState},
      {"POST", {"connections", ":id", "logout"}, Handler::logout},
      {"PUT", {"places"}, Handler::storePlace, true, true},
      {"POST", {"workspaces"}, Handler::createWorkspace, false, true},
      {"GET", {"windows"}, Handler::listWindows},
      {"GET", {"sessions"}, Handler::listSessions},
      {"POST", {"sessions"}, Handler::openSession, false, true},
      {"GET", {"sessions", ":id"}, Handler::sessionView},
      {"POST", {"sessions", ":id", "close-editor"}, Handler::closeEditor},
      {"POST", {"sessions", ":id", "stop"}, Handler::stopSession},
      {"POST", {"sessions", ":id", "writer-lease"}, Handler::acquireWriterLease},
      {"POST", {"sessions", ":id", "writer-lease", ":id", "renew"}, Handler::renewWriterLease},
      {"POST", {"sessions", ":id", "access"}, Handler::grantAccess, false, true},
      {"POST", {"sessions", ":id", "mcp"}, Handler::mcp},
      {"GET", {"sessions", ":id", "operations", "lookup"}, Handler::lookupOperation},
      {"GET", {"operations", ":id"}, Handler::operation},
      {"GET", {"artifacts", ":id"}, Handler::artifactInfo},
      {"GET", {"artifacts", ":id", "content"}, Handler::artifact},
      {"POST", {"sessions", ":id", "viewport", "rtc"}, Handler::offerViewport},
      {"DELETE", {"sessions", ":id", "viewport", "rtc", ":peer"}, Handler::closeViewportPeer},
      {"POST", {"sessions", ":id", "viewport", "warm"}, Handler::warmViewport},
      {"GET", {"sessions", ":id", "viewport", "frame"}, Handler::viewportFrame},
      {"GET", {"sessions", ":id", "viewport", "engine-frame"}, Handler::viewportEngineFrame},
      {"GET", {"sessions", ":id", "viewport", "stream"}, Handler::viewportStream},
  };
  return table;
}

// Sets `now` to the ISO wall clock. Every field not taken here keeps its in-class default, for
// example a readyTimeoutMs of 180000.
ControllerOptions::ControllerOptions(std::string controlToken_, std::string profileId_,
                                     std::shared_ptr<studio::StudioPort> studio_,
                                     std::string placesDir_, std::string inputsDir_,
                                     std::shared_ptr<studio::ViewPort> view_, bool launch_)
    : controlToken(std::move(controlToken_)),
      profileId(std::move(profileId_)),
      studio(std::move(studio_)),
      launch(launch_),
      placesDir(std::move(placesDir_)),
      view(std::move(view_)),
      inputsDir(std::move(inputsDir_)),
      now([] { return core::ISOTime::now(); }) {}

// Members are initialised in their header declaration order, not in this list's order. tables_ is
// declared after onWork_ and now_, so its callback into observeWork() only meets members that
// already exist. An empty now, continuousNow or sleep falls back to a default here.
LocalController::LocalController(asio::any_io_executor executor, ControllerOptions options)
    : strand_(asio::make_strand(executor)),
      control_(std::move(options.controlToken)),
      profileId_(std::move(options.profileId)),
      studio_(std::move(options.studio)),
      launch_(options.launch),
      readyTimeoutMs_(options.readyTimeoutMs),
      placesDir_(std::move(options.placesDir)),
      view_(std::move(options.view)),
      signIn_(std::move(options.signIn)),
      inputsDir_(std::move(options.inputsDir)),
      now_(options.now ? std::move(options.now) : [] { return core::ISOTime::now(); }),
      onWork_(std::move(options.onWork)),
      onEditorFreed_(std::move(options.onEditorFreed)),
      onDeadlineMissed_(std::move(options.onDeadlineMissed)),
      continuousNow_(options.continuousNow ? std::move(options.continuousNow) : [] {
        // Milliseconds since the boot clock's epoch. Only differences between two readings are
        // ever compared.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   foundation::BootClock::now().time_since_epoch())
            .count();
      }),
      sleep_(options.sleep ? std::move(options.sleep)
                           : [](std::chrono::milliseconds d) { return foundation::sleepFor(d); }),
      inputSession_(std::move(options.inputSession)),
      tables_([this] { observeWork(); }, options.keptOperations, options.keptOperationBytes),
      background_(executor),
      sleepUntil_(std::move(options.sleepUntil)),
      timers_(executor) {
  // Throwing here means no controller exists with a token shorter than minTokenBytes (32).
  if (control_.size() < minTokenBytes) throw Refusal(500, "control_token_too_short");
  if (!sleepUntil_) {
    // The default sleeper captures a copy of now_ rather than `this`, so a timer holding it does
    // not depend on the controller's lifetime.
    sleepUntil_ = [now = now_](std::int64_t due) { return sleepUntilWall(now, due); };
  }
}

LocalController::~LocalController() = default;

asio::awaitable<TunnelResponse> LocalController::handle(TunnelRequest request) {
  // What needs none of the controller's state runs here, on the caller's
  // thread, so that requests in flight share the pool: the route, the
  // signature and the body.
  const auto path = pathPart(request.path);
  // When pathPart yields nothing, the empty path is split instead; a path with no "/v1/" segments
  // ends at 404 below.
  const auto segments = v1Segments(path.value_or(""));
  // A request that names no route is answered before its signature is
  // looked at, and leaves no trace.
  if (!segments) co_return refusalAnswer(404, "not_found");
  // Routes are compared on method first, then on segments. The first match fills the route and its
  // captured params.
  Checked checked;
  for (const auto& candidate : routes()) {
    if (candidate.method != request.method) continue;
    if (auto captured = matchRoute(candidate.pattern, *segments)) {
      checked.route = &candidate;
      checked.context.params = std::move(*captured);
      break;
    }
  }
  if (!checked.route) co_return refusalAnswer(404, "not_found");
  // The signature is checked only after a route matched, so unknown paths never reach the HMAC.
  const auto deadline = signedInTime(request);
  if (!deadline) co_return refusalAnswer(401, "unauthorized");
  checked.deadline = *deadline;

  Context& context = checked.context;
  // A raw body that is not valid base64 only sets badBody here. The 400 is given on the strand,
  // after the request id has been used up.
  if (checked.route->raw) {
    auto bytes = core::Base64::decode(request.body.value_or(""));
    checked.badBody = !bytes;
    if (bytes) context.raw = std::move(*bytes);
    // An upload of up to 16 MiB is held once, as bytes; its text has served
    // the signature and is let go.
    request.body.reset();
  } else if (request.body && !request.body->empty()) {
    auto bytes = core::Base64::decode(*request.body);
    auto json = bytes ? core::JSON::tryParse(std::string_view(
                            reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                      : std::nullopt;
    checked.badBody = !json;
    if (json) context.body = std::move(*json);
  }
  // The query is read from request.path before the next line moves the request.
  context.query = queryItems(request.path);
  context.request = std::move(request);
  co_return co_await foundation::onStrand(strand_, handleOnStrand(std::move(checked)));
}

asio::awaitable<std::vector<StudioHostCapability>> LocalController::capabilities() {
  // The list depends only on what was given at construction.
  co_return capabilityList();
}

// Three capabilities are always offered, and four more when a ViewPort was given. With view_ set,
// the list and the profile answer name 7.
std::vector<StudioHostCapability> LocalController::capabilityList() const {
  std::vector<StudioHostCapability> words{
      StudioHostCapability::templates, StudioHostCapability::places, StudioHostCapability::windows};
  if (view_) {
    words.insert(words.end(),
                 {StudioHostCapability::streamRtc, StudioHostCapability::streamHd,
                  StudioHostCapability::rtcGather, StudioHostCapability::windowCapture});
  }
  return words;
}

asio::awaitable<void> LocalController::allowInputs(std::vector<std::string> origins) {
  co_await foundation::onStrand(strand_, allowInputsOnStrand(std::move(origins)));
}

// Addresses that httpsOrigin rejects are dropped without an error, and duplicates collapse in the
// set. The whole set is replaced, so an empty list clears every allowed origin.
asio::awaitable<void> LocalController::allowInputsOnStrand(std::vector<std::string> origins) {
  std::set<std::string> allowed;
  for (const auto& address : origins) {
    if (auto origin = httpsOrigin(address)) allowed.insert(std::move(*origin));
  }
  tables_.inputOrigins = std::move(allowed);
  co_return;
}

asio::awaitable<void> LocalController::stopAll() {
  co_await foundation::onStrand(strand_, stopAllOnStrand());
}

// stopped_ is set first so that callEnded(), editorFreed() and armExpiry() see the stop. The ids
// are copied out because endSession() changes the sessions table that is being walked.
asio::awaitable<void> LocalController::stopAllOnStrand() {
  // Ending every session closes every viewer: nothing is left for a timer.
  stopped_ = true;
  timers_.cancel();
  std::vector<std::string> ids;
  for (const auto& [id, session] : tables_.sessions()) ids.push_back(id);
  for (const auto& id : ids) endSession(id, Stopped{});
  co_return;
}

asio::awaitable<service::BusyEditors> LocalController::busyEditors() {
  co_return co_await foundation::onStrand(strand_, busyEditorsOnStrand());
}

// Each editor named here goes into countedBusy_, so that callEnded() can later send at most one
// freed report for it.
asio::awaitable<service::BusyEditors> LocalController::busyEditorsOnStrand() {
  service::BusyEditors busy;
  for (const auto& nativeId : tables_.editorsRunningCalls()) {
    busy.emplace(nativeId, lastSaid(nativeId));
    countedBusy_.insert(nativeId);
  }
  co_return busy;
}

// Reports only when the controller is not stopped, the editor runs none of our calls any more, and
// busyEditors() had counted it. Erasing it here keeps a second call from reporting the same editor
// again.
void LocalController::callEnded(const std::string& nativeId) {
  // The calls a stop cancels end with it: nobody is told of them then, nor is
  // Studio asked anything.
  if (stopped_ || tables_.runsCall(nativeId) || countedBusy_.erase(nativeId) == 0) return;
  // shared_from_this() keeps the controller alive until the detached coroutine ends on strand_.
  asio::co_spawn(strand_, editorFreed(shared_from_this(), nativeId), asio::detached);
}

asio::awaitable<void> LocalController::editorFreed(std::shared_ptr<LocalController> self,
                                                   std::string nativeId) {
  // A report that counted the editor by what it last said was as right as
  // that: only a sign-in or sign-out since changes who is in it.
  std::optional<studio::SignInMark> newest;
  if (self->signIn_) newest = co_await self->signIn_->latest();
  // stopped_ is checked again because stopAll() may have run while latest() was awaited.
  if (self->stopped_ || self->lastSaid(nativeId).counted(newest)) co_return;
  // Asked now, while it is free, the next report counts it as it is, even
  // when it is busy again by then.
  try {
    // Only the side effect matters: identity() stores the answer in the identity cache, and the
    // value is dropped.
    co_await self->identity(nativeId);
  } catch (const studio::StudioMcpError&) {
    // The hello's report asks it again and says what it finds.
  }
  if (!self->stopped_ && self->onEditorFreed_) self->onEditorFreed_();
}

asio::awaitable<std::vector<core::StudioWork>> LocalController::work() {
  co_return co_await foundation::onStrand(strand_, workOnStrand());
}

asio::awaitable<std::vector<core::StudioWork>> LocalController::workOnStrand() {
  co_return workSummary(tables_, now_());
}

// Runs whenever tables_ reports a change, through the callback given at construction. The summary
// is recomputed and compared with the last one reported, so onWork_ fires only when it differs. An
// empty summary at start equals the empty reportedWork_ and is not reported.
void LocalController::observeWork() {
  if (!onWork_) return;
  auto summary = workSummary(tables_, now_());
  if (summary == reportedWork_) return;
  reportedWork_ = std::move(summary);
  onWork_();
}

asio::awaitable<TunnelResponse> LocalController::handleOnStrand(Checked checked) {
  // Only now is the id used up, so a forged or stale request cannot block the
  // genuine one; a request with a bad body uses it up all the same. The
  // deadline is looked at again here: while the request waited for the
  // strand, a sweep at its deadline may have forgotten the id it replays.
  const Moment now = moment();
  // The id is held until the boot clock passes now plus deadlineWindowMs (960000 ms), together
  // with the request's own deadline.
  const SeenRequest seen{checked.deadline, now.boot + deadlineWindowMs};
  // add() fails for an id already seen, and that replay is refused with 401. Because the id is
  // used up before the body check, a request with a bad body cannot be resent under the same id.
  if (checked.deadline <= now.wall || !tables_.seen.add(checked.context.request.id, seen)) {
    co_return refusalAnswer(401, "unauthorized");
  }
  if (checked.badBody) co_return refusalAnswer(400, "invalid_request");

  // Only requests that passed the replay and body checks sweep expired state.
  sweep(now);

  Context context = std::move(checked.context);
  // A deadline 900000 ms ahead is cut to now + 600000, while one 5000 ms ahead is kept as it is.
  context.deadline = std::min(checked.deadline, now_() + contextDeadlineMs);
  TunnelResponse answer;
  try {
    answer = co_await run(*checked.route, std::move(context));
  } catch (...) {
    // Every exception, including a handler's Refusal, becomes an answer through errorAnswer(), so
    // the strand never sees one.
    answer = errorAnswer(std::current_exception());
  }
  co_return answer;
}

asio::awaitable<TunnelResponse> LocalController::run(const Route& route, Context context) {
  if (route.idempotent) co_return co_await idempotent(route, std::move(context));
  co_return co_await dispatch(route, std::move(context));
}

// Without an idempotency-key header, the request runs plainly and nothing is cached. The cache key
// joins the method, the path as pathPart gives it, and the header, separated by spaces.
asio::awaitable<TunnelResponse> LocalController::idempotent(const Route& route, Context context) {
  const auto header = context.request.header("idempotency-key");
  if (!header) co_return co_await dispatch(route, std::move(context));
  const std::string key = context.request.method + " " +
                          pathPart(context.request.path).value_or(context.request.path) + " " +
                          *header;
  // A stored reply is returned without running the handler again.
  if (const auto* stored = tables_.replies.get(key)) co_return *stored;
  TunnelResponse answer = co_await dispatch(route, std::move(context));
  // Only answers with a status of 299 or below are stored, so a failed attempt can be retried
  // under the same key.
  if (answer.status <= 299) tables_.replies.put(key, answer);
  co_return answer;
}

asio::awaitable<TunnelResponse> LocalController::dispatch(const Route& route, Context context) {
  switch (route.handler) {
    case Handler::profiles:
      co_return profiles();
    case Handler::createConnection:
      co_return createConnection(context);
    case Handler::signInState:
      co_return co_await signInState(std::move(context));
    case Handler::storePlace:
      co_return co_await storePlace(std::move(context));
    case Handler::createWorkspace:
      co_return createWorkspace(context);
    case Handler::listWindows:
      co_return co_await listWindows(std::move(context));
    case Handler::listSessions:
      co_return co_await listSessions(std::move(context));
    case Handler::openSession:
      co_return co_await openSession(std::move(context));
    case Handler::sessionView:
      co_return co_await showSession(std::move(context));
    case Handler::stopSession:
      co_return co_await stopSession(std::move(context));
    case Handler::acquireWriterLease:
      co_return acquireWriterLease(context);
    case Handler::renewWriterLease:
      co_return renewWriterLease(context);
    case Handler::grantAccess:
      co_return grantAccess(context);
    case Handler::mcp:
      co_return co_await mcp(std::move(context));
    case Handler::logout:
      co_return TunnelResponse::json(200, core::JSON{{"phase", "signed_out"}});
    case Handler::lookupOperation:
      co_return lookupOperation(context);
    case Handler::operation:
      co_return operationById(context);
    case Handler::artifactInfo:
      co_return artifactInfo(context);
    case Handler::artifact:
      co_return artifactContent(context);
    case Handler::closeEditor:
      co_return co_await closeEditor(std::move(context));
    case Handler::offerViewport:
      co_return co_await offerViewport(std::move(context));
    case Handler::closeViewportPeer:
      co_return co_await closeViewportPeer(std::move(context));
    case Handler::warmViewport:
      co_return co_await warmViewport(std::move(context));
    case Handler::viewportFrame:
      co_return co_await viewportFrame(std::move(context), false);
    case Handler::viewportEngineFrame:
      co_return co_await viewportFrame(std::move(context), true);
    case Handler::viewportStream:
      co_return refusalAnswer(409, "viewport_unavailable");
    default:
      break;
  }
  throw std::logic_error("This route is not served by this host yet.");
}

// The checks run in order: the signature first, then the deadline. onDeadlineMissed_ therefore
// only hears about correctly signed requests with a readable deadline.
std::optional<std::int64_t> LocalController::signedInTime(const TunnelRequest& request) const {
  const auto header = request.header(service::StudioHostContract::tunnelSignatureHeader);
  if (!header) return std::nullopt;
  // The service may send base64url, padded or not; read it as standard base64.
  std::string text = *header;
  // A 32-byte MAC is 43 unpadded base64url characters. Mapping '-' to '+' and '_' to '/' and
  // padding to a multiple of 4 adds one '=', giving 44 characters of standard base64.
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text.push_back('=');
  const auto mac = core::Base64::decode(text);
  // 32 bytes is the length of an HMAC-SHA256 output; any other length is refused before comparing.
  if (!mac || mac->size() != 32) return std::nullopt;
  const auto expected =
      foundation::hmacSha256(control_, service::StudioHostContract::tunnelSigningInput(request));
  // The comparison takes time that does not depend on where the bytes first differ.
  if (!foundation::constantTimeEqual(*mac, expected)) return std::nullopt;

  const auto deadline = core::ISOTime::parseMs(request.deadline);
  if (!deadline) return std::nullopt;
  const std::int64_t now = now_();
  // With now at 1000000, a deadline of 1000000 is refused, 1960000 is accepted, and 1960001 is
  // refused and passed to onDeadlineMissed_.
  if (!(*deadline > now && now + deadlineWindowMs >= *deadline)) {
    if (onDeadlineMissed_) onDeadlineMissed_(*deadline);
    return std::nullopt;
  }
  return deadline;
}

// tables_.sweep() returns the viewer peers of whatever expired, and those are then closed.
void LocalController::sweep(Moment now) { closeViewers(tables_.sweep(now)); }

Moment LocalController::moment() const { return {now_(), continuousNow_()}; }

void LocalController::endSession(const std::string& id, const SessionState& final) {
  closeViewers(tables_.endSession(id, final));
}

// Without a ViewPort the peers are simply dropped. Each close runs on background_, so the strand
// does not wait for the capture program.
void LocalController::closeViewers(std::vector<std::string> peers) {
  if (!view_) return;
  for (auto& peer : peers) background_.spawn(closeQuietly(view_, std::move(peer)));
}

// armed_ is ordered, so its first element is the earliest pending timer. With armed_ {100} and the
// next expiry at 200, nothing is added, because the 100 timer arms again when it fires. With
// armed_ {300} and the next expiry at 200, a 200 timer is added and the 300 timer stays.
void LocalController::armExpiry(std::int64_t now) {
  if (stopped_) return;
  const auto next = tables_.nextViewerExpiry(now);
  // A timer that waits for this expiry or an earlier one arms the next
  // itself when it fires.
  if (!next || (!armed_.empty() && *armed_.begin() <= *next)) return;
  armed_.insert(*next);
  timers_.spawn(expiryTimer(weak_from_this(), sleepUntil_, *next));
}

// Holds only a weak_ptr, so a pending timer does not keep the controller alive. Once the
// controller is gone, the wake-up does nothing.
asio::awaitable<void> LocalController::expiryTimer(
    std::weak_ptr<LocalController> controller,
    std::function<asio::awaitable<void>(std::int64_t)> sleepUntil, std::int64_t due) {
  co_await sleepUntil(due);
  if (auto self = controller.lock()) {
    co_await foundation::onStrand(self->strand_, self->expiryDue(due));
  }
}

asio::awaitable<void> LocalController::expiryDue(std::int64_t due) {
  // Erasing `due` first lets the armExpiry() below start a timer for a later expiry.
  armed_.erase(due);
  if (stopped_) co_return;
  // The housekeeping a request would do: it ends the viewers of every
  // session that has expired.
  const Moment now = moment();
  sweep(now);
  armExpiry(now.wall);
}

// The ViewPort is taken by shared_ptr, so it outlives the controller if a close is still running.
asio::awaitable<void> LocalController::closeQuietly(std::shared_ptr<studio::ViewPort> view,
                                                    std::string peer) {
  // A viewer that cannot be closed is gone from our tables all the same.
  try {
    co_await view->closePeer(std::move(peer));
  } catch (...) {
  }
}

// The host offers exactly one profile, with a fixed 8 slots and the capabilities of
// capabilityList().
TunnelResponse LocalController::profiles() const {
  core::JSON words = core::JSON::array();
  for (auto word : capabilityList()) words.push(std::string(service::rawValue(word)));
  return TunnelResponse::json(
      200,
      core::JSON::array({core::JSON{{"id", profileId_}, {"slots", 8}, {"capabilities", words}}}));
}

// The body must be a non-empty JSON object. A profile other than this host's is refused with 409
// only after both fields were read. Each call makes a new UUID; a retry carrying the same
// idempotency key gets the first reply from the cache.
TunnelResponse LocalController::createConnection(const Context& context) {
  const Body* body = context.body ? context.body->asObject() : nullptr;
  if (!body || body->empty()) throw Invalid();
  const std::string profileId = stringField("profile_id", *body);
  const std::string userId = stringField("expected_roblox_user_id", *body, isUserId);
  if (profileId != profileId_) throw Refusal(409, "profile_unknown");
  Connection connection{foundation::uuidV4(), userId};
  tables_.connections.emplace(connection.id, connection);
  return TunnelResponse::json(
      200, core::JSON{{"id", connection.id},
                      {"generation", 1},
                      {"status", "ready"},
                      {"data", core::JSON{{"profile_id", profileId_},
                                          {"expected_roblox_user_id", userId}}}});
}

// The answer is looked up in this order: the fresh cache, then this round's answers, then this
// round's silent editors (rethrowing their failure, or giving none for a busy editor). Only then
// is Studio asked.
asio::awaitable<std::optional<studio::StudioIdentity>> LocalController::identity(
    std::string nativeId, ProbeRound* round) {
  if (const auto* fresh = freshIdentity(nativeId)) co_return *fresh;
  ProbeRound own;
  ProbeRound& lookups = round ? *round : own;
  if (auto answered = lookups.answered.find(nativeId); answered != lookups.answered.end()) {
    co_return answered->second;
  }
  if (auto silent = lookups.silent.find(nativeId); silent != lookups.silent.end()) {
    if (silent->second) std::rethrow_exception(silent->second);
    co_return std::nullopt;
  }
  auto unanswered = [] {
    return std::make_exception_ptr(studio::StudioMcpError(
        studio::StudioMcpError::Kind::timeout, "The Studio editor did not answer in time."));
  };
  // The wall time before the probe is stored as when the editor was asked, which lastSaid()
  // reports.
  const std::int64_t asked = now_();
  std::exception_ptr failure;
  std::optional<studio::StudioIdentity> found;
  // Busy with a call of ours: it would answer only after that call.
  bool busy = tables_.runsCall(nativeId);
  if (!busy) {
    try {
      // Without `until` the probe has no limit of ours. With until at boot 10000 and the boot
      // clock at 9500, the probe gets 500 ms. At or past `until`, the editor fails with a timeout
      // and is not asked.
      if (!lookups.until) {
        found = co_await studio_->identify(nativeId);
      } else if (const std::int64_t left = *lookups.until - continuousNow_(); left > 0) {
        auto probe =
            foundation::withTimeout(std::chrono::milliseconds(left), studio_->identify(nativeId));
        found = co_await std::move(probe);
      } else {
        failure = unanswered();
      }
    } catch (const studio::StudioMcpError& e) {
      failure = std::current_exception();
      // A call of ours that reached the editor just before the probe held it up.
      busy = e.kind() == studio::StudioMcpError::Kind::timeout && tables_.runsCall(nativeId);
    } catch (const foundation::TimedOut&) {
      failure = unanswered();
      busy = tables_.runsCall(nativeId);
    }
  }
  if (busy) {
    // A null entry is what makes round.busy() true, and later lookups in the same round give none.
    lookups.silent[nativeId] = nullptr;
    co_return std::nullopt;
  }
  if (failure) {
    // The failure is kept in the round, so the same request does not ask this editor again.
    lookups.silent[nativeId] = failure;
    std::rethrow_exception(failure);
  }
  lookups.answered[nativeId] = found;
  // The boot-clock time of the answer drives freshness, and `asked` drives lastSaid().
  tables_.storeIdentity(nativeId, CachedIdentity{continuousNow_(), found, asked});
  co_return found;
}

// Only StudioMcpError is turned into none; any other exception still propagates.
asio::awaitable<std::optional<studio::StudioIdentity>> LocalController::shownIn(
    std::string nativeId, ProbeRound& round) {
  try {
    co_return co_await identity(std::move(nativeId), &round);
  } catch (const studio::StudioMcpError&) {
    co_return std::nullopt;
  }
}

std::optional<studio::StudioIdentity> LocalController::confirmedIdentity(
    const std::string& nativeId, const ProbeRound& round) const {
  if (const auto* fresh = freshIdentity(nativeId)) return *fresh;
  if (auto answered = round.answered.find(nativeId); answered != round.answered.end()) {
    return answered->second;
  }
  return std::nullopt;
}

// Age is measured on the boot clock. With `at` at 1000, a reading of 3999 (age 2999) is fresh and
// 4000 is stale. The returned pointer points into tables_ and holds until the identity cache next
// changes.
const std::optional<studio::StudioIdentity>* LocalController::freshIdentity(
    const std::string& nativeId) const {
  const auto cached = tables_.identities().find(nativeId);
  if (cached == tables_.identities().end() ||
      continuousNow_() - cached->second.at > identityFreshMs) {
    return nullptr;
  }
  return &cached->second.identity;
}

std::optional<studio::StudioIdentity> LocalController::lastKnownIdentity(
    const std::string& nativeId) const {
  return lastSaid(nativeId).identity;
}

// An editor never cached gives a default LastIdentity.
service::LastIdentity LocalController::lastSaid(const std::string& nativeId) const {
  const auto cached = tables_.identities().find(nativeId);
  if (cached == tables_.identities().end()) return {};
  return {cached->second.identity, cached->second.askedAt};
}

// Editors are probed strictly one after another. A failure thrown by identity() leaves this method
// and ends the whole lookup.
asio::awaitable<std::vector<LocalController::IdentifiedEditor>>
LocalController::identifiedEditors() {
  const auto editors = co_await studio_->studios();
  ProbeRound round;
  std::vector<IdentifiedEditor> identified;
  for (const auto& editor : editors) {
    auto found = co_await identity(editor.nativeId, &round);
    identified.push_back({editor, std::move(found)});
  }
  // A busy editor counts as the hello's report counts it: by what it last
  // said, unless Studio logged a sign-in or sign-out since. Studio's log is
  // read once, and only when some editor is busy.
  std::optional<studio::SignInMark> newest;
  // newestRead keeps Studio's sign-in log to at most one read, and only when some editor is busy.
  bool newestRead = false;
  for (auto& editor : identified) {
    if (!round.busy(editor.editor.nativeId)) continue;
    if (!newestRead && signIn_) newest = co_await signIn_->latest();
    newestRead = true;
    editor.identity = lastSaid(editor.editor.nativeId).counted(newest);
  }
  co_return identified;
}

asio::awaitable<TunnelResponse> LocalController::signInState(Context context) {
  const auto connection = tables_.connections.find(context.params.at(0));
  if (connection == tables_.connections.end()) throw Refusal(404, "not_found");
  // The expected user is copied before the await below, so nothing refers into the connections map
  // while suspended.
  const std::string expected = connection->second.expectedRobloxUserId;
  const auto editors = co_await identifiedEditors();
  std::set<std::string> users;
  for (const auto& editor : editors) {
    if (editor.identity) users.insert(editor.identity->userId);
  }
  // Users {"1","2"} with expected "2" give valid, users {"1"} give wrong_account, and no
  // identified editor gives unknown.
  if (users.empty()) {
    co_return TunnelResponse::json(200, core::JSON{{"signed_in", nullptr}, {"state", "unknown"}});
  }
  if (users.contains(expected)) {
    co_return TunnelResponse::json(200, core::JSON{{"signed_in", true}, {"state", "valid"}});
  }
  co_return TunnelResponse::json(200, core::JSON{{"signed_in", false}, {"state", "wrong_account"}});
}

TunnelResponse LocalController::lookupOperation(const Context& context) const {
  const auto session = tables_.session(context.params.at(0));
  if (!session) throw Refusal(404, "not_found");
  // A missing operation_key is looked up as the empty key. Each of the three misses answers with
  // the same 404.
  auto key = context.query.find("operation_key");
  const std::string composite =
      operationKeyOf(session->id, key == context.query.end() ? std::string() : key->second);
  auto named = tables_.byKey.find(composite);
  if (named == tables_.byKey.end()) throw Refusal(404, "not_found");
  const auto operation = tables_.operation(named->second);
  if (!operation) throw Refusal(404, "not_found");
  return TunnelResponse::json(200, operation->json());
}

TunnelResponse LocalController::operationById(const Context& context) const {
  const auto operation = tables_.operation(context.params.at(0));
  if (!operation) throw Refusal(404, "not_found");
  return TunnelResponse::json(200, operation->json());
}

// The reference points into tables_.artifacts and holds until that store next changes.
const Artifact& LocalController::artifact(const std::string& id) const {
  const Artifact* found = tables_.artifacts.get(id);
  // A missing and an expired artifact get the same answer: the service
  // learns nothing about ids it does not hold.
  if (!found || !ControllerTables::isServed(*found, continuousNow_())) {
    throw Refusal(404, "not_found");
  }
  return *found;
}

TunnelResponse LocalController::artifactInfo(const Context& context) const {
  // bytes reports the stored content's length, not the content itself.
  const Artifact& found = artifact(context.params.at(0));
  return TunnelResponse::json(200, core::JSON{{"id", found.id},
                                              {"data", core::JSON{{"session_id", found.sessionId},
                                                                  {"generation", found.generation},
                                                                  {"mime_type", found.mimeType},
                                                                  {"sha256", found.sha256},
                                                                  {"bytes", found.bytes.size()}}}});
}

TunnelResponse LocalController::artifactContent(const Context& context) const {
  const Artifact& found = artifact(context.params.at(0));
  return TunnelResponse::bytes(200, found.bytes, found.mimeType);
}

}  // namespace kelvane::host::controller
