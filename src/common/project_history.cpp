#include "common/project_history.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/utf8.h"
#include "common/file_util.h"
#include "common/json_limited.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The nearest directory from `start` upwards that holds an entry ".git"
// (a directory, or the file of a work tree or submodule).
std::optional<fs::path> repository_root(const fs::path& start) {
  fs::path dir = start;
  while (true) {
    std::error_code ec;
    const auto status = fs::status(dir / ".git", ec);
    if (!ec && fs::exists(status)) return dir;
    if (!dir.has_relative_path()) return std::nullopt;  // the root of the file system
    fs::path parent = dir.parent_path();
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

// The last component of `dir` as text, when it has one that is valid text.
std::optional<std::string> folder_name(const fs::path& dir) {
  const fs::path name = dir.filename();
  if (name.empty()) return std::nullopt;
  return platform::path_to_utf8(name);
}

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

// Appends the names that `history` lacks; true when anything was added.
bool merge_names(nlohmann::ordered_json& history, const std::vector<std::string>& names) {
  std::set<std::string> known;
  for (const auto& element : history)
    if (element.is_string()) known.insert(element.get<std::string>());
  bool changed = false;
  for (const auto& name : names) {
    if (!known.insert(name).second) continue;
    history.push_back(name);
    changed = true;
  }
  return changed;
}

}  // namespace

std::vector<std::string> project_names() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  std::optional<std::string> root_name;
  if (auto root = repository_root(cwd)) root_name = folder_name(*root);
  if (!root_name) {
    if (auto name = folder_name(cwd)) return {*name};
    return {};
  }
  std::vector<std::string> names{*root_name};
  if (auto remote = remote_repo_name(cwd); remote && *remote != *root_name)
    names.push_back(*remote);
  return names;
}

std::optional<std::string> remote_repo_name(const fs::path& dir) {
  const auto dir_text = platform::path_to_utf8(dir);
  if (!dir_text) return std::nullopt;
  const auto run = platform::run_captured("git", {"-C", *dir_text, "remote", "get-url", "origin"});
  if (!run || run->exit_code != 0) return std::nullopt;
  if (!is_valid_utf8(run->output)) return std::nullopt;
  return repo_name_from_url(trim_white_space(run->output));
}

std::optional<std::string> repo_name_from_url(std::string_view url) {
  if (url.empty()) return std::nullopt;
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos)
    url.remove_prefix(slash + 1);
  if (const auto colon = url.rfind(':'); colon != std::string_view::npos)
    url.remove_prefix(colon + 1);
  constexpr std::string_view kSuffix = ".git";
  if (url.ends_with(kSuffix)) url.remove_suffix(kSuffix.size());
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

void update_project_history(const fs::path& path, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const auto text = read_whole_file(path);
  if (!text) return;
  auto document = parse_json_limited<nlohmann::ordered_json>(*text);
  if (!document.is_object()) return;  // a parse failure gives a discarded value

  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  if (auto found = document.find("project_history"); found != document.end() && found->is_array())
    history = *found;
  if (!merge_names(history, names)) return;
  // operator[] keeps an existing member in its place and appends a new one.
  document["project_history"] = std::move(history);

  std::string serialized;
  try {
    serialized = document.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a name that is not valid UTF-8
  }
  (void)write_whole_file(path, serialized);
}

}  // namespace kiv
