// Texts of Win32 and Winsock error codes, and an owned kernel handle.
//
// Windows-only and free of <windows.h>: a HANDLE is a void*, and an error
// code a 32-bit unsigned number. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace kiv::platform {

// The system's description of `code` and " (os error N)", for instance
// "The system cannot find the file specified. (os error 2)".
std::string system_error_text(uint32_t code);

// system_error_text of GetLastError() / WSAGetLastError().
std::string last_error_text();
std::string last_socket_error_text();

// A kernel handle closed on destruction. Null and INVALID_HANDLE_VALUE both
// count as no handle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  void* get() const { return handle_; }
  bool valid() const;
  void* release() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(void* handle = nullptr);

 private:
  void* handle_ = nullptr;
};

}  // namespace kiv::platform
