#pragma once

// What the install says about itself: a small "Info.json" beside the
// executables. Host and app read the same file, so they read it here.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::core {

struct BundleInfoFile {
  std::optional<std::string> identifier;  // the app it belongs to: "app.kelvane.mac"
  std::optional<std::string> version;     // for example "1.4.0"
  std::optional<std::string> build;       // for example "1400"
  std::optional<std::string> updateFeed;  // address of the update feed
  std::optional<std::string> updateKey;   // base64 Ed25519 public key
};

inline constexpr std::string_view bundleInfoName = "Info.json";
// What a bundle of this app says under "identifier".
inline constexpr std::string_view appIdentifier = "app.kelvane.mac";

// Reads the file at `path`. A missing, unreadable or oversized file, text that
// is not a JSON object, or a member that is not a string gives absent members.
BundleInfoFile readBundleInfoFile(const std::string& path);

// The folder of the running executable, absent when /proc cannot say.
std::optional<std::string> runningExecutableFolder();

}  // namespace kelvane::core
