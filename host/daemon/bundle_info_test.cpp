/*
 * Checks BundleInfo::read and hostVersion against a table of file contents, each case in a fresh
 * temporary folder.
 */
#include "host/daemon/bundle_info.h"

#include <gtest/gtest.h>

#include "host/foundation/test_temp_folder.h"

namespace kelvane::host::daemon {
namespace {

using foundation::testing::TempFolder;
using foundation::testing::writeFile;

TEST(BundleInfo, VersionFromTheFileElseTheDevelopmentFallback) {
  struct Case {
    std::optional<std::string> file;  // none: no file at all
    std::string version;
    std::optional<std::string> build;
  };
  // The cases cover a missing build, no file, empty or non-JSON text, an array, numeric members
  // and a build without a version; each member is kept only when it is a string.
  const std::vector<Case> cases = {
      {R"({"version":"1.4.0","build":"1400"})", "1.4.0", "1400"},
      {R"({"version":"2.0.0-beta 1"})", "2.0.0-beta 1", std::nullopt},
      {std::nullopt, "0.0.0-dev", std::nullopt},
      {"", "0.0.0-dev", std::nullopt},
      {"not json", "0.0.0-dev", std::nullopt},
      {R"(["1.4.0"])", "0.0.0-dev", std::nullopt},
      {R"({"version":140,"build":1400})", "0.0.0-dev", std::nullopt},
      {R"({"build":"7"})", "0.0.0-dev", "7"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    const std::string path = folder / BundleInfo::fileName;
    if (c.file) writeFile(path, *c.file);
    const BundleInfo info = BundleInfo::read(path);
    // The file text goes into the failure message, so a failing case names itself.
    EXPECT_EQ(hostVersion(info), c.version) << c.file.value_or("(no file)");
    EXPECT_EQ(info.build, c.build) << c.file.value_or("(no file)");
  }
}

}  // namespace
}  // namespace kelvane::host::daemon
