/*
 * Tests the pairing state machine, the JSON forms and the sentences shown to people. The
 * transition test runs triples of state, event and expected result through applying, including
 * Unknown states whose kind text names a known kind, and then checks the table itself. The JSON
 * test writes each state, compares the exact text, parses it back, compares the rewrite, and
 * probes lenient and strict reading. The description test fixes the clock and pins each sentence,
 * including how the retry delay is rounded.
 */
#include "core/daemon_state.h"

#include <gtest/gtest.h>

#include "core/json_fields.h"

namespace kelvane::core {
namespace {

using namespace std::chrono;

// The two codes differ in user code and expiry, so a pair_code case shows whether the code was
// replaced.
const PairCode code1{"ABCDEFGH", "https://kelvane.example/pair", "2025-01-02T03:04:05.678Z"};
const PairCode code2{"ZYXWVUTS", "https://kelvane.example/pair", "2025-01-02T03:14:05.678Z"};
// Used both as the hostChanged payload and in the description cases.
const HostSnapshot onlineHost = HostSnapshot::online("2025-01-02T03:00:00.000Z", 2);

TEST(DaemonStateTest, TransitionTable) {
  // Two unpaired states with different reasons, to show that pairRequested and unpaired do not
  // depend on the reason.
  const DaemonState unpairedNew = DaemonState::unpaired(UnpairedWhy::new_);
  const DaemonState removed = DaemonState::unpaired(UnpairedWhy::removed);
  const DaemonState pairingNoCode = DaemonState::pairing("https://s");
  const DaemonState pairingCode = DaemonState::pairing("https://s", code1);
  // Paired at attempt 3, so the hostChanged result shows the snapshot replaced while the server
  // and host id stay.
  const DaemonState paired =
      DaemonState::paired("https://s", "host_1", HostSnapshot::connecting(3));
  // Unknown states whose kind text names a table kind, plus one whose kind appears nowhere in the
  // table.
  const DaemonState unknownPaired = DaemonState::unknown("paired");
  const DaemonState unknownOther = DaemonState::unknown("sleeping");

  const DaemonEvent pairRequested = DaemonEvent::pairRequested("https://t");
  const DaemonEvent pairCode = DaemonEvent::pairCode(code2);
  const DaemonEvent pairSucceeded = DaemonEvent::pairSucceeded("host_2");
  const DaemonEvent pairEnded = DaemonEvent::pairEnded(UnpairedWhy::codeGone);
  const DaemonEvent hostChanged = DaemonEvent::hostChanged(onlineHost);
  const DaemonEvent hostRevoked = DaemonEvent::hostRevoked();
  const DaemonEvent unpaired = DaemonEvent::unpaired();

  const DaemonState toPairing = DaemonState::pairing("https://t");
  const DaemonState toUnpaired = DaemonState::unpaired(UnpairedWhy::unpaired);
  const DaemonState toRemoved = DaemonState::unpaired(UnpairedWhy::removed);
  const DaemonState toCodeGone = DaemonState::unpaired(UnpairedWhy::codeGone);
  const std::nullopt_t no = std::nullopt;

  struct Case {
    const DaemonState& from;
    const DaemonEvent& event;
    std::optional<DaemonState> to;
  };
  // Each event is tried from at least one state where it applies and at least one where it does
  // not.
  const Case cases[] = {
      {unpairedNew, pairRequested, toPairing},
      {removed, pairRequested, toPairing},
      {pairingNoCode, pairRequested, no},
      {paired, pairRequested, no},
      {pairingNoCode, pairCode, DaemonState::pairing("https://s", code2)},
      {pairingCode, pairCode, DaemonState::pairing("https://s", code2)},
      {unpairedNew, pairCode, no},
      {pairingCode, pairSucceeded,
       DaemonState::paired("https://s", "host_2", HostSnapshot::connecting(0))},
      {paired, pairSucceeded, no},
      {pairingCode, pairEnded, toCodeGone},
      {unpairedNew, pairEnded, no},
      {paired, hostChanged, DaemonState::paired("https://s", "host_1", onlineHost)},
      {pairingCode, hostChanged, no},
      {unpairedNew, hostChanged, no},
      {paired, hostRevoked, toRemoved},
      {unpairedNew, hostRevoked, no},
      {paired, unpaired, toUnpaired},
      {removed, unpaired, toUnpaired},
      {pairingCode, unpaired, no},
      // An unknown state passes the table by its text, yet events that need
      // the concrete case are refused.
      {unknownPaired, pairCode, no},
      {unknownPaired, pairSucceeded, no},
      {unknownPaired, hostChanged, no},
      {unknownPaired, hostRevoked, toRemoved},
      {unknownPaired, unpaired, toUnpaired},
      {DaemonState::unknown("unpaired"), pairRequested, toPairing},
      {DaemonState::unknown("pairing"), pairEnded, toCodeGone},
      {unknownOther, unpaired, no},
      {unknownOther, pairRequested, no},
  };
  // On failure, the message shows the starting state's JSON and the event name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.from.applying(c.event), c.to)
        << c.from.toJSON().encoded() << " + " << c.event.name();
  }
  // A host change that carries the host already in place yields an equal state.
  const DaemonState same = *DaemonState::paired("s", "h", onlineHost).applying(hostChanged);
  EXPECT_EQ(same, DaemonState::paired("s", "h", onlineHost));

  const auto& table = DaemonState::transitions();
  // The same address on each call shows the table is a single static object.
  EXPECT_EQ(&table, &DaemonState::transitions());
  // Seven entries, and the loop shows every event's name is a key, so no event is missing from the
  // table.
  EXPECT_EQ(table.size(), 7u);
  for (const auto* e : {&pairRequested, &pairCode, &pairSucceeded, &pairEnded, &hostChanged,
                        &hostRevoked, &unpaired}) {
    EXPECT_TRUE(table.contains(e->name())) << e->name();
  }
}

TEST(DaemonStateTest, JsonForms) {
  struct Case {
    DaemonState state;
    const char* written;
  };
  // The expected texts show sorted keys, an absent code as null, and an Unknown state as its kind
  // alone.
  const Case cases[] = {
      {DaemonState::unpaired(UnpairedWhy::codeGone), R"({"kind":"unpaired","why":"code_gone"})"},
      {DaemonState::unpaired(UnpairedWhy::unknown), R"({"kind":"unpaired","why":"new"})"},
      {DaemonState::pairing("https://s"), R"({"code":null,"kind":"pairing","server":"https://s"})"},
      {DaemonState::pairing("https://s",
                            PairCode{"ABCDEFGH", "https://s/p", "2025-01-02T03:04:05.678Z"}),
       R"({"code":{"expiresAt":"2025-01-02T03:04:05.678Z","userCode":"ABCDEFGH","verificationUrl":"https://s/p"},"kind":"pairing","server":"https://s"})"},
      {DaemonState::paired("https://s", "h",
                           HostSnapshot::waiting(2, "2025-01-02T03:04:05.678Z", "network")),
       R"({"host":{"attempt":2,"kind":"waiting","reason":"network","until":"2025-01-02T03:04:05.678Z"},"hostId":"h","kind":"paired","server":"https://s"})"},
      {DaemonState::paired("https://s", "h", HostSnapshot::outdated(2)),
       R"({"host":{"kind":"outdated","serverProtocol":2},"hostId":"h","kind":"paired","server":"https://s"})"},
      {DaemonState::unknown("sleeping"), R"({"kind":"sleeping"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.toJSON().encoded(), c.written);
    const DaemonState back = DaemonState::fromJSON(JSON::parse(c.written));
    // Compares text rather than states, because unpaired(unknown) reads back as new_ yet writes
    // the same text.
    EXPECT_EQ(back.toJSON().encoded(), c.written);
  }
  // A missing code reads as no code.
  EXPECT_EQ(DaemonState::fromJSON(JSON::parse(R"({"kind":"pairing","server":"s"})")),
            DaemonState::pairing("s"));
  // "unknown" is itself a raw value, so it reads as unknown without the fallback.
  EXPECT_EQ(DaemonState::fromJSON(JSON::parse(R"({"kind":"unpaired","why":"unknown"})")),
            DaemonState::unpaired(UnpairedWhy::unknown));
  // A missing why, or one that is not a string, throws instead of falling back.
  EXPECT_THROW(DaemonState::fromJSON(JSON::parse(R"({"kind":"unpaired"})")), DecodeError);
  EXPECT_THROW(DaemonState::fromJSON(JSON::parse(R"({"kind":"unpaired","why":3})")), DecodeError);

  EXPECT_EQ(unpairedWhyFromRawValue("unknown"), UnpairedWhy::unknown);
  EXPECT_EQ(unpairedWhyFromRawValue("code_gone"), UnpairedWhy::codeGone);
  // Matching is case-sensitive.
  EXPECT_EQ(unpairedWhyFromRawValue("Removed"), std::nullopt);
}

TEST(DaemonStateTest, Descriptions) {
  const auto now = system_clock::time_point(seconds(1735787045)) +
                   milliseconds(678);  // 2025-01-02T03:04:05.678Z
  // A paired state waiting to retry at the given time, on attempt 1.
  auto waiting = [](const char* until) {
    return DaemonState::paired("s", "h", HostSnapshot::waiting(1, until, "network"));
  };
  // Unknown reasons read like new ones. A connecting host reads as a first connection only at
  // attempt 0; any other attempt, even a negative one, reads as a reconnect. An unknown host kind
  // reads as connecting.
  const std::pair<DaemonState, const char*> cases[] = {
      {DaemonState::unpaired(UnpairedWhy::new_), "Not connected to Kelvane yet."},
      {DaemonState::unpaired(UnpairedWhy::unknown), "Not connected to Kelvane yet."},
      {DaemonState::unpaired(UnpairedWhy::unpaired), "Disconnected from Kelvane."},
      {DaemonState::unpaired(UnpairedWhy::removed),
       "This computer was removed from your Kelvane account."},
      {DaemonState::unpaired(UnpairedWhy::codeGone), "The code expired before it was approved."},
      {DaemonState::unpaired(UnpairedWhy::cancelled), "Pairing was cancelled."},
      {DaemonState::unpaired(UnpairedWhy::failed),
       "Kelvane could not be reached. Check your connection and try again."},
      {DaemonState::pairing("s"), "Asking Kelvane for a code."},
      {DaemonState::pairing("s", code1), "Waiting for you to approve this computer."},
      {DaemonState::paired("s", "h", HostSnapshot::connecting(0)), "Connecting to Kelvane."},
      {DaemonState::paired("s", "h", HostSnapshot::connecting(5)), "Reconnecting to Kelvane."},
      {DaemonState::paired("s", "h", HostSnapshot::connecting(-1)), "Reconnecting to Kelvane."},
      {DaemonState::paired("s", "h", onlineHost),
       "Connected. Kelvane can reach Studio on this computer."},
      {DaemonState::paired("s", "h", HostSnapshot::outdated(2)),
       "Kelvane needs a newer version of this app."},
      {DaemonState::paired("s", "h", HostSnapshot::unknown("x")), "Connecting to Kelvane."},
      {DaemonState::unknown("x"), "Kelvane is doing something this app does not know yet."},
      {waiting("2025-01-02T03:04:05.878Z"), "Connection lost. Trying again in 1s."},   // +0.2 s
      {waiting("2025-01-02T03:04:05.678Z"), "Connection lost. Trying again in 1s."},   // now
      {waiting("2025-01-02T03:04:06.678Z"), "Connection lost. Trying again in 1s."},   // +1 s
      {waiting("2025-01-02T03:04:06.679Z"), "Connection lost. Trying again in 2s."},   // +1.001 s
      {waiting("2025-01-02T03:05:35.678Z"), "Connection lost. Trying again in 90s."},  // +90 s
      {waiting("2025-01-02T03:05:36Z"), "Connection lost. Trying again in 91s."},  // whole seconds
      {waiting("2024-01-02T03:04:05.678Z"), "Connection lost. Trying again in 1s."},  // past
      {waiting(""), "Connection lost. Trying again in 1s."},
      {waiting("soon"), "Connection lost. Trying again in 1s."},
      {waiting("9999-12-31T23:59:59.999Z"), "Connection lost. Trying again in 251666513755s."},
  };
  // The retry sentences expect the time left rounded up to whole seconds, with a floor of 1s: 0.2
  // s and 0 s give 1s, and 1.001 s gives 2s. A past, empty or unparseable time also gives 1s, and
  // a far-future time gives its full count.
  for (const auto& [state, sentence] : cases)
    EXPECT_EQ(state.describe(now), sentence) << state.toJSON().encoded();
}

}  // namespace
}  // namespace kelvane::core
