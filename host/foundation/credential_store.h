#pragma once

// The only reader and writer of the credential file.

#include <optional>
#include <string>

#include "host/foundation/credentials.h"

namespace kelvane::host::foundation {

// A stateless wrapper around one path; every call sees the file as it is then.
class CredentialStore {
 public:
  explicit CredentialStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // The stored credentials, or absent when no readable file is there. Throws
  // CredentialError::notACredentialFile for a file that is not one; the error
  // names the path and never quotes the file.
  std::optional<Credentials> load() const;
  // As load(), but only a missing file means none: a file that exists and
  // cannot be opened or read throws CredentialError::unreadable, for those
  // that would replace it (a pairing) or report on it (the doctor).
  std::optional<Credentials> loadStrictly() const;
  // Replaces the file atomically, mode 0600, creating missing folders 0700.
  void save(const Credentials& credentials) const;
  // Deletes the file and the temporary files that writers killed mid-save
  // left beside it; a missing file is no error.
  void forget() const;

 private:
  std::optional<Credentials> read(bool strictly) const;

  std::string path_;
};

}  // namespace kelvane::host::foundation
