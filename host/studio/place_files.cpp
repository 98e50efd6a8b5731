/*
 * Recognises, names and writes the place files Studio is handed. Format detection first checks the
 * binary marker at byte zero. Otherwise it decodes at most the first 64 bytes into code points, so
 * a byte-order mark and Unicode white space can come before the XML root tag. Writing builds the
 * folder chain, picks a name from four random bytes and creates the file exclusively. If a write
 * or the close fails, the new file is removed again.
 */
#include "host/studio/place_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/hex.h"
#include "core/unicode_trim.h"
#include "core/utf8.h"

namespace kelvane::host::studio {

namespace {

// Served byte for byte. The test pins its length, line count and digest, so any edit here, white
// space included, must be matched there.
constexpr std::string_view baseplate =
    R"(<roblox version="4">
  <Item class="Workspace" referent="RBX0">
    <Properties><string name="Name">Workspace</string></Properties>
    <Item class="Part" referent="RBX1">
      <Properties>
        <string name="Name">Baseplate</string>
        <bool name="Anchored">true</bool>
        <bool name="Locked">true</bool>
        <Color3uint8 name="Color3uint8">4284177243</Color3uint8>
        <Vector3 name="size"><X>2048</X><Y>16</Y><Z>2048</Z></Vector3>
        <CoordinateFrame name="CFrame"><X>0</X><Y>-8</Y><Z>0</Z><R00>1</R00><R01>0</R01><R02>0</R02><R10>0</R10><R11>1</R11><R12>0</R12><R20>0</R20><R21>0</R21><R22>1</R22></CoordinateFrame>
        <token name="TopSurface">0</token>
        <token name="BottomSurface">0</token>
      </Properties>
      <Item class="Texture" referent="RBX2">
        <Properties>
          <string name="Name">Texture</string>
          <Content name="Texture"><url>rbxassetid://6372755229</url></Content>
          <token name="Face">1</token>
          <float name="StudsPerTileU">8</float>
          <float name="StudsPerTileV">8</float>
          <float name="Transparency">0.8</float>
          <Color3 name="Color3"><R>0</R><G>0</G><B>0</B></Color3>
        </Properties>
      </Item>
    </Item>
    <Item class="SpawnLocation" referent="RBX3">
      <Properties>
        <string name="Name">SpawnLocation</string>
        <bool name="Anchored">true</bool>
        <Vector3 name="size"><X>12</X><Y>1</Y><Z>12</Z></Vector3>
        <CoordinateFrame name="CFrame"><X>0</X><Y>0.5</Y><Z>0</Z><R00>1</R00><R01>0</R01><R02>0</R02><R10>0</R10><R11>1</R11><R12>0</R12><R20>0</R20><R21>0</R21><R22>1</R22></CoordinateFrame>
        <int name="Duration">0</int>
        <token name="TopSurface">0</token>
        <token name="BottomSurface">0</token>
      </Properties>
    </Item>
  </Item>
</roblox>)";

// The code points of UTF-8 text, an ill-formed byte read as U+FFFD.
std::u32string decoded(std::string_view text) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = core::utf8SequenceLength(p + i, text.size() - i);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // The lead byte keeps 7 - n payload bits (mask 0x7F >> n) and each continuation byte adds six.
    // For C3 A9, n is 2, 0xC3 & 0x1F is 0x03, and (0x03 << 6) | (0xA9 & 0x3F) gives U+00E9.
    char32_t c = n == 1 ? p[i] : p[i] & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

[[noreturn]] void throwErrno(int error) {
  // A zero errno still yields a failure code, so a caller never gets a system_error that reads as
  // success.
  throw std::system_error(error ? error : EIO, std::generic_category());
}

// mkdir -p, giving each folder it makes 0700; an existing folder is used as it is.
void makeFolders(const std::string& folder) {
  std::string path;
  std::size_t at = 0;
  // Each pass makes the prefix before the next slash, so "a/b" makes "a" then "a/b". The <= lets
  // the last prefix, with no slash after it, be made too, and the empty prefix from a leading
  // slash is skipped.
  while (at <= folder.size()) {
    auto slash = folder.find('/', at);
    if (slash == std::string::npos) slash = folder.size();
    path = folder.substr(0, slash);
    at = slash + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) == 0) {
      ::chmod(path.c_str(), 0700);  // past any umask
      continue;
    }
    int error = errno;
    struct stat info {};
    // Only an existing directory is accepted, and it keeps its own mode. A non-directory of that
    // name is reported as ENOTDIR.
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    throwErrno(error == EEXIST ? ENOTDIR : error);
  }
}

}  // namespace

std::string_view rawValue(PlaceFormat format) {
  return format == PlaceFormat::rbxl ? "rbxl" : "rbxlx";
}

std::optional<PlaceFormat> placeFormatFromRaw(std::string_view raw) {
  if (raw == "rbxl") return PlaceFormat::rbxl;
  if (raw == "rbxlx") return PlaceFormat::rbxlx;
  return std::nullopt;
}

std::string_view rawValue(PlaceTemplate) { return "baseplate"; }

std::optional<PlaceTemplate> placeTemplateFromRaw(std::string_view raw) {
  if (raw == "baseplate") return PlaceTemplate::baseplate;
  return std::nullopt;
}

PlaceTemplateFile templateFile(PlaceTemplate) {
  return PlaceTemplateFile{"Baseplate", PlaceFormat::rbxlx, baseplate};
}

std::optional<PlaceFormat> placeFormat(std::string_view bytes) {
  // This is tested on the raw bytes at offset zero only. With a byte-order mark or a space in
  // front, the XML test below then fails on the '!'.
  if (bytes.starts_with("<roblox!")) return PlaceFormat::rbxl;
  std::u32string text = decoded(bytes.substr(0, 64));
  std::size_t i = 0;
  if (!text.empty() && text[0] == U'\uFEFF') i = 1;
  while (i < text.size() && core::isWhitespaceOrNewline(text[i])) ++i;
  static const std::u32string tag = U"<roblox";
  // At least one code point must follow the tag. With 56 spaces, "<roblox " fills 64 bytes and the
  // space lands at index 63. With 57 spaces that space falls past the cut, so the result is none.
  if (text.compare(i, tag.size(), tag) != 0 || i + tag.size() >= text.size()) return std::nullopt;
  char32_t next = text[i + tag.size()];
  if (next == U'>' || core::isWhitespaceOrNewline(next)) return PlaceFormat::rbxlx;
  return std::nullopt;
}

WrittenPlace writePlace(const std::string& folder, const std::string& name, PlaceFormat format,
                        std::string_view bytes) {
  makeFolders(folder);
  unsigned char random[4];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    throwErrno(errno);
  WrittenPlace place;
  // Four random bytes give the eight hex digits. A clash with an existing name is not retried; it
  // fails at open with EEXIST.
  place.file = name + "-" + core::hexString(random) + "." + std::string(rawValue(format));
  place.path =
      folder.empty() || folder.back() == '/' ? folder + place.file : folder + "/" + place.file;

  // O_EXCL fails on any existing file instead of reusing it.
  int fd = ::open(place.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno(errno);
  // A half-written place must not stay behind for Studio to open.
  auto fail = [&](int error) {
    ::unlink(place.path.c_str());
    throwErrno(error);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The code is saved before close, which may change errno. A zero-byte write counts as EIO so
      // the loop cannot spin.
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close also removes the file. Empty bytes skip the loop and leave an empty file.
  if (::close(fd) != 0) fail(errno);
  return place;
}

}  // namespace kelvane::host::studio
