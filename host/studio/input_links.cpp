/*
 * Decides which agent links the host may fetch and which Studio may fetch by itself, fetches
 * images under byte and time limits, recognises PNG and JPEG by their bytes, and stages fetched
 * files in private folders. Both link checks start from strictParts, which refuses ambiguous text
 * and reads scheme, host and port as written. inputAllowed then needs an exact origin match and
 * the same reading from libcurl, while studioMayFetch folds case and matches the web domain.
 * fetchImage runs inputAllowed, then fetchBytes under a time limit, then imageExtension, and turns
 * every failure into an InputError. Staged creates nothing until its first write, and remove
 * deletes only what it made.
 */
#include "host/studio/input_links.h"

#include <curl/curl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/hex.h"
#include "host/foundation/private_file.h"
#include "host/foundation/with_timeout.h"

namespace kelvane::host::studio {

namespace {

using core::JSON;

// Maps each case to the code the agent sees; the test pairs these with allCases by position. The
// return after the switch is reached only by a value outside the listed cases.
const char* codeOf(InputError::Case c) {
  switch (c) {
    case InputError::Case::mediaUnavailable:
      return "media_unavailable";
    case InputError::Case::invalidImage:
      return "invalid_image";
    case InputError::Case::imageTooLarge:
      return "image_too_large";
    case InputError::Case::imageUrlDenied:
      return "image_url_denied";
    case InputError::Case::imageFetchFailed:
      return "image_fetch_failed";
    case InputError::Case::imageServeFailed:
      return "image_serve_failed";
    case InputError::Case::invalidUpload:
      return "invalid_upload";
    case InputError::Case::invalidFile:
      return "invalid_file";
    case InputError::Case::fileTooLarge:
      return "file_too_large";
    case InputError::Case::fileUrlDenied:
      return "file_url_denied";
    case InputError::Case::fileFetchFailed:
      return "file_fetch_failed";
  }
  return "media_unavailable";
}

// The sentence for each case, which InputError carries as its message. The empty fallback is
// reached only by a value outside the listed cases.
const char* messageOf(InputError::Case c) {
  switch (c) {
    case InputError::Case::mediaUnavailable:
      return "This Studio cannot take files.";
    case InputError::Case::invalidImage:
      return "That file is not a PNG or JPEG image.";
    case InputError::Case::imageTooLarge:
      return "That image is over 5 MB.";
    case InputError::Case::imageUrlDenied:
      return "That image link is not one this Studio may fetch.";
    case InputError::Case::imageFetchFailed:
      return "The image could not be fetched. Try again.";
    case InputError::Case::imageServeFailed:
      return "The images could not be handed to Studio. Try again.";
    case InputError::Case::invalidUpload:
      return "That upload isn\u2019t valid. Send a POST, PUT or PATCH with an endpoint and 1 to 5 "
             "files, each with its form field, link and file name.";
    case InputError::Case::invalidFile:
      return "That file is empty or not a kind Studio uploads. Studio sends bmp, fbx, flac, glb, "
             "gltf, jpeg, jpg, mov, mp3, mp4, ogg, png, rbxm, rbxmx, tga and wav files.";
    case InputError::Case::fileTooLarge:
      return "That file is over 20 MB.";
    case InputError::Case::fileUrlDenied:
      return "That file link is not one this Studio may fetch.";
    case InputError::Case::fileFetchFailed:
      return "The file could not be fetched. Try again.";
  }
  return "";
}

// Works byte by byte; the cast to unsigned char keeps bytes above 0x7f from reaching tolower as
// negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Text that two URL parsers could read apart is refused before either sees
// it: a backslash, control and white-space characters, and anything outside
// ASCII.
bool plainLinkText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && c != '\\';
  });
}

// The parts of a link both checks look at.
struct LinkParts {
  std::string scheme;  // as written
  std::string host;    // as written, never empty, no "%"
  std::optional<std::string> port;
};

// The shared front of both checks. It returns none for a null or non-string value, for unplain
// text (empty text passes that step but fails the parser), for text that is not an absolute URI
// ("files.example/x", "https:files.example/x"), and for a link with no authority or with a user
// part. The host is kept still percent-encoded, so the "%" test refuses escapes such as
// "files.ex%61mple" instead of letting them decode into an allowed name.
std::optional<LinkParts> strictParts(const JSON* link) {
  if (link == nullptr || !link->isString()) return std::nullopt;
  const std::string& text = *link->asString();
  if (!plainLinkText(text)) return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  // "@" in the authority means a user part, whatever follows it.
  if (!url.has_authority() || url.has_userinfo()) return std::nullopt;
  LinkParts parts;
  parts.scheme = std::string(url.scheme());
  parts.host = std::string(url.encoded_host());
  if (parts.host.empty() || parts.host.find('%') != std::string::npos) return std::nullopt;
  if (url.has_port()) parts.port = std::string(url.port());
  return parts;
}

// What libcurl itself makes of the link: its scheme, host and port must be
// the ones checked, so the client reaches the place that was allowed.
bool curlAgrees(const std::string& text, const LinkParts& parts) {
  // curl_url_cleanup frees the handle on every return path.
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  // Reads one part of libcurl's parse. A part libcurl reports as missing, or a failed call, gives
  // none; each string libcurl allocates is copied and then freed.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  // A user or password that libcurl finds refuses the link, even where Boost.URL saw none.
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return false;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  // Scheme and host are compared without case, so the two readings may differ only in letter case.
  if (!scheme || lower(*scheme) != lower(parts.scheme)) return false;
  if (!host || lower(*host) != lower(parts.host)) return false;
  // With no flags, libcurl reports no port when none is written, so an absent port matches only an
  // absent one, and a written port must equal the text Boost.URL read.
  return part(CURLUPART_PORT) == parts.port;
}

// lstat does not follow links, so a symbolic link fails S_ISDIR. A folder owned by another user,
// or writable by group or others (mode bits 022), also fails. For example, 0777 fails while 0700
// or 0755 passes.
void checkPrivateFolder(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "staging folder");
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 022) != 0)
    throw std::system_error(EACCES, std::generic_category(), "staging folder is not private");
}

}  // namespace

// The code and sentence come from the two tables above; which_ keeps the case for which() and for
// equality.
InputError::InputError(Case which) : core::Error(codeOf(which), messageOf(which)), which_(which) {}

// A member named in neither list refuses the object, so with both lists empty only an empty object
// passes. A non-object is refused.
bool keysAllowed(const JSON& object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional) {
  const JSON::Object* members = object.asObject();
  if (members == nullptr) return false;
  for (std::string_view name : required)
    if (!members->contains(name)) return false;
  for (const auto& [name, value] : *members) {
    const bool known = std::find(required.begin(), required.end(), name) != required.end() ||
                       std::find(optional.begin(), optional.end(), name) != optional.end();
    if (!known) return false;
  }
  return true;
}

// A non-object is refused. An empty object passes, because all_of is true when there are no
// members.
bool allStrings(const JSON& object) {
  const JSON::Object* members = object.asObject();
  if (members == nullptr) return false;
  return std::all_of(members->begin(), members->end(),
                     [](const auto& member) { return member.second.isString(); });
}

std::optional<std::string> inputAllowed(const JSON* link, const Origins& origins) {
  auto parts = strictParts(link);
  if (!parts || parts->scheme != "https") return std::nullopt;
  // A colon with no digits after it refuses the link here, though studioMayFetch accepts it.
  if (parts->port && parts->port->empty()) return std::nullopt;
  std::string origin = parts->scheme + "://" + parts->host;
  if (parts->port) origin += ":" + *parts->port;
  if (!origins.contains(origin)) return std::nullopt;
  const std::string& text = *link->asString();
  // libcurl, which sends the request, must read the same scheme, host and port that were checked.
  if (!curlAgrees(text, *parts)) return std::nullopt;
  // The link is returned exactly as given, not re-encoded.
  return text;
}

bool studioMayFetch(const JSON* link) {
  auto parts = strictParts(link);
  if (!parts || lower(parts->scheme) != "https") return false;
  // An empty port counts as absent. A written port must be one to five digits, which also keeps
  // stoi within int; "0443" passes as 443 and "8443" fails.
  if (parts->port && !parts->port->empty()) {
    const std::string& port = *parts->port;
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) != 443)
      return false;
  }
  // Unlike inputAllowed, this folds case and drops one trailing dot: "APIS.Roblox.com." becomes
  // "apis.roblox.com".
  std::string host = lower(parts->host);
  if (host.ends_with('.')) host.pop_back();
  const std::string domain(robloxWebDomain);
  // The leading dot makes the suffix a whole label: "notroblox.com" ends with "roblox.com" but not
  // with ".roblox.com", and "roblox.com.evil.example" ends with neither.
  return host == domain || host.ends_with("." + domain);
}

std::optional<std::string> imageExtension(std::string_view bytes) {
  static constexpr std::string_view png("\x89PNG\r\n\x1a\n", 8);
  if (bytes.empty()) return std::nullopt;
  if (bytes.size() >= 25 && bytes.starts_with(png)) return "png";
  // Requiring five bytes keeps the three-byte start and the two-byte end from overlapping; a
  // four-byte input that matches both is refused.
  if (bytes.size() >= 5 && bytes.starts_with("\xff\xd8\xff") && bytes.ends_with("\xff\xd9"))
    return "jpg";
  return std::nullopt;
}

std::string randomHex() {
  unsigned char bytes[16];
  std::size_t have = 0;
  // getrandom may fill fewer bytes than asked, or be interrupted before any. The loop retries on
  // EINTR and keeps filling from where it stopped; any other error throws.
  while (have < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    have += static_cast<std::size_t>(n);
  }
  return core::hexString(bytes);
}

boost::asio::awaitable<std::string> fetchBytes(std::string url, foundation::HttpSession& session,
                                               std::size_t limit, InputError::Case tooLarge,
                                               InputError::Case failed,
                                               std::chrono::milliseconds timeLimit) {
  // The session gets a bounded, HTTPS-only request. An oversized body arrives here as
  // HttpBodyTooLarge, which carries the answer's status.
  foundation::HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeLimit;
  request.maxBodyBytes = limit;
  request.httpsOnly = true;
  foundation::HttpAnswer answer;
  std::optional<long> oversized;
  try {
    answer = co_await session.send(std::move(request));
  } catch (const foundation::HttpBodyTooLarge& e) {
    oversized = e.status();
  }
  // The status decides first: a refusal with a huge body is a failed fetch.
  if (oversized) throw InputError(*oversized == 200 ? tooLarge : failed);
  // Any other status, such as 206, 301 or 404, is a failure; only a 200 answer returns its body.
  if (answer.status != 200) throw InputError(failed);
  co_return std::move(answer.body);
}

boost::asio::awaitable<FetchedImage> fetchImage(JSON link, const Origins& origins,
                                                foundation::HttpSession& session,
                                                std::chrono::milliseconds timeLimit) {
  // The link is checked before any request is made, so a denied link never reaches the network.
  auto url = inputAllowed(&link, origins);
  if (!url) throw InputError(InputError::Case::imageUrlDenied);
  std::string bytes;
  std::optional<InputError> failure;
  try {
    // timeLimit goes both to withTimeout around the whole fetch and to the request itself.
    bytes = co_await foundation::withTimeout(
        timeLimit, fetchBytes(*url, session, imageLimit, InputError::Case::imageTooLarge,
                              InputError::Case::imageFetchFailed, timeLimit));
  } catch (const InputError& e) {
    // An InputError from fetchBytes keeps its case, imageTooLarge or imageFetchFailed.
    failure = e;
  } catch (...) {
    // Transport and reading errors, the time limit and cancellation alike.
    failure = InputError(InputError::Case::imageFetchFailed);
  }
  if (failure) throw *failure;
  auto ext = imageExtension(bytes);
  // A 200 answer whose bytes are neither PNG nor JPEG, such as plain text, is invalidImage.
  if (!ext) throw InputError(InputError::Case::invalidImage);
  co_return FetchedImage{std::move(bytes), *ext};
}

// The folder name is drawn now, but nothing is created until the first write, so a Staged that
// never writes leaves nothing on disk.
Staged::Staged(std::string stagingDir)
    : stagingDir_(std::move(stagingDir)),
      folder_((std::filesystem::path(stagingDir_) / randomHex()).string()) {}

// The first call creates the staging folder, checks it, then makes this call's folder 0700. mkdir
// fails rather than reuse an existing folder of that name. made_ is set only after all three steps
// succeed, so after a failed first write remove() touches nothing and the next write tries again.
std::string Staged::write(std::string_view bytes, std::string_view ext) {
  if (!made_) {
    foundation::createPrivateFolders(stagingDir_);
    // A folder that someone else made, or may write to, could have our files
    // swapped before Studio reads them.
    checkPrivateFolder(stagingDir_);
    if (::mkdir(folder_.c_str(), 0700) != 0)
      throw std::system_error(errno, std::generic_category(), "staging folder");
    made_ = true;
  }
  // Each file gets its own random name, so two writes with the same extension get distinct paths.
  std::string path = folder_ + "/" + randomHex() + "." + std::string(ext);
  foundation::writePrivately(bytes, path);
  return path;
}

// Does nothing unless write made the folder, so it never deletes a folder it did not create. The
// error_code overload keeps a removal failure from throwing.
void Staged::remove() noexcept {
  if (!made_) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace kelvane::host::studio
