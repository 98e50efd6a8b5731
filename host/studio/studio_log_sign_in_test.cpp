/*
 * Tests StudioLogSignIn against real files in temporary folders. The fixture creates a log folder
 * under a fake install, appends bytes to named logs, and runs latest() to completion on a
 * two-thread runner. The cases cover line decoding, choosing files by name and stamp, ordering
 * across files, following appends, truncation and removal, and skipping entries that are not
 * regular files. Helpers build names and lines in the shape the reader expects, so each test
 * changes only the part it checks.
 */
#include "host/studio/studio_log_sign_in.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "async_test_runner.h"
#include "core/iso_time.h"
#include "host/studio/test_support/fake_studio_install.h"
#include "test_temp_folder.h"

namespace kelvane::host::studio {
namespace {

using foundation::testing::TempFolder;
using State = SignInMark::State;

// Builds a name the reader selects: the stamp sits between the last '_' before "_Studio_" and that
// marker, and the name ends in "_last.log".
std::string logName(const std::string& stamp) {
  return "0.650.0.6500734_" + stamp + "_Studio_6A3F2_last.log";
}

std::string eventLine(const std::string& time, const std::string& event) {
  // The time comes first and ends at the first comma, which is where markOf takes the timestamp
  // from.
  return time + ",123.456789,1a2b,6 [FLog::StudioKeyEvents] " + event + "\n";
}

// Converts a time to the milliseconds that an expected mark carries.
std::int64_t ms(const std::string& time) { return *core::ISOTime::parseMs(time); }

class SignInTest : public ::testing::Test {
 protected:
  TempFolder dir;
  // The log folder lives under the test's own temporary folder, so each test starts with it empty.
  std::string logs = testing::installLogFolder(dir / "home");

  void append(const std::string& name, const std::string& bytes) {
    std::ofstream(logs + "/" + name, std::ios::binary | std::ios::app) << bytes;
  }

  // Runs one latest() on the fixture's reader; repeated calls share its saved progress.
  std::optional<SignInMark> latest() { return runner.run(reader.latest()); }

  foundation::testing::AsyncTestRunner runner{2};
  // Declared after runner so that the executor it takes already exists, since members are
  // initialised in declaration order.
  StudioLogSignIn reader{runner.executor(), logs};
};

TEST_F(SignInTest, ReadsTheKeyEventsOfALine) {
  const std::string t = "2025-01-01T10:00:00.123Z";
  struct Case {
    std::string bytes;
    std::optional<SignInMark> mark;
  };
  // In the cases below, "logout" matches no event prefix, "yesterday" does not parse as a date, a
  // line with no comma has no time field, and a marker without its trailing space is not found. In
  // the undecodable case the bad line is at 10:00 and the good one at 09:00, so the 09:00 result
  // shows the bad line was skipped rather than outranked.
  const Case cases[] = {
      {eventLine(t, "login [end][success]"), SignInMark{State::signedIn, ms(t)}},
      {eventLine(t, "login [end][failure] code 3"), SignInMark{State::signedOut, ms(t)}},
      {eventLine(t, "show login dialog [start]"), SignInMark{State::signedOut, ms(t)}},
      {eventLine(t, "logout [end][success]"), std::nullopt},
      {eventLine("yesterday", "login [end][success]"), std::nullopt},
      {"2025-01-01T10:00:00.123Z [FLog::StudioKeyEvents] login [end][success]\n", std::nullopt},
      {"2025-01-01T10:00:00.123Z,1 [FLog::StudioKeyEvents]login [end][success]\n", std::nullopt},
      // Only the first marker of a line counts.
      {eventLine(t, "other [FLog::StudioKeyEvents] login [end][success]"), std::nullopt},
      // An undecodable line is skipped; the next one still counts.
      {eventLine(t, "login [end][failure] \xFF") +
           eventLine("2025-01-01T09:00:00Z", "login [end][success]"),
       SignInMark{State::signedIn, ms("2025-01-01T09:00:00Z")}},
      // Two events at one time: the later line wins.
      {eventLine(t, "login [end][success]") + eventLine(t, "show login dialog [start]"),
       SignInMark{State::signedOut, ms(t)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Gives each case a distinct 16-character stamp: n = 0 gives "20250100T100000Z" and n = 10
    // gives "20250100T100001Z".
    std::string name =
        logName("2025010" + std::to_string(n % 10) + "T10000" + std::to_string(n / 10) + "Z");
    ++n;
    // Each case gets its own folder and reader, so no other file or saved progress affects the
    // result.
    TempFolder other;
    std::ofstream(other / name, std::ios::binary) << c.bytes;
    StudioLogSignIn one(runner.executor(), other.path());
    EXPECT_EQ(runner.run(one.latest()), c.mark);
  }
}

// The fixture's folder exists but is empty; a folder that does not exist must also give none
// rather than fail.
TEST_F(SignInTest, EmptyOrMissingFolderGivesNone) {
  EXPECT_EQ(latest(), std::nullopt);
  StudioLogSignIn missing(runner.executor(), dir / "nowhere");
  EXPECT_EQ(runner.run(missing.latest()), std::nullopt);
}

// Each name fails in turn: nothing before the stamp, no "_Studio_", a 15-character stamp, a stamp
// not ending in "Z", no "_last.log" ending, and "_Player_" instead of "_Studio_". Their events are
// dated 2030, so any read of them would show.
TEST_F(SignInTest, ReadsOnlyTheSixNewestWellNamedFiles) {
  // Ill-named files are never read, whatever they hold.
  for (const std::string name :
       {"0.650_Studio_1_last.log", "Studio_20250101T100000Z_last.log",
        "0.650_2025010T100000Z_Studio_1_last.log", "0.650_20250101T1000000_Studio_1_last.log",
        "0.650_20250101T100000Z_Studio_1.log", "0.650_20250101T100000Z_Player_1_last.log"})
    append(name, eventLine("2030-01-01T00:00:00Z", "show login dialog [start]"));
  EXPECT_EQ(latest(), std::nullopt);

  // The oldest of seven holds the newest event, and is not read.
  append(logName("20250101T000000Z"), eventLine("2025-06-01T00:00:00Z", "login [end][failure]"));
  // Together with day 1 there are seven files; day 1 has the smallest stamp and is cut by
  // maxFiles, so its June event never counts and day 7's event wins.
  for (int day = 2; day <= 7; ++day)
    append(logName("2025010" + std::to_string(day) + "T000000Z"),
           eventLine("2025-01-0" + std::to_string(day) + "T00:00:00Z", "login [end][success]"));
  EXPECT_EQ(latest(), (SignInMark{State::signedIn, ms("2025-01-07T00:00:00Z")}));
}

TEST_F(SignInTest, NewestEventWinsAcrossFiles) {
  append(logName("20250102T000000Z"), eventLine("2025-01-02T10:00:00Z", "login [end][success]"));
  append(logName("20250101T000000Z"),
         eventLine("2025-01-02T10:05:00Z", "show login dialog [start]"));
  // The file with the older stamp holds the later event, so the event time decides, not the file
  // stamp.
  EXPECT_EQ(latest(), (SignInMark{State::signedOut, ms("2025-01-02T10:05:00Z")}));

  // The same time in two files: the file with the greater stamp wins.
  TempFolder other;
  std::ofstream(other / logName("20250101T000000Z"))
      << eventLine("2025-01-02T10:00:00Z", "login [end][failure]");
  std::ofstream(other / logName("20250102T000000Z"))
      << eventLine("2025-01-02T10:00:00Z", "login [end][success]");
  // With equal times, scan keeps the file it reaches first, which is the greater stamp after
  // sorting.
  StudioLogSignIn equal(runner.executor(), other.path());
  EXPECT_EQ(runner.run(equal.latest()), (SignInMark{State::signedIn, ms("2025-01-02T10:00:00Z")}));
}

TEST_F(SignInTest, FollowsAppendsAndTruncation) {
  const std::string name = logName("20250101T000000Z");
  std::string line = eventLine("2025-01-01T10:00:00Z", "login [end][success]");
  // The first 40 bytes stop before the newline, so they stay in carry and give no mark; the rest
  // completes the line on the next call.
  append(name, line.substr(0, 40));
  EXPECT_EQ(latest(), std::nullopt);
  append(name, line.substr(40));
  EXPECT_EQ(latest(), (SignInMark{State::signedIn, ms("2025-01-01T10:00:00Z")}));
  // Nothing new: the mark stays.
  EXPECT_EQ(latest(), (SignInMark{State::signedIn, ms("2025-01-01T10:00:00Z")}));

  // Rewritten shorter: read again from the start, the old mark forgotten.
  std::ofstream(logs + "/" + name, std::ios::trunc)
      << "2025-01-01T08:00:00Z,1 [FLog::StudioKeyEvents] login [end][failure]\n";
  // The file is now shorter than the saved offset, so progress resets and the 08:00 failure
  // replaces the 10:00 success even though it is older.
  EXPECT_EQ(latest(), (SignInMark{State::signedOut, ms("2025-01-01T08:00:00Z")}));

  // Removed: forgotten.
  ::unlink((logs + "/" + name).c_str());
  // The file can no longer be opened, so its progress is erased and no mark remains.
  EXPECT_EQ(latest(), std::nullopt);
}

TEST_F(SignInTest, SkipsWhatIsNotARegularFile) {
  std::string fifo = logs + "/" + logName("20250109T000000Z");
  // The FIFO and the directory carry the newest stamps, so both are selected. A non-blocking open
  // of a FIFO with no writer does not wait, and the regular-file check then rejects both.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::mkdir((logs + "/" + logName("20250108T000000Z")).c_str(), 0700);
  append(logName("20250101T000000Z"), eventLine("2025-01-01T10:00:00Z", "login [end][success]"));
  EXPECT_EQ(latest(), (SignInMark{State::signedIn, ms("2025-01-01T10:00:00Z")}));
}

}  // namespace
}  // namespace kelvane::host::studio
