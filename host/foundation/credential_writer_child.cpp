// Test helper: saves two credential sets in turn until it is killed.
// Usage: credential_writer_child <path> <first.json> <second.json>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host/foundation/credential_store.h"

namespace {

kelvane::host::foundation::Credentials readCredentials(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return *kelvane::host::foundation::Credentials::fromJSON(kelvane::core::JSON::parse(text.str()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const kelvane::host::foundation::CredentialStore store(argv[1]);
  const auto first = readCredentials(argv[2]);
  const auto second = readCredentials(argv[3]);
  if (::write(STDOUT_FILENO, "r", 1) != 1) return 1;
  for (int i = 0; i < 100000; ++i) store.save(i % 2 == 0 ? second : first);
  return 0;
}
