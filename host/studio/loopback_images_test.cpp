/*
 * Tests the loopback image server end to end over real sockets, and tests loopbackStep and relink
 * as plain functions. The fixture serves one png and one jpeg with a 500 ms connection deadline on
 * an AsyncTestRunner, then cancels the listener in its destructor. exchange is a blocking client
 * on its own io_context: it writes the given pieces and reads until the server closes. An empty
 * answer therefore means the server closed the connection without replying.
 */
#include "host/studio/loopback_images.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "host/foundation/async_test_runner.h"

namespace kelvane::host::studio {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::JSON;
using foundation::testing::AsyncTestRunner;
using namespace std::chrono_literals;

// 8 + 20 = 28 bytes, which is the Content-Length expected in pngAnswer.
const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, 'p');
const std::string jpeg = "\xff\xd8\xff jpeg \xff\xd9";

// A plain blocking client: sends the pieces with small pauses between them,
// then reads until the server closes.
std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                     bool closeSending = false) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  for (const auto& piece : pieces) {
    asio::write(socket, asio::buffer(piece));
    // The pause is taken only when there are several pieces, so that the server sees them as
    // separate reads.
    if (pieces.size() > 1) std::this_thread::sleep_for(1ms);
  }
  if (closeSending) socket.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  boost::system::error_code ec;
  // The read ends with an error once the server closes, so the error is ignored and whatever
  // arrived is returned.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::uint16_t portOf(const std::string& link) {
  const auto colon = link.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(link.substr(colon + 1)));
}

std::string pathOf(const std::string& link) { return link.substr(link.find('/', 8)); }

class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackTest() {
    LoopbackImages::Options options;
    options.connectionDeadline = 500ms;
    server_ = runner_.run(LoopbackImages::serve({{png, "png"}, {jpeg, "jpg"}}, options));
    // Every link shares one port, so the first link's port serves them all.
    port_ = portOf(server_->links()[0]);
  }
  ~LoopbackTest() override { server_->cancel(); }

  AsyncTestRunner runner_;
  std::shared_ptr<LoopbackImages> server_;
  std::uint16_t port_ = 0;
};

const std::string notFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(LoopbackTest, LinksAreRandomPathsOnTheLoopbackAddress) {
  ASSERT_EQ(server_->links().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& link = server_->links()[i];
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/";
    ASSERT_TRUE(link.starts_with(prefix)) << link;
    const std::string name = link.substr(prefix.size());
    // Each name is 32 lower-case hex characters followed by a four-character ".png" or ".jpg".
    EXPECT_EQ(name.size(), 32u + 4u);
    EXPECT_EQ(name.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(name.substr(32), i == 0 ? ".png" : ".jpg");
  }
}

TEST_F(LoopbackTest, OnlyAPlainGetOfAServedPathIsAnswered) {
  const std::string pngPath = pathOf(server_->links()[0]);
  const std::string jpegPath = pathOf(server_->links()[1]);
  const std::string pngAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 28\r\nConnection: "
      "close\r\n\r\n" +
      png;
  const std::string jpegAnswer = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                 std::to_string(jpeg.size()) + "\r\nConnection: close\r\n\r\n" +
                                 jpeg;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"png", {"GET " + pngPath + " HTTP/1.1\r\nHost: x\r\n\r\n"}, pngAnswer},
      {"jpeg, any version text", {"GET " + jpegPath + " whatever\r\n\r\n"}, jpegAnswer},
      {"double spaces", {"GET  " + pngPath + "  HTTP/1.1\r\n\r\n"}, pngAnswer},
      {"one byte at a time", {}, pngAnswer},
      {"HEAD", {"HEAD " + pngPath + " HTTP/1.1\r\n\r\n"}, notFound},
      {"lower-case get", {"get " + pngPath + " HTTP/1.1\r\n\r\n"}, notFound},
      {"a query", {"GET " + pngPath + "?x=1 HTTP/1.1\r\n\r\n"}, notFound},
      {"another path", {"GET /" + std::string(32, '0') + ".png HTTP/1.1\r\n\r\n"}, notFound},
      {"two pieces", {"GET " + pngPath + "\r\n\r\n"}, notFound},
      {"four pieces", {"GET " + pngPath + " HTTP/1.1 x\r\n\r\n"}, notFound},
  };
  // Fills the "one byte at a time" case with one piece per character of a valid request.
  for (char c : "GET " + pngPath + " HTTP/1.1\r\n\r\n")
    cases[3].pieces.push_back(std::string(1, c));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(port_, c.pieces), c.want);
  }
}

TEST_F(LoopbackTest, OversizedUnfinishedAndSilentClientsGetNoAnswer) {
  const std::string pngPath = pathOf(server_->links()[0]);
  // The size bound comes before the search for the blank line: a head that
  // ends only at byte 16,385 is never answered.
  std::string over = "GET " + pngPath + " HTTP/1.1\r\nX: ";
  // The prefix, the x padding and the final four bytes add up to exactly 16,385, one over the
  // limit.
  over += std::string(16385 - over.size() - 4, 'x') + "\r\n\r\n";
  EXPECT_EQ(exchange(port_, {over}), "");
  // Without any blank line, 16,385 bytes are closed at once.
  EXPECT_EQ(exchange(port_, {std::string(16385, 'x')}), "");
  // A head left unfinished when the client stops sending is closed without an answer.
  EXPECT_EQ(exchange(port_, {"GET " + pngPath + " HTTP/1.1\r\n"}, true), "");
  // Exactly 16,384 bytes may be held.
  std::string padded = "GET " + pngPath + " HTTP/1.1\r\nX: ";
  // Built the same way to exactly 16,384 bytes, which is still answered.
  padded += std::string(16384 - padded.size() - 4, 'x') + "\r\n\r\n";
  EXPECT_EQ(exchange(port_, {padded}).substr(0, 15), "HTTP/1.1 200 OK");
  // A client that sends nothing is closed at its deadline.
  const auto began = std::chrono::steady_clock::now();
  // With no bytes sent, the connection closes at the 500 ms deadline. The 10 s bound is
  // deliberately loose.
  EXPECT_EQ(exchange(port_, {}), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST_F(LoopbackTest, ACancelledServerTakesNoNewConnections) {
  server_->cancel();
  // Gives the close that cancel posts time to run before the connect is tried.
  std::this_thread::sleep_for(50ms);
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port_}, ec);
  EXPECT_TRUE(ec);
}

// loopbackStep is tested directly here, with each case giving the bytes received, whether the peer
// is done, and the expected kind and path.
TEST(LoopbackRequests, StepsFollowTheBytesReceived) {
  using Kind = LoopbackStep::Kind;
  struct Case {
    std::string received;
    bool peerDone;
    Kind kind;
    std::optional<std::string> path;
  } cases[] = {
      {"GET /a HTTP/1.1\r\n", false, Kind::needMore, std::nullopt},
      {"GET /a HTTP/1.1\r\n", true, Kind::close, std::nullopt},
      {"GET /a HTTP/1.1\r\n\r\n", false, Kind::answer, "/a"},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nbody", true, Kind::answer, "/a"},
      {"GET /a HTTP/1.1\r\n\r\n", true, Kind::answer, "/a"},
      {"GET /a\r\n\r\n", false, Kind::answer, std::nullopt},
      {"POST /a HTTP/1.1\r\n\r\n", false, Kind::answer, std::nullopt},
      {"GET /a HTTP/1.1\n\r\n\r\n", false, Kind::answer, "/a"},  // the third piece is not read
      {"\r\n\r\n", false, Kind::answer, std::nullopt},
      {std::string(16384, 'x'), false, Kind::needMore, std::nullopt},
      {std::string(16385, 'x'), false, Kind::close, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received.substr(0, 40));
    LoopbackStep step = loopbackStep(c.received, c.peerDone);
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.path, c.path);
  }
}

TEST(Relink, TheAgentSeesItsOwnLinks) {
  const std::string served = "http://127.0.0.1:5000/abc.png";
  const std::string agent = "https://files.example/cat.png?sig=1";
  JSON result = JSON{
      {"content", JSON::array({JSON{
                      {"type", "text"},
                      {"text", "Uploaded " + served + " as asset 12, and " + served + " again"}}})},
      {served, JSON{{"ok", true}, {"count", 2}, {"none", JSON()}}},
      {"isError", false}};
  JSON want = JSON{
      {"content", JSON::array({JSON{
                      {"type", "text"},
                      {"text", "Uploaded " + agent + " as asset 12, and " + agent + " again"}}})},
      {agent, JSON{{"ok", true}, {"count", 2}, {"none", JSON()}}},
      {"isError", false}};
  // Both occurrences inside the text and the member name are rewritten. An empty list of pairs
  // leaves the value equal to itself.
  EXPECT_EQ(relink(result, {{served, agent}}), want);
  EXPECT_EQ(relink(result, {}), result);
}

}  // namespace
}  // namespace kelvane::host::studio
