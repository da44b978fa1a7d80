// What `dorv release` leaves for listeners: a request in the perch that the
// agent's listener reads while it holds messages (".release", one sender id
// or "*" a line), and the loop limit's lifts (perch/loop-released, one
// "<peer or *> <until epoch>" a line), which both listeners of a pair read
// when their exchange passes the limit.
//
// Plain files written whole or appended; a request is taken by renaming it
// first, so a request appended meanwhile lands in a new file. No state;
// thread-safe as far as the file system is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::dorv {

std::filesystem::path release_request_path(const std::filesystem::path& perch);
std::filesystem::path loop_release_path(const std::filesystem::path& perch);

// Appends a request to release what is held from `from` ("*": everything).
[[nodiscard]] Result<> request_release(const std::filesystem::path& perch, std::string_view from);
// Takes the requests waiting in the perch (the senders named, "*" for all);
// empty when there are none.
std::vector<std::string> take_release_requests(const std::filesystem::path& perch);
// Removes a request left from before (a listener starts without holds).
void drop_release_requests(const std::filesystem::path& perch);

// Lifts the loop limit for `peer` ("*": every peer) until `until`, dropping
// the lifts that have run out.
[[nodiscard]] Result<> lift_loop_limit(const std::filesystem::path& perch, std::string_view peer,
                                       int64_t until, int64_t now);
// Whether the pair of `own` (perch `own_perch`) and `peer` (perch
// `peer_perch`) has a lift in force at `now`, recorded by either side.
bool loop_limit_lifted(const std::filesystem::path& own_perch, std::string_view own,
                       const std::filesystem::path& peer_perch, std::string_view peer, int64_t now);

}  // namespace kiv::dorv
