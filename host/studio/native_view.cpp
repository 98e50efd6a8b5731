#include "host/studio/native_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <type_traits>
#include <variant>

#include "core/bundle_info.h"
#include "host/foundation/cancelled.h"
#include "host/foundation/off_strand.h"
#include "host/foundation/on_strand.h"
#include "host/foundation/once_flag.h"
#include "host/studio/view_lines.h"

namespace kelvane::host::studio {

namespace asio = boost::asio;
using core::JSON;
using foundation::BootClock;
using foundation::BootTimer;

namespace {

// Recordings whose time limit passed that are still remembered, so their
// files can be deleted when their answers come late.
constexpr std::size_t lateRecordingsKept = 64;

bool executableFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

ViewError unavailable() { return ViewError("viewport_unavailable"); }

// The program writes its recordings in $TMPDIR, unchecked; the host's own
// TMPDIR may be a shared or open folder it does not use, so the program is
// handed the folder the host reads recordings from.
core::Environment programEnvironment(const std::string& temporaryFolder) {
  if (temporaryFolder.empty()) return {};
  return {{"TMPDIR", temporaryFolder}};
}

}  // namespace

std::optional<std::string> locateView(const core::Environment& environment) {
  return locateView(environment, core::runningExecutableFolder());
}

std::optional<std::string> locateView(const core::Environment& environment,
                                      const std::optional<std::string>& executableFolder) {
  if (auto named = environment.find("KELVANE_VISTREL"); named != environment.end()) {
    if (executableFile(named->second)) return named->second;
    return std::nullopt;
  }
  if (!executableFolder) return std::nullopt;
  std::string beside = (std::filesystem::path(*executableFolder) / "vistrel").string();
  if (executableFile(beside)) return beside;
  return std::nullopt;
}

// One request sent and not yet finished. Whoever finishes it first (its
// answer, its timer, a failed write, the program's exit, the caller's
// cancellation) takes it out of the table; the others find nothing.
struct NativeView::Pending {
  struct Outcome {
    std::optional<JSON> answer;
    std::optional<ViewError> error;
  };
  using Done = asio::experimental::channel<void(boost::system::error_code, Outcome)>;

  Pending(asio::strand<asio::any_io_executor> strand, bool recording)
      : done(strand, 1), timer(strand), isRecording(recording) {}

  Done done;
  BootTimer timer;
  // Claimed once the request has ended, so a line still queued for the
  // program is not written after all.
  std::shared_ptr<foundation::OnceFlag> abandoned = std::make_shared<foundation::OnceFlag>();
  bool isRecording;
};

std::shared_ptr<NativeView> NativeView::create(asio::any_io_executor executor, Options options) {
  return std::shared_ptr<NativeView>(new NativeView(std::move(executor), std::move(options)));
}

NativeView::NativeView(asio::any_io_executor executor, Options options)
    : strand_(asio::make_strand(std::move(executor))),
      options_(std::move(options)),
      restartAt_(options_.now()) {}

NativeView::~NativeView() = default;

// The request fields are built in plain functions: GCC 12 cannot keep a
// braced list of members alive across a co_await inside a coroutine.
namespace {

JSON::Object fields(std::vector<std::pair<std::string, JSON>> members) {
  JSON::Object out;
  for (auto& [key, value] : members) out.insert_or_assign(std::move(key), std::move(value));
  return out;
}

JSON::Object titleFields(const std::optional<std::string>& title) {
  return fields({{"title", JSON(title)}});
}

JSON::Object offerFields(std::string sdp, int fps, ViewQuality quality, ViewPlayout playout,
                         JSON iceServers) {
  return fields({{"sdp", JSON(std::move(sdp))},
                 {"fps", JSON(fps)},
                 {"quality", JSON(viewQualityText(quality))},
                 {"playout", JSON(viewPlayoutText(playout))},
                 {"ice_servers", std::move(iceServers)}});
}

JSON::Object pictureFields(ViewQuality quality, ViewArea area) {
  return fields({{"quality", JSON(viewQualityText(quality))}, {"area", JSON(viewAreaText(area))}});
}

}  // namespace

asio::awaitable<ViewTarget> NativeView::target(std::optional<std::string> title) {
  JSON line = co_await ask("target", titleFields(title), options_.requestLimit);
  co_return readTarget(line);
}

asio::awaitable<ViewAnswer> NativeView::offer(std::string sdp, int fps, ViewQuality quality,
                                              ViewPlayout playout, JSON iceServers) {
  JSON line = co_await ask(
      "offer", offerFields(std::move(sdp), fps, quality, playout, std::move(iceServers)),
      options_.requestLimit);
  co_return readOffer(line, fps);
}

asio::awaitable<void> NativeView::closePeer(std::string peer) {
  JSON::Object request = fields({{"peer", JSON(std::move(peer))}});
  co_await ask("close", std::move(request), options_.requestLimit);
}

asio::awaitable<std::string> NativeView::editor(std::string title, std::string key) {
  JSON::Object request =
      fields({{"title", JSON(std::move(title))}, {"editor", JSON(std::move(key))}});
  JSON line = co_await ask("editor", std::move(request), options_.requestLimit);
  co_return readEditor(line);
}

asio::awaitable<bool> NativeView::editorGone(std::string key) {
  JSON::Object request = fields({{"editor", JSON(std::move(key))}});
  JSON line = co_await ask("editor-gone", std::move(request), options_.requestLimit);
  co_return readGone(line);
}

asio::awaitable<bool> NativeView::minimized(std::optional<std::string> title) {
  JSON line = co_await ask("minimized", titleFields(title), options_.requestLimit);
  co_return readMinimized(line);
}

asio::awaitable<std::vector<std::uint8_t>> NativeView::frame(ViewQuality quality, ViewArea area) {
  JSON line = co_await ask("frame", pictureFields(quality, area), options_.requestLimit);
  co_return readFrame(line);
}

asio::awaitable<std::vector<std::uint8_t>> NativeView::record(int seconds, ViewQuality quality,
                                                              ViewArea area) {
  const auto limit =
      std::max(std::chrono::nanoseconds(std::chrono::seconds(seconds)) + options_.recordMargin,
               std::chrono::nanoseconds(0));
  JSON::Object request = pictureFields(quality, area);
  request.insert_or_assign("seconds", JSON(seconds));
  JSON line = co_await ask("record", std::move(request), limit, true);
  const std::string path = readRecordPath(line);
  // On a worker strand: the file may be as large as a gigabyte, and neither
  // our strand nor the caller's may wait for it.
  auto take = [path, options = options_] {
    return options.takeRecording
               ? options.takeRecording(path)
               : takeRecording(path, options.temporaryFolder, options.recordingLimit);
  };
  auto bytes = co_await foundation::offStrand(strand_.get_inner_executor(), std::move(take));
  if (!bytes) throw unavailable();
  co_return std::move(*bytes);
}

asio::awaitable<void> NativeView::warm() { co_await ask("warm", {}, options_.requestLimit); }

asio::awaitable<void> NativeView::shutdown() {
  auto self = shared_from_this();
  co_await foundation::onStrand(strand_, shutdownOnStrand());
}

asio::awaitable<void> NativeView::shutdownOnStrand() {
  auto child = std::exchange(child_, nullptr);
  if (child) co_await child->stopAndWait();
}

asio::awaitable<JSON> NativeView::ask(std::string op, JSON::Object fields,
                                      std::chrono::nanoseconds limit, bool isRecording) {
  auto self = shared_from_this();
  co_return co_await foundation::onStrand(
      strand_, askOnStrand(std::move(op), std::move(fields), limit, isRecording));
}

asio::awaitable<JSON> NativeView::askOnStrand(std::string op, JSON::Object fields,
                                              std::chrono::nanoseconds limit, bool isRecording) {
  std::shared_ptr<Child> child = ensureChild();
  const std::int64_t id = next_++;
  auto pending = std::make_shared<Pending>(strand_, isRecording);
  std::weak_ptr<NativeView> weak = weak_from_this();
  pending->timer.expires_after(limit);
  pending->timer.async_wait(asio::bind_executor(strand_, [weak, id](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->expire(id);
  }));
  // Stored before the line goes out, so no answer can come for an id that
  // is not known yet.
  pending_[id] = pending;
  // Queued, never blocking: a program that stops reading holds up only its
  // own requests, which then end at their time limits.
  child->write(viewRequestLine(id, op, std::move(fields)), pending->abandoned,
               [weak, id, strand = strand_](boost::system::error_code ec) {
                 if (!ec || ec == asio::error::operation_aborted) return;
                 asio::post(strand, [weak, id] {
                   if (auto self = weak.lock()) self->finish(id, std::nullopt, unavailable());
                 });
               });
  auto [ec, outcome] = co_await pending->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The caller went away: nobody waits for this request any more. A
    // recording's file must still go once its answer names it.
    if (pending_.contains(id) && isRecording) rememberLateRecording(id);
    finish(id, std::nullopt, unavailable());
    throw foundation::Cancelled();
  }
  if (outcome.error) throw *outcome.error;
  co_return std::move(*outcome.answer);
}

std::shared_ptr<Child> NativeView::ensureChild() {
  if (child_) return child_;
  if (options_.now() < restartAt_) throw unavailable();
  try {
    std::weak_ptr<NativeView> weak = weak_from_this();
    child_ = Child::launch(
        strand_.get_inner_executor(), options_.command, {}, options_.lineLimit,
        [weak](Child::Event event) -> asio::awaitable<void> {
          return deliver(weak, std::move(event));
        },
        options_.stopGrace, programEnvironment(options_.temporaryFolder));
  } catch (...) {
    noteFailure();
    throw unavailable();
  }
  return child_;
}

asio::awaitable<void> NativeView::deliver(std::weak_ptr<NativeView> weak, Child::Event event) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await foundation::onStrand(self->strand_, self->onEvent(std::move(event)));
}

asio::awaitable<void> NativeView::onEvent(Child::Event event) {
  if (auto* line = std::get_if<Child::Line>(&event))
    onLine(line->bytes);
  else
    onExit(std::get<Child::Exited>(event).child);
  co_return;
}

void NativeView::onLine(const std::string& bytes) {
  auto reply = readViewReply(bytes);
  if (!reply) return;
  if (!pending_.contains(reply->id)) {
    auto late = std::find(lateRecordings_.begin(), lateRecordings_.end(), reply->id);
    if (late != lateRecordings_.end()) {
      lateRecordings_.erase(late);
      // Nobody reads this recording any more; its file must not stay behind.
      if (const JSON* path = reply->line["path"]; path && path->isString())
        discardRecording(*path->asString(), options_.temporaryFolder);
    }
    return;
  }
  failures_ = 0;
  if (auto error = replyError(reply->line))
    finish(reply->id, std::nullopt, std::move(error));
  else
    finish(reply->id, std::move(reply->line), std::nullopt);
}

void NativeView::onExit(const std::shared_ptr<Child>& child) {
  if (child != child_) return;
  child_.reset();
  noteFailure();
  std::vector<std::int64_t> ids;
  for (const auto& entry : pending_) ids.push_back(entry.first);
  for (std::int64_t id : ids) finish(id, std::nullopt, unavailable());
}

void NativeView::noteFailure() {
  restartAt_ =
      options_.now() + options_.restartDelays[static_cast<std::size_t>(std::min(failures_, 2))];
  ++failures_;
}

bool NativeView::finish(std::int64_t id, std::optional<JSON> answer,
                        std::optional<ViewError> error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  std::shared_ptr<Pending> pending = std::move(it->second);
  pending_.erase(it);
  pending->timer.cancel();
  pending->abandoned->claim();
  pending->done.try_send(boost::system::error_code{},
                         Pending::Outcome{std::move(answer), std::move(error)});
  return true;
}

void NativeView::expire(std::int64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (it->second->isRecording) rememberLateRecording(id);
  finish(id, std::nullopt, unavailable());
}

void NativeView::rememberLateRecording(std::int64_t id) {
  if (lateRecordings_.size() == lateRecordingsKept) lateRecordings_.pop_front();
  lateRecordings_.push_back(id);
}

}  // namespace kelvane::host::studio
