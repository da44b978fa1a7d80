// The sending side: one message to the recipient's listener over loopback TCP,
// or into the recipient's spool when that does not work.

#include "common/sender.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "common/agent_id.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/registry_reader.h"
#include "common/spool.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace kiv {

namespace {

bool ids_acceptable(std::string_view recipient_id, std::string_view sender_id) {
  if (!check_agent_id(recipient_id)) return false;
  return sender_id.empty() || check_agent_id(sender_id).has_value();
}

// A row whose process (`pid`, as read from it) is verifiably gone is removed
// (only while it still names that pid, so a new listener's row stays). True
// when it was so: its address may by now belong to another agent's listener,
// which must not be sent this agent's message. A live but busy listener keeps
// its row.
bool forget_if_dead(std::string_view recipient_id, std::optional<uint32_t> pid, const Home& home) {
  if (!pid || process_alive(*pid)) return false;
  (void)unregister_dead_agent(recipient_id, *pid, home);
  return true;
}

// Whether the listening socket reached may be the row's listener. A row
// whose pid lives on in an unrelated process keeps passing the liveness
// check, while its port may by now be another agent's listener's: where the
// system tells who holds the listening socket, it must be the row's process.
// Where it cannot tell (wine, a row without pid), the liveness check stands.
bool listener_is_the_rows(const platform::Socket& stream, std::optional<uint32_t> pid) {
  if (!pid) return true;
  return platform::listener_belongs_to(stream, *pid).value_or(true);
}

// How long a sender waits, after writing, for the listener to close the
// connection.
constexpr int32_t kCloseWaitMs = 5000;

// Whether the listener read the whole frame. A listener closes only after it
// has read the frame, which the sender sees as the end of the stream. A reset
// means the frame was never read whole: the connection waited in the backlog
// of a listener that died or handed off, or the listener died while it was
// still reading. When the listener neither closes nor resets within the wait
// (stopped, frozen, or held up), the sender resets the connection itself, so
// that a listener that wakes later drops the frame instead of reading it as
// well as the spooled copy.
//
// The wait ends with one look that does not wait: a sender held up past its
// wait (a loaded machine may not run it for seconds) must still find the
// close that came meanwhile, and not spool a message that was delivered.
bool listener_took_it(platform::Socket& stream) {
  const auto until = platform::mono_now() + std::chrono::milliseconds(kCloseWaitMs);
  for (;;) {
    const int32_t left = platform::millis_until(until);
    if (!platform::wait_readable(stream, left)) break;
    std::byte probe[1];
    auto got = platform::read_some(stream, probe);
    if (!got) return false;
    if (got->ended) return true;
    if (left == 0) break;  // bytes but no end: not one of our listeners
  }
  platform::close_with_reset(stream);
  return false;
}

// Whether the message was written to the recipient's listener and read by it.
//
// After the frame the sender waits for the listener to close the connection,
// which it does once it has read the frame. The wire carries no reply, but the
// wait keeps each sender to one connection in the listener's accept queue:
// senders that wrote and left at once could fill the queue, and the kernel
// drops connections beyond it after their senders were told they had
// connected, losing those messages. It also leaves the sending socket owned by
// its process while the listener checks who is talking (a listener refuses a
// connection whose owner it cannot find), and it tells a frame that was read
// from one that was not, which goes to the spool instead.
//
// Nothing is written before `entry` has named a listener that is reached and
// is the row's: not_reached tells that no byte of the message went out.
enum class Direct { taken, not_taken, not_reached };

Direct send_to_entry(const RegistryEntry& entry, std::string_view recipient_id,
                     std::string_view sender_id, std::string_view body, const Home& home) {
  if (!entry.address) return Direct::not_reached;
  const auto address = platform::parse_socket_address(*entry.address);
  if (!address) return Direct::not_reached;
  // Checked before any connect: a dead listener's port may be another's now.
  if (forget_if_dead(recipient_id, entry.pid, home)) return Direct::not_reached;
  auto stream = platform::connect_to(*address, CONNECT_TIMEOUT);
  if (!stream) {
    (void)forget_if_dead(recipient_id, lookup_pid(recipient_id, home), home);
    return Direct::not_reached;
  }
  if (!listener_is_the_rows(*stream, entry.pid)) {
    platform::close_with_reset(*stream);
    return Direct::not_reached;
  }
  if (!write_message(*stream, sender_id, body)) {
    platform::close_with_reset(*stream);  // a part of a frame is never taken for a whole
    return Direct::not_taken;
  }
  return listener_took_it(*stream) ? Direct::taken : Direct::not_taken;
}

// Address and pid in one look at the registry, on a connection of its own.
bool send_direct(std::string_view recipient_id, std::string_view sender_id, std::string_view body,
                 const Home& home) {
  return send_to_entry(lookup_entry(recipient_id, home), recipient_id, sender_id, body, home) ==
         Direct::taken;
}

// The same with the look on the reader's kept connection. An answer that
// reaches no listener is asked once more on a fresh connection: the kept one
// may be reading a registry file that was replaced meanwhile.
bool send_direct(std::string_view recipient_id, std::string_view sender_id, std::string_view body,
                 RegistryReader& reader) {
  const auto& home = reader.home();
  const Direct kept =
      send_to_entry(reader.lookup_entry(recipient_id), recipient_id, sender_id, body, home);
  if (kept != Direct::not_reached) return kept == Direct::taken;
  reader.forget();
  return send_direct(recipient_id, sender_id, body, home);
}

template <typename Registry>
DeliveryOutcome deliver(std::string_view recipient_id, std::string_view sender_id,
                        std::string_view body, const Home& home, Registry& registry) {
  if (!ids_acceptable(recipient_id, sender_id)) return DeliveryOutcome::refused;
  if (send_direct(recipient_id, sender_id, body, registry)) return DeliveryOutcome::sent;
  if (spool_message(recipient_id, sender_id, body, home)) return DeliveryOutcome::queued;
  return DeliveryOutcome::lost;
}

}  // namespace

DeliveryOutcome deliver_message_reporting(std::string_view recipient_id, std::string_view sender_id,
                                          std::string_view body, const Home& home) {
  const Home& fresh = home;
  return deliver(recipient_id, sender_id, body, home, fresh);
}

DeliveryOutcome deliver_message_reporting(std::string_view recipient_id, std::string_view sender_id,
                                          std::string_view body, RegistryReader& reader) {
  return deliver(recipient_id, sender_id, body, reader.home(), reader);
}

void deliver_message(std::string_view recipient_id, std::string_view sender_id,
                     std::string_view body, const Home& home) {
  (void)deliver_message_reporting(recipient_id, sender_id, body, home);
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
