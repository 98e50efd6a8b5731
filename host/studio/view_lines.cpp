/*
 * Builds the request lines sent to the capture program and reads its replies. Each request is one
 * JSON object line with id and op added, and each reply is matched by its integer id. The
 * per-operation readers pull their fields and throw ViewError when a required one is missing or
 * malformed. A recording left on disk is taken through a checked open: the name must be exact and
 * sit directly in the expected folder, the file must be a regular file of this user opened without
 * following links, and it is removed through the same folder descriptor only if the name still
 * refers to the same inode.
 */
#include "host/studio/view_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>

namespace kelvane::host::studio {

namespace {

using core::JSON;

// False when the key is absent or its value is not a boolean.
bool boolMember(const JSON& line, std::string_view key) {
  const JSON* v = line[key];
  return v && v->asBool().value_or(false);
}

// Null when the key is absent.
const std::string* stringMember(const JSON& line, std::string_view key) {
  const JSON* v = line[key];
  return v ? v->asString() : nullptr;
}

// Uses the fallback when the key is absent, not an integer, or out of int range; 3000000000, for
// example, gives the fallback.
int intMember(const JSON& line, std::string_view key, int fallback) {
  const JSON* v = line[key];
  if (!v) return fallback;
  auto i = v->asInt();
  if (!i || *i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max())
    return fallback;
  return static_cast<int>(*i);
}

// The error code for a reply missing a required field or holding one it cannot read.
[[noreturn]] void unavailable() { throw ViewError("viewport_unavailable"); }

// The 64 characters of URL-safe base64, used for the random part of recording names.
bool isBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A descriptor closed on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Opens the recording without following a link and checks what it is:
// a regular file of ours. The folder is opened too, so the deletion below
// removes the very file that was checked, by name inside that folder.
struct CheckedRecording {
  // The folder is opened first; the members close in reverse order, file before folder.
  Fd folder{-1};
  Fd file{-1};
  struct stat info {};
  std::string name;
};

// Stops at the first failed step, and the Fd members close whatever was opened. O_NOFOLLOW fails
// when the name is a link. O_NONBLOCK keeps the open from waiting when the name is a FIFO, which
// S_ISREG then turns away.
bool openRecording(const std::string& path, const std::string& folder, CheckedRecording& out) {
  if (!isRecordingPath(path, folder)) return false;
  const std::filesystem::path p(path);
  out.name = p.filename().string();
  out.folder.fd = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out.folder.fd < 0) return false;
  out.file.fd =
      ::openat(out.folder.fd, out.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (out.file.fd < 0) return false;
  if (::fstat(out.file.fd, &out.info) != 0) return false;
  // The owner is compared with the real user id.
  return S_ISREG(out.info.st_mode) && out.info.st_uid == ::getuid();
}

// Deletes only when the name still refers to the same device and inode that were checked; a file
// swapped in meanwhile is left alone.
void removeChecked(const CheckedRecording& r) {
  struct stat now {};
  if (::fstatat(r.folder.fd, r.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev != r.info.st_dev || now.st_ino != r.info.st_ino) return;
  ::unlinkat(r.folder.fd, r.name.c_str(), 0);
}

}  // namespace

// id and op overwrite any same-named keys in fields; the newline ends the line for the reader.
std::string viewRequestLine(std::int64_t id, std::string_view op, JSON::Object fields) {
  fields.insert_or_assign("id", JSON(id));
  fields.insert_or_assign("op", JSON(op));
  return JSON(std::move(fields)).encoded() + "\n";
}

// None unless the bytes parse as a JSON object with an integer id.
std::optional<ViewReply> readViewReply(std::string_view bytes) {
  auto line = JSON::tryParse(bytes);
  if (!line || !line->isObject()) return std::nullopt;
  const JSON* id = (*line)["id"];
  if (!id) return std::nullopt;
  auto value = id->asInt();
  if (!value) return std::nullopt;
  return ViewReply{*value, std::move(*line)};
}

std::optional<ViewError> replyError(const JSON& line) {
  if (const std::string* code = stringMember(line, "error")) return ViewError(*code);
  return std::nullopt;
}

ViewTarget readTarget(const JSON& line) {
  return ViewTarget{boolMember(line, "found"), boolMember(line, "minimized")};
}

// Answer and peer are required. When absent, profile becomes "baseline", fps falls back to the
// rate that was sent, and the bitrate bounds become 300 and 4000 kbps.
ViewAnswer readOffer(const JSON& line, int sentFps) {
  const std::string* sdp = stringMember(line, "answer");
  const std::string* peer = stringMember(line, "peer");
  if (!sdp || !peer) unavailable();
  const std::string* profile = stringMember(line, "profile");
  return ViewAnswer{*sdp,
                    *peer,
                    profile ? *profile : "baseline",
                    intMember(line, "fps", sentFps),
                    intMember(line, "min_kbps", 300),
                    intMember(line, "max_kbps", 4000)};
}

// An empty editor counts as not found, not as malformed.
std::string readEditor(const JSON& line) {
  const std::string* editor = stringMember(line, "editor");
  if (!editor || editor->empty()) throw ViewError("viewport_not_found");
  return *editor;
}

// gone must be a boolean; unlike minimized, which defaults to false, a missing gone is an error.
bool readGone(const JSON& line) {
  const JSON* gone = line["gone"];
  if (!gone || !gone->isBool()) unavailable();
  return *gone->asBool();
}

bool readMinimized(const JSON& line) { return boolMember(line, "minimized"); }

std::vector<std::uint8_t> readFrame(const JSON& line) {
  const std::string* text = stringMember(line, "jpeg");
  if (!text) unavailable();
  auto bytes = decodeStandardBase64(*text);
  if (!bytes) unavailable();
  return std::move(*bytes);
}

std::string readRecordPath(const JSON& line) {
  const std::string* path = stringMember(line, "path");
  if (!path) unavailable();
  return *path;
}

// Standard base64 with the padding required: the length must be a multiple of 4. Each character
// adds 6 bits, and a byte is emitted whenever 8 are held. "TWE=", for example, has 3 data
// characters, 18 bits, giving 2 bytes and 2 leftover bits that are dropped.
std::optional<std::vector<std::uint8_t>> decodeStandardBase64(std::string_view text) {
  static const std::array<int, 256> values = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = i;
    return v;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Counts one or two trailing '='; an '=' anywhere else is not in the table and fails the decode.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data = text.size() - padding;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const int v = values[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return out;
}

// The path must be absolute and already normal, and its parent must equal the folder. The name
// must be "vistrel-", 16 URL-safe characters and ".mp4", 28 characters in all.
bool isRecordingPath(std::string_view path, std::string_view folder) {
  namespace fs = std::filesystem;
  const fs::path p{std::string(path)};
  if (!p.is_absolute() || p.lexically_normal().native() != p.native()) return false;
  fs::path base = fs::path(std::string(folder)).lexically_normal();
  // A trailing slash leaves an empty filename after normalizing, so "/r/" is compared as "/r"; the
  // root "/" has no relative path and stays as it is.
  if (base.has_relative_path() && base.filename().empty()) base = base.parent_path();
  if (!base.is_absolute() || p.parent_path() != base) return false;
  const std::string name = p.filename().string();
  constexpr std::string_view prefix = "vistrel-", suffix = ".mp4";
  if (name.size() != prefix.size() + 16 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + 16; ++i)
    if (!isBase64UrlChar(name[i])) return false;
  return true;
}

// A file larger than the limit is not read but is still removed. A failed check removes nothing,
// and a failed read gives none but still removes the file.
std::optional<std::vector<std::uint8_t>> takeRecording(const std::string& path,
                                                       const std::string& folder,
                                                       std::uint64_t limit) {
  CheckedRecording r;
  if (!openRecording(path, folder, r)) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (static_cast<std::uint64_t>(r.info.st_size) <= limit) {
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 65536> chunk{};
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(r.file.fd, chunk.data(), chunk.size());
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      // Checked again while reading because the file can grow after the fstat size check.
      if (data.size() + static_cast<std::size_t>(n) > limit) {
        failed = true;
        break;
      }
      data.insert(data.end(), chunk.begin(), chunk.begin() + n);
    }
    if (!failed) bytes = std::move(data);
  }
  removeChecked(r);
  return bytes;
}

// Removes the file only when it passes the same checks as takeRecording, without reading it.
void discardRecording(const std::string& path, const std::string& folder) {
  CheckedRecording r;
  if (openRecording(path, folder, r)) removeChecked(r);
}

}  // namespace kelvane::host::studio
