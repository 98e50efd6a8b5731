#pragma once

#include <string>

namespace kelvane::vistrel {

// 16 characters of unpadded base64url from 12 random bytes of the system's
// cryptographic source: viewer ids and recording file names.
std::string peerID();

}  // namespace kelvane::vistrel
