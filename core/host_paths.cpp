#include "core/host_paths.h"

#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/hex.h"

extern char** environ;

namespace kelvane::core {
namespace {

constexpr std::string_view homeVariable = "KELVANE_STUDIO_HOST_HOME";
// The Unix socket address limit the layout was designed around.
constexpr std::size_t socketPathLimit = 104;

std::string socketTag(std::string_view home) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(home.data()), home.size(), digest);
  return hexString(std::span<const std::uint8_t>(digest, 6));
}

std::optional<std::string> lookup(const Environment& env, std::string_view key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// A real directory (not a symlink) owned by uid with no group or other bits.
bool isPrivateDir(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

bool usablePrivateDir(const std::string& path, uid_t uid) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return isPrivateDir(path, uid);
}

}  // namespace

std::string joinPath(std::string_view base, std::string_view component) {
  if (base.empty()) return std::string(component);
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  std::size_t skip = 0;
  while (skip < component.size() && component[skip] == '/') ++skip;
  if (out != "/") out.push_back('/');
  out.append(component.substr(skip));
  return out;
}

HostPaths HostPaths::current(const Environment& environment, std::string_view userHome,
                             std::string_view temporary) {
  HostPaths p;
  const auto override = lookup(environment, homeVariable);
  p.home =
      override ? *override : joinPath(userHome, "Library/Application Support/Kelvane/studio-host");
  p.control = joinPath(p.home, "control.sock");
  if (p.control.size() >= socketPathLimit) {
    p.control = joinPath(temporary, "kelvane-studio-host-" + socketTag(p.home) + ".sock");
  }
  p.credentials = joinPath(p.home, "credentials.json");
  p.places = joinPath(p.home, "places");
  p.logs = override ? joinPath(p.home, "logs") : joinPath(userHome, "Library/Logs/Kelvane");
  p.controlToken = joinPath(p.home, "control.token");
  return p;
}

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string userHomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir) {
    return result->pw_dir;
  }
  return "/";
}

std::string userTempFolder(uid_t uid, std::string_view root) {
  const std::string folder = joinPath(root, "kelvane-" + std::to_string(uid));
  if (usablePrivateDir(folder, uid)) return folder;
  throw Error("temporary_folder_unsafe",
              "The temporary folder " + folder + " is not a private folder of this user.");
}

std::string privateTempDir(const Environment& environment, uid_t uid,
                           std::string_view fallbackRoot) {
  for (auto key : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    if (auto dir = lookup(environment, key); dir && usablePrivateDir(*dir, uid)) return *dir;
  }
  return userTempFolder(uid, fallbackRoot);
}

std::string privateTempDir() { return privateTempDir(processEnvironment(), ::geteuid()); }

HostPaths currentHostPaths(const Environment& environment, std::string_view userHome, uid_t uid,
                           std::string_view socketRoot) {
  // The temporary folder is made and checked only when the socket moves there.
  HostPaths paths = HostPaths::current(environment, userHome, "");
  if (paths.control != joinPath(paths.home, "control.sock")) {
    paths = HostPaths::current(environment, userHome, userTempFolder(uid, socketRoot));
  }
  return paths;
}

HostPaths currentHostPaths() {
  return currentHostPaths(processEnvironment(), userHomeFolder(), ::geteuid());
}

}  // namespace kelvane::core
