// The sending side: a message handed to the recipient's listener over its
// loopback socket, or left in the recipient's spool when that fails.
//
// The sender reports "sent" only once the listener has closed the connection
// after reading the whole frame; otherwise it resets the connection and
// spools. Thread-safe; each call opens its own connections, except that a
// long-lived sender may keep its registry look-up (RegistryReader).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/home_paths.h"

namespace kiv {

class RegistryReader;

enum class DeliveryOutcome {
  sent,     // written to the recipient's listener
  queued,   // left in the recipient's spool
  lost,     // even the spool write failed
  refused,  // an id is not a valid agent id; nothing was touched
};

// "sent", "queued", "lost" or "refused".
std::string_view delivery_outcome_name(DeliveryOutcome outcome);

// Sends over the socket when the recipient listens (its address in the
// registry of `home`), else spools into its perch below `home`. The outcome
// is not reported (fire and forget). The recipient id must pass
// check_agent_id and the sender id must be empty or pass it too, because the
// recipient id names a perch and the sender id is framed by a line feed;
// otherwise nothing is sent, spooled or cleaned up.
void deliver_message(std::string_view recipient_id, std::string_view sender_id,
                     std::string_view body, const Home& home);
// The same, telling which way the message went.
DeliveryOutcome deliver_message_reporting(std::string_view recipient_id, std::string_view sender_id,
                                          std::string_view body, const Home& home);

// The same for a long-lived sender: the registry is read on `reader`'s kept
// connection, with a fresh look as well when that
// answer reaches no listener. Files, frame and outcome are those of the
// call above.
DeliveryOutcome deliver_message_reporting(std::string_view recipient_id, std::string_view sender_id,
                                          std::string_view body, RegistryReader& reader);

// Whether `pid` names a running process.
bool process_alive(uint32_t pid);

}  // namespace kiv
