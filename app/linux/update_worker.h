#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelvane::app::linux {

// Downloads and other slow work of the update component, one job at a time
// on a thread of its own so the main thread never waits on the network or
// the disk.
class UpdateWorker {
 public:
  struct Outcome {
    bool ok = false;
    std::string body;   // when fetched into memory
    std::string error;  // a sentence, without the answer's contents
  };

  virtual ~UpdateWorker() = default;
  // GETs `url` into memory, or into the new file `toFile`. More than
  // `maxBytes` fails the fetch. `done` runs on the worker thread.
  virtual void fetch(std::string url, std::int64_t maxBytes, std::optional<std::string> toFile,
                     std::function<void(Outcome)> done) = 0;
  // Runs `job` on the worker thread after the work queued before it.
  virtual void run(std::function<void()> job) = 0;
};

// The worker over libcurl. Certificates are always verified; plain http is
// accepted only for loopback hosts, redirects only to https.
class CurlUpdateWorker final : public UpdateWorker {
 public:
  explicit CurlUpdateWorker(std::size_t capacity = 8);
  ~CurlUpdateWorker() override;
  CurlUpdateWorker(const CurlUpdateWorker&) = delete;
  CurlUpdateWorker& operator=(const CurlUpdateWorker&) = delete;

  void fetch(std::string url, std::int64_t maxBytes, std::optional<std::string> toFile,
             std::function<void(Outcome)> done) override;
  void run(std::function<void()> job) override;

 private:
  void loop();
  Outcome get(const std::string& url, std::int64_t maxBytes,
              const std::optional<std::string>& toFile);

  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
  std::thread thread_;
};

// Whether the update component may fetch this address at all.
bool fetchableUpdateAddress(std::string_view url);

}  // namespace kelvane::app::linux
