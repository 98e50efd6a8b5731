#pragma once

// What the install says about itself: a small "Info.json" beside the
// executables with the version a person reads and the build number.

#include <optional>
#include <string>

namespace kelvane::host::daemon {

struct BundleInfo {
  std::optional<std::string> version;  // for example "1.4.0"
  std::optional<std::string> build;    // for example "1400"

  static constexpr const char* fileName = "Info.json";

  // Reads the file at `path`. A missing or unreadable file, text that is not
  // a JSON object, or a member that is not a string gives absent members.
  static BundleInfo read(const std::string& path);
  // The file beside the running executable.
  static std::string besideExecutable();
  // Read once per process from beside the executable.
  static const BundleInfo& current();
};

// The command line's version: the bundle's version, else "0.0.0-dev".
std::string hostVersion(const BundleInfo& info);

}  // namespace kelvane::host::daemon
