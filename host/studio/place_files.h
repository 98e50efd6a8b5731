#pragma once

// Place files the host writes for Studio to open: recognising uploaded place
// bytes, writing them under a fresh unique name, and the built-in baseplate.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::host::studio {

enum class PlaceFormat { rbxl, rbxlx };

// "rbxl" or "rbxlx": the file extension and the word the upload route reports.
std::string_view rawValue(PlaceFormat format);
std::optional<PlaceFormat> placeFormatFromRaw(std::string_view raw);

enum class PlaceTemplate { baseplate };

std::string_view rawValue(PlaceTemplate place);
std::optional<PlaceTemplate> placeTemplateFromRaw(std::string_view raw);

struct PlaceTemplateFile {
  std::string_view name;
  PlaceFormat format;
  std::string_view bytes;
};

// The built-in place: for the baseplate, "Baseplate", an XML place.
PlaceTemplateFile templateFile(PlaceTemplate place);

// The format of place bytes: binary when they begin "<roblox!", XML when the
// first 64 bytes, after one byte-order mark and any white space, hold the
// root tag "<roblox" followed by white space or ">"; otherwise none.
std::optional<PlaceFormat> placeFormat(std::string_view bytes);

struct WrittenPlace {
  std::string file;  // the file name
  std::string path;  // the folder joined with the file name
};

// Writes `bytes` to "<name>-<8 random hex digits>.<format>" directly inside
// `folder` (created with its missing parents, each 0700), as a new file of
// mode 0600 that never replaces an existing one. Throws std::system_error;
// a file that was created but could not be written whole is removed first.
WrittenPlace writePlace(const std::string& folder, const std::string& name, PlaceFormat format,
                        std::string_view bytes);

}  // namespace kelvane::host::studio
