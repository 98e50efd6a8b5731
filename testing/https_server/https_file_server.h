#pragma once

// An HTTPS server on 127.0.0.1 for tests of the host's fetches: a certificate
// from a test authority made at start, and answers written byte for byte by
// the test, so statuses, lengths and bodies can be anything.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

class HttpsFileServer {
 public:
  // The raw answer to a GET of `path` (status line, headers, body), or none
  // to hold the request without answering until the server stops.
  using Script = std::function<std::optional<std::string>(const std::string& path)>;

  explicit HttpsFileServer(Script script);
  ~HttpsFileServer();
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  // "https://127.0.0.1:<port>".
  std::string origin() const;
  // A file holding the authority's certificate, for the client to trust.
  const std::string& caFile() const;
  // The paths requested so far, in order.
  std::vector<std::string> requested() const;

  // A whole 200 answer with a Content-Length.
  static std::string ok(const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::testing
