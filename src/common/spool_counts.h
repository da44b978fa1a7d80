// The spool operations of the delivery limits: holding a message back in the
// agent's spool and taking held messages out again.
//
// A held message is an undelivered row with deferred = 2: the pending count
// and the pending take leave it alone as they leave every deferred row,
// `dorv inbox` shows it as "(held)", and only a release (or the next
// listener's hand-over) takes it. A row deferred = 1 keeps its meaning: it
// waits for the backlog of the next live message. Same rules as
// common/spool.h: each call opens its own connection and closes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/message.h"
#include "common/spool.h"

namespace kiv {

// Stores `message` for `agent_id` as a held row that arrived at `created_at`.
[[nodiscard]] Result<> hold_message(std::string_view agent_id, const Message& message,
                                    int64_t created_at, const Home& home);

// Takes the held rows, of `from_id` alone when given, in spool order: each is
// marked delivered before it is handed out, as every take does.
[[nodiscard]] Result<std::vector<TimedMessage>> take_held_messages(
    std::string_view agent_id, std::optional<std::string_view> from_id, const Home& home);

// take_all_messages without the held rows: every other undelivered row, the
// deferred = 1 ones too (the backlog of a live message, the spool timeout).
[[nodiscard]] Result<std::vector<Message>> take_unheld_messages(std::string_view agent_id,
                                                                const Home& home);

}  // namespace kiv
