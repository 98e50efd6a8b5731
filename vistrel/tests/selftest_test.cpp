#include "selftest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_capture_source.h"

namespace kelvane::vistrel {
namespace {

TEST(SelftestText, CheckLinesLineUpAndCountFailures) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Check check(f);
  check(true, "target \"x\"");
  check(false, "frame view hd: {ID:1 Error:viewport_no_frame}");
  check(false, "e2e: no reply");
  EXPECT_EQ(check.failures(), 2);
  std::rewind(f);
  char buf[256] = {};
  std::string all;
  while (std::fgets(buf, sizeof buf, f) != nullptr) all += buf;
  std::fclose(f);
  EXPECT_EQ(all,
            "ok   target \"x\"\n"
            "FAIL frame view hd: {ID:1 Error:viewport_no_frame}\n"
            "FAIL e2e: no reply\n");
}

TEST(SelftestText, QuotingAndBase64) {
  EXPECT_EQ(quoteText("Base\"plate\\probe\n"), R"("Base\"plate\\probe\n")");
  struct Case {
    const char* in;
    std::string want;
  };
  for (const Case& c : {Case{"aGk=", "hi"}, Case{"aGVsbG8=", "hello"},
                        Case{"aGVs*bG8=", "hel"},  // the bytes before a bad one are kept
                        Case{"", ""}}) {
    auto got = unbase64(c.in);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.want) << c.in;
  }
}

TEST(SelftestText, PrefixedLinesAreWrittenWholeAndAPartialLastLineNever) {
  std::vector<std::string> written;
  {
    PrefixWriter w("    child: ", [&](std::string_view line) { written.emplace_back(line); });
    w.write("one\ntw");
    w.write("o\n\nthree");
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{"    child: one\n", "    child: two\n", "    child: \n"}));
}

// -out is honoured as given, so a name there may hold anything: a link to
// one of the user's files, or a file another user made that anyone may
// write. What the self test leaves at a name is always a new file of its
// own that only the user can read, and a file is never seen half-written.
TEST(SelftestFiles, ANameAlwaysGetsANewPrivateFile) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "vistrel-files-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  fs::permissions(folder, fs::perms::all);
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto mode = [](const fs::path& p) {
    struct stat info {};
    return ::lstat(p.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? info.st_mode & 07777 : 0u;
  };
  std::ofstream(folder / "mine.txt") << "mine";
  fs::create_symlink(folder / "mine.txt", folder / "a.jpg");
  std::ofstream(folder / "b.jpg") << "theirs";
  fs::permissions(folder / "b.jpg", static_cast<fs::perms>(0666));
  fs::create_hard_link(folder / "b.jpg", folder / "theirs-kept");
  const mode_t mask = ::umask(0);  // the mode must not depend on it
  EXPECT_EQ(writeNewFile((folder / "a.jpg").string(), "picture"), "");
  EXPECT_EQ(writeNewFile((folder / "b.jpg").string(), "picture"), "");
  ::umask(mask);
  EXPECT_EQ(text(folder / "mine.txt"), "mine");
  EXPECT_EQ(text(folder / "theirs-kept"), "theirs");
  for (const char* name : {"a.jpg", "b.jpg"}) {
    EXPECT_EQ(text(folder / name), "picture") << name;
    EXPECT_EQ(mode(folder / name), 0600u) << name;
  }

  // A name that cannot take a file says why; an unfinished file never shows.
  fs::create_directories(folder / "c.jpg" / "full");
  EXPECT_NE(writeNewFile((folder / "c.jpg").string(), "picture"), "");
  {
    NewFile half((folder / "d.h264").string());
    ASSERT_TRUE(half.ok()) << half.error();
    half.write("half");
  }
  EXPECT_FALSE(fs::exists(folder / "d.h264"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "mine.txt", "theirs-kept"}));
  fs::remove_all(folder);
}

// A found window of 320 x 240 whose viewport is all of it.
Target windowOf320x240() {
  Target t;
  t.found = true;
  t.root = t.capture = t.viewport = 1;
  t.frame = Rect{0, 0, 320, 240};
  t.view = Rect{0, 0, 320, 240};
  t.width = 320;
  t.height = 240;
  t.scale = 1;
  return t;
}

// A disk that fills up halfway through a file (here: a limit on file size):
// the file cut short is never put in place, and the check line says why
// instead of naming a file that is not there. The check itself is judged
// on what the encoder gave, as before.
TEST(SelftestFiles, AFileCutShortIsNotPutInPlaceAndItsLineSaysWhy) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "vistrel-full-XXXXXX").string();
  const fs::path folder = ::mkdtemp(pattern.data());
  std::FILE* lines = std::tmpfile();
  ASSERT_NE(lines, nullptr);
  // The limit holds for the whole process: the work runs in a child of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    rlimit limit{2048, 2048};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Check check(lines);
    const std::string error =
        writeNewFile((folder / "view-test.jpg").string(), std::string(4096, 'x'));
    check(error.find("write " + (folder / "view-test.jpg").string() + ": File too large") == 0,
          error);
    FakeCaptureSource source;
    const Target t = windowOf320x240();
    auto capturer = startCapturer([t] { return t; }, source);
    source.waitStarts(1)->push(320, 240, native::ZrRect{0, 0, 320, 240});
    encodeTest(*capturer, false, (folder / "view-test-software.h264").string(), check);
    capturer->close();
    std::fflush(lines);
    ::_exit(check.failures());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::rewind(lines);
  std::string all;
  for (char buf[1024]; std::fgets(buf, sizeof buf, lines) != nullptr;) all += buf;
  std::fclose(lines);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << all;
  EXPECT_NE(all.find("ok   encode software \"x264\": 320x240, 90/90 pictures out"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("-> (not written: write " + (folder / "view-test-software.h264").string() +
                     ": File too large)\n"),
            std::string::npos)
      << all;
  EXPECT_TRUE(fs::is_empty(folder)) << "neither a file cut short nor its temporary is left";
  fs::remove_all(folder);
}

// A window the capture refuses (an 8-bit desktop's indexed colours, say):
// the failed check says why, in the capture's own words.
TEST(SelftestChecks, AFailedCheckNamesWhyTheWindowCannotBeCaptured) {
  std::FILE* lines = std::tmpfile();
  ASSERT_NE(lines, nullptr);
  Check check(lines);
  FakeCaptureSource source;
  const std::string why =
      "window depth 8 cannot be captured: its colours are indexed (PseudoColor)";
  source.failWith(why);
  const Target t = windowOf320x240();
  auto capturer = startCapturer([t] { return t; }, source);
  encodeTest(*capturer, false, "/nonexistent/view-test-software.h264", check);
  capturer->close();
  std::fflush(lines);
  std::rewind(lines);
  char buf[512] = {};
  std::string all;
  while (std::fgets(buf, sizeof buf, lines) != nullptr) all += buf;
  std::fclose(lines);
  EXPECT_EQ(all, "FAIL encode software: no picture of the 3D view; capture: " + why + "\n");
}

}  // namespace
}  // namespace kelvane::vistrel
