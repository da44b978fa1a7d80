#include "common/version.h"

#include <cstddef>
#include <string>

namespace kiv {
namespace {

constexpr std::string_view kPrefix = "kiv v";

// volatile: each read goes to these bytes, so no use of the version can be
// built from immediate values that a patch of the stored text would miss.
volatile const char kStoredText[] = "kiv v" KIV_VERSION;

const std::string& stored_text() {
  static const std::string text = [] {
    std::string copy;
    for (std::size_t i = 0; i + 1 < sizeof kStoredText && kStoredText[i] != '\0'; ++i) {
      copy.push_back(kStoredText[i]);
    }
    return copy;
  }();
  return text;
}

}  // namespace

std::string_view version() {
  std::string_view text = stored_text();
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return text;
}

std::string_view version_text() { return stored_text(); }

}  // namespace kiv
