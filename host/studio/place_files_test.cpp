/*
 * Checks place detection over a table of byte strings, exact parsing of the raw words and the
 * baseplate's fixed bytes. It also checks how writePlace names, protects and cleans up files. Each
 * write test gets its own temporary folder. The failure test runs in a forked child, so the file
 * size limit and ignored signal it sets stay out of the test process.
 */
#include "host/studio/place_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "host/foundation/crypto.h"
#include "host/foundation/test_temp_folder.h"

namespace kelvane::host::studio {
namespace {

using foundation::testing::modeOf;
using foundation::testing::readFile;
using foundation::testing::TempFolder;

TEST(PlaceFilesTest, RecognisesBinaryAndXmlPlaces) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string bytes;
    std::optional<PlaceFormat> format;
  };
  // The 56- and 57-space cases sit on the 64-byte cut. The first leaves the space after the tag as
  // the last decoded byte. The second pushes it past the cut, so even a well-formed tag is
  // rejected.
  const Case cases[] = {
      {"<roblox!\x89\xFF\xFEgarbage", PlaceFormat::rbxl},
      {bom + "<roblox!", std::nullopt},
      {" <roblox!", std::nullopt},
      {"<roblox version=\"4\">", PlaceFormat::rbxlx},
      {"<roblox\n", PlaceFormat::rbxlx},
      {"<roblox>", PlaceFormat::rbxlx},
      {bom + "<roblox ", PlaceFormat::rbxlx},
      {"\n\n\t  <roblox ", PlaceFormat::rbxlx},
      {bom + " \r\n<roblox ", PlaceFormat::rbxlx},
      {"\xC2\xA0\xE3\x80\x80<roblox ", PlaceFormat::rbxlx},  // no-break and ideographic space
      {"<roblox", std::nullopt},
      {" <robloxa", std::nullopt},
      {" <roblox1", std::nullopt},
      {" <roblox!", std::nullopt},
      {"<Roblox ", std::nullopt},
      {"<?xml version=\"1.0\"?><roblox ", std::nullopt},
      {bom + bom + "<roblox ", std::nullopt},
      {"\xFF<roblox ", std::nullopt},
      {std::string(56, ' ') + "<roblox ", PlaceFormat::rbxlx},
      {std::string(57, ' ') + "<roblox ", std::nullopt},
      {std::string(60, ' ') + "<roblox ", std::nullopt},
      {"", std::nullopt},
  };
  // SCOPED_TRACE names the failing bytes in any assertion message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(placeFormat(c.bytes), c.format);
  }
}

TEST(PlaceFilesTest, RawValuesReadExactly) {
  EXPECT_EQ(placeFormatFromRaw("rbxl"), PlaceFormat::rbxl);
  EXPECT_EQ(placeFormatFromRaw("rbxlx"), PlaceFormat::rbxlx);
  EXPECT_EQ(placeFormatFromRaw("RBXL"), std::nullopt);
  EXPECT_EQ(placeTemplateFromRaw("baseplate"), PlaceTemplate::baseplate);
  EXPECT_EQ(placeTemplateFromRaw("Baseplate"), std::nullopt);
}

TEST(PlaceFilesTest, BaseplateIsTheXmlPlaceOfItsLayout) {
  auto file = templateFile(PlaceTemplate::baseplate);
  EXPECT_EQ(file.name, "Baseplate");
  EXPECT_EQ(file.format, PlaceFormat::rbxlx);
  // Length, line count, the missing final newline and the absence of carriage returns catch edits
  // a glance would miss; the digest below catches the rest.
  EXPECT_EQ(file.bytes.size(), 1842u);
  EXPECT_EQ(std::count(file.bytes.begin(), file.bytes.end(), '\n'), 38);
  EXPECT_NE(file.bytes.back(), '\n');
  EXPECT_EQ(file.bytes.find('\r'), std::string_view::npos);
  EXPECT_EQ(placeFormat(file.bytes), PlaceFormat::rbxlx);
  // Byte for byte the place Studio is given; any edit shows here first.
  auto digest = foundation::sha256(file.bytes);
  std::string hex;
  for (auto b : digest) {
    hex.push_back("0123456789abcdef"[b >> 4]);
    hex.push_back("0123456789abcdef"[b & 0xF]);
  }
  EXPECT_EQ(hex, "2591f1a13ac014b4a3be47608a19924454d80cccce8ba28f49008b7681a939b3");
  for (const char* line :
       {"\n        <Color3uint8 name=\"Color3uint8\">4284177243</Color3uint8>\n",
        "\n          <Content name=\"Texture\"><url>rbxassetid://6372755229</url></Content>\n",
        "\n          <float name=\"Transparency\">0.8</float>\n",
        "\n        <Vector3 name=\"size\"><X>12</X><Y>1</Y><Z>12</Z></Vector3>\n",
        "\n    <Properties><string name=\"Name\">Workspace</string></Properties>\n"})
    EXPECT_NE(file.bytes.find(line), std::string_view::npos) << line;

  // The round trip through writePlace shows the bytes reach disk unchanged.
  TempFolder dir;
  auto written = writePlace(dir.path(), std::string(file.name), file.format, file.bytes);
  EXPECT_EQ(readFile(written.path), file.bytes);
}

TEST(PlaceFilesTest, WritesPrivateFilesUnderFreshNames) {
  TempFolder dir;
  std::string folder = dir / "a/b/places";
  auto first = writePlace(folder, "Place", PlaceFormat::rbxl, "<roblox!abc");
  // The same name twice still gives two files, told apart only by the random suffix, since an
  // exclusive open would throw on a clash.
  auto second = writePlace(folder, "Place", PlaceFormat::rbxl, "<roblox!abc");
  EXPECT_TRUE(std::regex_match(first.file, std::regex("Place-[0-9a-f]{8}\\.rbxl")));
  EXPECT_EQ(first.path, folder + "/" + first.file);
  EXPECT_NE(first.file, second.file);
  EXPECT_EQ(modeOf(first.path), 0600);
  // Both the new leaf and its newly made parent get 0700 whatever the umask.
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(modeOf(dir / "a"), 0700);
  EXPECT_EQ(readFile(first.path), "<roblox!abc");

  // A file standing where the folder should be.
  foundation::testing::writeFile(dir / "blocked", "x");
  // makeFolders meets the file and throws ENOTDIR as a system_error.
  EXPECT_THROW(writePlace(dir / "blocked", "Place", PlaceFormat::rbxlx, "<roblox>"),
               std::system_error);
}

TEST(PlaceFilesTest, FailedWriteLeavesNoFileBehind) {
  TempFolder dir;
  std::string folder = dir / "places";
  // In a child process: a file size limit makes the write fail part way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored, so passing the limit makes write return EFBIG instead of killing the
    // child. The first 4096 of the 65536 bytes go through and the next write fails.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Exit 0 means the expected EFBIG, 2 another error and 1 no error at all. _exit skips the test
    // framework's exit handlers in the forked copy.
    try {
      writePlace(folder, "Big", PlaceFormat::rbxl, std::string(65536, 'x'));
    } catch (const std::system_error& e) {
      ::_exit(e.code().value() == EFBIG ? 0 : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The folder exists, made before the write, so its emptiness shows the partial file was
  // unlinked.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace kelvane::host::studio
