/*
 * Converts between UTF-8 and UTF-16 through the system's conversion calls, measuring the output
 * first and then filling a string of that size. The strict and lossy routes to UTF-8 share one
 * helper and differ in the flags and in whether unpaired surrogates are replaced beforehand.
 */
#include "platform/wide_text_win32.h"

#include <winsock2.h>
#include <windows.h>

#include <climits>

namespace kiv::platform {

namespace {

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// WideCharToMultiByte with `flags`; nullopt when the system refuses the text.
std::optional<std::string> convert_to_utf8(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  // The system call takes its length as an int, so a longer text must be refused before the cast.
  if (text.size() > INT_MAX) return std::nullopt;
  int length = static_cast<int>(text.size());
  int needed =
      WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, flags, text.data(), length, out.data(), needed, nullptr,
                          nullptr) != needed)
    return std::nullopt;
  return out;
}

}  // namespace

std::wstring utf8_to_wide(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return std::wstring();
  int length = static_cast<int>(text.size());
  // Without MB_ERR_INVALID_CHARS ill-formed input becomes U+FFFD.
  int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), needed);
  return out;
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
  // With this flag an unpaired surrogate makes the measuring call return 0, which the helper turns
  // into nullopt.
  return convert_to_utf8(text, WC_ERR_INVALID_CHARS);
}

std::string wide_to_utf8_lossy(std::wstring_view text) {
  // Repairing first makes the result independent of how the system treats
  // unpaired surrogates without WC_ERR_INVALID_CHARS.
  std::wstring repaired = wide_lossy(text);
  return convert_to_utf8(repaired, 0).value_or(std::string());
}

std::wstring wide_lossy(std::wstring_view text) {
  std::wstring out;
  // Each unit read yields one unit written, so the length never changes.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    // D83D DE00 is copied whole, and the inner increment skips its low half. D83D 0041 becomes
    // FFFD 0041, because the second unit is examined afresh.
    if (is_high_surrogate(c) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      out.push_back(c);
      out.push_back(text[++i]);
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kiv::platform
