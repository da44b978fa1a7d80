// The texts that CreateProcessW takes: the command line and the environment
// block, both UTF-16.
//
// Windows-only and free of <windows.h>, so the tests can check the exact
// buffers. Thread-safe, pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"

namespace kiv::platform {

// The command line of the hand-off spawn: the executable's path text (unpaired
// surrogates become U+FFFD) in double quotes, then for each argument a space
// and the argument in double quotes, then a NUL. Nothing is escaped, so the
// caller must not pass a double quote, nor an argument that ends with a
// backslash.
std::vector<wchar_t> build_command_line(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args);

// One "name=value" NUL-terminated entry per pair in the given order, then one
// more NUL. nullopt for an empty list (the child inherits the caller's
// environment).
std::optional<std::vector<wchar_t>> build_environment_block(const std::vector<EnvPair>& env);

// A command line that the child's C runtime splits back into exactly `exe`
// and `args`, whatever they hold (quotes and backslashes are escaped by the
// rules of CommandLineToArgvW). Ends in a NUL.
std::vector<wchar_t> build_quoted_command_line(const std::wstring& exe,
                                               const std::vector<std::string>& args);

}  // namespace kiv::platform
