/*
 * Converts each port enum to and from its wire word through one small constant table per enum, and
 * builds the codes of the two error types. Two templates scan a table in either direction, so a
 * new enumerator needs its pair added here. Without that pair, its text falls back to the table's
 * first word and its word parses to none. StudioMcpError takes its code from its kind's word.
 * ViewError reduces any code to a small known set before building both its code and its message.
 */
#include "host/studio/studio_ports.h"

#include <array>
#include <utility>

namespace kelvane::host::studio {

namespace {

// Returns the value of the first pair whose word equals the text exactly, case included, so "HD"
// or "stale " gives none.
template <typename E, std::size_t N>
std::optional<E> fromTable(const std::array<std::pair<E, std::string_view>, N>& table,
                           std::string_view text) {
  for (const auto& [value, word] : table) {
    if (word == text) return value;
  }
  return std::nullopt;
}

template <typename E, std::size_t N>
std::string_view toText(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, word] : table) {
    if (v == value) return word;
  }
  // A value missing from the table reads as the first entry's word; an unlisted ViewPlayout, for
  // example, would read "adaptive". Every table here has at least two entries, so front() always
  // exists.
  return table.front().second;
}

constexpr std::array<std::pair<OpenStudio::Mode, std::string_view>, 2> modes{{
    {OpenStudio::Mode::edit, "edit"},
    {OpenStudio::Mode::play, "play"},
}};

constexpr std::array<std::pair<StudioMcpError::Kind, std::string_view>, 5> mcpKinds{{
    {StudioMcpError::Kind::unavailable, "unavailable"},
    {StudioMcpError::Kind::timeout, "timeout"},
    {StudioMcpError::Kind::rpc, "rpc"},
    {StudioMcpError::Kind::stale, "stale"},
    {StudioMcpError::Kind::closed, "closed"},
}};

constexpr std::array<std::pair<ViewQuality, std::string_view>, 2> qualities{{
    {ViewQuality::standard, "standard"},
    {ViewQuality::hd, "hd"},
}};

// The enumerator is spelled short_, but its word is plain "short", with no trailing underscore.
constexpr std::array<std::pair<ViewPlayout, std::string_view>, 3> playouts{{
    {ViewPlayout::adaptive, "adaptive"},
    {ViewPlayout::immediate, "immediate"},
    {ViewPlayout::short_, "short"},
}};

constexpr std::array<std::pair<ViewArea, std::string_view>, 2> areas{{
    {ViewArea::view, "view"},
    {ViewArea::window, "window"},
}};

// The words are snake case and do not copy the enumerator spelling: signedIn reads "signed_in".
constexpr std::array<std::pair<SignInMark::State, std::string_view>, 2> signInStates{{
    {SignInMark::State::signedIn, "signed_in"},
    {SignInMark::State::signedOut, "signed_out"},
}};

}  // namespace

std::string_view modeText(OpenStudio::Mode mode) { return toText(modes, mode); }
std::optional<OpenStudio::Mode> modeFromText(std::string_view text) {
  return fromTable(modes, text);
}

// The kind's word becomes the error code, so Kind::rpc gives the code "rpc"; the message passes
// through unchanged.
StudioMcpError::StudioMcpError(Kind kind, const std::string& message)
    : core::Error(std::string(kindText(kind)), message), kind_(kind) {}

std::string_view StudioMcpError::kindText(Kind kind) { return toText(mcpKinds, kind); }
std::optional<StudioMcpError::Kind> StudioMcpError::kindFromText(std::string_view text) {
  return fromTable(mcpKinds, text);
}

std::string_view viewQualityText(ViewQuality quality) { return toText(qualities, quality); }
std::optional<ViewQuality> viewQualityFromText(std::string_view text) {
  return fromTable(qualities, text);
}
std::string_view viewPlayoutText(ViewPlayout playout) { return toText(playouts, playout); }
std::optional<ViewPlayout> viewPlayoutFromText(std::string_view text) {
  return fromTable(playouts, text);
}
std::string_view viewAreaText(ViewArea area) { return toText(areas, area); }
std::optional<ViewArea> viewAreaFromText(std::string_view text) { return fromTable(areas, text); }

std::string_view signInStateText(SignInMark::State state) { return toText(signInStates, state); }
std::optional<SignInMark::State> signInStateFromText(std::string_view text) {
  return fromTable(signInStates, text);
}

std::string ViewError::normalized(std::string_view code) {
  // Only the exact word is kept; "not_ready " with a trailing space falls through and ends as
  // "viewport_unavailable".
  if (code == "not_ready") return std::string(code);
  // "viewport_" then one or more of a-z and "_": what the capture program's
  // own failure words look like; anything else is a failure we cannot name.
  constexpr std::string_view prefix = "viewport_";
  // The code must be longer than the prefix, so a bare "viewport_" is rejected. The loop then
  // rejects any later character outside a-z and "_", as with the 'M' in "viewport_Minimized" or
  // the '2' in "viewport_minimized2".
  bool known = code.size() > prefix.size() && code.substr(0, prefix.size()) == prefix;
  for (std::size_t i = prefix.size(); known && i < code.size(); ++i) {
    const char c = code[i];
    known = (c >= 'a' && c <= 'z') || c == '_';
  }
  return known ? std::string(code) : std::string("viewport_unavailable");
}

// Both calls to normalized give the same string, so code and message agree; "bad" yields the
// message "The live view failed: viewport_unavailable.".
ViewError::ViewError(std::string_view code)
    : core::Error(normalized(code), "The live view failed: " + normalized(code) + ".") {}

}  // namespace kelvane::host::studio
