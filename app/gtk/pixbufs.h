#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "app/model/pixel_images.h"

namespace kelvane::app::gtk {

// A pixbuf holding its own copy of the image's pixels; the caller unrefs it.
GdkPixbuf* toPixbuf(const model::Image& image);

// Writes the image as a PNG file through a temporary name, so a reader never
// sees half a file. False when it could not be written.
bool writePng(const model::Image& image, const std::string& path);

// The app's own picture: the studio art, large enough for launchers and the
// About dialog.
inline constexpr int appIconPixels = 256;
std::shared_ptr<const model::Image> appIconImage();

}  // namespace kelvane::app::gtk
