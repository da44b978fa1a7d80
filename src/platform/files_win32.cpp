// File replacement, flushing and locking through Win32.
#include "platform/files.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/path_text.h"
#include "platform/system_error_win32.h"

namespace kiv::platform {

namespace {

HANDLE as_handle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

Error path_error(const std::filesystem::path& path, const std::string& cause) {
  return Error::io(path_to_utf8_lossy(path) + ": " + cause);
}

// A reader that holds the target open without delete sharing (as the C
// runtime's streams do) makes a replacing rename fail for the moment it reads;
// so does a virus scanner. Such a failure is retried for about half a second.
bool transient_sharing_error(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (true once done) again while it fails with a transient
// sharing error, for about half a second; the last error otherwise. An entry
// that is a directory refuses access for good and is not waited for.
template <typename Attempt>
[[nodiscard]] Result<> retry_sharing_errors(const std::filesystem::path& path, Attempt attempt) {
  constexpr int kAttempts = 20;
  for (int tried = 1;; ++tried) {
    if (attempt()) return {};
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool directory =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!transient_sharing_error(error) || directory || tried == kAttempts)
      return fail(path_error(path, system_error_text(error)));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace

Result<> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return retry_sharing_errors(to, [&] {
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
}

Result<> write_empty_file(const std::filesystem::path& path) {
  return retry_sharing_errors(path, [&] {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.valid() && CloseHandle(file.release()) != 0;
  });
}

Result<> remove_file(const std::filesystem::path& path) {
  return retry_sharing_errors(path, [&] {
    if (DeleteFileW(path.c_str())) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    SetLastError(error);
    return false;
  });
}

Result<> write_new_file(const std::filesystem::path& path, std::string_view content) {
  // CREATE_NEW fails on every existing entry, a symbolic link included, and
  // so never writes through one.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(path_error(path, last_error_text()));
  std::string cause;
  while (!content.empty() && cause.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), content.data(), chunk, &written, nullptr))
      cause = last_error_text();
    else if (written == 0)
      cause = "no bytes written";
    content.remove_prefix(written);
  }
  if (!CloseHandle(file.release()) && cause.empty()) cause = last_error_text();
  if (cause.empty()) return {};
  (void)DeleteFileW(path.c_str());
  return fail(path_error(path, cause));
}

Result<> flush_file(const std::filesystem::path& path) {
  // Windows cannot flush a directory; its entries are the file system's own
  // journalled metadata.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(path_error(path, last_error_text()));
  if (!FlushFileBuffers(file.get())) return fail(path_error(path, last_error_text()));
  return {};
}

namespace {

// The lock file, created when missing, shared so that other lockers can open it.
[[nodiscard]] Result<UniqueHandle> open_lock_file(const std::filesystem::path& lock_file) {
  UniqueHandle file(CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!file.valid()) return fail(path_error(lock_file, last_error_text()));
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never its target; a
  // lock file that is a link is then refused.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return fail(path_error(lock_file, last_error_text()));
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(path_error(lock_file, "the lock file is a link"));
  return file;
}

// Takes the lock of the open `file`, waiting at most `limit`.
[[nodiscard]] Result<intptr_t> lock_within(UniqueHandle file, const std::filesystem::path& path,
                                           std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    OVERLAPPED whole_file{};
    if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole_file))
      return reinterpret_cast<intptr_t>(file.release());
    if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING)
      return fail(path_error(path, last_error_text()));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(Error::timed_out("the lock stayed held"));
    Sleep(1);  // short: a waiter that sleeps long loses the lock to busy writers
  }
}

}  // namespace

Result<FileLock> FileLock::acquire_within(const std::filesystem::path& lock_file,
                                          std::chrono::milliseconds limit) {
  KIV_TRY_ASSIGN(auto opened, open_lock_file(lock_file));
  KIV_TRY_ASSIGN(auto locked, lock_within(std::move(opened), lock_file, limit));
  return FileLock(locked);
}

namespace {

// The file that stands for a directory: opened without delete sharing, so
// that while it is held nobody removes or renames it, or renames the
// directory it is in. A link there is opened itself, never its target.
HANDLE open_standing_file(const std::filesystem::path& file) {
  return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                     nullptr);
}

bool is_link(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes what is at `file` when it is no plain file: a link (to a file or a
// directory) or an empty directory. Whether something was removed. A held
// lock file refuses its removal, so a listener that raced here first keeps
// its lock.
bool remove_odd_entry(const std::filesystem::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!directory && !link) return false;
  return directory ? RemoveDirectoryW(file.c_str()) != 0 : DeleteFileW(file.c_str()) != 0;
}

[[nodiscard]] Result<UniqueHandle> open_standing_file_safely(const std::filesystem::path& file) {
  for (int tried = 0; tried < 3; ++tried) {
    UniqueHandle opened(open_standing_file(file));
    if (opened.valid() && !is_link(opened.get())) return opened;
    const DWORD error = opened.valid() ? ERROR_CANT_ACCESS_FILE : GetLastError();
    opened = UniqueHandle();
    if (!remove_odd_entry(file)) {
      SetLastError(error);
      break;
    }
  }
  return fail(path_error(file, last_error_text()));
}

}  // namespace

Result<FileLock> FileLock::lock_directory_within(const std::filesystem::path& dir,
                                                 const std::filesystem::path& lock_name,
                                                 std::chrono::milliseconds limit) {
  const auto file = dir / lock_name;
  KIV_TRY_ASSIGN(auto opened, open_standing_file_safely(file));
  KIV_TRY_ASSIGN(auto locked, lock_within(std::move(opened), file, limit));
  return FileLock(locked, file);
}

// Windows refuses to remove or rename the held file, or to rename its
// folder; wine allows the folder's rename, which this look sees.
bool FileLock::still_at_its_path() const {
  if (path_.empty() || !handle_.valid()) return true;
  BY_HANDLE_FILE_INFORMATION held{};
  if (!GetFileInformationByHandle(as_handle(handle_.get()), &held)) return true;  // cannot tell
  auto now = file_identity(path_);
  return now && now->device == held.dwVolumeSerialNumber &&
         now->index == ((static_cast<uint64_t>(held.nFileIndexHigh) << 32) | held.nFileIndexLow);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_file) {
  KIV_TRY_ASSIGN(UniqueHandle file, open_lock_file(lock_file));
  OVERLAPPED whole_file{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file))
    return fail(path_error(lock_file, last_error_text()));
  return FileLock(reinterpret_cast<intptr_t>(file.release()));
}

void FileLockTraits::close(intptr_t handle) {
  OVERLAPPED whole_file{};
  UnlockFileEx(as_handle(handle), 0, MAXDWORD, MAXDWORD, &whole_file);
  CloseHandle(as_handle(handle));
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // No access asked and every sharing granted: the look never gets in the way
  // of another process's open, and a directory opens too.
  UniqueHandle file(CreateFileW(path.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<> create_private_directories(const std::filesystem::path& dir) {
  // The home lies below the user's profile, whose access list already keeps
  // other users out; new folders inherit it.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(path_error(dir, ec.message()));
  return {};
}

}  // namespace kiv::platform
