#include "host/studio/loopback_images.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "host/foundation/boot_clock.h"
#include "host/foundation/with_timeout.h"

namespace kelvane::host::studio {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::JSON;

namespace {

using Routes = std::map<std::string, FetchedImage, std::less<>>;

// One connection: read until the head is complete, answer once, close.
asio::awaitable<void> answerOne(tcp::socket& socket, const Routes& routes) {
  // Bytes accumulate across reads because a head can arrive split over many of them. loopbackStep
  // re-examines the whole buffer each time, and its size bound keeps the buffer small.
  std::string received;
  std::array<char, loopbackReadSize> chunk{};
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Passing end of stream to loopbackStep lets a connection whose head can never finish close at
    // once instead of waiting out the deadline.
    const bool peerDone = ec == asio::error::eof;
    if (ec && !peerDone) co_return;
    received.append(chunk.data(), n);
    LoopbackStep step = loopbackStep(received, peerDone);
    if (step.kind == LoopbackStep::Kind::close) co_return;
    if (step.kind == LoopbackStep::Kind::needMore) continue;
    const FetchedImage* image = nullptr;
    // A request that is not a plain GET, or a path that is not in routes, leaves image null, which
    // yields the 404.
    if (step.path) {
      if (auto it = routes.find(*step.path); it != routes.end()) image = &it->second;
    }
    // A write error is not examined: the coroutine returns either way, and serveConnection closes
    // the socket.
    co_await asio::async_write(socket, asio::buffer(loopbackAnswer(image)),
                               asio::as_tuple(asio::use_awaitable));
    co_return;
  }
}

// The coroutine owns the socket. The shared routes keep the map alive for as long as any
// connection or the accept loop still runs.
asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Routes> routes,
                                      std::chrono::milliseconds deadline) {
  try {
    // A client that sends nothing, or never finishes its head, is not kept.
    co_await foundation::withTimeout(deadline, answerOne(socket, *routes));
  } catch (...) {
  }
  // Reached after an answer, an error or the deadline alike, so every connection is shut down and
  // closed. Errors are ignored because the peer may already be gone.
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<const Routes> routes,
                                 std::chrono::milliseconds deadline,
                                 asio::any_io_executor connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // cancel closes the acceptor, so the pending accept completes aborted or finds the acceptor
    // closed, and the loop ends.
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      co_await foundation::sleepFor(std::chrono::milliseconds(50));
      continue;
    }
    // Each connection on a strand of its own: they are served in parallel.
    asio::co_spawn(asio::make_strand(connections),
                   serveConnection(std::move(socket), routes, deadline), asio::detached);
  }
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// rewritten again. For example, "a" to "aa" on "a" gives "aa". An empty `from` returns at once,
// because it would otherwise match at every position without end.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

LoopbackStep loopbackStep(std::string_view received, bool peerDone) {
  // The bound is tested first: 16,385 bytes close the connection even when they hold a complete
  // head, while exactly 16,384 are still examined.
  if (received.size() > loopbackHeadLimit) return {LoopbackStep::Kind::close, std::nullopt};
  const auto end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // No blank line yet: a peer that has finished sending can never complete its head, so it is
    // closed without an answer.
    return {peerDone ? LoopbackStep::Kind::close : LoopbackStep::Kind::needMore, std::nullopt};
  }
  std::string_view head = received.substr(0, end);
  // The request line ends at the first '\r'. For "GET /a HTTP/1.1\n\r\n\r\n" there is none before
  // the blank line, so the whole head is the line, and its third piece is "HTTP/1.1\n".
  std::string_view line = head.substr(0, head.find('\r'));
  // Bytes that are not UTF-8 could only turn into replacement characters,
  // which match neither "GET" nor any path we hand out: they need no decoding.
  std::vector<std::string_view> pieces;
  // Runs of spaces produce no empty pieces: "GET  /a  X" splits into "GET", "/a" and "X".
  for (std::size_t at = 0; at < line.size();) {
    const auto space = line.find(' ', at);
    const auto stop = space == std::string_view::npos ? line.size() : space;
    if (stop > at) pieces.push_back(line.substr(at, stop - at));
    at = stop + 1;
  }
  // The method is compared case-sensitively, and the path is used verbatim with no query
  // stripping, so "/x.png?x=1" matches no route.
  if (pieces.size() == 3 && pieces[0] == "GET")
    return {LoopbackStep::Kind::answer, std::string(pieces[1])};
  return {LoopbackStep::Kind::answer, std::nullopt};
}

std::string loopbackAnswer(const FetchedImage* image) {
  if (image == nullptr)
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: ";
  // Every extension other than "png" is labelled image/jpeg.
  out += image->ext == "png" ? "image/png" : "image/jpeg";
  out += "\r\nContent-Length: " + std::to_string(image->data.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += image->data;
  return out;
}

LoopbackImages::LoopbackImages(std::shared_ptr<tcp::acceptor> acceptor,
                               std::vector<std::string> links)
    : acceptor_(std::move(acceptor)), links_(std::move(links)) {}

asio::awaitable<std::shared_ptr<LoopbackImages>> LoopbackImages::serve(
    std::vector<FetchedImage> images, Options options) {
  auto routes = std::make_shared<Routes>();
  std::vector<std::string> paths;
  for (auto& image : images) {
    // Each image gets a fresh random name while keeping its extension. The paths list records the
    // image order for the links.
    std::string path = "/" + randomHex() + "." + image.ext;
    paths.push_back(path);
    routes->emplace(std::move(path), std::move(image));
  }
  const asio::any_io_executor base = co_await asio::this_coro::executor;
  // The acceptor lives on a strand of the calling executor, so the close that cancel posts cannot
  // run at the same time as acceptLoop.
  auto executor = asio::make_strand(base);
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  // No address reuse: nobody else may already be listening on our port.
  acceptor->open(tcp::v4(), ec);
  // Port 0 lets the OS pick a free port.
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // A port of 0 is treated as a failure too, and the acceptor is closed before InputError is
  // thrown.
  const auto port = ec ? 0 : acceptor->local_endpoint(ec).port();
  if (ec || port == 0) {
    acceptor->close(ec);
    throw InputError(InputError::Case::imageServeFailed);
  }
  std::vector<std::string> links;
  // All links share the one port, in the same order as the images.
  for (const auto& path : paths) links.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  asio::co_spawn(executor, acceptLoop(acceptor, routes, options.connectionDeadline, base),
                 asio::detached);
  co_return std::make_shared<LoopbackImages>(acceptor, std::move(links));
}

void LoopbackImages::cancel() {
  // The close is posted to the acceptor's strand rather than done directly, so it is serialized
  // with the pending accept.
  asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

// Pairs are applied in sequence to the same text, so a later pair sees what earlier ones wrote.
// Member names are rewritten too, and when two names end up equal, insert_or_assign keeps
// whichever is visited last. Numbers, booleans and null are returned unchanged.
JSON relink(const JSON& value, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto rewrite = [&](std::string text) {
    for (const auto& [served, original] : pairs) replaceAll(text, served, original);
    return text;
  };
  if (const std::string* text = value.asString()) return JSON(rewrite(*text));
  if (const JSON::Array* items = value.asArray()) {
    JSON::Array out;
    out.reserve(items->size());
    for (const auto& item : *items) out.push_back(relink(item, pairs));
    return JSON(std::move(out));
  }
  if (const JSON::Object* members = value.asObject()) {
    JSON::Object out;
    for (const auto& [name, member] : *members)
      out.insert_or_assign(rewrite(name), relink(member, pairs));
    return JSON(std::move(out));
  }
  return value;
}

}  // namespace kelvane::host::studio
