// File operations that the standard library does not give portably.
//
// Thread-safety: the lock serialises processes and threads alike; the other
// calls keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/owned_handle.h"

namespace kiv::platform {

// Renames `from` onto `to`, replacing an existing `to` atomically
// (Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING).
[[nodiscard]] Result<> replace_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Creates `path`, which must not exist, and writes `content` into it. An
// existing entry of that name, a symbolic link included, is never opened or
// followed: the call fails instead (O_CREAT | O_EXCL / CREATE_NEW). Fails too
// when any byte cannot be written (a full disk, a file size limit) or the
// file cannot be closed; the partial file is then removed.
[[nodiscard]] Result<> write_new_file(const std::filesystem::path& path, std::string_view content);

// Creates an empty file at `path` or cuts an existing one to zero length; the
// parent must exist. Windows: the file is opened sharing deletion, so that a
// removal by another process while it is open is not refused, and an open
// refused because another process holds the file or its removal is pending is
// tried again for about half a second, as replace_file does.
[[nodiscard]] Result<> write_empty_file(const std::filesystem::path& path);

// Removes a file or a symbolic link, never a directory; a missing entry
// counts as removed. Windows: a removal refused because another process holds
// the file open is tried again for about half a second.
[[nodiscard]] Result<> remove_file(const std::filesystem::path& path);

// Opens `path` and asks the file system to write it to disk (fsync /
// FlushFileBuffers).
[[nodiscard]] Result<> flush_file(const std::filesystem::path& path);

// An exclusive advisory lock on a lock file, held until destruction.
// POSIX: flock; Windows: LockFileEx. The lock file is created when missing and
// never removed. A lock file that is a symbolic link is not followed: opening
// it fails, so nothing is ever created or opened through it.
// What OwnedHandle needs of a held lock; each platform's file releases one.
struct FileLockTraits : IntptrHandleTraits {
  static void close(intptr_t handle);
};

class FileLock {
 public:
  // Blocks until the lock is held. An error when the file cannot be opened.
  [[nodiscard]] static Result<FileLock> acquire(const std::filesystem::path& lock_file);
  // Waits at most `limit` for the lock; ErrorKind::timed_out when another
  // holder keeps it that long.
  [[nodiscard]] static Result<FileLock> acquire_within(const std::filesystem::path& lock_file,
                                                       std::chrono::milliseconds limit);
  // An exclusive lock that stands for the directory `dir` itself, which must
  // exist, waiting at most `limit` (ErrorKind::timed_out when another holder
  // keeps it that long). No change to the names inside `dir` defeats it:
  // POSIX flocks the directory, and `lock_name` is not used. Windows, which
  // locks no directory, locks the file `dir`/`lock_name` opened without
  // delete sharing, so that nobody can remove or rename it, or `dir`, while
  // it is held; an entry of that name that is no plain file (a link, an
  // empty directory) is removed and the file made anew, never followed. Any
  // other error means the lock cannot be had here at all.
  [[nodiscard]] static Result<FileLock> lock_directory_within(
      const std::filesystem::path& dir, const std::filesystem::path& lock_name,
      std::chrono::milliseconds limit);
  // Whether the name the lock was taken at still leads to the file (or the
  // directory) it holds; false once that was removed, renamed or replaced.
  // A lock made by acquire or acquire_within answers true. Two metadata reads.
  bool still_at_its_path() const;

 private:
  explicit FileLock(intptr_t handle, std::filesystem::path path = {})
      : handle_(handle), path_(std::move(path)) {}
  OwnedHandle<FileLockTraits> handle_;
  // The name taken, for still_at_its_path; empty where it is not watched.
  std::filesystem::path path_;
};

// Which file a name leads to: equal values name the same file, so a name
// that was removed and made anew reads as another file.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file (or directory) at `path`, links followed; absent
// when there is none or it cannot be read. POSIX: st_dev and st_ino; Windows:
// the volume serial and the file index.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Creates `dir` with every missing parent. On POSIX new directories get mode
// 0700, because everything below the home is private to its user.
[[nodiscard]] Result<> create_private_directories(const std::filesystem::path& dir);

}  // namespace kiv::platform
