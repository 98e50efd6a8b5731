/*
 * Turns the app's view of the host into the single MenuSummary the menu shows. summarize
 * dispatches on the kind of link. A connected link then goes through its daemon state: unpaired,
 * pairing, paired, or a state this app does not know. For a paired host it goes on through the
 * host snapshot, any running work and the Studio checks, and a clock note is appended last. Every
 * path builds its summary through the row and item helpers, so fields set nowhere keep
 * MenuSummary's defaults. motion reads the same link for the icon's animation, and setupStepsURL
 * builds the address that paired attention rows carry.
 */
#include "core/menu_summary.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>

#include "core/utf8.h"

namespace kelvane::core {

namespace {

// ICU holds text as UTF-16; this appends its UTF-8 form to an empty string.
std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The service's reason for a lost link as a sentence: trimmed of blanks, the
// first character in upper case, closed with a full stop when it has none.
std::string sentence(std::string_view reason) {
  // Only spaces and tabs count as blanks, so a trailing line break stays in the text and the full
  // stop goes after it.
  const auto first = reason.find_first_not_of(" \t");
  // An empty or all-blank reason gives a fixed sentence rather than an empty detail.
  if (first == std::string_view::npos) return "Kelvane could not be reached.";
  const auto last = reason.find_last_not_of(" \t");

  // last - first + 1 is the trimmed length: for two spaces, "network is down" and a tab, first is
  // 2 and last is 16, so 15 bytes remain.
  const std::string text = sanitizedUtf8(reason.substr(first, last - first + 1));
  // Only the first character is upper-cased, through ICU with the root locale. Its upper case can
  // be longer than the character itself, so the rest is cut at head.size() of the sanitized text,
  // not at the converted length.
  const std::string_view head = leadingCharacters(text, 1);
  icu::UnicodeString upper = icu::UnicodeString::fromUTF8(
      icu::StringPiece(head.data(), static_cast<int32_t>(head.size())));
  upper.toUpper(icu::Locale::getRoot());
  std::string out = toUtf8(upper) + text.substr(head.size());
  // The check looks at the last whole character, so text already ending in a full stop,
  // exclamation mark or question mark is left as it is.
  const std::string_view tail = lastCharacter(text);
  if (tail != "." && tail != "!" && tail != "?") out += '.';
  return out;
}

// The named wording needs a present account with a present, non-empty Roblox name. An absent
// account, an absent name or an empty name all give the generic wording.
std::string signInHint(const std::optional<HelloAccount>& account) {
  if (account && account->robloxName && !account->robloxName->empty()) {
    return "Sign in to Studio as " + *account->robloxName +
           " so your agent works with your places.";
  }
  return "Sign in to Studio with the Roblox account linked to Kelvane so your agent works with "
         "your places.";
}

// Sets only the headline fields. code, canDisconnect, canCancel, work, hint and setupSteps keep
// their defaults for callers to fill in afterwards.
MenuSummary row(std::string title, std::string detail, Tone tone,
                std::optional<MenuItem> primary = std::nullopt) {
  MenuSummary s;
  s.title = std::move(title);
  s.detail = std::move(detail);
  s.tone = tone;
  s.primary = std::move(primary);
  return s;
}

MenuItem item(std::string label, MenuAction action) {
  return {std::move(label), std::move(action)};
}

// Only removed, codeGone and failed have a sentence of their own. Every other reason falls through
// to the general description with a prompt to connect.
std::string unpairedDetail(UnpairedWhy why) {
  switch (why) {
    case UnpairedWhy::removed:
      return "This computer was removed from your Kelvane account.";
    case UnpairedWhy::codeGone:
      return "The code ran out before it was approved.";
    case UnpairedWhy::failed:
      return "Connecting did not finish. Try again.";
    case UnpairedWhy::new_:
    case UnpairedWhy::unpaired:
    case UnpairedWhy::cancelled:
    case UnpairedWhy::unknown:
      break;
  }
  return std::string(whatItDoes) + " Connect it to your account to start.";
}

// Only a startable host gets the Start Host action. The other two cases tell the user what to do
// by hand and carry no primary item.
MenuSummary noHostRow(HostAvailability availability) {
  switch (availability) {
    case HostAvailability::outsideApplications:
      return row("Not running",
                 "Move Kelvane.app into ~/Applications or /Applications, then open it again.",
                 Tone::attention);
    case HostAvailability::notBundled:
      return row("Not running", "Run `Kelvane host run` to start it.", Tone::attention);
    case HostAvailability::startable:
      break;
  }
  return row("Not running", "The part of Kelvane that talks to Studio is not running.",
             Tone::attention, item("Start Host", MenuAction::startHost()));
}

MenuSummary pairingRow(const DaemonState::Pairing& pairing) {
  // Until the service hands out a code, the row offers only Cancel. Once a code exists, the
  // primary action opens its verification address and cancelling is offered through canCancel
  // instead.
  if (!pairing.code) {
    return row("Connecting", "Asking Kelvane for a code.", Tone::busy,
               item("Cancel", MenuAction::cancel()));
  }
  MenuSummary s =
      row("Approve in your browser", std::string(pairingDetail), Tone::busy,
          item("Open Approval Page", MenuAction::openApproval(pairing.code->verificationUrl)));
  // The tests expect eight characters to be shown as two groups of four joined by a hyphen, and
  // six characters to be shown whole.
  s.code = pairing.code->display();
  s.canCancel = true;
  return s;
}

// An online host with nothing to do: the first Studio problem, else ready.
MenuSummary studioRow(const DaemonStatus& status) {
  // The checks run in a fixed order and the first match wins: outdated, not installed, MCP off
  // with nothing open, another account with a window open, signed out, then Ready by window count.
  const DaemonStatus::Studio& studio = status.studio;
  // An absent count reads as zero, so the MCP-off check can still fire while the other-account
  // check cannot.
  const std::int64_t open = studio.open.value_or(0);
  if (studio.outdated) {
    return row("Update Roblox Studio", "Open Studio once so it updates, then come back.",
               Tone::attention, item("Open Studio", MenuAction::openStudio()));
  }
  if (!studio.installed) {
    return row("Roblox Studio is not installed", "Get Roblox Studio, open it once, then come back.",
               Tone::attention, item("Get Studio", MenuAction::getStudio()));
  }
  // With a window open, MCP off is passed over: one open window with mcpOff set reads as Ready.
  if (studio.mcpOff && open == 0) {
    MenuSummary s = row(std::string(mcpOffTitle), std::string(mcpSteps), Tone::attention,
                        item("Open Studio", MenuAction::openStudio()));
    s.hint = std::string(mcpElsewhere);
    return s;
  }
  // A count of at least one is required, so another account with the count absent or zero reads as
  // Ready.
  if (studio.otherAccount && open >= 1) {
    return row("Studio is signed in as someone else", signInHint(status.account), Tone::attention,
               item("Show Studio", MenuAction::openStudio()));
  }
  if (studio.signedOut) {
    return row("Studio is signed out", signInHint(status.account), Tone::attention,
               item("Open Studio", MenuAction::openStudio()));
  }
  // The count picks the wording: 0 offers to open Studio, 1 names the open Studio, and 3 gives "3
  // open Studio windows".
  if (open == 0) {
    return row("Ready", "Your agent opens Studio here when it needs it.", Tone::good,
               item("Open Studio", MenuAction::openStudio()));
  }
  if (open == 1) return row("Ready", "Your agent can work in the open Studio.", Tone::good);
  return row("Ready", "Your agent can work in " + std::to_string(open) + " open Studio windows.",
             Tone::good);
}

MenuSummary workRow(const std::vector<StudioWork>& work,
                    std::chrono::system_clock::time_point now) {
  // Title and tone come from the combined motion of all entries. The detail joins one sentence per
  // entry, in order.
  const Motion m = motion(work, now);
  std::string title =
      m == Motion::still ? "Ready" : (m == Motion::opening ? "Opening Studio" : "Working");
  MenuSummary s;
  for (const StudioWork& entry : work) {
    WorkLine line = workLine(entry, now);
    // Entries are separated by a space, with none before the first.
    if (!s.detail.empty()) s.detail += ' ';
    s.detail += line.place + ": " + line.doing + ".";
    s.work.push_back(std::move(line));
  }
  s.title = std::move(title);
  s.tone = m == Motion::still ? Tone::good : Tone::busy;
  s.primary = item("Show Studio", MenuAction::openStudio());
  return s;
}

MenuSummary pairedRow(const DaemonStatus& status, const DaemonState::Paired& paired,
                      std::chrono::system_clock::time_point now) {
  MenuSummary s;
  // Connecting, waiting, outdated and unknown snapshots are checked before work, so work and the
  // Studio checks show only for the snapshot kinds left over.
  if (paired.host.as<HostSnapshot::Connecting>()) {
    s = row("Connecting", "Reaching Kelvane.", Tone::busy);
  } else if (const auto* waiting = paired.host.as<HostSnapshot::Waiting>()) {
    s = row("Offline", sentence(waiting->reason) + " Trying again shortly.", Tone::attention);
  } else if (paired.host.as<HostSnapshot::Outdated>()) {
    s = row("Update Kelvane", "Kelvane changed how computers connect.", Tone::attention);
  } else if (paired.host.as<HostSnapshot::Unknown>()) {
    s = row("Connected", "The host is newer than this app.", Tone::quiet);
  } else if (!status.work.empty()) {
    s = workRow(status.work, now);
  } else {
    s = studioRow(status);
    // Only a Studio row that needs attention gets setup steps, and only when an address can be
    // built from the server and the host id.
    if (s.tone == Tone::attention) s.setupSteps = setupStepsURL(paired.server, paired.hostId);
  }
  // Every paired row, whichever branch built it, lets the user disconnect.
  s.canDisconnect = true;
  return s;
}

MenuSummary stateRow(const DaemonStatus& status, std::chrono::system_clock::time_point now) {
  const DaemonState& state = status.state;
  // Among unpaired reasons, only removed is an attention row; every unpaired reason offers
  // Connect.
  if (const auto* unpaired = state.as<DaemonState::Unpaired>()) {
    return row("Not connected", unpairedDetail(unpaired->why),
               unpaired->why == UnpairedWhy::removed ? Tone::attention : Tone::quiet,
               item("Connect to Kelvane", MenuAction::connect()));
  }
  if (const auto* pairing = state.as<DaemonState::Pairing>()) return pairingRow(*pairing);
  if (const auto* paired = state.as<DaemonState::Paired>()) return pairedRow(status, *paired, now);
  // A state this app does not recognise ends here: the row asks for an update and still allows
  // disconnecting.
  MenuSummary s = row("Update Kelvane", "The host is newer than this app.", Tone::attention);
  s.canDisconnect = true;
  return s;
}

// A wrong clock the host found to be the cause goes beside what it caused.
MenuSummary connectedRow(const DaemonStatus& status, std::chrono::system_clock::time_point now) {
  MenuSummary s = stateRow(status, now);
  // The note goes after whatever detail the state produced, with a space only when that detail is
  // not empty. It lifts the tone to attention and leaves the title and primary item as they were.
  if (const auto note = status.clockNote()) {
    s.detail += (s.detail.empty() ? "" : " ") + *note + ".";
    if (s.tone != Tone::attention) s.tone = Tone::attention;
  }
  return s;
}

}  // namespace

MenuSummary summarize(const Link& link, std::chrono::system_clock::time_point now) {
  if (const auto* noHost = link.as<Link::NoHost>()) return noHostRow(noHost->availability);
  if (const auto* connected = link.as<Link::Connected>())
    return connectedRow(connected->status, now);
  if (link.as<Link::NeedsApproval>()) {
    // The user turned the host's service off; the action turns it on again.
    return row("Allow Kelvane",
               "Kelvane's background service is turned off. Turn it on so Kelvane can run in the "
               "background.",
               Tone::attention, item("Turn On", MenuAction::openLoginItems()));
  }
  // Looking, the one link kind not matched above, ends here.
  return row("Starting", "Looking for the Kelvane host on this computer.", Tone::busy);
}

Motion motion(const Link& link, std::chrono::system_clock::time_point now) {
  const auto* connected = link.as<Link::Connected>();
  if (!connected) return Motion::still;
  const auto* paired = connected->status.state.as<DaemonState::Paired>();
  // A connected host that is paired but not online stays still even when work is listed.
  if (!paired || !paired->host.as<HostSnapshot::Online>()) return Motion::still;
  return motion(connected->status.work, now);
}

std::optional<std::string> setupStepsURL(std::string_view server, std::string_view hostId) {
  // An empty host id gives no address before the server is even parsed.
  if (hostId.empty()) return std::nullopt;
  const auto parsed = boost::urls::parse_uri_reference(server);
  if (!parsed) return std::nullopt;
  // The scheme test is a case-sensitive prefix match, so an upper-case HTTPS scheme is refused
  // while http and https pass.
  if (!parsed->has_scheme() || !parsed->scheme().starts_with("http")) return std::nullopt;
  // A reference with no authority, or with an empty host such as three slashes after the scheme,
  // is refused.
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  boost::urls::url url(*parsed);
  // The server's path and query are replaced, while its port and any fragment stay. A server with
  // port 8443, path /app/home and query x=1 keeps the port and gets path /connect-studio with
  // query computer=h1.
  url.set_path("/connect-studio");
  url.remove_query();
  // append percent-encodes the id, so "a b&c=d" becomes a%20b%26c=d and cannot add a parameter of
  // its own.
  url.params().append({"computer", hostId});
  return std::string(url.buffer());
}

}  // namespace kelvane::core
