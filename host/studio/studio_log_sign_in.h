#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "host/studio/studio_ports.h"

namespace kelvane::host::studio {

// Tells whether the user is signed in to Studio without asking Studio: tails
// the newest of Studio's log files for its key events and reports the newest
// sign-in or sign-out it has seen, at the time Studio logged it. Each call
// reads only what was appended since the last one.
//
// An actor: calls run one at a time on its strand, each seeing what the
// previous one read.
class StudioLogSignIn : public SignInPort {
 public:
  // At most this many of the newest log files are read.
  static constexpr std::size_t maxFiles = 6;
  // Bytes read from a file at a time.
  static constexpr std::size_t chunkBytes = 1048576;

  StudioLogSignIn(boost::asio::any_io_executor executor, std::string directory);

  boost::asio::awaitable<std::optional<SignInMark>> latest() override;

 private:
  struct Read {
    std::uint64_t offset = 0;
    std::string carry;  // bytes after the last complete line
    std::optional<SignInMark> mark;
  };

  std::optional<SignInMark> scan();
  std::optional<SignInMark> readFile(const std::string& name);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const std::string directory_;
  std::map<std::string, Read> reads_;  // on strand_ only
};

}  // namespace kelvane::host::studio
