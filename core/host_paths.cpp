#include "core/host_paths.h"

#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/hex.h"

extern char** environ;

namespace kelvane::core {
namespace {

constexpr std::string_view homeVariable = "KELVANE_STUDIO_HOST_HOME";

// Names the home's own folder inside a temporary folder that several homes
// may share.
std::string homeTag(std::string_view home) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(home.data()), home.size(), digest);
  return hexString(std::span<const std::uint8_t>(digest, 6));
}

std::optional<std::string> lookup(const Environment& env, std::string_view key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// Others may look into the home (a folder the user made 0755 is fine) but
// never change it: nobody may swap what the host keeps there.
constexpr mode_t homeClosed = 022;

// The temporary folder of `home` and whether it lies in the home.
std::pair<std::string, bool> temporaryFolderOf(const Environment& environment,
                                               std::string_view home, uid_t uid, bool make) {
  if (const auto shared = privateTemporaryVariable(environment, uid, make))
    return {joinPath(*shared, "kelvane-studio-host-" + homeTag(home)), false};
  return {joinPath(home, "tmp"), true};
}

std::string ownerText(uid_t owner) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  const std::string number = "uid " + std::to_string(owner);
  if (::getpwuid_r(owner, &pw, buf.data(), buf.size(), &result) == 0 && result && pw.pw_name) {
    return std::string(pw.pw_name) + " (" + number + ")";
  }
  return number;
}

[[noreturn]] void refuse(FolderProblem problem) {
  throw Error("temporary_folder_unsafe", problem.sentence());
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

HostPaths HostPaths::current(const Environment& environment, std::string_view userHome) {
  HostPaths p;
  const auto override = lookup(environment, homeVariable);
  p.home =
      override ? *override : joinPath(userHome, "Library/Application Support/Kelvane/studio-host");
  p.control = joinPath(p.home, "control.sock");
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

std::optional<std::string> privateTemporaryVariable(const Environment& environment, uid_t uid,
                                                    bool make) {
  const auto value = [&](std::string_view key) {
    auto it = environment.find(key);
    return it == environment.end() ? nullptr : it->second.c_str();
  };
  return privateTemporaryVariable(value("TMPDIR"), value("XDG_RUNTIME_DIR"), uid, make);
}

HostPaths currentHostPaths() { return HostPaths::current(processEnvironment(), userHomeFolder()); }

std::string FolderProblem::sentence() const {
  switch (state.kind) {
    case FolderState::Kind::link:
      return "The folder " + folder + " is a symbolic link.";
    case FolderState::Kind::notAFolder:
      return folder + " is not a folder.";
    case FolderState::Kind::otherOwner:
      return "The folder " + folder + " belongs to " + ownerText(state.owner) + ", not to you.";
    case FolderState::Kind::open:
      return "Other users may enter or change the folder " + folder + ".";
    case FolderState::Kind::missing:
      return "The folder " + folder + " could not be made.";
    case FolderState::Kind::private_:
      break;
  }
  return "The folder " + folder + " is in order.";
}

std::string hostTemporaryFolder(const Environment& environment, std::string_view home, uid_t uid) {
  const auto [folder, inHome] = temporaryFolderOf(environment, home, uid, true);
  if (inHome) {
    // Whoever may change the home could swap the folder under the host.
    const std::string homeFolder = home.empty() ? "." : std::string(home);
    const FolderState state = inspectFolder(homeFolder, uid, homeClosed);
    if (state.kind != FolderState::Kind::private_) refuse({homeFolder, state});
  }
  const FolderState state = makePrivateFolder(folder, uid);
  if (state.kind != FolderState::Kind::private_) refuse({folder, state});
  return folder;
}

std::optional<FolderProblem> hostFolderProblem(const Environment& environment,
                                               const HostPaths& paths, uid_t uid) {
  const std::string home = paths.home.empty() ? "." : paths.home;
  if (const FolderState state = inspectFolder(home, uid, homeClosed);
      state.kind != FolderState::Kind::private_ && state.kind != FolderState::Kind::missing) {
    return FolderProblem{home, state};
  }
  const std::string folder = temporaryFolderOf(environment, paths.home, uid, false).first;
  if (const FolderState state = inspectFolder(folder, uid);
      state.kind != FolderState::Kind::private_ && state.kind != FolderState::Kind::missing) {
    return FolderProblem{folder, state};
  }
  return std::nullopt;
}

}  // namespace kelvane::core
