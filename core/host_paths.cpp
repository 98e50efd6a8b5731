#include "core/host_paths.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/hex.h"

extern char** environ;

namespace kelvane::core {
namespace {

constexpr std::string_view homeVariable = "KELVANE_STUDIO_HOST_HOME";

// Names the home's own folder inside a temporary folder that several homes
// may share: its absolute path, so one relative text given in two working
// folders names two homes, and two texts for one folder name one.
std::optional<std::string> homeTag(std::string_view home) {
  const std::string text = home.empty() ? "." : std::string(home);
  char absolute[PATH_MAX];
  if (::realpath(text.c_str(), absolute) == nullptr) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(absolute), std::strlen(absolute), digest);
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

// The temporary folder of `home` and whether it lies in the home; none when
// it is named after a home that does not exist.
std::optional<std::pair<std::string, bool>> temporaryFolderOf(const Environment& environment,
                                                              std::string_view home, uid_t uid,
                                                              bool make) {
  if (const auto shared = privateTemporaryVariable(environment, uid, make)) {
    const auto tag = homeTag(home);
    if (!tag) return std::nullopt;
    return std::pair{joinPath(*shared, "kelvane-host-" + *tag), false};
  }
  // A dot-name of the host's own: a user keeps no folder of that name.
  return std::pair{joinPath(home, ".kelvane-host-tmp"), true};
}

// Opens the folder itself, never a link in its place.
int openFolder(const std::string& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Marks the folder the host has just made as its own: exactly 0700, and the
// mark in it.
bool markNewFolder(const std::string& folder) {
  const int fd = openFolder(folder);
  if (fd < 0) return false;
  // mkdir applies the umask; a new folder must be exactly 0700.
  bool marked = ::fchmod(fd, 0700) == 0;
  const int mark = marked ? ::openat(fd, hostFolderMark,
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                          : -1;
  marked = mark >= 0;
  if (marked) ::close(mark);
  ::close(fd);
  return marked;
}

// Whether the folder open at `fd`, in `state`, is one the host may take as
// its own though it holds no mark: a host killed between making and marking
// it, or a cleaner that removed the mark, leaves one. Only a private folder
// of the user that the user may write and that holds nothing at all: then
// nothing of anyone's can be lost in it.
bool takeableUnmarked(int fd, const FolderState& state) {
  struct stat info {};
  if (state.kind != FolderState::Kind::private_ || ::fstat(fd, &info) != 0 ||
      (info.st_mode & S_IRWXU) != S_IRWXU) {
    return false;
  }
  const auto entries = folderEntries(fd);
  return entries && entries->empty();
}

// Marks an empty folder of the user's, checked through one descriptor that
// no link led to, as the host's. Leaves anything else as it is.
void takeEmptyFolder(const std::string& folder, uid_t uid) {
  const int fd = openFolder(folder);
  if (fd < 0) return;
  if (!holdsHostMark(fd, uid) && takeableUnmarked(fd, inspectFolder(fd, uid))) {
    const int mark =
        ::openat(fd, hostFolderMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark >= 0) {
      ::close(mark);
      // Something that came in meanwhile is not the host's: the mark goes
      // again, and the folder stays refused.
      const auto entries = folderEntries(fd);
      if (!entries || entries->size() != 1) ::unlinkat(fd, hostFolderMark, 0);
    }
  }
  ::close(fd);
}

// What keeps `folder` from serving as the host's temporary folder: anything
// there but a private folder of the user that the host made, or, with
// `orTakeable`, an empty one that a start would take (takeableUnmarked).
// Looks only.
std::optional<FolderProblem> temporaryFolderProblem(const std::string& folder, uid_t uid,
                                                    bool orTakeable) {
  const int fd = openFolder(folder);
  const FolderState state = fd >= 0 ? inspectFolder(fd, uid) : inspectFolder(folder, uid);
  const bool marked = fd >= 0 && holdsHostMark(fd, state.owner);
  const bool takeable = orTakeable && fd >= 0 && !marked && takeableUnmarked(fd, state);
  if (fd >= 0) ::close(fd);
  if (state.kind == FolderState::Kind::missing ||
      (state.kind == FolderState::Kind::private_ && (marked || takeable))) {
    return std::nullopt;
  }
  return FolderProblem{folder, state, marked};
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

bool holdsHostMark(int folder, uid_t owner) {
  struct stat info {};
  return folder >= 0 && ::fstatat(folder, hostFolderMark, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode) && info.st_uid == owner;
}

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
  if (!hostMade) {
    return "The host did not make the folder " + folder +
           ", so it leaves the folder and what it holds alone.";
  }
  return "The folder " + folder + " is in order.";
}

std::string hostTemporaryFolder(const Environment& environment, std::string_view home, uid_t uid) {
  const std::string homeFolder = home.empty() ? "." : std::string(home);
  const auto place = temporaryFolderOf(environment, home, uid, true);
  if (!place) refuse({homeFolder, {}});
  const auto& [folder, inHome] = *place;
  if (inHome) {
    // Whoever may change the home could swap the folder under the host.
    const FolderState state = inspectFolder(homeFolder, uid, homeClosed);
    if (state.kind != FolderState::Kind::private_) refuse({homeFolder, state});
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    if (!markNewFolder(folder)) {
      // Empty and just made: nothing is lost, and the next start tries again.
      ::rmdir(folder.c_str());
      refuse({folder, {}});
    }
  } else if (errno != EEXIST) {
    refuse({folder, {}});
  } else {
    takeEmptyFolder(folder, uid);
  }
  if (auto problem = temporaryFolderProblem(folder, uid, false)) refuse(std::move(*problem));
  // In full: the capture program, handed it as TMPDIR, takes no relative
  // one, and may run elsewhere.
  char absolute[PATH_MAX];
  if (::realpath(folder.c_str(), absolute) == nullptr) refuse({folder, {}});
  return absolute;
}

std::optional<FolderProblem> hostFolderProblem(const Environment& environment,
                                               const HostPaths& paths, uid_t uid) {
  const std::string home = paths.home.empty() ? "." : paths.home;
  if (const FolderState state = inspectFolder(home, uid, homeClosed);
      state.kind != FolderState::Kind::private_ && state.kind != FolderState::Kind::missing) {
    return FolderProblem{home, state};
  }
  const auto place = temporaryFolderOf(environment, paths.home, uid, false);
  if (!place) return std::nullopt;
  return temporaryFolderProblem(place->first, uid, true);
}

}  // namespace kelvane::core
