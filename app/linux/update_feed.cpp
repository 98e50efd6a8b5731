/*
 * Turns the release feed's JSON into an UpdateFeed and checks a downloaded archive against it.
 * Parsing rejects any missing or empty text field, a length outside 1..maxArchiveBytes, and any
 * address that is neither https nor plain http on a loopback host. verifyArchive streams the file
 * through SHA-256 and requires exactly feed.length bytes. It then checks the Ed25519 signature
 * over signedMessage, which is built from the feed's version, build and length plus the digest as
 * lowercase hex. isNewerBuild compares builds as dot-separated lists of unsigned numbers.
 */
#include "app/linux/update_feed.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <fstream>
#include <memory>
#include <vector>

#include "core/base64url.h"
#include "core/json.h"
#include "host/foundation/crypto.h"

namespace kelvane::app::linux {

namespace foundation = host::foundation;

namespace {

// Throws when the key is absent, is not a string, or is an empty string, so every field it returns
// is non-empty text.
std::string requiredText(const core::JSON& feed, std::string_view key) {
  const core::JSON* value = feed[key];
  if (!value || !value->asString() || value->asString()->empty()) {
    throw UpdateError("bad_feed", "The update feed has no " + std::string(key) + ".");
  }
  return *value->asString();
}

bool loopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Splits on dots, and each part must be a non-empty run of decimal digits that from_chars consumes
// entirely. For example "1.10" gives {1,10}. "12a" fails because parsing stops before 'a'; "",
// "1..2" and "1." fail on an empty part; "-1" and values too large for uint64 fail on the
// from_chars error.
std::optional<std::vector<std::uint64_t>> numbers(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      return std::nullopt;
    }
    parts.push_back(value);
    // substr(0, npos) already took the rest of the text, so the last part ends the loop.
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Lowercase, two characters per byte, high nibble first: a byte 0xA7 becomes "a7". The signer must
// hash and format the archive the same way for the message to match.
std::string hex(const foundation::Sha256Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace

UpdateFeed parseUpdateFeed(std::string_view text) {
  const auto json = core::JSON::tryParse(text);
  if (!json || !json->isObject()) throw UpdateError("bad_feed", "The update feed is not JSON.");
  UpdateFeed feed;
  feed.version = requiredText(*json, "version");
  feed.build = requiredText(*json, "build");
  feed.url = requiredText(*json, "url");
  feed.signature = requiredText(*json, "signature");
  const core::JSON* length = (*json)["length"];
  // Only a JSON integer counts, so a quoted "10" is refused, as are 0 and anything above
  // maxArchiveBytes.
  if (!length || !length->isInt() || *length->asInt() <= 0 || *length->asInt() > maxArchiveBytes) {
    throw UpdateError("bad_feed", "The update feed has no usable length.");
  }
  feed.length = *length->asInt();
  const auto url = boost::urls::parse_absolute_uri(feed.url);
  if (!url || url->encoded_host().empty() ||
      !(url->scheme() == "https" ||
        (url->scheme() == "http" && loopbackHost(url->encoded_host())))) {
    throw UpdateError("bad_feed", "The update's address is not a secure web address.");
  }
  return feed;
}

// The signed layout, one field per line: for version 1.3.0, build 130 and length 10 it is
// "kelvane-update-v1\nversion=1.3.0\nbuild=130\nlength=10\nsha256=<64 hex>\n". The url and the
// signature itself are not covered.
std::string signedMessage(const UpdateFeed& feed, std::string_view archiveSha256Hex) {
  return "kelvane-update-v1\nversion=" + feed.version + "\nbuild=" + feed.build +
         "\nlength=" + std::to_string(feed.length) + "\nsha256=" + std::string(archiveSha256Hex) +
         "\n";
}

// Vectors compare element by element, and on an equal prefix the shorter one is smaller: {1,2,1} >
// {1,2}, and {1,10} > {1,9}. An unreadable `a` is never newer; an unreadable `b` loses to any
// readable `a`.
bool isNewerBuild(std::string_view a, std::string_view b) {
  const auto left = numbers(a);
  if (!left) return false;
  const auto right = numbers(b);
  if (!right) return true;  // a bundle without a readable build takes any numbered one
  return *left > *right;
}

void verifyArchive(const std::string& path, const UpdateFeed& feed, std::string_view publicKey) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UpdateError("bad_archive", "The update could not be read.");
  // Streamed: an archive can be far larger than what we want in memory.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw UpdateError("bad_archive", "The update could not be checked.");
  }
  // 64 KiB per read.
  std::vector<char> chunk(1 << 16);
  std::int64_t total = 0;
  // Reading stops when a read returns nothing. It also stops as soon as the running total passes
  // the announced length, so an overlong file is never hashed past that point. For example, with
  // length 10 and an 11-byte file, one read brings total to 11, which is more than 10, and the
  // length check below throws.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    total += n;
    if (total > feed.length) break;
    EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n));
  }
  if (total != feed.length) {
    throw UpdateError("bad_archive", "The update does not have the announced length.");
  }
  foundation::Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &size);
  const auto key = core::Base64URL::decode(publicKey);
  const auto signature = core::Base64URL::decode(feed.signature);
  // Ed25519 keys are 32 bytes and signatures 64. A bad encoding or a wrong size gets the same
  // error as a failed verification.
  if (!key || key->size() != 32 || !signature || signature->size() != 64) {
    throw UpdateError("bad_signature", "The update's signature does not check out.");
  }
  // The message is rebuilt from the feed's own fields, so editing version, build or length after
  // signing makes verification fail.
  const auto message = signedMessage(feed, hex(digest));
  if (!foundation::ed25519Verify(std::span<const std::uint8_t, 32>(key->data(), 32), message,
                                 std::span<const std::uint8_t, 64>(signature->data(), 64))) {
    throw UpdateError("bad_signature", "The update's signature does not check out.");
  }
}

}  // namespace kelvane::app::linux
