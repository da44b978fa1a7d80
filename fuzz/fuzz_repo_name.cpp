// repo_name_from_url, applied to whatever "git remote get-url origin" prints.
// Properties, for any text: a name, when there is one, is not empty, holds
// no "/" and no ":", and the text ends with it or with it and ".git"; there
// is none only for an empty text or one whose last segment is empty or
// exactly ".git".
#include <cstdint>
#include <string>

#include "common/project_history.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto name = kiv::repo_name_from_url(url);
  std::string_view segment = url;
  if (auto cut = segment.find_last_of("/:"); cut != std::string_view::npos)
    segment.remove_prefix(cut + 1);
  if (!name) {
    KIV_FUZZ_CHECK(segment.empty() || segment == ".git");
    return 0;
  }
  KIV_FUZZ_CHECK(!name->empty());
  KIV_FUZZ_CHECK(name->find_first_of("/:") == std::string::npos);
  KIV_FUZZ_CHECK(segment == *name || segment == *name + ".git");
  return 0;
}
