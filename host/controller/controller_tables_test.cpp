/*
 * Tests of the controller's record tables, each building a ControllerTables directly, storing
 * sessions, operations and side entries, then calling sweep, store or endSession and checking what
 * remains. Expiry is checked to the millisecond on both sides of each boundary. Finished
 * operations are trimmed by count and by result bytes, and their keys are remembered after the
 * records go. Sessions, viewers and grants are ended together, and readiness checks are tried in
 * order. A counter passed as the change callback shows when the tables report a change.
 */
#include "host/controller/controller_tables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/controller/controller_errors.h"
#include "test_temp_folder.h"

namespace kelvane::host::controller {
namespace {

// A fixed wall-clock reading in milliseconds; every expiry and finish time in these tests is an
// offset from it.
constexpr std::int64_t kNow = 1767225600000;

// Both clocks at the same reading: no one has set the wall clock.
Moment at(std::int64_t ms) { return {ms, ms}; }

// A session on a cloud target whose only varying parts are its expiry and its state, Ready by
// default.
Session sessionAt(std::string id, std::int64_t expiresAt, SessionState state = Ready{"n1"}) {
  Session s;
  s.id = std::move(id);
  s.connectionId = "c1";
  s.target = CloudTarget{"1818", "1003"};
  s.expiresAt = expiresAt;
  s.state = std::move(state);
  return s;
}

// With no finish time the operation is still dispatched and its boot finish reads 0; with one, it
// succeeded and its boot finish equals the wall finish, since the test clocks agree.
Operation finishedOp(std::string id, std::string key, std::optional<std::int64_t> finishedAt) {
  Operation op;
  op.id = std::move(id);
  op.sessionId = "s1";
  op.key = std::move(key);
  op.finishedAt = finishedAt;
  op.finishedOnBoot = finishedAt.value_or(0);
  op.state = finishedAt ? OperationState::succeeded : OperationState::dispatched;
  return op;
}

// Trims at every boundary. Entries due at exactly now go, and those due a millisecond later stay.
// Finished operations and sessions go once more than 3600000 ms have passed, so at exactly 3600000
// they stay. Artifacts go past 600000 ms, and replies are cut to the newest 1000.
TEST(Sweep, DropsWhatRanOutToTheMillisecond) {
  foundation::testing::TempFolder folder;
  // Writes a real file so that sweeping a due upload can be seen to delete it from disk.
  auto file = [&](const std::string& name) {
    const auto path = folder / name;
    std::ofstream(path) << "place";
    return path;
  };
  int changes = 0;
  ControllerTables t([&] { ++changes; });
  t.seen.put("due", {kNow, kNow});
  t.seen.put("later", {kNow + 1, kNow + 1});
  t.grants.put("due", {"s1", 1, kNow});
  t.grants.put("later", {"s1", {}, kNow + 1});
  const auto duePath = file("due.rbxl");
  const auto laterPath = file("later.rbxl");
  t.uploads.put("due", {"due.rbxl", duePath, kNow});
  t.uploads.put("later", {"later.rbxl", laterPath, kNow + 1});
  // Has no file on disk, yet the sweep still drops it, leaving only "later".
  t.uploads.put("gone", {"gone.rbxl", folder / "gone.rbxl", kNow});
  t.store(finishedOp("old", "key-old1", kNow - 3600001));
  t.store(finishedOp("edge", "key-edge", kNow - 3600000));
  t.store(finishedOp("running", "key-running", kNow - 99999999));
  // Never finished, so no age can drop it.
  t.store(finishedOp("running2", "key-run2", std::nullopt));
  // Keys point at operation ids; a dropped operation takes its key entry with it.
  t.byKey = {{"s1:key-old1", "old"}, {"s1:key-edge", "edge"}};
  t.store(sessionAt("kept", kNow - 3600000));
  t.store(sessionAt("dropped", kNow - 3600001, Starting{kNow - 4000000}));
  t.store(sessionAt("due", kNow));
  t.store(sessionAt("live", kNow + 1));
  // Viewers mapped to the session each one watches.
  t.peers = {{"peer-kept", "kept"},
             {"peer-dropped", "dropped"},
             {"peer-due", "due"},
             {"peer-live", "live"}};
  auto artifact = [](std::string id, std::int64_t at) {
    Artifact a;
    a.id = std::move(id);
    a.at = at;
    return a;
  };
  t.artifacts.put("aged", artifact("aged", kNow - 600001));
  t.artifacts.put("edge", artifact("edge", kNow - 600000));
  // Two over the cap of 1000, so the sweep drops r0 and r1, oldest first.
  for (int i = 0; i < 1002; ++i) {
    t.replies.put("r" + std::to_string(i), service::TunnelResponse::json(200, core::JSON(i)));
  }
  // Reset so that only the sweep's own notifications are counted.
  changes = 0;

  // Answers the viewers that must now be closed.
  const auto closing = t.sweep(at(kNow));

  EXPECT_EQ(t.seen.entries(),
            (std::map<std::string, SeenRequest>{{"later", SeenRequest{kNow + 1, kNow + 1}}}));
  EXPECT_EQ(t.grants.size(), 1u);
  EXPECT_TRUE(t.grants.contains("later"));
  EXPECT_EQ(t.uploads.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(duePath));
  EXPECT_TRUE(std::filesystem::exists(laterPath));
  EXPECT_FALSE(t.operation("old"));
  EXPECT_TRUE(t.operation("edge"));
  EXPECT_TRUE(t.operation("running2"));
  EXPECT_EQ(t.byKey, (std::map<std::string, std::string>{{"s1:key-edge", "edge"}}));
  EXPECT_TRUE(t.session("kept"));
  EXPECT_FALSE(t.session("dropped"));
  // The dropped session's viewer goes with it, to be closed, and so do the
  // viewers of sessions that have expired, though the sessions stay.
  EXPECT_EQ(closing, (std::vector<std::string>{"peer-dropped", "peer-due", "peer-kept"}));
  EXPECT_EQ(t.peers, (std::map<std::string, std::string>{{"peer-live", "live"}}));
  EXPECT_TRUE(t.session("due"));
  // The live session's expiry is the next one strictly after the given time; from that time on
  // none is left.
  EXPECT_EQ(t.nextViewerExpiry(kNow), kNow + 1);
  EXPECT_EQ(t.nextViewerExpiry(kNow + 1), std::nullopt);
  EXPECT_EQ(t.artifacts.order(), std::vector<std::string>{"edge"});
  EXPECT_EQ(t.replies.size(), 1000u);
  EXPECT_EQ(t.replies.order().front(), "r2");
  // The sweep reports its changes, and more than once.
  EXPECT_GE(changes, 2);

  // Nothing left to drop: nothing changes and nobody is told.
  changes = 0;
  // A second sweep at the same time finds nothing and must not notify.
  EXPECT_TRUE(t.sweep(at(kNow)).empty());
  EXPECT_EQ(changes, 0);
}

// Bounds of three finished operations and 1 MiB of results. Three pictured results of 400 KiB each
// make 1200 KiB, so the oldest loses its image first. A fourth finished one then drops the oldest
// record whole.
TEST(FinishedOperations, OverTheirBoundsPicturesGoFirstAndKeysOutlastTheirRecords) {
  int changes = 0;
  // The limits are three finished operations and 1 << 20 bytes of their results, as the traces
  // below bear out.
  ControllerTables t([&] { ++changes; }, 3, 1 << 20);
  auto finished = [&t](const std::string& id, std::int64_t at, core::JSON result) {
    Operation op = finishedOp(id, "key-" + id, at);
    op.result = std::move(result);
    // The key entry is set before store, so store is the one that must remove it when the record
    // goes.
    t.byKey["s1:key-" + id] = id;
    t.store(op);
  };
  const core::JSON shot{{"type", "text"}, {"text", "shot"}};
  // A result of text, an image of `bytes` bytes and a link; only the image is let go.
  auto pictured = [&shot](std::size_t bytes) {
    return core::JSON{
        {"content",
         core::JSON::array(
             {shot,
              core::JSON{
                  {"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(bytes, 'A')}},
              core::JSON{{"type", "resource_link"}, {"uri", "artifact://art_1"}}})},
        {"isError", false}};
  };
  auto plain = [](std::size_t bytes) {
    return core::JSON{{"content", core::JSON::array({core::JSON{
                                      {"type", "text"}, {"text", std::string(bytes, 'x')}}})}};
  };
  // Four running operations, which never count toward either bound.
  for (int i = 0; i < 4; ++i) t.store(finishedOp("running" + std::to_string(i), "k", std::nullopt));
  finished("p1", kNow, pictured(400 << 10));
  finished("p2", kNow + 1, pictured(400 << 10));
  // Reset before p3, whose store must notify exactly once.
  changes = 0;
  finished("p3", kNow + 1, pictured(400 << 10));
  // Over their bytes, the oldest lets its picture go and keeps the rest.
  const core::JSON letGo{{"type", "text"},
                         {"text", "The picture was let go: the host no longer keeps it."}};
  EXPECT_EQ(*t.operation("p1")->result,
            (core::JSON{{"content", core::JSON::array({shot, letGo,
                                                       core::JSON{{"type", "resource_link"},
                                                                  {"uri", "artifact://art_1"}}})},
                        {"isError", false}}));
  EXPECT_EQ(t.operation("p1")->state, OperationState::succeeded);
  EXPECT_EQ(*t.operation("p2")->result, pictured(400 << 10));
  EXPECT_EQ(*t.operation("p3")->result, pictured(400 << 10));
  EXPECT_LE(t.finishedOperationBytes(), 1u << 20);
  EXPECT_EQ(changes, 1);

  // Beyond their count the oldest goes whole; running ones do not count.
  // Its key is remembered, the digest of it, not the key, with the id the
  // operation had.
  finished("t4", kNow + 2, plain(10));
  EXPECT_FALSE(t.operation("p1"));
  EXPECT_FALSE(t.byKey.contains("s1:key-p1"));
  // Answers the id a dropped operation had under its key; p2 is still stored, so its key is not
  // retired.
  EXPECT_EQ(t.retiredOperation("s1:key-p1"), "p1");
  EXPECT_FALSE(t.retiredOperation("s1:key-p2"));
  for (const char* id : {"p2", "p3", "t4", "running0", "running3"}) {
    EXPECT_TRUE(t.operation(id)) << id;
  }

  // Still over their bytes with no picture left, the oldest go whole too:
  // the newest is kept, even when it alone is over.
  finished("huge", kNow + 3, plain(2 << 20));
  EXPECT_TRUE(t.operation("huge"));
  for (const char* id : {"p2", "p3", "t4"}) {
    EXPECT_FALSE(t.operation(id)) << id;
    EXPECT_EQ(t.retiredOperation(std::string("s1:key-") + id), id);
  }
  EXPECT_EQ(t.byKey, (std::map<std::string, std::string>{{"s1:key-huge", "huge"}}));

  // A retired key is free again when its operation would have expired.
  t.sweep(at(kNow + 3600000));
  EXPECT_TRUE(t.retiredOperation("s1:key-p1"));
  t.sweep(at(kNow + 3600001));
  EXPECT_FALSE(t.retiredOperation("s1:key-p1"));
  EXPECT_TRUE(t.retiredOperation("s1:key-p2"));
}

// About 900 KiB of image plus the 200 KiB of p2 exceeds 1 MiB. Dropping p1's image must leave its
// texts in place rather than copy them.
TEST(FinishedOperations, LettingPicturesGoMovesTheRestOfTheResult) {
  ControllerTables t({}, 10, 1 << 20);
  const std::string note(4096, 'n');
  Operation op = finishedOp("p1", "key-p1", kNow);
  op.result = core::JSON{
      {"content", core::JSON::array({core::JSON{{"type", "text"}, {"text", note}},
                                     core::JSON{{"type", "image"},
                                                {"mimeType", "image/png"},
                                                {"data", std::string(900 << 10, 'A')}}})},
      {"structuredContent", core::JSON{{"log", note}}}};
  t.store(std::move(op));
  // Where the record's texts lie: a copy of the result would move them.
  auto texts = [&t] {
    const core::JSON& result = *t.operations().at("p1").result;
    return std::pair<const void*, const void*>{
        (*result["content"]->asArray())[0]["text"]->asString()->data(),
        (*result["structuredContent"])["log"]->asString()->data()};
  };
  const auto before = texts();
  Operation next = finishedOp("p2", "key-p2", kNow + 1);
  next.result = core::JSON{{"text", std::string(200 << 10, 'x')}};
  t.store(std::move(next));

  // The picture went; the texts stayed where they were.
  const auto& content = *(*t.operations().at("p1").result)["content"]->asArray();
  EXPECT_EQ(*content[1]["type"], core::JSON("text"));
  EXPECT_EQ(*content[0]["text"], core::JSON(note));
  // Same addresses: the rest of the result was moved, not copied.
  EXPECT_EQ(texts(), before);
}

// With room for one finished operation, every earlier one retires its key. Storing maxRetiredKeys
// + 2 operations retires maxRetiredKeys + 1 keys, one over the bound, so key-0, the first due, is
// dropped.
TEST(FinishedOperations, RetiredKeysAreBounded) {
  ControllerTables t({}, 1);
  const auto many = ControllerTables::maxRetiredKeys + 1;
  for (std::size_t i = 0; i <= many; ++i) {
    t.store(finishedOp("op" + std::to_string(i), "key-" + std::to_string(i),
                       kNow + static_cast<std::int64_t>(i)));
  }
  // The first due goes first.
  EXPECT_FALSE(t.retiredOperation("s1:key-0"));
  EXPECT_TRUE(t.retiredOperation("s1:key-1"));
  EXPECT_TRUE(t.retiredOperation("s1:key-" + std::to_string(many - 1)));
  EXPECT_TRUE(t.operation("op" + std::to_string(many)));
}

// A running operation outranks finished ones. Among either kind, the later start wins. Storing an
// id again replaces its record and so its rank.
TEST(FinishedOperations, NewestOfASessionFollowsItsOperations) {
  ControllerTables t;
  auto op = [](std::string id, std::int64_t startedAt, bool running) {
    Operation o =
        finishedOp(std::move(id), "k", running ? std::nullopt : std::optional<std::int64_t>(kNow));
    o.startedAt = startedAt;
    return o;
  };
  EXPECT_EQ(t.newestOperation("s1"), nullptr);
  t.store(op("old-done", 1, false));
  t.store(op("new-done", 5, false));
  EXPECT_EQ(t.newestOperation("s1")->id, "new-done");
  t.store(op("running", 2, true));
  t.store(op("running-late", 3, true));
  EXPECT_EQ(t.newestOperation("s1")->id, "running-late");
  // Finished, the later one gives way to the one still running.
  t.store(op("running-late", 3, false));
  EXPECT_EQ(t.newestOperation("s1")->id, "running");
  t.store(op("running", 2, false));
  EXPECT_EQ(t.newestOperation("s1")->id, "new-done");
  EXPECT_EQ(t.newestOperation("s2"), nullptr);
}

// Ending sets the state, clears the writer and keeps launchedAt and the fence. It removes the
// session's grants and viewers and answers those viewers in order.
TEST(EndSession, ClearsWhatHangsOnTheSession) {
  ControllerTables t;
  Session s = sessionAt("s1", kNow + 1000);
  s.writer = Writer{"w1", 3, kNow + 60000};
  s.fence = 3;
  s.launchedAt = kNow - 5;
  t.store(s);
  t.store(sessionAt("s2", kNow + 1000));
  t.grants.put("t1", {"s1", 3, kNow + 1});
  t.grants.put("t2", {"s2", {}, kNow + 1});
  t.peers = {{"p1", "s1"}, {"p2", "s2"}, {"p3", "s1"}};

  EXPECT_EQ(t.endSession("s1", Failed{"native_studio_closed"}),
            (std::vector<std::string>{"p1", "p3"}));
  const auto ended = *t.session("s1");
  EXPECT_EQ(ended.state, SessionState(Failed{"native_studio_closed"}));
  EXPECT_FALSE(ended.writer);
  EXPECT_EQ(ended.launchedAt, kNow - 5);
  EXPECT_EQ(ended.fence, 3);
  EXPECT_EQ(t.grants.size(), 1u);
  EXPECT_EQ(t.peers.size(), 1u);

  // A failed session can still become stopped; an unknown id only loses grants and viewers.
  t.endSession("s1", Stopped{});
  EXPECT_EQ(t.session("s1")->state, SessionState(Stopped{}));
  // No session, grant or viewer: nothing to answer.
  EXPECT_EQ(t.endSession("ghost", Stopped{}), std::vector<std::string>{});
  t.peers["p9"] = "ghost";
  t.grants.put("t9", {"ghost", {}, kNow + 1});
  // Even without a session record, the viewer is answered and the grant removed.
  EXPECT_EQ(t.endSession("ghost", Stopped{}), std::vector<std::string>{"p9"});
  EXPECT_FALSE(t.grants.contains("t9"));
  EXPECT_FALSE(t.session("ghost"));
}

// Absence answers 404. A generation mismatch is reported before readiness. A starting session is
// not ready, and neither is one whose expiry equals now. The sessions here accept generation 1.
TEST(ReadySession, FirstFailingCheckWins) {
  ControllerTables t;
  t.store(sessionAt("ready", kNow + 1));
  t.store(sessionAt("expired", kNow));
  t.store(sessionAt("starting", kNow + 1, Starting{kNow}));
  struct Case {
    std::string id;
    std::int64_t generation;
    int status;
    std::string code;
    bool withSession;
  };
  const std::vector<Case> cases = {
      {"ready", 1, 0, "", false},
      {"missing", 1, 404, "not_found", false},
      {"starting", 2, 409, "stale_generation", true},
      {"starting", 1, 409, "session_not_ready", true},
      {"expired", 1, 409, "session_not_ready", true},
  };
  // Failures come as a Refusal; only the case with status 0 may return.
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(t.readySession(c.id, c.generation, kNow).id, c.id);
      EXPECT_EQ(c.status, 0) << c.id;
    } catch (const Refusal& r) {
      EXPECT_EQ(r.status(), c.status) << c.id;
      EXPECT_EQ(r.code(), c.code) << c.id;
      EXPECT_EQ(r.sessionId().has_value(), c.withSession) << c.id;
    }
  }
}

TEST(Records, KeysStatesAndOrder) {
  // A file target's key depends on its path alone; its name does not count.
  EXPECT_EQ(targetKey(CloudTarget{"1818", "1003"}), "cloud:1818:1003");
  EXPECT_EQ(targetKey(FileTarget{"a-0123abcd.rbxl", "/p/x.rbxl"}),
            targetKey(FileTarget{"other.rbxl", "/p/x.rbxl"}));
  EXPECT_EQ(targetKey(WindowTarget{"n1"}), "window:n1");
  EXPECT_NE(SessionState(Failed{"native_bind_timeout"}), SessionState(Failed{"studio_signed_out"}));
  EXPECT_EQ(stateWord(Starting{1}), "starting");
  EXPECT_TRUE(hasEnded(Stopped{}));

  // Live strictly before its expiry, and never once stopped.
  Session s = sessionAt("s", kNow + 10);
  EXPECT_TRUE(s.isLive(kNow + 9));
  EXPECT_FALSE(s.isLive(kNow + 10));
  s.state = Stopped{};
  EXPECT_FALSE(s.isLive(kNow));

  // Putting an existing key replaces the value in place. Removing then putting moves the key to
  // the end. keepIf filters by value, and removeOldest drops the first key.
  Ordered<int> o;
  o.put("a", 1);
  o.put("b", 2);
  o.put("a", 3);
  EXPECT_EQ(o.order(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*o.get("a"), 3);
  o.remove("a");
  o.put("a", 4);
  EXPECT_EQ(o.order(), (std::vector<std::string>{"b", "a"}));
  o.put("c", 5);
  o.keepIf([](int v) { return v != 4; });
  EXPECT_EQ(o.order(), (std::vector<std::string>{"b", "c"}));
  o.removeOldest();
  EXPECT_EQ(o.order(), std::vector<std::string>{"c"});
  EXPECT_EQ(o.get("b"), nullptr);
}

// A running operation serializes its result and diagnostic as null and its state as "dispatched".
TEST(Records, OperationJsonHasItsEightMembers) {
  Operation op = finishedOp("op1", "key-12345", std::nullopt);
  op.input = core::JSON{{"name", "execute_luau"}, {"arguments", core::JSON::object()}};
  EXPECT_EQ(op.json(), (core::JSON{{"id", "op1"},
                                   {"session_id", "s1"},
                                   {"generation", 1},
                                   {"state", "dispatched"},
                                   {"idempotency_key", "key-12345"},
                                   {"result", nullptr},
                                   {"diagnostic", nullptr},
                                   {"input", op.input}}));
}

}  // namespace
}  // namespace kelvane::host::controller
