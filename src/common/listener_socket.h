// The listener socket of one agent (the socket object, apart from the
// listener process that owns it): a TCP socket on 127.0.0.1 with a
// system-chosen port, published in the registry, that takes one framed
// message per connection.
//
// A ListenerSocket is owned by the thread that runs the agent's loop; nothing
// in it is shared. Its destructor is the release: when it was not withdrawn
// from the registry yet it
// unregisters the agent and marks info.json busy (mark_busy,
// common/info_json.h), then resets the connections whose frames are still
// arriving and closes the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home_paths.h"
#include "common/message.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace kiv {

// An accepted connection that makes no progress for this long is dropped.
inline constexpr std::chrono::milliseconds kFrameStallLimit{2000};
// A frame must be complete within this time after the accept.
inline constexpr std::chrono::milliseconds kFrameTotalLimit{10000};
// Connections read at once; more wait in the backlog until one is done.
inline constexpr std::size_t kMaxIncomingConnections = 32;

// An accepted connection whose frame is still arriving. Its bytes are read as
// they come, across waits, so a slow sender never holds the loop.
struct IncomingConnection {
  platform::Socket stream;
  std::string received;
  platform::MonoInstant accepted_at;
  platform::MonoInstant last_progress;
};

class ListenerSocket {
 public:
  ListenerSocket(std::string agent_id, Home home, std::filesystem::path info_path,
                 std::chrono::milliseconds poll_interval, platform::Socket socket);
  ~ListenerSocket();
  ListenerSocket(ListenerSocket&& other) noexcept;
  ListenerSocket& operator=(ListenerSocket&& other) noexcept;
  ListenerSocket(const ListenerSocket&) = delete;
  ListenerSocket& operator=(const ListenerSocket&) = delete;

  std::string agent_id;
  // The home whose registry holds the listener's row.
  Home home;
  std::filesystem::path info_path;
  // The longest single wait of receive_message, as the listener was given it.
  std::chrono::milliseconds poll_interval{0};
  platform::Socket socket;
  bool withdrawn = false;
  // Whether this system tells who owns a connection (found at bind time);
  // when it does, a connection whose owner cannot be found is refused.
  bool owners_known = false;
  // Accepted connections whose frames are not complete yet, oldest first.
  std::vector<IncomingConnection> incoming;
  // The connection of the message receive_message returned last, held open
  // until settle_message tells whether the message was kept: its sender
  // reports "sent" only once it is closed in order.
  std::optional<platform::Socket> unsettled;

 private:
  void release();
};

// Binds 127.0.0.1:0 (backlog 128) and registers the address in the registry
// of `home`; `info` is the agent's info.json, which closing marks busy.
// Error texts: "Failed to bind TCP listener: ", "Failed to get local
// address: ", "Failed to register address: " followed by the cause.
[[nodiscard]] std::expected<ListenerSocket, std::string> bind_listener_socket(
    std::string_view agent_id, std::chrono::milliseconds poll_interval, Home home,
    std::filesystem::path info);

// Waits at most one poll slice and never past `deadline` for a message:
// accepts connections, reads from every accepted one what has arrived, and
// returns the first frame to be complete, closing its connection without a
// reply once it is settled (settle_message). Frames still arriving when the wait ends stay in
// `incoming` for the next call. The frame's payload comes split into sender id and body
// (split_payload). A connection is dropped unread when its peer runs as another
// user, or when its owner cannot be found on a system that tells owners
// (`owners_known`); it is dropped when its frame is malformed, its peer closes
// early or resets, stalls for kFrameStallLimit or needs more than
// kFrameTotalLimit; the last two with a reset, so that its sender spools the
// message. Absent when no frame was completed.
std::optional<Message> receive_message(ListenerSocket& listener, platform::MonoInstant deadline);

// Ends the connection of the message receive_message returned last: in order
// when the message was `kept` (written to the agent or stored), which its
// sender takes for delivered; with a reset otherwise, so that its sender
// spools the message itself or reports it lost. A message left unsettled is
// settled as kept by the next receive_message, and with a reset by the
// listener's release.
void settle_message(ListenerSocket& listener, bool kept);

// Withdraws the listener from the registry: unregisters, marks info.json busy
// and sets withdrawn; the socket stays open.
void withdraw_listener(ListenerSocket& listener);
// Resets every connection whose frame is not complete, those still waiting
// in the backlog included, and closes the listening socket with a reset, so
// that each of their senders spools its message. No frame is read. The
// listener takes no more messages afterwards.
void reset_connections(ListenerSocket& listener);

// Unregisters and sets withdrawn; info.json is left alone.
void detach_listener(ListenerSocket& listener);

}  // namespace kiv
