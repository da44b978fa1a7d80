// The frame parser the listener reads its connections with (frame_status),
// fed the way the listener feeds it: the bytes of a connection arrive in
// pieces, and after each piece the reader takes no more than the parser says
// it still misses. Input: a first byte whose low four bits give the number
// of cuts K, then K bytes giving the lengths of the first K pieces (the rest
// of the stream is the last piece), then the stream. Properties:
// - fed in pieces, the parser reaches the outcome it gives for the whole
//   stream at once, or, when the stream ends first, no outcome;
// - it never asks for a byte past the frame: while a frame is incomplete
//   `missing` is the exact count still needed for the part being read (the
//   length, then the payload), and the bytes taken stop at the frame's end,
//   or at its header for a length above MAX_MESSAGE_BYTES;
// - the outcome is what the frame's definition says: "Message too large: N
//   bytes" (invalid data) for N above 16 MiB; invalid data for a payload that
//   is not well-formed UTF-8 (checked apart from the engine's validator);
//   otherwise the payload split into sender id and body (split_payload).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kHeader = 4;

uint32_t be32(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < kHeader; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The bytes a whole frame takes from the start of `stream` once its header
// is known: the header alone for a refused length.
std::size_t frame_size(std::string_view stream) {
  const uint32_t length = be32(stream);
  return length > kiv::MAX_MESSAGE_BYTES ? kHeader : kHeader + length;
}

void check_missing(std::string_view received, std::string_view stream, std::size_t missing) {
  if (received.size() < kHeader) {
    KIV_FUZZ_CHECK(missing == kHeader - received.size());
    return;
  }
  KIV_FUZZ_CHECK(received.size() < frame_size(stream));
  KIV_FUZZ_CHECK(missing == frame_size(stream) - received.size());
}

struct Fed {
  std::string received;
  std::optional<kiv::Result<kiv::Message>> outcome;
};

// Feeds `stream` to the parser in pieces of the given lengths and then the
// rest, taking from each piece at most what the parser misses.
Fed feed_in_pieces(std::string_view stream, const std::vector<std::size_t>& pieces) {
  Fed fed;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= pieces.size(); ++i) {
    const std::size_t end =
        i < pieces.size() ? std::min(stream.size(), at + pieces[i]) : stream.size();
    while (at < end) {
      kiv::FrameStatus status = kiv::frame_status(fed.received);
      if (status.outcome) {
        fed.outcome = std::move(status.outcome);
        return fed;
      }
      check_missing(fed.received, stream, status.missing);
      const std::size_t take = std::min(status.missing, end - at);
      fed.received.append(stream.substr(at, take));
      at += take;
    }
  }
  kiv::FrameStatus status = kiv::frame_status(fed.received);
  fed.outcome = std::move(status.outcome);
  if (!fed.outcome) check_missing(fed.received, stream, status.missing);
  return fed;
}

bool same_outcome(const kiv::Result<kiv::Message>& a, const kiv::Result<kiv::Message>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return *a == *b;
  return a.error().kind == b.error().kind && a.error().message == b.error().message;
}

void check_against_definition(std::string_view stream, const kiv::Result<kiv::Message>& got) {
  const uint32_t length = be32(stream);
  if (length > kiv::MAX_MESSAGE_BYTES) {
    KIV_FUZZ_CHECK(!got.has_value());
    KIV_FUZZ_CHECK(got.error().kind == kiv::ErrorKind::invalid_data);
    KIV_FUZZ_CHECK(got.error().message ==
                   "Message too large: " + std::to_string(length) + " bytes");
    return;
  }
  std::string_view payload = stream.substr(kHeader, length);
  if (!kiv::fuzz::well_formed_utf8(payload)) {
    KIV_FUZZ_CHECK(!got.has_value());
    KIV_FUZZ_CHECK(got.error().kind == kiv::ErrorKind::invalid_data);
    return;
  }
  KIV_FUZZ_CHECK(got.has_value());
  KIV_FUZZ_CHECK(*got == kiv::split_payload(payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t cuts = std::min<std::size_t>(data[0] & 0x0F, size - 1);
  std::vector<std::size_t> pieces(data + 1, data + 1 + cuts);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

  const kiv::FrameStatus whole = kiv::frame_status(stream);
  const Fed fed = feed_in_pieces(stream, pieces);
  KIV_FUZZ_CHECK(fed.outcome.has_value() == whole.outcome.has_value());
  if (!fed.outcome) {
    // The stream ends inside the frame: everything arrived was taken.
    KIV_FUZZ_CHECK(fed.received == stream);
    return 0;
  }
  KIV_FUZZ_CHECK(same_outcome(*fed.outcome, *whole.outcome));
  KIV_FUZZ_CHECK(fed.received == stream.substr(0, frame_size(stream)));
  check_against_definition(stream, *fed.outcome);
  return 0;
}
