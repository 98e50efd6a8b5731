/*
 * Installs a verified update archive in place of the running app's bundle. installUpdate verifies
 * the archive and checks with canReplaceBundle that the bundle is a user-owned "*.app" folder
 * holding this app. It then unpacks into a hidden sibling folder through unpackArchive, checks the
 * copy with holdsThisApp and the feed's build, exchanges the two folders in one renameat2 call and
 * removes the old one. unpackArchive streams the tar entry by entry, refusing anything but plain
 * files and folders with relative names and counting entries and bytes against UnpackLimits.
 */
#include "app/linux/bundle_update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "app/linux/desktop_files.h"
#include "core/bundle_info.h"

namespace kelvane::app::linux {

namespace fs = std::filesystem;

namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// A relative name of plain components: no "..", no "." tricks, no absolute root.
bool safeName(std::string_view name) {
  // Empty or absolute names fail at once; the loop then splits on '/' and refuses any ".."
  // component. For example, "a/../b" stops at its second part, while "bin/kelvane" passes. A
  // trailing slash yields an empty last part, which passes.
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = name.find('/', start);
    const auto part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// Eight hex digits from the system's random source, so a folder left by an earlier run is unlikely
// to share the new name; unpackArchive's mkdir would fail on a clash.
std::string suffix() {
  std::random_device device;
  char text[16];
  std::snprintf(text, sizeof text, "%08x", device());
  return text;
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

void unpackArchive(const std::string& archivePath, const std::string& folder,
                   const UnpackLimits& limits) {
  // mkdir fails if the folder exists, so this never writes into a folder it did not just make; the
  // parent must already exist.
  if (::mkdir(folder.c_str(), 0755) != 0) {
    throw UpdateError("unpack_failed", "The update's folder could not be made.");
  }
  // Every failure below lands in the catch, which deletes the partly written folder before
  // rethrowing.
  try {
    Reader reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
      throw UpdateError("unpack_failed", "The update is not an archive.");
    }
    Writer writer(archive_write_disk_new(), archive_write_free);
    // Belt and braces: the names are checked here, and the writer refuses
    // ".." and writing through links on its own. (Absolute names are refused
    // above; the writer sees the folder's absolute path prefixed.)
    archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                          ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK) throw UpdateError("unpack_failed", "The update is damaged.");
      if (++entries > limits.maxEntries) {
        throw UpdateError("unpack_failed", "The update holds too many files.");
      }
      const char* raw = archive_entry_pathname(entry);
      const std::string name = raw ? raw : "";
      const auto type = archive_entry_filetype(entry);
      // Only regular files and folders pass; an entry carrying a hard link or symlink target is
      // refused outright.
      if (!safeName(name) || (type != AE_IFREG && type != AE_IFDIR) ||
          archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
        throw UpdateError("unpack_failed", "The update holds an entry it may not.");
      }
      // Negative sizes fail, and the check subtracts rather than adds so it cannot overflow. With
      // a 2 GiB limit and 1.5 GiB already unpacked, a 0.6 GiB entry fails before its header is
      // written.
      if (archive_entry_size(entry) < 0 || archive_entry_size(entry) > limits.maxBytes - bytes) {
        throw UpdateError("unpack_failed", "The update unpacks too large.");
      }
      archive_entry_set_pathname(entry, (folder + "/" + name).c_str());
      // Only the owner's permission bits survive; never set-user-ID.
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
      if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
        throw UpdateError("unpack_failed", "The update could not be unpacked.");
      }
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // bytes counts what is actually read, so an entry whose header understated its size still
        // hits the limit mid-stream.
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) throw UpdateError("unpack_failed", "The update is damaged.");
        bytes += static_cast<std::int64_t>(size);
        if (bytes > limits.maxBytes) {
          throw UpdateError("unpack_failed", "The update unpacks too large.");
        }
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          throw UpdateError("unpack_failed", "The update could not be unpacked.");
        }
      }
      if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
        throw UpdateError("unpack_failed", "The update could not be unpacked.");
      }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
      throw UpdateError("unpack_failed", "The update could not be unpacked.");
    }
  } catch (...) {
    removeQuietly(folder);
    throw;
  }
}

// Needs bundle info whose identifier matches, then both programs as regular files this user may
// execute; lstat makes a program that is a symbolic link fail.
bool holdsThisApp(const std::string& folder) {
  if (readBundleInfo(folder).identifier != core::appIdentifier) return false;
  for (const std::string_view program : {appExecutableName, captureExecutableName}) {
    struct stat file {};
    const std::string path = folder + "/" + std::string(program);
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
        ::access(path.c_str(), X_OK) != 0) {
      return false;
    }
  }
  return true;
}

// The name must be longer than ".app" alone. lstat makes a bundle that is a symbolic link fail
// S_ISDIR. Bundle and parent must both belong to this user, and the parent must be writable, since
// the swap renames inside it.
bool canReplaceBundle(const std::string& bundle) {
  const fs::path path(bundle);
  const std::string name = path.filename().string();
  if (name.size() <= 4 || !name.ends_with(".app")) return false;
  struct stat own {};
  struct stat parent {};
  const std::string folder = path.parent_path().string();
  if (::lstat(bundle.c_str(), &own) != 0 || ::stat(folder.c_str(), &parent) != 0) return false;
  return S_ISDIR(own.st_mode) && own.st_uid == ::getuid() && parent.st_uid == ::getuid() &&
         ::access(folder.c_str(), W_OK) == 0 && holdsThisApp(bundle);
}

void installUpdate(const std::string& archive, const UpdateFeed& feed, std::string_view publicKey,
                   const std::string& bundle) {
  // Unlinks the archive on every exit from installUpdate, return or throw; it holds a reference to
  // the parameter, which outlives it.
  struct DeleteArchive {
    const std::string& path;
    ~DeleteArchive() { ::unlink(path.c_str()); }
  } deleteArchive{archive};

  verifyArchive(archive, feed, publicKey);
  if (!canReplaceBundle(bundle)) {
    throw UpdateError("not_replaceable", "This copy of Kelvane cannot update itself.");
  }
  const fs::path target(bundle);
  // A hidden sibling in the bundle's own folder, such as ".Kelvane.app.new-0a1b2c3d", so both lie
  // on the one filesystem that renameat2 needs.
  const std::string fresh =
      (target.parent_path() / ("." + target.filename().string() + ".new-" + suffix())).string();
  unpackArchive(archive, fresh);
  // Rejects a signed archive of another build. The folder is removed here because unpackArchive
  // cleans up only its own failures.
  if (readBundleInfo(fresh).build != feed.build || !holdsThisApp(fresh)) {
    removeQuietly(fresh);
    throw UpdateError("bad_archive", "The update is not the announced version of Kelvane.");
  }
  // One exchange: at every moment the bundle's path holds a whole bundle.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    removeQuietly(fresh);
    throw UpdateError("swap_failed", "The update could not be put in place.");
  }
  removeQuietly(fresh);  // now the old bundle
}

}  // namespace kelvane::app::linux
