#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::vistrel::webrtc::testing {

// A tiny HTTP/1.1 server on 127.0.0.1 with a system-picked port: one handler
// for every request, one thread per connection, each read bounded in time.
class HttpFixture {
 public:
  struct Response {
    std::string contentType = "text/plain";
    std::string body;
  };
  using Handler = std::function<Response(const std::string& method, const std::string& path,
                                         const std::string& body)>;

  explicit HttpFixture(Handler handler);
  ~HttpFixture();
  int port() const { return port_; }

 private:
  void serve(int fd);
  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

}  // namespace kelvane::vistrel::webrtc::testing
