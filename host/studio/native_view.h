#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/host_paths.h"
#include "core/json.h"
#include "host/foundation/boot_clock.h"
#include "host/studio/child.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::studio {

// The path of the capture program: the file $KELVANE_VISTREL names when that
// variable is set at all (nothing else is tried then), else "vistrel" beside
// the running executable; in both cases only a file this user may execute.
std::optional<std::string> locateView(const core::Environment& environment);
// As above, with the folder of the running executable given (none: unknown).
std::optional<std::string> locateView(const core::Environment& environment,
                                      const std::optional<std::string>& executableFolder);

// The live view through the capture program: starts it on first use, writes
// one JSON request per line, matches answers to requests by id, fails
// requests that take too long, and after the program ends or cannot start
// waits 1 s, 5 s, then 30 s before starting it again (reset by any answer).
// Every failure is a ViewError.
class NativeView : public ViewPort, public std::enable_shared_from_this<NativeView> {
 public:
  struct Options {
    std::string command;  // the capture program's absolute path
    // The folder the program writes its recordings to: it is started with
    // this as its $TMPDIR. The host reads and deletes recordings only there.
    std::string temporaryFolder;
    std::chrono::nanoseconds requestLimit = std::chrono::seconds(15);
    // A recording may take its own length plus this.
    std::chrono::nanoseconds recordMargin = std::chrono::seconds(20);
    // Waits before the next start after the first, second and every later
    // failure without an answer in between.
    std::array<std::chrono::nanoseconds, 3> restartDelays = {
        std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(30)};
    // The clock of the restart waits; one that counts while the machine sleeps.
    std::function<foundation::BootClock::time_point()> now = foundation::BootClock::now;
    std::int64_t lineLimit = 67108864;        // one answer line, 64 MiB
    std::uint64_t recordingLimit = 1u << 30;  // bytes of one recording file
    // How long the program is given to end once it is stopped.
    StopGrace stopGrace;
    // Reads and deletes one recording file (none: unreadable). Empty: the
    // file in temporaryFolder, up to recordingLimit bytes.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::string& path)> takeRecording;
  };

  static std::shared_ptr<NativeView> create(boost::asio::any_io_executor executor, Options options);
  ~NativeView() override;

  boost::asio::awaitable<ViewTarget> target(std::optional<std::string> title) override;
  boost::asio::awaitable<ViewAnswer> offer(std::string sdp, int fps, ViewQuality quality,
                                           ViewPlayout playout, core::JSON iceServers) override;
  boost::asio::awaitable<void> closePeer(std::string peer) override;
  boost::asio::awaitable<std::string> editor(std::string title, std::string key) override;
  boost::asio::awaitable<bool> editorGone(std::string key) override;
  boost::asio::awaitable<bool> minimized(std::optional<std::string> title) override;
  boost::asio::awaitable<std::vector<std::uint8_t>> frame(ViewQuality quality,
                                                          ViewArea area) override;
  boost::asio::awaitable<std::vector<std::uint8_t>> record(int seconds, ViewQuality quality,
                                                           ViewArea area) override;
  boost::asio::awaitable<void> warm() override;

  // Stops the running program (its input ends, then signals follow) and
  // forgets it; returns once it has ended, or has outlived its stop grace.
  // Requests still waiting fail at their own time limits. For the host's stop.
  boost::asio::awaitable<void> shutdown();

 private:
  struct Pending;

  NativeView(boost::asio::any_io_executor executor, Options options);

  // One request: its whole answer line, or a ViewError.
  boost::asio::awaitable<core::JSON> ask(std::string op, core::JSON::Object fields,
                                         std::chrono::nanoseconds limit, bool isRecording = false);
  boost::asio::awaitable<core::JSON> askOnStrand(std::string op, core::JSON::Object fields,
                                                 std::chrono::nanoseconds limit, bool isRecording);
  std::shared_ptr<Child> ensureChild();
  boost::asio::awaitable<void> shutdownOnStrand();
  // The child's events, handed to the object on its strand; dropped once the
  // object is gone.
  static boost::asio::awaitable<void> deliver(std::weak_ptr<NativeView> weak, Child::Event event);
  boost::asio::awaitable<void> onEvent(Child::Event event);
  void onLine(const std::string& bytes);
  void onExit(const std::shared_ptr<Child>& child);
  void noteFailure();
  // Ends one request, whichever way comes first; false when it had ended.
  bool finish(std::int64_t id, std::optional<core::JSON> answer, std::optional<ViewError> error);
  void expire(std::int64_t id);
  void rememberLateRecording(std::int64_t id);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const Options options_;
  // Touched on strand_ only.
  std::shared_ptr<Child> child_;
  std::int64_t next_ = 1;
  int failures_ = 0;
  foundation::BootClock::time_point restartAt_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  // Recordings whose time limit passed: their files are deleted when their
  // answers come after all. Bounded: the oldest are forgotten.
  std::deque<std::int64_t> lateRecordings_;
};

}  // namespace kelvane::host::studio
