// The frame of one message on a loopback connection: a 4-byte big-endian
// length and that many bytes of UTF-8 payload, whose reply-to marker line
// names the sender. The marker is known here only: the parser hands out
// {from_id, body} messages.

#include "common/protocol.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace kiv {

namespace {

constexpr std::string_view kReplyMarker = "__REPLY_TO__:";

void append_be32(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xFF));
  out.push_back(static_cast<char>((value >> 16) & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

uint32_t decode_be32(const std::array<std::byte, 4>& bytes) {
  uint32_t value = 0;
  for (const std::byte b : bytes) value = (value << 8) | std::to_integer<uint32_t>(b);
  return value;
}

Error too_large(std::size_t length) {
  return Error::invalid_data("Message too large: " + std::to_string(length) + " bytes");
}

void drop_final_line_feeds(std::string& text) {
  while (text.ends_with('\n')) text.pop_back();
}

}  // namespace

std::string encode_payload(std::string_view sender_id, std::string_view body) {
  std::string payload;
  if (!sender_id.empty()) {
    payload.reserve(kReplyMarker.size() + sender_id.size() + body.size() + 2);
    payload.append(kReplyMarker).append(sender_id).push_back('\n');
  }
  payload.append(body).push_back('\n');
  return payload;
}

Result<> write_message(const platform::Socket& stream, std::string_view sender_id,
                       std::string_view body) {
  const std::string payload = encode_payload(sender_id, body);
  // A reader refuses anything longer, so such a frame would be accepted by the
  // connection and then dropped unseen; refusing it here lets the sender fall
  // back to the spool instead of losing the message.
  if (payload.size() > MAX_MESSAGE_BYTES) return fail(too_large(payload.size()));
  // Length and payload in one buffer, so that one write usually carries the
  // whole frame.
  std::string frame;
  frame.reserve(4 + payload.size());
  append_be32(frame, static_cast<uint32_t>(payload.size()));
  frame.append(payload);
  return platform::write_all(stream, std::as_bytes(std::span(frame.data(), frame.size())));
}

FrameStatus frame_status(std::string_view received) {
  constexpr std::size_t kHeader = 4;
  if (received.size() < kHeader) return {kHeader - received.size(), std::nullopt};
  std::array<std::byte, 4> header{};
  for (std::size_t i = 0; i < kHeader; ++i) header[i] = static_cast<std::byte>(received[i]);
  const uint32_t length = decode_be32(header);
  if (length > MAX_MESSAGE_BYTES) return {0, Result<Message>(fail(too_large(length)))};
  const std::size_t have = received.size() - kHeader;
  if (have < length) return {length - have, std::nullopt};
  const std::string_view payload = received.substr(kHeader, length);
  if (!is_valid_utf8(payload))
    return {0, Result<Message>(fail(Error::invalid_data("Message of " + std::to_string(length) +
                                                        " bytes is not valid UTF-8")))};
  return {0, split_payload(payload)};
}

Message split_payload(std::string_view payload) {
  Message message{"", std::string(payload)};
  if (payload.starts_with(kReplyMarker)) {
    const std::string_view rest = payload.substr(kReplyMarker.size());
    if (const std::size_t line_end = rest.find('\n'); line_end != std::string_view::npos) {
      message.from_id = rest.substr(0, line_end);
      message.body = rest.substr(line_end + 1);
    }
  }
  drop_final_line_feeds(message.body);
  return message;
}

Message read_spooled(const Message& row) {
  if (row.from_id.empty()) return split_payload(row.body);
  // The reply-to text's marker line ends at the sender id's first line feed;
  // the rest of the sender id, if any, opens the body.
  const std::size_t line_end = row.from_id.find('\n');
  Message message{row.from_id.substr(0, line_end), row.body};
  if (line_end != std::string::npos)
    message.body = row.from_id.substr(line_end + 1) + '\n' + row.body;
  drop_final_line_feeds(message.body);
  return message;
}

}  // namespace kiv
