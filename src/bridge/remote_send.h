// Sending to agents of other sites: publish to the stream and wait for its
// acknowledgement, else leave the message in the outbox for the bridge.
//
// One RemoteSender serves one command: it connects once, at the first
// message, and a broker that could not be reached then is not tried again
// for the command's later recipients (they are queued, in order). While the
// outbox holds anything, new messages join it behind the older ones, so
// that messages of one sender arrive in the order they were sent. One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/nats_client.h"
#include "bridge/remote_address.h"
#include "bridge/site_config.h"
#include "bridge/subject_code.h"
#include "common/home_paths.h"

namespace kiv::bridge {

enum class RemoteOutcome {
  stored,  // the stream acknowledged it
  queued,  // in the outbox: the bridge publishes it later
  lost,    // neither
};

struct RemoteResult {
  RemoteOutcome outcome = RemoteOutcome::lost;
  std::string why;  // for queued and lost: the reason, never the body
};

class RemoteSender {
 public:
  RemoteSender(Home home, SiteConfig config) : home_(std::move(home)), config_(std::move(config)) {}

  // `sender_id` is the local sender's plain id (empty for none); the
  // receiving side shows it as "<sender_id>@<site>". `epoch` for an alarm.
  RemoteResult send(const Address& to, RemoteKind kind, const std::string& sender_id,
                    const std::string& body, std::optional<int64_t> epoch, int64_t now_secs);

 private:
  RemoteResult publish_or_queue(const OutgoingMessage& message, int64_t now_secs);
  RemoteResult queue(const OutgoingMessage& message, const std::string& why, int64_t now_secs);

  Home home_;
  SiteConfig config_;
  std::optional<NatsLink> link_;
  std::optional<std::string> unreachable_;  // why the broker could not be reached
};

// How long a sender waits for the broker: to connect, and for the stream's
// acknowledgement.
inline constexpr std::chrono::milliseconds kSenderConnectWait{2000};
inline constexpr std::chrono::milliseconds kSenderAckWait{5000};

}  // namespace kiv::bridge
