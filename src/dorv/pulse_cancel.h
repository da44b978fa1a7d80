// Cancelling alarms: removing the entries of an agent's pulse file that match
// a message or an epoch second, under the lock every writer of the file holds.
//
// Thread-safe across processes: the lock keeps concurrent schedulers and the
// listener's drain out while the file is read and replaced, so an alarm
// written meanwhile is never lost.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace kiv::dorv {

// Removes every element of the pulse file `file` whose "message" equals
// `match`, or, when `match` is all digits, whose "epoch" equals that number.
// Every other element stays as it stands. Returns how many were removed (0
// leaves the file untouched, a missing file included). An error, with the
// file untouched, when the lock stays held by another writer for 30 seconds,
// when the file is not a JSON list, or when the new content cannot be put in
// place.
[[nodiscard]] Result<std::size_t> cancel_alarms(const std::filesystem::path& file,
                                                std::string_view match);

}  // namespace kiv::dorv
