#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "host/foundation/credentials.h"

// A credential file as found on disk, which anything with the user's rights
// may have written: reading it and its key never crashes, and what is read
// writes a file that reads back the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  using host::foundation::CredentialError;
  using host::foundation::Credentials;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The key reader on its own, as the key is stored: PEM text.
  try {
    const auto seed = Credentials::rawPrivateKey(text);
    if (Credentials::rawPrivateKey(Credentials::pem(seed)) != seed) std::abort();
  } catch (const CredentialError&) {
  }

  auto json = core::JSON::tryParse(text);
  if (!json) return 0;
  auto credentials = Credentials::fromJSON(*json);
  if (!credentials) return 0;
  try {
    (void)credentials->signingKey();
  } catch (const CredentialError&) {
  }
  const auto again = Credentials::fromJSON(core::JSON::parse(credentials->fileText()));
  if (!again || !(*again == *credentials)) std::abort();
  return 0;
}
