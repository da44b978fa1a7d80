/*
 * Sends a message to an agent of another site, directly through the stream when possible and
 * through the outbox otherwise. send checks the body and builds the message, publish_or_queue
 * picks the way, and queue is the fallback whose own failure means the message is lost.
 */
#include "bridge/remote_send.h"

#include "base/utf8.h"
#include "bridge/bridge_db.h"
#include "common/protocol.h"

namespace kiv::bridge {

RemoteResult RemoteSender::send(const Address& to, RemoteKind kind, const std::string& sender_id,
                                const std::string& body, std::optional<int64_t> epoch,
                                int64_t now_secs) {
  // Checked before anything is built or queued, since no later attempt could mend the body.
  if (body.size() > MAX_MESSAGE_BYTES)
    return {RemoteOutcome::lost,
            "the message is larger than " + std::to_string(MAX_MESSAGE_BYTES) + " bytes"};
  if (!is_valid_utf8(body)) return {RemoteOutcome::lost, "the message is not valid UTF-8"};
  OutgoingMessage message;
  // `to.site` must be set; a local address has no place here.
  message.subject = message_subject(*to.site, to.id, kind);
  // The id is made once, before the first attempt, so a copy sent later from the outbox carries
  // the same one.
  message.msg_id = new_message_id(config_.site);
  message.from = sender_id.empty() ? "" : sender_id + "@" + config_.site;
  message.epoch = epoch;
  message.body = body;
  return publish_or_queue(message, now_secs);
}

RemoteResult RemoteSender::publish_or_queue(const OutgoingMessage& message, int64_t now_secs) {
  auto db = open_bridge_db(home_);
  if (db) {
    auto waiting = outbox_length(*db);
    // Publishing now would overtake the older messages. If the outbox cannot be opened or counted,
    // the direct way is still tried.
    if (waiting && *waiting > 0) return queue(message, "", now_secs);
  }
  // Either link_ or unreachable_ is set after the first pass here, so later messages reuse the
  // link or the recorded reason.
  if (!link_ && !unreachable_) {
    NatsSettings settings{config_.urls,       config_.creds, config_.ca,
                          kSenderConnectWait, false,         "kiv-send"};
    auto link = NatsLink::connect(settings);
    if (link)
      link_ = std::move(*link);
    else
      unreachable_ = link.error().message;
  }
  if (unreachable_) return queue(message, *unreachable_, now_secs);
  auto published = link_->publish(message, kSenderAckWait);
  if (published) return {RemoteOutcome::stored, ""};
  // Refused for good (too large for the broker): another attempt would fail
  // the same way and hold the outbox up.
  if (published.error().kind == ErrorKind::invalid_argument)
    return {RemoteOutcome::lost, published.error().message};
  // Not acknowledged: maybe stored, maybe not. The outbox sends it again under
  // the same id, which the stream and the receiving bridge take once.
  return queue(message, published.error().message, now_secs);
}

RemoteResult RemoteSender::queue(const OutgoingMessage& message, const std::string& why,
                                 int64_t now_secs) {
  auto db = open_bridge_db(home_);
  // `why` is empty when the message only joined a waiting outbox; otherwise the reason for
  // queueing comes before the outbox's own failure.
  if (!db)
    return {RemoteOutcome::lost,
            why + (why.empty() ? "" : "; ") + "the outbox cannot be opened: " + db.error().message};
  if (auto stored = enqueue_outgoing(*db, message, now_secs); !stored)
    return {RemoteOutcome::lost,
            why + (why.empty() ? "" : "; ") + "the outbox write failed: " + stored.error().message};
  return {RemoteOutcome::queued, why};
}

}  // namespace kiv::bridge
