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

// Go-style "%v" of a boolean.
inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace kelvane::vistrel
