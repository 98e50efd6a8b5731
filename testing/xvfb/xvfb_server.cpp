#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "wait_scale.h"

namespace kelvane::testing {

XvfbServer::XvfbServer(const std::string& screen, std::optional<uid_t> user) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for Xvfb");
  Subprocess::Options o;
  o.argv = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
            screen,          "-nolisten",  "tcp", "-noreset"};
  if (user) {
    const std::string id = std::to_string(*user);
    o.argv.insert(o.argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  o.fd3 = fds[1];
  server_ = std::make_unique<Subprocess>(o);
  ::close(fds[1]);
  // Xvfb writes its display number once it accepts connections. Alone it
  // takes about a second; a dozen starting at once on a loaded machine took
  // 8 to 11 s each, so the wait is generous: it only costs when Xvfb fails.
  std::string number;
  const auto limit = scaled(std::chrono::seconds(60));
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c[32];
    ssize_t n = ::read(fds[0], c, sizeof c);
    if (n <= 0) break;
    number.append(c, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    throw std::runtime_error("Xvfb did not start within " + std::to_string(limit.count() / 1000) +
                             " s: " + server_->stderrText());
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() = default;

}  // namespace kelvane::testing
