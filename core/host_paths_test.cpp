#include "core/host_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "core/error.h"

namespace kelvane::core {
namespace {

namespace fs = std::filesystem;

TEST(HostPathsTest, DefaultsAndOverride) {
  const HostPaths d = HostPaths::current({}, "/home/ada", "/run/user/1000");
  EXPECT_EQ(d.home, "/home/ada/Library/Application Support/Kelvane/studio-host");
  EXPECT_EQ(d.logs, "/home/ada/Library/Logs/Kelvane");
  EXPECT_EQ(d.control, d.home + "/control.sock");
  EXPECT_EQ(d.credentials, d.home + "/credentials.json");
  EXPECT_EQ(d.places, d.home + "/places");
  EXPECT_EQ(d.controlToken, d.home + "/control.token");

  const HostPaths f =
      HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", "/srv/k"}}, "/home/ada", "/tmp/x");
  EXPECT_EQ(f, (HostPaths{"/srv/k", "/srv/k/credentials.json", "/srv/k/places", "/srv/k/logs",
                          "/srv/k/control.sock", "/srv/k/control.token"}));
  EXPECT_EQ(HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", "/srv/k/"}}, "/h", "/t").control,
            f.control);

  const HostPaths empty = HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", ""}}, "/home/ada", "/t");
  EXPECT_EQ(empty,
            (HostPaths{"", "credentials.json", "places", "logs", "control.sock", "control.token"}));
}

TEST(HostPathsTest, LongSocketPathMovesToTheTemporaryFolder) {
  auto withHome = [](const std::string& home) {
    return HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", home}}, "/h", "/run/user/1000");
  };
  const std::string suffix = "/control.sock";  // 13 bytes
  const std::string home103 = "/" + std::string(103 - suffix.size() - 1, 'a');
  const std::string home104 = "/" + std::string(104 - suffix.size() - 1, 'a');
  EXPECT_EQ(withHome(home103).control, home103 + suffix);

  const HostPaths moved = withHome(home104);
  const std::string prefix = "/run/user/1000/kelvane-studio-host-";
  ASSERT_EQ(moved.control.rfind(prefix, 0), 0u);
  const std::string tag = moved.control.substr(prefix.size(), 12);
  EXPECT_EQ(moved.control.size(), prefix.size() + 12 + 5);
  EXPECT_EQ(moved.control.substr(prefix.size() + 12), ".sock");
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(withHome(home104).control, moved.control);
  EXPECT_EQ(moved.controlToken, home104 + "/control.token");
  EXPECT_EQ(moved.logs, home104 + "/logs");
  // Counted in UTF-8 bytes: two-byte letters move the socket at fewer characters.
  std::string accented = "/";
  while (accented.size() + suffix.size() < 104) accented += "é";
  EXPECT_NE(withHome(accented).control, accented + suffix);
  // A trailing slash keeps the joined paths but changes the tag.
  EXPECT_EQ(withHome(home104 + "/").credentials, moved.credentials);
  EXPECT_NE(withHome(home104 + "/").control, moved.control);
  // The tag is the first 12 hex digits of the home's SHA-256.
  EXPECT_EQ(
      HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", std::string(120, 'x')}}, "", "/t").control,
      "/t/kelvane-studio-host-"
      "13f05a0b5947"
      ".sock");
}

TEST(HostPathsTest, JoinPath) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"", "b", "b"}, {"/", "b", "/b"}, {"/a", "/b", "/a/b"},
  };
  for (const auto& [base, component, joined] : cases) EXPECT_EQ(joinPath(base, component), joined);
}

class PrivateTempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvane-tmp-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(PrivateTempDirTest, PicksTheFirstPrivateCandidate) {
  const uid_t uid = ::geteuid();
  const std::string mine = root_ + "/mine";
  const std::string shared = root_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string link = root_ + "/link";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
  const std::string fallback = root_ + "/kelvane-" + std::to_string(uid);

  EXPECT_EQ(privateTempDir({{"TMPDIR", mine}}, uid, root_), mine);
  EXPECT_EQ(privateTempDir({{"TMPDIR", shared}, {"XDG_RUNTIME_DIR", mine}}, uid, root_), mine);
  EXPECT_EQ(privateTempDir({{"TMPDIR", link}}, uid, root_), fallback);
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Created if missing.
  const std::string fresh = root_ + "/fresh";
  EXPECT_EQ(privateTempDir({{"XDG_RUNTIME_DIR", fresh}}, uid, root_), fresh);
}

TEST_F(PrivateTempDirTest, RefusesAPlantedFallback) {
  const uid_t uid = ::geteuid();
  const std::string fallback = root_ + "/kelvane-" + std::to_string(uid);
  ASSERT_EQ(::mkdir(fallback.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
  try {
    privateTempDir({}, uid, root_);
    FAIL() << "an open folder was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "temporary_folder_unsafe");
  }
  // Another owner is refused too.
  ASSERT_EQ(::chmod(fallback.c_str(), 0700), 0);
  EXPECT_THROW(privateTempDir({}, uid + 1, root_), Error);
  EXPECT_EQ(privateTempDir({}, uid, root_), fallback);
}

// A terminal, the desktop session and the service manager often differ in
// TMPDIR and XDG_RUNTIME_DIR; a long home's socket must not move with them.
TEST_F(PrivateTempDirTest, ALongHomesSocketIsOneWhateverTheTemporaryFolderVariables) {
  const uid_t uid = ::geteuid();
  const std::string a = root_ + "/a", b = root_ + "/b";
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0700), 0);
  const std::string folder = root_ + "/kelvane-" + std::to_string(uid);
  const std::string longHome = "/" + std::string(120, 'h');
  auto paths = [&](Environment env, const std::string& home) {
    env["KELVANE_STUDIO_HOST_HOME"] = home;
    return currentHostPaths(env, "/home/ada", uid, root_);
  };

  // A short home keeps its socket, and no folder is made for it.
  EXPECT_EQ(paths({{"TMPDIR", a}}, "/srv/k").control, "/srv/k/control.sock");
  EXPECT_FALSE(fs::exists(folder));

  const std::string socket = paths({{"TMPDIR", a}}, longHome).control;
  EXPECT_EQ(socket.rfind(folder + "/kelvane-studio-host-", 0), 0u) << socket;
  for (const Environment& env : std::vector<Environment>{{{"TMPDIR", b}},
                                                         {{"XDG_RUNTIME_DIR", a}},
                                                         {{"TMPDIR", b}, {"XDG_RUNTIME_DIR", a}},
                                                         {}}) {
    EXPECT_EQ(paths(env, longHome).control, socket);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another user's or an open folder in its place is refused, never used.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  try {
    paths({{"TMPDIR", a}}, longHome);
    FAIL() << "an open socket folder was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "temporary_folder_unsafe");
  }
}

}  // namespace
}  // namespace kelvane::core
