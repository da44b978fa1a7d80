#include "platform/clock.h"

#include <algorithm>

namespace kiv::platform {

// unsigned __int128 is a GNU extension; the alias keeps -Wpedantic quiet here.
__extension__ typedef unsigned __int128 U128;

std::optional<U128> wall_nanos() {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<U128>(since_epoch.count());
}

std::string u128_to_string(U128 value) {
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace kiv::platform
