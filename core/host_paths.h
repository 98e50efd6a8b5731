#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>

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

  // Pure: touches no disk. KELVANE_STUDIO_HOST_HOME moves everything; a socket
  // path of 104 UTF-8 bytes or more moves into `temporary` under a short name.
  static HostPaths current(const Environment& environment, std::string_view userHome,
                           std::string_view temporary);

  friend bool operator==(const HostPaths&, const HostPaths&) = default;
};

// This process's environment.
Environment processEnvironment();
// $HOME, else the password database's home folder.
std::string userHomeFolder();

// <root>/kelvane-<uid>: the user's own folder, found from the uid alone,
// made 0700 if missing and checked to be a real directory owned by `uid`
// without group or other access. Throws Error("temporary_folder_unsafe")
// when it is not.
std::string userTempFolder(uid_t uid, std::string_view root = "/tmp");

// The per-user private temporary folder: $TMPDIR, else $XDG_RUNTIME_DIR, else
// <fallbackRoot>/kelvane-<uid>. The first candidate that is (or can be
// created as) a real directory owned by `uid` without group or other access
// is used; a shared folder never is, so another local user cannot pre-create
// or swap what we put there. Throws Error("temporary_folder_unsafe") when
// no candidate passes.
std::string privateTempDir(const Environment& environment, uid_t uid,
                           std::string_view fallbackRoot = "/tmp");
std::string privateTempDir();

// HostPaths::current with `environment` and `userHome`. A socket that
// moves out of the home goes to <socketRoot>/kelvane-<uid>, a folder found
// from the uid alone, so that every process of the user reaches the same
// socket whatever its TMPDIR or XDG_RUNTIME_DIR (a terminal, the desktop
// session and the service manager often differ in both). That folder is
// made and checked (userTempFolder) only when the socket moves there; throws
// Error("temporary_folder_unsafe") when it fails the check.
HostPaths currentHostPaths(const Environment& environment, std::string_view userHome, uid_t uid,
                           std::string_view socketRoot = "/tmp");
// The same with this process's environment, home and effective uid.
HostPaths currentHostPaths();

}  // namespace kelvane::core
