#include "host/foundation/credential_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <system_error>

#include "core/utf8.h"
#include "host/foundation/private_file.h"

namespace kelvane::host::foundation {
namespace {

// The whole file; none when it cannot be opened or read, with the reason
// in `error` (ENOENT: there is no file).
std::optional<std::string> readWholeFile(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ::close(fd);
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return bytes;
}

bool hasScheme(const std::string& server) {
  const auto url = boost::urls::parse_uri_reference(server);
  return url && url->has_scheme();
}

}  // namespace

std::optional<Credentials> CredentialStore::load() const { return read(false); }

std::optional<Credentials> CredentialStore::loadStrictly() const { return read(true); }

std::optional<Credentials> CredentialStore::read(bool strictly) const {
  int error = 0;
  std::optional<std::string> bytes = readWholeFile(path_, error);
  if (!bytes) {
    if (strictly && error != ENOENT) throw CredentialError::unreadable(path_, error);
    return std::nullopt;
  }
  // The reader's own error could quote the file, key included: it is dropped.
  std::optional<core::JSON> json = core::JSON::tryParse(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  std::optional<Credentials> credentials = json ? Credentials::fromJSON(*json) : std::nullopt;
  if (!credentials || credentials->version != 1 || !hasScheme(credentials->server) ||
      (credentials->paired && core::characterCount(credentials->paired->controlToken) < 32)) {
    throw CredentialError::notACredentialFile(path_);
  }
  return credentials;
}

void CredentialStore::save(const Credentials& credentials) const {
  createPrivateFolders(parentFolder(path_));
  std::string text = credentials.fileText();
  try {
    writePrivately(text, path_);
  } catch (...) {
    OPENSSL_cleanse(text.data(), text.size());
    throw;
  }
  OPENSSL_cleanse(text.data(), text.size());
}

void CredentialStore::forget() const {
  // A save killed before its rename left a copy of the key beside the file.
  // This process writes the file only one call at a time, so a temporary
  // file under its own pid is such a leftover too.
  ::unlink(privateTemporaryPath(path_).c_str());
  removeAbandonedTemporaries(path_);
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "Could not remove " + path_);
  }
}

}  // namespace kelvane::host::foundation
