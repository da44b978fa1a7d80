/*
 * Turns Win32 and Winsock error numbers into one line of text by asking the system for its
 * message, trimming the end and appending the number. It also supplies the validity test and close
 * call behind owned kernel handles.
 */
#include "platform/system_error_win32.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/wide_text_win32.h"

namespace kiv::platform {

std::string system_error_text(uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer),
      0, nullptr);
  std::wstring text;
  if (length > 0 && buffer != nullptr) text.assign(buffer, length);
  // FormatMessageW allocated this buffer itself, so LocalFree must release it, and only after the
  // text has been copied out.
  if (buffer != nullptr) LocalFree(buffer);
  // System messages usually end in a line break, which would separate the message from the number
  // appended below.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  std::string out = text.empty() ? "Error" : wide_to_utf8_lossy(text);
  return out + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return system_error_text(GetLastError()); }

std::string last_socket_error_text() {
  return system_error_text(static_cast<uint32_t>(WSAGetLastError()));
}

bool KernelHandleTraits::valid(void* handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void KernelHandleTraits::close(void* handle) { CloseHandle(handle); }

}  // namespace kiv::platform
