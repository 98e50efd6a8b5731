#include "host/foundation/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "test_temp_folder.h"

namespace kelvane::host::foundation {
namespace {

using testing::exists;
using testing::modeOf;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

std::size_t entriesIn(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(WritePrivately, CreatesAndReplacesWithOwnerOnlyMode) {
  TempFolder dir;
  const std::string path = dir / "credentials.json";
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the umask
  writePrivately("first", path);
  ::umask(oldMask);
  EXPECT_EQ(readFile(path), "first");
  EXPECT_EQ(modeOf(path), 0600);

  ::chmod(path.c_str(), 0644);
  writePrivately("second", path);
  EXPECT_EQ(readFile(path), "second");
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  EXPECT_EQ(privateTemporaryPath(path), path + "." + std::to_string(::getpid()) + ".tmp");
}

TEST(WritePrivately, MissingFolderFailsNamingTheTemporaryFile) {
  TempFolder dir;
  const std::string path = dir / "missing/credentials.json";
  try {
    writePrivately("x", path);
    FAIL() << "no error";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(e.path(), privateTemporaryPath(path));
    EXPECT_EQ(e.code(), "file_write_failed");
  }
  EXPECT_EQ(entriesIn(dir.path()), 0u);
}

TEST(WritePrivately, FailedRenameLeavesNoTemporaryFile) {
  TempFolder dir;
  const std::string path = dir / "target";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  writeFile(dir / "target/inside", "keep");
  try {
    writePrivately("x", path);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EISDIR, std::generic_category()));
  }
  EXPECT_FALSE(exists(privateTemporaryPath(path)));
  EXPECT_EQ(readFile(dir / "target/inside"), "keep");
}

TEST(WritePrivately, NeverWritesThroughAPlantedLink) {
  TempFolder dir;
  const std::string path = dir / "token";
  writeFile(dir / "victim", "untouched");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), privateTemporaryPath(path).c_str()), 0);
  writePrivately("secret", path);
  EXPECT_EQ(readFile(dir / "victim"), "untouched");
  EXPECT_EQ(readFile(path), "secret");
  EXPECT_FALSE(exists(privateTemporaryPath(path)));
}

TEST(WritePrivately, RemovesTemporariesOfWritersThatNoLongerRun) {
  TempFolder dir;
  const std::string path = dir / "credentials.json";
  // A child that has exited and been reaped stands for a killed writer.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const std::string abandoned = path + "." + std::to_string(gone) + ".tmp";
  const std::string live = path + "." + std::to_string(::getppid()) + ".tmp";
  const std::string unrelated = path + ".notapid.tmp";
  for (const auto& p : {abandoned, live, unrelated}) writeFile(p, "x");

  writePrivately("new", path);
  EXPECT_FALSE(exists(abandoned));
  EXPECT_TRUE(exists(live));
  EXPECT_TRUE(exists(unrelated));
}

TEST(CreatePrivateFolders, NewFoldersAre0700AndExistingKeepTheirMode) {
  TempFolder dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const mode_t oldMask = ::umask(0);
  createPrivateFolders(dir / "a/b/c");
  ::umask(oldMask);
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir / sub), 0700) << sub;
  EXPECT_EQ(modeOf(dir.path()), 0755);
  createPrivateFolders(dir / "a/b/c");  // existing: no error

  writeFile(dir / "file", "");
  EXPECT_THROW(createPrivateFolders(dir / "file/sub"), std::system_error);
}

}  // namespace
}  // namespace kelvane::host::foundation
