#include "host/studio/studio_install.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/unicode_trim.h"
#include "core/utf8.h"

extern char** environ;

namespace kelvane::host::studio {

namespace {

std::string joined(const std::string& folder, std::string_view component) {
  if (folder.empty()) return std::string(component);
  if (folder.back() == '/') return folder + std::string(component);
  return folder + "/" + std::string(component);
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string homeFolder(const StudioInstall::Environment& environment) {
  if (auto it = environment.find("HOME"); it != environment.end()) return it->second;
  if (passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) return user->pw_dir;
  return "";
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string unescapedXml(std::string_view text) {
  static const std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : entities) {
        if (text.substr(i).starts_with(entity)) {
          out.push_back(c);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// A string value of an XML property list's key; binary lists are not read.
std::optional<std::string> plistString(std::string_view plist, std::string_view key) {
  std::string tag = "<key>" + std::string(key) + "</key>";
  auto at = plist.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  at += tag.size();
  while (at < plist.size() && std::string_view(" \t\r\n").find(plist[at]) != std::string_view::npos)
    ++at;
  std::string_view rest = plist.substr(at);
  if (rest.starts_with("<string/>")) return std::string();
  if (!rest.starts_with("<string>")) return std::nullopt;
  rest.remove_prefix(8);
  auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return unescapedXml(rest.substr(0, end));
}

// Starts Studio apart from the host: its own session, standard streams on
// /dev/null, no descriptor of ours. A thread of its own reaps it whenever it
// ends, so it never lingers as a zombie.
void spawnDetached(const std::string& executable, const std::vector<std::string>& arguments) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) throw ChildLaunchError(std::strerror(errno));
  pid_t pid = -1;
  try {
    pid = spawnProgram(executable, arguments, null, null, null, true);
  } catch (...) {
    ::close(null);
    throw;
  }
  ::close(null);
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

StudioInstall::LaunchError::LaunchError(Kind kind)
    : core::Error(
          kind == Kind::notInstalled ? "not_installed" : "invalid_place",
          kind == Kind::notInstalled ? "Roblox Studio is not installed here" : "invalid place"),
      kind_(kind) {}

StudioInstall::Environment StudioInstall::processEnvironment() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view pair(*entry);
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
  return environment;
}

std::optional<std::string> StudioInstall::app(const Environment& environment,
                                              const Locations& locations) {
  for (const auto& folder :
       {locations.systemApplications, joined(homeFolder(environment), "Applications")}) {
    std::string candidate = joined(folder, bundleName);
    if (isExecutableFile(joined(candidate, executablePath))) return candidate;
  }
  if (locations.byBundleId) {
    if (auto found = locations.byBundleId();
        found && isExecutableFile(joined(*found, executablePath)))
      return found;
  }
  return std::nullopt;
}

std::optional<ProcessCommand> StudioInstall::mcp(const Environment& environment,
                                                 const Locations& locations) {
  std::string candidate;
  if (auto it = environment.find(mcpVariable); it != environment.end()) {
    // Set at all (even empty), it is the only candidate.
    candidate = it->second;
  } else {
    auto found = app(environment, locations);
    if (!found) return std::nullopt;
    candidate = joined(*found, mcpPath);
  }
  if (!isExecutableFile(candidate)) return std::nullopt;
  return ProcessCommand{candidate, {}};
}

std::optional<std::string> StudioInstall::version(const Environment& environment,
                                                  const Locations& locations) {
  auto found = app(environment, locations);
  if (!found) return std::nullopt;
  return plistString(readText(joined(*found, "Contents/Info.plist")), "CFBundleShortVersionString");
}

void StudioInstall::openFile(const std::string& path, const Environment& environment,
                             const Locations& locations) {
  auto found = app(environment, locations);
  if (!found) throw LaunchError(LaunchError::Kind::notInstalled);
  spawnDetached(joined(*found, executablePath),
                {"--background", "-task", "EditFile", "-localPlaceFile", path});
}

std::string StudioInstall::placeAddress(const std::string& placeId, const std::string& universeId) {
  return "roblox-studio:1+launchmode:edit+task:EditPlace+placeId:" + placeId +
         "+universeId:" + universeId;
}

void StudioInstall::openPlace(const std::string& placeId, const std::string& universeId,
                              const Environment& environment, const Locations& locations) {
  // Both ids are digits only, so the address always parses.
  if (!isStudioId(placeId) || !isStudioId(universeId))
    throw LaunchError(LaunchError::Kind::invalidPlace);
  auto found = app(environment, locations);
  if (!found) return;  // as with the address scheme: nobody to hand it to
  try {
    spawnDetached(joined(*found, executablePath),
                  {"-protocolString", placeAddress(placeId, universeId)});
  } catch (const ChildLaunchError&) {
    // The address was handed over; whether it opened is not ours to know.
  }
}

bool isStudioId(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> prettyHostname(std::string_view machineInfo) {
  static constexpr std::string_view key = "PRETTY_HOSTNAME=";
  std::size_t at = 0;
  while (at < machineInfo.size()) {
    auto end = machineInfo.find('\n', at);
    if (end == std::string_view::npos) end = machineInfo.size();
    std::string_view line = machineInfo.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    std::string_view value = line.substr(key.size());
    std::string out;
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      char quote = value.front();
      for (std::size_t i = 1; i < value.size() && value[i] != quote; ++i) {
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
      }
    } else {
      out = std::string(value);
    }
    return out;
  }
  return std::nullopt;
}

std::string computerNameFrom(const std::optional<std::string>& configured,
                             const std::string& hostName) {
  if (configured) {
    std::string_view trimmed = core::trimWhitespaceAndNewlines(*configured);
    if (!trimmed.empty()) return std::string(core::leadingCharacters(trimmed, 64));
  }
  std::string host;
  static constexpr std::string_view local = ".local";
  for (std::size_t i = 0; i < hostName.size();) {
    if (std::string_view(hostName).substr(i).starts_with(local)) {
      i += local.size();
    } else {
      host.push_back(hostName[i++]);
    }
  }
  if (host.empty()) return "Computer";
  return std::string(core::leadingCharacters(host, 64));
}

std::string computerName() {
  std::optional<std::string> configured = prettyHostname(readText("/etc/machine-info"));
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return computerNameFrom(configured, host);
}

}  // namespace kelvane::host::studio
