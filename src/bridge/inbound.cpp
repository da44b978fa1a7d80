#include "bridge/inbound.h"

#include <charconv>

#include "base/utf8.h"
#include "bridge/bridge_db.h"
#include "bridge/remote_address.h"
#include "bridge/subject_code.h"
#include "common/agent_id.h"
#include "common/home_paths.h"
#include "common/protocol.h"
#include "common/sender.h"
#include "dorv/pulse_file.h"

namespace kiv::bridge {

namespace {

InboundOutcome dropped(std::string why) { return {InboundVerdict::dropped, std::move(why)}; }

std::optional<int64_t> parse_epoch(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The reason a message cannot be stored here, or nothing.
std::optional<std::string> malformed(const InboundMessage& m, const ParsedSubject& to,
                                     const std::string& own_site) {
  if (to.site != own_site) return "it is for the site " + to.site + ", not this one";
  if (auto valid = check_agent_id(to.agent); !valid) return valid.error().message;
  if (!m.msg_id || m.msg_id->empty()) return std::string("it has no message id");
  if (m.from && !m.from->empty()) {
    auto from = parse_address(*m.from);
    if (!from || !from->site) return std::string("its sender is not an <id>@<site> address");
  }
  if (m.body.size() > MAX_MESSAGE_BYTES) return std::string("its body is too large");
  if (!is_valid_utf8(m.body)) return std::string("its body is not valid UTF-8");
  if (to.kind == RemoteKind::alarm && !(m.epoch && parse_epoch(*m.epoch)))
    return std::string("it is an alarm without a valid epoch");
  return std::nullopt;
}

InboundOutcome store_locally(const InboundMessage& m, const ParsedSubject& to, const Home& home) {
  if (to.kind == RemoteKind::alarm) {
    auto stored = dorv::schedule_alarm(home, to.agent, *parse_epoch(*m.epoch), m.body);
    if (stored) return {InboundVerdict::stored, ""};
    if (stored.error().kind == ErrorKind::invalid_argument) return dropped(stored.error().message);
    return {InboundVerdict::retry, "the alarm could not be written: " + stored.error().message};
  }
  switch (deliver_message_reporting(to.agent, m.from.value_or(""), m.body, home)) {
    case DeliveryOutcome::sent:
    case DeliveryOutcome::queued:
      return {InboundVerdict::stored, ""};
    case DeliveryOutcome::refused:
      return dropped("its ids are refused here");
    case DeliveryOutcome::lost:
      break;
  }
  return {InboundVerdict::retry, "even the spool write for " + to.agent + " failed"};
}

}  // namespace

InboundOutcome store_inbound(const InboundMessage& m, const std::string& own_site, const Home& home,
                             Database& db, int64_t now_secs) {
  auto to = parse_subject(m.subject);
  if (!to) return dropped("its subject is not a kiv message subject");
  if (auto why = malformed(m, *to, own_site)) return dropped(*why);
  auto seen = was_stored(db, *m.msg_id);
  if (!seen)
    return {InboundVerdict::retry, "the stored ids cannot be read: " + seen.error().message};
  if (*seen) return {InboundVerdict::duplicate, ""};
  auto outcome = store_locally(m, *to, home);
  if (outcome.verdict != InboundVerdict::stored) return outcome;
  if (auto kept = remember_stored(db, *m.msg_id, now_secs); !kept)
    outcome.why = "stored, but its id could not be recorded: " + kept.error().message;
  return outcome;
}

}  // namespace kiv::bridge
