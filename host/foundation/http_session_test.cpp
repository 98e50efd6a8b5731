#include "host/foundation/http_session.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "refused_port.h"
#include "tcp_relay.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace kelvane::host::foundation {
namespace {

// A minimal HTTP/1.1 server on a loopback address that answers each request
// with the text its script returns, or holds it when the script returns
// nothing.
class ScriptedServer {
 public:
  struct Seen {
    std::string head;
    std::string body;
  };
  using Script = std::function<std::optional<std::string>(const Seen&)>;

  explicit ScriptedServer(Script script, const std::string& address = "127.0.0.1")
      : script_(std::move(script)), acceptor_(io_, {asio::ip::make_address(address), 0}) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    const auto local = acceptor_.local_endpoint();
    return "http://" + local.address().to_string() + ":" + std::to_string(local.port()) +
           std::string(path);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }
  int closedConnections() const { return closed_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::string buffer;
    try {
      for (;;) {
        auto end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                   asio::use_awaitable);
        Seen request{buffer.substr(0, end), {}};
        buffer.erase(0, end);
        std::size_t length = 0;
        if (auto at = request.head.find("Content-Length: "); at != std::string::npos) {
          length = std::stoul(request.head.substr(at + 16));
        }
        if (buffer.size() < length) {
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                    asio::transfer_exactly(length - buffer.size()),
                                    asio::use_awaitable);
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(request);
        }
        auto reply = script_(request);
        if (!reply) {
          // Hold: wait until the client goes away.
          char byte;
          co_await socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
          continue;
        }
        co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      ++closed_;
    }
  }

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
};

std::string reply(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

// The session's worker thread may still be returning from its post when run()
// ends, so the context it posts to must outlive every session of the file.
asio::io_context& testContext() {
  static asio::io_context io;
  return io;
}

// Runs one awaitable to its end, bounded in time.
template <typename T>
T runBounded(std::function<asio::awaitable<T>()> make) {
  auto& io = testContext();
  io.restart();
  std::promise<T> result;
  auto future = result.get_future();
  asio::co_spawn(io, make(), [&](std::exception_ptr e, T value) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(value));
    }
  });
  io.run_for(10s);
  if (future.wait_for(0s) != std::future_status::ready)
    throw std::runtime_error("test operation did not finish");
  return future.get();
}

TEST(HttpSessionTest, ExchangesAndReusesTheConnection) {
  ScriptedServer server([](const auto& seen) {
    return reply(201, "echo:" + seen.body, "X-Trace: abc \r\nSet-Cookie: a=b\r\n");
  });
  auto session = makeSession();
  HttpRequest request{
      "POST", server.url("/api/x"), {{"content-type", "application/json"}}, R"({"a":1})"};
  for (int i = 0; i < 2; ++i) {
    auto answer = runBounded<HttpAnswer>([&]() { return session->send(request); });
    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.body, R"(echo:{"a":1})");
    EXPECT_EQ(answer.header("x-trace"), "abc");
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /api/x HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("content-type: application/json"), std::string::npos);
  // No cookie from the first answer goes out with the second request.
  EXPECT_EQ(seen[1].head.find("Cookie"), std::string::npos) << seen[1].head;
  EXPECT_EQ(server.connections(), 1);

  // Methods without a body: GET sends none, DELETE and HEAD keep their method.
  for (std::string method : {"GET", "DELETE", "HEAD"}) {
    auto answer = runBounded<HttpAnswer>([&]() {
      return session->send({method, server.url("/m"), {}, std::nullopt});
    });
    EXPECT_EQ(answer.status, 201) << method;
    EXPECT_TRUE(server.seen().back().head.starts_with(method + " /m ")) << method;
    EXPECT_EQ(server.seen().back().body, "") << method;
  }
}

TEST(HttpSessionTest, RedirectIsReturnedNotFollowed) {
  ScriptedServer server([&](const auto&) { return reply(302, "", "Location: /elsewhere\r\n"); });
  auto session = makeSession();
  auto answer = runBounded<HttpAnswer>([&]() {
    return session->send({"GET", server.url("/a"), {}, std::nullopt});
  });
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(HttpSessionTest, TransportFailures) {
  ScriptedServer server([](const auto& seen) -> std::optional<std::string> {
    if (seen.head.starts_with("GET /hold")) return std::nullopt;
    if (seen.head.starts_with("GET /junk")) return std::string("NOT HTTP AT ALL\r\n\r\n");
    if (seen.head.starts_with("GET /headers")) {
      std::string many;
      for (int i = 0; i < 300; ++i)
        many += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
      return reply(200, "", many);
    }
    return reply(200, std::string(100, 'x'));
  });
  const testing::RefusedPort closed;
  const auto closedUrl = closed.origin() + "/";

  auto limited = makeSession({.caFile = std::nullopt, .maxBodyBytes = 10});
  struct Case {
    const char* name;
    HttpRequest request;
  };
  const std::vector<Case> cases = {
      {"time-out", {"GET", server.url("/hold"), {}, std::nullopt, 100ms}},
      {"refused connection", {"GET", closedUrl, {}, std::nullopt}},
      {"not HTTP", {"GET", server.url("/junk"), {}, std::nullopt}},
      {"body over the limit", {"GET", server.url("/big"), {}, std::nullopt}},
      {"scheme other than http(s)", {"GET", "file:///etc/hostname", {}, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(runBounded<HttpAnswer>([&]() { return limited->send(c.request); }),
                 HttpTransportError)
        << c.name;
  }

  // A request's own limit applies under a session without one; headers are
  // bounded whatever the limits.
  auto open = makeSession();
  HttpRequest capped{"GET", server.url("/big"), {}, std::nullopt};
  capped.maxBodyBytes = 100;
  EXPECT_EQ(runBounded<HttpAnswer>([&]() { return open->send(capped); }).body.size(), 100u);
  capped.maxBodyBytes = 99;
  EXPECT_THROW(runBounded<HttpAnswer>([&]() { return open->send(capped); }), HttpTransportError);
  EXPECT_THROW(runBounded<HttpAnswer>([&]() {
                 return open->send({"GET", server.url("/headers"), {}, std::nullopt});
               }),
               HttpTransportError);
}

TEST(HttpSessionTest, CancellationEndsTheTransferAtOnce) {
  std::promise<void> held;
  ScriptedServer server([&](const auto&) -> std::optional<std::string> {
    held.set_value();
    return std::nullopt;
  });
  // The context outlives the session, whose worker thread posts to it.
  asio::io_context io;
  auto session = makeSession();
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, session->send({"GET", server.url("/hold"), {}, std::nullopt, 60s}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, HttpAnswer) {
                   error = e;
                   done = true;
                 }));
  std::thread canceller([&] {
    held.get_future().wait_for(10s);
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  });
  const auto started = std::chrono::steady_clock::now();
  io.run_for(10s);
  // Joined before the context goes: the thread may still be inside its post.
  canceller.join();
  ASSERT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The server sees the connection closed.
  for (int i = 0; i < 500 && server.closedConnections() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closedConnections(), 1);
}

// A network change leaves pooled connections silent, and nothing in the pool
// notices. After a failure no request goes out on a connection opened before
// it, whether the session saw the failure itself or its caller saw it first
// (its own limit) and said so.
TEST(HttpSessionTest, AfterAFailureNoRequestReusesAnEarlierConnection) {
  ScriptedServer server([](const auto&) { return reply(200, "ok"); });
  kelvane::testing::TcpRelay relay(server.port());
  auto session = makeSession();
  auto get = [&](std::chrono::milliseconds limit, bool fresh = false) {
    HttpRequest request{"GET", relay.origin() + "/x", {}, std::nullopt, limit};
    request.freshConnection = fresh;
    return runBounded<HttpAnswer>([&]() { return session->send(request); });
  };
  for (int i = 0; i < 3; ++i) get(5s, /*fresh=*/true);
  ASSERT_EQ(relay.accepted(), 3u);

  relay.freeze();
  try {
    get(200ms);
    ADD_FAILURE() << "a frozen connection answered";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.fault().kind, "timed_out");
  }
  EXPECT_EQ(get(3s).status, 200);
  EXPECT_EQ(relay.accepted(), 4u);

  relay.freeze();
  session->forgetConnections();
  EXPECT_EQ(get(3s).status, 200);
  EXPECT_EQ(relay.accepted(), 5u);
}

// Proxies named in the environment are used as other libcurl programs use
// them, the environment's list of hosts that go direct included; loopback
// names never go through one.
TEST(HttpSessionTest, ProxiesAndTheHostsThatGoDirectComeFromTheEnvironment) {
  // A plain-http proxy only forwards what it is asked; this one answers itself.
  ScriptedServer proxy([](const auto&) { return reply(200, "proxy"); });
  const testing::RefusedPort closed;
  const std::string live = proxy.url("");
  const std::string dead = closed.origin();
  ScriptedServer elsewhere([](const auto&) { return reply(200, "direct"); }, "127.0.0.2");
  ScriptedServer loopback([](const auto&) { return reply(200, "direct"); });
  const std::string loopbackUrl = "http://localhost:" + std::to_string(loopback.port()) + "/";

  const std::vector<const char*> names = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY",
                                          "all_proxy",  "no_proxy",    "NO_PROXY"};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> environment;
    std::string url;
    std::string way;  // "direct", "proxy", or "refused" by the dead proxy
  };
  const std::vector<Case> cases = {
      {"a proxy", {{"http_proxy", live}}, elsewhere.url("/"), "proxy"},
      {"a dead proxy", {{"http_proxy", dead}}, elsewhere.url("/"), "refused"},
      {"NO_PROXY names the host",
       {{"http_proxy", dead}, {"NO_PROXY", "127.0.0.2"}},
       elsewhere.url("/"),
       "direct"},
      {"no_proxy names it in a list",
       {{"http_proxy", dead}, {"no_proxy", "svc.example, 127.0.0.2"}},
       elsewhere.url("/"),
       "direct"},
      {"no_proxy before NO_PROXY",
       {{"http_proxy", live}, {"no_proxy", "svc.example"}, {"NO_PROXY", "127.0.0.2"}},
       elsewhere.url("/"),
       "proxy"},
      // An empty variable counts as unset, as libcurl reads it.
      {"an empty no_proxy leaves NO_PROXY",
       {{"http_proxy", dead}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.2"}},
       elsewhere.url("/"),
       "direct"},
      {"both empty",
       {{"http_proxy", live}, {"no_proxy", ""}, {"NO_PROXY", ""}},
       elsewhere.url("/"),
       "proxy"},
      {"every host direct",
       {{"http_proxy", dead}, {"NO_PROXY", "*"}},
       elsewhere.url("/"),
       "direct"},
      {"loopback with a list that does not name it",
       {{"http_proxy", live}, {"NO_PROXY", "svc.example"}},
       loopbackUrl,
       "direct"},
  };
  for (const auto& c : cases) {
    // No other thread of this test reads the environment; libcurl reads it
    // when a transfer starts, the session when it is made.
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : c.environment) ::setenv(name, value.c_str(), 1);
    auto session = makeSession();
    try {
      const auto answer = runBounded<HttpAnswer>([&]() {
        return session->send({"GET", c.url, {}, std::nullopt, 3s});
      });
      EXPECT_EQ(answer.body, c.way) << c.name;
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(c.way, "refused") << c.name << ": " << e.what();
      EXPECT_EQ(e.fault().kind, "proxy_refused") << c.name;
      EXPECT_EQ(e.fault().proxy, "127.0.0.1:" + std::to_string(closed.port())) << c.name;
    }
  }
  for (const char* name : names) ::unsetenv(name);
}

// libcurl's own words become the kind of failure a person can act on; the
// proxy is told from the service by the address the connect failed to reach.
TEST(HttpSessionTest, TransportFaultsFromLibcurlsErrors) {
  struct Case {
    CURLcode code;
    long osErrno;
    std::string text;
    std::string url;
    TransportFault fault;
  };
  const std::string service = "https://svc.example/api";
  const std::vector<Case> cases = {
      {CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out after 3018 milliseconds", service,
       TransportFault::timedOut()},
      {CURLE_COULDNT_RESOLVE_HOST,
       0,
       "Could not resolve host: svc.example",
       service,
       {"name_unresolved", "the name did not resolve", std::nullopt}},
      {CURLE_COULDNT_RESOLVE_PROXY,
       0,
       "Could not resolve proxy: proxy.corp",
       service,
       {"proxy_unresolved", "the proxy's name did not resolve", "proxy.corp"}},
      {CURLE_COULDNT_CONNECT,
       ECONNREFUSED,
       "Failed to connect to 10.0.0.5 port 3128 after 4 ms: Couldn't connect to server",
       service,
       {"proxy_refused", "the proxy at 10.0.0.5:3128 refused the connection", "10.0.0.5:3128"}},
      {CURLE_COULDNT_CONNECT,
       EHOSTUNREACH,
       "Failed to connect to ::1 port 3128 after 4 ms: Couldn't connect to server",
       service,
       {"proxy_unreachable", "the proxy at [::1]:3128 could not be reached", "[::1]:3128"}},
      {CURLE_COULDNT_CONNECT,
       ECONNREFUSED,
       "Failed to connect to svc.example port 443 after 4 ms: Couldn't connect to server",
       service,
       {"refused", "the connection was refused", std::nullopt}},
      {CURLE_COULDNT_CONNECT,
       ENETUNREACH,
       "Failed to connect to ::1 port 8443 after 0 ms: Couldn't connect to server",
       "https://[::1]:8443/",
       {"unreachable", "no connection could be made", std::nullopt}},
      {CURLE_PEER_FAILED_VERIFICATION,
       0,
       "SSL certificate problem: self-signed certificate",
       service,
       {"certificate_untrusted", "the certificate is not trusted", std::nullopt}},
      {CURLE_PEER_FAILED_VERIFICATION,
       0,
       "SSL certificate problem: certificate has expired",
       service,
       {"certificate_expired", "the certificate has expired", std::nullopt}},
      {CURLE_PEER_FAILED_VERIFICATION,
       0,
       "SSL certificate problem: certificate is not yet valid",
       service,
       {"certificate_not_yet_valid", "the certificate is not valid yet", std::nullopt}},
      {CURLE_PEER_FAILED_VERIFICATION,
       0,
       "SSL: no alternative certificate subject name matches target host name 'svc.example'",
       service,
       {"certificate_name", "the certificate names another host", std::nullopt}},
      {CURLE_SSL_CONNECT_ERROR,
       0,
       "error:0A00010B:SSL routines::wrong version number",
       service,
       {"tls", "the secure connection failed", std::nullopt}},
      {CURLE_RECV_ERROR, 0, "Recv failure: Connection reset by peer", service, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transportFault(c.code, c.osErrno, c.text, c.url, 0), c.fault) << c.text;
  }

  // A proxy's answer to CONNECT says why it would not open the way on; the
  // clause keeps its first words and adds only what the answer said. A 407
  // to credentials given in the proxy's address refuses them, and never
  // shows them.
  const std::string refused = "the proxy refused the connection";
  struct Answer {
    long status;
    std::string proxy;
    std::string clause;
  };
  const std::string withCredentials = refused + ": it refused the credentials given";
  const std::vector<Answer> answers = {
      {407, "", refused + ": it asks for credentials"},
      {407, "http://proxy.corp:3128", refused + ": it asks for credentials"},
      {407, "http://ann:s3cret@proxy.corp:3128", withCredentials},
      {407, "ann:s3cret@proxy.corp:3128", withCredentials},
      {407, "http://ann@proxy.corp:3128", withCredentials},
      {502, "http://ann:s3cret@proxy.corp:3128", refused + ": it could not reach svc.example"},
      {504, "", refused + ": svc.example did not answer it in time"},
      {403, "", refused + ": it answered 403"},
      {0, "http://ann:s3cret@proxy.corp:3128", refused},
  };
  for (const auto& [status, proxy, clause] : answers) {
    const std::string text = status != 0
                                 ? "CONNECT tunnel failed, response " + std::to_string(status)
                                 : std::string("Proxy CONNECT aborted");
    EXPECT_EQ(transportFault(CURLE_RECV_ERROR, 0, text, service, status, proxy),
              (TransportFault{"proxy_refused", clause, std::nullopt, status}))
        << status << " " << proxy;
  }
}

// A proxy that will not open the way to an https service is told apart by
// what it answered: one that wants credentials from one that could not
// reach the service.
TEST(HttpSessionTest, AProxysRefusalSaysWhatItAnswered) {
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  const std::string refused = "the proxy refused the connection";
  struct Case {
    int status;
    std::string extra;
    std::string clause;
    // Put before the proxy's address in https_proxy.
    std::string credentials;
  };
  const std::string asksFor = "Proxy-Authenticate: Basic realm=\"corp\"\r\n";
  for (const Case& c : std::vector<Case>{
           {407, asksFor, refused + ": it asks for credentials", ""},
           {407, asksFor, refused + ": it refused the credentials given", "ann:s3cret@"},
           {502, "", refused + ": it could not reach svc.test", ""},
       }) {
    ScriptedServer proxy([&](const auto&) { return reply(c.status, "", c.extra); });
    std::string address = proxy.url("");
    address.insert(address.find("://") + 3, c.credentials);
    ::setenv("https_proxy", address.c_str(), 1);
    auto session = makeSession();
    try {
      runBounded<HttpAnswer>([&]() {
        return session->send({"GET", "https://svc.test/", {}, std::nullopt, 3s});
      });
      ADD_FAILURE() << c.status << ": no failure";
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(e.fault().kind, "proxy_refused") << c.status << ": " << e.what();
      EXPECT_EQ(e.fault().clause, c.clause);
    }
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_TRUE(proxy.seen()[0].head.starts_with("CONNECT svc.test:443 ")) << proxy.seen()[0].head;
    // The credentials went to the proxy, and only there.
    EXPECT_EQ(proxy.seen()[0].head.find("Proxy-Authorization: Basic ") != std::string::npos,
              !c.credentials.empty())
        << proxy.seen()[0].head;
  }
  ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace kelvane::host::foundation
