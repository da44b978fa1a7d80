/*
 * Carries out file replacement, creation, removal, flushing and locking with POSIX calls, turning
 * a failed call's errno into an error that names the path. Taking a lock means opening a
 * descriptor, getting an flock on it and handing the descriptor to a FileLock, whose handle closes
 * it and so ends the lock. The timed locks share one polling helper, whereas the untimed one
 * blocks inside flock. Only a directory lock remembers its path, which is later compared with the
 * held descriptor by device and inode.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path_text.h"
#include "platform/posix_support.h"

namespace kiv::platform {

namespace fs = std::filesystem;

namespace {
Error path_error(std::string_view what, const fs::path& path, int err) {
  return posix::errno_error(std::string(what) + " " + path_to_utf8_lossy(path), err);
}
}  // namespace

Result<> replace_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(path_error("cannot rename to", to, errno));
  return {};
}

Result<> write_new_file(const fs::path& path, std::string_view content) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(path_error("cannot create", path, errno));
  posix::UniqueFd fd(raw);
  int err = 0;
  while (!content.empty()) {
    ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that returns 0 sets no errno, so ENOSPC is reported in its place.
      err = written < 0 ? errno : ENOSPC;
      break;
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  // Some file systems report a full disk only when the file is closed.
  if (::close(fd.release()) != 0 && err == 0) err = errno;
  if (err == 0) return {};
  (void)::unlink(path.c_str());
  // Uses the saved err, because unlink may have overwritten errno by now.
  return fail(path_error("cannot write", path, err));
}

Result<> write_empty_file(const fs::path& path) {
  int raw = -1;
  do {
    // No O_EXCL or O_NOFOLLOW here, unlike write_new_file: an existing file is truncated, and a
    // symbolic link is followed to its target.
    raw = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(path_error("cannot write", path, errno));
  if (::close(raw) != 0) return fail(path_error("cannot write", path, errno));
  return {};
}

Result<> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(path_error("cannot remove", path, errno));
}

Result<> flush_file(const fs::path& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(path_error("cannot open", path, errno));
  if (::fsync(fd.get()) != 0) return fail(path_error("cannot flush", path, errno));
  return {};
}

namespace {

[[nodiscard]] Result<int> open_lock_file(const fs::path& lock_file) {
  int fd = -1;
  do {
    // An flock lasts while any copy of its descriptor is open, so O_CLOEXEC keeps a program
    // started by exec from holding the lock on.
    fd = ::open(lock_file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(path_error("cannot open lock file", lock_file, errno));
  return fd;
}

// Takes the flock of the open `fd`, waiting at most `limit`; `fd` is closed
// on failure.
[[nodiscard]] Result<int> flock_within(int fd, const fs::path& path,
                                       std::chrono::milliseconds limit) {
  // Closes the descriptor on every error return; the release at the end passes it to the caller
  // still open.
  posix::UniqueFd owner(fd);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The first attempt comes before any look at the deadline, so a limit of 0 still takes a free
  // lock.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(path_error("cannot lock", path, errno));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(Error::timed_out("the lock " + path.string() + " stayed held"));
    ::usleep(1000);  // short: a waiter that sleeps long loses the lock to busy writers
  }
  return owner.release();
}

}  // namespace

Result<FileLock> FileLock::acquire_within(const fs::path& lock_file,
                                          std::chrono::milliseconds limit) {
  KIV_TRY_ASSIGN(auto fd, open_lock_file(lock_file));
  KIV_TRY_ASSIGN(auto locked, flock_within(fd, lock_file, limit));
  return FileLock(locked);
}

// A directory takes a flock like a file, and holding its descriptor keeps
// the lock whatever happens to the names inside it.
Result<FileLock> FileLock::lock_directory_within(const fs::path& dir, const fs::path& /*lock_name*/,
                                                 std::chrono::milliseconds limit) {
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(path_error("cannot open directory", dir, errno));
  KIV_TRY_ASSIGN(auto locked, flock_within(fd, dir, limit));
  // Keeps dir so that still_at_its_path has a name to check.
  return FileLock(locked, dir);
}

bool FileLock::still_at_its_path() const {
  if (path_.empty() || !handle_.valid()) return true;
  struct stat held {};
  if (::fstat(static_cast<int>(handle_.get()), &held) != 0) return true;  // cannot tell
  auto now = file_identity(path_);
  // The open descriptor keeps the old inode from being reused, so a directory removed and made
  // anew under the same name shows a different index and gives false.
  return now && now->device == static_cast<uint64_t>(held.st_dev) &&
         now->index == static_cast<uint64_t>(held.st_ino);
}

Result<FileLock> FileLock::acquire(const fs::path& lock_file) {
  KIV_TRY_ASSIGN(int fd, open_lock_file(lock_file));
  posix::UniqueFd owner(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(path_error("cannot lock", lock_file, errno));
  }
  return FileLock(owner.release());
}

// Closing the descriptor releases the flock.
void FileLockTraits::close(intptr_t handle) { ::close(static_cast<int>(handle)); }

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

Result<> create_private_directories(const fs::path& dir) {
  // The loop below would run zero times for an empty path and report success.
  if (dir.empty()) return fail(Error::invalid_argument("cannot create a directory of no name"));
  fs::path partial;
  // For "/a/b" the parts are "/", "a" and "b": the root is skipped, then "/a" and "/a/b" are made
  // in turn. A trailing slash yields an empty last part, skipped too.
  for (const auto& part : dir) {
    partial /= part;
    if (part == partial.root_path() || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved before stat, which may overwrite errno.
    int err = errno;
    struct stat info {};
    // An existing directory counts whatever mkdir reported (EEXIST, or EACCES /
    // EROFS on a parent the user may not write).
    if (::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // EEXIST at this point means the name is taken by something that does not lead to a directory,
    // which ENOTDIR says more clearly.
    if (err == EEXIST) err = ENOTDIR;
    return fail(path_error("cannot create directory", partial, err));
  }
  return {};
}

}  // namespace kiv::platform
