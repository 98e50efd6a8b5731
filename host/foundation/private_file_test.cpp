#include "host/foundation/private_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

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
    EXPECT_EQ(std::string(e.what()),
              "Could not write the file " + e.path() + ": No such file or directory");
  }
  EXPECT_EQ(entriesIn(dir.path()), 0u);
}

// What a write into `folder` says when it fails, run in a child process that
// first changes who it runs as, or mounts a full file system (`before`).
std::string failedWriteIn(const std::string& folder, const std::function<bool()>& before) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string said = "set-up failed";
    if (before()) {
      try {
        writePrivately(std::string(64 * 1024, 'x'), folder + "/credentials.json");
        said = "written";
      } catch (const FileWriteError& e) {
        said = e.what();
        if (e.path() != privateTemporaryPath(folder + "/credentials.json")) said += " (path?)";
      } catch (const std::exception& e) {
        said = std::string("other: ") + e.what();
      }
    }
    [[maybe_unused]] auto n = ::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    said.append(chunk, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

// A full disk and a folder the user may not write: the error gives the
// system's reason beside the temporary file's name, and leaves nothing.
TEST(WritePrivately, AFailedWriteSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to act as another user";
  TempFolder dir;
  const std::string full = dir / "full", closed = dir / "closed";
  for (const auto& f : {full, closed}) ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
  const uid_t other = 3000000;  // a uid with no account
  struct Case {
    std::string folder;
    std::function<bool()> before;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {closed, [&] { return ::setgid(other) == 0 && ::setuid(other) == 0; }, "Permission denied"},
      // A private mount with room for less than the file.
      {full,
       [&] {
         return ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k,mode=0700") == 0;
       },
       "No space left on device"},
  };
  for (const Case& c : cases) {
    const std::string said = failedWriteIn(c.folder, c.before);
    const std::string start = "Could not write the file " + c.folder + "/credentials.json.";
    EXPECT_TRUE(said.starts_with(start) && said.ends_with(".tmp: " + c.reason)) << said;
    EXPECT_EQ(entriesIn(c.folder), 0u) << c.folder;
  }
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
