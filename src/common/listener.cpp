// The agent's loopback listener: bind and publish, the bounded wait for one
// message, and the close, detach and release that withdraw it.

#include "common/file_util.h"
#include "common/listener.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/dorvery.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/types.h"

namespace kiv {

namespace {

constexpr int kListenBacklog = 128;
constexpr int64_t kMaxWaitMs = 2147483647;  // 2^31 - 1

// Whole milliseconds from now until `deadline`, 0 once it has passed, capped
// so that the value fits a signed 32-bit timeout.
int64_t remaining_ms(platform::MonoInstant deadline) {
  const auto now = platform::mono_now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  return std::min<int64_t>(left.count(), kMaxWaitMs);
}

// Unregisters and marks the agent busy; the work of close and of a release
// without a prior close.
void withdraw(const AgentListener& listener) {
  (void)unregister_agent(listener.agent_id, listener.dorvery_dir);
  mark_busy(listener.info_path);
}

}  // namespace

AgentListener::AgentListener(std::string agent_id_, std::filesystem::path dorvery_dir_,
                             std::filesystem::path info_path_, uint32_t poll_interval_ms_,
                             platform::Socket socket_)
    : agent_id(std::move(agent_id_)),
      dorvery_dir(std::move(dorvery_dir_)),
      info_path(std::move(info_path_)),
      poll_interval_ms(poll_interval_ms_),
      socket(std::move(socket_)) {}

AgentListener::~AgentListener() { release(); }

// A moved-from listener counts as closed and holds no socket, so its own
// release does nothing.
AgentListener::AgentListener(AgentListener&& other) noexcept
    : agent_id(std::move(other.agent_id)),
      dorvery_dir(std::move(other.dorvery_dir)),
      info_path(std::move(other.info_path)),
      poll_interval_ms(other.poll_interval_ms),
      socket(std::move(other.socket)),
      closed(std::exchange(other.closed, true)) {}

AgentListener& AgentListener::operator=(AgentListener&& other) noexcept {
  if (this == &other) return *this;
  release();
  agent_id = std::move(other.agent_id);
  dorvery_dir = std::move(other.dorvery_dir);
  info_path = std::move(other.info_path);
  poll_interval_ms = other.poll_interval_ms;
  socket = std::move(other.socket);
  closed = std::exchange(other.closed, true);
  return *this;
}

void AgentListener::release() {
  if (!closed) {
    withdraw(*this);
    closed = true;
  }
  socket.close();
}

std::expected<AgentListener, std::string> bind_listener(std::string_view agent_id,
                                                        std::chrono::milliseconds poll_interval) {
  std::filesystem::path dorvery = dorvery_dir();
  std::filesystem::path info = kiv::info_path(agent_id);
  auto socket = platform::listen_loopback(kListenBacklog);
  if (!socket) return std::unexpected("Failed to bind TCP listener: " + socket.error().message);
  auto address = platform::local_address(*socket);
  if (!address) return std::unexpected("Failed to get local address: " + address.error().message);
  if (auto registered = register_agent(agent_id, *address, dorvery); !registered)
    return std::unexpected("Failed to register address: " + registered.error().message);
  // The count is kept modulo 2^32, as the field is 32 bits wide.
  const auto interval_ms = static_cast<uint32_t>(poll_interval.count());
  return AgentListener(std::string(agent_id), std::move(dorvery), std::move(info), interval_ms,
                       std::move(*socket));
}

std::optional<std::string> receive_message(AgentListener& listener,
                                           platform::MonoInstant deadline) {
  const auto slice = static_cast<int32_t>(listener.poll_interval_ms);
  const auto remaining = static_cast<int32_t>(remaining_ms(deadline));
  const int32_t timeout = std::max<int32_t>(std::min(remaining, slice), 0);
  if (!platform::wait_readable(listener.socket, timeout)) return std::nullopt;
  return accept_message(listener);
}

std::optional<std::string> accept_message(AgentListener& listener) {
  auto connection = platform::accept_connection(listener.socket);
  if (!connection) return std::nullopt;
  // Only the agent's own user may speak to it. An owner that cannot be found
  // is let through, as some systems do not report it.
  if (platform::peer_is_same_user(*connection) == false) return std::nullopt;
  const auto deadline = platform::mono_now() + kFrameTotalLimit;
  auto text = read_message(*connection, kFrameStallLimit, deadline);
  // The connection closes here without any reply.
  if (!text) return std::nullopt;
  return std::move(*text);
}

void close_listener(AgentListener& listener) {
  withdraw(listener);
  listener.closed = true;
}

void detach_listener(AgentListener& listener) {
  (void)unregister_agent(listener.agent_id, listener.dorvery_dir);
  listener.closed = true;
}

void mark_busy(const std::filesystem::path& info_path) {
  const auto text = read_whole_file(info_path);
  if (!text) return;
  auto info = parse_info(*text);
  if (!info) return;
  info->pid = PidValue{std::string("BUSY")};
  std::string json;
  try {
    json = serialize_info(*info);
  } catch (const std::exception&) {
    return;  // a record that cannot be written back is left as it stands
  }
  (void)write_whole_file(info_path, json);
}

}  // namespace kiv
