// The info record's file form, perch/info.json: its JSON text, reading a
// perch's record, and the busy mark written when nobody listens.
//
// Thread-safe; the file operations read or replace the file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/info_json.h"
#include "common/types.h"

namespace kiv {

// Compact JSON, keys in the record's order, optional members left out.
std::string serialize_info(const InfoJson& info);
// Any key order, unknown keys ignored; a duplicate key, a missing required key
// or a wrong type fails the whole record.
[[nodiscard]] Result<InfoJson> parse_info(std::string_view text);

// perch/info.json as a record; nullopt for a missing, unreadable or malformed
// file.
std::optional<InfoJson> read_info(const std::filesystem::path& perch);
// The numeric pid of perch/info.json; nullopt for a missing, unreadable or
// malformed file and for a Text pid.
std::optional<uint32_t> read_info_pid(const std::filesystem::path& perch);

// Records in the info.json at `info_path` that nobody listens for the agent:
// its "pid" becomes the text "BUSY", in its place. Every other member, keys
// the record does not define included, keeps its value and its position.
// A file that does not parse as a record is left as it is; nothing is
// reported.
void mark_busy(const std::filesystem::path& info_path);

}  // namespace kiv
