/*
 * Checks the capture program's line helpers without running the program: how requests are encoded,
 * which lines count as replies, how error codes are mapped, what each op's reader accepts, strict
 * base64, and the recording path and file checks. Table-driven cases run under SCOPED_TRACE, so a
 * failure names its input. The last test builds real files, links, a folder and a pipe in a
 * temporary folder. It then checks that only a genuine recording is read and deleted, and that
 * every other target, including a file outside the folder, stays in place.
 */
#include "host/studio/view_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/foundation/test_temp_folder.h"

namespace kelvane::host::studio {
namespace {

using core::JSON;
using foundation::testing::exists;
using foundation::testing::readFile;
using foundation::testing::TempFolder;
using foundation::testing::writeFile;

// Runs f and returns the code of the ViewError it throws, so tests can compare failures by code.
// Any other exception escapes to the test. A normal return gives "<no error>", which no expected
// code here equals.
std::string codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ViewError& e) {
    return e.code();
  }
  return "<no error>";
}

// The expected text shows the encoding rules. Keys are in byte order, with id and op merged among
// them (fps, ice_servers, id, op, playout, ...). The "/" is left as is in both the sdp and the
// stun URL, control characters are escaped as \r\n, and the line ends in exactly one line feed.
TEST(ViewLines, RequestLineSortsKeysAddsIdAndOpAndEndsInOneLineFeed) {
  EXPECT_EQ(viewRequestLine(4, "offer",
                            {{"sdp", JSON("v=0\r\na=x/y")},
                             {"fps", JSON(30)},
                             {"ice_servers", JSON::array({JSON{{"urls", "stun:a/b"}}})},
                             {"quality", JSON("hd")},
                             {"playout", JSON("adaptive")}}),
            "{\"fps\":30,\"ice_servers\":[{\"urls\":\"stun:a/b\"}],\"id\":4,\"op\":\"offer\","
            "\"playout\":\"adaptive\",\"quality\":\"hd\",\"sdp\":\"v=0\\r\\na=x/y\"}\n");
  // With no fields the line still carries id and op, so an empty object argument is valid.
  EXPECT_EQ(viewRequestLine(9, "warm", {}), "{\"id\":9,\"op\":\"warm\"}\n");
}

// 7.0 counts as integral. 7.5 is fractional, and 1e300, though integral, lies outside
// std::int64_t. A truncated object does not parse and gives none, like any other noise.
TEST(ViewLines, OnlyObjectsWithAnIntegralIdAreAnswers) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> id;
  } cases[] = {
      {R"({"id":7,"ok":true})", 7},
      {R"({"id":7.0})", 7},
      {"{\"id\":7}\r", 7},  // a carriage return is JSON white space
      {R"({"id":"7"})", std::nullopt},
      {R"({"id":7.5})", std::nullopt},
      {R"({"id":1e300})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"event":"peer_closed","peer":"p","reason":"gone"})", std::nullopt},
      {R"([{"id":7}])", std::nullopt},
      {"vistrel 1.0 starting", std::nullopt},
      {R"({"id":7)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto reply = readViewReply(c.line);
    // ASSERT returns from the whole test on a mismatch, so the id comparison below never reads an
    // empty optional.
    ASSERT_EQ(reply.has_value(), c.id.has_value());
    if (reply) {
      EXPECT_EQ(reply->id, *c.id);
    }
  }
}

// The program's own codes pass through unchanged. Any other string, including the empty one or one
// that differs only in case or separator, becomes viewport_unavailable.
TEST(ViewLines, ErrorAnswersKeepOnlyTheProgramsOwnCodes) {
  struct Case {
    const char* line;
    std::optional<std::string> code;
  } cases[] = {
      {R"({"error":"not_ready","id":1})", "not_ready"},
      {R"({"error":"viewport_minimized","id":1})", "viewport_minimized"},
      {R"({"error":"viewport_not_found","id":1})", "viewport_not_found"},
      {R"({"error":"Viewport_Bad","id":1})", "viewport_unavailable"},
      {R"({"error":"viewport-bad","id":1})", "viewport_unavailable"},
      {R"({"error":"oops","id":1})", "viewport_unavailable"},
      {R"({"error":"","id":1})", "viewport_unavailable"},
      // Only a string is an error; the caller gets the rest of the line.
      {R"({"error":5,"id":1})", std::nullopt},
      {R"({"error":null,"id":1})", std::nullopt},
      {R"({"id":1,"ok":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // replyError takes parsed JSON, so each line is parsed here first; every line in this table is
    // valid JSON.
    auto error = replyError(JSON::parse(c.line));
    ASSERT_EQ(error.has_value(), c.code.has_value());
    if (error) {
      EXPECT_EQ(error->code(), *c.code);
    }
  }
}

TEST(ViewLines, AnswersReadOnlyTheirOwnTypesAndFallBackToDefaults) {
  EXPECT_EQ(readTarget(JSON::parse(R"({"found":true,"minimized":true})")),
            (ViewTarget{true, true}));
  // "true" and 1 are not booleans, so both members fall back to false and give the default
  // ViewTarget rather than an error; a missing member does the same.
  EXPECT_EQ(readTarget(JSON::parse(R"({"found":"true","minimized":1})")), (ViewTarget{}));
  EXPECT_EQ(readTarget(JSON::parse(R"({"ok":true})")), (ViewTarget{}));

  // Without a profile or rates, the answer takes "baseline", the fps that was sent (24), and 300
  // and 4000 kbps.
  EXPECT_EQ(readOffer(JSON::parse(R"({"answer":"v=0","peer":"p1"})"), 24),
            (ViewAnswer{"v=0", "p1", "baseline", 24, 300, 4000}));
  // fps 30.0 is integral and read as 30 in place of the sent 24, and min_kbps 500 replaces 300.
  // The string "9" for max_kbps is ignored, so 4000 stays.
  EXPECT_EQ(readOffer(JSON::parse(R"({"answer":"v=0","peer":"p1","profile":"high","fps":30.0,)"
                                  R"("min_kbps":500,"max_kbps":"9"})"),
                      24),
            (ViewAnswer{"v=0", "p1", "high", 30, 500, 4000}));
  // A missing answer or a non-string peer is a failure rather than a default: both throw
  // viewport_unavailable.
  EXPECT_EQ(codeOf([] { readOffer(JSON::parse(R"({"peer":"p1"})"), 30); }), "viewport_unavailable");
  EXPECT_EQ(codeOf([] { readOffer(JSON::parse(R"({"answer":"v=0","peer":7})"), 30); }),
            "viewport_unavailable");
  // An "error" that is no string is no error, and then the answer is missing.
  EXPECT_EQ(codeOf([] { readOffer(JSON::parse(R"({"error":5})"), 30); }), "viewport_unavailable");

  EXPECT_EQ(readEditor(JSON::parse(R"({"editor":"1234/56"})")), "1234/56");
  // An empty or missing editor throws viewport_not_found, a different code from the other readers'
  // failures.
  EXPECT_EQ(codeOf([] { readEditor(JSON::parse(R"({"editor":""})")); }), "viewport_not_found");
  EXPECT_EQ(codeOf([] { readEditor(JSON::parse(R"({"ok":true})")); }), "viewport_not_found");

  // Unlike readTarget, readGone requires its member: a string or an absent member throws instead
  // of defaulting to false.
  EXPECT_TRUE(readGone(JSON::parse(R"({"gone":true})")));
  EXPECT_FALSE(readGone(JSON::parse(R"({"gone":false})")));
  EXPECT_EQ(codeOf([] { readGone(JSON::parse(R"({"gone":"true"})")); }), "viewport_unavailable");
  EXPECT_EQ(codeOf([] { readGone(JSON::parse(R"({})")); }), "viewport_unavailable");

  EXPECT_TRUE(readMinimized(JSON::parse(R"({"minimized":true})")));
  // readMinimized, by contrast, treats 1 as not minimized rather than failing.
  EXPECT_FALSE(readMinimized(JSON::parse(R"({"minimized":1})")));

  EXPECT_EQ(readFrame(JSON::parse(R"({"jpeg":"/9j/2Q=="})")),
            (std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xd9}));
  // Without its padding the text is six characters, not a multiple of four, so the strict decoder
  // refuses it and the reader throws.
  EXPECT_EQ(codeOf([] { readFrame(JSON::parse(R"({"jpeg":"/9j/2Q"})")); }), "viewport_unavailable");
  EXPECT_EQ(codeOf([] { readFrame(JSON::parse(R"({"jpeg":3})")); }), "viewport_unavailable");

  // Any string is returned here, as /tmp/x shows; the path is judged later by isRecordingPath and
  // takeRecording.
  EXPECT_EQ(readRecordPath(JSON::parse(R"({"path":"/tmp/x"})")), "/tmp/x");
  EXPECT_EQ(codeOf([] { readRecordPath(JSON::parse(R"({"bytes":3})")); }), "viewport_unavailable");
}

// The empty text decodes to no bytes rather than failing. "+/+/" exercises the two characters
// where the standard and URL alphabets differ, and "TW-_" shows the URL ones are refused.
TEST(ViewLines, StandardBase64IsReadStrictly) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"+/+/", "\xfb\xff\xbf"},
      {"TWE", std::nullopt},       // length not a multiple of four
      {"TW\nFu", std::nullopt},    // a line break
      {"TW Fu", std::nullopt},     // a space
      {"TW-_", std::nullopt},      // the URL alphabet
      {"T=Fu", std::nullopt},      // padding inside
      {"T===", std::nullopt},      // too much padding
      {"TWFu====", std::nullopt},  // a whole block of padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto bytes = decodeStandardBase64(c.text);
    ASSERT_EQ(bytes.has_value(), c.bytes.has_value());
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.bytes);
    }
  }
}

// Each case changes one property of the accepted path: the name length (15 or 17 against 16), a
// '+' outside base64url, the extension, the prefix, a subfolder, or the parent folder. Others
// reach the folder in a form that is not plain: through "..", ".", a doubled separator or a
// relative start.
TEST(ViewLines, RecordingPathsLieDirectlyInTheFolderWithTheProgramsNames) {
  // Nothing is created on disk for this test, since the check is lexical.
  const std::string folder = "/run/user/1000";
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {"/run/user/1000/vistrel-AbCd0123-_xyzWVU.mp4", true},
      {"/run/user/1000/vistrel-AbCd0123-_xyzWV.mp4", false},    // 15 characters
      {"/run/user/1000/vistrel-AbCd0123-_xyzWVUT.mp4", false},  // 17 characters
      {"/run/user/1000/vistrel-AbCd0123+_xyzWVU.mp4", false},   // not base64url
      {"/run/user/1000/vistrel-AbCd0123-_xyzWVU.mov", false},
      {"/run/user/1000/other-AbCd0123-_xyzWVUab.mp4", false},
      {"/run/user/1000/sub/vistrel-AbCd0123-_xyzWVU.mp4", false},
      {"/run/user/vistrel-AbCd0123-_xyzWVU.mp4", false},
      {"/run/user/1000/../1000/vistrel-AbCd0123-_xyzWVU.mp4", false},
      {"/run/user/1000/./vistrel-AbCd0123-_xyzWVU.mp4", false},
      {"/run/user/1000//vistrel-AbCd0123-_xyzWVU.mp4", false},
      {"run/user/1000/vistrel-AbCd0123-_xyzWVU.mp4", false},
      {"/home/me/.ssh/id_ed25519", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isRecordingPath(c.path, folder), c.accepted);
  }
  // The folder may be given with a trailing separator.
  EXPECT_TRUE(isRecordingPath("/run/user/1000/vistrel-AbCd0123-_xyzWVU.mp4", "/run/user/1000/"));
}

TEST(ViewLines, ARecordingIsReadAndDeletedAndAnythingElseIsLeftAlone) {
  TempFolder temp;
  // Recordings go in tmp; elsewhere holds a file that a link or a dotted path could point at.
  const std::string folder = temp / "tmp";
  const std::string elsewhere = temp / "elsewhere";
  std::filesystem::create_directory(folder);
  std::filesystem::create_directory(elsewhere);
  // Its content is compared at the end, to show that no case read through to it or changed it.
  const std::string victim = elsewhere + "/precious";
  writeFile(victim, "precious bytes");

  const std::string good = folder + "/vistrel-AAAAAAAAAAAAAAAA.mp4";
  writeFile(good, "mp4 bytes");
  // A limit of 1024 is well above the nine bytes written, so the read succeeds and the file is
  // removed.
  auto bytes = takeRecording(good, folder, 1024);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "mp4 bytes");
  EXPECT_FALSE(exists(good));

  // Too large to read: refused, and deleted all the same.
  writeFile(good, "0123456789");
  // Ten bytes against a limit of nine: one byte over is enough to be refused.
  EXPECT_FALSE(takeRecording(good, folder, 9).has_value());
  EXPECT_FALSE(exists(good));

  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a link to another file", folder + "/vistrel-BBBBBBBBBBBBBBBB.mp4",
       [&](const std::string& p) { std::filesystem::create_symlink(victim, p); }},
      {"a folder", folder + "/vistrel-CCCCCCCCCCCCCCCC.mp4",
       [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a pipe", folder + "/vistrel-DDDDDDDDDDDDDDDD.mp4",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a file outside the folder", elsewhere + "/vistrel-EEEEEEEEEEEEEEEE.mp4",
       [](const std::string& p) { writeFile(p, "x"); }},
      {"a file with another name", folder + "/notes.txt",
       [](const std::string& p) { writeFile(p, "x"); }},
      {"a path through a link", folder + "/../elsewhere/vistrel-FFFFFFFFFFFFFFFF.mp4",
       [](const std::string& p) { writeFile(p, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(c.path);
    // Both the reading and the discarding call must refuse every case, and the target must still
    // be there afterwards.
    EXPECT_FALSE(takeRecording(c.path, folder, 1024).has_value());
    discardRecording(c.path, folder);
    // symlink_status looks at the entry itself, so a link counts as present whatever its target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(c.path)));
  }
  EXPECT_EQ(readFile(victim), "precious bytes");

  // Handing a file to another user needs root, so this case runs only then.
  if (::getuid() == 0) {
    // Someone else's file in our folder is not ours to read or delete.
    const std::string foreign = folder + "/vistrel-GGGGGGGGGGGGGGGG.mp4";
    writeFile(foreign, "x");
    // The name and place pass the checks, so only the owner no longer matching keeps the file from
    // being read or deleted.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(takeRecording(foreign, folder, 1024).has_value());
    EXPECT_TRUE(exists(foreign));
  }
}

}  // namespace
}  // namespace kelvane::host::studio
