#pragma once

// A TCP relay on 127.0.0.1 that stands for the network path between the host
// and the service. It carries every connection it accepts on to a target, and
// can freeze the connections open at that moment as a changed network does
// (a Wi-Fi change, a NAT time-out, a resume elsewhere): nothing more gets
// through either way, and neither side hears a FIN or a reset. Connections
// accepted after a freeze pass as before.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvane::testing {

class TcpRelay {
 public:
  // Relays to 127.0.0.1:targetPort. Starts at once on a thread of its own.
  explicit TcpRelay(std::uint16_t targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;

  // Every connection open now carries nothing more, and stays open until the
  // relay ends. Returns once no byte of them passes any more.
  void freeze();

  // Connections accepted so far.
  std::size_t accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::testing
