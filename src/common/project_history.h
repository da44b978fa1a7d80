// The project names of the working directory and their merge into an agent's
// info.json. Nothing here fails: every error gives fewer names or no write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// 0, 1 or 2 names: the repository root's folder name and the origin's
// repository name when it differs, or the current folder's name outside a
// repository.
std::vector<std::string> project_names();

// Runs "git -C dir remote get-url origin" and applies repo_name_from_url.
std::optional<std::string> remote_repo_name(const std::filesystem::path& dir);

// The last path segment of a remote address, without one ".git" suffix.
std::optional<std::string> repo_name_from_url(std::string_view url);

// Appends the names not yet present to the "project_history" array of the
// info record at `info`, keeping every other member and the key order. Silent
// on every failure.
void update_project_history(const std::filesystem::path& info,
                            const std::vector<std::string>& names);

}  // namespace kiv
