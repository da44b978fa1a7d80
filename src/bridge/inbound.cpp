#include "bridge/inbound.h"

#include <algorithm>
#include <charconv>

#include "base/utf8.h"
#include "bridge/bridge_db.h"
#include "bridge/delivery_evidence.h"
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

InboundOutcome store_locally(const InboundMessage& m, const ParsedSubject& to,
                             RegistryReader& registry) {
  const Home& home = registry.home();
  if (to.kind == RemoteKind::alarm) {
    auto stored = dorv::schedule_alarm(home, to.agent, *parse_epoch(*m.epoch), m.body);
    if (stored) return {InboundVerdict::stored, ""};
    if (stored.error().kind == ErrorKind::invalid_argument) return dropped(stored.error().message);
    return {InboundVerdict::retry, "the alarm could not be written: " + stored.error().message};
  }
  switch (deliver_message_reporting(to.agent, m.from.value_or(""), m.body, registry)) {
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

// Whether a message recorded as being stored since `since`, when the bridge
// ended before it recorded the outcome, reached its agent then: more alike
// messages reached the agent since then than the bridge recorded as stored.
// An alarm reached it when its pulse file holds it (one that fired meanwhile
// is stored again and fires twice: a duplicate, never a loss).
Result<bool> reached_before(const InboundMessage& m, const ParsedSubject& to, const StoreKey& key,
                            const Home& home, Database& db, int64_t since) {
  if (to.kind == RemoteKind::alarm) {
    const auto epoch = *parse_epoch(*m.epoch);
    const auto entries = dorv::load_pulse_file(pulse_file_path(home, to.agent)).entries;
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
      return entry.epoch == epoch && entry.message == m.body;
    });
  }
  auto reached = delivered_alike(home, to.agent, key.from, m.body, since);
  if (!reached)
    return fail(
        Error::io("what reached " + to.agent + " cannot be read: " + reached.error().message));
  auto others = count_stored_alike(db, *m.msg_id, key, since);
  if (!others) return fail(Error::io("the stored ids cannot be read: " + others.error().message));
  return *reached > *others;
}

// `outcome`, once the id is recorded as stored; a record that fails leaves
// it being stored, which a redelivery then settles from the agent's files.
InboundOutcome remembered(Database& db, const std::string& msg_id, InboundOutcome outcome,
                          int64_t now_secs) {
  if (auto kept = remember_stored(db, msg_id, now_secs); !kept)
    outcome.why = "stored, but its id could not be recorded: " + kept.error().message;
  return outcome;
}

}  // namespace

InboundOutcome store_inbound(const InboundMessage& m, const std::string& own_site,
                             RegistryReader& registry, Database& db, int64_t now_secs) {
  const Home& home = registry.home();
  auto to = parse_subject(m.subject);
  if (!to) return dropped("its subject is not a kiv message subject");
  if (auto why = malformed(m, *to, own_site)) return dropped(*why);
  auto state = store_state(db, *m.msg_id);
  if (!state)
    return {InboundVerdict::retry, "the stored ids cannot be read: " + state.error().message};
  if (state->record == StoreRecord::stored) return {InboundVerdict::duplicate, ""};
  const StoreKey key{to->agent, m.from.value_or(""), body_digest(m.body)};
  if (state->record == StoreRecord::being_stored) {
    auto before = reached_before(m, *to, key, home, db, state->since);
    if (!before) return {InboundVerdict::retry, before.error().message};
    if (*before) return remembered(db, *m.msg_id, {InboundVerdict::duplicate, ""}, now_secs);
  } else if (auto begun = begin_storing(db, *m.msg_id, key, now_secs); !begun) {
    // Without the record a crash during the store could not be told apart
    // from a message that never arrived, so nothing is stored yet.
    return {InboundVerdict::retry, "its id cannot be recorded: " + begun.error().message};
  }
  auto outcome = store_locally(m, *to, registry);
  if (outcome.verdict != InboundVerdict::stored) return outcome;
  return remembered(db, *m.msg_id, std::move(outcome), now_secs);
}

}  // namespace kiv::bridge
