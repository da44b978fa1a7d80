// The pulse file reader and its writers on whatever bytes a pulse file may
// hold. Any process may write an agent's pulse file, so the listener meets
// arbitrary content there. Properties:
// - load_pulse_file never fails and gives only entries with valid UTF-8
//   messages;
// - what it gives survives write_pulse_file and a second load unchanged;
// - append_alarm keeps every alarm the file held: after it, the file holds
//   the entries read before, then the new one (an unreadable file counts as
//   holding none, and its bytes are kept beside it, unchanged);
// - removing the new alarm again as a fired entry gives back the entries
//   read before.
#include <cstdint>
#include <string>

#include "common/dorvery.h"
#include "dorv/pulse_file.h"
#include "fuzz_support.h"
#include "platform/env.h"

namespace {

using kiv::dorv::PulseEntry;

constexpr std::string_view kAgent = "fuzz-agent";
constexpr int64_t kNewEpoch = 1700000000;
constexpr std::string_view kNewMessage = "appended by the fuzzer";

kiv::fuzz::ScratchDir& home() {
  static kiv::fuzz::ScratchDir dir("pulse");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KIV_FUZZ_CHECK(kiv::platform::set_env("KIV_HOME", home().path().string()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const kiv::Home home_value = kiv::resolve_home();
  kiv::make_pulse_dir(home_value);
  const auto pulse = kiv::pulse_file_path(home_value, kAgent);
  kiv::fuzz::write_bytes(pulse, bytes);

  auto before = kiv::dorv::load_pulse_file(pulse);
  KIV_FUZZ_CHECK(before.modified.has_value());
  for (const auto& entry : before.entries)
    KIV_FUZZ_CHECK(kiv::fuzz::well_formed_utf8(entry.message));

  const auto copy = home().path() / "copy.json";
  kiv::dorv::write_pulse_file(copy, before.entries);
  KIV_FUZZ_CHECK(kiv::dorv::load_pulse_file(copy).entries == before.entries);

  auto scheduled = kiv::dorv::schedule_alarm(home_value, kAgent, kNewEpoch, kNewMessage);
  KIV_FUZZ_CHECK(scheduled.has_value());
  KIV_FUZZ_CHECK(scheduled->damaged_kept.has_value() == before.damaged);
  if (scheduled->damaged_kept) {
    KIV_FUZZ_CHECK(kiv::fuzz::read_bytes(*scheduled->damaged_kept) == bytes);
    std::filesystem::remove(*scheduled->damaged_kept);
  }
  auto after = kiv::dorv::load_pulse_file(pulse);
  auto expected = before.entries;
  expected.push_back(PulseEntry{std::string(kNewMessage), kNewEpoch});
  KIV_FUZZ_CHECK(after.entries == expected);

  auto merged =
      kiv::dorv::settle_fired_alarms(pulse, {kiv::dorv::FiredAlarm{expected.back(), std::nullopt}});
  KIV_FUZZ_CHECK(merged.has_value() && merged->has_value());
  KIV_FUZZ_CHECK((*merged)->entries == before.entries);
  KIV_FUZZ_CHECK(kiv::dorv::load_pulse_file(pulse).entries == before.entries);
  return 0;
}
