/*
 * Serves the same three questions through Win32 calls, converting between UTF-8 and wide text at
 * the edges. Starting a process takes one command line instead of an argument vector, so each
 * argument is quoted before being joined.
 */
#include "platform/site_host.h"

#include <winsock2.h>
#include <windows.h>

#include "platform/path_text.h"
#include "platform/system_error_win32.h"
#include "platform/wide_text_win32.h"

namespace kiv::platform {

namespace {

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: a\"b holds one, so 1 * 2 + 1 = 3 are written
    // before the quote, while a\b keeps its one.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled, or the last would escape the closing quote.
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

std::optional<std::string> host_name() {
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return std::nullopt;
  return wide_to_utf8(std::wstring_view(name, size));
}

Result<> check_private_file(const std::filesystem::path& file) {
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail(Error::refused("cannot read " + path_to_utf8_lossy(file)));
  return {};
}

Result<uint32_t> start_detached(const std::filesystem::path& exe,
                                const std::vector<std::string>& args,
                                const std::filesystem::path& /*log*/) {
  std::wstring line = quoted(exe.wstring());
  for (const auto& a : args) line += L" " + quoted(utf8_to_wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer of line.
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return fail(Error::io("CreateProcessW failed (err=" + std::to_string(GetLastError()) + ")"));
  // Closing both handles only gives up our references; the child runs on.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<uint32_t>(pi.dwProcessId);
}

}  // namespace kiv::platform
