/*
 * Turns the model's RGBA images into GdkPixbufs and PNG files: writePng renders through toPixbuf,
 * saves to a sibling ".part" file and renames that into place, and appIconImage draws the still
 * studio art at appIconPixels.
 */
#include "app/gtk/pixbufs.h"

#include <filesystem>

namespace kelvane::app::gtk {

GdkPixbuf* toPixbuf(const model::Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  // Rows are packed with 4 bytes per pixel, so a 256-pixel-wide image has a stride of 1024 bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

bool writePng(const model::Image& image, const std::string& path) {
  GdkPixbuf* pixbuf = toPixbuf(image);
  std::error_code error;
  // A folder that cannot be made is not reported here; it makes the save below fail instead.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  const std::string partial = path + ".part";
  bool written = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (written) {
    std::filesystem::rename(partial, path, error);
    written = !error;
  }
  if (!written) std::filesystem::remove(partial, error);
  return written;
}

std::shared_ptr<const model::Image> appIconImage() {
  return model::studioImage(core::Motion::still, 0, appIconPixels);
}

}  // namespace kelvane::app::gtk
