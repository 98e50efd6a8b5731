#pragma once

// The host's half of the capture program's line protocol, as pure functions:
// the bytes of a request line, and how each answer line is read. NativeView
// does the talking; everything here can be checked without a program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "host/studio/studio_ports.h"

namespace kelvane::host::studio {

// One request: the fields with "id" and "op" added, encoded compactly with
// sorted keys and "/" unescaped, and one line feed.
std::string viewRequestLine(std::int64_t id, std::string_view op, core::JSON::Object fields);

// An answer line that names a request: a JSON object whose "id" is an integer
// (or an integral number). Anything else (noise, event lines) gives none.
struct ViewReply {
  std::int64_t id = 0;
  core::JSON line;
};
std::optional<ViewReply> readViewReply(std::string_view bytes);

// The failure an answer reports: only an "error" that is a string counts.
std::optional<ViewError> replyError(const core::JSON& line);

// The readers of each op's answer. Only JSON booleans are true or false;
// integers may be written as integral numbers. Each throws ViewError where a
// required member is missing or of another type.
ViewTarget readTarget(const core::JSON& line);
ViewAnswer readOffer(const core::JSON& line, int sentFps);
std::string readEditor(const core::JSON& line);
bool readGone(const core::JSON& line);
bool readMinimized(const core::JSON& line);
std::vector<std::uint8_t> readFrame(const core::JSON& line);
std::string readRecordPath(const core::JSON& line);

// Standard base64 (RFC 4648 alphabet, padded, length a multiple of four, no
// line breaks or other characters); none when the text breaks any rule.
std::optional<std::vector<std::uint8_t>> decodeStandardBase64(std::string_view text);

// Whether a path is one the capture program could have written a recording
// to: absolute and already in its plain form, directly inside `folder`, and
// named "vistrel-" + 16 base64url characters + ".mp4". Lexical only; the file
// itself is checked when it is opened.
bool isRecordingPath(std::string_view path, std::string_view folder);

// Reads a recording the capture program answered and deletes it. Only a path
// that passes isRecordingPath and opens (without following a symbolic link)
// as a regular file owned by this user is read and deleted; anything else is
// left alone. The file is deleted even when reading it fails or it is larger
// than `limit`. None for every failure.
std::optional<std::vector<std::uint8_t>> takeRecording(const std::string& path,
                                                       const std::string& folder,
                                                       std::uint64_t limit);

// Deletes a recording that nobody will read, under the same checks.
void discardRecording(const std::string& path, const std::string& folder);

}  // namespace kelvane::host::studio
