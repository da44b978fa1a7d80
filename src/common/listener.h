// The loopback listener of one agent: a TCP socket on 127.0.0.1 with a
// system-chosen port, published in the registry, that takes one framed
// message per connection.
//
// An AgentListener is owned by the thread that runs the agent's loop; nothing
// in it is shared. Its destructor is the release: when it was not closed it
// unregisters the agent and marks info.json busy, then closes the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/socket.h"

namespace kiv {

// An accepted connection that makes no progress for this long is dropped.
inline constexpr std::chrono::milliseconds kFrameStallLimit{2000};
// A frame must be complete within this time after the accept.
inline constexpr std::chrono::milliseconds kFrameTotalLimit{10000};

class AgentListener {
 public:
  AgentListener(std::string agent_id, std::filesystem::path dorvery_dir,
                std::filesystem::path info_path, uint32_t poll_interval_ms,
                platform::Socket socket);
  ~AgentListener();
  AgentListener(AgentListener&& other) noexcept;
  AgentListener& operator=(AgentListener&& other) noexcept;
  AgentListener(const AgentListener&) = delete;
  AgentListener& operator=(const AgentListener&) = delete;

  std::string agent_id;
  std::filesystem::path dorvery_dir;
  std::filesystem::path info_path;
  uint32_t poll_interval_ms = 0;
  platform::Socket socket;
  bool closed = false;

 private:
  void release();
};

// Binds 127.0.0.1:0 (backlog 128) and registers the address. Error texts:
// "Failed to bind TCP listener: ", "Failed to get local address: ",
// "Failed to register address: " followed by the cause.
std::expected<AgentListener, std::string> bind_listener(std::string_view agent_id,
                                                        std::chrono::milliseconds poll_interval);

// Waits at most one poll slice and never past `deadline` for a connection and
// reads one message from it. Absent when none arrived or it could not be read.
std::optional<std::string> receive_message(AgentListener& listener,
                                           platform::MonoInstant deadline);
// Accepts one connection, checks its owner, reads one frame and closes it
// without a reply. Absent when the accept fails, the peer runs as another user
// (an owner that cannot be found is let through), the frame is malformed, or
// the sender stalls for kFrameStallLimit or needs more than kFrameTotalLimit.
std::optional<std::string> accept_message(AgentListener& listener);

// Unregisters, marks info.json busy and sets closed; the socket stays open.
void close_listener(AgentListener& listener);
// Unregisters and sets closed; info.json is left alone.
void detach_listener(AgentListener& listener);

// Replaces the pid of the info record at `info_path` with "BUSY". Silent.
void mark_busy(const std::filesystem::path& info_path);

}  // namespace kiv
