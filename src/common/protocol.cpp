// The frame of one message on a loopback connection: a 4-byte big-endian
// length and that many bytes of UTF-8 payload.

#include "common/protocol.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "common/utf8.h"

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
  if (length > MAX_MESSAGE_BYTES) return {0, Result<std::string>(fail(too_large(length)))};
  const std::size_t have = received.size() - kHeader;
  if (have < length) return {length - have, std::nullopt};
  std::string payload(received.substr(kHeader, length));
  if (!is_valid_utf8(payload))
    return {0, Result<std::string>(fail(Error::invalid_data("Message of " + std::to_string(length) +
                                                            " bytes is not valid UTF-8")))};
  return {0, std::move(payload)};
}

Result<std::string> read_message(const platform::Socket& stream, std::chrono::milliseconds stall,
                                 platform::MonoInstant deadline) {
  std::string received;
  for (;;) {
    FrameStatus status = frame_status(received);
    if (status.outcome) return std::move(*status.outcome);
    const std::size_t start = received.size();
    received.resize(start + status.missing);
    auto part = std::as_writable_bytes(std::span(received).subspan(start));
    KIV_TRY(platform::read_exact(stream, part, stall, deadline));
  }
}

}  // namespace kiv
