#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/private_folder.h"

namespace kelvane::core {

using Environment = std::map<std::string, std::string, std::less<>>;

// base + "/" + component with exactly one slash between them; an empty base
// gives the component alone. Unlike std::filesystem's operator/, an absolute
// component does not replace the base.
std::string joinPath(std::string_view base, std::string_view component);

// Where the host keeps its files. App and host compute it the same way, so a
// client finds the socket and token the running host wrote.
struct HostPaths {
  std::string home;
  std::string credentials;
  std::string places;
  std::string logs;
  std::string control;       // the local control socket
  std::string controlToken;  // the local control token file (not the pairing's token)

  // Pure: touches no disk. KELVANE_STUDIO_HOST_HOME moves everything. The
  // socket stays in the home however long its path: SocketAddress reaches
  // a path too long for a socket address through its folder.
  static HostPaths current(const Environment& environment, std::string_view userHome);

  friend bool operator==(const HostPaths&, const HostPaths&) = default;
};

// This process's environment.
Environment processEnvironment();
// $HOME, else the password database's home folder.
std::string userHomeFolder();

// privateTemporaryVariable with the values of TMPDIR and XDG_RUNTIME_DIR in
// `environment`.
std::optional<std::string> privateTemporaryVariable(const Environment& environment, uid_t uid,
                                                    bool make);

// HostPaths::current with this process's environment and home.
HostPaths currentHostPaths();

// The file the host puts into each temporary folder it makes. Only a folder
// holding it is the host's to empty: one that merely has the folder's name
// may hold someone's files.
inline constexpr char hostFolderMark[] = ".made-by-kelvane-host";

// Whether the folder open at descriptor `folder` holds the host's mark: a
// plain file, never a link, of `owner`.
bool holdsHostMark(int folder, uid_t owner);

// A folder the host needs that another user, or root, has put in its way,
// or one of the temporary folder's name that the host did not make.
struct FolderProblem {
  std::string folder;
  FolderState state;
  // The folder holds the host's mark: the host made it, and what is in it
  // is the host's. Unknown counts as not.
  bool hostMade = false;
  // One sentence for people: the folder and what is wrong with it, its
  // owner named when it is not the user.
  std::string sentence() const;
};

// The host's own temporary folder for `home`: inside the user's temporary
// folder of the environment (privateTemporaryVariable) a folder named after
// the home's absolute path, else the folder ".kelvane-host-tmp" in the home.
// One per home either way, so the host running on a home owns everything in
// it, and nothing of another program or another home is ever in it. Nothing
// lies under a fixed name in a shared folder, which another user could take
// first. Made 0700 and marked (hostFolderMark) when missing; one that is
// there unmarked is marked and taken only when it is a private folder of the
// user holding no entry at all (checked through one descriptor, never
// through a link): a host killed before it marked its new folder leaves one.
// Throws Error("temporary_folder_unsafe") with the problem's sentence when
// it, or the home that holds it, is not the user's own, and when the host
// did not make it and cannot take it. The home must exist. The path
// returned is absolute.
std::string hostTemporaryFolder(const Environment& environment, std::string_view home, uid_t uid);

// The folder that keeps a host of `paths` from starting under `environment`,
// if any: the home when it is not a folder of the user closed to others,
// else the temporary folder hostTemporaryFolder would take when it is
// there and neither a private folder the host made nor an empty one it
// would take. Looks only; makes nothing.
std::optional<FolderProblem> hostFolderProblem(const Environment& environment,
                                               const HostPaths& paths, uid_t uid);

}  // namespace kelvane::core
