// Writes the files a bundle carries for the desktop: the app's icon and its
// desktop entry, naming the bundle where it is installed.
//
//   kelvane_bundle_files <output folder> <installed bundle folder>

#include <cstdio>
#include <exception>
#include <string>

#include "app/gtk/pixbufs.h"
#include "app/linux/desktop_files.h"

int main(int argc, char** argv) {
  namespace linux = kelvane::app::linux;
  if (argc != 3) {
    std::fputs("usage: kelvane_bundle_files <output folder> <installed bundle folder>\n", stderr);
    return 2;
  }
  const std::string out = argv[1];
  const std::string bundle = argv[2];
  const std::string icon = std::string(linux::appIconName) + ".png";
  try {
    if (!kelvane::app::gtk::writePng(*kelvane::app::gtk::appIconImage(), out + "/" + icon)) {
      std::fprintf(stderr, "could not write %s/%s\n", out.c_str(), icon.c_str());
      return 1;
    }
    linux::writeFileAtomically(
        out + "/" + std::string(linux::desktopEntryName),
        linux::appDesktopEntryText(bundle + "/" + std::string(linux::appExecutableName),
                                   bundle + "/" + icon));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
