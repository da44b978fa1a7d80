// The agent's listener socket: bind and publish, the bounded wait for one
// message, and the withdrawal, detach and release that take it out of the
// registry.

#include "common/listener_socket.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "common/file_util.h"
#include "common/info_json.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "platform/clock.h"

namespace kiv {

namespace {

constexpr int kListenBacklog = 128;
// Unregisters and marks the agent busy; the work of withdraw_listener and of a
// release without a prior withdrawal.
void withdraw(const ListenerSocket& listener) {
  (void)unregister_agent(listener.agent_id, listener.home);
  mark_busy(listener.info_path);
}

// Rounds of ready work done after the wait's time is up.
constexpr int kLateRounds = 4;
// The most one read takes from a connection.
constexpr std::size_t kReadChunk = 65536;

// A connection given up on: no byte for kFrameStallLimit, or its frame not
// complete kFrameTotalLimit after the accept. Asked only after a look at what
// has arrived, so that time the loop spent elsewhere never counts against a
// sender whose bytes are waiting.
bool expired(const IncomingConnection& c, platform::MonoInstant now) {
  return now - c.last_progress >= kFrameStallLimit || now - c.accepted_at >= kFrameTotalLimit;
}

// Reads what has arrived on one connection: one read, then more while bytes
// wait and the frame lacks them (a frame is never read past). The frame's
// outcome once it is complete, malformed or cut short; nullopt while more is
// to come.
std::optional<Result<Message>> read_incoming(IncomingConnection& connection) {
  for (bool first = true;; first = false) {
    if (!first && platform::bytes_waiting(connection.stream) == 0) return std::nullopt;
    FrameStatus status = frame_status(connection.received);
    const std::size_t start = connection.received.size();
    connection.received.resize(start + std::min(status.missing, kReadChunk));
    auto room = std::as_writable_bytes(std::span(connection.received).subspan(start));
    auto got = platform::read_some(connection.stream, room);
    connection.received.resize(start + (got ? got->bytes : 0));
    if (!got) return Result<Message>(fail(got.error()));
    if (got->ended)
      return Result<Message>(fail(Error::io("connection closed before the frame was complete")));
    if (got->bytes == 0) return std::nullopt;
    connection.last_progress = platform::mono_now();
    if (auto outcome = frame_status(connection.received).outcome) return outcome;
  }
}

// The message of a frame that ended, whose connection then waits in `held`
// until the message is settled. A sender that gave up waiting resets its
// connection and spools the message; the bytes may still be readable here,
// but the spool has it.
std::optional<Message> payload_of(Result<Message>& outcome, platform::Socket& stream,
                                  std::optional<platform::Socket>& held) {
  if (!outcome || platform::was_reset(stream)) return std::nullopt;
  held.emplace(std::move(stream));
  return std::move(*outcome);
}

// Reads every ready connection (the first flags of `ready`, in the order of
// `incoming`) until one frame is complete; drops the connections that are
// done or expired. The first complete message.
std::optional<Message> read_ready(std::vector<IncomingConnection>& incoming,
                                  const std::vector<bool>& ready,
                                  std::optional<platform::Socket>& held) {
  std::optional<Message> message;
  std::vector<IncomingConnection> still_arriving;
  const auto now = platform::mono_now();
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    IncomingConnection& connection = incoming[i];
    // Once a frame is complete the others wait for the next call untouched.
    if (message) {
      still_arriving.push_back(std::move(connection));
      continue;
    }
    // Bytes that wait unreported are read too before a connection may count
    // as stalled: a readiness poll that missed them must not lose a message.
    const bool readable =
        ready[i] || (expired(connection, now) && platform::bytes_waiting(connection.stream) > 0);
    std::optional<Result<Message>> outcome;
    if (readable) outcome = read_incoming(connection);
    if (outcome) {
      message = payload_of(*outcome, connection.stream, held);
      continue;
    }
    if (!expired(connection, now)) {
      still_arriving.push_back(std::move(connection));
      continue;
    }
    // Given up with its frame unread: a reset, so that its sender, which
    // takes an orderly close for "read whole", spools the message.
    platform::close_with_reset(connection.stream);
  }
  // The finished connections close here, without any reply.
  incoming = std::move(still_arriving);
  return message;
}

// Accepts one waiting connection and starts reading it. Only the agent's own
// user may speak to it. Where the system tells connections' owners, one whose
// owner cannot be found is refused as well: a sender that wrote and vanished
// before the look could be anyone. Our senders keep their connection open
// until the listener closes it, so theirs always has an owner.
bool accept_incoming(ListenerSocket& listener) {
  auto connection = platform::accept_connection(listener.socket);
  if (!connection) return false;
  const std::optional<bool> same_user = platform::peer_is_same_user(*connection);
  // Refused with a reset: an orderly close would tell a sender of ours that
  // its frame was read.
  if (same_user ? !*same_user : listener.owners_known) {
    platform::close_with_reset(*connection);
    return false;
  }
  const auto now = platform::mono_now();
  listener.incoming.push_back({std::move(*connection), std::string(), now, now});
  return true;
}

// Reads the connection just accepted at once when its bytes are there
// already (a sender writes its frame right after connecting), sparing the
// frame a second readiness round. Its message when the frame is complete; a
// connection whose frame ended, well formed or not, is dropped.
std::optional<Message> read_just_accepted(ListenerSocket& listener) {
  IncomingConnection& fresh = listener.incoming.back();
  if (platform::bytes_waiting(fresh.stream) == 0) return std::nullopt;
  auto outcome = read_incoming(fresh);
  if (!outcome) return std::nullopt;
  auto message = payload_of(*outcome, fresh.stream, listener.unsettled);
  listener.incoming.pop_back();
  return message;
}

// Tries of the start-up look at the listener's own connection.
constexpr int kOwnerProbeTries = 3;
constexpr std::chrono::milliseconds kOwnerProbeWait{1000};

// Whether this system tells who owns a loopback connection: asked of a
// connection the listener makes to itself before it is published. Wine, for
// one, reports no owner for any connection; Linux and Windows do.
bool system_tells_owners(const platform::Socket& listening, std::string_view address_text) {
  const auto address = platform::parse_socket_address(address_text);
  if (!address) return false;
  for (int attempt = 0; attempt < kOwnerProbeTries; ++attempt) {
    auto ours = platform::connect_to(*address, kOwnerProbeWait);
    if (!ours) continue;
    if (!platform::wait_readable(listening, static_cast<int32_t>(kOwnerProbeWait.count())))
      continue;
    auto accepted = platform::accept_connection(listening);
    if (accepted && platform::peer_is_same_user(*accepted).has_value()) return true;
  }
  return false;
}

}  // namespace

ListenerSocket::ListenerSocket(std::string agent_id_, Home home_, std::filesystem::path info_path_,
                               std::chrono::milliseconds poll_interval_, platform::Socket socket_)
    : agent_id(std::move(agent_id_)),
      home(std::move(home_)),
      info_path(std::move(info_path_)),
      poll_interval(poll_interval_),
      socket(std::move(socket_)) {}

ListenerSocket::~ListenerSocket() { release(); }

// A moved-from listener counts as withdrawn and holds no socket, so its own
// release does nothing.
ListenerSocket::ListenerSocket(ListenerSocket&& other) noexcept
    : agent_id(std::move(other.agent_id)),
      home(std::move(other.home)),
      info_path(std::move(other.info_path)),
      poll_interval(other.poll_interval),
      socket(std::move(other.socket)),
      withdrawn(std::exchange(other.withdrawn, true)),
      owners_known(other.owners_known),
      incoming(std::move(other.incoming)),
      unsettled(std::move(other.unsettled)) {
  other.unsettled.reset();
}

ListenerSocket& ListenerSocket::operator=(ListenerSocket&& other) noexcept {
  if (this == &other) return *this;
  release();
  agent_id = std::move(other.agent_id);
  home = std::move(other.home);
  info_path = std::move(other.info_path);
  poll_interval = other.poll_interval;
  socket = std::move(other.socket);
  withdrawn = std::exchange(other.withdrawn, true);
  owners_known = other.owners_known;
  incoming = std::move(other.incoming);
  unsettled = std::move(other.unsettled);
  other.unsettled.reset();
  return *this;
}

void ListenerSocket::release() {
  if (!withdrawn) {
    withdraw(*this);
    withdrawn = true;
  }
  // Frames still arriving were not read, and a message not settled was not
  // kept: their senders must see a reset, not the orderly close that tells
  // them the listener took the frame.
  if (unsettled) settle_message(*this, false);
  for (auto& connection : incoming) platform::close_with_reset(connection.stream);
  incoming.clear();
  socket.close();
}

std::expected<ListenerSocket, std::string> bind_listener_socket(
    std::string_view agent_id, std::chrono::milliseconds poll_interval, Home home,
    std::filesystem::path info) {
  auto socket = platform::listen_loopback(kListenBacklog);
  if (!socket) return std::unexpected("Failed to bind TCP listener: " + socket.error().message);
  auto address = platform::local_address(*socket);
  if (!address) return std::unexpected("Failed to get local address: " + address.error().message);
  const bool owners_known = system_tells_owners(*socket, *address);
  if (auto registered = register_agent(agent_id, *address, home); !registered)
    return std::unexpected("Failed to register address: " + registered.error().message);
  ListenerSocket listener(std::string(agent_id), std::move(home), std::move(info), poll_interval,
                          std::move(*socket));
  listener.owners_known = owners_known;
  return listener;
}

std::optional<Message> receive_message(ListenerSocket& listener, platform::MonoInstant deadline) {
  // The deadline is reached in 32-bit waits at most (millis_until caps it), so
  // the slice is compared whole: however long the interval, the wait is
  // never cut to nothing.
  const std::chrono::milliseconds remaining{platform::millis_until(deadline)};
  const auto timeout =
      std::max(std::min(remaining, listener.poll_interval), std::chrono::milliseconds::zero());
  const auto until = platform::mono_now() + timeout;
  if (listener.unsettled) settle_message(listener, true);
  // Work that is ready when the time is up is still done, a few rounds of it,
  // so that a wait of zero takes a connection that is waiting already.
  for (int late_rounds = 0; late_rounds < kLateRounds;) {
    if (platform::mono_now() >= until) ++late_rounds;
    std::vector<const platform::Socket*> watched;
    watched.reserve(listener.incoming.size() + 1);
    for (const auto& connection : listener.incoming) watched.push_back(&connection.stream);
    const bool accepting = listener.incoming.size() < kMaxIncomingConnections;
    if (accepting) watched.push_back(&listener.socket);
    auto ready = platform::wait_any_readable(watched, platform::millis_until(until));
    if (auto message = read_ready(listener.incoming, ready, listener.unsettled)) return message;
    if (std::find(ready.begin(), ready.end(), true) == ready.end()) return std::nullopt;
    if (accepting && ready.back() && accept_incoming(listener))
      if (auto message = read_just_accepted(listener)) return message;
  }
  return std::nullopt;
}

void settle_message(ListenerSocket& listener, bool kept) {
  if (!listener.unsettled) return;
  if (!kept) platform::close_with_reset(*listener.unsettled);
  listener.unsettled.reset();
}

void withdraw_listener(ListenerSocket& listener) {
  withdraw(listener);
  listener.withdrawn = true;
}

void reset_connections(ListenerSocket& listener) {
  for (auto& connection : listener.incoming) platform::close_with_reset(connection.stream);
  listener.incoming.clear();
  // Connections still waiting to be accepted are taken and reset one by one:
  // closing the listening socket alone ends them with a reset on some systems
  // only.
  while (listener.socket.valid() && platform::wait_readable(listener.socket, 0)) {
    auto waiting = platform::accept_connection(listener.socket);
    if (!waiting) break;
    platform::close_with_reset(*waiting);
  }
  platform::close_with_reset(listener.socket);
}

void detach_listener(ListenerSocket& listener) {
  (void)unregister_agent(listener.agent_id, listener.home);
  listener.withdrawn = true;
}

}  // namespace kiv
