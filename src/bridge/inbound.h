// What the bridge does with one message from the stream: check that it is
// for an agent of this site and well formed, store it here once (a message
// through the ordinary local send, an alarm into the pulse file), and say
// whether it may be acknowledged. Bodies never appear in the texts it gives.
// One thread (the bridge's).
#pragma once

#include <cstdint>
#include <string>

#include "bridge/nats_client.h"
#include "common/home_paths.h"
#include "common/registry_reader.h"
#include "common/sqlite_db.h"

namespace kiv::bridge {

enum class InboundVerdict {
  stored,     // stored now: acknowledge
  duplicate,  // stored before under its id: acknowledge
  dropped,    // can never be stored (malformed, another site's): end its redelivery
  retry,      // the local store failed: leave it for redelivery
};

struct InboundOutcome {
  InboundVerdict verdict = InboundVerdict::retry;
  std::string why;  // for dropped and retry
};

// `registry` names the home and keeps the look-ups of the local sends.
InboundOutcome store_inbound(const InboundMessage& message, const std::string& own_site,
                             RegistryReader& registry, Database& db, int64_t now_secs);

}  // namespace kiv::bridge
