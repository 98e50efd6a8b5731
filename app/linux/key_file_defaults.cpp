/*
 * Keeps the app's settings in one GLib key file at folder/defaults.conf, which is read once when
 * the object is built and then served from memory. Plain strings and booleans go in the Defaults
 * group, and window frames go in the Windows group as lists of four integers. Each setter changes
 * the in-memory file and then calls save, which rewrites the whole file. A getter gives nullopt
 * when the key is missing or its value does not parse as the wanted type.
 */
#include "app/linux/key_file_defaults.h"

#include <glib/gstdio.h>

#include "core/host_paths.h"

namespace kelvane::app::linux {

namespace {

// Frames and settings use separate groups, so a window name can never overwrite a setting key of
// the same text.
constexpr const char* defaultsGroup = "Defaults";
constexpr const char* windowsGroup = "Windows";

}  // namespace

KeyFileDefaults::KeyFileDefaults(std::string folder)
    : folder_(std::move(folder)),
      path_(core::joinPath(folder_, "defaults.conf")),
      file_(g_key_file_new(), g_key_file_free) {
  // A missing or damaged file starts from no settings.
  g_key_file_load_from_file(file_.get(), path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
}

// g_key_file_get_string hands back a newly allocated copy, so it is copied into a std::string and
// then freed.
std::optional<std::string> KeyFileDefaults::string(std::string_view key) {
  gchar* value =
      g_key_file_get_string(file_.get(), defaultsGroup, std::string(key).c_str(), nullptr);
  if (!value) return std::nullopt;
  std::string text(value);
  g_free(value);
  return text;
}

// The error is what tells a missing or non-boolean value apart from a stored false, because the
// returned gboolean is FALSE in both cases.
std::optional<bool> KeyFileDefaults::boolean(std::string_view key) {
  GError* error = nullptr;
  const gboolean value =
      g_key_file_get_boolean(file_.get(), defaultsGroup, std::string(key).c_str(), &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  return value != FALSE;
}

void KeyFileDefaults::setString(std::string_view key, std::string_view value) {
  g_key_file_set_string(file_.get(), defaultsGroup, std::string(key).c_str(),
                        std::string(value).c_str());
  save();
}

void KeyFileDefaults::setBoolean(std::string_view key, bool value) {
  g_key_file_set_boolean(file_.get(), defaultsGroup, std::string(key).c_str(), value);
  save();
}

std::optional<KeyFileDefaults::Frame> KeyFileDefaults::windowFrame(std::string_view name) {
  gsize length = 0;
  gint* values = g_key_file_get_integer_list(file_.get(), windowsGroup, std::string(name).c_str(),
                                             &length, nullptr);
  if (!values) return std::nullopt;
  std::optional<Frame> frame;
  // Any other count gives nullopt; for example, a stored "10;20;300" has length 3. The list is
  // still freed below either way.
  if (length == 4) frame = Frame{values[0], values[1], values[2], values[3]};
  g_free(values);
  return frame;
}

void KeyFileDefaults::setWindowFrame(std::string_view name, const Frame& frame) {
  gint values[4] = {frame[0], frame[1], frame[2], frame[3]};
  g_key_file_set_integer_list(file_.get(), windowsGroup, std::string(name).c_str(), values, 4);
  save();
}

void KeyFileDefaults::save() {
  // Kept in memory when the disk refuses; the next change tries again.
  g_mkdir_with_parents(folder_.c_str(), 0700);
  g_key_file_save_to_file(file_.get(), path_.c_str(), nullptr);
}

}  // namespace kelvane::app::linux
