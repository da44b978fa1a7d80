// The one place that speaks to the NATS broker: a connection with its
// JetStream context, the stream "KIV" that holds every cross-site message,
// the durable pull consumer of one site and the key-value bucket
// "KIV_AGENTS". A thin RAII layer over the NATS C client; this build may
// have none (nats_client_none.cpp), and then every call answers so.
//
// Message bodies never appear in an error text. A NatsLink belongs to one
// thread; the client's own threads stay inside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::bridge {

inline constexpr const char* kStreamName = "KIV";
inline constexpr const char* kAgentsBucket = "KIV_AGENTS";
// Headers of a kiv message beside the body. The message id travels as the
// stream's own deduplication header.
inline constexpr const char* kFromHeader = "Kiv-From";    // "<id>@<site>" of the sender
inline constexpr const char* kEpochHeader = "Kiv-Epoch";  // an alarm's epoch seconds

struct NatsSettings {
  std::vector<std::string> urls;
  std::optional<std::filesystem::path> creds;
  std::optional<std::filesystem::path> ca;
  std::chrono::milliseconds connect_timeout{2000};
  // The bridge lets the client reconnect by itself; a sender does not.
  bool reconnect = false;
  std::string name = "kiv";
};

struct OutgoingMessage {
  std::string subject;
  std::string msg_id;
  std::string from;  // "<id>@<site>", or empty
  std::optional<int64_t> epoch;
  std::string body;
};

struct InboundHandle;
struct InboundHandleFree {
  void operator()(InboundHandle* handle) const;
};

struct InboundMessage {
  std::string subject;
  std::string body;
  std::optional<std::string> msg_id, from, epoch;
  uint64_t stream_seq = 0;
  std::unique_ptr<InboundHandle, InboundHandleFree> handle;
};

class NatsLink {
 public:
  // Whether this build has a NATS client at all.
  static bool available();
  // Connects to the first server that answers within the settings' timeout.
  // Refuses (ErrorKind::refused) a credentials file that other users can
  // read, and reports a broker that refuses the credentials as refused too.
  [[nodiscard]] static Result<NatsLink> connect(const NatsSettings& settings);
  ~NatsLink();
  NatsLink(NatsLink&&) noexcept;
  NatsLink& operator=(NatsLink&&) noexcept;

  // The stream KIV (file storage, subjects "kiv.>", a deduplication window
  // of ten minutes), created when missing.
  [[nodiscard]] Result<> ensure_stream();
  // Publishes and waits at most `wait` for the stream's acknowledgement.
  // Nothing once the stream has stored it (or holds it already under its
  // id); an error otherwise, when it may or may not have been stored.
  [[nodiscard]] Result<> publish(const OutgoingMessage& message, std::chrono::milliseconds wait);
  // A durable pull consumer named after the site for `filter` (explicit
  // acks, one message unacknowledged at a time, redelivered after
  // `ack_wait`).
  [[nodiscard]] Result<> open_consumer(const std::string& durable, const std::string& filter,
                                       std::chrono::seconds ack_wait);
  // At most `batch` messages, waiting at most `wait`; none on a time-out.
  [[nodiscard]] Result<std::vector<InboundMessage>> fetch(int batch,
                                                          std::chrono::milliseconds wait);
  // Acknowledges one fetched message (sent at once, not waited for).
  [[nodiscard]] Result<> ack(InboundMessage& message);
  // Ends redelivery of a message that can never be stored (a logged drop).
  [[nodiscard]] Result<> drop(InboundMessage& message);
  // The bucket KIV_AGENTS with a time-to-live per entry, created when missing.
  [[nodiscard]] Result<> ensure_agents_bucket(std::chrono::seconds ttl);
  [[nodiscard]] Result<> put_agent(const std::string& key, const std::string& value);
  // Every live key with its value (keys without a value are left out).
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> agents();
  // The URL of the server the connection is on, or empty when disconnected.
  std::string connected_url() const;
  bool connected() const;

  struct Impl;

 private:
  explicit NatsLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::bridge
