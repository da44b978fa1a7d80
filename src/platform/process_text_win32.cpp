#include "platform/process_text_win32.h"

#include "platform/wide_text_win32.h"

namespace kiv::platform {

namespace {

void append(std::vector<wchar_t>& out, std::wstring_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void append_plain_quoted(std::vector<wchar_t>& out, std::wstring_view text) {
  out.push_back(L'"');
  append(out, text);
  out.push_back(L'"');
}

// CommandLineToArgvW's rules: backslashes are literal unless they precede a
// quote, where 2n backslashes give n and a quote ends the argument, and 2n+1
// backslashes give n and a literal quote.
void append_escaped(std::vector<wchar_t>& out, std::wstring_view text) {
  out.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.insert(out.end(), backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.insert(out.end(), backslashes * 2, L'\\');
  out.push_back(L'"');
}

}  // namespace

std::vector<wchar_t> build_command_line(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args) {
  std::vector<wchar_t> line;
  append_plain_quoted(line, wide_lossy(exe.native()));
  for (const auto& arg : args) {
    line.push_back(L' ');
    append_plain_quoted(line, utf8_to_wide(arg));
  }
  line.push_back(L'\0');
  return line;
}

std::optional<std::vector<wchar_t>> build_environment_block(const std::vector<EnvPair>& env) {
  if (env.empty()) return std::nullopt;
  std::vector<wchar_t> block;
  for (const auto& pair : env) {
    append(block, utf8_to_wide(pair.name));
    block.push_back(L'=');
    append(block, utf8_to_wide(pair.value));
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::vector<wchar_t> build_quoted_command_line(const std::wstring& exe,
                                               const std::vector<std::string>& args) {
  std::vector<wchar_t> line;
  // The program name is parsed by other rules (no escapes at all); a path
  // holds no quote, so plain quotes are right for it.
  append_plain_quoted(line, exe);
  for (const auto& arg : args) {
    line.push_back(L' ');
    append_escaped(line, utf8_to_wide(arg));
  }
  line.push_back(L'\0');
  return line;
}

}  // namespace kiv::platform
