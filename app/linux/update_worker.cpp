/*
 * Runs update downloads and other jobs one at a time on a background thread. run adds jobs to a
 * bounded deque, and loop drains it in order; fetch wraps get as such a job, so `done` is called
 * on that thread. get checks the address, opens the target file if there is one, and drives a
 * libcurl transfer. Its receive callback counts bytes against the limit and either appends them to
 * memory or writes them to the file descriptor. The progress callback reads the shared abort_
 * flag, which the destructor sets after clearing the queue so that a transfer in flight stops
 * before the thread is joined.
 */
#include "app/linux/update_worker.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <memory>

namespace kelvane::app::linux {

namespace {

// State shared by both curl callbacks for one get; an fd below zero means the answer is kept in
// body.
struct Transfer {
  std::int64_t maxBytes = 0;
  std::int64_t received = 0;
  int fd = -1;
  std::string body;
  bool tooLong = false;
  bool writeFailed = false;
  const std::atomic<bool>* abort = nullptr;
};

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t n = size * count;
  transfer->received += static_cast<std::int64_t>(n);
  // The limit is checked before storing. With maxBytes 100, a first chunk of 60 is kept; a second
  // chunk of 60 brings received to 120, sets tooLong, and returning 0 makes curl abort.
  if (transfer->received > transfer->maxBytes) {
    transfer->tooLong = true;
    return 0;
  }
  if (transfer->fd < 0) {
    transfer->body.append(data, n);
    return n;
  }
  size_t written = 0;
  // write may take only part of the chunk, so this loops until all n bytes are written, retrying
  // on EINTR.
  while (written < n) {
    const auto w = ::write(transfer->fd, data + written, n - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      transfer->writeFailed = true;
      return 0;
    }
    written += static_cast<size_t>(w);
  }
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(user);
  // A nonzero return makes curl abort the transfer.
  return transfer->abort->load() ? 1 : 0;
}

}  // namespace

bool fetchableUpdateAddress(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  // Hosts are compared as written: plain http is allowed only for these three loopback spellings.
  if (!parsed || parsed->encoded_host().empty()) return false;
  if (parsed->scheme() == "https") return true;
  const auto host = parsed->encoded_host();
  return parsed->scheme() == "http" &&
         (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

CurlUpdateWorker::CurlUpdateWorker(std::size_t capacity) : capacity_(capacity) {
  // Done before the thread starts, so no job reaches curl before global setup.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  thread_ = std::thread([this] { loop(); });
}

CurlUpdateWorker::~CurlUpdateWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Jobs still queued are dropped and their `done` callbacks never run.
    jobs_.clear();
  }
  abort_ = true;
  wake_.notify_all();
  thread_.join();
}

void CurlUpdateWorker::run(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // A full or stopping queue drops the job without telling the caller.
    if (stopping_ || jobs_.size() >= capacity_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void CurlUpdateWorker::fetch(std::string url, std::int64_t maxBytes,
                             std::optional<std::string> toFile, std::function<void(Outcome)> done) {
  run([this, url = std::move(url), maxBytes, toFile = std::move(toFile), done = std::move(done)] {
    done(get(url, maxBytes, toFile));
  });
}

void CurlUpdateWorker::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The wait ends only when stopping or when the queue has work, so an empty queue here means
      // the worker is stopping.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

UpdateWorker::Outcome CurlUpdateWorker::get(const std::string& url, std::int64_t maxBytes,
                                            const std::optional<std::string>& toFile) {
  Outcome outcome;
  if (!fetchableUpdateAddress(url)) {
    outcome.error = "The update address is not a secure web address.";
    return outcome;
  }
  Transfer transfer;
  transfer.maxBytes = maxBytes;
  transfer.abort = &abort_;
  if (toFile) {
    // O_EXCL refuses an existing path, so a fetch never writes into a file that is already there.
    transfer.fd = ::open(toFile->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (transfer.fd < 0) {
      outcome.error = "The update could not be saved.";
      return outcome;
    }
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  CURLcode code = CURLE_FAILED_INIT;
  if (curl) {
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects may only lead to https, even from a loopback http address.
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    // HTTP error statuses fail the transfer instead of storing the error page.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 15L);
    // Below 1 byte per second for 60 seconds, the transfer is dropped.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
    code = curl_easy_perform(curl.get());
  }
  // A failing close marks the write as failed.
  if (transfer.fd >= 0 && ::close(transfer.fd) != 0) transfer.writeFailed = true;
  outcome.ok = code == CURLE_OK && !transfer.tooLong && !transfer.writeFailed;
  if (!outcome.ok) {
    // tooLong is checked first, because the callback's 0 return also turns code into a write error
    // whose text would hide the cause.
    outcome.error = transfer.tooLong
                        ? "The download is longer than announced."
                        : "The download failed: " + std::string(curl_easy_strerror(code));
    // Removes the partial file so that no incomplete download stays at toFile.
    if (toFile) ::unlink(toFile->c_str());
    return outcome;
  }
  outcome.body = std::move(transfer.body);
  return outcome;
}

}  // namespace kelvane::app::linux
