/*
 * Tests writePrivately, emptyHostFolder and createPrivateFolders against a real file system inside
 * a TempFolder. Modes are checked with the umask cleared. Failures are provoked with a missing
 * folder, a folder standing at the target, or a planted link; as root, also with a child process
 * that switches to an unused uid or mounts a 16k tmpfs. Most tests end by counting what is left in
 * the folder, because every failure path must remove its temporary file.
 */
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

#include "core/host_paths.h"
#include "said_in_child.h"
#include "test_temp_folder.h"

namespace kelvane::host::foundation {
namespace {

using testing::exists;
using testing::modeOf;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// Counts direct entries only, hidden ones included; directory_iterator never yields "." or "..".
std::size_t entriesIn(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(WritePrivately, CreatesAndReplacesWithOwnerOnlyMode) {
  TempFolder dir;
  const std::string path = dir / "credentials.json";
  // With umask 0 nothing masks the mode, so the 0600 checked below comes from writePrivately
  // itself and not from a strict umask.
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the umask
  writePrivately("first", path);
  ::umask(oldMask);
  EXPECT_EQ(readFile(path), "first");
  EXPECT_EQ(modeOf(path), 0600);

  ::chmod(path.c_str(), 0644);
  // The file was made 0644 just before; the replace must bring it back to 0600.
  writePrivately("second", path);
  EXPECT_EQ(readFile(path), "second");
  EXPECT_EQ(modeOf(path), 0600);
  // Only the target remains: no temporary file is left beside it.
  EXPECT_EQ(entriesIn(dir.path()), 1u);
  EXPECT_EQ(privateTemporaryPath(path), path + "." + std::to_string(::getpid()) + ".tmp");
}

TEST(WritePrivately, MissingFolderFailsNamingTheTemporaryFile) {
  TempFolder dir;
  // The folder "missing" does not exist, so opening the temporary fails with ENOENT, and the error
  // names the temporary path, not the target.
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
  // Still empty: writePrivately never creates the missing folder.
  EXPECT_EQ(entriesIn(dir.path()), 0u);
}

// What a write into `folder` says when it fails, in a child process that
// first changes who it runs as, or mounts a full file system (`before`).
std::string failedWriteIn(const std::string& folder, const std::function<bool()>& before) {
  return core::testing::saidInChild([&]() -> std::string {
    if (!before()) return "set-up failed";
    try {
      // 64 KiB is more than the 16k tmpfs holds, so in the full case the open succeeds and the
      // failure comes at the write, sync or close.
      writePrivately(std::string(64 * 1024, 'x'), folder + "/credentials.json");
    } catch (const FileWriteError& e) {
      const bool named = e.path() == privateTemporaryPath(folder + "/credentials.json");
      // Appends " (path?)" when the error names some other path, so the ends_with check in the
      // test fails visibly.
      return std::string(e.what()) + (named ? "" : " (path?)");
    }
    return "written";
  });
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
         // The new mount namespace, with / made private recursively, keeps the tmpfs inside the
         // child; the parent's entriesIn below sees the folder underneath.
         return ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k,mode=0700") == 0;
       },
       "No space left on device"},
  };
  for (const Case& c : cases) {
    const std::string said = failedWriteIn(c.folder, c.before);
    const std::string start = "Could not write the file " + c.folder + "/credentials.json.";
    // The pid between "credentials.json." and ".tmp" is the child's, unknown here, so only the two
    // ends are compared.
    EXPECT_TRUE(said.starts_with(start) && said.ends_with(".tmp: " + c.reason)) << said;
    EXPECT_EQ(entriesIn(c.folder), 0u) << c.folder;
  }
}

TEST(WritePrivately, FailedRenameLeavesNoTemporaryFile) {
  TempFolder dir;
  const std::string path = dir / "target";
  // A folder stands at the target, so renaming the temporary file onto it fails with EISDIR.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  writeFile(dir / "target/inside", "keep");
  try {
    writePrivately("x", path);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // A rename failure surfaces as std::system_error with the rename's errno, not as
    // FileWriteError.
    EXPECT_EQ(e.code(), std::error_code(EISDIR, std::generic_category()));
  }
  EXPECT_FALSE(exists(privateTemporaryPath(path)));
  EXPECT_EQ(readFile(dir / "target/inside"), "keep");
}

TEST(WritePrivately, NeverWritesThroughAPlantedLink) {
  TempFolder dir;
  const std::string path = dir / "token";
  writeFile(dir / "victim", "untouched");
  // The link sits at this process's own temporary name; writePrivately unlinks that name first,
  // and O_EXCL with O_NOFOLLOW would refuse a link anyway.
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
  // _exit leaves the test framework's exit handlers unrun in the child.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  // Once reaped, the pid no longer exists, so kill(pid, 0) fails with ESRCH and the file counts as
  // abandoned.
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const std::string abandoned = path + "." + std::to_string(gone) + ".tmp";
  // The parent process is alive, so kill succeeds or fails with something other than ESRCH, and
  // its file stays.
  const std::string live = path + "." + std::to_string(::getppid()) + ".tmp";
  // "notapid" does not parse as a number, so the name is skipped.
  const std::string unrelated = path + ".notapid.tmp";
  for (const auto& p : {abandoned, live, unrelated}) writeFile(p, "x");

  writePrivately("new", path);
  EXPECT_FALSE(exists(abandoned));
  EXPECT_TRUE(exists(live));
  EXPECT_TRUE(exists(unrelated));
}

// Only a folder the host made and marked is emptied, through one
// descriptor; links in it are removed, never followed.
TEST(EmptyHostFolder, EmptiesOnlyAFolderTheHostMadeAndFollowsNoLink) {
  TempFolder dir;
  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string folder = core::hostTemporaryFolder({}, home, ::geteuid());
  ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0700), 0);
  writeFile(dir / "outside/kept", "not the host's");
  auto fill = [](const std::string& f) {
    std::filesystem::create_directories(f + "/inputs/a/b/c");
    writeFile(f + "/vistrel-AbCd.mp4", "half a recording");
    writeFile(f + "/inputs/a/b/c/place.rbxl", "staged");
  };
  fill(folder);
  ASSERT_EQ(::symlink((dir / "outside/kept").c_str(), (folder + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (folder + "/folder-link").c_str()), 0);

  // Four top-level entries go: the recording, "inputs" (its nested contents are removed first but
  // not counted) and both links.
  EXPECT_EQ(emptyHostFolder(folder), 4u);
  // The one entry left is the host's mark, which removeEntries is told to keep.
  EXPECT_EQ(entriesIn(folder), 1u);
  EXPECT_TRUE(exists(folder + "/" + core::hostFolderMark));
  EXPECT_EQ(readFile(dir / "outside/kept"), "not the host's");
  // A second pass finds only the mark: zero removed, not none, because the folder still qualifies.
  EXPECT_EQ(emptyHostFolder(folder), 0u);

  // Not the host's: nothing is touched.
  const std::string mine = dir / "mine", link = dir / "link";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  fill(mine);
  fill(folder);
  ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
  const std::string theirsMade = core::hostTemporaryFolder({}, dir / "outside", ::geteuid());
  fill(theirsMade);
  const uid_t other = 3000000;  // a uid with no account
  ASSERT_EQ(::chown(theirsMade.c_str(), other, -1), 0);
  // No mark in mine, a link refused by O_NOFOLLOW, an owner other than this uid, and a failed
  // open: each yields none.
  for (const std::string& f : {mine, link, theirsMade, std::string(dir / "missing")}) {
    EXPECT_EQ(emptyHostFolder(f), std::nullopt) << f;
  }
  for (const std::string& f : {mine, folder, theirsMade}) {
    EXPECT_EQ(readFile(f + "/inputs/a/b/c/place.rbxl"), "staged") << f;
  }
}

TEST(CreatePrivateFolders, NewFoldersAre0700AndExistingKeepTheirMode) {
  TempFolder dir;
  // 0755 on the existing parent shows that folders which already exist keep their mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const mode_t oldMask = ::umask(0);
  createPrivateFolders(dir / "a/b/c");
  ::umask(oldMask);
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir / sub), 0700) << sub;
  EXPECT_EQ(modeOf(dir.path()), 0755);
  createPrivateFolders(dir / "a/b/c");  // existing: no error

  writeFile(dir / "file", "");
  // "file" exists but is not a folder: mkdir reports EEXIST, stat shows it is no folder, and the
  // error thrown is ENOTDIR.
  EXPECT_THROW(createPrivateFolders(dir / "file/sub"), std::system_error);
}

}  // namespace
}  // namespace kelvane::host::foundation
