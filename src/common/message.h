// One message between agents as the engine passes it on: who sent it and
// what it says. The frame parser hands messages out in this form, the spool
// stores and takes them so, and the EVENT blocks are rendered from it.
//
// A plain value; thread-safe.
#pragma once

#include <string>

namespace kiv {

struct Message {
  std::string from_id;  // the sender's agent id; empty when there is no reply address
  std::string body;
  bool operator==(const Message&) const = default;
};

}  // namespace kiv
