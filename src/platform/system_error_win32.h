// Texts of Win32 and Winsock error codes, and an owned kernel handle.
//
// Windows-only and free of <windows.h>: a HANDLE is a void*, and an error
// code a 32-bit unsigned number. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/owned_handle.h"

namespace kiv::platform {

// The system's description of `code` and " (os error N)", for instance
// "The system cannot find the file specified. (os error 2)".
std::string system_error_text(uint32_t code);

// system_error_text of GetLastError() / WSAGetLastError().
std::string last_error_text();
std::string last_socket_error_text();

// What OwnedHandle needs of a kernel handle: null and INVALID_HANDLE_VALUE
// both count as no handle.
struct KernelHandleTraits {
  using Value = void*;
  static constexpr void* none = nullptr;
  static bool valid(void* handle);
  static void close(void* handle);
};

// A kernel handle closed on destruction.
using UniqueHandle = OwnedHandle<KernelHandleTraits>;

}  // namespace kiv::platform
