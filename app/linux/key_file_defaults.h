#pragma once

#include <glib.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "app/model/ports.h"

namespace kelvane::app::linux {

// The app's settings in a key file, $XDG_CONFIG_HOME/kelvane/defaults.conf,
// saved after every change so they outlive the app.
class KeyFileDefaults final : public model::Defaults {
 public:
  explicit KeyFileDefaults(std::string folder);

  std::optional<std::string> string(std::string_view key) override;
  std::optional<bool> boolean(std::string_view key) override;
  void setString(std::string_view key, std::string_view value) override;
  void setBoolean(std::string_view key, bool value) override;

  // A window's saved position and size: x, y, width, height.
  using Frame = std::array<int, 4>;
  std::optional<Frame> windowFrame(std::string_view name);
  void setWindowFrame(std::string_view name, const Frame& frame);

  std::string path() const { return path_; }

 private:
  void save();

  std::string folder_;
  std::string path_;
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file_;
};

}  // namespace kelvane::app::linux
