#include <unistd.h>

#include <string>
#include <string_view>

#include "window_access.h"

namespace kelvane::vistrel::native {

bool isStudioExecutable(std::string_view path) {
  return path.find("/RobloxStudio.app/Contents/MacOS/") != std::string_view::npos;
}

bool isStudioProcess(int pid) {
  if (pid <= 0) return false;
  char path[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  if (n <= 0) return false;
  return isStudioExecutable(std::string_view(path, static_cast<size_t>(n)));
}

}  // namespace kelvane::vistrel::native
