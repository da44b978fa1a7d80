// The sending side: one message to the recipient's listener over loopback TCP,
// or into the recipient's spool when that does not work.

#include <filesystem>
#include <optional>

#include "common/agent_id.h"
#include "common/dorvery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/process.h"

namespace kiv {

namespace {

bool ids_acceptable(std::string_view recipient_id, std::string_view sender_id) {
  if (!check_agent_id(recipient_id)) return false;
  return sender_id.empty() || check_agent_id(sender_id).has_value();
}

// A row whose listener cannot be reached is removed only when its process is
// verifiably gone, so a live but busy listener keeps its row.
void forget_if_dead(std::string_view recipient_id, const std::filesystem::path& dorvery) {
  const std::optional<uint32_t> pid = lookup_pid(recipient_id, dorvery);
  if (pid && !process_alive(*pid)) (void)unregister_dead_agent(recipient_id, *pid, dorvery);
}

// How long a sender waits, after writing, for the listener to close the
// connection.
constexpr int32_t kCloseWaitMs = 5000;

// How the listener ended a connection that carried a whole frame. A listener
// closes only after it has read the frame, which the sender sees as the end
// of the stream. A reset means the frame was never read whole: the connection
// waited in the backlog of a listener that died, or the listener died while
// it was still reading. No reply within the wait: the frame is in the hands
// of a listener that is slow to read it.
bool listener_took_it(const platform::Socket& stream) {
  if (!platform::wait_readable(stream, kCloseWaitMs)) return true;
  std::byte probe[1];
  return platform::read_some(stream, probe).has_value();
}

// Whether the message was written to the recipient's listener.
//
// After the frame the sender waits for the listener to close the connection,
// which it does once it has read the frame. The wire carries no reply, but the
// wait keeps each sender to one connection in the listener's accept queue:
// senders that wrote and left at once could fill the queue, and the kernel
// drops connections beyond it after their senders were told they had
// connected, losing those messages. It also leaves the sending socket owned by
// its process while the listener checks who is talking, and it tells a frame
// that was read from one that died unread with its listener, which goes to
// the spool instead.
bool send_direct(std::string_view recipient_id, std::string_view sender_id, std::string_view body,
                 const std::filesystem::path& dorvery) {
  const auto address_text = lookup_address(recipient_id, dorvery);
  if (!address_text) return false;
  const auto address = platform::parse_socket_address(*address_text);
  if (!address) return false;
  auto stream = platform::connect_to(*address, CONNECT_TIMEOUT);
  if (!stream) {
    forget_if_dead(recipient_id, dorvery);
    return false;
  }
  if (!write_message(*stream, sender_id, body)) return false;
  return listener_took_it(*stream);
}

}  // namespace

DeliveryOutcome deliver_message_reporting(std::string_view recipient_id, std::string_view sender_id,
                                          std::string_view body) {
  if (!ids_acceptable(recipient_id, sender_id)) return DeliveryOutcome::refused;
  const std::filesystem::path dorvery = dorvery_dir();
  if (send_direct(recipient_id, sender_id, body, dorvery)) return DeliveryOutcome::sent;
  if (spool_message(recipient_id, sender_id, body, dorvery)) return DeliveryOutcome::queued;
  return DeliveryOutcome::lost;
}

void deliver_message(std::string_view recipient_id, std::string_view sender_id,
                     std::string_view body) {
  (void)deliver_message_reporting(recipient_id, sender_id, body);
}

std::string_view delivery_outcome_name(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::sent:
      return "sent";
    case DeliveryOutcome::queued:
      return "queued";
    case DeliveryOutcome::lost:
      return "lost";
    case DeliveryOutcome::refused:
      return "refused";
  }
  return "unknown";
}

bool process_alive(uint32_t pid) { return platform::process_alive(pid); }

}  // namespace kiv
