// The agent info record on whatever bytes a perch's info.json may hold.
// Properties:
// - parse_info never fails other than by an error value;
// - a record it accepts serialises to text that parses back to the same
//   record, and that text is stable (serialising again gives it unchanged);
// - mark_busy on the file leaves an unparsable file byte for byte as it was,
//   and turns a parsable one into the same record with the pid "BUSY" and
//   every other member of the file, unknown keys included, in its place;
// - read_info_pid gives a pid exactly when the record parses with a number.
// update_project_history is run on the same bytes for its silence on every
// failure: it may only add names to a JSON object.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/dorvery.h"
#include "common/info_json.h"
#include "common/json_limited.h"
#include "common/project_history.h"
#include "common/types.h"
#include "fuzz_support.h"
#include "platform/env.h"

namespace {

constexpr std::string_view kAgent = "fuzz-agent";

kiv::fuzz::ScratchDir& home() {
  static kiv::fuzz::ScratchDir dir("info");
  return dir;
}

void check_round_trip(const kiv::InfoJson& info) {
  const std::string text = kiv::serialize_info(info);
  auto again = kiv::parse_info(text);
  KIV_FUZZ_CHECK(again.has_value());
  KIV_FUZZ_CHECK(*again == info);
  KIV_FUZZ_CHECK(kiv::serialize_info(*again) == text);
}

void check_mark_busy(const std::filesystem::path& file, std::string_view bytes,
                     const kiv::Result<kiv::InfoJson>& parsed) {
  kiv::fuzz::write_bytes(file, bytes);
  kiv::mark_busy(file);
  const std::string now = kiv::fuzz::read_bytes(file);
  if (!parsed) {
    KIV_FUZZ_CHECK(now == bytes);
    return;
  }
  auto busy = kiv::parse_info(now);
  KIV_FUZZ_CHECK(busy.has_value());
  auto expected = *parsed;
  expected.pid = kiv::PidValue{std::string("BUSY")};
  KIV_FUZZ_CHECK(*busy == expected);
  auto members = kiv::parse_json_limited<nlohmann::ordered_json>(bytes);
  members["pid"] = "BUSY";
  KIV_FUZZ_CHECK(kiv::parse_json_limited<nlohmann::ordered_json>(now) == members);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KIV_FUZZ_CHECK(kiv::platform::set_env("KIV_HOME", home().path().string()));
  std::filesystem::create_directories(kiv::perch_dir(kiv::resolve_home_and_dorvery(), kAgent));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = kiv::parse_info(bytes);
  if (parsed) check_round_trip(*parsed);

  const auto perch = kiv::perch_dir(kiv::resolve_home_and_dorvery(), kAgent);
  const auto file = kiv::info_path(perch);
  kiv::fuzz::write_bytes(file, bytes);
  auto pid = kiv::read_info_pid(perch);
  const bool numeric = parsed && parsed->pid.is_number();
  KIV_FUZZ_CHECK(pid.has_value() == numeric);
  if (numeric) KIV_FUZZ_CHECK(*pid == std::get<uint32_t>(parsed->pid.value));

  check_mark_busy(file, bytes, parsed);

  kiv::fuzz::write_bytes(file, bytes);
  kiv::update_project_history(file, {"fuzz-project"});
  const std::string merged = kiv::fuzz::read_bytes(file);
  if (merged != bytes) KIV_FUZZ_CHECK(merged.find("fuzz-project") != std::string::npos);
  return 0;
}
