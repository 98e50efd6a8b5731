#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kelvane::vistrel {

// Writes "vistrel HH:MM:SS.uuuuuu <message>" (local time) as one line to the
// log sink, standard error unless a test replaced it.
void logLine(std::string_view message);

// Replaces where log lines go (the whole formatted line, line feed included);
// an empty function restores standard error.
void setLogSink(std::function<void(const std::string&)> sink);

// Writes all of `bytes` to `fd`, going on after partial writes and after a
// signal interrupts one, so a line is never left half-written. False when a
// write fails for any other reason.
bool writeAll(int fd, std::string_view bytes);

// Go-style "%v" of a boolean.
inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace kelvane::vistrel
