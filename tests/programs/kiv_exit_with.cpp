// A child program for the spawn tests: ends with the 32-bit exit code given
// as its one argument, in decimal or 0x-prefixed hexadecimal (3, 259,
// 0xC0000005). Without a readable argument it ends with 2.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* end = nullptr;
  unsigned long long code = std::strtoull(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || code > UINT32_MAX) return 2;
  kiv::platform::exit_process(static_cast<int>(static_cast<uint32_t>(code)));
}
