/*
 * Fakes for the desktop adapters that keep all their effects inside the test process and its
 * temporary files. The command runner and scheduler only record what they are asked to do, and the
 * test later inspects or replays it. PumpScheduler takes work from any thread but runs it only on
 * the thread calling pumpUntil, and it never fires its timers. The HTTP server answers on a thread
 * of its own, one connection at a time, and shares its files and request log with the test under a
 * mutex.
 */
#pragma once

// Test helpers for the desktop adapters: a recording command runner, a main
// thread that other threads can post to, a temporary folder, and a loopback
// HTTP server that serves fixed files.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/command_runner.h"
#include "app/model/ports.h"

namespace kelvane::app::linux::testing {

class RecordingRunner final : public CommandRunner {
 public:
  // Kept in the order received, so tests compare whole sequences and clear it between phases.
  std::vector<std::vector<std::string>> commands;
  void run(std::vector<std::string> argv) override { commands.push_back(std::move(argv)); }
};

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/kelvane-linux-test-XXXXXX";
    // mkdtemp gives a unique new folder with owner-only access; remove_all in the destructor takes
    // everything inside it.
    path = mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // Joins with a plain slash and no normalizing, for example path + "/config/autostart/x".
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before chmod.
  // The chmod then sets the exact mode whatever the umask and whether or not the file existed
  // before.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The main thread as a queue that any thread may post to; the test pumps it.
// Timers never fire by themselves: the test fires them.
class PumpScheduler final : public model::MainScheduler {
 public:
  struct Timer final : model::Scheduled {
    std::chrono::milliseconds delay{0};
    std::function<void()> work;
    bool cancelled = false;
    // Only marks the timer; it stays in timers, and liveTimer skips it.
    void cancel() override { cancelled = true; }
  };

  void post(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    // Notified after the lock is released, so the woken pump does not block on the mutex right
    // away.
    wake_.notify_all();
  }
  std::shared_ptr<model::Scheduled> after(std::chrono::milliseconds delay,
                                          std::function<void()> work) override {
    auto timer = std::make_shared<Timer>();
    timer->delay = delay;
    timer->work = std::move(work);
    // timers is not guarded by the mutex, so after, liveTimer and timers are for the pumping
    // thread only.
    timers.push_back(timer);
    return timer;
  }

  // Runs posted work until `done` holds or `limit` passes; false on timeout.
  template <typename Done>
  bool pumpUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // done is checked before each item, so a condition that already holds returns without running
    // anything. Work runs outside the lock, so it may post more work.
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) return false;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
    return true;
  }

  // The newest timer that was not called off.
  std::shared_ptr<Timer> liveTimer() const {
    // Searches from the back to find the newest timer that has not been cancelled.
    for (auto it = timers.rbegin(); it != timers.rend(); ++it) {
      if (!(*it)->cancelled) return *it;
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<Timer>> timers;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

// Serves fixed bodies by path on 127.0.0.1 and a system-picked port.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer()
      : acceptor_(context_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this] { serve(); }) {}
  ~LoopbackHttpServer() {
    // Set before the poke, so serve sees it once accept returns and quits without reading a
    // request.
    stopping_ = true;
    boost::system::error_code ignored;
    // Wake the blocking accept with one last connection.
    boost::asio::ip::tcp::socket poke(context_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(context_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      // A failed accept also ends the loop, since nothing would wake it again.
      if (error || stopping_) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, error);
      if (error) continue;
      http::response<http::string_body> response;
      response.version(request.version());
      response.keep_alive(false);
      {
        std::lock_guard lock(mutex_);
        const std::string target(request.target());
        // Every target is logged, including those that get 404, so tests can see each request that
        // was made.
        requests_.push_back(target);
        const auto found = files_.find(target);
        if (found == files_.end()) {
          response.result(http::status::not_found);
        } else {
          response.result(http::status::ok);
          response.body() = found->second;
        }
      }
      // Sets the Content-Length header from the body, and keep-alive is off, so each connection
      // carries one request.
      response.prepare_payload();
      http::write(socket, response, error);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    }
  }

  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kelvane::app::linux::testing
