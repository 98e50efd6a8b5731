#pragma once

// A short-lived GET-only HTTP/1.1 server on 127.0.0.1 that hands fetched
// images to Studio without writing them to disk, one random path per image;
// and the rewriting of Studio's answer back to the agent's own links.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "host/studio/input_links.h"

namespace kelvane::host::studio {

// What one connection's bytes so far call for. The request line is split at
// spaces with empty pieces dropped; only exactly three pieces with "GET"
// first name a path. The size bound is tested before the search for the end
// of the head.
struct LoopbackStep {
  enum class Kind { needMore, close, answer };
  Kind kind = Kind::needMore;
  std::optional<std::string> path;  // for answer: the GET path, or none (404)
};
inline constexpr std::size_t loopbackReadSize = 8192;
inline constexpr std::size_t loopbackHeadLimit = 16384;
LoopbackStep loopbackStep(std::string_view received, bool peerDone);

// The whole answer, byte for byte: 200 with the image, or the 404.
std::string loopbackAnswer(const FetchedImage* image);

class LoopbackImages {
 public:
  struct Options {
    // A connection that has not been answered by then is closed.
    std::chrono::milliseconds connectionDeadline = std::chrono::seconds(30);
  };

  // Starts a listener on 127.0.0.1 (any port, no address reuse) serving each
  // image under "/" + randomHex() + "." + ext. Throws InputError
  // (imageServeFailed) when it cannot listen.
  static boost::asio::awaitable<std::shared_ptr<LoopbackImages>> serve(
      std::vector<FetchedImage> images, Options options);
  static boost::asio::awaitable<std::shared_ptr<LoopbackImages>> serve(
      std::vector<FetchedImage> images) {
    return serve(std::move(images), Options{});
  }

  // "http://127.0.0.1:<port>/<path>", one per image, in order.
  const std::vector<std::string>& links() const { return links_; }
  // Stops accepting connections; connections under way finish on their own
  // (within their deadline). Releasing the object does not stop the listener.
  void cancel();

  LoopbackImages(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                 std::vector<std::string> links);

 private:
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::string> links_;
};

// Replaces, in every string and member name, each `served` text by its
// `original`, pair by pair in order; other values stay as they are.
core::JSON relink(const core::JSON& value,
                  const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kelvane::host::studio
