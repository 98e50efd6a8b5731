#pragma once

// The shared world of the Studio fakes: a JSON state file that the fake MCP
// server reads on every request and the fake Studio app edits, each under
// an flock, and a journal of every line the server received.

#include <functional>
#include <string>

#include "core/json.h"

namespace kelvane::testing {

// The state, or an empty object when the file is missing or unreadable.
core::JSON readFakeState(const std::string& path);
// Reads, changes and writes the state under one exclusive lock.
void editFakeState(const std::string& path, const std::function<void(core::JSON&)>& change);
// Appends one line (a line feed is added) under an exclusive lock.
void appendJournal(const std::string& path, const std::string& line);

}  // namespace kelvane::testing
