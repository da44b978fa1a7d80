// The wire format between agents and the sending side.
//
// One connection carries one message: a 4-byte big-endian length N and N bytes
// of UTF-8 payload. The sending side is common/sender.h; the listener's
// reading side is common/listener.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/message.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace kiv {

inline constexpr uint32_t MAX_MESSAGE_BYTES = 16777216;
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// body + "\n", or "__REPLY_TO__:" + sender + "\n" + body + "\n".
std::string encode_payload(std::string_view sender_id, std::string_view body);

// Writes one frame. The first I/O error is returned. A payload longer than
// MAX_MESSAGE_BYTES, which no reader would take, is refused before anything is
// written ("Message too large: N bytes", invalid data).
[[nodiscard]] Result<> write_message(const platform::Socket& stream, std::string_view sender_id,
                                     std::string_view body);

// What the first bytes of a connection make of a frame. While it is
// incomplete, `missing` counts the bytes still needed for the part being
// read (the length, then the payload); a reader that asks for no more never
// reads past the frame. Once complete or refused, `outcome` holds the message
// (the payload split by split_payload) or why the frame was refused: "Message
// too large: N bytes" (invalid data) for a length above MAX_MESSAGE_BYTES,
// invalid data for a payload that is not UTF-8.
struct FrameStatus {
  std::size_t missing = 0;
  std::optional<Result<Message>> outcome;
};
FrameStatus frame_status(std::string_view received);

// A payload taken apart: when it begins with "__REPLY_TO__:" and a line feed
// follows somewhere, the sender id is the text between the marker and the
// first line feed and the body everything after it; otherwise the sender id
// is empty and the body is the whole payload. Every line feed at the end of
// the body is dropped.
Message split_payload(std::string_view payload);

// How the listener reads a spooled row when it hands it over in its loop:
// as split_payload reads the row's reply-to text (the body alone for an empty
// sender id, else the marker, the sender id, a line feed and the body). So a
// sender id is cut at its first line feed, an anonymous body that begins
// with a marker line names its sender, and the body's final line feeds go.
Message read_spooled(const Message& row);

}  // namespace kiv
