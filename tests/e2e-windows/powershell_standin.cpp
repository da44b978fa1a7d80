// A stand-in for Windows PowerShell 5.1 (powershell.exe), test machinery of
// the Windows end-to-end suite only: it is installed as
// C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe in the suite's
// wine prefix, where wine's own powershell.exe prints nothing at all.
//
// It is NOT PowerShell. It logs every call (one JSON line each, to the file
// named by KIV_STANDIN_LOG) and runs only the simplest command forms, judged
// the way Windows PowerShell 5.1 parses them:
//   "C:/path/x.exe" args      a parse error: a string followed by a word is
//                             "Unexpected token 'args' in expression or
//                             statement." (exit 1)
//   & "C:/path/x.exe" args    the call operator: runs the program
//   name args                 a command found along PATH through PATHEXT;
//                             a .cmd or .bat runs through cmd /c
//   'text' or "text"          an expression: writes the text
//   Start-Sleep -Seconds N    waits N seconds (the one cmdlet it knows)
// Statements may be joined by ';' or new lines. A command of any other form
// (pipelines, redirections, variables, cmdlets, script blocks) is refused
// with "powershell stand-in: unsupported" and exit 1, so that a test never
// passes on a form this program merely guessed at.
//
// Claude Code hands its commands over wrapped: the PowerShell tool's through
// a launcher, -Command "...Invoke-Expression -Command $__claudeCodeScript"
// with the script in CLAUDE_CODE_SHELL_LAUNCHER_SCRIPT, a monitor's as that
// script itself after -Command; either way the command sits in Claude Code's
// own prelude (encoding and preference settings) and epilogue
// (exit code, and the working folder written to a file). The stand-in knows
// these two wrappers by their text: it skips the prelude, runs the command as
// above, writes the working folder where the epilogue names and exits with
// the command's exit code. Claude Code also runs a script that asks the
// PowerShell parser about each command; the stand-in does not answer it
// (exit 1, nothing printed), which Claude Code accepts for allowed tools.
//
// What a pass with it proves: that the command Claude Code ran has one of
// these forms and that the program it names ran with these arguments. It
// proves nothing about real PowerShell: its quoting rules beyond these forms,
// its profile, execution policy, $ErrorActionPreference, output encoding,
// the parser's real JSON, or how it reports errors.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

std::wstring env(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void log_line(const std::string& kind, const std::string& command, const std::wstring& whole) {
  std::wstring path = env(L"KIV_STANDIN_LOG");
  if (path.empty()) return;
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string line =
      "{\"kind\":" + json_string(kind) + ",\"command\":" + json_string(command) +
      ",\"launcher\":" + json_string(utf8(env(L"CLAUDE_CODE_SHELL_LAUNCHER_SCRIPT"))) +
      ",\"cmdline\":" + json_string(utf8(whole)) + "}\n";
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
}

void write_out(DWORD which, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::optional<std::wstring> from_base64_utf16(const std::wstring& b64) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (wchar_t c : b64) {
    if (c == L'=') break;
    auto at = alphabet.find(static_cast<char>(c));
    if (c > 127 || at == std::string::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  std::wstring out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return out;
}

// One word of a statement: its text and whether it was a quoted string.
struct Token {
  std::wstring text;
  bool quoted = false;
  bool call_operator = false;
};

// The statements of a command (split at ';' and new lines), each a list of
// tokens; nullopt where the command holds anything this program does not run.
std::optional<std::vector<std::vector<Token>>> tokenize(const std::wstring& command) {
  std::vector<std::vector<Token>> statements(1);
  size_t i = 0;
  while (i < command.size()) {
    wchar_t c = command[i];
    if (c == L' ' || c == L'\t' || c == L'\r') {
      ++i;
    } else if (c == L';' || c == L'\n') {
      if (!statements.back().empty()) statements.emplace_back();
      ++i;
    } else if (c == L'\'' || c == L'"') {
      Token t{L"", true};
      ++i;
      while (i < command.size() && command[i] != c) {
        if (c == L'"' && (command[i] == L'$' || command[i] == L'`')) return std::nullopt;
        t.text += command[i++];
      }
      if (i >= command.size()) return std::nullopt;
      ++i;
      if (i < command.size() && command[i] != L' ' && command[i] != L'\t' && command[i] != L';' &&
          command[i] != L'\n' && command[i] != L'\r')
        return std::nullopt;
      statements.back().push_back(t);
    } else if (c == L'&' && statements.back().empty()) {
      statements.back().push_back(Token{L"&", false, true});
      ++i;
    } else {
      Token t;
      while (i < command.size() && command[i] != L' ' && command[i] != L'\t' &&
             command[i] != L';' && command[i] != L'\n' && command[i] != L'\r') {
        wchar_t d = command[i];
        if (d == L'|' || d == L'>' || d == L'<' || d == L'$' || d == L'`' || d == L'(' ||
            d == L')' || d == L'{' || d == L'}' || d == L'@' || d == L'&' || d == L'"' ||
            d == L'\'' || d == L',')
          return std::nullopt;
        t.text += d;
        ++i;
      }
      statements.back().push_back(t);
    }
  }
  if (statements.back().empty()) statements.pop_back();
  return statements;
}

bool is_file(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::wstring::npos) end = s.size();
    if (end > start) parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

// A command name found as PowerShell finds an external program: a path as
// it stands, else each folder of PATH with each extension of PATHEXT.
std::optional<std::wstring> find_program(const std::wstring& name) {
  std::wstring pathext = env(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  auto exts = split(pathext, L';');
  auto with_ext = [&](const std::wstring& base) -> std::optional<std::wstring> {
    for (const auto& ext : exts) {
      if (lower(base).ends_with(lower(ext)) && is_file(base)) return base;
    }
    for (const auto& ext : exts) {
      if (is_file(base + ext)) return base + ext;
    }
    return std::nullopt;
  };
  if (name.find_first_of(L"/\\:") != std::wstring::npos) return with_ext(name);
  for (const auto& dir : split(env(L"PATH"), L';')) {
    if (auto found = with_ext(dir + L"\\" + name)) return found;
  }
  return std::nullopt;
}

// A command line for CreateProcessW, quoted as the C runtime splits it.
std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

DWORD run_program(const std::wstring& program, const std::vector<Token>& args) {
  std::wstring line;
  std::wstring application = program;
  std::wstring ext = lower(program.substr(program.find_last_of(L'.') == std::wstring::npos
                                              ? program.size()
                                              : program.find_last_of(L'.')));
  if (ext == L".cmd" || ext == L".bat") {
    // As PowerShell runs a batch file: cmd /c "<the whole line>".
    std::wstring system_dir(MAX_PATH, L'\0');
    system_dir.resize(GetSystemDirectoryW(system_dir.data(), MAX_PATH));
    application = system_dir + L"\\cmd.exe";
    std::wstring inner = quote_arg(program);
    for (const auto& a : args) inner += L" " + quote_arg(a.text);
    line = L"cmd.exe /c \"" + inner + L"\"";
  } else {
    line = quote_arg(program);
    for (const auto& a : args) line += L" " + quote_arg(a.text);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    write_out(STD_ERROR_HANDLE, "powershell stand-in: cannot start " + utf8(program) + "\r\n");
    return 1;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return code;
}

// Runs one statement; its exit code (PowerShell's $LASTEXITCODE).
DWORD run_statement(const std::vector<Token>& st) {
  size_t first = st[0].call_operator ? 1 : 0;
  if (first >= st.size()) {
    write_out(STD_ERROR_HANDLE, "powershell stand-in: unsupported: '&' names no command\r\n");
    return 1;
  }
  if (!st[0].call_operator && st[0].quoted) {
    if (st.size() > 1) {
      write_out(STD_ERROR_HANDLE, "At line:1 char:1\r\nUnexpected token '" + utf8(st[1].text) +
                                      "' in expression or statement.\r\n"
                                      "    + CategoryInfo          : ParserError: (:) [], "
                                      "ParentContainsErrorRecordException\r\n"
                                      "    + FullyQualifiedErrorId : UnexpectedToken\r\n");
      return 1;
    }
    write_out(STD_OUTPUT_HANDLE, utf8(st[0].text) + "\r\n");
    return 0;
  }
  if (!st[0].call_operator && lower(st[0].text) == L"start-sleep") {
    if (st.size() == 3 && lower(st[1].text) == L"-seconds") {
      Sleep(static_cast<DWORD>(_wtoi(st[2].text.c_str())) * 1000);
      return 0;
    }
    write_out(STD_ERROR_HANDLE,
              "powershell stand-in: unsupported: Start-Sleep takes -Seconds N here\r\n");
    return 1;
  }
  auto program = find_program(st[first].text);
  if (!program) {
    write_out(STD_ERROR_HANDLE,
              utf8(st[first].text) + " : The term '" + utf8(st[first].text) +
                  "' is not recognized as the name of a cmdlet, function, script file, or "
                  "operable program.\r\n");
    return 1;
  }
  return run_program(*program,
                     std::vector<Token>(st.begin() + static_cast<long>(first) + 1, st.end()));
}

// The text after -Command or -EncodedCommand, if any.
std::optional<std::wstring> command_of(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring a = lower(argv[i]);
    if ((a == L"-command" || a == L"-c") && i + 1 < argc) {
      std::wstring rest;
      for (int j = i + 1; j < argc; ++j) rest += (j > i + 1 ? L" " : L"") + std::wstring(argv[j]);
      return rest;
    }
    if ((a == L"-encodedcommand" || a == L"-e" || a == L"-enc") && i + 1 < argc)
      return from_base64_utf16(argv[i + 1]);
  }
  return std::nullopt;
}

constexpr wchar_t kLauncherTail[] = L"Invoke-Expression -Command $__claudeCodeScript";
constexpr wchar_t kPreludeLast[] =
    L"if ($ExecutionContext.SessionState.LanguageMode -eq 'FullLanguage') {";
constexpr wchar_t kEpilogue[] = L"\n; $_ec = ";
constexpr wchar_t kPwdFile[] = L"Out-File -FilePath '";

// Claude Code's wrapped command: what lies between its prelude and its
// epilogue, and the file the epilogue writes the working folder to.
struct Wrapped {
  std::wstring command;
  std::wstring pwd_file;
};

std::optional<Wrapped> unwrap(const std::wstring& script) {
  size_t epilogue = script.find(kEpilogue);
  size_t last = script.find(kPreludeLast);
  if (epilogue == std::wstring::npos || last == std::wstring::npos || last > epilogue)
    return std::nullopt;
  int depth = 0;
  size_t i = last;
  for (; i < epilogue; ++i) {
    if (script[i] == L'{') ++depth;
    if (script[i] == L'}' && --depth == 0) break;
  }
  if (i >= epilogue || script.compare(i + 1, 2, L"; ") != 0) return std::nullopt;
  Wrapped w{script.substr(i + 3, epilogue - i - 3), L""};
  size_t pwd = script.find(kPwdFile, epilogue);
  if (pwd != std::wstring::npos) {
    size_t start = pwd + std::wstring(kPwdFile).size();
    size_t end = script.find(L'\'', start);
    if (end != std::wstring::npos) w.pwd_file = script.substr(start, end - start);
  }
  return w;
}

void write_pwd(const std::wstring& file) {
  if (file.empty()) return;
  std::wstring cwd(MAX_PATH * 4, L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  HANDLE f = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string text = utf8(cwd);
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring whole = GetCommandLineW();
  auto command = command_of(argc, argv);
  if (!command) {
    log_line("no-command", "", whole);
    write_out(STD_ERROR_HANDLE, "powershell stand-in: unsupported: no -Command\r\n");
    return 1;
  }
  if (command->find(L"Language.Parser]::ParseInput(") != std::wstring::npos) {
    log_line("parser", "", whole);
    return 1;
  }
  // The tool's commands come through the launcher, the monitors' as the
  // wrapped script itself.
  std::wstring pwd_file;
  if (command->ends_with(kLauncherTail)) command = env(L"CLAUDE_CODE_SHELL_LAUNCHER_SCRIPT");
  if (auto wrapped = unwrap(*command)) {
    command = wrapped->command;
    pwd_file = wrapped->pwd_file;
  }
  auto statements = tokenize(*command);
  if (!statements) {
    log_line("unsupported", utf8(*command), whole);
    write_out(STD_ERROR_HANDLE, "powershell stand-in: unsupported: " + utf8(*command) + "\r\n");
    return 1;
  }
  log_line("run", utf8(*command), whole);
  DWORD code = 0;
  for (const auto& st : *statements) code = run_statement(st);
  write_pwd(pwd_file);
  return static_cast<int>(code);
}
