/*
 * Finds the newest sign-in or sign-out event in Studio's log folder. It lists the folder, keeps
 * the well-named logs newest first, and tails each one from where the previous scan stopped.
 * Per-file progress (offset, unfinished tail, best mark) lives in reads_, which scan prunes to the
 * files still selected, so a file that drops out and later returns is read again from the start.
 * consume splits the bytes read into complete lines, and markOf turns a marker line into a state
 * and a millisecond time. latest runs scan on the strand, so only one scan touches reads_ at a
 * time.
 */
#include "host/studio/studio_log_sign_in.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/iso_time.h"
#include "core/utf8.h"
#include "host/foundation/on_strand.h"

namespace kelvane::host::studio {

namespace asio = boost::asio;

namespace {

// Everything on a line before this text is ignored, apart from the timestamp before the first
// comma; the trailing space is part of the match.
constexpr std::string_view marker = "[FLog::StudioKeyEvents] ";

struct Event {
  std::string_view text;
  SignInMark::State state;
};
// Prefixes compared with the text right after the marker, in order, and the first match wins;
// "login [end][failure] code 3" still matches because only the start is compared.
constexpr Event events[] = {
    {"login [end][success]", SignInMark::State::signedIn},
    {"login [end][failure]", SignInMark::State::signedOut},
    {"show login dialog [start]", SignInMark::State::signedOut},
};

// Every entry is listed, including "." and "..", and entries that are not files; a missing or
// unreadable folder gives an empty list rather than an error.
std::vector<std::string> folderNames(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

// The log files worth reading, newest first: "..._<stamp>_Studio_..._last.log"
// with a 16-character stamp ending in "Z".
std::vector<std::string> selected(const std::vector<std::string>& names) {
  // The stamp is kept beside its name for sorting. Example: in
  // "0.650.0.6500734_20250101T100000Z_Studio_6A3F2_last.log" the text before "_Studio_" ends in
  // "_20250101T100000Z", giving a 16-character stamp ending in Z.
  std::vector<std::pair<std::string, std::string>> stamped;
  for (const auto& name : names) {
    if (!name.ends_with("_last.log")) continue;
    auto studio = name.find("_Studio_");
    if (studio == std::string::npos) continue;
    std::string_view before(name.data(), studio);
    auto underscore = before.rfind('_');
    if (underscore == std::string_view::npos) continue;
    std::string_view stamp = before.substr(underscore + 1);
    if (stamp.size() != 16 || stamp.back() != 'Z') continue;
    stamped.emplace_back(std::string(stamp), name);
  }
  // Stamps compare as text; UTF-8 byte order is code point order.
  std::stable_sort(stamped.begin(), stamped.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  // After the descending sort, only the first maxFiles names survive; the stable sort keeps equal
  // stamps in listing order.
  for (std::size_t i = 0; i < stamped.size() && i < StudioLogSignIn::maxFiles; ++i)
    out.push_back(stamped[i].second);
  return out;
}

// The first marker on the line decides. The text after it must begin with a known event, and the
// text before the first comma must parse as an ISO date; otherwise there is no mark.
std::optional<SignInMark> markOf(std::string_view line) {
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  std::optional<SignInMark::State> state;
  for (const auto& event : events) {
    if (rest.starts_with(event.text)) {
      state = event.state;
      break;
    }
  }
  if (!state) return std::nullopt;
  auto comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto when = core::ISOTime::date(line.substr(0, comma));
  if (!when) return std::nullopt;
  return SignInMark{*state, core::ISOTime::ms(*when)};
}

// Reads the complete lines at the front of `carry` for marks and leaves the
// unfinished rest in it.
void consume(std::string& carry, std::optional<SignInMark>& mark) {
  // Only bytes up to and including the last newline form complete lines; with no newline yet,
  // everything waits in carry for the next read.
  auto last = carry.rfind('\n');
  if (last == std::string::npos) return;
  std::string_view complete(carry.data(), last + 1);
  std::size_t from = 0;
  for (;;) {
    // Looks for the marker instead of walking every line, then widens each hit to its line; the
    // next search starts after that line, so a second marker on one line is never decoded.
    auto hit = complete.find(marker, from);
    if (hit == std::string_view::npos) break;
    auto start = complete.rfind('\n', hit);
    start = start == std::string_view::npos ? 0 : start + 1;
    auto end = complete.find('\n', hit);
    std::string_view line = complete.substr(start, end - start);
    // Only lines with the marker are decoded; an undecodable one is skipped.
    if (core::isValidUtf8(line)) {
      auto found = markOf(line);
      // Uses >= so that, of two events at the same time, the later line wins.
      if (found && (!mark || found->at >= mark->at)) mark = found;
    }
    from = end + 1;
  }
  // Afterwards carry holds only the bytes after the last newline.
  carry.erase(0, last + 1);
}

}  // namespace

StudioLogSignIn::StudioLogSignIn(asio::any_io_executor executor, std::string directory)
    : strand_(asio::make_strand(std::move(executor))), directory_(std::move(directory)) {}

// Wraps scan in a coroutine and runs it on strand_, so concurrent callers are serialized and each
// sees reads_ as the previous call left it.
asio::awaitable<std::optional<SignInMark>> StudioLogSignIn::latest() {
  auto op = [](StudioLogSignIn* self) -> asio::awaitable<std::optional<SignInMark>> {
    co_return self->scan();
  }(this);
  co_return co_await foundation::onStrand(strand_, std::move(op));
}

// The selection is recomputed on each call, and saved progress for names outside it is dropped.
// The strict > keeps the first file on equal times, which is the one with the greater stamp.
std::optional<SignInMark> StudioLogSignIn::scan() {
  auto files = selected(folderNames(directory_));
  std::erase_if(reads_, [&](const auto& entry) {
    return std::find(files.begin(), files.end(), entry.first) == files.end();
  });
  std::optional<SignInMark> newest;
  for (const auto& name : files) {
    auto mark = readFile(name);
    if (mark && (!newest || mark->at > newest->at)) newest = mark;
  }
  return newest;
}

std::optional<SignInMark> StudioLogSignIn::readFile(const std::string& name) {
  // Starts from saved progress, or from offset 0 with no mark for a file not seen before.
  Read read = reads_.count(name) ? reads_[name] : Read{};
  std::string path = directory_ + "/" + name;
  // Non-blocking, and regular files only: a FIFO or device in the folder
  // must never hold up the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  // A file that cannot be opened, or is not regular, loses its saved progress and gives no mark.
  if (fd < 0) {
    reads_.erase(name);
    return std::nullopt;
  }
  off_t end = ::lseek(fd, 0, SEEK_END);
  std::uint64_t length = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  // A file shorter than the saved offset was rewritten, so offset, carry and mark all reset and
  // the old mark is forgotten.
  if (length < read.offset) read = Read{};  // truncated: start again
  ::lseek(fd, static_cast<off_t>(read.offset), SEEK_SET);
  std::string chunk(chunkBytes, '\0');
  // Reads only up to the length measured above; bytes appended meanwhile wait for the next call. A
  // failed or empty read stops early, keeping progress up to that point.
  while (read.offset < length) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    read.offset += static_cast<std::uint64_t>(n);
    read.carry.append(chunk.data(), static_cast<std::size_t>(n));
    consume(read.carry, read.mark);
  }
  ::close(fd);
  auto mark = read.mark;
  // Progress is saved even when nothing new arrived, so the mark persists across calls.
  reads_[name] = std::move(read);
  return mark;
}

}  // namespace kelvane::host::studio
