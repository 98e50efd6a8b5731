#include "core/host_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "core/error.h"
#include "said_in_child.h"

namespace kelvane::core {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostPathsTest, DefaultsAndOverride) {
  const HostPaths d = HostPaths::current({}, "/home/ada");
  EXPECT_EQ(d.home, "/home/ada/Library/Application Support/Kelvane/studio-host");
  EXPECT_EQ(d.logs, "/home/ada/Library/Logs/Kelvane");
  EXPECT_EQ(d.control, d.home + "/control.sock");
  EXPECT_EQ(d.credentials, d.home + "/credentials.json");
  EXPECT_EQ(d.places, d.home + "/places");
  EXPECT_EQ(d.controlToken, d.home + "/control.token");

  const HostPaths f = HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", "/srv/k"}}, "/home/ada");
  EXPECT_EQ(f, (HostPaths{"/srv/k", "/srv/k/credentials.json", "/srv/k/places", "/srv/k/logs",
                          "/srv/k/control.sock", "/srv/k/control.token"}));
  EXPECT_EQ(HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", "/srv/k/"}}, "/h").control, f.control);

  const HostPaths empty = HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", ""}}, "/home/ada");
  EXPECT_EQ(empty,
            (HostPaths{"", "credentials.json", "places", "logs", "control.sock", "control.token"}));

  // However long the home, its socket stays in it, whatever TMPDIR says.
  const std::string longHome = "/" + std::string(200, 'h');
  EXPECT_EQ(
      HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", longHome}, {"TMPDIR", "/t"}}, "/h").control,
      longHome + "/control.sock");
}

TEST(HostPathsTest, JoinPath) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"", "b", "b"}, {"/", "b", "/b"}, {"/a", "/b", "/a/b"},
  };
  for (const auto& [base, component, joined] : cases) EXPECT_EQ(joinPath(base, component), joined);
}

// A folder of this test; other users' folders are made by handing ours to
// a uid nobody has.
class HostTemporaryFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelvane-tmp-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    home_ = root_ + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string folder(const std::string& name, mode_t mode = 0700) {
    const std::string path = root_ + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  std::string failure(const Environment& env) {
    try {
      return "made " + hostTemporaryFolder(env, home_, uid_);
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "temporary_folder_unsafe");
      return e.what();
    }
  }

  const uid_t uid_ = ::geteuid();
  // A uid with no account: no user of this machine.
  const uid_t other_ = 3000000;
  std::string root_;
  std::string home_;
};

TEST_F(HostTemporaryFolderTest, APrivateVariableHoldsAFolderPerHomeElseTheHomeHoldsIt) {
  const std::string mine = folder("mine"), runtime = folder("runtime");
  const std::string shared = folder("shared", 01777), open = folder("open", 0755);
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
  const std::string theirs = folder("theirs");
  ASSERT_EQ(::chown(theirs.c_str(), other_, -1), 0);

  const std::string inMine = hostTemporaryFolder({{"TMPDIR", mine}}, home_, uid_);
  EXPECT_EQ(inMine.rfind(mine + "/kelvane-host-", 0), 0u) << inMine;
  EXPECT_EQ(inMine.size(), mine.size() + 14 + 12) << inMine;
  struct Case {
    Environment env;
    std::string parent;
  };
  for (const Case& c : std::vector<Case>{
           {{{"TMPDIR", shared}, {"XDG_RUNTIME_DIR", runtime}}, runtime},
           {{{"TMPDIR", open}, {"XDG_RUNTIME_DIR", runtime}}, runtime},
           {{{"TMPDIR", link}, {"XDG_RUNTIME_DIR", runtime}}, runtime},
           {{{"TMPDIR", theirs}, {"XDG_RUNTIME_DIR", runtime}}, runtime},
           {{{"TMPDIR", "kelvane-relative"}, {"XDG_RUNTIME_DIR", runtime}}, runtime},
           {{{"TMPDIR", shared}, {"XDG_RUNTIME_DIR", link}}, home_},
           {{}, home_},
       }) {
    const std::string made = hostTemporaryFolder(c.env, home_, uid_);
    EXPECT_EQ(made.substr(0, made.rfind('/')), c.parent) << made;
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    // Marked as the host's own.
    const std::string mark = made + "/" + hostFolderMark;
    ASSERT_EQ(::lstat(mark.c_str(), &st), 0) << mark;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << mark;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << mark;
  }
  EXPECT_FALSE(fs::exists("kelvane-relative"));
  EXPECT_EQ(hostTemporaryFolder({}, home_, uid_), home_ + "/.kelvane-host-tmp");
  // One per home: the same home finds its own again, another home another.
  EXPECT_EQ(hostTemporaryFolder({{"TMPDIR", mine}}, home_, uid_), inMine);
  EXPECT_NE(hostTemporaryFolder({{"TMPDIR", mine}}, folder("other"), uid_), inMine);
  // A missing private variable is made, as a temporary folder of the user.
  const std::string fresh = root_ + "/fresh";
  EXPECT_EQ(hostTemporaryFolder({{"TMPDIR", fresh}}, home_, uid_).rfind(fresh + "/", 0), 0u);
}

// A home named by a relative path is the folder it names from where the
// host starts: one text started in two places names two homes, and the
// same home named two ways is one.
TEST_F(HostTemporaryFolderTest, TheFolderOfARelativeHomeFollowsTheHomeItNames) {
  const Environment env{{"TMPDIR", folder("mine")}};
  const fs::path before = fs::current_path();
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};
  auto from = [&](const std::string& where, const std::string& home) {
    fs::create_directories(root_ + "/" + where + "/host");
    fs::current_path(root_ + "/" + where);
    return hostTemporaryFolder(env, home, uid_);
  };
  const std::string inA = from("a", "host"), inB = from("b", "host");
  EXPECT_NE(inA, inB);
  EXPECT_EQ(from("b", root_ + "/a/host/"), inA);
  EXPECT_EQ(from("a", "./host"), inA);
  EXPECT_EQ(from("a/host", ""), inA);
  // In the home, the folder is given in full: the capture program, handed
  // it as TMPDIR, takes no relative one.
  fs::current_path(root_ + "/a/host");
  EXPECT_EQ(hostTemporaryFolder({}, "", uid_), root_ + "/a/host/.kelvane-host-tmp");
}

TEST_F(HostTemporaryFolderTest, AFolderInTheWayIsNamedWithItsOwnerAndNeverUsed) {
  const std::string tmp = home_ + "/.kelvane-host-tmp";
  const std::string elsewhere = folder("elsewhere");
  const std::string owner = "uid " + std::to_string(other_);
  const std::string mark = tmp + "/" + hostFolderMark;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string said;
    bool hostMade;
  };
  const std::vector<Case> cases = {
      {"another user's folder",
       [&] {
         ::mkdir(tmp.c_str(), 0700);
         ASSERT_EQ(::chown(tmp.c_str(), other_, -1), 0);
       },
       "The folder " + tmp + " belongs to " + owner + ", not to you.", false},
      {"a folder the host made as another user (sudo)",
       [&] {
         ::mkdir(tmp.c_str(), 0700);
         std::ofstream(mark).flush();
         ASSERT_EQ(::chown(mark.c_str(), other_, -1), 0);
         ASSERT_EQ(::chown(tmp.c_str(), other_, -1), 0);
       },
       "The folder " + tmp + " belongs to " + owner + ", not to you.", true},
      {"an open folder",
       [&] {
         ::mkdir(tmp.c_str(), 0700);
         ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
       },
       "Other users may enter or change the folder " + tmp + ".", false},
      {"a link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.c_str()), 0); },
       "The folder " + tmp + " is a symbolic link.", false},
      {"a file", [&] { std::ofstream(tmp) << "x"; }, tmp + " is not a folder.", false},
      {"a home others may change", [&] { ASSERT_EQ(::chmod(home_.c_str(), 0777), 0); },
       "Other users may enter or change the folder " + home_ + ".", false},
      {"a link where the mark goes",
       [&] {
         ::mkdir(tmp.c_str(), 0700);
         ASSERT_EQ(::symlink((elsewhere + "/x").c_str(), mark.c_str()), 0);
       },
       "The host did not make the folder " + tmp +
           ", so it leaves the folder and what it holds alone.",
       false},
      {"a folder of the user the host did not make",
       [&] {
         ::mkdir(tmp.c_str(), 0700);
         std::ofstream(tmp + "/notes.txt") << "mine";
       },
       "The host did not make the folder " + tmp +
           ", so it leaves the folder and what it holds alone.",
       false},
  };
  const HostPaths paths = HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", home_}}, "/h");
  EXPECT_FALSE(hostFolderProblem({}, paths, uid_));
  for (const Case& c : cases) {
    fs::remove_all(tmp);
    ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
    c.plant();
    const auto problem = hostFolderProblem({}, paths, uid_);
    ASSERT_TRUE(problem) << c.name;
    EXPECT_EQ(problem->sentence(), c.said) << c.name;
    EXPECT_EQ(problem->hostMade, c.hostMade) << c.name;
    EXPECT_EQ(failure({}), c.said) << c.name;
    // Nothing was made or changed through it.
    EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
  }
  // The last case's folder and what it holds are as they were.
  EXPECT_EQ(readFile(tmp + "/notes.txt"), "mine");
  // A private variable is unaffected by what stands in the home.
  EXPECT_EQ(failure({{"TMPDIR", folder("mine")}}).rfind("made " + root_ + "/mine/", 0), 0u);
}

// A host killed between making its folder and marking it, or a cleaner that
// removed the mark, leaves the folder unmarked. A start takes it only when it
// is a private folder of the user that holds nothing at all, and the doctor
// judges it alike; anything else stays refused and untouched. Tried as this
// user and as one without root's rights, whose permissions are real.
TEST_F(HostTemporaryFolderTest, OnlyAnEmptyPrivateFolderOfTheUsersIsTakenUnmarked) {
  const std::string tmp = home_ + "/.kelvane-host-tmp";
  const std::string mark = tmp + "/" + hostFolderMark;
  const std::string elsewhere = root_ + "/elsewhere";
  const std::string notMade = "The host did not make the folder " + tmp +
                              ", so it leaves the folder and what it holds alone.";
  const HostPaths paths = HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", home_}}, "/h");
  struct Case {
    std::string name;
    // Plants the case for the acting user `me`; `someoneElse` is another.
    std::function<void(uid_t me, uid_t someoneElse)> plant;
    std::string said;  // "taken", else the start of the refusal
  };
  auto made = [&](mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), mode), 0);
    ASSERT_EQ(::chown(tmp.c_str(), owner, -1), 0);
  };
  const std::vector<Case> cases = {
      {"empty", [&](uid_t me, uid_t) { made(0700, me); }, "taken"},
      {"empty, open to others", [&](uid_t me, uid_t) { made(0755, me); },
       "Other users may enter or change the folder " + tmp + "."},
      {"empty, another user's", [&](uid_t, uid_t other) { made(0700, other); },
       "The folder " + tmp + " belongs to "},
      {"a link to an empty folder of the user's",
       [&](uid_t me, uid_t) {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
         ASSERT_EQ(::chown(elsewhere.c_str(), me, -1), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.c_str()), 0);
       },
       "The folder " + tmp + " is a symbolic link."},
      {"holding an empty hidden file",
       [&](uid_t me, uid_t) {
         made(0700, me);
         std::ofstream(tmp + "/.keep").flush();
       },
       notMade},
      {"holding an empty folder",
       [&](uid_t me, uid_t) {
         made(0700, me);
         ASSERT_EQ(::mkdir((tmp + "/inner").c_str(), 0700), 0);
       },
       notMade},
      {"empty, closed to the user too", [&](uid_t me, uid_t) { made(0500, me); }, notMade},
  };
  // What the doctor and a start make of the folder, acting as `me`: the same
  // refusal from both, or "taken" by both.
  auto judgedAs = [&](uid_t me) {
    auto judge = [&]() -> std::string {
      const auto problem = hostFolderProblem({}, paths, me);
      const std::string looked = problem ? problem->sentence() : "taken";
      std::string started;
      try {
        started = hostTemporaryFolder({}, home_, me) == tmp ? "taken" : "elsewhere";
      } catch (const Error& e) {
        started = e.what();
      }
      return looked == started ? started : "the doctor: " + looked + "; a start: " + started;
    };
    if (me == uid_) return judge();
    return testing::saidInChild([&]() -> std::string {
      if (::setgid(me) != 0 || ::setuid(me) != 0)
        return "could not act as uid " + std::to_string(me);
      return judge();
    });
  };
  std::vector<uid_t> users{uid_};
  if (uid_ == 0) users.push_back(other_);
  for (const uid_t me : users) {
    const uid_t someoneElse = me == uid_ ? other_ : uid_;
    ASSERT_EQ(::chown(root_.c_str(), me, -1), 0);
    ASSERT_EQ(::chown(home_.c_str(), me, -1), 0);
    for (const Case& c : cases) {
      fs::remove_all(tmp);
      fs::remove_all(elsewhere);
      c.plant(me, someoneElse);
      const std::string said = judgedAs(me);
      const std::string shown = c.name + " as uid " + std::to_string(me);
      EXPECT_TRUE(c.said == "taken" ? said == "taken" : said.starts_with(c.said))
          << shown << ": " << said;
      // Marked only when taken; nothing is made through a link.
      EXPECT_EQ(fs::exists(fs::symlink_status(mark)), c.said == "taken") << shown;
      EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere)) << shown;
    }
  }
  for (const auto& f : {root_, home_}) ASSERT_EQ(::chown(f.c_str(), uid_, -1), 0);

  // The same in a private TMPDIR, for a folder whose mark a cleaner removed.
  const Environment env{{"TMPDIR", folder("mine")}};
  const std::string inMine = hostTemporaryFolder(env, home_, uid_);
  ASSERT_EQ(::unlink((inMine + "/" + hostFolderMark).c_str()), 0);
  EXPECT_FALSE(hostFolderProblem(env, paths, uid_));
  EXPECT_EQ(hostTemporaryFolder(env, home_, uid_), inMine);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(inMine + "/" + hostFolderMark)));
}

// A home may be any folder, the user's own home among them: a folder of the
// user's there, whatever its name and mode, is no business of the host's.
TEST_F(HostTemporaryFolderTest, TheUsersOwnFoldersInTheHomeAreNotTheHosts) {
  const std::string tmp = home_ + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  std::ofstream(tmp + "/notes.txt") << "mine";
  const HostPaths paths = HostPaths::current({{"KELVANE_STUDIO_HOST_HOME", home_}}, "/h");
  EXPECT_FALSE(hostFolderProblem({}, paths, uid_));
  const std::string made = hostTemporaryFolder({}, home_, uid_);
  EXPECT_NE(made, tmp);
  EXPECT_EQ(made.rfind(home_ + "/.", 0), 0u) << made;
  EXPECT_EQ(readFile(tmp + "/notes.txt"), "mine");
  EXPECT_FALSE(hostFolderProblem({}, paths, uid_));
}

}  // namespace
}  // namespace kelvane::core
