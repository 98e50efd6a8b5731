#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/studio_work.h"
#include "host/controller/controller_tables.h"
#include "host/controller/engine_capture.h"
#include "host/foundation/task_group.h"
#include "host/service/tunnel_handler.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::foundation {
class HttpSession;
}

namespace kelvane::host::controller {

// What the daemon hands a new controller.
struct ControllerOptions {
  ControllerOptions(std::string controlToken, std::string profileId,
                    std::shared_ptr<studio::StudioPort> studio, std::string placesDir,
                    std::string inputsDir, std::shared_ptr<studio::ViewPort> view, bool launch);

  std::string controlToken;  // the key of every request's signature
  std::string profileId;
  std::shared_ptr<studio::StudioPort> studio;
  bool launch = false;  // whether a session may launch Studio itself
  std::int64_t readyTimeoutMs = 180000;
  std::string placesDir;
  std::shared_ptr<studio::ViewPort> view;      // none without the capture program
  std::shared_ptr<studio::SignInPort> signIn;  // none: no sign-in check at binding
  std::string inputsDir;
  // Milliseconds since 1970; may be called from any thread. For what the
  // service sees or judges: deadlines, leases, grants, sessions' expiry.
  std::function<std::int64_t()> now;
  // Told when the work summary changes; must return at once.
  std::function<void()> onWork;
  // Told when an editor that a hello's report counted busy, without knowing
  // who was in it, has run the last of our calls. May be called from any
  // thread and must return at once.
  std::function<void()> onEditorFreed;
  // Told the deadline (ms since 1970) of each correctly signed request
  // whose deadline lies outside the window, which a wrong wall clock here
  // may explain; may be called from any thread and must return at once.
  // The request is refused all the same.
  std::function<void(std::int64_t)> onDeadlineMissed;
  // A clock in milliseconds that keeps counting while the machine sleeps
  // and that a change of the wall clock never moves, and a sleep on it:
  // every lifetime only this host judges runs on it (artifacts, uploads,
  // finished operations, cached identities, the wait for an editor, a
  // launched Studio's start), and an editor's close is watched for 5 s on
  // these.
  std::function<std::int64_t()> continuousNow;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Waits until `now` reads at least the given time, ms since 1970; ends
  // early with Cancelled when cancelled. What falls due at a session's
  // expiry with no request coming (its viewers end) waits on it. None: a
  // wait on the boot clock that reads `now` again at least once a minute,
  // so a wall clock set meanwhile is followed.
  std::function<boost::asio::awaitable<void>(std::int64_t)> sleepUntil;
  // Fetches the agent's files for the file tools; none: a session of our
  // own, made when a file tool first needs it.
  std::shared_ptr<foundation::HttpSession> inputSession;
  // Finished operations are kept while they are at most this many and hold
  // at most this much; the oldest go first, as if they had expired.
  std::size_t keptOperations = ControllerTables::maxFinishedOperations;
  std::size_t keptOperationBytes = ControllerTables::maxFinishedOperationBytes;
};

// The title of an editor's window: its file, else its name without a
// trailing " (placeId: <digits>)".
std::string studioWindowTitle(const studio::OpenStudio& editor);

// The tool result by which the host declines or fails a call itself.
core::JSON refusedResult(const std::string& text);
// The one answer to a save the host will not ask Studio for: {"status": "Refused"}.
const core::JSON& refusedSaveResult();
// Studio's answer to a save cut down to a status word, its location and its
// version, so the agent can tell a save from a refusal or a doubt.
core::JSON savePlaceResult(const core::JSON& result);
// Studio's editor list cut down to the session's own editor.
core::JSON studioListFilter(const core::JSON& result, const std::string& nativeId);
// The content block by which a tool result points at a stored capture.
core::JSON resourceLink(const Artifact& artifact);
// The length of a recording the agent asked for, in whole seconds from 1 to 30.
int recordingSeconds(const core::JSON* asked);

// One tunnelled request as a route handler sees it.
struct Context {
  service::TunnelRequest request;
  std::vector<std::string> params;  // the path's captures, in path order
  std::map<std::string, std::string> query;
  std::optional<core::JSON> body;  // JSON routes with a non-empty body
  std::vector<std::uint8_t> raw;   // raw routes
  std::int64_t deadline = 0;       // ms since 1970, at most 10 minutes ahead
};

// The handler of every request the service tunnels to this host: checks
// each request's signature, deadline and id, routes it under "/v1/" and
// keeps what the agent builds up (connections, sessions, operations, ...)
// in memory. An actor: its work runs on one strand, one piece at a time.
class LocalController : public service::TunnelHandler,
                        public std::enable_shared_from_this<LocalController> {
 public:
  static constexpr std::size_t minTokenBytes = 32;
  // A deadline may lie this far ahead: the contract's longest plus clock slack.
  static constexpr std::int64_t deadlineWindowMs = 960000;
  // A handler never plans further ahead than this.
  static constexpr std::int64_t contextDeadlineMs = 600000;
  // A cached identity older than this is asked of Studio again.
  static constexpr std::int64_t identityFreshMs = 2999;
  // An open stops asking editors who they are this long before its
  // deadline: the rest of the open and the answer's way back need it.
  static constexpr std::int64_t openReserveMs = 3000;
  // The largest place file an upload may carry.
  static constexpr std::size_t maxPlaceBytes = 16 * 1024 * 1024;

  // Throws Refusal 500 "control_token_too_short" for a token under 32 bytes.
  LocalController(boost::asio::any_io_executor executor, ControllerOptions options);
  ~LocalController() override;
  LocalController(const LocalController&) = delete;
  LocalController& operator=(const LocalController&) = delete;

  boost::asio::awaitable<service::TunnelResponse> handle(service::TunnelRequest request) override;
  boost::asio::awaitable<std::vector<service::StudioHostCapability>> capabilities() override;
  boost::asio::awaitable<void> allowInputs(std::vector<std::string> origins) override;
  boost::asio::awaitable<void> stopAll() override;
  // Each editor running a call the controller sent it, whatever became of
  // the session that sent it, with what it last said and when it was asked:
  // the same editors an open does not ask.
  boost::asio::awaitable<service::BusyEditors> busyEditors() override;

  // What the agent is doing in each live session, for the status.
  boost::asio::awaitable<std::vector<core::StudioWork>> work();

 private:
  enum class Handler;
  struct Route;
  static const std::vector<Route>& routes();
  // A request whose route, signature and deadline passed, with its body read.
  struct Checked {
    const Route* route = nullptr;
    Context context;
    std::int64_t deadline = 0;  // the request's own, ms since 1970
    bool badBody = false;
  };

  boost::asio::awaitable<service::TunnelResponse> handleOnStrand(Checked checked);
  boost::asio::awaitable<service::TunnelResponse> run(const Route& route, Context context);
  boost::asio::awaitable<service::TunnelResponse> idempotent(const Route& route, Context context);
  boost::asio::awaitable<service::TunnelResponse> dispatch(const Route& route, Context context);
  boost::asio::awaitable<void> allowInputsOnStrand(std::vector<std::string> origins);
  boost::asio::awaitable<void> stopAllOnStrand();
  boost::asio::awaitable<service::BusyEditors> busyEditorsOnStrand();
  static boost::asio::awaitable<void> closeQuietly(std::shared_ptr<studio::ViewPort> view,
                                                   std::string peer);
  // The request's deadline when its signature holds and the deadline lies
  // in the window ahead; none otherwise. Reads no table, so it runs off the
  // strand; the replay check is left to the strand.
  std::optional<std::int64_t> signedInTime(const service::TunnelRequest& request) const;
  void sweep(Moment now);
  // One reading of both clocks.
  Moment moment() const;
  void endSession(const std::string& id, const SessionState& final);
  void closeViewers(std::vector<std::string> peers);
  // Makes sure a timer waits for the earliest expiry of a session that has
  // viewers, so that they end then although no request comes.
  void armExpiry(std::int64_t now);
  static boost::asio::awaitable<void> expiryTimer(
      std::weak_ptr<LocalController> controller,
      std::function<boost::asio::awaitable<void>(std::int64_t)> sleepUntil, std::int64_t due);
  boost::asio::awaitable<void> expiryDue(std::int64_t due);
  std::vector<service::StudioHostCapability> capabilityList() const;
  boost::asio::awaitable<std::vector<core::StudioWork>> workOnStrand();
  // Tells the daemon when the work summary changed since it was last told.
  void observeWork();
  // After a call on the editor ended: once the editor runs none of our calls
  // and a hello's report counted it busy meanwhile, puts that right.
  void callEnded(const std::string& nativeId);
  // When the report could not count the editor as it was (it never said who
  // it shows, or Studio logged a sign-in or sign-out since), asks it who it
  // shows now and tells the daemon, so a hello says so soon.
  static boost::asio::awaitable<void> editorFreed(std::shared_ptr<LocalController> self,
                                                  std::string nativeId);

  // The identity probes of one request: each editor is asked at most once.
  // An editor running one of our calls is not asked at all, by any route:
  // Studio runs one script at a time, so it would answer only after that
  // call. It counts as an editor that gave no identity, never as a failure
  // of Studio. An editor busy with a dialog may not answer for as long as
  // that lasts, so an open also asks only until `until`, and answers in time
  // however many editors are silent. What a silent editor said before may
  // make a route more careful, never bind it or be attested: it may have
  // moved to another place since.
  struct ProbeRound {
    std::optional<std::int64_t> until;  // boot clock; none: the probe's own limit
    std::map<std::string, std::optional<studio::StudioIdentity>> answered;
    // Editors that did not answer (or were not asked), with the failure that
    // stands for their answer: none for an editor busy with one of our calls.
    std::map<std::string, std::exception_ptr> silent;
    // Whether the editor was left unasked for running one of our calls.
    bool busy(const std::string& nativeId) const {
      const auto it = silent.find(nativeId);
      return it != silent.end() && !it->second;
    }
  };
  // An editor's identity, from the cache while it is under 3000 ms old,
  // else asked within the round (a round of its own when none is given):
  // its answer there counts as fresh, an editor that did not answer fails
  // again with StudioMcpError without being asked, and a busy one gives
  // none.
  boost::asio::awaitable<std::optional<studio::StudioIdentity>> identity(
      std::string nativeId, ProbeRound* round = nullptr);
  // What the editor shows as far as the round can tell: none when it did
  // not answer.
  boost::asio::awaitable<std::optional<studio::StudioIdentity>> shownIn(std::string nativeId,
                                                                        ProbeRound& round);
  // The editor's identity when under 3000 ms old or answered in the round;
  // asks nobody.
  std::optional<studio::StudioIdentity> confirmedIdentity(const std::string& nativeId,
                                                          const ProbeRound& round) const;
  // The cached identity while it is under 3000 ms old; null when there is
  // none that fresh.
  const std::optional<studio::StudioIdentity>* freshIdentity(const std::string& nativeId) const;
  // The last identity Studio gave for the editor, however old; none when
  // it never gave one.
  std::optional<studio::StudioIdentity> lastKnownIdentity(const std::string& nativeId) const;
  // The same, with when Studio was asked for it.
  service::LastIdentity lastSaid(const std::string& nativeId) const;
  struct IdentifiedEditor {
    studio::OpenStudio editor;
    std::optional<studio::StudioIdentity> identity;
  };
  // Studio's open editors, each with its identity(), asked one after
  // another in one round: the first failure ends the lookup, and Studio is
  // asked one thing at a time. An editor running one of our calls is not
  // asked; it has what it last said, as service::LastIdentity::counted()
  // counts it for every route that asks who is in an editor.
  boost::asio::awaitable<std::vector<IdentifiedEditor>> identifiedEditors();

  // Workspaces and sessions.
  // Writes the uploaded place off the strand: it may be 16 MiB.
  boost::asio::awaitable<service::TunnelResponse> storePlace(Context context);
  service::TunnelResponse createWorkspace(const Context& context);
  // A fresh baseplate place file in the places folder.
  Target baseplateTarget();
  boost::asio::awaitable<service::TunnelResponse> openSession(Context context);
  // For an open on a cloud place while some editor is taken: asks the
  // editors who shows the place now, leaving the answers in the cache.
  boost::asio::awaitable<void> askWhoShows(CloudTarget place,
                                           std::vector<studio::OpenStudio> editors,
                                           ProbeRound& round);
  boost::asio::awaitable<service::TunnelResponse> listSessions(Context context);
  boost::asio::awaitable<service::TunnelResponse> stopSession(Context context);
  boost::asio::awaitable<service::TunnelResponse> showSession(Context context);
  // Advances a session towards its editor: binds, launches Studio once, or
  // gives up; fails a ready session whose editor went away.
  boost::asio::awaitable<void> refresh(std::string id, ProbeRound* round = nullptr);
  boost::asio::awaitable<std::optional<studio::OpenStudio>> findStudio(
      Target target, std::vector<studio::OpenStudio> editors, ProbeRound& round);
  boost::asio::awaitable<core::JSON> sessionView(std::string id, ProbeRound* round = nullptr);
  boost::asio::awaitable<std::optional<core::JSON>> attestation(Session session,
                                                                std::string nativeId,
                                                                ProbeRound* round);

  // Studio's open editors.
  boost::asio::awaitable<service::TunnelResponse> listWindows(Context context);
  // The title of a ready session's Studio window, as the capture program
  // expects it; throws ViewError "viewport_not_found".
  boost::asio::awaitable<std::string> findWindow(Session session);

  // The viewport: viewers, warming and single frames.
  boost::asio::awaitable<Session> viewerSession(Context context);
  boost::asio::awaitable<Session> viewTarget(Context context);
  boost::asio::awaitable<service::TunnelResponse> offerViewport(Context context);
  boost::asio::awaitable<service::TunnelResponse> closeViewportPeer(Context context);
  boost::asio::awaitable<service::TunnelResponse> warmViewport(Context context);
  boost::asio::awaitable<service::TunnelResponse> viewportFrame(Context context, bool engine);
  // A JPEG of the session's window taken by Studio itself; throws ViewError.
  boost::asio::awaitable<std::vector<std::uint8_t>> captureScreen(Session session,
                                                                  std::string nativeId, bool hd);
  // A still or a recording of the Studio window with this title, made by the
  // capture program and stored: {"content": [its link]}. Throws ViewError.
  boost::asio::awaitable<core::JSON> recordScreen(Session session, std::string name,
                                                  core::JSON sent, std::string title);
  // Points the capture program at the window and takes a frame it throws
  // away, so Studio's own video capture finds the view drawn. Never fails.
  boost::asio::awaitable<void> captureImage(std::string title);
  // The tool result with a link to a stored copy of each usable picture in
  // it, at most 16, after its content.
  core::JSON imageContent(const Session& session, core::JSON result,
                          std::vector<ResultPicture> pictures);
  // Keeps the bytes, with their SHA-256 worked out beforehand, for the
  // service to fetch, first dropping what has aged out and then the oldest
  // until 15 remain. The reference lasts until the store next changes.
  const Artifact& storeArtifact(const Session& session, std::vector<std::uint8_t> bytes,
                                const std::string& mimeType, std::string sha256);
  // The bytes' SHA-256 in lower-case hex, worked out off the strand.
  boost::asio::awaitable<std::string> digestOf(const std::vector<std::uint8_t>& bytes);

  // Presses the close button of the session's editor window and watches it go.
  boost::asio::awaitable<service::TunnelResponse> closeEditor(Context context);
  boost::asio::awaitable<service::TunnelResponse> closeEditorBusy(std::string id,
                                                                  std::string nativeId);
  // Writer leases and bearer access.
  service::TunnelResponse acquireWriterLease(const Context& context);
  service::TunnelResponse renewWriterLease(const Context& context);
  service::TunnelResponse grantAccess(const Context& context);
  // The session the request's bearer token opens on its own route, or none.
  std::optional<Session> authorizedSession(const Context& context) const;

  // Tool calls.
  boost::asio::awaitable<service::TunnelResponse> mcp(Context context);
  // The key's operation in the session, started now unless it exists, or,
  // when it ran and was let go early, the id it had: it never runs again.
  struct KeyedOperation {
    std::string id;
    bool letGo = false;
  };
  KeyedOperation startOperation(const Session& session, const std::string& nativeId,
                                const std::string& key, const std::string& name,
                                core::JSON arguments, const Context& context);
  static boost::asio::awaitable<void> operationTask(
      std::shared_ptr<LocalController> self, std::string id, Session session, std::string nativeId,
      std::string name, core::JSON sent, core::JSON forwarded, Context context,
      std::chrono::milliseconds limit, std::shared_ptr<OperationTask> done);
  boost::asio::awaitable<core::JSON> runOperation(Session session, std::string nativeId,
                                                  std::string name, core::JSON sent,
                                                  core::JSON forwarded, Context context,
                                                  std::chrono::milliseconds limit);
  // One of the host's file tools for the session's Studio; the agent's
  // input errors come back as refused results.
  boost::asio::awaitable<core::JSON> fileToolCall(std::string name, core::JSON forwarded,
                                                  std::string nativeId,
                                                  std::chrono::milliseconds limit);
  // Saves the place open in the session's editor once the editor, its user,
  // its place and the caller's access all still hold; else refusedSaveResult().
  boost::asio::awaitable<core::JSON> saveDraft(Session session, std::string nativeId,
                                               Context context, std::chrono::milliseconds limit);

  service::TunnelResponse profiles() const;
  boost::asio::awaitable<service::TunnelResponse> signInState(Context context);
  service::TunnelResponse createConnection(const Context& context);
  service::TunnelResponse lookupOperation(const Context& context) const;
  service::TunnelResponse operationById(const Context& context) const;
  const Artifact& artifact(const std::string& id) const;
  service::TunnelResponse artifactInfo(const Context& context) const;
  service::TunnelResponse artifactContent(const Context& context) const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::string control_;
  std::string profileId_;
  std::shared_ptr<studio::StudioPort> studio_;
  bool launch_;
  std::int64_t readyTimeoutMs_;
  std::string placesDir_;
  std::shared_ptr<studio::ViewPort> view_;
  std::shared_ptr<studio::SignInPort> signIn_;
  std::string inputsDir_;
  std::function<std::int64_t()> now_;
  std::function<void()> onWork_;
  std::function<void()> onEditorFreed_;
  std::function<void(std::int64_t)> onDeadlineMissed_;
  std::function<std::int64_t()> continuousNow_;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep_;
  std::shared_ptr<foundation::HttpSession> inputSession_;
  ControllerTables tables_;
  std::vector<core::StudioWork> reportedWork_;
  // Editors that busyEditors() named, until they run none of our calls.
  std::set<std::string> countedBusy_;
  // Viewer closes that nobody waits for.
  foundation::TaskGroup background_;
  std::function<boost::asio::awaitable<void>(std::int64_t)> sleepUntil_;
  // The expiries, ms since 1970, that the timers of `timers_` wait for.
  std::set<std::int64_t> armed_;
  // Set by stopAll(): no timer is armed, and no freed editor asked or told
  // of, after it.
  bool stopped_ = false;
  foundation::TaskGroup timers_;
};

}  // namespace kelvane::host::controller
