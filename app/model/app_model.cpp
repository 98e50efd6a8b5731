/*
 * Keeps the menu app's picture of the host in one main-thread object. connect opens a control
 * client whose events are posted back to the main scheduler, each tagged with a generation number.
 * handleEvent turns statuses into a connected link, and turns connection ends into a miss count, a
 * no-host link and a delayed reconnect. Every observed setter notifies observers, and the UI
 * follows link_, actionError_ and the other observed fields. User actions enter through perform,
 * which clears the previous error and then sends a control command or opens a page, app or
 * settings pane through the ports. Posted and scheduled work holds self_ weakly, so anything
 * firing after the model is destroyed does nothing.
 */
#include "app/model/app_model.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include "core/web_link.h"

namespace kelvane::app::model {

using core::ControlClient;
using core::DaemonState;
using core::DaemonStatus;
using core::HostAvailability;
using core::Link;
using core::MenuAction;
using core::Permission;

namespace {

// Keys in the defaults store: the first-run flag, and an optional server address sent with each
// pair request.
constexpr std::string_view welcomedKey = "welcomed";
constexpr std::string_view serverKey = "server";

// Builds a 36-character identifier for a notification: 16 random bytes printed as 32 uppercase hex
// digits, with a dash before bytes 4, 6, 8 and 10. Bytes 6 and 8 keep only their low bits and get
// fixed high bits.
std::string randomUuid() {
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  // Each draw from random_device is cut down to its low byte.
  for (auto& b : bytes) b = static_cast<unsigned char>(device());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  char hex[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    // Three chars hold two hex digits and the terminator.
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    text += hex;
  }
  return text;
}

// The log-side counterpart of errorMessage. A host failure keeps its code, as "already_paired:
// message", and every other failure gives its what() text, so the log says more than the menu.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlClient::Failure& failure) {
    if (failure.kind() == ControlClient::Failure::Kind::host) {
      return failure.hostFailure().code + ": " + failure.hostFailure().message;
    }
    return failure.what();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "unknown error";
  }
}

// True only for a paired state whose host snapshot is outdated; any other state is false.
bool pairedOutdated(const DaemonState& state) {
  const auto* paired = state.as<DaemonState::Paired>();
  return paired && paired->host.as<core::HostSnapshot::Outdated>();
}

}  // namespace

// Any permission other than screen recording gets the accessibility anchor.
std::string privacySettingsAddress(Permission permission) {
  std::string address = "x-apple.systempreferences:com.apple.preference.security?";
  address +=
      permission == Permission::screenRecording ? "Privacy_ScreenCapture" : "Privacy_Accessibility";
  return address;
}

// Maps a failure to menu text. Host failures show only their message, and a closed or
// not-connected connection both read as the host not running. Other exceptions give what(). The
// return after the switch covers a kind value outside the listed cases.
std::string errorMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlClient::Failure& failure) {
    switch (failure.kind()) {
      case ControlClient::Failure::Kind::host:
        return failure.hostFailure().message;
      case ControlClient::Failure::Kind::closed:
      case ControlClient::Failure::Kind::notConnected:
        return std::string(hostNotRunningText);
      case ControlClient::Failure::Kind::noToken:
      case ControlClient::Failure::Kind::cancelled:
        return failure.what();
    }
    return failure.what();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "Unknown error.";
  }
}

std::string versionString(const BundleInfo& bundle) {
  std::string text = bundle.shortVersion.value_or("0.0.0");
  if (bundle.build) text += " (" + *bundle.build + ")";
  return text;
}

// self_ points back at this model, and lambdas capture it as a weak_ptr to learn whether the model
// still exists. The constructor reads the login-item state, the stored server, the welcome flag
// (false when never stored) and the permissions missing now. It notifies nobody, since no observer
// can be registered yet.
AppModel::AppModel(AppPorts ports, RetryDelays delays)
    : ports_(std::move(ports)), delays_(delays), self_(std::make_shared<AppModel*>(this)) {
  opensAtLogin_ = ports_.loginItem.enabled();
  server_ = ports_.defaults.string(serverKey);
  welcomed_ = ports_.defaults.boolean(welcomedKey).value_or(false);
  missing_ = currentMissingPermissions();
}

// Cancels a pending reconnect. Client events posted later find self_ gone, because it is destroyed
// with the model.
AppModel::~AppModel() {
  if (retry_) retry_->cancel();
}

void AppModel::observe(std::function<void(Field)> observer) {
  observers_.push_back(std::move(observer));
}

void AppModel::notify(Field field) {
  // An observer may add another; iterate over a copy.
  const auto observers = observers_;
  for (const auto& observer : observers) observer(field);
}

HostAvailability AppModel::availability() const {
  return hostAvailability(ports_.bundle.location, ports_.home);
}

void AppModel::setLink(Link link) {
  if (link == link_) return;
  link_ = std::move(link);
  notify(Field::link);
}

void AppModel::setActionError(std::optional<std::string> text) {
  if (text == actionError_) return;
  actionError_ = std::move(text);
  notify(Field::actionError);
}

void AppModel::setOpenPageForNextCode(bool value) {
  if (value == openPageForNextCode_) return;
  openPageForNextCode_ = value;
  notify(Field::openPageForNextCode);
}

void AppModel::setMissing(std::vector<Permission> missing) {
  if (missing == missing_) return;
  missing_ = std::move(missing);
  notify(Field::missing);
}

void AppModel::setLastState(std::optional<DaemonState> state) {
  if (state == lastState_) return;
  lastState_ = std::move(state);
  notify(Field::lastState);
}

// Unlike most setters this one has no equality check, so it notifies even when the same pointer is
// set again; setOnHostOutdated likewise notifies on every call.
void AppModel::setClient(std::shared_ptr<ControlConnection> client) {
  client_ = std::move(client);
  notify(Field::client);
}

void AppModel::setRetry(std::shared_ptr<Scheduled> retry) {
  if (retry == retry_) return;
  retry_ = std::move(retry);
  notify(Field::retry);
}

void AppModel::setMisses(std::int64_t misses) {
  if (misses == misses_) return;
  misses_ = misses;
  notify(Field::misses);
}

void AppModel::setOnHostOutdated(std::function<void()> hook) {
  onHostOutdated_ = std::move(hook);
  notify(Field::onHostOutdated);
}

// Registration decides the link at launch. An enabled service is kicked, and restarted if the
// bundle's build changed. A service waiting for approval shows the approval row. Any other outcome
// leaves the link looking. connect runs in every case, so a host started another way is still
// found.
void AppModel::start() {
  ports_.log.info("Started " + versionString(ports_.bundle));
  const auto registration = registerHost(availability(), ports_.agent);
  if (registration.kind == HostRegistration::Kind::enabled) {
    kickstartHost(ports_.agent);
    restartHostIfNewBuild(ports_.bundle, ports_.defaults, availability(), ports_.agent);
  } else if (registration.kind == HostRegistration::Kind::needsApproval) {
    setLink(Link::needsApproval());
  }
  connect();
}

void AppModel::connect() {
  // Order matters: the pending retry and the old client go first, then generation_ is raised.
  // Events from the old client, already posted or still coming, then fail the generation check in
  // handleEvent.
  if (retry_) retry_->cancel();
  if (client_) client_->close();
  ++generation_;
  notify(Field::generation);
  const std::int64_t g = generation_;
  std::weak_ptr<AppModel*> weak = self_;
  // The event callback does no work itself: it posts the event to the main scheduler, where the
  // weak handle and the captured generation are checked. main is captured by reference because
  // every port outlives the model.
  MainScheduler& main = ports_.main;
  auto client = ports_.clients.make(ports_.paths.control, ports_.paths.controlToken,
                                    [weak, g, &main](ControlClient::Event event) {
                                      main.post([weak, g, event = std::move(event)] {
                                        if (auto self = weak.lock()) (*self)->handleEvent(event, g);
                                      });
                                    });
  setClient(client);
  client->start();
}

void AppModel::handleEvent(const ControlClient::Event& event, std::int64_t generation) {
  // Whatever a replaced client still delivers, its final close included,
  // belongs to a connection nobody watches any more.
  if (generation != generation_) return;
  if (const auto* status = std::get_if<DaemonStatus>(&event)) {
    applyStatus(*status);
  } else if (std::holds_alternative<ControlClient::Ready>(event)) {
    setMisses(0);
  } else {
    setClient(nullptr);
    ++misses_;
    notify(Field::misses);
    if (!link_.as<Link::NeedsApproval>() && (misses_ > 2 || lastState_)) {
      setLink(Link::noHost(availability()));
      showHostProblem();
    }
    // Clearing lastState_ after the check means the next connection must show its own status
    // before one end is enough for no host. It also lets the outdated hook fire afresh.
    setLastState(std::nullopt);
    scheduleRetry();
  }
}

// With no hostProblem port, or one that sees nothing, any problem shown earlier is withdrawn
// instead.
void AppModel::showHostProblem() {
  auto problem = ports_.hostProblem ? ports_.hostProblem() : std::nullopt;
  if (!problem) {
    forgetHostProblem();
    return;
  }
  // hostProblem_ remembers the exact text, so forgetHostProblem can tell it apart from an action's
  // own error.
  hostProblem_ = problem;
  setActionError(std::move(problem));
}

void AppModel::forgetHostProblem() {
  if (!hostProblem_) return;
  // Clears the error line only while it still shows the remembered problem; an error set by an
  // action since then stays.
  if (actionError_ == hostProblem_) setActionError(std::nullopt);
  hostProblem_.reset();
}

void AppModel::scheduleRetry() {
  // While the service waits for the user's approval the host may still be
  // started another way (by hand, or by the service manager): keep looking,
  // at the slow pace.
  const bool awaitingApproval = link_.as<Link::NeedsApproval>() != nullptr;
  // With the default delays, misses 1 to 4 retry after 600 ms and the fifth after 3000 ms. While
  // the approval row shows, every retry waits 3000 ms. setRetry keeps the handle so that connect
  // and the destructor can cancel it.
  const auto delay = misses_ < 5 && !awaitingApproval ? delays_.quick : delays_.slow;
  std::weak_ptr<AppModel*> weak = self_;
  auto task = ports_.main.after(delay, [weak] {
    if (auto self = weak.lock()) (*self)->reconnect();
  });
  setRetry(std::move(task));
}

void AppModel::reconnect() {
  // The service may have been turned on outside the app meanwhile
  // (`systemctl --user enable`): the turned-off row gives way. Nothing is
  // started, and the registration is only read: registering on every retry
  // would fight another copy of the app over the unit.
  if (link_.as<Link::NeedsApproval>() && ports_.agent.status() == HostAgent::Status::enabled) {
    setLink(Link::looking());
  }
  connect();
}

void AppModel::applyStatus(const DaemonStatus& status) {
  // notes_.next runs on every status, equal or not, and Field::notes is announced each time, with
  // or without a note.
  auto note = notes_.next(status);
  notify(Field::notes);
  if (note) postNote(note->title, note->body);
  // Fires only on the change into outdated. It compares with lastState_ before setLastState
  // overwrites it, so this check must stay above that call. Example: the sequence outdated,
  // outdated, online, outdated fires twice.
  if (pairedOutdated(status.state) && !(lastState_ && pairedOutdated(*lastState_))) {
    if (onHostOutdated_) onHostOutdated_();
  }
  setLastState(status.state);
  welcomeIfFirstRun(status);
  setLink(Link::connected(status));
  // A status proves a host answers, so a host problem shown earlier is taken back.
  forgetHostProblem();
  // The flag is lowered before openPage, which drops non-web addresses. A rejected address
  // therefore still uses up the flag, and later codes open nothing.
  if (openPageForNextCode_) {
    const auto* pairing = status.state.as<DaemonState::Pairing>();
    if (pairing && pairing->code) {
      setOpenPageForNextCode(false);
      openPage(pairing->code->verificationUrl);
    }
  }
}

void AppModel::welcomeIfFirstRun(const DaemonStatus& status) {
  // welcomed_ is set and stored before either check, so the first status decides even when it
  // pairs nothing. A paired first status, or a location that is not startable, never welcomes
  // later.
  if (welcomed_) return;
  // The first status ever seen decides once and for all.
  welcomed_ = true;
  ports_.defaults.setBoolean(welcomedKey, true);
  if (availability() != HostAvailability::startable) return;
  if (!status.state.as<DaemonState::Unpaired>()) return;
  ports_.log.info("First run: connecting");
  // pair raises openPageForNextCode, so the verification page opens once the host reports a code.
  pair();
  postNote(core::welcomeNote.title, core::welcomeNote.body);
}

void AppModel::perform(const MenuAction& action) {
  // Each menu action starts with a clean error line, and a failing action sets its own text
  // afterwards. Methods called directly, such as showLog, do not clear it.
  setActionError(std::nullopt);
  switch (action.kind) {
    case MenuAction::Kind::openApproval:
    case MenuAction::Kind::showSetupSteps:
      openPage(action.url);
      break;
    case MenuAction::Kind::connect:
      pair();
      break;
    case MenuAction::Kind::cancel:
      send("cancel_pair");
      break;
    case MenuAction::Kind::startHost:
      startHost();
      break;
    case MenuAction::Kind::openLoginItems:
      approveHost();
      break;
    case MenuAction::Kind::openStudio:
      openStudio();
      break;
    case MenuAction::Kind::getStudio:
      openPage(std::string(core::studioDownload));
      break;
  }
}

// Resets misses so that connection ends count from zero and retries start quick. The looking row
// shows until a status or misses change it.
void AppModel::startHost() {
  kickstartHost(ports_.agent);
  setMisses(0);
  setLink(Link::looking());
  connect();
}

void AppModel::approveHost() {
  // No system page holds this approval here: the user's click is the
  // approval, so the service is enabled again and started.
  try {
    // On failure the agent's message becomes the error and the link stays on the approval row;
    // startHost runs only after turnOn returns.
    ports_.agent.turnOn();
  } catch (const std::exception& failure) {
    setActionError(std::string(failure.what()));
    return;
  }
  startHost();
}

void AppModel::pair() {
  // Raised before sending, and lowered again in send if the pair request fails.
  setOpenPageForNextCode(true);
  // Asked early so the prompt is settled before the first note; the answer
  // is not needed here.
  std::weak_ptr<AppModel*> weak = self_;
  ports_.main.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    try {
      (*self)->ports_.notifier.authorize(Notifier::Authorization::alertAndSound);
    } catch (const std::exception&) {
    }
  });
  core::ControlFields fields;
  // The stored server address, if any, goes with the request as the "server" field; without one no
  // field is sent.
  if (server_) fields.emplace("server", *server_);
  send("pair", std::move(fields));
}

void AppModel::send(std::string command, core::ControlFields fields) {
  // Without a client nothing is sent, and the error line shows the same text a closed connection
  // gives.
  if (!client_) {
    setActionError(std::string(hostNotRunningText));
    return;
  }
  std::weak_ptr<AppModel*> weak = self_;
  MainScheduler& main = ports_.main;
  // The completion posts failures to the main scheduler before touching the model, so the error
  // appears only when the scheduler runs. A failed pair also lowers openPageForNextCode, so no
  // later code opens a page.
  client_->request(command, std::move(fields), [weak, &main, command](std::exception_ptr error) {
    if (!error) return;  // the effect arrives as the next status
    main.post([weak, command, error] {
      auto self = weak.lock();
      if (!self) return;
      AppModel& model = **self;
      if (command == "pair") model.setOpenPageForNextCode(false);
      // The log keeps the host's code via describe, while the menu shows errorMessage's shorter
      // text.
      model.ports_.log.error(command + " failed: " + describe(error));
      model.setActionError(errorMessage(error));
    });
  });
}

void AppModel::openStudio() {
  // When no app is found for the bundle id, the error line says so and nothing launches.
  const auto studio = ports_.opener.application(studioBundleId);
  if (!studio) {
    setActionError(std::string(studioNotInstalledText));
    return;
  }
  ports_.opener.launch(*studio);
}

void AppModel::openPage(const std::string& address) {
  // Non-web addresses are dropped without setting an error.
  if (!core::isWebLink(address)) return;
  ports_.opener.openWebPage(address);
}

void AppModel::copyCode() {
  // The code comes from the menu summary of the current link at the current time, so it is copied
  // only while the summary shows one.
  const auto summary = core::summarize(link_, ports_.now());
  if (summary.code) ports_.clipboard.setText(*summary.code);
}

void AppModel::showLog() {
  const std::string file = core::joinPath(ports_.paths.logs, hostLogName);
  std::error_code error;
  // The error_code overload of exists does not throw; a failed check reads as no log yet.
  if (!std::filesystem::exists(file, error)) {
    setActionError(std::string(noLogYetText));
    return;
  }
  // The log viewer opens the file when one is found; otherwise the file is revealed.
  if (const auto viewer = ports_.opener.application(logViewerBundleId)) {
    ports_.opener.openFileWith(*viewer, file);
  } else {
    ports_.opener.reveal(file);
  }
}

// A failed setEnabled shows its message but does not skip the read-back. opensAtLogin_ takes the
// login item's actual state, so a failure keeps the old value.
void AppModel::setOpensAtLogin(bool on) {
  try {
    ports_.loginItem.setEnabled(on);
  } catch (const std::exception& failure) {
    setActionError(std::string(failure.what()));
  }
  const bool now = ports_.loginItem.enabled();
  if (now != opensAtLogin_) {
    opensAtLogin_ = now;
    notify(Field::opensAtLogin);
  }
}

std::vector<Permission> AppModel::currentMissingPermissions() {
  std::vector<Permission> missing;
  // Checked in permissionAllCases order, so missing_ keeps that order and setMissing's vector
  // comparison sees only real changes.
  for (const auto permission : core::permissionAllCases) {
    if (!ports_.permissions.granted(permission)) missing.push_back(permission);
  }
  return missing;
}

void AppModel::requestPermission(Permission permission, bool prompt) {
  if (prompt) {
    ports_.permissions.prompt(permission);
  } else {
    ports_.permissions.showSettings(privacySettingsAddress(permission));
  }
}

void AppModel::ask(Permission permission) {
  // The first ask for a permission prompts, and every later ask opens settings, since asked_ keeps
  // every permission asked so far. Field::asked is announced even when nothing new was inserted.
  requestPermission(permission, !asked_.contains(permission));
  asked_.insert(permission);
  notify(Field::asked);
}

void AppModel::refreshPermissions() {
  auto fresh = currentMissingPermissions();
  // True when something missing before is absent now. Example: with missing {screen recording,
  // accessibility} and fresh {accessibility} it is true. Calling again with no change gives false,
  // so the host restarts only once.
  const bool newlyGranted = std::any_of(missing_.begin(), missing_.end(), [&](Permission p) {
    return std::find(fresh.begin(), fresh.end(), p) == fresh.end();
  });
  setMissing(std::move(fresh));
  if (!newlyGranted) return;
  // A running capture program keeps the permissions it started with.
  const auto* connected = link_.as<Link::Connected>();
  // Only a connected host whose status reports live view is restarted.
  if (connected && connected->status.liveView) restartHost(availability(), ports_.agent);
}

void AppModel::postNote(const std::string& title, const std::string& body) {
  std::weak_ptr<AppModel*> weak = self_;
  // The identifier is drawn when postNote is called, so notes posted together still differ.
  ports_.main.post([weak, id = randomUuid(), title, body] {
    auto self = weak.lock();
    if (!self) return;
    AppModel& model = **self;
    try {
      // Authorization is asked for every note. A refusal drops the note without a log line; a
      // thrown failure is logged with the note's title.
      if (model.ports_.notifier.authorize(Notifier::Authorization::alertAndSound)) {
        model.ports_.notifier.add(id, title, body);
      }
    } catch (const std::exception& failure) {
      model.ports_.log.error("Could not post " + title + ": " + failure.what());
    }
  });
}

std::optional<core::HelloAccount> AppModel::account() const {
  const auto* connected = link_.as<Link::Connected>();
  // Given only for a connected, paired host, even when another status carries an account.
  if (!connected || !connected->status.state.as<DaemonState::Paired>()) return std::nullopt;
  return connected->status.account;
}

std::optional<std::string> AppModel::serverHost() const {
  const auto* connected = link_.as<Link::Connected>();
  if (!connected) return std::nullopt;
  const auto* paired = connected->status.state.as<DaemonState::Paired>();
  if (!paired) return std::nullopt;
  const auto url = boost::urls::parse_uri_reference(paired->server);
  if (!url || url->encoded_host().empty()) return paired->server;
  return std::string(url->encoded_host());
}

}  // namespace kelvane::app::model
