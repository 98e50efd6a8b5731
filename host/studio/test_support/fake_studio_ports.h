/*
 * FakeStudioPort, FakeViewPort and FakeSignInPort answer their port interfaces from in-memory
 * state, each guarded by its own mutex. Setters and accessors take that lock. Every port method
 * records its request under the lock, copies the current hook, releases the lock and only then
 * runs the hook, so a suspended or re-entrant hook never holds the mutex. Where answers come from
 * the stored state, they are read after the hook returns, so a hook can change the state that the
 * same call then answers with.
 */
#pragma once

// Scripted stand-ins for the Studio ports, for tests of their callers. Each
// records what it was asked; every answer can be replaced by a hook, which
// may suspend (to hold a call on a gate) or throw.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/studio/studio_ports.h"

namespace kelvane::host::studio {

// Serves studios(), identify(), tools() and call() from its editor list and script, and records
// opens and closes instead of doing them.
class FakeStudioPort : public StudioPort {
 public:
  // An editor and what identify() gives for it: an identity, none, or a failure.
  struct Editor {
    // The key identify() looks editors up by, also reported by studios().
    std::string nativeId;
    std::optional<std::string> userId;  // none: identify() answers none
    bool identifyFails = false;
    // The rest of the identity; the user id above wins over this one's.
    std::optional<StudioIdentity> identity = {};
    // Copied as-is into the OpenStudio entries that studios() lists.
    OpenStudio::Mode mode = OpenStudio::Mode::edit;
    std::optional<std::string> file = {};
    std::optional<std::string> name = {};
  };

  // A snapshot of one call() as it arrived, before any hook ran.
  struct Call {
    std::string name;
    core::JSON arguments;
    std::chrono::milliseconds timeout;
  };

  using CallHook = std::function<boost::asio::awaitable<core::JSON>(const Call&)>;

  // Replaces the whole list and clears any listing failure; add() keeps a failure in place.
  void set(std::vector<Editor> editors) {
    std::lock_guard lock(mutex_);
    editors_ = std::move(editors);
    listFails_.reset();
  }
  void add(Editor editor) {
    std::lock_guard lock(mutex_);
    editors_.push_back(std::move(editor));
  }
  // The failure lasts until the next set(), so every listing throws until then.
  void failListing(StudioMcpError::Kind kind = StudioMcpError::Kind::unavailable) {
    std::lock_guard lock(mutex_);
    listFails_ = kind;
  }
  // Counts every studios() call, failing ones included, because the count rises before the throw.
  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  int identifications() const {
    std::lock_guard lock(mutex_);
    return identifications_;
  }
  // Runs inside every identify() before it answers; may suspend or throw.
  void onIdentify(std::function<boost::asio::awaitable<void>(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    identifyHook_ = std::move(hook);
  }

  void setTools(std::vector<core::JSON> tools) {
    std::lock_guard lock(mutex_);
    tools_ = std::move(tools);
  }
  // Answers every call; without a hook a call answers an empty text result.
  void onCall(CallHook hook) {
    std::lock_guard lock(mutex_);
    callHook_ = std::move(hook);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Runs inside openPlace/openFile, after the call is recorded; may throw or
  // add an editor.
  void onOpen(std::function<void(const StudioLaunch::Place&)> hook) {
    std::lock_guard lock(mutex_);
    openHook_ = std::move(hook);
  }
  std::vector<StudioLaunch::Place> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<StudioLaunch> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Copies the editors under the lock, so later changes do not affect a listing already returned.
  boost::asio::awaitable<std::vector<OpenStudio>> studios() override {
    std::vector<OpenStudio> open;
    {
      std::lock_guard lock(mutex_);
      ++listings_;
      if (listFails_) throw StudioMcpError(*listFails_, "Studio is not running.");
      for (const auto& e : editors_) open.push_back(OpenStudio{e.nativeId, e.mode, e.file, e.name});
    }
    co_return open;
  }

  // The count rises before the hook runs, so calls a hook holds or throws from are counted too.
  boost::asio::awaitable<std::optional<StudioIdentity>> identify(std::string nativeId) override {
    std::function<boost::asio::awaitable<void>(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      ++identifications_;
      hook = identifyHook_;
    }
    // Runs without the lock, so the hook may call set() or add() to change what this call then
    // finds.
    if (hook) co_await hook(nativeId);
    std::optional<StudioIdentity> identity;
    {
      std::lock_guard lock(mutex_);
      // The loop does not stop at the first match: a failing editor throws when it is reached, and
      // with duplicate ids the last one that has a user id wins.
      for (const auto& e : editors_) {
        if (e.nativeId != nativeId) continue;
        if (e.identifyFails)
          throw StudioMcpError(StudioMcpError::Kind::timeout, "Studio did not answer in time.");
        if (e.userId) {
          // Without a scripted identity, a default one is used, and its user id is then replaced
          // by the editor's.
          identity = e.identity.value_or(StudioIdentity{"", "1", "1", "1", "User", {}});
          identity->userId = *e.userId;
        }
      }
    }
    co_return identity;
  }

  boost::asio::awaitable<std::vector<core::JSON>> tools() override {
    std::vector<core::JSON> tools;
    {
      std::lock_guard lock(mutex_);
      tools = tools_;
    }
    co_return tools;
  }

  // Recorded before the hook, so calls() lists a call even when the hook throws or is still
  // suspended.
  boost::asio::awaitable<core::JSON> call(std::string name, core::JSON arguments,
                                          std::chrono::milliseconds timeout) override {
    Call call{std::move(name), std::move(arguments), timeout};
    CallHook hook;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      hook = callHook_;
    }
    if (hook) co_return co_await hook(call);
    // With no hook, the answer is a content array holding one text item with empty text.
    co_return core::JSON{
        {"content", core::JSON::array({core::JSON{{"type", "text"}, {"text", ""}}})}};
  }

  // The second argument is ignored; only the place id is recorded.
  void openPlace(const std::string& placeId, const std::string&) override {
    opening(StudioLaunch::Place::cloud(placeId));
  }

  boost::asio::awaitable<void> openFile(std::string path) override {
    opening(StudioLaunch::Place::file(std::move(path)));
    co_return;
  }

  // Records the launch and always reports 1; no process is touched.
  boost::asio::awaitable<int> closeLaunch(StudioLaunch launch) override {
    {
      std::lock_guard lock(mutex_);
      closed_.push_back(std::move(launch));
    }
    co_return 1;
  }

 private:
  // The hook runs outside the lock because std::mutex is not recursive, and an onOpen hook that
  // calls add() would otherwise deadlock.
  void opening(StudioLaunch::Place place) {
    std::function<void(const StudioLaunch::Place&)> hook;
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(place);
      hook = openHook_;
    }
    if (hook) hook(place);
  }

  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<Editor> editors_;
  std::optional<StudioMcpError::Kind> listFails_;
  int listings_ = 0;
  int identifications_ = 0;
  std::function<boost::asio::awaitable<void>(const std::string&)> identifyHook_;
  std::vector<core::JSON> tools_;
  CallHook callHook_;
  std::vector<Call> calls_;
  std::function<void(const StudioLaunch::Place&)> openHook_;
  std::vector<StudioLaunch::Place> opened_;
  std::vector<StudioLaunch> closed_;
};

// Records every viewport request and answers it from one Script, throwing the ViewError code
// scripted for that operation's name.
class FakeViewPort : public ViewPort {
 public:
  // Every operation answers from these unless a failure code is set for it.
  struct Script {
    // Defaults give every reader a usable, non-empty answer without any setup.
    ViewTarget target{true, false};
    ViewAnswer answer{"v=0", "peer-00000001", "42e01f", 30, 300, 3000};
    std::string editorId = "100/1";
    bool editorGone = false;
    bool minimized = false;
    std::vector<std::uint8_t> frame{0xFF, 0xD8, 0xFF, 0xD9};
    std::vector<std::uint8_t> recording{0, 0, 0, 8, 'f', 't', 'y', 'p'};
    // Operation name (as the method is named) to the ViewError code it throws.
    std::vector<std::pair<std::string, std::string>> failures;
  };

  // What was asked: the operation name and its arguments as text.
  struct Request {
    std::string operation;
    std::vector<std::string> arguments;

    friend bool operator==(const Request&, const Request&) = default;
  };

  // Replaces the whole script; change() edits it in place instead.
  void set(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  template <typename F>
  void change(F&& f) {
    std::lock_guard lock(mutex_);
    f(script_);
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Runs before every operation answers; may suspend or throw.
  void onRequest(std::function<boost::asio::awaitable<void>(const Request&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // A missing title is recorded as an empty string.
  boost::asio::awaitable<ViewTarget> target(std::optional<std::string> title) override {
    return answer(request("target", {title.value_or("")}), &Script::target);
  }
  boost::asio::awaitable<ViewAnswer> offer(std::string sdp, int fps, ViewQuality quality,
                                           ViewPlayout playout, core::JSON iceServers) override {
    // Each argument is recorded as text; the ICE servers are recorded as their JSON encoding.
    return answer(request("offer", {sdp, std::to_string(fps), std::string(viewQualityText(quality)),
                                    std::string(viewPlayoutText(playout)), iceServers.encoded()}),
                  &Script::answer);
  }
  boost::asio::awaitable<void> closePeer(std::string peer) override {
    return done(request("closePeer", {peer}));
  }
  boost::asio::awaitable<std::string> editor(std::string title, std::string key) override {
    return answer(request("editor", {title, key}), &Script::editorId);
  }
  boost::asio::awaitable<bool> editorGone(std::string key) override {
    return answer(request("editorGone", {key}), &Script::editorGone);
  }
  boost::asio::awaitable<bool> minimized(std::optional<std::string> title) override {
    return answer(request("minimized", {title.value_or("")}), &Script::minimized);
  }
  boost::asio::awaitable<std::vector<std::uint8_t>> frame(ViewQuality quality,
                                                          ViewArea area) override {
    return answer(
        request("frame", {std::string(viewQualityText(quality)), std::string(viewAreaText(area))}),
        &Script::frame);
  }
  boost::asio::awaitable<std::vector<std::uint8_t>> record(int seconds, ViewQuality quality,
                                                           ViewArea area) override {
    return answer(request("record", {std::to_string(seconds), std::string(viewQualityText(quality)),
                                     std::string(viewAreaText(area))}),
                  &Script::recording);
  }
  boost::asio::awaitable<void> warm() override { return done(request("warm", {})); }

 private:
  static Request request(std::string operation, std::vector<std::string> arguments) {
    return Request{std::move(operation), std::move(arguments)};
  }

  // Reads the member from the copy asked() returns, so the answer reflects any change a hook made.
  template <typename T>
  boost::asio::awaitable<T> answer(Request asking, T Script::*member) {
    const Script script = co_await asked(std::move(asking));
    co_return script.*member;
  }
  boost::asio::awaitable<void> done(Request asking) { co_await asked(std::move(asking)); }

  // The request is recorded before the hook and the failure check, so a failed or held operation
  // still appears in requests().
  boost::asio::awaitable<Script> asked(Request request) {
    std::function<boost::asio::awaitable<void>(const Request&)> hook;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      hook = hook_;
    }
    if (hook) co_await hook(request);
    std::lock_guard lock(mutex_);
    // Failures are checked in order after the hook; the first entry naming this operation throws
    // its code.
    for (const auto& [operation, code] : script_.failures) {
      if (operation == request.operation) throw ViewError(code);
    }
    co_return script_;
  }

  mutable std::mutex mutex_;
  Script script_;
  std::vector<Request> requests_;
  std::function<boost::asio::awaitable<void>(const Request&)> hook_;
};

// Answers latest() with the mark last set, none until set() is called.
class FakeSignInPort : public SignInPort {
 public:
  void set(std::optional<SignInMark> mark) {
    std::lock_guard lock(mutex_);
    mark_ = mark;
  }

  boost::asio::awaitable<std::optional<SignInMark>> latest() override {
    std::optional<SignInMark> mark;
    {
      std::lock_guard lock(mutex_);
      mark = mark_;
    }
    co_return mark;
  }

 private:
  std::mutex mutex_;
  std::optional<SignInMark> mark_;
};

}  // namespace kelvane::host::studio
